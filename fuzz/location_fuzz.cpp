// Location resolution: the input is a base URL and a Location value, cut at
// the first NUL byte. Whatever the server sends, the next request URL is
// either refused or safe to put on the wire.

#include "url_check.h"

using namespace qorva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::size_t nul = text.find('\0');
  std::string_view baseText = "http://user:pw@example.test:8080/a/b?q=1";
  std::string_view location = text;
  if (nul != std::string_view::npos) {
    baseText = text.substr(0, nul);
    location = text.substr(nul + 1);
  }
  const Result<http::TargetURL> base = http::parseTargetURL(baseText);
  if (!base.ok()) return 0;

  const Result<http::TargetURL> next = http::resolveLocation(base.value, location);
  if (!next.ok()) {
    FUZZ_CHECK(!next.failure.message.empty());
    return 0;
  }
  fuzz::checkTargetURL(next.value);

  // An absolute Location names its own URL, whatever the base (blanks and
  // tabs around a field value are not part of it).
  std::string_view bare = location;
  while (!bare.empty() && (bare.front() == ' ' || bare.front() == '\t')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
  const Result<http::TargetURL> own = http::parseTargetURL(bare);
  if (own.ok()) {
    FUZZ_CHECK(next.value.requestURL == own.value.requestURL);
    FUZZ_CHECK(next.value.user == own.value.user && next.value.password == own.value.password);
  }
  // A redirect back to the base's own request URL is the same request.
  const Result<http::TargetURL> self = http::resolveLocation(base.value, base.value.requestURL);
  FUZZ_CHECK(self.ok() && self.value.requestURL == base.value.requestURL);
  return 0;
}
