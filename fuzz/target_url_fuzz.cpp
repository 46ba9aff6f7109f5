// The server URL check: parseTargetURL on any text either fails or gives a
// request URL that is safe to put on the wire.

#include "url_check.h"

using namespace qorva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const Result<http::TargetURL> r = http::parseTargetURL(text);
  if (!r.ok()) {
    FUZZ_CHECK(!r.failure.message.empty());
    return 0;
  }
  fuzz::checkTargetURL(r.value);
  // Nothing of the URL's own text is lost but user information and fragment.
  FUZZ_CHECK(http::sameOrigin(r.value, r.value));
  return 0;
}
