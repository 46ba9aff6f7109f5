// The HTTP client against a scripted HTTP/1.1 peer on 127.0.0.1: what each
// exchange returns (completed with a status, or failed and why), and what
// reached the wire. TLS and HTTP/2 peers are in the black-box tests.

#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace qorva::http {
namespace {

using namespace std::chrono_literals;

// One request as the peer read it.
struct Seen {
  std::string head;  // request line and fields
  std::string body;
  int connection = 0;  // 1 for the first connection accepted
};

// What the peer does with a request: send `bytes`, then close or keep the
// connection, or hold it silently until the client gives up.
struct Reply {
  std::string bytes;
  bool close = false;
  bool hold = false;
};

class ScriptedPeer {
 public:
  // `script` gets the request and its index (from 0) across all connections.
  explicit ScriptedPeer(std::function<Reply(const Seen&, int)> script)
      : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedPeer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }

  std::string url(const std::string& path = "/r") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  unsigned port() const { return port_; }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      const int number = static_cast<int>(conns_.size());
      workers_.emplace_back([this, c, number] { serve(c, number); });
    }
  }

  void serve(int c, int number) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      Seen s;
      s.connection = number;
      s.head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      std::size_t length = 0;
      if (const auto at = s.head.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(s.head.substr(at + 16));
      }
      while (buf.size() < length) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      s.body = buf.substr(0, length);
      buf.erase(0, length);
      int index;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(seen_.size());
        seen_.push_back(s);
      }
      const Reply r = script_(s, index);
      if (r.hold) {
        while (::recv(c, chunk, sizeof chunk, 0) > 0) {
        }
        return;
      }
      for (std::size_t sent = 0; sent < r.bytes.size();) {
        const ssize_t n = ::send(c, r.bytes.data() + sent, r.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
      if (r.close) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
    }
  }

  std::function<Reply(const Seen&, int)> script_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

Reply answer(std::string bytes, bool close = false) {
  return Reply{std::move(bytes), close, false};
}

const std::string kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

Client client(Limits limits = {}, ProxyEnv proxies = {}) {
  auto c = Client::create(limits, std::move(proxies), TrustSettings{});
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

const std::string kBody = R"({"node_id":"n","cpu_usage":1})";

// The URL is viewed: a temporary passed here lives through the post that
// takes the request in the same expression.
Request jsonPost(std::string_view url) { return Request{url, "application/json", kBody}; }

TEST(Client, AnyFinalAnswerCompletesTheExchange) {
  struct Case {
    const char* name;
    std::string reply;
    long status;
  };
  const Case cases[] = {
      {"204", kNoContent, 204},
      {"200 with body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnah", 404},
      {"500 chunked",
       "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 500},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + kNoContent, 204},
      {"redirect without Location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 302},
      {"300 with Location", "HTTP/1.1 300 Choices\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const Seen&, int) { return answer(c.reply); });
    Client http = client();
    const ExchangeResult r = http.post(jsonPost(peer.url()));
    EXPECT_EQ(r.outcome, ExchangeResult::Outcome::Completed) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.requests, 1);
    ASSERT_EQ(peer.seen().size(), 1u);
    EXPECT_EQ(peer.seen()[0].body, kBody);
  }
}

TEST(Client, BodiesEndTheConnectionAndEmptyAnswersKeepIt) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<int> connections;  // of three exchanges in a row
  };
  const Case cases[] = {
      {"204", kNoContent, {1, 1, 1}},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {1, 1, 1}},
      {"100 then 204", "HTTP/1.1 100 Continue\r\n\r\n" + kNoContent, {1, 1, 1}},
      {"body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {1, 2, 3}},
      {"chunked without data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const Seen&, int) { return answer(c.reply); });
    Client http = client();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(http.post(jsonPost(peer.url())).outcome, ExchangeResult::Outcome::Completed);
    }
    std::vector<int> got;
    for (const Seen& s : peer.seen()) got.push_back(s.connection);
    EXPECT_EQ(got, c.connections);
  }
}

TEST(Client, EachExchangeStartsWithTheSameRequestWhateverCameBefore) {
  // Exchange 2 is redirected with 303 (the follow-up is a GET with a
  // Referer, to another URL); exchanges 1 and 3 to 5 are answered at once,
  // and so is 6, whose body is of another content type.
  int index = 0;
  ScriptedPeer peer([&](const Seen&, int) {
    ++index;
    if (index == 2)
      return answer("HTTP/1.1 303 See Other\r\nLocation: /other\r\nContent-Length: 0\r\n\r\n");
    return answer(kNoContent);
  });
  Client http = client();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(http.post(jsonPost(peer.url())).outcome, ExchangeResult::Outcome::Completed);
  }
  EXPECT_EQ(http.post(Request{peer.url(), "text/plain", "plain"}).outcome,
            ExchangeResult::Outcome::Completed);
  const std::vector<Seen> seen = peer.seen();
  ASSERT_EQ(seen.size(), 7u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const bool followUp = i == 2;
    const bool plain = i == 6;
    EXPECT_EQ(seen[i].head.rfind(followUp ? "GET /other HTTP/1.1\r\n" : "POST /r HTTP/1.1\r\n", 0),
              0u)
        << seen[i].head;
    EXPECT_EQ(seen[i].head.find("Referer:") != std::string::npos, followUp) << seen[i].head;
    EXPECT_NE(seen[i].head.find("User-Agent: qorva-agent/1.1\r\n"), std::string::npos);
    if (!followUp) {
      EXPECT_NE(seen[i].head.find(plain ? "Content-Type: text/plain\r\n"
                                        : "Content-Type: application/json\r\n"),
                std::string::npos)
          << seen[i].head;
    }
    EXPECT_EQ(seen[i].body, followUp ? "" : plain ? "plain" : kBody);
  }
}

