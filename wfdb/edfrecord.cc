// Opening an EDF or BDF file as a record: the file found like a header, its header parsed, and,
// for EDF+D, each data record placed where its time-keeping list says.
#include "edfrecord.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "bytesource.h"

namespace wfdb {
namespace {

// Runs of data records without gaps between them that an EDF+D file may have.
constexpr size_t kedfrunlimit = 65536;

// Enough for any time-keeping list's onset.
constexpr size_t kannotationprefix = 256;

// Splits at the last slash: "/db/a.edf" gives "/db", "/a.edf" gives "/", and a bare "a.edf" gives
// ".", so the result is never empty for these forms.
std::string directoryof(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Candidates in search order. An absolute name or a URL is its own single candidate and ignores
// the path; otherwise there is one candidate per directory. Directories must not be empty strings,
// because the join looks at their last character.
std::vector<std::string> placesof(const std::string& name, const std::vector<std::string>& path) {
  if ((!name.empty() && name[0] == '/') || isurl(name)) return {name};
  std::vector<std::string> places;
  for (const std::string& directory : path) {
    // The current directory adds no "./", so the place found, and the messages naming it, read as
    // the name was given.
    if (directory == ".") {
      places.push_back(name);
    } else {
      places.push_back(directory + (directory.back() == '/' ? "" : "/") + name);
    }
  }
  return places;
}

// The library's calibration of a signal: gain and baseline rounded as it rounds them.
SignalLine signalline(const EdfSignal& signal, const EdfRecord& edf) {
  SignalLine line;
  line.filename = edf.filename;
  line.format = edf.header.bdf ? 24 : 16;
  line.samplesperframe = static_cast<int>(signal.samplesperrecord);
  line.byteoffset = edf.header.headerbytes;
  line.description = signal.label;
  line.units = signal.units;
  const double physical = signal.physicalmaximum - signal.physicalminimum;
  const double digital = signal.digitalmaximum - signal.digitalminimum;
  // A physical range of zero would divide by zero, so gain and baseline then keep SignalLine's
  // defaults. Otherwise, physical -100 to 300 over digital 0 to 4000 gives gain 4000 / 400 = 10
  // and baseline 4000 - 300 * 10 = 1000.
  if (physical != 0) {
    line.gain = digital / physical;
    const double baseline = std::round(signal.digitalmaximum - signal.physicalmaximum * line.gain);
    line.baseline =
        std::isfinite(baseline) && std::fabs(baseline) < 2e9 ? static_cast<int>(baseline) : 0;
  }
  line.hasbaseline = true;
  // The middle of the digital range, cut toward zero: 0 to 4000 gives 2000, -2048 to 2047 gives 0.
  // The bound of 2e9 keeps the conversion to int defined.
  const double zero = std::trunc((signal.digitalminimum + signal.digitalmaximum + 1) / 2);
  line.adczero = std::fabs(zero) < 2e9 ? static_cast<int>(zero) : 0;
  const double span = std::fabs(digital);
  // Adds one bit for each binary digit of the span, so 4095 adds 12. A span below 1 or from 4e9 up
  // adds nothing.
  if (span >= 1 && span < 4e9) {
    for (unsigned long long range = static_cast<unsigned long long>(span); range != 0;
         range >>= 1) {
      ++line.adcresolution;
    }
  }
  return line;
}

// A file and why it cannot be read: a remote file's failure names its URL already.
std::string edfreadfailure(FileAccess& files, const std::string& place, int error) {
  return isurl(place) ? files.failure(error) : shown(place) + ": " + std::strerror(error);
}

}  // namespace

// Looks for the dot in the last component alone, so "dir.x/100" is not a file name here. A
// trailing dot, as in "100.", does not count as a suffix either.
bool isedfname(std::string_view requested) {
  const size_t slash = requested.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? requested : requested.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot != std::string_view::npos && dot + 1 < last.size() && last.substr(dot) != ".hea";
}

// Works in stages that each need the one before: find the file, check its version, read and parse
// the header, count the data records, place them in time, and only then fill record. A failure at
// any stage leaves the caller's record as it was.
ReadFailure readedfrecord(std::string_view requested, const std::vector<std::string>& path,
                          FileAccess& files, Record& record, std::string& error) {
  const std::string name(requested);
  auto inerror = [&](const std::string& problem) {
    error = "init: record " + shown(name) + ": " + problem;
    return ReadFailure::inerror;
  };
  auto edf = std::make_shared<EdfRecord>();
  std::string bytes;
  long long filesize = 0;
  for (const std::string& place : placesof(name, path)) {
    // Cleared so that a failure which sets no errno is not judged by an older value. Such a
    // failure counts like a missing file, and the next place is tried; any other error ends the
    // search, even if a later directory has the file.
    errno = 0;
    if (files.readpart(place, 0, kedffixedbytes, bytes, filesize)) {
      edf->path = place;
      break;
    }
    const int readerror = errno;
    if (readerror != ENOENT && readerror != ENOTDIR && readerror != 0) {
      return inerror(edfreadfailure(files, place, readerror));
    }
  }
  if (edf->path.empty()) return ReadFailure::notfound;
  if (!isedfversion(bytes)) {
    // Perhaps a WFDB record whose name has a dot: the caller looks for its header next.
    std::string_view version = std::string_view(bytes).substr(0, 8);
    while (!version.empty() && version.back() == ' ') version.remove_suffix(1);
    error = "init: record " + shown(name) + ": version: '" + shown(version) +
            "' is neither EDF's nor BDF's";
    return ReadFailure::notfound;
  }
  const size_t slash = name.rfind('/');
  edf->filename = slash == std::string::npos ? name : name.substr(slash + 1);

  EdfHeader& header = edf->header;
  long long headerbytes = 0;
  if (!edfheadersize(bytes, headerbytes, error)) return inerror(error);
  // The first read took only the fixed part. A longer header is read again from offset 0, so that
  // bytes holds all of it for the parser.
  if (headerbytes > static_cast<long long>(bytes.size()) &&
      !files.readpart(edf->path, 0, static_cast<size_t>(headerbytes), bytes, filesize)) {
    const int readerror = errno;
    return inerror(edfreadfailure(files, edf->path, readerror));
  }
  if (!parseedfheader(bytes, filesize, header, error)) return inerror(error);

  // Compares what the file holds with what it states. With 20500 bytes of data and 2000-byte
  // records, 10 are whole: a header stating 12 gives records 12 and wholerecords 10, one stating
  // -1 gives 10 for both. Records of no bytes cannot be counted this way, so the stated number
  // stands.
  const long long data = filesize - header.headerbytes;
  long long whole = header.datarecords < 0 ? 0 : header.datarecords;
  if (header.recordbytes > 0) whole = data / header.recordbytes;
  edf->records = header.datarecords < 0 ? whole : header.datarecords;
  edf->wholerecords = std::min(whole, edf->records);

  // The first annotation signal holds each data record's time-keeping list.
  long long annotationat = -1, before = 0;
  size_t annotationsize = 0;
  long long widest = 0, widestofall = 0;
  for (const EdfSignal& signal : header.signals) {
    if (signal.annotations && annotationat < 0 && signal.samplesperrecord > 0) {
      // The list's offset inside a data record: the samples of the signals ahead of it times the
      // sample size. Two signals of 256 two-byte samples put it at 1024.
      annotationat = before * header.samplebytes();
      annotationsize = static_cast<size_t>(
          std::min<long long>(signal.samplesperrecord * header.samplebytes(), kannotationprefix));
    }
    before += signal.samplesperrecord;
    widestofall = std::max(widestofall, signal.samplesperrecord);
    if (!signal.annotations) widest = std::max(widest, signal.samplesperrecord);
  }
  // Annotation signals do not set the record's frequency unless the file has nothing else.
  if (widest == 0) widest = widestofall;
  if (header.discontinuous && annotationat < 0) {
    return inerror(
        "reserved: a discontinuous file without an annotation signal to place its data "
        "records");
  }

  // Reads the time-keeping list of one data record. It overwrites bytes, which is possible because
  // the header has been parsed by now. With a 768-byte header, 2000-byte records and the list at
  // 1024, record 3 is read from 768 + 6000 + 1024 = 7792.
  auto onsetof = [&](long long index, Decimal& onset) {
    const long long at = header.headerbytes + index * header.recordbytes + annotationat;
    long long size;
    if (!files.readpart(edf->path, at, annotationsize, bytes, size)) {
      const int readerror = errno;
      error = edfreadfailure(files, edf->path, readerror);
      return false;
    }
    if (!timekeepingonset(bytes, onset, error)) {
      error = "data record " + std::to_string(index) + ": " + error;
      return false;
    }
    return true;
  };
  if (header.plus && annotationat >= 0 && edf->wholerecords > 0) {
    Decimal onset;
    // An unreadable first onset is fatal only for a discontinuous file, whose other records are
    // measured from it. A continuous file goes on with start at 0.
    if (onsetof(0, onset)) {
      edf->start = onset;
    } else if (header.discontinuous) {
      return inerror(error);
    }
  }
  // The first run starts at onset 0 whatever start is, since run onsets count from the first data
  // record. A continuous file needs no more than this one run.
  if (edf->wholerecords > 0) edf->runs.push_back({0, 1, Decimal()});
  if (!header.discontinuous) {
    if (edf->wholerecords > 0) edf->runs.back().records = edf->wholerecords;
  } else {
    Decimal previous;
    for (long long index = 1; index < edf->wholerecords; ++index) {
      Decimal onset, after, step;
      long long samples;
      if (!onsetof(index, onset)) return inerror(error);
      // after is the time since the first data record, step the time since the previous one. The
      // sample position is tried with the largest count per record in the file, so a time too far
      // off is refused here and not when a signal is read.
      if (!subtract(onset, edf->start, after) || !subtract(after, previous, step) ||
          after.units < 0 || !samplesbefore(after, widestofall, header.duration, samples)) {
        return inerror("data record " + std::to_string(index) + ": time-keeping onset " +
                       decimaltext(onset) + " cannot be placed after the first's");
      }
      if (compare(step, header.duration) < 0) {
        return inerror("data record " + std::to_string(index) + ": time-keeping onset " +
                       decimaltext(onset) +
                       (step.units < 0 ? " goes back before the previous data record's"
                                       : " overlaps the previous data record"));
      }
      // A step of exactly one duration extends the current run; a longer one opens a new run. With
      // a duration of 1 and onsets 5, 6 and 9, record 1 joins the first run and record 2 starts a
      // run at onset 4.
      if (compare(step, header.duration) == 0) {
        ++edf->runs.back().records;
      } else if (edf->runs.size() == kedfrunlimit) {
        // Each run costs the reader of a signal a little memory: a file cannot ask for more than
        // its records' worth.
        return inerror("data record " + std::to_string(index) + ": more than " +
                       std::to_string(kedfrunlimit) + " runs of data records without gaps");
      } else {
        edf->runs.push_back({index, 1, after});
      }
      previous = after;
    }
  }

  // From here on nothing can fail, so the caller's record may be replaced.
  record = Record();
  record.name = edf->filename;
  record.frequency = persecond(widest, header.duration);
  record.length = edfsignalsamples(*edf, widest);
  BaseTime time = header.time;
  // Only the fraction of a second goes into the base time. A start of 12.345 has units 12345 and
  // scale 3, so one is 1000, the fraction 345, and the results are 345 milliseconds and 345000
  // microseconds: the second figure is the whole fraction again, not a remainder. The 128-bit
  // product cannot overflow before the division.
  if (edf->start.units > 0 && edf->start.scale > 0) {
    long long fraction = edf->start.units;
    long long one = 1;
    for (int i = 0; i < edf->start.scale; ++i) one *= 10;
    fraction %= one;
    time.milliseconds = static_cast<int>(static_cast<__int128>(fraction) * 1000 / one);
    time.microseconds = static_cast<int>(static_cast<__int128>(fraction) * 1000000 / one);
  }
  record.basetime = time;
  record.basedate = header.date;
  record.signaldirectory = directoryof(edf->path);
  for (const EdfSignal& signal : header.signals) record.signals.push_back(signalline(signal, *edf));
  // Moved last, because the signal lines and the length above are still worked out from edf.
  record.edf = std::move(edf);
  return ReadFailure::none;
}

// Only the last run matters, since its onset already includes every earlier run and gap. With 256
// samples per one-second record, a last run of one record at onset 4 and two records lacking, the
// result is 2 * 256 + 4 * 256 + 256 = 1792.
long long edfsignalsamples(const EdfRecord& edf, long long perrecord) {
  long long samples = (edf.records - edf.wholerecords) * perrecord;
  if (!edf.runs.empty()) {
    long long start = 0;
    samplesbefore(edf.runs.back().onset, perrecord, edf.header.duration, start);
    samples += start + edf.runs.back().records * perrecord;
  }
  return samples;
}

}  // namespace wfdb
