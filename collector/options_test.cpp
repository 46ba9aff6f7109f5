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
  EXPECT_EQ(d.value.max_connections, 20'000u);
  EXPECT_EQ(d.value.retention.raw, std::chrono::hours(48));
  EXPECT_EQ(d.value.retention.minute, std::chrono::hours(24 * 35));
  EXPECT_EQ(d.value.retention.hour, std::chrono::hours(24 * 400));

  EXPECT_FALSE(d.value.sync_full);

  g_env = {{"QORVA_LISTEN", "0.0.0.0:9000"},
           {"QORVA_RETENTION", "raw=1d"},
           {"QORVA_DB", "sqlite:/x.db"},
           {"QORVA_SYNC", "full"}};
  auto o = parseOptions(
      {"--listen", "[::1]:9001", "--retention-hour=30d", "--max-connections", "5"}, fakeEnv);
  ASSERT_TRUE(o.ok()) << o.failure.message;
  EXPECT_EQ(o.value.listen, "[::1]:9001");
  EXPECT_EQ(o.value.db, "sqlite:/x.db");
  EXPECT_EQ(o.value.retention.raw, std::chrono::hours(24));
  EXPECT_EQ(o.value.retention.hour, std::chrono::hours(24 * 30));
  EXPECT_EQ(o.value.max_connections, 5u);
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
