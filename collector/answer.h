#pragma once
// The collector's answers over libmicrohttpd. Every answer carries the same
// security headers (and Strict-Transport-Security over TLS) and is never
// cached.

#include <microhttpd.h>

#include <string>
#include <string_view>

namespace qorva::collector {

struct AnswerOptions {
  bool close = false;         // Connection: close
  bool authenticate = false;  // WWW-Authenticate: Basic
  int retry_after_s = 0;      // Retry-After, when positive
};

/// Queues an answer with a copy of `body`; `type` may be null (no body).
MHD_Result answer(MHD_Connection* c, unsigned status, std::string_view body, const char* type,
                  AnswerOptions options = {});

/// Queues an answer of a status alone, its connection closed: the least
/// that fits in a connection's buffer nearly filled by the request's head.
MHD_Result answerBare(MHD_Connection* c, unsigned status);

/// An answer built away from the connection's thread, queued later.
struct Reply {
  unsigned status = 200;
  std::string body;
  const char* type = nullptr;  // null: no body
  AnswerOptions options;
};

/// Queues `reply`; its body is handed to the library as it is, not copied,
/// and freed once sent.
MHD_Result answer(MHD_Connection* c, Reply reply);

/// The one-line plain-text Reply that answerLine() sends.
Reply replyLine(unsigned status, std::string line, AnswerOptions options = {});

/// Queues a one-line plain-text answer (the newline is added).
MHD_Result answerLine(MHD_Connection* c, unsigned status, std::string line,
                      AnswerOptions options = {});

}  // namespace qorva::collector
