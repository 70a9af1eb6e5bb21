// The record inspector: opens a WFDB record, reports its name, start and sampling frequency and
// its ECG and blood-pressure signals, and writes the channel information file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wfdb/wfdb.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "channels.h"
#include "cli.h"

namespace {

enum Status {
  kdone = 0,
  kusage = 1,
  knorecord = 2,
  knomemory = 3,
  knochannelfile = 4,
  klengthmismatch = 5,
  knooutput = 6,
};

constexpr char kusagetext[] = "leadscan [--leads] [--] record prefix";
constexpr char kdescription[] =
    "Reports a WFDB record's name, start time and sampling frequency and its ECG and\n"
    "blood-pressure signals, and writes their numbers, the sampling frequency and the common\n"
    "sample count to the channel information file PREFIXchannelsinform.txt. --leads also\n"
    "classes as ECG a signal named by its lead (II, V5, MLII, ...). -- ends the options, so\n"
    "that a record named --help can follow it. The record may be an http:// or https://\n"
    "URL, and WFDB may hold URLs (see the man page).\n";

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "leadscan: %s\n", message.c_str());
  return status;
}

std::string failure(const std::string& path, int error) {
  return cli::printable(path) + ": " + std::strerror(error);
}

// The channel information file, created empty before the signals are opened (a record whose
// signals cannot be opened leaves it so) and given its whole content at the end: under a
// temporary name beside it, renamed into place, so that a run that dies part-way leaves the empty
// file, never one cut short, and runs that share a prefix leave one whole result. A path that
// leads to something other than a plain file (a device, a pipe) is written in place.
class ChannelFile {
 public:
  explicit ChannelFile(std::string path) : path_(std::move(path)) {}
  ~ChannelFile() {
    if (fd_ >= 0) close(fd_);
  }

  bool create(std::string& error) {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    struct stat file;
    if (fd_ < 0 || fstat(fd_, &file) != 0) {
      error = failure(path_, errno);
      return false;
    }
    mode_ = file.st_mode & 07777;
    if (!S_ISREG(file.st_mode)) return true;
    // A symbolic link stays one: the file it names is the one replaced.
    if (char* resolved = realpath(path_.c_str(), nullptr)) {
      target_ = resolved;
      std::free(resolved);
    } else {
      target_ = path_;
    }
    close(fd_);
    fd_ = -1;
    return true;
  }

  bool write(const std::string& content, std::string& error) {
    if (fd_ >= 0) {
      const bool written = writeall(fd_, content);
      const int writeerror = errno;
      const bool closed = close(fd_) == 0;
      fd_ = -1;
      if (!written || !closed) error = failure(path_, written ? errno : writeerror);
      return written && closed;
    }
    // No signal that ends the program may leave the temporary file behind: they wait until it
    // is renamed or removed.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
      sigaddset(&blocked, signal);
    }
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    const bool replaced = replace(content, error);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return replaced;
  }

 private:
  static bool writeall(int fd, std::string_view content) {
    while (!content.empty()) {
      const ssize_t put = ::write(fd, content.data(), content.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      content.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }

  bool replace(const std::string& content, std::string& error) {
    const size_t slash = target_.rfind('/');
    std::string temporary =
        (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) +
        ".channelsinform.txt.XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      // A directory where nothing new can be created, around a file that can be written: the
      // file is written in place, as the only way left.
      fd_ = open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd_ >= 0) return write(content, error);
    }
    if (fd < 0) {
      error = failure(path_, errno);
      return false;
    }
    fchmod(fd, mode_);
    const bool written = writeall(fd, content);
    const int writeerror = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
      error = failure(path_, written ? errno : writeerror);
      unlink(temporary.c_str());
      return false;
    }
    if (std::rename(temporary.c_str(), target_.c_str()) != 0) {
      error = failure(path_, errno);
      unlink(temporary.c_str());
      return false;
    }
    return true;
  }

  std::string path_;
  std::string target_;  // the plain file to replace
  int fd_ = -1;         // open while the file is written in place
  mode_t mode_ = 0644;
};

}  // namespace

int main(int argc, char** argv) {
  if (!cli::openclosedstandardstreams()) return knooutput;
  std::string why;
  // "--leads" comes first; "--" ends the options: a record named --help or -x follows it.
  const bool leads = argc > 1 && std::strcmp(argv[1], "--leads") == 0;
  if (leads) --argc, ++argv;
  const bool endofoptions = argc > 1 && std::strcmp(argv[1], "--") == 0;
  if (!endofoptions && cli::helporversion(argc, argv, "leadscan", kusagetext, kdescription)) {
    return cli::standardoutputfailed(why) ? fail(knooutput, "standard output: " + why) : kdone;
  }
  if (endofoptions) --argc, ++argv;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s\n", kusagetext);
    return kusage;
  }
  char* record = argv[1];
  const std::string channelpath = std::string(argv[2]) + "channelsinform.txt";

  const int n = isigopen(record, nullptr, 0);
  if (n <= 0) return knorecord;
  std::unique_ptr<WFDB_Siginfo[]> s(new (std::nothrow) WFDB_Siginfo[n]);
  if (!s) {
    std::fputs("insufficient memory\n", stderr);
    return knomemory;
  }
  ChannelFile file(channelpath);
  std::string error;
  if (!file.create(error)) return fail(knochannelfile, error);

  if (isigopen(record, s.get(), n) != n) return knorecord;
  std::printf("Record %s\n", record);
  // Asked of the open record: asking by name fails on multi-segment records in some libraries.
  const double frequency = sampfreq(nullptr);
  if (!(frequency >= 0 && frequency < 2147483648.0)) {
    std::fflush(stdout);
    std::fprintf(stderr, "leadscan: record %s: sampling frequency %g does not fit in a count\n",
                 cli::printable(record).c_str(), frequency);
    return knorecord;
  }
  const int samplingfreq = static_cast<int>(frequency);
  std::printf("Starting time: %s\n", timstr(0));
  std::printf("Sampling frequency: %d Hz\n", samplingfreq);

  // The channel lines are collected whole, then written at once.
  char* channeltext = nullptr;
  size_t channelsize = 0;
  FILE* channels = open_memstream(&channeltext, &channelsize);
  if (!channels) {
    std::fputs("insufficient memory\n", stderr);
    return knomemory;
  }
  std::fprintf(channels, "samplingfreq %d\n", samplingfreq);
  std::string mismatch;
  const bool consistent = reportchannels(s.get(), n, stdout, channels, mismatch, leads);
  const bool collected = std::fclose(channels) == 0;
  const std::string content(channeltext ? channeltext : "", channeltext ? channelsize : 0);
  std::free(channeltext);
  if (!collected) {
    std::fputs("insufficient memory\n", stderr);
    return knomemory;
  }

  // A report that did not reach standard output is a failed run: the channel file stays empty.
  if (cli::standardoutputfailed(why)) return fail(knooutput, "standard output: " + why);
  if (!consistent) {
    std::fprintf(stderr, "leadscan: record %s: %s\n", cli::printable(record).c_str(),
                 mismatch.c_str());
  }
  if (!file.write(content, error)) return fail(knochannelfile, error);
  return consistent ? kdone : klengthmismatch;
}
