#pragma once
// When the client sends a request once more: the one rule, in one place.

#include <curl/curl.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qorva::http {

/// Lets a request go out a second time only when the server cannot have
/// taken it: it went out on a reused connection, and that connection closed
/// before any byte of an answer (the server's idle close met the request).
/// libcurl itself sends such a request again on a new connection; the guard
/// lets that one resend through, makes it when libcurl has given up on it,
/// and refuses every other send. One guard lives as long as the client: it
/// also watches the plain TCP connection that the last request left open.
///
/// Per request (beginRequest()), on libcurl's events:
///
///   state        | libcurl sends it   | the kept connection closes,  | the transfer ends in
///                | (sending)          | data came in since (closing) | libcurl's give-up
///   -------------+--------------------+------------------------------+---------------------
///   not sent     | sent once          | stays: not an answer         | failed
///   sent once    | sent twice         | answer begun                 | sent again (sendAgain)
///   sent twice   | refused: no third  | answer begun                 | failed
///   answer begun | refused            | stays                        | failed
///
/// A kept connection that closes with nothing new received leaves the state
/// as it is; so does any connection of TLS, whose closing alert would count
/// as data. A request refused a third time fails with its own error
/// (refusedThirdSend()).
///
/// What libcurl does not promise, and the tests that go red without it:
/// - Its pre-request callback runs once each time the request goes out, its
///   own resend included: the count of sends rests on it. Called more often,
///   Client.OnlyARequestThatGotNoAnswerOnAReusedConnectionIsSentAgain and
///   Client.EveryExchangeMayBeSentOnceMoreHoweverManyCameBefore go red.
/// - Over plain TCP libcurl takes only whole header lines for an answer; a
///   status line cut short is seen through the kernel's count of data
///   segments received (tcp_info.tcpi_data_segs_in, Linux 4.6 and later;
///   qemu-user does not pass it on). Without it these go red: the row "part
///   of an answer, then closed" of
///   Client.OnlyARequestThatGotNoAnswerOnAReusedConnectionIsSentAgain,
///   ResendGuard.TheKeptConnectionShowsAnAnswerThatLibcurlKeepsToItself, and
///   the case "a status line cut short" of blackbox.test_delivery's
///   test_a_report_that_got_part_of_an_answer_is_not_sent_again.
///   Over TLS libcurl's own rule stands alone.
/// - libcurl 7.88.1 (Debian 12's, the one built and tested against; no other
///   was checked) counts its resends over the handle's life, not per
///   request: at the sixth it gives up, with CURLE_SEND_ERROR and
///   "Connection died, tried 5 times before giving up", a request that went
///   out once. sendAgain() makes that resend; without it
///   Client.EveryExchangeMayBeSentOnceMoreHoweverManyCameBefore goes red.
///   It knows the give-up by that text alone. Every other send failure (a
///   write that fails on a new connection, or over HTTP/2 after the whole
///   request went out, when the server may have it) is no resend of
///   libcurl's and stays a failure. Those come only from timing, so no
///   exchange test meets one: without the match
///   ResendGuard.OnlyLibcurlsGiveUpIsSentAgain goes red. A libcurl that
///   counts per request gives up only after more sends than the guard lets
///   through: there the branch is never taken.
class ResendGuard {
 public:
  /// A new request: not sent yet. The kept connection stays watched.
  void beginRequest() {
    sends_ = 0;
    answerBegun_ = false;
    plainTCP_ = false;
  }

  /// libcurl is about to send the request on a ready connection (its
  /// pre-request callback); `plainTCP` when the connection has no TLS.
  /// False when the request must not go out.
  bool sending(bool plainTCP) {
    if (++sends_ > 2 || answerBegun_) return false;
    plainTCP_ = plainTCP;
    return true;
  }

  /// libcurl closes socket `fd` (its close-socket callback, before it closes it).
  void closing(curl_socket_t fd);

  /// After curl_easy_perform returned `code` with `error` in its error
  /// buffer: true when the request must be sent once more now, libcurl
  /// having given up its own resend.
  bool sendAgain(CURLcode code, const char* error) const {
    return code == CURLE_SEND_ERROR && sends_ == 1 && !answerBegun_ &&
           std::strncmp(error, kGaveUp.data(), kGaveUp.size()) == 0;
  }

  /// True when the connection that the transfer leaves open is to be
  /// watched (ended()): the request's last send went over plain TCP.
  bool watchesKept() const { return plainTCP_; }

  /// The transfer is over; `kept` is the connection it left open, or
  /// CURL_SOCKET_BAD.
  void ended(curl_socket_t kept);

  /// True once a third send was refused.
  bool refusedThirdSend() const { return sends_ > 2; }

 private:
  // How libcurl's error text begins when it gives up resending a request.
  static constexpr std::string_view kGaveUp = "Connection died, tried ";

  int sends_ = 0;  // pre-request calls for this request
  bool answerBegun_ = false;
  bool plainTCP_ = false;  // its last send went out without TLS
  // The plain TCP connection the last transfer left open, and the data
  // segments it had received by then. Kept from one request to the next.
  curl_socket_t keptSocket_ = CURL_SOCKET_BAD;
  std::uint32_t keptReceived_ = 0;
};

}  // namespace qorva::http
