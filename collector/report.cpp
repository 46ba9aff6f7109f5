#include "collector/report.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

namespace qorva::collector {
namespace {

enum Key : int { kNodeId, kCpu, kMem, kDisk, kNetIn, kNetOut, kUptime, kKeyCount, kUnknown = -1 };

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "node_id", "cpu_usage", "mem_usage", "disk_usage", "net_in", "net_out", "uptime"};

// A SAX handler that accepts one flat object of the seven keys and stops at
// the first fault, keeping a short description of it.
class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
 public:
  Report report;
  std::string fault;
  unsigned seen = 0;

  bool Default() { return failValue("must be a number"); }

  bool StartObject() {
    if (depth_++ == 0) return true;
    return failValue("must not be an object");
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return true;
  }
  bool StartArray() {
    return depth_ == 0 ? fail("not a JSON object") : failValue("must not be an array");
  }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    std::string_view name(str, length);
    key_ = kUnknown;
    for (int i = 0; i < kKeyCount; ++i) {
      if (kKeyNames[static_cast<std::size_t>(i)] == name) key_ = i;
    }
    if (key_ == kUnknown) {
      return fail("unexpected key \"" + printable(name) + "\"");
    }
    if (seen & (1u << key_)) {
      return fail("duplicate key \"" + std::string(name) + "\"");
    }
    seen |= 1u << key_;
    return true;
  }

  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ == 0) return fail("not a JSON object");
    if (key_ != kNodeId) return failValue("must be a number");
    if (length == 0 || length > 256) return fail("node_id must be 1 to 256 bytes");
    std::string_view id(str, length);
    if (!validUtf8(id)) return fail("node_id is not valid UTF-8");
    // An ID is taken only when a series path can name it again: a path
    // refuses %00, and a client that follows the URL standard (a browser,
    // so the fleet page) resolves a "." or ".." segment, even as %2E, before
    // the path is sent.
    if (id.find('\0') != std::string_view::npos) return fail("node_id must not hold a NUL byte");
    if (id == "." || id == "..") return fail("node_id must not be \".\" or \"..\"");
    report.node_id.assign(id);
    return true;
  }

  bool Null() { return depth_ == 0 ? fail("not a JSON object") : failValue("must not be null"); }
  bool Bool(bool) {
    return depth_ == 0 ? fail("not a JSON object") : failValue("must not be a boolean");
  }
  bool Int(int v) { return v < 0 ? negative(v) : Uint64(static_cast<std::uint64_t>(v)); }
  bool Int64(std::int64_t v) {
    return v < 0 ? negative(static_cast<double>(v)) : Uint64(static_cast<std::uint64_t>(v));
  }
  bool Uint(unsigned v) { return Uint64(v); }
  bool Uint64(std::uint64_t v) {
    if (depth_ == 0) return fail("not a JSON object");
    switch (key_) {
      case kNetIn: report.net_in = v; return true;
      case kNetOut: report.net_out = v; return true;
      case kUptime: report.uptime = v; return true;
      default: return percent(static_cast<double>(v));
    }
  }
  bool Double(double v) {
    if (depth_ == 0) return fail("not a JSON object");
    switch (key_) {
      case kNetIn:
      case kNetOut:
      case kUptime:
        if (v < 0) return negative(v);
        return fail(name() + " must be an integer of at most 18446744073709551615");
      default: return percent(v);
    }
  }

 private:
  int depth_ = 0;
  int key_ = kUnknown;

  std::string name() const { return std::string(kKeyNames[static_cast<std::size_t>(key_)]); }

  bool fail(std::string text) {
    if (fault.empty()) fault = std::move(text);
    return false;
  }
  bool failValue(const char* what) {
    if (depth_ == 0) return fail("not a JSON object");
    if (key_ == kNodeId) return fail("node_id must be a string");
    if (key_ == kNetIn || key_ == kNetOut || key_ == kUptime) {
      return fail(name() + " must be a non-negative integer");
    }
    return fail(name() + " " + what);
  }
  bool negative(double) {
    if (depth_ == 0) return fail("not a JSON object");
    if (key_ == kNodeId) return fail("node_id must be a string");
    if (key_ == kCpu || key_ == kMem || key_ == kDisk)
      return fail(name() + " must be within 0 to 100");
    return fail(name() + " must be a non-negative integer");
  }
  bool percent(double v) {
    if (key_ == kNodeId) return fail("node_id must be a string");
    if (!(v >= 0 && v <= 100)) return fail(name() + " must be within 0 to 100");
    double* slot = key_ == kCpu   ? &report.cpu_usage
                   : key_ == kMem ? &report.mem_usage
                                  : &report.disk_usage;
    *slot = v;
    return true;
  }

  // A key named in a fault: at most 40 printable ASCII bytes, others as '?'.
  static std::string printable(std::string_view name) {
    std::string out;
    for (char c : name.substr(0, 40)) {
      out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '?';
    }
    if (name.size() > 40) out += "...";
    return out;
  }
};

}  // namespace

bool validUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    p += extra + 1;
  }
  return true;
}

Result<Report> parseReport(std::string_view body) {
  Result<Report> out;
  Handler handler;
  // The text is checked as UTF-8 first, by this file's own check, and then
  // parsed in place in a copy that ends in NUL bytes: strings are unescaped
  // into the copy itself and numbers read as they stand, never copied into
  // the reader's own growing stack (whose first growth the sanitizers count
  // as undefined behaviour). Integers are exact either way; a fraction may
  // be off in its last bit, which no percentage notices.
  if (!validUtf8(body)) {
    out.failure.message = "not JSON: invalid UTF-8";
    return out;
  }
  std::string text(body);
  text.append(8, '\0');
  rapidjson::InsituStringStream stream(text.data());
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, handler);
  if (!handler.fault.empty()) {
    out.failure.message = handler.fault;
    return out;
  }
  if (parsed.IsError()) {
    out.failure.message = std::string("not JSON: ") + rapidjson::GetParseError_En(parsed.Code());
    return out;
  }
  // Only white space may follow the object.
  for (std::size_t i = stream.Tell(); i < body.size(); ++i) {
    char c = body[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.failure.message = "not JSON: text after the object";
      return out;
    }
  }
  for (int i = 0; i < kKeyCount; ++i) {
    if (!(handler.seen & (1u << i))) {
      out.failure.message =
          "missing key \"" + std::string(kKeyNames[static_cast<std::size_t>(i)]) + "\"";
      return out;
    }
  }
  out.value = std::move(handler.report);
  return out;
}

}  // namespace qorva::collector
