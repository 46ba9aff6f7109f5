#include "probe/startup.h"

#include <gtest/gtest.h>

namespace qorva::probe {
namespace {

// base/url_mask_test.cpp holds the table of the rule; these rows tell the
// probe's choice apart from the collector's.
TEST(RedactURL, HidesUpToTheLastAtAsXxxxx) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:secret@host:8080/path", "http://user:xxxxx@host:8080/path"},
      // The last "@", not the first: a raw password may hold one.
      {"http://u:p@ss/x@h:1/r", "http://u:xxxxx@h:1/r"},
      {"http://u:p@host/a@b", "http://u:xxxxx@b"},
      // No "://" needed; no query parameter looked at.
      {"user:secret@host/path", "user:xxxxx@host/path"},
      {"http://h/p?password=x", "http://h/p?password=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactURL(c.in), c.want);
  }
}

}  // namespace
}  // namespace qorva::probe
