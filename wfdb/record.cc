// Record lookup: names, directories, the database path, and multi-segment records.
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "bytesource.h"
#include "edfrecord.h"

namespace wfdb {
namespace {

// Headers are a few lines of text, and the largest layouts' thousands of segment lines stay far
// below this; a file that reaches past it (an endless one such as /dev/zero) is not a header.
constexpr size_t kheaderlimit = size_t{16} << 20;

// Requests a record's reading has under way at once while it fetches ahead: few enough for any
// server to take from one client.
constexpr size_t kprefetches = 8;

class RealFiles : public FileAccess {
 public:
  bool readheader(const std::string& path, std::string& text) override {
    return remembered(readsmallfile(path, kheaderlimit, text, why_));
  }

  bool readpart(const std::string& path, long long offset, size_t size, std::string& bytes,
                long long& filesize) override {
    return remembered(readfilepart(path, offset, size, bytes, filesize, why_));
  }

  bool canopen(const std::string& path) override {
    // A remote file's server is asked for its size, once a run; a failure names the URL and the
    // cause.
    if (isurl(path)) {
      long long size;
      return remembered(remotesize(path, size, why_));
    }
    // A named pipe is not opened to find out: opening and closing it would release a writer
    // waiting for the real reader, which would then write to no one.
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
      return access(path.c_str(), R_OK) == 0;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool directory = fstat(fd, &status) != 0 || S_ISDIR(status.st_mode);
    close(fd);
    return !directory;
  }

  std::string failure(int error) override {
    return why_.empty() ? FileAccess::failure(error) : why_;
  }

 private:
  bool remembered(bool ok) {
    if (ok) why_.clear();
    return ok;
  }
  std::string why_;  // why the last remote file could not be read
};

bool isabsolute(std::string_view name) { return (!name.empty() && name[0] == '/') || isurl(name); }

// name as it stands in a URL's path: every byte but the unreserved ones and '/' percent-encoded,
// so that a space, '#', '?' or '%' in a record's or a file's name reaches the server as a part of
// the name.
std::string urlpath(std::string_view name) {
  static constexpr char kdigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kdigits[byte >> 4];
      encoded += kdigits[byte & 15];
    }
  }
  return encoded;
}

std::string joinpath(const std::string& directory, std::string_view name) {
  if (isurl(directory)) {
    return directory + (directory.back() == '/' ? "" : "/") + urlpath(name);
  }
  if (directory == ".") return std::string(name);
  if (!directory.empty() && directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

std::string directoryof(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The places to look for name: as it stands when absolute, otherwise under near (when given) and
// then under each directory of the path.
std::vector<std::string> candidates(std::string_view name, const std::string* near,
                                    const std::vector<std::string>& path) {
  if (isabsolute(name)) return {std::string(name)};
  std::vector<std::string> places;
  if (near) places.push_back(joinpath(*near, name));
  for (const std::string& directory : path) places.push_back(joinpath(directory, name));
  return places;
}

// A place and why it cannot be read: a remote failure's message names its URL already.
std::string remotewhy(FileAccess& files, const std::string& place, int error) {
  return isurl(place) ? files.failure(error) : shown(place) + ": " + std::strerror(error);
}

// Whether a header that could not be read is simply not there (so the next place is tried
// quietly), rather than there and unreadable.
bool isabsent(int error) { return error == ENOENT || error == ENOTDIR || error == 0; }

// Finds and parses the header of record name; found is where it was read.
ReadFailure readheaderof(std::string_view name, const std::string* near,
                         const std::vector<std::string>& path, FileAccess& files, Header& header,
                         std::string& found, std::string& error) {
  std::string text;
  std::string why;     // the first place where a header exists but cannot be read, and why
  std::string absent;  // the first URL that has none, and what its server said
  for (const std::string& place : candidates(std::string(name) + ".hea", near, path)) {
    errno = 0;
    if (!files.readheader(place, text)) {
      const int readerror = errno;
      if (readerror == EINTR) {
        why = ": " + remotewhy(files, place, readerror);  // given up: the search ends here
        break;
      }
      if (why.empty() && !isabsent(readerror)) {
        why = ": " + (readerror == EFBIG ? shown(place) + ": header is larger than 16 MiB"
                                         : remotewhy(files, place, readerror));
      } else if (absent.empty() && isurl(place)) {
        absent = ": " + files.failure(readerror);
      }
      continue;
    }
    found = place;
    const size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (!parseheader(text, base, header, error)) {
      error = "header of record " + shown(name) + ": " + error;
      return ReadFailure::inerror;
    }
    return ReadFailure::none;
  }
  error = "can't open header for record " + shown(name) + (why.empty() ? absent : why);
  return ReadFailure::notfound;
}

}  // namespace

bool FileAccess::readpart(const std::string&, long long, size_t, std::string&, long long&) {
  errno = ENOENT;
  return false;
}

std::string FileAccess::failure(int error) { return std::strerror(error); }

FileAccess& realfiles() {
  static RealFiles files;
  return files;
}

std::vector<std::string> databasepath(const char* variable) {
  std::vector<std::string> path;
  std::string_view rest = variable ? variable : "";
  while (!rest.empty()) {
    size_t end = rest.find_first_of(": \t");
    if (isurl(rest)) {
      // A URL's own ':'s (after its scheme, before a port) do not separate: it ends at a space, or
      // at a ':' in its path.
      const size_t authority = rest.find_first_of("/ \t", rest.find("://") + 3);
      end = authority == std::string_view::npos || rest[authority] != '/'
                ? authority
                : rest.find_first_of(": \t", authority);
    }
    if (end != 0) path.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (path.empty()) path.push_back(".");
  return path;
}

std::string_view recordname(std::string_view requested) {
  if (requested.size() > 4 && requested.substr(requested.size() - 4) == ".hea") {
    requested.remove_suffix(4);
  }
  return requested;
}

ReadFailure readrecord(std::string_view requested, const std::vector<std::string>& path,
                       FileAccess& files, Record& record, std::string& error) {
  const std::string_view name = recordname(requested);
  std::string edferror;  // a file of the name that is no EDF file, when no header is found either
  if (isedfname(name)) {
    const ReadFailure failure = readedfrecord(name, path, files, record, edferror);
    if (failure != ReadFailure::notfound) {
      error = edferror;
      return failure;
    }
  }

  Header header;
  std::string found;
  ReadFailure failure = readheaderof(name, nullptr, path, files, header, found, error);
  if (failure == ReadFailure::notfound && !edferror.empty()) {
    error = edferror;
    return ReadFailure::inerror;
  }
  if (failure != ReadFailure::none) {
    error = "init: " + error;
    return failure;
  }
  record = Record();
  record.name = header.recordname;
  record.frequency = header.frequency;
  record.length = header.length;
  record.basetime = header.basetime;
  record.basedate = header.basedate;
  record.comments = std::move(header.comments);
  record.signaldirectory = directoryof(found);
  if (!header.segmentcount) {
    record.signals = std::move(header.signals);
    return ReadFailure::none;
  }

  // A multi-segment record: its first segment's header describes the signals, either as a layout
  // (length 0, no signal files) or as the first stretch of signals.
  const SegmentLine first = header.segments.front();
  auto inerror = [&](const std::string& problem) {
    error = "init: record " + shown(name) + ": " + problem;
    return ReadFailure::inerror;
  };
  if (first.name == "~") return inerror("segment 0 is a null segment");
  const std::string topdirectory = record.signaldirectory;
  Header segment;
  failure = readheaderof(first.name, &topdirectory, path, files, segment, found, error);
  if (failure != ReadFailure::none) return inerror(error);
  if (segment.segmentcount) {
    return inerror("segment " + shown(first.name) + " is itself a multi-segment record");
  }
  record.signals = std::move(segment.signals);
  record.signaldirectory = directoryof(found);
  record.layoutonly = first.length == 0;
  return ReadFailure::none;
}

std::string starttext(const Record& record) {
  if (!record.basedate && (!record.basetime || record.basetime->ismidnight())) return "    0:00";
  const BaseTime time = record.basetime.value_or(BaseTime());
  char text[64];
  if (record.basedate) {
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d %02d/%02d/%d]", time.hours, time.minutes,
                  time.seconds, record.basedate->day, record.basedate->month,
                  record.basedate->year);
  } else {
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d]", time.hours, time.minutes, time.seconds);
  }
  return text;
}

