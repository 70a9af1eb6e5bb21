// The signal exporter: writes one signal of a WFDB record to standard output as text, one sample
// per line, decoded by the project's own reader, or describes the signal and its valid runs.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "annotationexport.h"
#include "cli/cli.h"
#include "export.h"
#include "wfdb/annotationfile.h"
#include "wfdb/record.h"
#include "wfdb/signalreader.h"

namespace {

// The exit statuses. kusage also stands for a range beyond the signal's end, and kunreadable for
// an annotator that cannot be opened.
enum Status {
  kdone = 0,
  kusage = 1,
  kunreadable = 2,
  kmissingfile = 3,
  kcutshort = 4,
  kchecksum = 5,
  kwritefailed = 6,
  knomemory = 7,
};

constexpr const char* kusageline =
    "leadexport [--describe | [--digital] [--from S] [--count N]] [--] record signal";
constexpr const char* kdescription =
    "Writes signal number `signal` of the WFDB record `record` to standard output, one sample per\n"
    "line at the signal's own rate: physical values (the shortest text that reads back as the\n"
    "same float), or with --digital the stored integers; a missing sample is written nan.\n"
    "--from S --count N writes samples S to S+N-1 only. --describe writes the signal's\n"
    "description, units, frequency, samples, gain, baseline and format, then one line\n"
    "`valid START COUNT` for each run of valid samples.\n"
    "leadexport --annotations ANNOTATOR [--from S] [--count N] [--] record writes the\n"
    "record's annotations of that annotator (`edf`: an EDF+ file's own) as tab-separated text,\n"
    "those at samples S to S+N-1 only with --from and --count. -- ends the options. The\n"
    "record may be an http:// or https:// URL, and WFDB may hold URLs (see the man page).\n";

// With an empty why only the usage line is printed, which is the case of missing operands.
int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "leadexport: %s\n", cli::printable(why, 200).c_str());
  std::fprintf(stderr, "usage: %s\n", kusageline);
  return kusage;
}

// A count or position: decimal digits only, at most 18 of them after leading zeros, so that a
// position and a count add up within 64 bits (far past any signal's end).
enum class Count { good, notanumber, toolarge };
// Eighteen nines, the largest value parsecount lets through; the two must change together.
constexpr const char* klargestcount = "999999999999999999";

// Sets value only when the result is good; otherwise the caller's number stays as it was.
Count parsecount(std::string_view text, long long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Count::notanumber;
  }
  // For text of zeros alone the search gives npos, which min turns into the size: "000" has no
  // significant digits and parses as 0, while "0007" has one.
  const size_t first = std::min(text.find_first_not_of('0'), text.size());
  if (text.size() - first > 18) return Count::toolarge;
  value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return Count::good;
}

// What parsearguments fills in. An empty record after parsing tells main that operands were
// missing.
struct Arguments {
  bool describe = false;
  bool annotations = false;
  std::string annotator;
  leadexport::Form form = leadexport::Form::physical;
  leadexport::Range range;
  std::string record;
  int signal = 0;
  std::string toolarge;  // a number of more digits than any count has: said alone, no usage
};

// Empty when the arguments are good, otherwise what is wrong with them.
std::string parsearguments(int argc, char** argv, Arguments& arguments) {
  std::vector<std::string_view> operands;
  // Cleared by "--", after which an argument starting with a dash is an operand too.
  bool options = true;
  // Set by --digital as well as by --from and --count; it serves only to refuse them beside
  // --describe.
  bool ranged = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // A lone "-" or an empty argument counts as an operand, not as an option.
    if (!options || argument.size() < 2 || argument[0] != '-') {
      operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options = false;
    } else if (argument == "--describe") {
      arguments.describe = true;
    } else if (argument == "--annotations") {
      if (i + 1 == argc) return "--annotations needs an annotator";
      arguments.annotations = true;
      // The next argument is taken whatever it looks like, even if it begins with a dash.
      arguments.annotator = argv[++i];
    } else if (argument == "--digital") {
      arguments.form = leadexport::Form::digital;
      ranged = true;
    } else if (argument == "--from" || argument == "--count") {
      if (i + 1 == argc) return std::string(argument) + " needs a number";
      const std::string_view value = argv[++i];
      // The number goes straight into the range, so when an option is repeated the last good value
      // holds.
      long long& target = argument == "--from" ? arguments.range.from : arguments.range.count;
      const Count parsed = parsecount(value, target);
      if (parsed == Count::toolarge) {
        // Parsing carries on after this, so that a usage error elsewhere on the line is reported
        // in its place; main looks at toolarge only when nothing else is wrong.
        arguments.toolarge = std::string(argument) + ": " + std::string(value) +
                             " is too large a number (the largest is " + klargestcount + ")";
      } else if (parsed != Count::good) {
        return std::string(argument) + ": '" + std::string(value) + "' is not a sample count";
      }
      ranged = true;
    } else {
      return "unknown option '" + std::string(argument) + "'";
    }
  }
  if (arguments.describe && ranged) return "--describe takes no other option";
  if (arguments.annotations) {
    // --digital is recognised by the form here, because ranged would also be true for the
    // permitted --from and --count.
    if (arguments.describe || arguments.form != leadexport::Form::physical) {
      return "--annotations takes --from and --count only";
    }
    // Without operands the answer is empty and so is the record, which makes main print the usage
    // line alone.
    if (operands.size() != 1) return operands.empty() ? "" : "too many arguments";
    arguments.record = operands[0];
    return "";
  }
  // A single operand is not stored as the record, so main sees it empty and prints the usage line.
  if (operands.size() != 2) return operands.size() < 2 ? "" : "too many arguments";
  arguments.record = operands[0];
  long long signal = 0;
  // The bound is the largest 32-bit int, which keeps the cast below exact. A number too long for
  // parsecount gets the same message as one that is not a number.
  if (parsecount(operands[1], signal) != Count::good || signal > 0x7fffffff) {
    return "signal: '" + std::string(operands[1]) + "' is not a signal number";
  }
  arguments.signal = static_cast<int>(signal);
  return "";
}

