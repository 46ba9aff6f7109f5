#include "base/url_mask.h"

namespace qorva {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The start and end of the user information, or npos for `at` when the
// text holds none.
struct Userinfo {
  std::size_t start = 0;
  std::size_t at = npos;
};

Userinfo userinfo(std::string_view url, PasswordEnd end) {
  Userinfo u;
  if (end == PasswordEnd::lastAt) {
    u.at = url.rfind('@');
    if (u.at == npos) return u;
    const std::size_t scheme = url.substr(0, u.at).find("://");
    u.start = scheme == npos ? 0 : scheme + 3;
    return u;
  }
  const std::size_t scheme = url.find("://");
  if (scheme == npos) return u;
  u.start = scheme + 3;
  const std::size_t at = url.find('@', u.start);
  if (at < url.find('/', u.start)) u.at = at;
  return u;
}

// Hides the value of each "password=" query parameter.
void maskQueryPassword(std::string& out, std::string_view shownAs) {
  constexpr std::string_view kKey = "password=";
  for (std::size_t pos = 0; (pos = out.find(kKey, pos)) != std::string::npos;) {
    if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&') {
      pos += kKey.size();
      continue;
    }
    const std::size_t value = pos + kKey.size();
    const std::size_t end = out.find('&', value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, shownAs);
    pos = value + shownAs.size();
  }
}

}  // namespace

std::string maskPassword(std::string_view url, const PasswordMask& mask) {
  std::string out;
  const Userinfo u = userinfo(url, mask.end);
  const std::size_t colon = u.at == npos ? npos : url.substr(u.start, u.at - u.start).find(':');
  if (colon == npos) {
    out = url;
  } else {
    out = url.substr(0, u.start + colon + 1);
    out += mask.shownAs;
    out += url.substr(u.at);
  }
  if (mask.queryParameter) maskQueryPassword(out, mask.shownAs);
  return out;
}

}  // namespace qorva
