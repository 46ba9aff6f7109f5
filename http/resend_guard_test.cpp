// The resend rule on its own: libcurl's events replayed by hand, with real
// loopback TCP connections where the kernel's count of received segments
// decides. The exchanges that lead to these events are in client_test.cpp.

#include "http/resend_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "base/fd.h"

namespace qorva::http {
namespace {

// libcurl 7.88's text when it gives up resending a request.
constexpr const char* kGaveUp = "Connection died, tried 5 times before giving up";

TEST(ResendGuard, OnlyLibcurlsGiveUpIsSentAgain) {
  struct Case {
    const char* name;
    int sends;  // times libcurl sent the request
    CURLcode code;
    const char* error;
    bool sendAgain;
  };
  const Case cases[] = {
      {"libcurl gave up its resend of a request sent once", 1, CURLE_SEND_ERROR, kGaveUp, true},
      // A failed write, on a new connection or after the whole request.
      {"a write that failed", 1, CURLE_SEND_ERROR, "Send failure: Connection reset by peer", false},
      {"a TLS write that failed", 1, CURLE_SEND_ERROR, "SSL_write() returned SYSCALL, errno = 32",
       false},
      {"no error text", 1, CURLE_SEND_ERROR, "", false},
      {"libcurl sent it twice already", 2, CURLE_SEND_ERROR, kGaveUp, false},
      {"never sent", 0, CURLE_SEND_ERROR, kGaveUp, false},
      {"an empty reply", 1, CURLE_GOT_NOTHING, "Empty reply from server", false},
      {"answered", 1, CURLE_OK, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResendGuard guard;
    guard.beginRequest();
    for (int i = 0; i < c.sends; ++i) EXPECT_TRUE(guard.sending(true));
    EXPECT_EQ(guard.sendAgain(c.code, c.error), c.sendAgain);
  }
}

TEST(ResendGuard, ARequestGoesOutTwiceAtMostAndEachRequestCountsAnew) {
  ResendGuard guard;
  for (int request = 0; request < 3; ++request) {
    SCOPED_TRACE(request);
    guard.beginRequest();
    EXPECT_FALSE(guard.watchesKept());
    EXPECT_TRUE(guard.sending(false));
    EXPECT_FALSE(guard.watchesKept());  // over TLS
    EXPECT_TRUE(guard.sending(true));
    EXPECT_TRUE(guard.watchesKept());
    EXPECT_FALSE(guard.refusedThirdSend());
    EXPECT_FALSE(guard.sending(true));
    EXPECT_TRUE(guard.refusedThirdSend());
  }
}

// A TCP connection on 127.0.0.1: the client's end, whose close the guard
// watches, and the server's.
struct Connection {
  Fd client;
  Fd server;
};

Connection connectLoopback() {
  Connection c;
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (!listener || ::bind(listener.get(), sa, len) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), sa, &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return c;
  }
  c.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(c.client.get(), sa, len) != 0) {
    ADD_FAILURE() << "cannot connect to 127.0.0.1";
    return c;
  }
  c.server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(c.server);
  return c;
}

// The server sends `bytes` (maybe none) and closes; returns once the client
// end has them, and the close.
void sendAndClose(Connection& c, std::string_view bytes) {
  if (!bytes.empty()) {
    ASSERT_EQ(::send(c.server.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  c.server.reset();
  pollfd p{c.client.get(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

TEST(ResendGuard, TheKeptConnectionShowsAnAnswerThatLibcurlKeepsToItself) {
  // One request answered on a connection that stays open, then the next
  // one sent on it; the server closes it with `reply`. Each libcurl event in
  // the order it comes.
  struct Case {
    const char* name;
    std::string_view lastAnswer;  // received before the first request ended
    std::string_view reply;
    bool closedBeforeSent;  // libcurl found it closed before the request went out
    bool answerBegun;
  };
  const Case cases[] = {
      {"closed unanswered", "HTTP/1.1 204 No Content\r\n\r\n", "", false, false},
      {"part of an answer, then closed", "", "HTTP/1.1 20", false, true},
      {"part of an answer after a whole one", "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 20",
       false, true},
      {"closed before the request went out", "", "HTTP/1.1 20", true, false},
  };
  // The kernel's count of received segments is what sees part of an
  // answer; qemu-user does not pass it on.
  const bool emulated = std::getenv("QORVA_EMULATOR") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (emulated && c.answerBegun) continue;
    Connection conn = connectLoopback();
    if (!conn.server) continue;
    ResendGuard guard;
    guard.beginRequest();
    ASSERT_TRUE(guard.sending(true));
    if (!c.lastAnswer.empty()) {
      ASSERT_EQ(::send(conn.server.get(), c.lastAnswer.data(), c.lastAnswer.size(), 0),
                static_cast<ssize_t>(c.lastAnswer.size()));
      pollfd p{conn.client.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
    }
    ASSERT_TRUE(guard.watchesKept());
    guard.ended(conn.client.get());

    guard.beginRequest();
    if (!c.closedBeforeSent) {
      ASSERT_TRUE(guard.sending(true));
    }
    sendAndClose(conn, c.reply);
    guard.closing(conn.client.get() + 1);  // not the kept one: no effect
    guard.closing(conn.client.get());
    if (c.closedBeforeSent) {
      ASSERT_TRUE(guard.sending(true));  // on a new connection
    }
    EXPECT_EQ(guard.sendAgain(CURLE_SEND_ERROR, kGaveUp), !c.answerBegun);
    // libcurl's own resend on a new connection.
    EXPECT_EQ(guard.sending(true), !c.answerBegun);
  }
}

}  // namespace
}  // namespace qorva::http
