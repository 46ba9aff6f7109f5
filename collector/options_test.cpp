#include "collector/options.h"

#include <gtest/gtest.h>

#include <map>

namespace qorva::collector {
namespace {

std::map<std::string, std::string> g_env;
const char* fakeEnv(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(Options, DefaultsEnvironmentAndFlags) {
  g_env.clear();
  auto d = parseOptions({}, fakeEnv);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value.listen, "127.0.0.1:8080");
  EXPECT_EQ(d.value.max_connections, 131'072u);
  EXPECT_EQ(d.value.max_nodes, 1'000'000u);
  EXPECT_EQ(d.value.max_connections_per_address, 0u);
  EXPECT_EQ(d.value.retention.raw, std::chrono::hours(48));
  EXPECT_EQ(d.value.retention.minute, std::chrono::hours(24 * 35));
  EXPECT_EQ(d.value.retention.hour, std::chrono::hours(24 * 400));

  EXPECT_FALSE(d.value.sync_full);

  g_env = {{"QORVA_LISTEN", "0.0.0.0:9000"}, {"QORVA_RETENTION", "raw=1d"},
           {"QORVA_DB", "sqlite:/x.db"},     {"QORVA_SYNC", "full"},
           {"QORVA_MAX_NODES", "7"},         {"QORVA_MAX_CONNECTIONS_PER_ADDRESS", "9"}};
  auto o = parseOptions({"--listen", "[::1]:9001", "--retention-hour=30d", "--max-connections", "5",
                         "--max-connections-per-address=2"},
                        fakeEnv);
  ASSERT_TRUE(o.ok()) << o.failure.message;
  EXPECT_EQ(o.value.listen, "[::1]:9001");
  EXPECT_EQ(o.value.db, "sqlite:/x.db");
  EXPECT_EQ(o.value.retention.raw, std::chrono::hours(24));
  EXPECT_EQ(o.value.retention.hour, std::chrono::hours(24 * 30));
  EXPECT_EQ(o.value.max_connections, 5u);
  EXPECT_EQ(o.value.max_nodes, 7u);
  EXPECT_EQ(o.value.max_connections_per_address, 2u);
  EXPECT_TRUE(o.value.sync_full);
  auto normal = parseOptions({"--sync=normal"}, fakeEnv);
  ASSERT_TRUE(normal.ok()) << normal.failure.message;
  EXPECT_FALSE(normal.value.sync_full);
  g_env.clear();
}

TEST(Options, RefusesBadValues) {
  g_env.clear();
  const std::vector<std::vector<std::string_view>> bad = {
      {"--listen", "nowhere"},
      {"--listen", "1.2.3.4:70000"},
      {"--retention", "raw=2w"},
      {"--retention", "daily=1d"},
      {"--max-connections", "0"},
      {"--max-nodes", "0"},
      {"--max-nodes", "-1"},
      {"--max-nodes", "100000001"},
      {"--max-connections-per-address", "x"},
      {"--sync", "FULL"},
      {"--sync", "off"},
      {"--tls-cert", "c.pem"},
      {"--db"},
      {"--bogus"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parseOptions(args, fakeEnv).ok()) << args[0];
}

TEST(Options, DurationsAndMasking) {
  EXPECT_EQ(parseDuration("90s"), 90'000);
  EXPECT_EQ(parseDuration("48h"), 48 * 3'600'000);
  EXPECT_EQ(parseDuration("h"), -1);
  EXPECT_EQ(parseDuration("5"), -1);
  EXPECT_EQ(formatDuration(48 * 3'600'000), "2d");
  EXPECT_EQ(formatDuration(90'000), "90s");
  EXPECT_EQ(maskUrl("postgresql://qorva:s3cret@db.example/qorva"),
            "postgresql://qorva:***@db.example/qorva");
  EXPECT_EQ(maskUrl("postgresql://db/qorva?user=q&password=s3cret&sslmode=require"),
            "postgresql://db/qorva?user=q&password=***&sslmode=require");
  EXPECT_EQ(maskUrl("sqlite:/var/lib/q.db"), "sqlite:/var/lib/q.db");
  // The first "@" ends the password; a sqlite: path holds none.
  EXPECT_EQ(maskUrl("postgres://u:p@db:6000/q?user=me@corp"),
            "postgres://u:***@db:6000/q?user=me@corp");
  EXPECT_EQ(maskUrl("sqlite:/var/lib/a:b@c.db"), "sqlite:/var/lib/a:b@c.db");
}

// A password in --db shows in ps: start-up warns, without the password, and
// only when it is on the command line (QORVA_DB is not in ps).
TEST(Options, PasswordOnTheCommandLine) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string_view> args;
    bool warn;
  };
  const Case cases[] = {
      {"in the authority", {}, {"--db", "postgresql://q:s3cret@db/q"}, true},
      {"as a parameter", {}, {"--db=postgres://db/q?user=q&password=s3cret"}, true},
      {"user only", {}, {"--db", "postgresql://q@db/q"}, false},
      {"no user", {}, {"--db", "postgresql:///q?host=/run/postgresql"}, false},
      {"sqlite path with colon and @", {}, {"--db", "sqlite:/var/lib/a:b@c.db"}, false},
      {"from QORVA_DB", {{"QORVA_DB", "postgresql://q:s3cret@db/q"}}, {}, false},
      {"flag over QORVA_DB",
       {{"QORVA_DB", "postgresql://q:s3cret@db/q"}},
       {"--db", "postgresql://q@db/q"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_env = c.env;
    auto o = parseOptions(c.args, fakeEnv);
    ASSERT_TRUE(o.ok()) << o.failure.message;
    EXPECT_EQ(o.value.db_password_in_args, c.warn);
  }
  g_env.clear();
  const std::string warning = kDbPasswordWarning;
  EXPECT_NE(warning.find("ps"), std::string::npos);
  EXPECT_NE(warning.find("PGPASSFILE"), std::string::npos);
  EXPECT_NE(warning.find("QORVA_DB"), std::string::npos);
}

TEST(Options, Loopback) {
  EXPECT_TRUE(isLoopback("127.0.0.1"));
  EXPECT_TRUE(isLoopback("127.1.2.3"));
  EXPECT_TRUE(isLoopback("::1"));
  EXPECT_TRUE(isLoopback("localhost"));
  EXPECT_FALSE(isLoopback("0.0.0.0"));
  EXPECT_FALSE(isLoopback("::"));
  EXPECT_FALSE(isLoopback("192.168.1.1"));
}

}  // namespace
}  // namespace qorva::collector
