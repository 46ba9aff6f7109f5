#include "probe/startup.h"

#include <gtest/gtest.h>

namespace qorva::probe {
namespace {

TEST(RedactURL, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:secret@host:8080/path", "http://user:xxxxx@host:8080/path"},
      {"https://u:p%40ss@h/?q=a@b#f@g", "https://u:xxxxx@h/?q=a@b#f@g"},
      {"http://user@host/", "http://user@host/"},
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"http://a:b:c@host/", "http://a:xxxxx@host/"},
      {"http://a@b:pw@host/", "http://a@b:xxxxx@host/"},
      {"http://host:8080/p?x=1:2@3", "http://host:8080/p?x=1:2@3"},
      {"user:secret@host/path", "user:xxxxx@host/path"},
      {" ", " "},
      {"", ""},
      {"\xff\x01://x:y@z", "\xff\x01://x:xxxxx@z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactURL(c.in), c.want);
  }
}

}  // namespace
}  // namespace qorva::probe
