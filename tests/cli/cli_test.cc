/*
 * Checks that cli::printable returns ordinary text, accents and emoji included, unchanged, and
 * turns control characters, invisible or reordering characters and bytes that are not UTF-8 into
 * visible escapes.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <string>

TEST(Printable, EscapesWhatWouldBreakALineAndKeepsTheRest) {
  struct Case {
    std::string text, shown;
  };
  // The NUL case gives its length, 7, because a string built from the bare literal would stop at
  // the NUL and hold only nul.
  const Case cases[] = {
      {"plain text 100.hea", "plain text 100.hea"},
      {"a\nb", "a\\nb"},
      {"tab\there\r", "tab\\there\\r"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0cut", 7), "nul\\x00cut"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbb\xbf"
       "bom",
       "\\xef\\xbb\\xbf"
       "bom"},  // valid UTF-8, but invisible
      {"a\xe2\x80\x8b"
       "b",
       "a\\xe2\\x80\\x8b"
       "b"},  // a zero-width space
      {"\xe2\x80\xae"
       "evil",
       "\\xe2\\x80\\xae"
       "evil"},                                      // a right-to-left override
      {"\xc2\x85next line", "\\xc2\\x85next line"},  // a C1 control
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc3", "\\xc3"},                             // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(cli::printable(c.text), c.shown) << c.shown;
}

// The limit counts the text before escaping: at 2 the a and the newline are kept, three characters
// once escaped. The dots appear only when something was cut, so abc at 3 stays bare.
TEST(Printable, CutsLongTextShort) {
  EXPECT_EQ(cli::printable("abcdefgh", 3), "abc...");
  EXPECT_EQ(cli::printable("abc", 3), "abc");
  EXPECT_EQ(cli::printable("a\nbcdef", 2), "a\\n...");
}
