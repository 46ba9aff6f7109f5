// The white-space trim (node ID, meminfo keys and values, interface names): the result is a piece
// of the input, trimming it again changes nothing, and it matches a plain forward-decoding
// reference.

#include "fuzz_check.h"
#include "metrics/common/text.h"
#include "utf8_ref.h"

using namespace qorva;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::string_view trimmed = common::trimUnicodeSpace(text);
  FUZZ_CHECK(fuzz::isSubstringOf(trimmed, text));
  FUZZ_CHECK(common::trimUnicodeSpace(trimmed) == trimmed);
  FUZZ_CHECK(trimmed == fuzz::referenceTrim(text));
  return 0;
}
