// The network rules: what socket() and connect() still do once confined
// under a tight policy and under the default one, and the rules in words.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"
#include "confine/child_run.h"
#include "confine/confine.h"
#include "testing/testing.h"

namespace qorva::confine {
namespace {

// 0 when the call worked, else its errno.
int outcomeOf(bool ok) { return ok ? 0 : errno; }

// The return value is computed before the destructor closes the socket, so errno is still that of
// socket().
int opens(int family, int type, int protocol = 0) {
  Fd s(socket(family, type, protocol));
  return outcomeOf(s.get() >= 0);
}

// A listening socket of the test process, outside the child's domain.
struct Server {
  // Large enough for an IPv4 as well as a UNIX address, so connectsTo() can serve both by reading
  // the family. fd is empty when the setup failed.
  Fd fd;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Binds to port 0 and lets getsockname() write the port the kernel chose back into addr, from
// where portOf() and connectsTo() take it. Two servers therefore get different ports without any
// fixed number.
Server tcpServer() {
  Server s;
  s.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto* in = reinterpret_cast<sockaddr_in*>(&s.addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.len = sizeof(sockaddr_in);
  if (bind(s.fd.get(), reinterpret_cast<sockaddr*>(&s.addr), s.len) != 0 ||
      getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&s.addr), &s.len) != 0 ||
      listen(s.fd.get(), 8) != 0) {
    s.fd.reset();
  }
  return s;
}

// The length leaves out a terminating zero for both kinds: Linux ends a path at the given length,
// and in an abstract name an extra zero would become part of the name.
Server unixServer(const std::string& path, bool abstract) {
  Server s;
  auto* un = reinterpret_cast<sockaddr_un*>(&s.addr);
  un->sun_family = AF_UNIX;
  const std::size_t at = abstract ? 1 : 0;
  std::memcpy(un->sun_path + at, path.data(), path.size());
  s.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size());
  s.fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (bind(s.fd.get(), reinterpret_cast<sockaddr*>(&s.addr), s.len) != 0 ||
      listen(s.fd.get(), 8) != 0) {
    s.fd.reset();
  }
  return s;
}

// Returns the errno of whichever step failed first. Under a policy without UNIX sockets that is
// already socket(), so the expected EPERM does not come from connect(). No accept is needed: a
// connect completes once it is in the listen queue.
int connectsTo(const Server& server) {
  Fd s(socket(server.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return errno;
  return outcomeOf(connect(s.get(), reinterpret_cast<const sockaddr*>(&server.addr), server.len) ==
                   0);
}

// The address holds the port in network byte order, whereas connectPorts takes it in host order.
std::uint16_t portOf(const Server& s) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(&s.addr)->sin_port);
}

// Runs the same attempts once under each policy, each time in a new child, because a confined
// process cannot loosen its limits for the next round. The servers belong to the parent and stay
// outside every child's Landlock domain.
TEST(ConfineNetwork, SocketsAndConnectsUnderATightAndTheDefaultPolicy) {
  if (const char* emulator = std::getenv("QORVA_EMULATOR"); emulator != nullptr && *emulator) {
    GTEST_SKIP() << "runs under " << emulator << ": the confinement would apply to the emulator";
  }
  const testing::TempDir dir;
  const Server allowed = tcpServer(), other = tcpServer();
  const Server path = unixServer(dir / "socket", false);
  const Server abstract = unixServer(dir / "abstract", true);
  ASSERT_TRUE(allowed.fd && other.fd && path.fd && abstract.fd);

  // A policy that connects to one port, sends no datagram and has no UNIX
  // socket; one that reaches path sockets but no abstract one; the default.
  Policy tight;
  tight.connectPorts = {portOf(allowed)};
  tight.datagrams = tight.localSockets = tight.abstractSockets = false;
  // Differs from tight in localSockets alone; abstract sockets stay refused. This separates a
  // refused socket() from a refused connect().
  Policy paths = tight;
  paths.localSockets = true;
  const Policy open;
  const int kOk = 0;
  // The last three numbers are the expected results under each policy, 0 for success. EACCES marks
  // Landlock's TCP port rule; EPERM comes from the seccomp filter, or from Landlock's scope when
  // an abstract socket is refused.
  const struct Row {
    const char* attempt;
    std::function<int()> run;
    int tight, paths, open;
  } rows[] = {
      {"TCP connect to the allowed port", [&] { return connectsTo(allowed); }, kOk, kOk, kOk},
      {"TCP connect to another port", [&] { return connectsTo(other); }, EACCES, EACCES, kOk},
      {"TCP socket, protocol named", [] { return opens(AF_INET6, SOCK_STREAM, IPPROTO_TCP); }, kOk,
       kOk, kOk},
      // The flags a resolver passes must not hide the type from the filter.
      {"UDP socket, with flags",
       [] { return opens(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC); }, EPERM, EPERM, kOk},
      {"UDP socket over IPv6", [] { return opens(AF_INET6, SOCK_DGRAM, IPPROTO_UDP); }, EPERM,
       EPERM, kOk},
      {"ICMP datagram socket", [] { return opens(AF_INET, SOCK_DGRAM, IPPROTO_ICMP); }, EPERM,
       EPERM, EPERM},
      {"SCTP by its type", [] { return opens(AF_INET, SOCK_SEQPACKET); }, EPERM, EPERM, EPERM},
      {"MPTCP", [] { return opens(AF_INET, SOCK_STREAM, 262); }, EPERM, EPERM, EPERM},
      {"UNIX datagram socket", [] { return opens(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC); }, EPERM, kOk,
       kOk},
      {"UNIX connect by path", [&] { return connectsTo(path); }, EPERM, kOk, kOk},
      {"UNIX connect to an abstract socket", [&] { return connectsTo(abstract); }, EPERM, EPERM,
       kOk},
  };
  const struct {
    const char* name;
    const Policy* policy;
    // A pointer to member picks the column of Row that holds this policy's expected results.
    int Row::*want;
  } policies[] = {{"tight", &tight, &Row::tight},
                  {"paths", &paths, &Row::paths},
                  {"default", &open, &Row::open}};
  for (const auto& p : policies) {
    SCOPED_TRACE(p.name);
    const ChildRun run = runChild([&](int out) {
      const ConfineOutcome o = confineProcess(*p.policy);
      // Two values precede the results: the Landlock ABI in force, 0 if none, and whether seccomp
      // applied. The result of row i is therefore at i + 2, and the 11 rows make 13 ints.
      std::vector<int> got = {o.landlockApplied ? o.landlockAskedABI : 0, o.seccompApplied};
      for (const Row& row : rows) got.push_back(row.run());
      _exit(writeAll(out, reinterpret_cast<const char*>(got.data()), got.size() * sizeof(int)) ? 0
                                                                                               : 1);
    });
    ASSERT_TRUE(run.forked);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    // Checked before the copy, so a short report cannot leave results that were never sent.
    ASSERT_EQ(run.output.size(), (std::size(rows) + 2) * sizeof(int));
    std::vector<int> got(std::size(rows) + 2);
    std::memcpy(got.data(), run.output.data(), run.output.size());
    // ABI 4 would do for the TCP rows, but refusing an abstract connect while path sockets are
    // open needs the scope of ABI 6.
    if (got[0] < 6 || got[1] == 0) {
      GTEST_SKIP() << "Landlock ABI " << got[0] << " in force (6 needed), seccomp " << got[1];
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      EXPECT_EQ(got[i + 2], rows[i].*p.want)
          << rows[i].attempt << ": " << std::strerror(got[i + 2]);
    }
  }
}

// Checks only the words, with made-up outcomes, so it needs neither a child nor kernel support and
// can cover kernels other than the one it runs on.
TEST(ConfineNetwork, RulesSayWhatStaysOpen) {
  ConfineOutcome all;
  all.landlockApplied = all.seccompApplied = true;
  all.landlockABI = all.landlockAskedABI = 7;
  ConfineOutcome abi3 = all;
  abi3.landlockABI = abi3.landlockAskedABI = 3;
  ConfineOutcome noSeccomp = all;
  noSeccomp.seccompApplied = false;
  Policy closed;
  closed.connectsOut = closed.datagrams = closed.localSockets = closed.abstractSockets = false;
  // Each policy is copied from a tighter one and opens a little more, so the cases differ only in
  // the rule they are about.
  Policy ports = closed;
  ports.connectsOut = true;
  ports.connectPorts = {5432, 6000};
  Policy names = ports;
  names.datagrams = true;
  Policy socket = closed;
  socket.localSockets = true;
  const Policy open;
  const struct {
    const char* name;
    // References to the locals above, which outlive the table.
    const Policy& policy;
    const ConfineOutcome& outcome;
    // The start of each rule's state, "!" first when not as tight as asked.
    const char* tcp;
    const char* udp;
    const char* unix;
  } cases[] = {
      {"nothing", closed, all, "none (Landlock)", "none (seccomp)", "none (seccomp)"},
      {"two ports", ports, all, "ports 5432, 6000 only", "none", "none"},
      {"a name to resolve", names, all, "ports 5432, 6000 only", "OPEN: datagrams", "none"},
      {"a UNIX socket", socket, all, "none", "none",
       "OPEN: a connect by path reaches any socket the account may write (no Landlock right "
       "limits UNIX connects by path up to ABI 7); abstract sockets of other programs refused"},
      {"the default", open, all, "OPEN: every port (the policy", "OPEN: datagrams",
       "OPEN: a connect by path"},
      {"no network rules in Landlock ABI 3", ports, abi3,
       "!OPEN: every port (Landlock ABI 3 has no network rules)", "none", "none"},
      {"no seccomp", closed, noSeccomp, "none", "!OPEN: datagrams to any address and port (seccomp",
       "!OPEN: every UNIX socket (seccomp not in force)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Layer> got = networkRules(c.policy, c.outcome);
    ASSERT_EQ(got.size(), 3u);
    const char* names[] = {"tcp connect", "udp", "unix"};
    const char* want[] = {c.tcp, c.udp, c.unix};
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string_view w = want[i];
      // A leading "!" expects inForce to be false and is cut off before the prefix is compared.
      // "!OPEN: datagrams" thus wants a state starting with "OPEN: datagrams" that is not in
      // force.
      const bool loose = w.starts_with('!');
      EXPECT_STREQ(got[i].name, names[i]);
      EXPECT_TRUE(got[i].state.starts_with(loose ? w.substr(1) : w)) << got[i].state;
      EXPECT_EQ(got[i].inForce, !loose) << names[i];
    }
  }
}

}  // namespace
}  // namespace qorva::confine
