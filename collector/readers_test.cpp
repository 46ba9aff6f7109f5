/*
 * Drives Readers::query with a callable that fails a set number of times, against SQLite stores in
 * a temporary directory. Each test keeps one Readers across its queries, because the connection
 * one query leaves behind decides the next one's path.
 */
#include "collector/readers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.h"

namespace qorva::collector {
namespace {

// A read that fails its first `failures` calls, and counts them all.
struct FlakyRead {
  int failures = 0;
  int calls = 0;
  Result<int> operator()(Store&) {
    Result<int> out;
    // Failing calls count too: with failures = 1, the first call fails (0 < 1) and the second
    // succeeds.
    if (calls++ < failures)
      out.failure.message = "broken";
    else
      out.value = 7;
    return out;
  }
};

TEST(Readers, AFailedReadIsTriedOnceMoreOnANewConnection) {
  testing::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt), no_dir("SSL_CERT_DIR", std::nullopt);
  testing::TempDir dir;
  Readers readers("sqlite:" + dir / "c.db");
  struct Case {
    const char* name;
    int failures;
    int want_calls;
    bool want_ok;
  };
  // The order matters: the first row opens this thread's connection. Without one, a failing read
  // would run just once, on the connection newly opened, and the second row would see one call
  // instead of two.
  const Case cases[] = {
      {"a read that works runs once", 0, 1, true},
      {"one failure: answered from the second try", 1, 2, true},
      {"two failures: the second is the answer, no third try", 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlakyRead read{c.failures};
    Result<int> got = readers.query(std::ref(read));
    EXPECT_EQ(read.calls, c.want_calls);
    EXPECT_EQ(got.ok(), c.want_ok);
    EXPECT_EQ(got.failure.message, c.want_ok ? "" : "broken");
    EXPECT_EQ(got.value, c.want_ok ? 7 : 0);
  }
}

TEST(Readers, AStoreThatCannotBeOpenedIsTriedAgainOnTheNextQuery) {
  testing::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt), no_dir("SSL_CERT_DIR", std::nullopt);
  testing::TempDir dir;
  Readers readers("sqlite:" + dir / "later/c.db");
  FlakyRead read;
  Result<int> got = readers.query(std::ref(read));
  EXPECT_EQ(got.failure.message, "cannot open");
  EXPECT_EQ(read.calls, 0);

  // The failed open left no connection in the map, so the next query opens again, now that the
  // directory exists.
  ASSERT_EQ(::mkdir((dir / "later").c_str(), 0700), 0);
  got = readers.query(std::ref(read));
  EXPECT_TRUE(got.ok()) << got.failure.message;
  EXPECT_EQ(read.calls, 1);
}

}  // namespace
}  // namespace qorva::collector
