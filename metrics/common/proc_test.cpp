#include "metrics/common/proc.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/testing.h"

namespace qorva::common {
namespace {

using qorva::testing::ScopedEnv;
using qorva::testing::TempDir;
using Lines = std::vector<std::string>;

// A FIFO is read for at most one second in all. Assertions allow ten times
// that, so a loaded machine does not fail them, while a bound raised further
// does.
constexpr auto kFIFOCeiling = std::chrono::seconds(10);

std::chrono::steady_clock::duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

TEST(CleanPath, Lexical) {
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {".", "."},
      {"./", "."},
      {"a/", "a"},
      {"a//b/./c/", "a/b/c"},
      {"/host//proc/./x/../net/dev", "/host/proc/net/dev"},
      {"a/..", "."},
      {"a/b/../..", "."},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"../a/../b", "../b"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"a/./../b/..", "."},
      {"..a/b", "..a/b"},
      {"a/.../b", "a/.../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(cleanPath(c.input), c.want);
  }
}

TEST(HostProc, RootFromEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> hostProc;
    std::string_view element;
    std::string want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "stat", "/proc/stat"},
      {"empty is unset", "", "meminfo", "/proc/meminfo"},
      {"trailing slash", "/host/proc/", "meminfo", "/host/proc/meminfo"},
      {"cleaned", "/host//proc/./x/..", "net/dev", "/host/proc/net/dev"},
      {"relative", "proc", "stat", "proc/stat"},
      {"relative going up", "../p", "net/dev", "../p/net/dev"},
      {"root only", "/", "stat", "/stat"},
      {"dot dot at root", "/../..", "stat", "/stat"},
      {"element with a dot", "/p", "./stat", "/p/stat"},
      {"element going up", "/p/q", "../stat", "/p/stat"},
      {"element with a slash at the end", "/p", "net/", "/p/net"},
      {"names that start with dots are names", "/p/..q", ".stat", "/p/..q/.stat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("HOST_PROC", c.hostProc);
    EXPECT_EQ(HostProcWithContext(c.element), c.want);
  }
}

TEST(HostProc, LookedUpAtEveryCall) {
  ScopedEnv env("HOST_PROC", "/a");
  EXPECT_EQ(HostProcWithContext("stat"), "/a/stat");
  ScopedEnv changed("HOST_PROC", "/b");
  EXPECT_EQ(HostProcWithContext("stat"), "/b/stat");
}

TEST(GetEnvWithContext, WithoutElementsUnchanged) {
  ScopedEnv env("QORVA_TEST_PATH", "/x//y/./");
  EXPECT_EQ(GetEnvWithContext("QORVA_TEST_PATH", "/d"), "/x//y/./");
  EXPECT_EQ(GetEnvWithContext("QORVA_TEST_UNSET_PATH", "d//e"), "d//e");
  EXPECT_EQ(GetEnvWithContext("QORVA_TEST_UNSET_PATH", "", {"", "a", "", "b"}), "a/b");
}

