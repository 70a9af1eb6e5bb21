// The database path: where a ':' separates entries and where it belongs to a URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wfdb/bytesource.h"
#include "wfdb/record.h"

namespace {

TEST(DatabasePath, UrlsKeepTheirOwnColons) {
  const struct {
    const char* variable;
    std::vector<std::string> entries;
  } cases[] = {
      {nullptr, {"."}},
      {"", {"."}},
      {"a:b c\td", {"a", "b", "c", "d"}},
      {"http://host/db", {"http://host/db"}},
      {". http://host/db", {".", "http://host/db"}},
      {".:http://host:8080/db/:/data", {".", "http://host:8080/db/", "/data"}},
      {"HTTPS://host:443/x:https://other/y", {"HTTPS://host:443/x", "https://other/y"}},
      {"http://host:8080 /local", {"http://host:8080", "/local"}},
      {"http://a/db http://b/db", {"http://a/db", "http://b/db"}},
      // Not a URL: its ':' separates as any other.
      {"ftp://host/db", {"ftp", "//host/db"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wfdb::databasepath(c.variable), c.entries) << (c.variable ? c.variable : "(unset)");
  }
}

// The scheme matches in either letter case, but it must stand at the very start and be followed by
// two slashes.
TEST(DatabasePath, OnlyHttpAndHttpsAreUrls) {
  EXPECT_TRUE(wfdb::isurl("http://h/x"));
  EXPECT_TRUE(wfdb::isurl("hTTpS://h/x"));
  EXPECT_FALSE(wfdb::isurl("file:///x"));
  EXPECT_FALSE(wfdb::isurl("ftp://h/x"));
  EXPECT_FALSE(wfdb::isurl("http:/h"));
  EXPECT_FALSE(wfdb::isurl("db/http://h"));
}

}  // namespace
