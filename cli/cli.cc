#include "cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

#ifndef PHYSIOTRENDS_VERSION
#error "the build defines PHYSIOTRENDS_VERSION"
#endif
const char* const version = PHYSIOTRENDS_VERSION;

bool openclosedstandardstreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

namespace {

// Characters that print as nothing or reorder the text around them: a name holding one reads the
// same as a name without it (a byte-order mark, zero-width spaces and joiners, direction marks and
// overrides, line and paragraph separators).
bool isinvisible(unsigned codepoint) {
  return codepoint == 0xfeff || (codepoint >= 0x200b && codepoint <= 0x200f) ||
         (codepoint >= 0x2028 && codepoint <= 0x202e) ||
         (codepoint >= 0x2060 && codepoint <= 0x2069);
}

// The length of the valid UTF-8 sequence at the start of text, 0 when it is not one.
size_t utf8sequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  unsigned least;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  unsigned codepoint = lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    codepoint = codepoint << 6 | (byte(i) & 0x3f);
  }
  if (codepoint < least || codepoint > 0x10ffff) return 0;
  if (codepoint >= 0xd800 && codepoint <= 0xdfff) return 0;  // surrogates
  if (codepoint >= 0x80 && codepoint <= 0x9f) return 0;      // C1 controls
  if (isinvisible(codepoint)) return 0;
  return length;
}

void appendescaped(std::string& out, unsigned char byte) {
  static const char kdigits[] = "0123456789abcdef";
  switch (byte) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
  }
  out += "\\x";
  out += kdigits[byte >> 4];
  out += kdigits[byte & 15];
}

}  // namespace

std::string printable(std::string_view text, size_t limit) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (i >= limit) {
      out += "...";
      break;
    }
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
      ++i;
    } else if (const size_t length = byte >= 0x80 ? utf8sequence(text.substr(i)) : 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      appendescaped(out, byte);
      ++i;
    }
  }
  return out;
}

bool helporversion(int argc, char** argv, const char* program, const char* usage,
                   const char* description) {
  if (argc < 2) return false;
  const std::string_view option = argv[1];
  if (option == "--help") {
    std::printf("usage: %s\n%s", usage, description);
  } else if (option == "--version") {
    std::printf("%s %s\n", program, version);
  } else {
    return false;
  }
  return true;
}

bool standardoutputfailed(std::string& why) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return false;
  why = std::strerror(errno != 0 ? errno : EIO);
  return true;
}

}  // namespace cli
