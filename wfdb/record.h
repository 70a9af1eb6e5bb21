// Finding a record's headers along the database path and reading what the signal table needs: the
// record's own header and, for a multi-segment record, the header of its first segment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "header.h"

namespace wfdb {

// How the reader reaches files. The real one reads the file system and web servers (through
// bytesource.h); the fuzzers serve texts from memory.
class FileAccess {
 public:
  virtual ~FileAccess() = default;
  // Reads a whole header file; false when it cannot be read, with errno saying why (ENOENT when
  // there is none).
  virtual bool readheader(const std::string& path, std::string& text) = 0;
  // Whether a signal file can be opened for reading.
  virtual bool canopen(const std::string& path) = 0;
  // Reads up to size bytes of a regular file from offset (part of an EDF file), and the file's
  // size; false when it cannot be read, with errno saying why (ENOENT when there is none).
  virtual bool readpart(const std::string& path, long long offset, size_t size, std::string& bytes,
                        long long& filesize);
  // Why the last read failed, given its errno: a remote file's failure names its URL and cause.
  virtual std::string failure(int error);
};

FileAccess& realfiles();

// The directories and http(s) URLs named by the WFDB variable, separated by spaces, tabs or a ':'
// that is not a URL's own (its scheme's, or its port's); the current directory alone when it
// names none.
std::vector<std::string> databasepath(const char* variable);

struct EdfRecord;

struct Record {
  std::string name;  // the record name the header states
  double frequency = 250;
  long long length = 0;  // samples per signal, 0 when not stated
  std::optional<BaseTime> basetime;
  std::optional<BaseDate> basedate;
  std::vector<SignalLine> signals;
  std::vector<std::string> comments;  // of the record's own header
  std::string signaldirectory;  // where the header holding the signal lines was found
  bool layoutonly = false;      // a variable layout: signals are described, no file is opened
  std::shared_ptr<const EdfRecord> edf;  // an EDF or BDF file: its header and data records
};

enum class ReadFailure { none, notfound, inerror };

// The record's name as asked for, without a ".hea" suffix.
std::string_view recordname(std::string_view requested);

// Reads the record asked for (a name with an optional directory part and ".hea" suffix). On
// failure error holds the one line to report.
ReadFailure readrecord(std::string_view requested, const std::vector<std::string>& path,
                       FileAccess& files, Record& record, std::string& error);

// The record's start as text: "    0:00" when it states none (or only a base time of midnight),
// otherwise "[HH:MM:SS]" or "[HH:MM:SS DD/MM/YYYY]".
std::string starttext(const Record& record);

// Where a signal file named in the header found in headerdirectory can be opened, if anywhere:
// first beside the header, then along the path. Where it is nowhere, why (when given) receives
// the first server's failure, naming its URL and cause.
std::optional<std::string> findsignalfile(const std::string& filename,
                                          const std::string& headerdirectory,
                                          const std::vector<std::string>& path, FileAccess& files,
                                          std::string* why = nullptr);

// Asks the server of a multi-segment record's header (in directory, a URL; nothing is done for a
// local one) for its segments' headers beside it and the sizes of their signal files, several at
// a time: reading the segments one by one then finds each fetched, instead of waiting a round
// trip for each.
void prefetchsegments(const std::vector<SegmentLine>& segments, const std::string& directory);

// Where the header named filename is, looked for as findsignalfile looks (a server that has none
// passed over), and its text when it can be read. Null when it is nowhere.
std::optional<std::string> findheader(const std::string& filename, const std::string& near,
                                      const std::vector<std::string>& path, FileAccess& files,
                                      std::string& text);

}  // namespace wfdb
