// Where a record's bytes come from: a local file or pipe, or a file on a web server (http:// and
// https:// URLs). The decoders and the header readers ask for bytes here and never learn which.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace wfdb {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to size bytes from the current position: 0 at the end, -1 on a failure that error() names.
  virtual long long read(void* buffer, size_t size) = 0;
  // Moves to byte offset: 0, or the errno of why not (ESPIPE on a pipe, which is then read
  // forward; EINVAL or EOVERFLOW past what any file can hold).
  virtual int seek(long long offset) = 0;
  // The current position; -1 where it cannot be known.
  virtual long long tell() = 0;
  // The file's size where it is known without reading it all (a regular file), else -1.
  virtual long long size() = 0;
  // Starts fetching from the current position before the first read asks (a remote file, whose
  // first bytes are a round trip away); nothing for a local one.
  virtual void prefetch() {}
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// Whether place names a file on a web server rather than a local one.
bool isurl(std::string_view place);

// Opens place for reading from its start. Null on failure, with errno saying why for a local file
// (why then empty) and why holding "URL: cause" for a remote one.
std::unique_ptr<ByteSource> openbytes(const std::string& place, std::string& why);

// The whole of a small file (a header) of at most limit bytes. False on failure: errno ENOENT
// when there is none (a 404 too), EFBIG when it is larger; for a remote file why names the URL and
// the cause. A remote file is fetched once per run.
bool readsmallfile(const std::string& place, size_t limit, std::string& text, std::string& why);

// Up to size bytes of a file from offset, and the file's size; for a local file only a regular
// one. Failures as readsmallfile's.
bool readfilepart(const std::string& place, long long offset, size_t size, std::string& bytes,
                  long long& filesize, std::string& why);

// The size a remote file's server states, asked once per run and held to when the file is read
// (-1 when the server does not say). False on failure, as readsmallfile's.
bool remotesize(const std::string& url, long long& size, std::string& why);

// Asked about every 100 ms while a read waits on a server: true gives the read up, as failed
// ("interrupted", errno EINTR). For a caller that must answer Ctrl-C within a wait, as the Python
// module must; the programs end on SIGINT anyway.
void setwaitcheck(bool (*check)());

namespace http {
// Implemented in httpsource.cc; reached only through the functions above.
std::unique_ptr<ByteSource> open(const std::string& url, std::string& why);
bool readsmall(const std::string& url, size_t limit, std::string& text, std::string& why);
bool size(const std::string& url, long long& filesize, std::string& why);
bool readpart(const std::string& url, long long offset, size_t size, std::string& bytes,
              long long& filesize, std::string& why);
}  // namespace http

}  // namespace wfdb
