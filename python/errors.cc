/*
 * Carries failures from code run without the GIL into Python exceptions. Reading outcomes become a
 * Kind, recordfailure adds the message, bychecksummode may drop a mismatch, and raise throws what
 * is left. The classes live in one shared struct that adderrors must fill before anything is
 * raised. Apart from kindof and recordfailure, the functions here need the GIL.
 */
#include "errors.h"

#include "binding.h"
#include "cli/cli.h"

namespace physiotrends {

namespace {

// The exception classes, made when the module is imported.
struct Exceptions {
  py::object error, unreadable, missingfile, cutshort, checksum, badarguments, checksumwarning;
};
Exceptions& exceptions() {
  // Never deleted: a static destructor could otherwise drop references after Python has shut down.
  static Exceptions* made = new Exceptions();  // lives as long as the interpreter
  return *made;
}

// bases may be one class or a tuple of classes, as PyErr_NewExceptionWithDoc takes either.
py::object exceptionclass(py::module_& module, const char* name, const char* doc,
                          py::object bases) {
  const std::string qualified = std::string("physiotrends.") + name;
  py::object type = py::reinterpret_steal<py::object>(
      PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr));
  if (!type) throw py::error_already_set();
  module.add_object(name, type);
  return type;
}

}  // namespace

void raiseifinterrupted() {
  // Asking clears the flag, so this throws once per wait given up; the exception thrown is the one
  // the signal handler left set.
  if (Interruption::waitgivenup()) throw py::error_already_set();
}

void raise(const Failure& failure) {
  // A read given up for Ctrl-C failed for that reason alone.
  raiseifinterrupted();
  const Exceptions& e = exceptions();
  const py::object* type = &e.error;
  switch (failure.kind) {
    case Kind::unreadable:
      type = &e.unreadable;
      break;
    case Kind::missingfile:
      type = &e.missingfile;
      break;
    case Kind::cutshort:
      type = &e.cutshort;
      break;
    case Kind::checksum:
      type = &e.checksum;
      break;
    case Kind::badarguments:
      type = &e.badarguments;
      break;
    case Kind::interrupted:
      // Setting a message here would replace the handler's pending exception.
      throw py::error_already_set();
    case Kind::none:
      break;
  }
  PyErr_SetString(type->ptr(), failure.message.c_str());
  throw py::error_already_set();
}

Failure recordfailure(Kind kind, const std::string& record, const std::string& why) {
  return {kind, "record " + cli::printable(record, 200) + ": " + cli::printable(why)};
}

// A range past the signal's end counts as the caller's mistake, so it becomes badarguments. done
// gives none, which makes a Failure test false.
Kind kindof(leadexport::Outcome outcome) {
  switch (outcome) {
    case leadexport::Outcome::done:
      return Kind::none;
    case leadexport::Outcome::pastend:
      return Kind::badarguments;
    case leadexport::Outcome::missingfile:
      return Kind::missingfile;
    case leadexport::Outcome::cutshort:
      return Kind::cutshort;
    case leadexport::Outcome::checksum:
      return Kind::checksum;
    case leadexport::Outcome::unreadable:
    case leadexport::Outcome::writefailed:
      break;
  }
  return Kind::unreadable;
}

ChecksumMode checksummode(const py::object& mode) {
  if (py::isinstance<py::str>(mode)) {
    const std::string name = py::str(mode);
    if (name == "error") return ChecksumMode::error;
    if (name == "warn") return ChecksumMode::warn;
    if (name == "ignore") return ChecksumMode::ignore;
  }
  // A value that is not a str, such as None, ends here too and is shown by its repr.
  raise({Kind::badarguments,
         "checksum: must be 'error', 'warn' or 'ignore', got " + std::string(py::repr(mode))});
}

// With warn, a mismatch issues the warning and returns an empty Failure, so a caller testing it
// goes on with its samples. Other kinds pass through unchanged in every mode.
Failure bychecksummode(Failure failure, ChecksumMode mode) {
  if (failure.kind != Kind::checksum || mode == ChecksumMode::error) return failure;
  // PyErr_WarnEx returns nonzero when the user's filters turn the warning into an error; that
  // exception is then thrown.
  if (mode == ChecksumMode::warn &&
      PyErr_WarnEx(exceptions().checksumwarning.ptr(), failure.message.c_str(), 1) != 0) {
    throw py::error_already_set();
  }
  return {};
}

void adderrors(py::module_& m) {
  Exceptions& e = exceptions();
  // Made first, because the other exception classes take it as their base.
  e.error = exceptionclass(m, "Error", "Any failure of this module.",
                           py::reinterpret_borrow<py::object>(PyExc_Exception));
  e.unreadable = exceptionclass(
      m, "RecordUnreadable",
      "The record, a header it needs or the signal asked for cannot be read.", e.error);
  e.missingfile = exceptionclass(m, "SignalFileMissing",
                                 "A signal file the signal needs cannot be opened.", e.error);
  e.cutshort = exceptionclass(m, "CutShort",
                              "The signal's data ends before its stated length, or cannot be read.",
                              e.error);
  e.checksum = exceptionclass(
      m, "ChecksumMismatch",
      "Every stated sample was read and their sum is not the header's checksum.", e.error);
  // Also a ValueError, so callers can catch it without knowing this module's classes.
  e.badarguments = exceptionclass(
      m, "BadArguments", "Arguments out of range: no such samples, counts too small or large.",
      py::make_tuple(e.error, py::reinterpret_borrow<py::object>(PyExc_ValueError)));

  // Python accepts only Warning subclasses as a warning category. It does not derive from Error,
  // so catching Error misses it even when filters make it an exception.
  e.checksumwarning = exceptionclass(
      m, "ChecksumWarning",
      "The samples were read whole and their sum is not the header's checksum (checksum='warn').",
      py::reinterpret_borrow<py::object>(PyExc_UserWarning));
}

}  // namespace physiotrends
