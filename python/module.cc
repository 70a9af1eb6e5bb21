// The compiled core of the Python package physiotrends: the project's reader and power
// computation as functions over numpy arrays. A binding only: records are read by wfdb/ and the
// exporter's range reading, powers come from trendstrip's streaming computation, so a notebook gets
// the programs' floats exactly. Decoding and computing run with the GIL released; Python objects
// are touched only outside. Each concern is a unit of its own: records, signals, powers, errors.
#include <pybind11/pybind11.h>

#include "annotations.h"
#include "binding.h"
#include "cli/cli.h"
#include "errors.h"
#include "powers.h"
#include "records.h"
#include "signals.h"
#include "wfdb/bytesource.h"
#include "wfdb/signalreader.h"

namespace py = pybind11;
using namespace physiotrends;

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled core of physiotrends: use the package, not this module.";
  Interruption::mainthread() =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  wfdb::setwaitcheck(&Interruption::givesupwait);
  m.attr("__version__") = cli::version;
  m.attr("INVALID") = wfdb::kinvalidsample;

  adderrors(m);
  addrecords(m);
  addsignals(m);
  addpowers(m);
  addannotations(m);
}
