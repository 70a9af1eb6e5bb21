// Which signals of a record are ECG or blood pressure, and the lines that report them: on the
// report (standard output) and in the channel information file.
#pragma once

#include <wfdb/wfdb.h>

#include <cstdio>
#include <string>
#include <string_view>

enum class SignalKind { other, ecg, bloodpressure };

// Decided from the description alone, case-sensitive: "ECG" as a prefix, or exactly one of the
// blood-pressure names. With leads, also an ECG: a description that is, trimmed and in any case,
// a lead name (islead), or "ECG" followed by one.
SignalKind classifysignal(const char* desc, bool leads = false);

// Whether text, trimmed of white space and in any case, is the name of an ECG lead: the limb and
// chest leads, the modified and orthogonal leads, as ECG databases name their signals.
bool islead(std::string_view text);

// For each ECG or blood-pressure signal of s[0..n-1], in order: its report line (and
// " Length undefined" when its length is not stated), its kind line in the channel file and, when
// its length is stated, the "signalnumsamples" line. Stated lengths must all be equal: at the
// first that differs, returns false with error naming the condition and both lengths, before
// anything more is printed or written.
bool reportchannels(const WFDB_Siginfo* s, int n, FILE* report, FILE* channels, std::string& error,
                    bool leads = false);
