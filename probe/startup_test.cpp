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
      {"http://user@host/", "http://user@host/"},
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"http://a:b:c@host/", "http://a:xxxxx@host/"},
      {"http://a@b:pw@host/", "http://a@b:xxxxx@host/"},
      // A password written raw, with characters that would end the
      // authority: the URL does not parse, the password is still hidden.
      {"http://user:pa/ss@host/r", "http://user:xxxxx@host/r"},
      {"http://u:pa?ss@h/", "http://u:xxxxx@h/"},
      {"http://u:pa#ss@h/", "http://u:xxxxx@h/"},
      {"http://u:p@ss/x@h:1/r", "http://u:xxxxx@h:1/r"},
      {"https://u:p%40ss@h/r", "https://u:xxxxx@h/r"},
      // An "@" later in the URL might end the password as well, so the mask
      // runs to the last one, hiding the host and path before it.
      {"http://u:p@host/a@b", "http://u:xxxxx@b"},
      {"https://u:p%40ss@h/?q=a@b#f@g", "https://u:xxxxx@g"},
      {"http://host:8080/p?x=1:2@3", "http://host:xxxxx@3"},
      // Without a ":" before the last "@" there is no password.
      {"http://host/@scope/pkg", "http://host/@scope/pkg"},
      {"http://host/p?mail=a@b", "http://host/p?mail=a@b"},
      {"http://host:8080/p", "http://host:8080/p"},
      {"@x:y", "@x:y"},
      {"http://u:p@", "http://u:xxxxx@"},
      {"http://u:p@[::1]:8080/r", "http://u:xxxxx@[::1]:8080/r"},
      // A "://" after the last "@" is no scheme of the user information.
      {"u:p@h/?next=http://x", "u:xxxxx@h/?next=http://x"},
      {"http://h/?next=http://u:p@x", "http://h/?next=http:xxxxx@x"},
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
