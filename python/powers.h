// Interval powers: interval_powers() over an array and powers() over a signal, by trendstrip's
// streaming computation.
#pragma once

#include <pybind11/pybind11.h>

namespace physiotrends {

void addpowers(pybind11::module_& m);

}  // namespace physiotrends