TEST(Client, RedirectsEndInTheFinalAnswerOrAFailure) {
  struct Case {
    const char* name;
    std::function<std::string(int index)> reply;
    ExchangeResult::Outcome outcome;
    long status;
    int requests;
    const char* error;  // start of the error text when Failed
  };
  const Case cases[] = {
      {"303 then 200",
       [](int i) {
         return i == 0 ? "HTTP/1.1 303 See Other\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"
                       : "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
       },
       ExchangeResult::Outcome::Completed, 200, 2, ""},
      {"nine redirects then 204",
       [](int i) {
         return i < 9 ? "HTTP/1.1 307 Again\r\nLocation: /r" + std::to_string(i) +
                            "\r\nContent-Length: 0\r\n\r\n"
                      : kNoContent;
       },
       ExchangeResult::Outcome::Completed, 204, 10, ""},
      {"endless redirects",
       [](int) {
         return std::string(
             "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 4\r\n\r\nbody");
       },
       ExchangeResult::Outcome::Failed, 0, 10, "stopped after 10 redirects"},
      {"Location with another scheme",
       // The body is not waited for: the peer keeps the connection open.
       [](int) { return std::string("HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1/x\r\n\r\n"); },
       ExchangeResult::Outcome::Failed, 0, 1, "bad redirect"},
      {"malformed Location",
       [](int) {
         return std::string("HTTP/1.1 308 Moved\r\nLocation: http://\r\nContent-Length: 0\r\n\r\n");
       },
       ExchangeResult::Outcome::Failed, 0, 1, "bad redirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const Seen&, int i) { return answer(c.reply(i)); });
    Client http = client();
    const ExchangeResult r = http.post(jsonPost(peer.url()));
    EXPECT_EQ(r.outcome, c.outcome) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.requests, c.requests);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    EXPECT_EQ(static_cast<int>(peer.seen().size()), c.requests);
  }
}

