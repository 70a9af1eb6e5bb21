/*
 * Forks and execs one command at a time, timing it from before the fork until wait4 has reaped it,
 * and picks the middle of collected times.
 */
#include "benchsupport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

Run runpinned(const std::vector<std::string>& command, const std::filesystem::path& directory,
              int processor, int input, const char* output) {
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(processor, &only);
    sched_setaffinity(0, sizeof only, &only);
    if (input >= 0 && dup2(input, 0) < 0) _exit(127);
    if (output) {
      // Opened before chdir, so a relative output path starts from the caller's directory, whereas
      // a relative argv[0] starts from the new one.
      const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, 1) < 0) _exit(127);
    }
    if (chdir(directory.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (input >= 0) close(input);
  int status = 0;
  rusage usage{};
  // Reports this child's usage alone, so an earlier run's peak can't carry over; Linux gives
  // ru_maxrss in KiB.
  wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Needs at least one value; an even count gives the upper middle, so 1, 2, 3, 4 yields 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
