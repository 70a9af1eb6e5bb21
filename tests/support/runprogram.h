// Running the real programs from tests: a scratch directory, a child process with its own working
// directory and environment, and everything it printed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file (creating its directories) relative to the scratch directory.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string readfile(const std::filesystem::path& path);

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended the program
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path cwd;
  std::vector<std::string> setenv;    // "NAME=value"
  std::vector<std::string> unsetenv;  // "NAME"
  std::function<void()> inchild;      // runs in the child just before exec
};

Outcome runprogram(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options);

// The user a test runs a program as when permissions must hold it back, which they never do for
// root.
constexpr unsigned knobody = 65534;

// A program to be run as nobody where the test runs as root, as its own user otherwise. As root,
// path() is a copy of the program in a scratch directory open to all: the build may lie in a folder
// closed to others (/root, or one made by mktemp -d), where nobody cannot reach the program itself.
// path() is empty, and why() says why, when nobody cannot run even the copy (a temporary directory
// closed to others). inchild() makes the child nobody (as root) just before exec.
class AsNobody {
 public:
  explicit AsNobody(const std::string& program);
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }
  std::function<void()> inchild() const;

 private:
  bool asroot_;
  std::optional<ScratchDir> dir_;
  std::string path_;
  std::string why_;
};
