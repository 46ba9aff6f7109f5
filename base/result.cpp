#include "base/result.h"

#include <cstring>

namespace qorva {

Failure errnoFailure(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r returns the message (possibly not in buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string message(what);
  message += ": ";
  message += text;
  return Failure{std::move(message), errnum};
}

}  // namespace qorva
