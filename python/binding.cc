/*
 * Turns Python arguments into C++ values and header bytes into str, and lets a wait made without
 * the GIL end on Ctrl-C. The conversions touch Python objects, so they need the GIL held;
 * givesupwait takes it itself. It leaves the exception set and raises a per-thread flag, which
 * waitgivenup later reports and clears.
 */
#include "binding.h"

#include "errors.h"

namespace physiotrends {

std::string recordname(const py::object& record) {
  const py::object name = py::module_::import("os").attr("fspath")(record);
  if (!py::isinstance<py::str>(name)) {
    raise({Kind::badarguments, "record: a name must be str or a path of str, got " +
                                   std::string(py::str(py::type::of(name).attr("__name__")))});
  }
  return py::str(name);
}

long long integer(const py::handle& value, const char* name) {
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();  // not an integer: Python's TypeError
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // 2**63 sets overflow to 1 and is refused as too large; 2**63 - 1 passes.
  if (overflow != 0) {
    raise({Kind::badarguments, std::string(name) + ": " + std::string(py::str(index)) + " is too " +
                                   (overflow > 0 ? "large" : "small") + " a number (" +
                                   (overflow > 0 ? "the largest is 9223372036854775807"
                                                 : "the smallest is -9223372036854775808") +
                                   ")"});
  }
  // -1 is both a valid result and the error mark, so only a set exception tells them apart.
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

std::optional<long long> optionalinteger(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return integer(value, name);
}

py::str text(const std::string& bytes) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<py::ssize_t>(bytes.size()), nullptr);
  if (!decoded) {
    // The failed decode left an exception set, which must go before the next Python call. Latin-1
    // maps every byte, so no input is undecodable there.
    PyErr_Clear();
    decoded = PyUnicode_DecodeLatin1(bytes.data(), static_cast<py::ssize_t>(bytes.size()), nullptr);
  }
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

namespace {
thread_local bool givenup = false;
}  // namespace

bool Interruption::givesupwait() {
  // Once given up, every wait of the call is, until the call raises.
  if (givenup) return true;
  // Signal handlers run only in the main thread, so other threads leave here without taking the
  // GIL.
  if (PyThread_get_thread_ident() != mainthread()) return false;
  py::gil_scoped_acquire held;
  if (PyErr_CheckSignals() == 0) return false;
  givenup = true;
  return true;
}

bool Interruption::waitgivenup() {
  const bool was = givenup;
  givenup = false;
  return was;
}

}  // namespace physiotrends
