// The node-ID trim: the result is a piece of the input, trimming it again
// changes nothing, and it matches a plain forward-decoding reference.

#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/utf8_ref.h"
#include "probe/nodeid.h"

using namespace qorva;

namespace {

bool isWhiteSpace(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view referenceTrim(std::string_view text) {
  struct Unit {
    std::size_t offset, length;
    bool space;
  };
  std::vector<Unit> units;
  for (std::size_t i = 0; i < text.size();) {
    const fuzz::Utf8Unit u = fuzz::decodeUtf8(text.substr(i));
    units.push_back({i, u.length, u.codePoint >= 0 && isWhiteSpace(u.codePoint)});
    i += u.length;
  }
  std::size_t first = 0, last = units.size();
  while (first < last && units[first].space) ++first;
  while (last > first && units[last - 1].space) --last;
  if (first == last) return text.substr(0, 0);
  const std::size_t begin = units[first].offset;
  const std::size_t end = units[last - 1].offset + units[last - 1].length;
  return text.substr(begin, end - begin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::string_view trimmed = probe::trimSpace(text);
  FUZZ_CHECK(fuzz::isSubstringOf(trimmed, text));
  FUZZ_CHECK(probe::trimSpace(trimmed) == trimmed);
  FUZZ_CHECK(trimmed == referenceTrim(text));
  return 0;
}
