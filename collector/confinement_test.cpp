#include "collector/confinement.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorva::collector {
namespace {

using Ports = std::vector<std::uint16_t>;

using Dirs = std::vector<std::string>;

TEST(PostgresEndpoints, FromTheUrl) {
  const PostgresDefaults none;
  const PostgresDefaults env{"db.example", "", "6000"};
  const PostgresDefaults envSocket{"/run/pg", "", ""};
  const struct {
    const char* url;
    const PostgresDefaults& defaults;
    Ports ports;
    bool resolves;  // a host name: the resolver runs
    Dirs dirs;      // socket directories ("": libpq's default)
    bool abstract = false;
  } cases[] = {
      {"postgresql://db.example.com/qorva", none, {5432}, true, {}},
      {"postgres://u:p@db.example.com:6543/qorva", none, {6543}, true, {}},
      {"postgresql://u:p%40ss@10.0.0.5/qorva?sslmode=require", none, {5432}, false, {}},
      {"postgresql://[2001:db8::1]:5433/qorva", none, {5433}, false, {}},
      {"postgresql://[2001:db8::1]/qorva", none, {5432}, false, {}},
      {"postgresql://localhost:5433/qorva", none, {5433}, true, {}},
      {"postgresql://a:5432,b:5433/qorva", none, {5432, 5433}, true, {}},
      {"postgresql://a,b/qorva?port=7000", none, {7000}, true, {}},
      {"postgresql:///qorva?host=10.0.0.1,10.0.0.2&port=6001,6002", none, {6001, 6002}, false, {}},
      {"postgresql:///qorva?host=10.0.0.1,/run/pg&port=6001,6002",
       none,
       {6001},
       false,
       {"/run/pg"}},
      // Unix sockets: no host, an absolute host in the query, an encoded one.
      {"postgresql:///qorva", none, {}, false, {""}},
      {"postgresql://u@/qorva", none, {}, false, {""}},
      {"postgresql:///qorva?host=/var/run/postgresql", none, {}, false, {"/var/run/postgresql"}},
      {"postgresql://%2Fvar%2Frun%2Fpostgresql/qorva", none, {}, false, {"/var/run/postgresql"}},
      {"postgresql://db.example.com/qorva?host=/tmp", none, {}, false, {"/tmp"}},
      {"postgresql:///qorva?host=@pg", none, {}, false, {}, true},
      // A bad escape stays as written: a host name, not a socket directory.
      {"postgresql://%2/qorva", none, {5432}, true, {}},
      {"postgresql:///qorva?host=%zz/run", none, {5432}, true, {}},
      // hostaddr= is TCP to an address whatever the host says.
      {"postgresql:///qorva?hostaddr=127.0.0.1&port=5499", none, {5499}, false, {}},
      {"postgresql://db.example/qorva?hostaddr=10.0.0.1", none, {5432}, false, {}},
      // A password holding '@' or '/' does not end the host part early.
      {"postgresql://u:a@b@db:6000/qorva", none, {6000}, true, {}},
      // PGHOST and PGPORT fill in what the URL leaves out, and only that.
      {"postgresql:///qorva", env, {6000}, true, {}},
      {"postgresql://10.0.0.1/qorva", env, {6000}, false, {}},
      {"postgresql://10.0.0.1:5433/qorva", env, {5433}, false, {}},
      {"postgresql:///qorva?host=/tmp", env, {}, false, {"/tmp"}},
      {"postgresql:///qorva", envSocket, {}, false, {"/run/pg"}},
      // Not PostgreSQL at all.
      {"sqlite:/var/lib/qorva-collector/collector.db", none, {}, false, {}},
      {"", none, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const PostgresEndpoints got = postgresEndpoints(c.url, c.defaults);
    EXPECT_EQ(got.tcpPorts, c.ports);
    EXPECT_EQ(got.resolvesNames, c.resolves);
    EXPECT_EQ(got.socketDirs, c.dirs);
    EXPECT_EQ(got.abstractSocket, c.abstract);
  }
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(CollectorPolicy, SqliteWritesBesideTheDatabaseOnlyAndConnectsNowhere) {
  const std::string cwd = std::filesystem::current_path().string();
  char tmpl[] = "/tmp/qorva-policy-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string web = std::string(tmpl) + "/web";
  const std::string tls = std::string(tmpl) + "/tls";
  std::filesystem::create_directories(web);
  std::filesystem::create_directories(tls);
  const struct {
    const char* db;
    std::string dir;
  } cases[] = {
      {"sqlite:/var/lib/qorva-collector/collector.db", "/var/lib/qorva-collector"},
      {"sqlite:collector.db", cwd},
      {"sqlite:./sub/../collector.db", cwd},
  };
  for (const auto& c : cases) {
    ConfineSettings settings{c.db, web, {tls + "/cert.pem", "", tmpl + std::string("/gone/x")}};
    settings.listeningSocket = 7;
    const confine::Policy p = collectorPolicy(settings);
    EXPECT_EQ(p.readWrite, std::vector<std::string>{c.dir}) << c.db;
    EXPECT_FALSE(p.connectsOut) << c.db;
    EXPECT_EQ(p.account, "qorva-collector");
    EXPECT_EQ(p.listeningSocket, 7);
    EXPECT_TRUE(contains(p.readOnly, web));
    // A file's directory, when it exists; never "/" as the default has it.
    EXPECT_TRUE(contains(p.readOnly, tls));
    EXPECT_FALSE(contains(p.readOnly, tmpl + std::string("/gone")));
    EXPECT_FALSE(contains(p.readOnly, "/"));
    EXPECT_FALSE(contains(p.readOnly, ""));
    EXPECT_TRUE(contains(p.readOnly, "/etc"));
  }
  std::filesystem::remove_all(tmpl);
}

TEST(CollectorPolicy, TheNetworkIsWhatTheStoreNeeds) {
  const struct {
    const char* db;
    Ports ports;  // TCP connects (none: connectsOut false)
    bool datagrams, localSockets, abstractSockets;
  } cases[] = {
      {"sqlite:/tmp/c.db", {}, false, false, false},
      {"postgresql://u:p@10.0.0.5:6543/q", {6543}, false, false, false},
      {"postgresql://u:p@db:6543/q", {6543}, true, false, false},
      {"postgresql:///q?host=/run/postgresql", {}, false, true, false},
      {"postgresql:///q?host=@pg", {}, false, true, true},
      {"postgresql://10.0.0.5,%2Frun%2Fpg/q", {5432}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    const confine::Policy p = collectorPolicy({c.db, "", {}});
    if (!std::string_view(c.db).starts_with("sqlite:")) {
      EXPECT_TRUE(p.readWrite.empty());
    }
    EXPECT_EQ(p.connectsOut, !c.ports.empty());
    EXPECT_EQ(p.connectPorts, c.ports);
    EXPECT_EQ(p.datagrams, c.datagrams);
    EXPECT_EQ(p.localSockets, c.localSockets);
    EXPECT_EQ(p.abstractSockets, c.abstractSockets);
  }
}

TEST(ConfineVerdict, ByModeAndOutcome) {
  confine::ConfineOutcome all;
  all.noNewPrivs = all.capabilitiesZero = all.landlockApplied = all.seccompApplied = true;
  all.landlockABI = all.landlockAskedABI = 6;
  confine::ConfineOutcome noLandlock = all;
  noLandlock.landlockApplied = false;
  noLandlock.landlockABI = 0;
  confine::ConfineOutcome stillRoot = all;
  stillRoot.startedAsRoot = true;

  using M = confine::Mode;
  const struct {
    const char* name;
    M mode;
    const confine::ConfineOutcome& outcome;
    bool proceed;
    int status;
    std::vector<std::string> lines;  // each must appear
    std::vector<std::string> absent;
  } cases[] = {
      {"best effort stays silent", M::BestEffort, noLandlock, true, 0, {}, {"landlock"}},
      {"require, all in force", M::Require, all, true, 0, {}, {"seccomp"}},
      {"require names what is missing",
       M::Require,
       noLandlock,
       false,
       2,
       {"landlock: NOT in force"},
       {"seccomp"}},
      {"require, root not left", M::Require, stillRoot, false, 2, {"uid: NOT in force"}, {}},
      {"check, all in force",
       M::Check,
       all,
       false,
       0,
       {"no-new-privs: in force", "capabilities: in force", "landlock: in force (ABI 6)",
        "seccomp: in force"},
       {"NOT"}},
      {"check, one missing",
       M::Check,
       noLandlock,
       false,
       1,
       {"seccomp: in force", "landlock: NOT"},
       {}},
  };
  // The network rules follow check's layers and leave its status alone.
  const std::vector<confine::Layer> network = {{"tcp connect", false, "OPEN: every port"},
                                               {"udp", true, "none (seccomp)"}};
  for (const auto& c : cases) {
    const ConfineVerdict v = verdictFor(c.mode, c.outcome, network);
    const std::size_t tcp = v.message.find("tcp connect: OPEN: every port\nudp: none (seccomp)\n");
    EXPECT_EQ(tcp != std::string::npos, c.mode == M::Check) << c.name << "\n" << v.message;
    if (tcp != std::string::npos) {
      EXPECT_GT(tcp, v.message.find("seccomp: ")) << c.name;
    }
    EXPECT_EQ(v.proceed, c.proceed) << c.name;
    EXPECT_EQ(v.exitStatus, c.status) << c.name;
    for (const std::string& l : c.lines) {
      EXPECT_NE(v.message.find(l), std::string::npos) << c.name << ": " << l << "\n" << v.message;
    }
    for (const std::string& l : c.absent) {
      EXPECT_EQ(v.message.find(l), std::string::npos) << c.name << ": " << l << "\n" << v.message;
    }
  }
}

// The whole path in a child: QORVA_CONFINE=check confines for real and
// reports every layer in force on this machine (Landlock with TCP rules,
// the system-call filter).
TEST(ConfineCollector, CheckConfinesForReal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const ConfineVerdict v =
        confineCollector({"sqlite:/tmp/qorva-confine-check.db", "", {}}, "check");
    (void)!write(fds[1], v.message.data(), v.message.size());
    _exit(v.proceed ? 100 : v.exitStatus);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (out.find("the kernel offers no Landlock") != std::string::npos) {
    GTEST_SKIP() << "no Landlock here:\n" << out;
  }
  EXPECT_EQ(WEXITSTATUS(status), out.find("NOT") == std::string::npos ? 0 : 1) << out;
  EXPECT_NE(out.find("seccomp: in force"), std::string::npos) << out;
  EXPECT_NE(out.find("landlock: in force"), std::string::npos) << out;
  EXPECT_EQ(out.find("uid: NOT"), std::string::npos) << out;
}

}  // namespace
}  // namespace qorva::collector
