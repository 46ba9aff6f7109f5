#include "collector/request_head.h"

#include <cstddef>
#include <string>

#include "collector/options.h"

namespace qorva::collector {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// RFC 9110 tchar.
bool tokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// A control character other than HTAB (a bare CR among them).
bool control(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

// libmicrohttpd (0.9.x) leaves each field where it read it: a line
// "Name: value\r\n" becomes "Name\0 value\0\0" (the colon and the CR LF
// overwritten), and it measures names and values with strlen. So a NUL sent
// inside a value shortens the value, unseen; and a folded line (obs-fold) is
// appended to a copy of the field made elsewhere. Both show in the layout:
// a value lies after its name's colon and optional white space only, and
// the next field begins right after the value's CR LF (the last field's LF,
// which may be a bare LF's following line, is a NUL too). Reads stay within
// the head.
bool laidOutAsSent(std::span<const HeadField> fields) {
  constexpr std::ptrdiff_t kMaxSpace = 256;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const char* name_end = fields[i].name.data() + fields[i].name.size();
    const char* value = fields[i].value.data();
    if (value <= name_end || value - name_end > kMaxSpace || *name_end != '\0') return false;
    for (const char* p = name_end + 1; p < value; ++p) {
      if (*p != ' ' && *p != '\t') return false;
    }
    const char* end = value + fields[i].value.size();
    if (i + 1 < fields.size()) {
      if (fields[i + 1].name.data() != end + 2 || end[1] != '\0') return false;
    } else if (end[1] != '\0') {
      return false;
    }
  }
  return true;
}

}  // namespace

const char* framingFault(std::span<const HeadField> fields, bool http11) {
  const HeadField* length = nullptr;
  int encodings = 0, hosts = 0;
  std::string_view encoding;
  for (const HeadField& f : fields) {
    if (!token(f.name)) return "a header name that is not a token";
    if (control(f.value)) return "a control character in a header";
    if (equalFold(f.name, "Content-Length")) {
      if (length != nullptr && trimmed(length->value) != trimmed(f.value))
        return "two different Content-Lengths";
      length = &f;
    } else if (equalFold(f.name, "Transfer-Encoding")) {
      ++encodings;
      encoding = trimmed(f.value);
    } else if (equalFold(f.name, "Host")) {
      ++hosts;
    }
  }
  if (!laidOutAsSent(fields)) return "a NUL, a bare LF or a folded line in a header";
  if (encodings > 0 && length != nullptr) return "both Content-Length and Transfer-Encoding";
  if (encodings > 1 || (encodings == 1 && !equalFold(encoding, "chunked")))
    return "a Transfer-Encoding other than chunked";
  if (hosts > 1) return "two Host headers";
  if (hosts == 0 && http11) return "no Host header";
  return nullptr;
}

std::optional<std::string_view> hostOf(std::span<const HeadField> fields) {
  for (const HeadField& f : fields) {
    if (equalFold(f.name, "Host")) return f.value;
  }
  return std::nullopt;
}

bool announcesBody(std::span<const HeadField> fields) {
  for (const HeadField& f : fields) {
    if (equalFold(f.name, "Transfer-Encoding")) return true;
    if (equalFold(f.name, "Content-Length") &&
        trimmed(f.value).find_first_not_of('0') != std::string_view::npos)
      return true;
  }
  return false;
}

bool loopbackHost(std::string_view host) {
  host = trimmed(host);
  std::string_view name = host, port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (!isLoopback(name) || name.find(':') == std::string_view::npos) return false;
  } else {
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (name.find(':') != std::string_view::npos || port.find(':') != std::string_view::npos)
      return false;
    std::string lower(name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    constexpr std::string_view kLocal = ".localhost";
    bool local_name = lower == "localhost" ||
                      (lower.size() > kLocal.size() && lower.ends_with(kLocal) && token(lower));
    if (!local_name && !isLoopback(lower)) return false;
  }
  if (host.ends_with(':') || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool jsonMediaType(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  return equalFold(trimmed(content_type.substr(0, semicolon)), "application/json");
}

}  // namespace qorva::collector
