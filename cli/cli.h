// What every program of the project does the same way at its edges: standard streams that may
// arrive closed, messages that must stay on one line, --help and --version, and the check that
// standard output really received what was written to it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace cli {

// The project's version, as the build states it.
extern const char* const version;

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no file the program
// opens later takes the place of a standard stream. Call first thing in main. False when that
// cannot be done (the program should then end at once).
bool openclosedstandardstreams();

// text made safe for a one-line message: control characters (line breaks, escapes, NUL, DEL and
// the C1 controls), invisible characters (a byte-order mark, zero-width and direction marks) and
// bytes that are not valid UTF-8 are written as \n, \r, \t or \xHH; all else is kept. With a limit, at most about that many bytes of text are shown, then "...".
std::string printable(std::string_view text, size_t limit = std::string_view::npos);

// When argv[1] is --help or --version: prints the usage and description (for --help) or the
// program's name and version on standard output and returns true; the caller then ends with
// status 0, or with its failure status if standardoutputfailed() says so.
bool helporversion(int argc, char** argv, const char* program, const char* usage,
                   const char* description);

// Flushes standard output and reports whether anything written to it was lost (a full disk, a
// closed or broken pipe). why receives the system's reason.
bool standardoutputfailed(std::string& why);

}  // namespace cli