std::optional<std::string> findsignalfile(const std::string& filename,
                                          const std::string& headerdirectory,
                                          const std::vector<std::string>& path, FileAccess& files,
                                          std::string* why) {
  for (const std::string& place : candidates(filename, &headerdirectory, path)) {
    errno = 0;
    if (files.canopen(place)) return place;
    if (!isurl(place)) continue;
    // As for headers: a server that has none passes the search on, any other failure ends it.
    const int failure = errno;
    if (why && why->empty()) *why = files.failure(failure);
    if (!isabsent(failure)) break;
  }
  return std::nullopt;
}

namespace {

// work(i) for every i below count, on up to kprefetches threads, the caller's among them. A wait
// that the caller gives up (errno EINTR) stops the others taking more.
template <typename Work>
void together(size_t count, Work work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> givenup{false};
  auto run = [&] {
    for (size_t i; !givenup && (i = next++) < count;) {
      errno = 0;
      work(i);
      if (errno == EINTR) givenup = true;
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < kprefetches && t < count; ++t) helpers.emplace_back(run);
  run();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

void prefetchsegments(const std::vector<SegmentLine>& segments, const std::string& directory) {
  if (!isurl(directory)) return;
  std::vector<std::string> headers;
  std::set<std::string> seen;
  for (const SegmentLine& segment : segments) {
    if (segment.name != "~" && seen.insert(segment.name).second) headers.push_back(segment.name);
  }
  std::vector<std::vector<std::string>> files(headers.size());
  together(headers.size(), [&](size_t i) {
    const std::string place = joinpath(directory, headers[i] + ".hea");
    std::string text, why, error;
    Header header;
    const size_t slash = headers[i].rfind('/');
    const std::string base = slash == std::string::npos ? headers[i] : headers[i].substr(slash + 1);
    if (!readsmallfile(place, kheaderlimit, text, why) || !parseheader(text, base, header, error)) {
      return;  // reading the segment finds and names what is wrong
    }
    for (const SignalLine& line : header.signals) {
      const std::string file = joinpath(directoryof(place), line.filename);
      if (line.format != 0 && (files[i].empty() || files[i].back() != file))
        files[i].push_back(file);
    }
  });
  std::vector<std::string> sizes;
  for (std::vector<std::string>& some : files) {
    for (std::string& file : some) sizes.push_back(std::move(file));
  }
  together(sizes.size(), [&](size_t i) {
    long long size;
    std::string why;
    remotesize(sizes[i], size, why);
  });
}

std::optional<std::string> findheader(const std::string& filename, const std::string& near,
                                      const std::vector<std::string>& path, FileAccess& files,
                                      std::string& text) {
  for (const std::string& place : candidates(filename, &near, path)) {
    if (!isurl(place)) {
      if (!files.canopen(place)) continue;
      files.readheader(place, text);
      return place;
    }
    // A server is asked once: a 404 passes on to the next place, any other failure ends the
    // search there, with its cause.
    errno = 0;
    if (files.readheader(place, text) || !isabsent(errno)) return place;
  }
  return std::nullopt;
}

}  // namespace wfdb
