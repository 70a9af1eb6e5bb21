// The record inspector: opens a WFDB record, reports its name, start and sampling frequency and
// its ECG and blood-pressure signals, and writes the channel information file.
#include <sys/stat.h>
#include <unistd.h>
#include <wfdb/wfdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "channels.h"

namespace {

enum Status {
  kdone = 0,
  kusage = 1,
  knorecord = 2,
  knomemory = 3,
  knochannelfile = 4,
  klengthmismatch = 5,
};

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "leadscan: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: leadscan record prefix\n", stderr);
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
  FILE* channels = std::fopen(channelpath.c_str(), "w");
  if (!channels) return fail(knochannelfile, channelpath + ": " + std::strerror(errno));
  // From here the file is closed on every path, so that what was written reaches it.
  auto finish = [&](int status) {
    const bool written = std::fflush(channels) == 0 && !std::ferror(channels);
    const int writeerrno = errno;
    const bool closed = std::fclose(channels) == 0;
    std::fflush(stdout);
    if (status == kdone && (!written || !closed)) {
      const std::string why = std::strerror(written ? errno : writeerrno);
      // A channel file cut short would pass for a whole one; a file that is not a plain file
      // (a device, a link) is left alone.
      struct stat file;
      if (lstat(channelpath.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
        unlink(channelpath.c_str());
      }
      return fail(knochannelfile, channelpath + ": " + why);
    }
    return status;
  };

  if (isigopen(record, s.get(), n) != n) return finish(knorecord);
  std::printf("Record %s\n", record);
  // Asked of the open record: asking by name fails on multi-segment records in some libraries.
  const double frequency = sampfreq(nullptr);
  if (!(frequency >= 0 && frequency < 2147483648.0)) {
    std::fprintf(stderr, "leadscan: record %s: sampling frequency %g does not fit in a count\n",
                 record, frequency);
    return finish(knorecord);
  }
  const int samplingfreq = static_cast<int>(frequency);
  std::printf("Starting time: %s\n", timstr(0));
  std::printf("Sampling frequency: %d Hz\n", samplingfreq);
  std::fprintf(channels, "samplingfreq %d\n", samplingfreq);

  std::string error;
  if (!reportchannels(s.get(), n, stdout, channels, error)) {
    std::fflush(stdout);
    std::fprintf(stderr, "leadscan: record %s: %s\n", record, error.c_str());
    return finish(klengthmismatch);
  }
  return finish(kdone);
}