// One line on standard error naming the record; returns status.
int fail(const Arguments& arguments, int status, const std::string& what) {
  // Both the record name and the message pass through printable, since either can carry outside
  // text.
  std::fprintf(stderr, "leadexport: record %s: %s\n", cli::printable(arguments.record, 200).c_str(),
               cli::printable(what).c_str());
  return status;
}

// The status of an export that wrote everything: some file systems report a failed write only
// when the file is closed.
int finished(const Arguments& arguments) {
  // Called only once the export is done, as nothing can be written to standard output afterwards.
  if (close(STDOUT_FILENO) != 0) {
    return fail(arguments, kwritefailed, std::string("standard output: ") + std::strerror(errno));
  }
  return kdone;
}

// Opens the record and writes its annotations of the annotator asked for; the program's status.
int exportannotations(const Arguments& arguments) {
  // One path serves both the record and its annotations, so the two are looked up in the same
  // places.
  const std::vector<std::string> path = wfdb::databasepath(std::getenv("WFDB"));
  wfdb::Record record;
  std::string error;
  if (wfdb::readrecord(arguments.record, path, wfdb::realfiles(), record, error) !=
      wfdb::ReadFailure::none) {
    return fail(arguments, kunreadable, error);
  }
  bool notfound = false;
  const auto reader =
      wfdb::openannotations(record, arguments.annotator, path, wfdb::realfiles(), notfound, error);
  if (!reader) return fail(arguments, kunreadable, error);
  std::string warning;
  const leadexport::Outcome outcome = leadexport::exportannotations(
      *reader, record.frequency, arguments.range, STDOUT_FILENO, error, warning);
  const std::string annotator = "annotator " + arguments.annotator + ": ";
  // The warning comes ahead of any error line and leaves the exit status alone: the value fail
  // returns is dropped.
  if (!warning.empty()) fail(arguments, kdone, annotator + warning);
  switch (outcome) {
    case leadexport::Outcome::done:
      return finished(arguments);
    case leadexport::Outcome::writefailed:
      // No annotator prefix here, since the message is about standard output and not about the
      // annotations.
      return fail(arguments, kwritefailed, error);
    case leadexport::Outcome::cutshort:
      return fail(arguments, kcutshort, annotator + error);
    // Among the outcomes leadexport::exportannotations returns, only unreadable is left for this
    // case.
    default:
      return fail(arguments, kunreadable, annotator + error);
  }
}

// Opens the record and writes the signal or its description; the program's status.
int exportrecord(const Arguments& arguments) {
  wfdb::SignalReader reader;
  if (!reader.open(arguments.record, arguments.signal, wfdb::databasepath(std::getenv("WFDB")))) {
    // Only a missing signal file has a status of its own at this stage; other failures to open
    // count as unreadable.
    const bool missing = reader.failure() == wfdb::SignalFailure::missingfile;
    return fail(arguments, missing ? kmissingfile : kunreadable, reader.error());
  }

  std::string error;
  const leadexport::Outcome outcome =
      arguments.describe
          ? leadexport::describesignal(reader, STDOUT_FILENO, error)
          : leadexport::exportsignal(reader, arguments.range, arguments.form, STDOUT_FILENO, error);
  // There is no default, so a compiler that checks switches over enums can point out an Outcome
  // added without a status. The return after the switch covers a value outside the enum.
  switch (outcome) {
    case leadexport::Outcome::done:
      return finished(arguments);
    case leadexport::Outcome::pastend:
      // The status is that of a usage error, but the usage line is not printed: the arguments were
      // well formed and only the signal is too short.
      return fail(arguments, kusage, error);
    case leadexport::Outcome::unreadable:
      return fail(arguments, kunreadable, error);
    case leadexport::Outcome::missingfile:
      return fail(arguments, kmissingfile, error);
    case leadexport::Outcome::cutshort:
      return fail(arguments, kcutshort, error);
    case leadexport::Outcome::checksum:
      return fail(arguments, kchecksum, error);
    case leadexport::Outcome::writefailed:
      return fail(arguments, kwritefailed, error);
  }
  return kunreadable;
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come before any file is opened: a new file takes the lowest free descriptor, so
  // with standard output closed a data file could become descriptor 1 and be written to.
  if (!cli::openclosedstandardstreams()) return kwritefailed;
  if (cli::helporversion(argc, argv, "leadexport", kusageline, kdescription)) {
    std::string why;
    // Help that could not be written counts as a failed write, not as success.
    if (!cli::standardoutputfailed(why)) return kdone;
    std::fprintf(stderr, "leadexport: standard output: %s\n", why.c_str());
    return kwritefailed;
  }
  Arguments arguments;
  const std::string wrong = parsearguments(argc, argv, arguments);
  // The record is tested as well because parsearguments also answers with an empty string when
  // operands are missing.
  if (!wrong.empty() || arguments.record.empty()) return usage(wrong);
  if (!arguments.toolarge.empty()) {
    std::fprintf(stderr, "leadexport: %s\n", cli::printable(arguments.toolarge, 200).c_str());
    return kusage;
  }

  // Memory can run out midway, so part of the output may already be written when knomemory is
  // returned. arguments is declared outside the block so that the handler can still name the
  // record.
  try {
    return arguments.annotations ? exportannotations(arguments) : exportrecord(arguments);
  } catch (const std::bad_alloc&) {
    return fail(arguments, knomemory, "insufficient memory");
  }
}
