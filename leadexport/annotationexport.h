// Writing a record's annotations as tab-separated text: the annotator's header lines, the column
// names, then one line per annotation. Memory stays the same at any length: the reader hands out
// batches, each becomes text in a block, and full blocks go out with write(2).
#pragma once

#include <string>

#include "export.h"
#include "wfdb/annotations.h"

namespace leadexport {

// The column names, tab-separated.
constexpr const char* kannotationcolumns =
    "sample\tseconds\tduration\tcode\tsymbol\tsubtype\tchan\tnum\taux";

// Writes the annotations of reader whose sample lies in range (all of them by default) at
// frequency (the record's) to descriptor. Nothing is written when the reader refuses the file
// (unreadable); cutshort once the annotations before the damage are written; error holds the
// one-line "what: why", warning the reader's warning on the order of times, if any.
Outcome exportannotations(wfdb::AnnotationReader& reader, double frequency, Range range,
                          int descriptor, std::string& error, std::string& warning);

}  // namespace leadexport
