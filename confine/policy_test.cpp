/*
 * Checks how the mode is read, how layers are listed, and what a confined process can still do.
 * Confinement lasts for the life of a process, so the helper forks, confines only the child, runs
 * the attempts there and sends the results back through a pipe as ints, the outcome's fields
 * first. Attempts mostly return 0 on success and errno on failure; the account test also sends
 * back ids and a group count. The fixture builds its tree before the fork, so the listed paths
 * exist when the policy is applied, and the unconfined parent judges the results and cleans up.
 */
#include "confine/policy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"

namespace qorva::confine {
namespace {

namespace fs = std::filesystem;

TEST(PolicyMode, FromEnvironment) {
  // Matching is exact and case-sensitive: "Require" falls back to best effort instead of failing
  // closed.
  const struct {
    const char* env;
    PolicyMode want;
  } cases[] = {
      {nullptr, PolicyMode::BestEffort},   {"", PolicyMode::BestEffort},
      {"1", PolicyMode::BestEffort},       {"0", PolicyMode::Off},
      {"require", PolicyMode::Require},    {"check", PolicyMode::Check},
      {"Require", PolicyMode::BestEffort},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policyModeFrom(c.env), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(PolicyLayers, AccountOnlyWhenStartedAsRoot) {
  // startedAsRoot is still false here, so the account layer is absent and five layers remain;
  // setting it below adds a sixth at the front, not in force because the account name is empty.
  PolicyOutcome o;
  o.noNewPrivs = o.capabilitiesClear = o.landlockApplied = o.tcpRulesApplied = true;
  o.seccompApplied = true;
  o.landlockABI = 4;
  for (const Layer& l : layersOf(o)) EXPECT_TRUE(l.inForce) << l.name;
  EXPECT_EQ(layersOf(o).size(), 5U);
  o.startedAsRoot = true;
  const std::vector<Layer> layers = layersOf(o);
  ASSERT_EQ(layers.size(), 6U);
  EXPECT_STREQ(layers[0].name, "account");
  EXPECT_FALSE(layers[0].inForce);
  EXPECT_EQ(layers[0].detail, "still root");
}

// A loopback TCP listener on a port of the kernel's choice.
struct Listener {
  Fd fd;
  std::uint16_t port = 0;
  Listener() {
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the address lets the kernel pick a free one, and getsockname reads it back.
    // Nothing ever calls accept: the kernel completes handshakes from the backlog, so a permitted
    // connect still succeeds.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd.get(), 8) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port = ntohs(a.sin_port);
  }
};

int connectTo(std::uint16_t port) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

// The port stays 0, so the bind cannot fail because a port is already taken.
int bindAny() {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

int writeFile(const fs::path& p) {
  // O_CREAT with O_TRUNC lets one helper serve both for creating a file and for rewriting an
  // existing one.
  Fd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return errno;
  return writeAll(fd.get(), "x", 1) ? 0 : errno;
}

int readFile(const fs::path& p) {
  Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  char c;
  // End of file counts as success: the fixture's "secret" is empty, so if the open were allowed,
  // read would give 0 and the attempt would report 0.
  return read(fd.get(), &c, 1) >= 0 ? 0 : errno;
}

int removeFile(const fs::path& p) { return unlink(p.c_str()) == 0 ? 0 : errno; }

int runProgram() {
  const pid_t pid = fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    execv(argv[0], argv);
    // execv returns only on failure, so a refused start travels to the parent as the exit status,
    // while /bin/true itself ends with 0.
    _exit(errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `policy` in a child process, then each attempt there; returns the
// errno of each (0: it succeeded), or fails the test when confinement did
// not take.
std::vector<int> confinedAttempts(const Policy& policy,
                                  const std::vector<std::function<int()>>& attempts,
                                  PolicyOutcome* outcome = nullptr) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    PolicyOutcome o = confineByPolicy(policy);
    // These six ints come first and in this order; the parent unpacks them by index, and attempt
    // results follow from index 6.
    std::vector<int> results{o.landlockApplied, o.tcpRulesApplied,   o.seccompApplied,
                             o.noNewPrivs,      o.capabilitiesClear, o.landlockABI};
    for (const auto& a : attempts) results.push_back(a());
    (void)writeAll(pipefd[1], reinterpret_cast<const char*>(results.data()),
                   results.size() * sizeof(int));
    // _exit keeps the child from returning into the test runner or flushing stdio buffers copied
    // from the parent.
    _exit(0);
  }
  // The parent must drop its copy of the write end, or read would never see end of file if the
  // child died early.
  close(pipefd[1]);
  // Slots the child never fills stay -1, which no comparison with 1 takes for a layer in force.
  std::vector<int> all(6 + attempts.size(), -1);
  const ssize_t want = static_cast<ssize_t>(all.size() * sizeof(int));
  ssize_t got = 0;
  // A pipe may deliver the data in pieces; with two attempts, want is 8 ints, or 32 bytes where
  // int has 4.
  while (got < want) {
    const ssize_t n = read(pipefd[0], reinterpret_cast<char*>(all.data()) + got, want - got);
    if (n <= 0) break;
    got += n;
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, want);
  if (outcome != nullptr) {
    outcome->landlockApplied = all[0] == 1;
    outcome->tcpRulesApplied = all[1] == 1;
    outcome->seccompApplied = all[2] == 1;
    outcome->noNewPrivs = all[3] == 1;
    outcome->capabilitiesClear = all[4] == 1;
    outcome->landlockABI = all[5];
  }
  // Dropping the six outcome fields makes result i belong to attempt i.
  return {all.begin() + 6, all.end()};
}

class ConfineByPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorva-policy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "state");
    fs::create_directories(root / "web");
    std::FILE* f = std::fopen((root / "web" / "index.html").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("<p>", f);
    std::fclose(f);
    // "secret" lies beside the two directories the policies name, so no rule covers it.
    f = std::fopen((root / "secret").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    f = std::fopen((root / "state" / "old.db").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // Started as root, the child becomes nobody: the tree is nobody's, so
    // that only Landlock stands between it and the files outside.
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("nobody");
      ASSERT_NE(pw, nullptr);
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(chown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
      }
      // The recursive iterator does not yield root itself. mkdtemp creates it with mode 0700, so
      // without this the account could not enter the tree at all.
      ASSERT_EQ(chown(root.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(ConfineByPolicy, KeepsWhatTheCollectorNeedsAndRefusesTheRest) {
  Listener database;  // a port it may connect to
  // It really listens, so a failed connect cannot be put down to a closed port.
  Listener other;     // one it may not
  Policy policy;
  policy.readWrite = {(root / "state").string()};
  policy.readOnly = {(root / "web").string(), (root / "missing").string()};
  policy.tcpConnectPorts = {database.port};
  // Attempts run in array order and share the tree: old.db must be rewritten before it is removed,
  // or the rewrite would merely create it.
  const struct {
    const char* what;
    std::function<int()> attempt;
    bool allowed;
    bool needsTcpRules;
  } cases[] = {
      {"create a file in the state directory", [&] { return writeFile(root / "state" / "c.db"); },
       true, false},
      {"rewrite a file there", [&] { return writeFile(root / "state" / "old.db"); }, true, false},
      {"remove a file there", [&] { return removeFile(root / "state" / "old.db"); }, true, false},
      {"read the page", [&] { return readFile(root / "web" / "index.html"); }, true, false},
      {"connect to the database's port", [&] { return connectTo(database.port); }, true, false},
      {"write outside the state directory", [&] { return writeFile(root / "escape"); }, false,
       false},
      {"write into the page", [&] { return writeFile(root / "web" / "index.html"); }, false, false},
      {"write to /tmp", [&] { return writeFile("/tmp/qorva-policy-escape"); }, false, false},
      {"read another file", [&] { return readFile(root / "secret"); }, false, false},
      {"run a program", runProgram, false, false},
      {"connect to another port", [&] { return connectTo(other.port); }, false, true},
      {"bind a new TCP port", bindAny, false, true},
  };
  std::vector<std::function<int()>> attempts;
  for (const auto& c : cases) attempts.push_back(c.attempt);
  PolicyOutcome outcome;
  const std::vector<int> got = confinedAttempts(policy, attempts, &outcome);
  // Guards the indexing below; a failed pipe gives an empty vector.
  ASSERT_EQ(got.size(), attempts.size());
  if (outcome.landlockABI == 0) GTEST_SKIP() << "no Landlock on this kernel";
  EXPECT_TRUE(outcome.landlockApplied);
  EXPECT_TRUE(outcome.seccompApplied);
  EXPECT_TRUE(outcome.noNewPrivs);
  EXPECT_TRUE(outcome.capabilitiesClear);
  // Landlock gained TCP rules with ABI 4, so ABI 3 must report false here and ABI 4 true.
  EXPECT_EQ(outcome.tcpRulesApplied, outcome.landlockABI >= 4);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Without TCP rules nothing in Landlock stops these connects and binds, so their results prove
    // nothing.
    if (cases[i].needsTcpRules && !outcome.tcpRulesApplied) continue;
    if (cases[i].allowed) {
      EXPECT_EQ(got[i], 0) << cases[i].what << ": " << std::strerror(got[i]);
    } else {
      // Only nonzero is asked for, since the layers may refuse with different errors.
      EXPECT_NE(got[i], 0) << cases[i].what << " was allowed";
    }
  }
  // This path is outside root, so TearDown would not remove it if the write had gone through.
  unlink("/tmp/qorva-policy-escape");
}

TEST_F(ConfineByPolicy, NoPortsMeansNoOutgoingTcp) {
  Listener anything;
  Policy policy;
  policy.readWrite = {(root / "state").string()};
  PolicyOutcome outcome;
  const std::vector<int> got =
      confinedAttempts(policy, {[&] { return connectTo(anything.port); }}, &outcome);
  ASSERT_EQ(got.size(), 1U);
  if (!outcome.tcpRulesApplied) GTEST_SKIP() << "no Landlock TCP rules on this kernel";
  // The exact error matters: EACCES is Landlock's refusal, whereas ECONNREFUSED would mean the
  // attempt reached the network stack.
  EXPECT_EQ(got[0], EACCES);
}

TEST_F(ConfineByPolicy, StartedAsRootServesAsTheAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  // getpwnam returns static storage that a later lookup may overwrite, so the uid is copied out.
  const uid_t nobody = pw->pw_uid;
  Policy policy;
  policy.account = "qorva-no-such-account";  // falls back to nobody
  policy.readWrite = {(root / "state").string()};
  // Results 0 to 4 are the real uid, effective uid, number of supplementary groups (a size of 0
  // makes getgroups only count), the try at setuid(0), and the read of a file the policy does not
  // list.
  const std::vector<int> got = confinedAttempts(
      policy, {[] { return static_cast<int>(getuid()); },
               [] { return static_cast<int>(geteuid()); }, [] { return getgroups(0, nullptr); },
               [] { return setuid(0) == 0 ? 0 : errno; }, [] { return readFile("/etc/shadow"); }});
  ASSERT_EQ(got.size(), 5U);
  EXPECT_EQ(got[0], static_cast<int>(nobody));
  EXPECT_EQ(got[1], static_cast<int>(nobody));
  EXPECT_EQ(got[2], 1) << "supplementary groups: the account's own only";
  EXPECT_NE(got[3], 0) << "root regained";
  EXPECT_NE(got[4], 0) << "read /etc/shadow";
}

}  // namespace
}  // namespace qorva::confine
