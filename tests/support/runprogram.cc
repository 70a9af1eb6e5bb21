/*
 * Runs a program as a child process and returns its exit status with what it wrote to standard
 * output and error. The output goes to two files in a scratch directory, read after the child has
 * ended, so no full pipe can block it. For tests running as root, AsNobody copies the program to
 * an opened directory and tries the access in a child. Its path() and inchild() are meant to be
 * used together, while the object lives: the copy is removed with it.
 */
#include "runprogram.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "physiotrends-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern then holds the real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path ScratchDir::write(const std::string& name, const std::string& content) const {
  const fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::string readfile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

Outcome runprogram(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options) {
  ScratchDir capture;
  const std::string outpath = (capture.path() / "out").string();
  const std::string errpath = (capture.path() / "err").string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    // Unset comes first, so a name in both lists ends up set.
    for (const std::string& name : options.unsetenv) unsetenv(name.c_str());
    for (const std::string& assignment : options.setenv) {
      const size_t eq = assignment.find('=');
      setenv(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str(), 1);
    }
    // Runs after the output files are open: a change of user here cannot stop the child writing to
    // them.
    if (options.inchild) options.inchild();
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffered output inherited
    // from the parent.
    _exit(127);
  }
  int wstatus = 0;
  // waitpid also fails when a signal interrupts it, hence the retry.
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  Outcome outcome;
  // A program that exits with 3 gives 3; one killed by signal 11 gives 139.
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  outcome.out = readfile(outpath);
  outcome.err = readfile(errpath);
  return outcome;
}

// Whether the user nobody can run the file at path: asked in a child process that becomes nobody.
static bool nobodycanrun(const std::string& path) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (setgid(knobody) != 0 || setuid(knobody) != 0) _exit(2);
    _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

AsNobody::AsNobody(const std::string& program) : asroot_(geteuid() == 0) {
  if (!asroot_) {
    path_ = program;
    return;
  }
  dir_.emplace();
  const fs::path copy = dir_->path() / fs::path(program).filename();
  fs::copy_file(program, copy);
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  // mkdtemp makes the directory with mode 0700, which would keep nobody out.
  fs::permissions(dir_->path(), open);
  fs::permissions(copy, open);
  if (nobodycanrun(copy.string())) {
    path_ = copy.string();
  } else {
    why_ = "the user nobody cannot run " + copy.string() +
           " (a folder above it is closed to others; set TMPDIR to an open one)";
  }
}

std::function<void()> AsNobody::inchild() const {
  // Captures a copy of the flag, not this.
  return [asroot = asroot_] {
    if (asroot && (setgid(knobody) != 0 || setuid(knobody) != 0)) _exit(126);
  };
}