TEST(Client, RedirectBodiesAreDrainedSoSmallOnesKeepTheConnection) {
  // Every redirect carries a small body, the tenth included: all of them are
  // read, so one connection serves the ten requests and the next exchange.
  ScriptedPeer peer([](const Seen&, int) {
    return answer("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 2048\r\n\r\n" +
                  std::string(2048, 'b'));
  });
  Client http = client();
  for (int exchange = 0; exchange < 2; ++exchange) {
    const ExchangeResult r = http.post(jsonPost(peer.url()));
    EXPECT_EQ(r.error, "stopped after 10 redirects");
  }
  EXPECT_EQ(peer.seen().size(), 20u);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(Client, FailsBeforeSendingWhatMustNotBeSent) {
  ScriptedPeer peer([](const Seen&, int) { return answer(kNoContent); });
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string url;
    ProxyEnv proxies;
    const char* error;
  };
  ProxyEnv cgi;
  cgi.httpProxy = "http://127.0.0.1:" + port;
  cgi.cgi = true;
  const Case cases[] = {
      {"127.0.0.1:" + port + "/r", {}, "bad server URL"},
      {"http:/127.0.0.1:" + port + "/r", {}, "bad server URL"},
      {"gopher://127.0.0.1:" + port + "/r", {}, "bad server URL"},
      {"http://127.0.0.1:" + port + "/\x01", {}, "bad server URL"},
      // A proxied http request from a CGI environment.
      {"http://collector.invalid:" + port + "/r", cgi, "proxy refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Client http = client({}, c.proxies);
    const ExchangeResult r = http.post(jsonPost(c.url));
    EXPECT_EQ(r.outcome, ExchangeResult::Outcome::Failed);
    EXPECT_EQ(r.requests, 0);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
  }
  EXPECT_EQ(peer.connections(), 0);
}

TEST(Client, OnlyARequestThatGotNoAnswerOnAReusedConnectionIsSentAgain) {
  // Two exchanges, each posting its own body; the peer's replies by
  // request index across all connections. The first answer (204) leaves
  // the connection idle for the second exchange.
  const Reply ok = answer(kNoContent);
  const Reply dropped = answer("", true);  // read the request, close unanswered
  using Outcome = ExchangeResult::Outcome;
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    Outcome first, second;
    std::vector<std::string> bodies;  // the bodies the peer read, in order
    std::vector<int> connections;     // and the connection of each
  };
  const Case cases[] = {
      // The server's idle close meets the request: sent once more, on a new connection.
      {"kept connection closed unanswered",
       {ok, dropped, ok},
       Outcome::Completed,
       Outcome::Completed,
       {"one", "two", "two"},
       {1, 1, 2}},
      // Any byte of an answer: the server may have acted on the request.
      {"part of an answer, then closed",
       {ok, answer("HTTP/1.1 20", true), ok},
       Outcome::Completed,
       Outcome::Failed,
       {"one", "two"},
       {1, 1}},
      {"a status line, then closed",
       {ok, answer("HTTP/1.1 204 No Content\r\n", true), ok},
       Outcome::Completed,
       Outcome::Failed,
       {"one", "two"},
       {1, 1}},
      // The resend's new connection dies too: no third send.
      {"the resend closed unanswered too",
       {ok, dropped, dropped, ok},
       Outcome::Completed,
       Outcome::Failed,
       {"one", "two", "two"},
       {1, 1, 2}},
      // A new connection that dies is not tried again.
      {"new connection closed unanswered",
       {dropped, ok},
       Outcome::Failed,
       Outcome::Completed,
       {"one", "two"},
       {1, 2}},
  };
  // A status line cut short is seen through the kernel's count of the
  // segments a connection received (TCP_INFO), which qemu-user does not pass
  // on: under it, libcurl's own rule (whole header lines) is all there is.
  const bool emulated = std::getenv("QORVA_EMULATOR") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (emulated && std::string_view(c.name) == "part of an answer, then closed") continue;
    ScriptedPeer peer([&](const Seen&, int i) {
      return static_cast<std::size_t>(i) < c.replies.size() ? c.replies[i] : ok;
    });
    Client http = client();
    const std::string url = peer.url();
    const ExchangeResult first = http.post(Request{url, "application/json", "one"});
    const ExchangeResult second = http.post(Request{url, "application/json", "two"});
    EXPECT_EQ(first.outcome, c.first) << first.error;
    EXPECT_EQ(second.outcome, c.second) << second.error;
    std::vector<std::string> bodies;
    std::vector<int> connections;
    for (const Seen& s : peer.seen()) {
      bodies.push_back(s.body);
      connections.push_back(s.connection);
    }
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(connections, c.connections);
  }
}

TEST(Client, EveryExchangeMayBeSentOnceMoreHoweverManyCameBefore) {
  // Each connection takes one request; the next one on it is closed
  // unanswered. libcurl's own count of resends spans the handle's life.
  std::mutex mu;
  std::vector<int> perConnection;
  ScriptedPeer peer([&](const Seen& s, int) {
    std::lock_guard lock(mu);
    if (perConnection.size() < static_cast<std::size_t>(s.connection)) {
      perConnection.resize(s.connection);
    }
    return ++perConnection[s.connection - 1] > 1 ? answer("", true) : answer(kNoContent);
  });
  Client http = client();
  const std::string url = peer.url();
  for (int i = 0; i < 12; ++i) {
    const std::string body = "report " + std::to_string(i);
    const ExchangeResult r = http.post(Request{url, "application/json", body});
    EXPECT_EQ(r.outcome, ExchangeResult::Outcome::Completed) << i << ": " << r.error;
  }
  const std::vector<Seen> seen = peer.seen();
  ASSERT_EQ(seen.size(), 23u);  // the first once, the eleven others twice
  for (std::size_t i = 1; i < seen.size(); i += 2) {
    EXPECT_EQ(seen[i].body, seen[i + 1].body);
    EXPECT_EQ(seen[i + 1].connection, seen[i].connection + 1);
  }
}

