#include "base/url_mask.h"

#include <gtest/gtest.h>

namespace qorva {
namespace {

// A URL typed by hand that need not parse, and one a URL parser accepted
// (with PostgreSQL's password parameter).
constexpr PasswordMask kRaw{.shownAs = "xxxxx", .end = PasswordEnd::lastAt};
constexpr PasswordMask kParsed{
    .shownAs = "***", .end = PasswordEnd::firstAt, .queryParameter = true};

TEST(MaskPassword, RawTextHidesUpToTheLastAt) {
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
      // No query parameter is looked at.
      {"http://h/p?password=x", "http://h/p?password=x"},
      {" ", " "},
      {"", ""},
      {"\xff\x01://x:y@z", "\xff\x01://x:xxxxx@z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskPassword(c.in, kRaw), c.want);
  }
}

TEST(MaskPassword, ParsedURLHidesTheAuthoritysPasswordAndTheParameter) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"postgresql://qorva:s3cret@db.example/qorva", "postgresql://qorva:***@db.example/qorva"},
      {"postgresql://db/qorva?user=q&password=s3cret&sslmode=require",
       "postgresql://db/qorva?user=q&password=***&sslmode=require"},
      {"sqlite:/var/lib/q.db", "sqlite:/var/lib/q.db"},
      // Without "://" there is no authority: a path may hold ":" and "@".
      {"sqlite:/var/lib/a:b@c.db", "sqlite:/var/lib/a:b@c.db"},
      // The first "@" ends the user information; a later one, in the path
      // or the query, is shown.
      {"postgres://u:p@db:6000/q?user=me@corp", "postgres://u:***@db:6000/q?user=me@corp"},
      {"postgresql://db:5432/q?application_name=a:b@c",
       "postgresql://db:5432/q?application_name=a:b@c"},
      {"postgresql://u@db/q", "postgresql://u@db/q"},
      {"postgresql://u:@db/q", "postgresql://u:***@db/q"},
      // Both at once, and every parameter of that name.
      {"postgresql://u:p@db/q?password=a&password=b",
       "postgresql://u:***@db/q?password=***&password=***"},
      // Only a parameter of that very name.
      {"postgresql://db/q?old_password=x&password=",
       "postgresql://db/q?old_password=x&password=***"},
      {"password=x", "password=***"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskPassword(c.in, kParsed), c.want);
  }
}

}  // namespace
}  // namespace qorva
