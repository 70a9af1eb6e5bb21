// The temporary power file, its mode, and its removal when the run is interrupted.
#include "powerfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli/cli.h"

namespace {

constexpr const char* kpowerfile = "powersignalnobase.txt";

// The signals that end a run from outside (an interrupt, a hang-up, a reader gone away): the
// temporary file goes with the run. Its name is kept where a handler can read it.
constexpr int kendingsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
char temporaryname[64];
volatile sig_atomic_t havetemporary = 0;

extern "C" void removeandend(int signal) {
  if (havetemporary) unlink(temporaryname);
  // End with the signal itself, as a shell expects of a program it interrupted.
  std::signal(signal, SIG_DFL);
  raise(signal);
}

// Holds the ending signals off while the temporary file comes into being or leaves under its own
// name, so that a handler never misses one that exists.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : kendingsignals) sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

void installhandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : kendingsignals) {
    struct sigaction action = {}, previous = {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;  // ignored by whoever started us: keep it so
    action.sa_handler = removeandend;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

std::string currentdirectory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) ? cli::printable(path) : std::string("the current directory");
}

}  // namespace

PowerFile::~PowerFile() {
  if (!out_) return;
  std::fclose(out_);
  SignalsHeld held;
  unlink(temporaryname);
  havetemporary = 0;
}

void PowerFile::fail(std::string error) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(error);
}

bool PowerFile::create() {
  installhandlers();
  int fd;
  {
    SignalsHeld held;
    std::snprintf(temporaryname, sizeof temporaryname, "%s.XXXXXX", kpowerfile);
    fd = mkostemp(temporaryname, O_CLOEXEC);
    havetemporary = fd >= 0;
  }
  if (fd < 0) {
    fail("cannot create a temporary file in " + currentdirectory() + ": " + std::strerror(errno));
    return false;
  }
  // mkstemp makes the file private. It takes the mode of the power file it replaces, so that a
  // private one stays private, or else the mode a plainly created file would have.
  struct stat existing;
  if (stat(kpowerfile, &existing) == 0 && S_ISREG(existing.st_mode)) {
    fchmod(fd, existing.st_mode & 07777);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  out_ = fdopen(fd, "w");
  if (!out_) {
    fail(std::string(kpowerfile) + ": " + std::strerror(errno));
    close(fd);
    SignalsHeld held;
    unlink(temporaryname);
    havetemporary = 0;
    return false;
  }
  return true;
}

void PowerFile::write(float power) {
  if (failed_ || (!out_ && !create())) return;
  if (std::fprintf(out_, "%f \n", static_cast<double>(power)) < 0) {
    fail(std::string(kpowerfile) + ": " + std::strerror(errno));
  }
}

bool PowerFile::commit(std::string& error) {
  if (!failed_ && !out_) create();
  if (!failed_) {
    const bool written = std::fflush(out_) == 0 && !std::ferror(out_);
    const int writeerrno = errno;
    const bool closed = std::fclose(out_) == 0;
    const int closeerrno = errno;
    out_ = nullptr;
    if (!written || !closed) {
      fail(std::string(kpowerfile) + ": " + std::strerror(written ? closeerrno : writeerrno));
    } else {
      SignalsHeld held;
      if (std::rename(temporaryname, kpowerfile) == 0) {
        havetemporary = 0;
        return true;
      }
      fail(std::string(kpowerfile) + ": " + std::strerror(errno));
    }
    SignalsHeld held;
    unlink(temporaryname);
    havetemporary = 0;
  }
  error = error_;
  return false;
}
