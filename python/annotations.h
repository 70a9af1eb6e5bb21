// Annotations: annotations(), a record's annotations of one annotator as numpy columns, of which
// the package's __init__.py makes Annotations.
#pragma once

#include <pybind11/pybind11.h>

namespace physiotrends {

void addannotations(pybind11::module_& m);

}  // namespace physiotrends