TEST(Client, LimitsEndExchangesThatHang) {
  Limits limits;
  limits.request = 400ms;
  limits.tlsHandshake = 300ms;
  struct Case {
    const char* name;
    std::string scheme;
    Reply reply;
    const char* error;
  };
  const Case cases[] = {
      {"no answer", "http", Reply{"", false, true}, "Timeout was reached"},
      {"header never ends", "http", Reply{"HTTP/1.1 200 OK\r\nX: y\r\n", false, false},
       "Timeout was reached"},
      {"redirect body never ends", "http",
       Reply{"HTTP/1.1 307 Again\r\nLocation: /x\r\n\r\nabc", false, false},
       "redirect body not read in time"},
      // The peer reads the TLS hello as a request that never completes.
      {"no TLS handshake", "https", Reply{}, "TLS handshake timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const Seen&, int) { return c.reply; });
    // The handshake limit must end the handshake on its own: the request
    // limit stays far away then, so that neither a slow machine nor an
    // emulator lets the request limit come first.
    Limits caseLimits = limits;
    if (c.scheme == "https") caseLimits.request = 4s;
    Client http = client(caseLimits);
    const auto start = std::chrono::steady_clock::now();
    const ExchangeResult r =
        http.post(jsonPost(c.scheme + "://127.0.0.1:" + std::to_string(peer.port()) + "/r"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.outcome, ExchangeResult::Outcome::Failed);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    // The progress callback checks the handshake limit about once a second.
    EXPECT_LT(took, 5s);
  }
}

TEST(Client, ConnectLimitEndsAConnectionThatIsNeverSetUp) {
  // A listener whose accept queue is full: the kernel drops further SYNs,
  // so a connect to it hangs, on loopback too.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), len);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(100ms);

  Limits limits;
  limits.connect = 500ms;
  Client http = client(limits);
  const auto start = std::chrono::steady_clock::now();
  const ExchangeResult r =
      http.post(jsonPost("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, ExchangeResult::Outcome::Failed);
  EXPECT_EQ(r.error.rfind("Timeout was reached", 0), 0u) << r.error;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  for (int f : fillers) ::close(f);
  ::close(listener);
}

TEST(Client, ResetsAndGarbageFailTheExchange) {
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Le",
      "garbage\r\n\r\n",
      "",
  };
  for (const std::string& reply : cases) {
    SCOPED_TRACE(reply);
    ScriptedPeer peer([&](const Seen&, int) { return answer(reply, true); });
    Client http = client();
    const ExchangeResult r = http.post(jsonPost(peer.url()));
    EXPECT_EQ(r.outcome, ExchangeResult::Outcome::Failed);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(TrustStore, IsBuiltOnceAndAFailedBuildIsTriedAgain) {
  const testing::TempDir tmp;
  const std::string& dir = tmp.path();
  const std::string garbage = tmp.write("garbage.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::string file, dirs;
    const char* error;  // empty when the store is built
  };
  const Case cases[] = {
      {"nothing: an empty store", "", "", ""},
      {"directories are looked up later", "", "/nonexistent:" + dir, ""},
      {"missing file", dir + "/missing.pem", "", "error setting certificate file: "},
      {"no certificate in the file", garbage, dir, "error setting certificate file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustStore trust(c.file, c.dirs);
    X509_STORE* first = trust.get();
    if (*c.error == '\0') {
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(trust.get(), first);
      EXPECT_EQ(trust.error(), "");
    } else {
      EXPECT_EQ(first, nullptr);
      EXPECT_EQ(trust.error(), c.error + c.file);
      EXPECT_EQ(trust.get(), nullptr);
    }
  }
}

TEST(Client, AnUnreadableCAFileFailsEveryTLSExchange) {
  ScriptedPeer peer([&](const Seen&, int) { return answer(kNoContent); });
  auto c = Client::create({}, {}, TrustSettings{"/nonexistent/ca.pem", ""});
  ASSERT_TRUE(c.has_value());
  std::string url = peer.url();
  url.replace(0, 4, "https");
  for (int i = 0; i < 2; ++i) {
    const ExchangeResult r = c->post(jsonPost(url));
    EXPECT_EQ(r.outcome, ExchangeResult::Outcome::Failed);
    EXPECT_EQ(r.error,
              "Problem with the SSL CA cert (path? access rights?): "
              "error setting certificate file: /nonexistent/ca.pem");
  }
  EXPECT_TRUE(peer.seen().empty());
}

}  // namespace
}  // namespace qorva::http
