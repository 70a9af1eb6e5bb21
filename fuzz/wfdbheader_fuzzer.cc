// The WFDB header reader on arbitrary text: the record "rec", whose header is the input up to the
// first line "~~ NAME", each such line starting the header NAME.hea of a companion record (the
// segments of a multi-segment record). Signal files open when their names have an even length.
// Whatever the reader accepts must be whole: a description for every signal, a positive
// frequency, a start text, and a report the inspector can print; whatever it refuses, it says
// why in one line with no control character.
#include <cerrno>
#include <cmath>
#include <map>
#include <vector>

#include "channels.h"
#include "fuzzsupport.h"
#include "wfdb/header.h"
#include "wfdb/record.h"

namespace {

// A message fit for one line: no control character (outside text is escaped).
bool isoneline(const std::string& message) {
  for (const char c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return !message.empty();
}

class MemoryFiles : public wfdb::FileAccess {
 public:
  std::map<std::string, std::string> headers;  // by file name

  bool readheader(const std::string& path, std::string& text) override {
    const auto found = headers.find(basename(path));
    if (found == headers.end()) {
      errno = ENOENT;
      return false;
    }
    text = found->second;
    return true;
  }
  bool canopen(const std::string& path) override { return basename(path).size() % 2 == 0; }

 private:
  static std::string basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  MemoryFiles files;
  std::string name = "rec";
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t next = input.find("\n~~ ", pos);
    if (next == std::string::npos) next = input.size();
    files.headers[name + ".hea"] = input.substr(pos, next - pos);
    if (next == input.size()) break;
    const size_t nameend = input.find('\n', next + 4);
    name =
        input.substr(next + 4, (nameend == std::string::npos ? input.size() : nameend) - next - 4);
    pos = nameend == std::string::npos ? input.size() + 1 : nameend + 1;
  }

  wfdb::Header header;
  std::string error;
  if (wfdb::parseheader(files.headers["rec.hea"], "rec", header, error)) {
    FUZZ_CHECK(header.frequency > 0);
    FUZZ_CHECK(header.length >= 0);
    if (header.segmentcount) {
      FUZZ_CHECK(header.segments.size() == static_cast<size_t>(*header.segmentcount));
    } else {
      FUZZ_CHECK(header.signals.size() == static_cast<size_t>(header.signalcount));
    }
    for (const wfdb::SignalLine& signal : header.signals) FUZZ_CHECK(signal.description);
  } else {
    FUZZ_CHECK(isoneline(error));
  }

  for (const char* requested : {"rec", "rec.hea", "./rec", "/db/rec"}) {
    wfdb::Record record;
    const wfdb::ReadFailure failure =
        wfdb::readrecord(requested, {".", "other dir"}, files, record, error);
    if (failure != wfdb::ReadFailure::none) {
      FUZZ_CHECK(isoneline(error));
      continue;
    }
    FUZZ_CHECK(record.frequency > 0 && record.length >= 0);
    const std::string start = wfdb::starttext(record);
    FUZZ_CHECK(start == "    0:00" || (start.front() == '[' && start.back() == ']'));

    // The inspector's report on what was read.
    std::vector<WFDB_Siginfo> table(record.signals.size());
    for (size_t i = 0; i < table.size(); ++i) {
      FUZZ_CHECK(record.signals[i].description);
      table[i].desc = record.signals[i].description->data();
      table[i].nsamp = record.length;
      wfdb::findsignalfile(record.signals[i].filename, record.signaldirectory, {"."}, files);
    }
    FILE* sink = std::fopen("/dev/null", "w");
    std::string mismatch;
    FUZZ_CHECK(reportchannels(table.data(), static_cast<int>(table.size()), sink, sink, mismatch));
    std::fclose(sink);
  }
  return 0;
}
