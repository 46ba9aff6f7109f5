#include "http/rules.h"

#include <openssl/evp.h>

#include <charconv>

#include "base/ascii.h"

namespace qorva::http {
namespace {

using ascii::startsWithIgnoringCase;

// `s` without HTTP's optional white space (space, tab) at either end, nor
// the line's own CR LF.
std::string_view trimOptionalWhitespace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The trimmed value when `line` is the field `name` ("name:" case-insensitive).
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !startsWithIgnoringCase(line, name)) {
    return std::nullopt;
  }
  return trimOptionalWhitespace(line.substr(name.size() + 1));
}

bool containsNoCase(std::string_view s, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (startsWithIgnoringCase(s.substr(i), word)) return true;
  }
  return false;
}

}  // namespace

std::string basicAuthorization(const Credentials& c) {
  const std::string plain = c.user + ":" + c.password;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  encoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return "Basic " + encoded;
}

std::optional<Credentials> credentialsFor(const TargetURL& target, const TargetURL& first) {
  if (target.hasUserinfo) return Credentials{target.user, target.password};
  if (first.hasUserinfo && sameOrigin(target, first))
    return Credentials{first.user, first.password};
  return std::nullopt;
}

std::vector<std::string> requestHeaderLines(const TargetURL& target, std::string_view contentType,
                                            const std::optional<Credentials>& credentials,
                                            const std::optional<std::string>& referer) {
  std::vector<std::string> lines;
  lines.push_back("Host: " + target.hostField());
  lines.emplace_back(kUserAgentField);
  lines.push_back("Content-Type: " + std::string(contentType));
  lines.emplace_back("Accept-Encoding: gzip");
  if (credentials) lines.push_back("Authorization: " + basicAuthorization(*credentials));
  if (referer) lines.push_back("Referer: " + *referer);
  lines.emplace_back("Accept:");
  lines.emplace_back("Expect:");
  return lines;
}

std::optional<std::string> refererFor(const TargetURL& from, const TargetURL& to) {
  if (from.scheme == "https" && to.scheme == "http") return std::nullopt;
  return from.requestURL;
}

bool ResponseHeadReader::feed(std::string_view line) {
  if (startsWithIgnoringCase(line, "HTTP/")) {
    head_ = ResponseHead{};
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view rest = line.substr(space + 1);
      long status = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
      if (ec == std::errc() && end - rest.data() == 3) head_.status = status;
    }
    return false;
  }
  if (trimOptionalWhitespace(line).empty()) {
    if (head_.status == 0) return false;  // no status line seen: nothing to act on
    if (head_.status >= 100 && head_.status < 200 && head_.status != 101) {
      head_ = ResponseHead{};  // interim answer; the real one follows
      return false;
    }
    return true;
  }
  if (auto v = fieldValue(line, "Content-Length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && end == v->data() + v->size() && !v->empty()) {
      head_.contentLength = n;
    } else {
      head_.contentLength.reset();
    }
  } else if (auto te = fieldValue(line, "Transfer-Encoding")) {
    if (containsNoCase(*te, "chunked")) head_.chunked = true;
  } else if (auto loc = fieldValue(line, "Location")) {
    if (!head_.location) head_.location = std::string(*loc);
  }
  return false;
}

bool isRedirect(const ResponseHead& head) {
  switch (head.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: return head.location && !head.location->empty();
    default: return false;
  }
}

bool hasNoBody(const ResponseHead& head) {
  if (head.status == 204 || head.status == 304) return true;
  return !head.chunked && head.contentLength && *head.contentLength == 0;
}

BodyPlan planBody(const ResponseHead& head) {
  if (!isRedirect(head)) return hasNoBody(head) ? BodyPlan::Finish : BodyPlan::Close;
  if (hasNoBody(head)) return BodyPlan::Finish;
  if (!head.chunked && head.contentLength && *head.contentLength > kRedirectDrainLimit) {
    return BodyPlan::Close;
  }
  return BodyPlan::Drain;
}

bool redirectKeepsMethod(long status) { return status == 307 || status == 308; }

}  // namespace qorva::http
