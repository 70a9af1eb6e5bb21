// An EDF, EDF+ or BDF file opened as a record: found along the database path by its own name,
// its header read into the record description every program shares, and where its data records
// lie in time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edf.h"
#include "record.h"

namespace wfdb {

// Data records that follow each other without a gap.
struct EdfRun {
  long long firstrecord = 0;
  long long records = 0;
  Decimal onset;  // seconds after the first data record's start
};

struct EdfRecord {
  std::string path;      // where the file was found
  std::string filename;  // its last component, for messages
  EdfHeader header;
  long long records = 0;       // as stated, or the whole ones the file holds when it states -1
  long long wholerecords = 0;  // the whole data records the file holds, at most records
  std::vector<EdfRun> runs;    // of the whole records, in order
  Decimal start;               // the first time-keeping list's onset (EDF+), else 0
};

// Whether a record name is a file's own name: a last component with a suffix other than ".hea".
bool isedfname(std::string_view requested);

// Reads the record asked for as an EDF or BDF file. notfound when there is no such file along
// the path (or it is neither EDF nor BDF and a WFDB header of that name may be meant); inerror
// with error the one line to report.
ReadFailure readedfrecord(std::string_view requested, const std::vector<std::string>& path,
                          FileAccess& files, Record& record, std::string& error);

// The samples a signal of perrecord samples per data record hands out: from the first data
// record's start to the last one's end, gaps included, and the records the file lacks.
long long edfsignalsamples(const EdfRecord& edf, long long perrecord);

}  // namespace wfdb
