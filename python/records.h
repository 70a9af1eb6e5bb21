// Records: scan()'s plain values of a header, of which the package's __init__.py makes Record and
// Signal (and record() reads their samples through read()).
#pragma once

#include <pybind11/pybind11.h>

namespace physiotrends {

void addrecords(pybind11::module_& m);

}  // namespace physiotrends
