// The signal-text reader against strtof: the same value, bit for bit, for every number, and the
// same place to stop. The first byte picks a small read chunk, so numbers straddle chunks, or
// from 0xc0 on the program's own, so that the reader looks at whole 64-byte views of the text.
#include <vector>

#include "fuzzsupport.h"
#include "signaltext.h"

namespace {

bool isblankchar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  if (size == 0) return 0;
  const size_t chunksize = data[0] >= 0xc0 ? SignalText::kchunksize : 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // What strtof makes of the text, number after number, and parsesample at each place.
  std::vector<uint32_t> expected;
  bool stoppedatnonnumber = false;
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && isblankchar(text[pos])) ++pos;
    if (pos == text.size()) break;
    const std::string rest = text.substr(pos);
    char* stop;
    const float value = std::strtof(rest.c_str(), &stop);
    const size_t used = static_cast<size_t>(stop - rest.c_str());
    float parsed = 0;
    const char* end = parsesample(text.data() + pos, text.data() + text.size(), parsed);
    FUZZ_CHECK(static_cast<size_t>(end - (text.data() + pos)) == used);
    if (used == 0) {
      stoppedatnonnumber = true;
      break;
    }
    FUZZ_CHECK(bitsof(parsed) == bitsof(value));
    expected.push_back(bitsof(value));
    pos += used;
  }

  // The reader over a file of that text: all the numbers, then the same stop.
  file.assign(text);
  const int count = static_cast<int>(expected.size());
  std::vector<float> samples(expected.size() + 1);
  for (const int asked : {count, count + 1}) {
    SignalText reader(file.path().c_str(), chunksize);
    FUZZ_CHECK(reader.isopen());
    int read = -1;
    // The reader works on copies of the function object: what it counts must still add up.
    struct Tally {
      const float* samples;
      int calls = 0;
      bool inorder = true;
      void operator()(const float* at) { inorder = inorder && at == samples + calls++; }
    } tally{samples.data()};
    const SignalText::Outcome outcome = reader.readsamples(samples.data(), asked, read, tally);
    FUZZ_CHECK(read == std::min(asked, count) && tally.calls == read && tally.inorder);
    if (asked == count) {
      FUZZ_CHECK(outcome == SignalText::Outcome::complete);
    } else {
      FUZZ_CHECK(outcome ==
                 (stoppedatnonnumber ? SignalText::Outcome::notanumber : SignalText::Outcome::end));
    }
    for (int i = 0; i < read; ++i) FUZZ_CHECK(bitsof(samples[i]) == expected[i]);
  }
  return 0;
}