TEST(ReadLinesOffsetN, OffsetsAndCounts) {
  TempDir dir;
  const std::string abc = dir.write("abc", "a\nb\nc");
  const std::string blank = dir.write("blank", "a\n\nb\n");
  const std::string crlf = dir.write("crlf", "x\r\ny\r\n");
  const std::string empty = dir.write("empty", "");
  const std::string onlyNl = dir.write("nl", "\n");
  struct Case {
    const char* name;
    std::string file;
    std::uint64_t offset;
    std::int64_t n;
    Lines want;
  };
  const Case cases[] = {
      {"all", abc, 0, -1, {"a", "b", "c"}},
      {"first", abc, 0, 1, {"a"}},
      {"second", abc, 1, 1, {"b"}},
      {"past the end", abc, 2, 5, {"c"}},
      {"offset beyond", abc, 3, 1, {}},
      {"none wanted", abc, 0, 0, {}},
      {"huge offset", abc, UINT64_MAX, 5, {}},
      {"huge offset all", abc, UINT64_MAX, -1, {}},
      {"huge n", abc, 1, INT64_MAX, {"b", "c"}},
      {"empty line kept", blank, 0, -1, {"a", "", "b"}},
      {"carriage return stays", crlf, 0, -1, {"x\r", "y\r"}},
      {"empty file", empty, 0, -1, {}},
      {"one empty line", onlyNl, 0, -1, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadLinesOffsetN(c.file, c.offset, c.n);
    EXPECT_FALSE(got.failure) << got.failure.message;
    EXPECT_EQ(got.value, c.want);
  }
  EXPECT_EQ(ReadLines(abc).value, (Lines{"a", "b", "c"}));
}

TEST(ReadLinesOffsetN, UnopenableGivesOneEmptyLine) {
  TempDir dir;
  const std::string missing = dir / "missing";
  for (std::int64_t n : {-1, 0, 1}) {
    SCOPED_TRACE(n);
    auto got = ReadLinesOffsetN(missing, 0, n);
    EXPECT_EQ(got.value, Lines{""});
    EXPECT_EQ(got.failure.errnum, ENOENT);
    EXPECT_EQ(got.failure.message, "open " + missing + ": No such file or directory");
  }
  auto nul = ReadLines(dir.path() + std::string("/a\0b", 4));
  EXPECT_EQ(nul.value, Lines{""});
  EXPECT_EQ(nul.failure.errnum, EINVAL);
}

TEST(ReadLinesOffsetN, UnreadableFilesEndWithoutFailure) {
  TempDir dir;
  ::mkdir((dir / "subdir").c_str(), 0755);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"directory (EISDIR on read)", dir / "subdir"},
      {"fifo without a writer", dir / "fifo"},
      {"character device", "/dev/zero"},
      // Random bytes hold a newline within the first page almost surely: the
      // device is refused as a device, not for its lack of lines.
      {"character device giving lines", "/dev/urandom"},
      {"regular file failing with EIO", "/proc/self/mem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::int64_t n : {-1, 1}) {
      auto got = ReadLinesOffsetN(c.file, 0, n);
      EXPECT_FALSE(got.failure) << got.failure.message;
      EXPECT_EQ(got.value, Lines{});
    }
  }
}

TEST(ReadLinesOffsetN, FIFOWithIdleWriterDoesNotBlock) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "cpu 1", 5), 5);
  const auto start = std::chrono::steady_clock::now();
  auto got = ReadLinesOffsetN(fifo, 0, 1);
  EXPECT_LT(since(start), kFIFOCeiling);
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.value, Lines{});
  ::close(writer);
  ::close(reader);
}

TEST(ReadLinesOffsetN, FIFOIsReadWhileItsWriterFeedsIt) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // No writer at all: empty at once.
  EXPECT_EQ(ReadLinesOffsetN(fifo, 0, -1).value, Lines{});
  // Connect a writer before the reading starts (a non-blocking write end
  // needs a reader to exist while it opens), then feed it late.
  const int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ::close(holder);
  std::thread feed([writer] {
    ::usleep(50'000);  // the reader is already waiting
    (void)!::write(writer, "cpu 1 2\nsecond\n", 15);
    ::close(writer);
  });
  const auto got = ReadLinesOffsetN(fifo, 0, -1);
  feed.join();
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.value, (Lines{"cpu 1 2", "second"}));
}

TEST(ReadLinesOffsetN, FIFOWithTricklingWriterEndsInBoundedTime) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    (void)!::write(writer, "one\n", 4);
    while (!stop) {  // a byte now and then, never a line end or the end
      (void)!::write(writer, "x", 1);
      ::usleep(20'000);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto got = ReadLinesOffsetN(fifo, 0, -1);
  EXPECT_LT(since(start), kFIFOCeiling);
  stop = true;
  feed.join();
  ::close(writer);
  ::close(holder);  // held to the end, so the writer never meets a pipe without readers
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.value, Lines{"one"});  // the unfinished line is dropped
}

