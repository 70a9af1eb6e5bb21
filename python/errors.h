// The binding's failures: what went wrong, found with the GIL released, and the exception
// classes it is raised as once the GIL is held again; and how a checksum mismatch is taken.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "export.h"

namespace physiotrends {

namespace py = pybind11;

// What went wrong, found with the GIL released and raised once it is held again. interrupted:
// a signal's Python handler raised (KeyboardInterrupt), and that exception is already set.
enum class Kind { none, unreadable, missingfile, cutshort, checksum, badarguments, interrupted };

struct Failure {
  Kind kind = Kind::none;
  std::string message;
  explicit operator bool() const { return kind != Kind::none; }
};

// Raises the failure as its exception class (Kind::interrupted: the exception already set).
[[noreturn]] void raise(const Failure& failure);

// After a block that read with the GIL released: a wait on a web server given up there for Ctrl-C
// raises the KeyboardInterrupt, whatever else the block came to (a read can go on past a server
// that was given up, to a local file).
void raiseifinterrupted();

// The exporter's message about a record: "record NAME: why".
Failure recordfailure(Kind kind, const std::string& record, const std::string& why);

// The kind of failure a range reading's outcome is.
Kind kindof(leadexport::Outcome outcome);

// What a checksum that does not match does: raise ChecksumMismatch, warn with ChecksumWarning
// and keep the samples, or keep them silently.
enum class ChecksumMode { error, warn, ignore };

// The mode named by the checksum argument ('error', 'warn' or 'ignore'); raises BadArguments.
ChecksumMode checksummode(const py::object& mode);

// A failure after the samples were all read, as the checksum mode has it: a mismatch that is not
// an error is cleared (after its warning).
Failure bychecksummode(Failure failure, ChecksumMode mode);

// Makes the exception classes, named physiotrends.NAME, and adds them to the module.
void adderrors(py::module_& m);

}  // namespace physiotrends
