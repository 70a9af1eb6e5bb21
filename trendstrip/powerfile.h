// The power file, "powersignalnobase.txt" in the current directory: written line by line under a
// temporary name beside it while the signal is still being read, and renamed into place only once
// the run has succeeded, so that a failed or interrupted run leaves any earlier power file as it
// was and no temporary file behind.
#pragma once

#include <cstdio>
#include <string>

class PowerFile {
 public:
  PowerFile() = default;
  ~PowerFile();  // removes the temporary file unless commit() succeeded
  PowerFile(const PowerFile&) = delete;
  PowerFile& operator=(const PowerFile&) = delete;

  // Appends one interval's power as a "%f \n" line. The temporary file is created by the first
  // line. A failure is kept for commit() to report: the caller goes on reading, so that a signal
  // file that turns out bad is still reported first, as the failure a user must fix first.
  void write(float power);

  // Closes the temporary file (creating it empty if no line was written) and renames it into
  // place. On failure returns false with error set to "what: why".
  bool commit(std::string& error);

 private:
  bool create();
  void fail(std::string error);

  std::FILE* out_ = nullptr;
  bool failed_ = false;
  std::string error_;
};
