// What every unit of the binding shares: arguments taken from Python (record names, counts),
// header text given to it, and Ctrl-C answered in long calls made with the GIL released.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace physiotrends {

namespace py = pybind11;

// A record as the programs name it: text, or a path object of text.
std::string recordname(const py::object& record);

// An integer argument as a 64-bit count: a Python int of any size (or anything with __index__);
// one beyond 64 bits is out of range, said in the message rather than left to overflow.
long long integer(const py::handle& value, const char* name);
std::optional<long long> optionalinteger(const py::handle& value, const char* name);

// Header text (descriptions, units, comments) as str: UTF-8, or Latin-1 where the bytes are not
// UTF-8, as older headers write a degree sign (0xb0).
py::str text(const std::string& bytes);

// Ctrl-C in a long call. Python's handler of SIGINT only notes the signal; the note is acted on
// (KeyboardInterrupt raised) when it is asked for with the GIL held, and only in the main thread.
// Work done with the GIL released asks here, in that thread, every so many samples, and stops
// once the handler has raised.
class Interruption {
 public:
  // Python's main thread, found when the module is imported.
  static unsigned long& mainthread() {
    static unsigned long ident = 0;
    return ident;
  }
  Interruption() : watched_(PyThread_get_thread_ident() == mainthread()) {}
  // After count more samples: whether the call must stop (the exception is then set).
  bool due(long long count) {
    if (!watched_ || raised_) return raised_;
    since_ += count;
    if (since_ < kevery) return false;
    since_ = 0;
    py::gil_scoped_acquire held;
    raised_ = PyErr_CheckSignals() != 0;
    return raised_;
  }
  bool raised() const { return raised_; }

  // A wait on a web server is asked here too (about every 100 ms), in the main thread: a Ctrl-C
  // gives the read up, and the call's failure then raises the KeyboardInterrupt instead.
  static bool givesupwait();
  // Whether a wait was given up since the last call raised; cleared by asking.
  static bool waitgivenup();

 private:
  // About a millisecond of decoding.
  static constexpr long long kevery = 1 << 18;
  bool watched_;
  bool raised_ = false;
  long long since_ = 0;
};

// The samples a long loop handles between two questions to Interruption: far fewer than it asks
// after, so that each slice is checked.
constexpr size_t kslice = size_t{1} << 16;

}  // namespace physiotrends