TEST(ReadLinesOffsetN, LongLinesAndManyLines) {
  TempDir dir;
  const std::string longLine(kMaxProcText - 8, 'x');
  const std::string longFile = dir.write("long", longLine + "\nsecond\n");
  auto first = ReadLinesOffsetN(longFile, 0, 1);
  ASSERT_EQ(first.value.size(), 1u);
  EXPECT_EQ(first.value[0], longLine);
  EXPECT_EQ(ReadLinesOffsetN(longFile, 1, 1).value, Lines{"second"});

  std::string many;
  for (int i = 0; i < 100000; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string manyFile = dir.write("many", many);
  auto all = ReadLines(manyFile);
  ASSERT_EQ(all.value.size(), 100000u);
  EXPECT_EQ(all.value.back(), "line 99999");
  EXPECT_EQ(ReadLinesOffsetN(manyFile, 99998, 5).value, (Lines{"line 99998", "line 99999"}));
}

// Memory stays bounded whatever the file holds: the text stops at
// kMaxProcText bytes, the line list at twice that in string objects and
// their text.
TEST(ReadLinesOffsetN, BoundedByTheTextCap) {
  TempDir dir;
  std::string pairs;
  for (std::size_t i = 0; pairs.size() < kMaxProcText + 10; ++i) pairs += i % 2 ? "b\n" : "a\n";
  const std::string file = dir.write("pairs", pairs);
  // Whole lines up to the cap; the line it cuts is dropped.
  EXPECT_EQ(readFileText(file).value, pairs.substr(0, kMaxProcText));
  EXPECT_EQ(readFileText(file, 3).value, "a\nb\na\n");

  const std::string oneLine(kMaxProcText + 1, 'x');
  EXPECT_EQ(readFileText(dir.write("line", oneLine + "\n"), 1).value, "");

  // A line costs its string object too: far fewer lines than newlines.
  const std::string empties = dir.write("empties", std::string(kMaxProcText, '\n'));
  const auto lines = ReadLines(empties);
  EXPECT_FALSE(lines.failure);
  EXPECT_EQ(lines.value.size(), 2 * kMaxProcText / sizeof(std::string));
  const auto halves = ReadLines(file);
  EXPECT_EQ(halves.value.size(), 2 * kMaxProcText / (sizeof(std::string) + 1));
  EXPECT_EQ(halves.value.back(), halves.value.size() % 2 ? "a" : "b");
}

// The cap as numbers, not from the constant: a 16 MiB file gives 4 MiB of
// text, and its lines take at most 8 MiB as string objects and text.
TEST(ReadLinesOffsetN, ASixteenMebibyteFileGivesFourMebibytesOfText) {
  TempDir dir;
  std::string pairs;
  pairs.reserve(std::size_t{16} << 20);
  while (pairs.size() < (std::size_t{16} << 20)) pairs += "a\n";
  const std::string file = dir.write("big", pairs);
  EXPECT_EQ(readFileText(file).value.size(), std::size_t{4} << 20);
  const auto lines = ReadLines(file);
  EXPECT_FALSE(lines.failure);
  EXPECT_GT(lines.value.size(), 0u);
  EXPECT_LE(lines.value.size() * (sizeof(std::string) + 1), std::size_t{8} << 20);
}

TEST(ReadFileText, StopsAfterWantedLines) {
  TempDir dir;
  std::string text = "first line\n";
  text += std::string(100000, 'y') + "\n";
  const std::string file = dir.write("f", text);
  EXPECT_EQ(readFileText(file, 1).value, "first line\n");
  EXPECT_EQ(readFileText(file, 0).value, "");
  EXPECT_EQ(readFileText(file).value, text);
  // Proc files report size 0 and are read by the chunk.
  auto stat = readFileText("/proc/self/status");
  EXPECT_FALSE(stat.failure);
  EXPECT_EQ(stat.value.rfind("Name:", 0), 0u);
  EXPECT_EQ(stat.value.back(), '\n');
}

// Text up to FileText::kInline bytes is read in place, longer text moves to
// the heap: every size around that edge reads the same, whole or by lines,
// and survives a copy.
TEST(ReadFileView, TextAroundTheInPlaceRoom) {
  TempDir dir;
  constexpr std::size_t k = FileText::kInline;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, k - 1, k, k + 1, 3 * k + 5}) {
    SCOPED_TRACE(size);
    std::string text;
    while (text.size() < size) text += std::to_string(text.size()) + " x\n";
    text.resize(size);
    if (size > 0) text.back() = '\n';
    const std::string file = dir.write("f" + std::to_string(size), text);
    const Result<FileText> got = readFileView(file);
    ASSERT_FALSE(got.failure);
    EXPECT_EQ(got.value.view(), text);
    const FileText copy = got.value;
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(readFileText(file).value, text);

    // A first line that ends just before, at or after the edge, then more.
    const std::string lines = std::string(size, 'l') + "\nsecond\n";
    const std::string linesFile = dir.write("l" + std::to_string(size), lines);
    EXPECT_EQ(readFileView(linesFile, 1).value.view(), std::string(size, 'l') + "\n");
    EXPECT_EQ(readFileView(linesFile, 2).value.view(), lines);
  }
}

TEST(ReadLinesOffsetN, RelativeRootFromWorkingDirectory) {
  TempDir dir;
  dir.write("proc/stat", "cpu 1 2 3 4 5 6 7\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ScopedEnv env("HOST_PROC", "proc");
  auto got = ReadLinesOffsetN(HostProcWithContext("stat"), 0, 1);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(got.value, Lines{"cpu 1 2 3 4 5 6 7"});
}

}  // namespace
}  // namespace qorva::common
