/*
 * Backs targets with a scratch directory and a reusable memory file, aborting when a system call
 * fails.
 */
#include "fuzzsupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

void enterscratchdirectory() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "physiotrends-fuzz-XXXXXX").string();
  // mkdtemp fills in the X's in place, so chdir must come second.
  if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) std::abort();
}

MemoryFile::MemoryFile() : fd_(memfd_create("fuzzinput", MFD_CLOEXEC)) {
  if (fd_ < 0) std::abort();
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void MemoryFile::assign(const std::string& content) {
  // Without this, a shorter input would keep the previous one's tail.
  if (ftruncate(fd_, 0) != 0) std::abort();
  if (!content.empty() &&
      pwrite(fd_, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    std::abort();
  }
}
