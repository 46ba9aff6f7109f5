#pragma once
// Checks on a request's head before anything acts on it: whether it says
// unambiguously where its body ends, whether its Host is one a collector
// without credentials answers, and whether a report comes as JSON. Scans of
// the head only: they run on the threads that take reports.

#include <optional>
#include <span>
#include <string_view>

namespace qorva::collector {

/// One header field as libmicrohttpd keeps it: both views point into the
/// connection's read buffer, in the order the fields were sent.
struct HeadField {
  std::string_view name;
  std::string_view value;
};

/// What makes the head's framing ambiguous, or null: Content-Length with
/// Transfer-Encoding, two different Content-Lengths, a Transfer-Encoding
/// other than "chunked", a second Host, no Host in HTTP/1.1, a name that is
/// not a token (white space before the colon), a control character in a
/// value (a bare CR), or a field not laid out as sent (a NUL, obs-fold, a
/// bare LF between fields).
const char* framingFault(std::span<const HeadField> fields, bool http11);

/// The Host field's value, if the head has one.
std::optional<std::string_view> hostOf(std::span<const HeadField> fields);

/// True when the head announces a body: Transfer-Encoding, or a
/// Content-Length other than 0.
bool announcesBody(std::span<const HeadField> fields);

/// True for a Host naming the machine itself: localhost or a name under
/// .localhost, 127.0.0.0/8 or [::1], with or without a port; any case.
bool loopbackHost(std::string_view host);

/// True for a Content-Type whose media type is application/json (any case,
/// with or without parameters).
bool jsonMediaType(std::string_view content_type);

}  // namespace qorva::collector
