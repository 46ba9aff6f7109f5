#include "collector/answer.h"

namespace qorva::collector {
namespace {

constexpr const char* kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

}  // namespace

MHD_Result answer(MHD_Connection* c, unsigned status, std::string_view body, const char* type,
                  AnswerOptions options) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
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
  MHD_destroy_response(r);
  return ret;
}

MHD_Result answerBare(MHD_Connection* c, unsigned status) {
  MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Connection", "close");
  MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ret;
}

MHD_Result answerLine(MHD_Connection* c, unsigned status, std::string line, AnswerOptions options) {
  line += '\n';
  return answer(c, status, line, "text/plain; charset=utf-8", options);
}

}  // namespace qorva::collector
