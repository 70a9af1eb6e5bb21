// The library interface over the reader: the record opened last, its signal table and its start.
#include "wfdb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "record.h"

namespace {

// Answers the C calls from one record held for the whole process: isigopen replaces it, while
// timstr, and sampfreq when given no name, read what it left. The caller's signal table holds
// pointers into this record's strings, so changing or dropping the record invalidates that table.
// Headers are parsed into a separate record first and moved in only on success.
struct OpenRecord {
  bool isopen = false;
  wfdb::Record record;
  std::string timetext;
};

OpenRecord& current() {
  static OpenRecord open;
  return open;
}

std::vector<std::string> databasepath() { return wfdb::databasepath(std::getenv("WFDB")); }

// Writes status only on failure: -1 when the header is not found, -2 for every other failure.
// Callers must not use it after true.
bool read(const char* name, wfdb::Record& record, int& status) {
  std::string error;
  const wfdb::ReadFailure failure =
      wfdb::readrecord(name, databasepath(), wfdb::realfiles(), record, error);
  if (failure == wfdb::ReadFailure::none) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  status = failure == wfdb::ReadFailure::notfound ? -1 : -2;
  return false;
}

// Takes the signal by non-const reference because the table gets writable pointers into its
// strings. The signal must therefore live in the open record, not in a temporary, and its
// description must be set.
WFDB_Siginfo describe(wfdb::SignalLine& signal, int group, long long length) {
  WFDB_Siginfo info{};
  info.fname = signal.filename.data();
  info.desc = signal.description->data();
  info.units = signal.units.data();
  info.gain = signal.gain;
  // Without a stated initial value or baseline, both fall back to the ADC zero: with adczero 1024,
  // initval and baseline are both 1024.
  info.initval = signal.hasinitialvalue ? signal.initialvalue : signal.adczero;
  info.group = group;
  info.fmt = signal.format;
  info.spf = signal.samplesperframe;
  info.bsize = signal.blocksize;
  info.adcres = signal.adcresolution;
  info.adczero = signal.adczero;
  info.baseline = signal.hasbaseline ? signal.baseline : signal.adczero;
  info.nsamp = length;
  info.cksum = signal.checksum;
  return info;
}

}  // namespace

namespace {

int opensignals(char* record, WFDB_Siginfo* siarray, int nsig) {
  OpenRecord& open = current();
  int status = 0;
  wfdb::Record fresh;
  if (!read(record, fresh, status)) return status;
  // The texts the previous table pointed to go with the previous record.
  open.record = std::move(fresh);
  open.isopen = true;
  std::vector<wfdb::SignalLine>& signals = open.record.signals;
  if (signals.empty()) {
    std::fprintf(stderr, "init: record %s defines no signals\n", wfdb::shown(record).c_str());
    return 0;
  }
  if (nsig <= 0 || !siarray) return static_cast<int>(signals.size());

  const std::vector<std::string> path = databasepath();
  const size_t wanted = std::min(signals.size(), static_cast<size_t>(nsig));
  std::map<std::string, bool> opens;  // by file name: signals that share a file share its fate
  const std::string* firstfailed = nullptr;
  std::string remote;  // why a server did not give the first file that failed
  int group = 0, opened = 0;
  for (size_t i = 0; i < wanted; ++i) {
    wfdb::SignalLine& signal = signals[i];
    if (i > 0 && signal.filename != signals[i - 1].filename) ++group;
    bool isopen = open.record.layoutonly || signal.format == 0;
    if (!isopen) {
      auto [known, inserted] = opens.try_emplace(signal.filename, false);
      if (inserted) {
        known->second = wfdb::findsignalfile(signal.filename, open.record.signaldirectory, path,
                                             wfdb::realfiles(), firstfailed ? nullptr : &remote)
                            .has_value();
      }
      isopen = known->second;
      if (!isopen && !firstfailed) firstfailed = &signal.filename;
    }
    if (isopen) siarray[opened++] = describe(signal, group, open.record.length);
  }
  // A server's failure is told with its URL and cause.
  if (!remote.empty()) remote = ": " + wfdb::shown(remote);
  if (opened == 0 && wanted > 0) {
    std::fprintf(stderr, "isigopen: none of the signals for record %s is readable%s\n",
                 wfdb::shown(record).c_str(), remote.c_str());
  } else if (firstfailed) {
    std::fprintf(stderr, "isigopen: can't open signal file %s for record %s%s\n",
                 wfdb::shown(*firstfailed).c_str(), wfdb::shown(record).c_str(), remote.c_str());
  }
  return opened;
}

}  // namespace

// Memory running out while a header is read is one more way for a record to be unreadable.
extern "C" int isigopen(char* record, WFDB_Siginfo* siarray, int nsig) {
  if (!record) {
    std::fputs("isigopen: no record name\n", stderr);
    return -1;
  }
  // The library drops the suffix in the caller's own string, so a caller that prints the name
  // afterwards prints it without.
  const size_t length = std::strlen(record);
  // "100.hea" has length 7, so the terminator goes at index 3 and leaves "100". A name that is
  // just ".hea" is kept. The caller's string must be writable.
  if (length > 4 && std::strcmp(record + length - 4, ".hea") == 0) record[length - 4] = '\0';
  try {
    return opensignals(record, siarray, nsig);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "isigopen: insufficient memory for record %s\n",
                 wfdb::shown(record).c_str());
    // Memory can run out before or after the new record was moved in, so the state is reset to no
    // open record: sampfreq(NULL) then gives -1 and timstr the default text.
    current() = OpenRecord();
    return -2;
  }
}

extern "C" WFDB_Frequency sampfreq(char* record) {
  if (!record) return current().isopen ? current().record.frequency : -1;
  try {
    // A named record is read into a local, leaving the open record and its table untouched.
    wfdb::Record asked;
    int status;
    return read(record, asked, status) ? asked.frequency : status;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "sampfreq: insufficient memory for record %s\n",
                 wfdb::shown(record).c_str());
    return -2;
  }
}

extern "C" char* timstr(WFDB_Time) {
  OpenRecord& open = current();
  // The text is stored beside the record because the returned pointer must outlive this call.
  open.timetext = open.isopen ? wfdb::starttext(open.record) : "    0:00";
  return open.timetext.data();
}
