// Where a record's annotations come from: the file RECORD.ANNOTATOR, found beside the record's
// header or along the database path, or, for an EDF+ record and the annotator "edf", its own
// annotation signals; each opened as a reader of annotations.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "annotations.h"
#include "bytesource.h"
#include "record.h"

namespace wfdb {

// The annotator that names an EDF+ record's own annotation signals.
constexpr std::string_view kedfannotator = "edf";

// Opens the record's annotator; null with error the one line to report (notfound set when there
// is no such annotator).
std::unique_ptr<AnnotationReader> openannotations(const Record& record, std::string_view annotator,
                                                  const std::vector<std::string>& path,
                                                  FileAccess& files, bool& notfound,
                                                  std::string& error);

// The annotation reader's bytes from a byte source, which it closes when it goes.
AnnotationBytes bytesfrom(std::unique_ptr<ByteSource> source);

}  // namespace wfdb
