// Local files and pipes as byte sources, and the choice between them and a web server.
#include "bytesource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wfdb {
namespace {

class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { close(fd_); }

  long long read(void* buffer, size_t size) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error_ = std::string("read error: ") + std::strerror(errno);
      return got;
    }
  }

  int seek(long long offset) override {
    return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
  }

  long long tell() override { return lseek(fd_, 0, SEEK_CUR); }

  long long size() override {
    struct stat status;
    if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    return status.st_size;
  }

 private:
  int fd_;
};

// Opens a file that is not a directory, without waiting on a pipe that has no writer.
int openreadable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  int statuserror = 0;
  if (fstat(fd, &status) != 0) {
    statuserror = errno;
  } else if (S_ISDIR(status.st_mode)) {
    statuserror = EISDIR;
  }
  if (statuserror != 0) {
    close(fd);
    errno = statuserror;
    return -1;
  }
  return fd;
}

}  // namespace

bool isurl(std::string_view place) {
  auto startswith = [&](std::string_view scheme) {
    if (place.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      const char c = place[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
  };
  return startswith("http://") || startswith("https://");
}

std::unique_ptr<ByteSource> openbytes(const std::string& place, std::string& why) {
  why.clear();
  if (isurl(place)) return http::open(place, why);
  // Opening a named pipe waits for its writer, and a signal caught meanwhile (by a handler that
  // does not ask for restarts, as Python's do) interrupts the wait without any fault of the file.
  int fd;
  do {
    fd = open(place.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    close(fd);
    errno = EISDIR;
    return nullptr;
  }
  return std::make_unique<FileSource>(fd);
}

bool readsmallfile(const std::string& place, size_t limit, std::string& text, std::string& why) {
  why.clear();
  if (isurl(place)) return http::readsmall(place, limit, text, why);
  const int fd = openreadable(place);
  if (fd < 0) return false;
  text.clear();
  char chunk[1 << 16];
  bool ok = true;
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() + static_cast<size_t>(got) > limit) {
      ok = got == 0;
      if (got > 0) errno = EFBIG;
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  const int readerror = errno;
  close(fd);
  errno = readerror;
  return ok;
}

bool readfilepart(const std::string& place, long long offset, size_t size, std::string& bytes,
                  long long& filesize, std::string& why) {
  why.clear();
  if (isurl(place)) return http::readpart(place, offset, size, bytes, filesize, why);
  const int fd = openreadable(place);
  if (fd < 0) return false;
  struct stat status;
  bool ok = fstat(fd, &status) == 0;
  if (ok && !S_ISREG(status.st_mode)) {
    ok = false;
    errno = ESPIPE;  // an EDF file is read in place, never from a pipe
  }
  if (ok) {
    filesize = status.st_size;
    bytes.resize(size);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = pread(fd, bytes.data() + got, size - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  const int readerror = errno;
  close(fd);
  errno = readerror;
  return ok;
}

bool remotesize(const std::string& url, long long& size, std::string& why) {
  why.clear();
  return http::size(url, size, why);
}

}  // namespace wfdb
