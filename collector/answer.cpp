/*
 * Turns a status, a body and a few options into a libmicrohttpd response and queues it on a
 * connection. The two answer() overloads differ in who owns the body's bytes, then share queue(),
 * which adds the common headers and drops the local reference. answerLine() goes through
 * replyLine() and the Reply overload, while answerBare() builds its response apart so that it
 * carries fewer headers.
 */
#include "collector/answer.h"

namespace qorva::collector {
namespace {

// With no 'unsafe-inline' here, browsers refuse inline scripts and styles, so a page must load
// both as files from its own origin.
constexpr const char* kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

void freeBody(void* body) { delete static_cast<std::string*>(body); }

MHD_Result queue(MHD_Connection* c, unsigned status, MHD_Response* r, const char* type,
                 AnswerOptions options) {
  // A response that could not be created arrives here as null, so neither answer() overload has to
  // stop for it.
  if (r == nullptr) return MHD_NO;
  if (type != nullptr) MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Content-Security-Policy", kSecurityPolicy);
  MHD_add_response_header(r, "Cache-Control", "no-store");
  // Over TLS, a browser is told to come back over TLS only, for a year.
  if (MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION) != nullptr)
    MHD_add_response_header(r, "Strict-Transport-Security", "max-age=31536000");
  if (options.authenticate)
    MHD_add_response_header(r, "WWW-Authenticate",
                            "Basic realm=\"qorva-collector\", charset=\"UTF-8\"");
  if (options.retry_after_s > 0)
    MHD_add_response_header(r, "Retry-After", std::to_string(options.retry_after_s).c_str());
  if (options.close) MHD_add_response_header(r, "Connection", "close");
  MHD_Result ret = MHD_queue_response(c, status, r);
  // Queueing takes the library's own reference, so this drops only ours; without it each answer
  // would leak its response.
  MHD_destroy_response(r);
  return ret;
}

}  // namespace

MHD_Result answer(MHD_Connection* c, unsigned status, std::string_view body, const char* type,
                  AnswerOptions options) {
  return queue(c, status,
               MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                               MHD_RESPMEM_MUST_COPY),
               type, options);
}

MHD_Result answer(MHD_Connection* c, Reply reply) {
  auto* body = new std::string(std::move(reply.body));
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), &freeBody, body);
  // The free callback belongs to a response that exists, so after a failed creation the string is
  // still ours to delete.
  if (r == nullptr) delete body;
  return queue(c, reply.status, r, reply.type, reply.options);
}

MHD_Result answerBare(MHD_Connection* c, unsigned status) {
  MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Connection", "close");
  MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ret;
}

Reply replyLine(unsigned status, std::string line, AnswerOptions options) {
  line += '\n';
  return {status, std::move(line), "text/plain; charset=utf-8", options};
}

MHD_Result answerLine(MHD_Connection* c, unsigned status, std::string line, AnswerOptions options) {
  return answer(c, replyLine(status, std::move(line), options));
}

}  // namespace qorva::collector
