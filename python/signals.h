// Signals: read(), chunks() and describe(), over the exporter's range reading of wfdb/; and the
// opening and run finding that powers() shares.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "binding.h"
#include "errors.h"
#include "wfdb/signalreader.h"

namespace physiotrends {

// A signal number the reader takes, or BadArguments.
Failure checksignal(const std::string& record, long long signal);

// Opens the signal along the WFDB path.
Failure open(wfdb::SignalReader& reader, const std::string& record, int signal);

// The runs of valid samples of a whole signal, as (start, count) pairs, and its samples; what
// leadexport --describe prints.
Failure describeopen(wfdb::SignalReader& reader, const std::string& record, long long signal,
                     std::vector<long long>& runs, long long& samples, Interruption& interruption);

void addsignals(py::module_& m);

}  // namespace physiotrends
