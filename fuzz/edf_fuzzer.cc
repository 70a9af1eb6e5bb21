// The EDF reader on arbitrary files: the input is the file x.edf, header and data records. Whatever
// the reader refuses, it says why in one line; whatever it opens, every signal reads to its stated
// count (or fails with one line), digital values are missing exactly where physical ones are, and
// a record's description is whole. Long gaps are skipped over, so that time stays bounded.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "wfdb/record.h"
#include "wfdb/signalreader.h"

namespace {

bool isoneline(const std::string& message) {
  for (const char c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return !message.empty();
}

constexpr size_t kchunk = 4096;
constexpr long long kreadlimit = 1 << 16;  // samples read from each end of a signal

// Reads up to count samples, checking each; returns how many.
long long readchecked(wfdb::SignalReader& reader, long long count) {
  static int digital[kchunk];
  static float physical[kchunk];
  long long done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(std::min<long long>(count - done, kchunk));
    const size_t got = reader.read(digital, physical, want);
    for (size_t i = 0; i < got; ++i) {
      FUZZ_CHECK((digital[i] == wfdb::kinvalidsample) == std::isnan(physical[i]));
    }
    done += static_cast<long long>(got);
    if (got < want) break;
  }
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool entered = false;
  if (!entered) {
    enterscratchdirectory();
    entered = true;
  }
  FILE* file = std::fopen("x.edf", "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  wfdb::Record record;
  std::string error;
  const wfdb::ReadFailure failure =
      wfdb::readrecord("x.edf", {"."}, wfdb::realfiles(), record, error);
  if (failure != wfdb::ReadFailure::none) {
    FUZZ_CHECK(isoneline(error));
    std::remove("x.edf");
    return 0;
  }
  FUZZ_CHECK(record.edf != nullptr);
  FUZZ_CHECK(std::isfinite(record.frequency) && record.frequency >= 0);
  FUZZ_CHECK(record.length >= 0);
  FUZZ_CHECK(!wfdb::starttext(record).empty());
  const size_t signals = std::min<size_t>(record.signals.size(), 8);
  for (size_t s = 0; s < signals; ++s) {
    FUZZ_CHECK(record.signals[s].description.has_value());
    wfdb::SignalReader reader;
    if (!reader.open("x.edf", static_cast<int>(s), {"."})) {
      FUZZ_CHECK(isoneline(reader.error()));
      continue;
    }
    const long long samples = reader.description().samples;
    FUZZ_CHECK(samples >= 0);
    long long read = readchecked(reader, std::min(samples, kreadlimit));
    if (read == std::min(samples, kreadlimit) && samples > 2 * kreadlimit) {
      if (reader.skip(samples - kreadlimit - read)) read = samples - kreadlimit;
    }
    if (read >= samples - kreadlimit) read += readchecked(reader, samples - read + 1);
    if (reader.failure() == wfdb::SignalFailure::none) {
      FUZZ_CHECK(read == samples);
    } else {
      FUZZ_CHECK(read <= samples && isoneline(reader.error()));
    }
  }
  std::remove("x.edf");
  return 0;
}
