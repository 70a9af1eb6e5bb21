// The annotation reader on arbitrary bytes. The first byte picks the form: an MIT (or AHA) file,
// or EDF+ annotation lists cut into data records of a size the second byte gives. Whatever the
// reader makes of them, reading ends, every message is one line, a refusal returns nothing, and
// the annotations do not depend on how the bytes arrive (in one piece or byte by byte).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "wfdb/annotations.h"

namespace {

bool isoneline(const std::string& message) {
  for (const char c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return !message.empty();
}

wfdb::AnnotationBytes memory(const std::string& bytes, size_t piece) {
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at, piece](char* buffer, size_t size, std::string&) -> long long {
    const size_t n = std::min({size, piece, bytes.size() - *at});
    std::memcpy(buffer, bytes.data() + *at, n);
    *at += n;
    return static_cast<long long>(n);
  };
}

struct Result {
  std::vector<std::string> lines;
  wfdb::AnnotationEnd end;
  std::string error;
};

Result readall(wfdb::AnnotationReader& reader, size_t limit) {
  Result result;
  std::vector<wfdb::Annotation> batch;
  while (reader.next(batch, 64) > 0) {
    FUZZ_CHECK(batch.size() <= limit);
  }
  for (const wfdb::Annotation& a : batch) {
    FUZZ_CHECK(a.aux.size() <= 1023 || a.code < 0);
    FUZZ_CHECK(a.subtype >= -128 && a.subtype <= 127 && a.num >= -128 && a.num <= 127);
    FUZZ_CHECK(a.chan >= 0 && a.chan <= 255);
    result.lines.push_back(std::to_string(a.sample) + " " + std::to_string(a.code) + " " +
                           std::to_string(a.subtype) + " " + std::to_string(a.chan) + " " +
                           std::to_string(a.num) + " " + a.aux + " " + a.onset + " " + a.duration);
  }
  result.end = reader.end();
  result.error = reader.error();
  FUZZ_CHECK(result.end != wfdb::AnnotationEnd::reading);
  FUZZ_CHECK(result.end == wfdb::AnnotationEnd::clean ? result.error.empty()
                                                      : isoneline(result.error));
  FUZZ_CHECK(result.end != wfdb::AnnotationEnd::refused || batch.empty());
  FUZZ_CHECK(reader.warning().empty() || isoneline(reader.warning()));
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[0] & 1) {
    // Each word holds at most one annotation.
    Result whole, bytewise;
    {
      auto reader = wfdb::mitannotations(memory(bytes, bytes.size() + 1), 250);
      whole = readall(*reader, bytes.size() / 2);
    }
    {
      auto reader = wfdb::mitannotations(memory(bytes, 1), 250);
      bytewise = readall(*reader, bytes.size() / 2);
    }
    FUZZ_CHECK(whole.lines == bytewise.lines && whole.end == bytewise.end &&
               whole.error == bytewise.error);
    return 0;
  }
  const size_t recordsize = 1 + data[1] % 64;
  const long long records = static_cast<long long>((bytes.size() + recordsize - 1) / recordsize);
  auto record = [&](long long index, std::string& out, std::string&) {
    out = bytes.substr(static_cast<size_t>(index) * recordsize, recordsize);
    return true;
  };
  auto reader =
      wfdb::edfannotations(record, records, records + (data[0] >> 7), wfdb::Decimal{0, 0}, 100);
  // Each annotation takes at least a sign, a digit and its \x14 ... \x14 around a character.
  readall(*reader, bytes.size());
  return 0;
}
