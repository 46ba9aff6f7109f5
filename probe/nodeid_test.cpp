/*
 * Checks how a node ID is trimmed, generated and looked up, using real files in a temporary
 * directory. Most lookups pass a random source with known bytes, so a result of "Node-1a2b3c4d"
 * shows that an ID was generated, and another value shows that it came from the argument or the
 * file. The file tests then look at what is left at the path, since a lookup may also create or
 * overwrite the file there.
 */
#include "probe/nodeid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "metrics/common/text.h"
#include "testing/testing.h"

namespace qorva::probe {
namespace {

// One row of the trimming table and of the stored-content table. The texts are std::string because
// a row may hold NUL bytes, where a C string would end.
struct TrimCase {
  const char* name;
  std::string in;
  std::string want;
};

// The node ID is trimmed of exactly these; a lone byte of a multi-byte
// space (0x85, 0xA0) is no space.
TEST(NodeIDTrim, Table) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x85abc"
  // would be read as one oversized escape.
  const TrimCase cases[] = {
      {"ascii around", " \t\r\n\v\fabc \r\n", "abc"},
      {"inner kept", "a b\nc\n", "a b\nc"},
      {"only space", " \n \n", ""},
      {"empty", "", ""},
      {"U+3000 and U+00A0 trailing", "abc\xe3\x80\x80\xc2\xa0", "abc"},
      {"U+0085 leading", "\xc2\x85x", "x"},
      {"U+1680, U+2000, U+200A", "\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a", "x"},
      {"U+2028, U+2029, U+202F, U+205F", "\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf\xe2\x81\x9f", "x"},
      {"U+200B is not space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"lone 0xA0 kept", "abc\xa0", "abc\xa0"},
      {"lone 0x85 kept",
       "\x85"
       "abc",
       "\x85"
       "abc"},
      {"byte-order mark kept",
       "\xef\xbb\xbf"
       "abc\n",
       "\xef\xbb\xbf"
       "abc"},
      {"truncated U+3000 kept", "abc\xe3\x80", "abc\xe3\x80"},
      {"NUL is not space", std::string("\0a\0", 3), std::string("\0a\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(common::trimUnicodeSpace(c.in)), c.want);
  }
}

// Gives 0x1a, 0x2b, 0x3c, 0x4d for four bytes, hence "Node-1a2b3c4d".
Failure fixedRandom(unsigned char* buf, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(0x1a + i * 0x11);
  return {};
}

TEST(GenerateNodeID, HexOfFourBytesHighHalfFirst) {
  const auto id = generateNodeID([](unsigned char* b, std::size_t n) {
    // 0x00 shows that leading zeros are kept; 0x9f and 0xa0 cross from digit to letter in both
    // halves of a byte.
    const unsigned char v[4] = {0x00, 0x9f, 0xa0, 0xff};
    std::copy(v, v + n, b);
    return Failure{};
  });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value, "Node-009fa0ff");
}

TEST(GenerateNodeID, KernelSourceGivesThirteenHexBytes) {
  for (int i = 0; i < 20; ++i) {
    const auto id = generateNodeID(kernelRandom);
    ASSERT_TRUE(id.ok()) << id.failure.message;
    // Five characters of "Node-" plus two hex digits for each of four bytes.
    ASSERT_EQ(id.value.size(), 13u);
    EXPECT_EQ(id.value.substr(0, 5), "Node-");
    EXPECT_EQ(id.value.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id.value;
  }
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory and no file
// at path_.
class NodeIDFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = tmp_ / "qorva-agent.id";
  }

  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the next call reads it.
  void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string read() const { return testing::slurp(path_); }
  bool exists() const { return ::access(path_.c_str(), F_OK) == 0; }

  testing::TempDir tmp_;
  std::string dir_, path_;
};

TEST_F(NodeIDFile, ProvidedWinsAndFileIsUntouched) {
  // The blanks around the value show that a provided ID is not trimmed, unlike a stored one.
  const auto id = getOrGenerateNodeID("  given  ", path_, fixedRandom);
  EXPECT_EQ(id.value, "  given  ");
  EXPECT_FALSE(exists());
}

TEST_F(NodeIDFile, StoredContentIsTrimmed) {
  const TrimCase cases[] = {
      {"newline", "abc\n", "abc"},
      {"blanks tabs returns", " \t\rabc\r\t ", "abc"},
      {"inner line break", "a b\nc", "a b\nc"},
      {"white space only gives empty and keeps file", " \n\n ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.in);
    const auto id = getOrGenerateNodeID("", path_, fixedRandom);
    EXPECT_TRUE(id.ok());
    // In the white-space row the file is not empty, so its content is taken and then trimmed to
    // nothing; no ID is generated.
    EXPECT_EQ(id.value, c.want);
    EXPECT_EQ(read(), c.in);
  }
}

TEST_F(NodeIDFile, MissingFileIsCreatedWith0644AndReused) {
  ::umask(022);
  const auto first = getOrGenerateNodeID("", path_, fixedRandom);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value, "Node-1a2b3c4d");
  EXPECT_EQ(read(), "Node-1a2b3c4d");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The other random source makes sure that the same ID can only have come from the file.
  EXPECT_EQ(getOrGenerateNodeID("", path_, kernelRandom).value, "Node-1a2b3c4d");
}

TEST_F(NodeIDFile, EmptyFileIsOverwrittenKeepingItsMode) {
  write("");
  ::chmod(path_.c_str(), 0600);
  EXPECT_EQ(getOrGenerateNodeID("", path_, fixedRandom).value, "Node-1a2b3c4d");
  EXPECT_EQ(read(), "Node-1a2b3c4d");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mode given to open counts only when the file is created, so 0600 stays.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NodeIDFile, MissingDirectoryGeneratesWithoutCreating) {
  const std::string path = dir_ + "/nope/qorva-agent.id";
  const auto id = getOrGenerateNodeID("", path, kernelRandom);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value.size(), 13u);
  EXPECT_NE(::access((dir_ + "/nope").c_str(), F_OK), 0);
}

TEST_F(NodeIDFile, DirectoryInPlaceGeneratesAndStoreFailsQuietly) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  // A directory can be opened for reading but is refused as no regular file; opening it for
  // writing fails, and that failure is dropped.
  const auto id = getOrGenerateNodeID("", path_, fixedRandom);
  EXPECT_TRUE(id.ok());
  EXPECT_EQ(id.value, "Node-1a2b3c4d");
}

// The path may be writable by another local user: a link planted there is
// neither read nor written through, whatever it points to.
TEST_F(NodeIDFile, SymlinkIsNeitherReadNorWrittenThrough) {
  const std::string target = dir_ + "/target";
  struct Case {
    const char* name;
    const char* target;
    const char* content;  // written to the target first; nullptr: no file made
  } cases[] = {
      {"dangling", target.c_str(), nullptr},
      {"empty file", target.c_str(), ""},
      {"file holding an ID", target.c_str(), "linked\n"},
      {"endless device", "/dev/zero", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(target.c_str());
    ::unlink(path_.c_str());
    if (c.content != nullptr) std::ofstream(target, std::ios::binary) << c.content;
    ASSERT_EQ(::symlink(c.target, path_.c_str()), 0);
    EXPECT_EQ(getOrGenerateNodeID("", path_, fixedRandom).value, "Node-1a2b3c4d");
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Compares text, as target is a std::string; it picks the dangling row and leaves out the
    // device.
    if (c.content == nullptr && c.target == target) {
      EXPECT_NE(::access(target.c_str(), F_OK), 0);
    } else if (c.content != nullptr) {
      EXPECT_EQ(testing::slurp(target), c.content);
    }
  }
}

// A FIFO at the path is never read from (its writer's bytes stay in it) nor
// written to, and never waited on, with or without a writer and reader.
TEST_F(NodeIDFile, FIFOIsNeitherReadNorWritten) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0666), 0);
  // No other end open: opening to read must not wait for a writer.
  EXPECT_EQ(getOrGenerateNodeID("", path_, fixedRandom).value, "Node-1a2b3c4d");
  // Both ends held here, with an ID waiting in the pipe.
  const int both = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(both, 0);
  const std::string waiting = "fifo-id\n";
  ASSERT_EQ(::write(both, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
  // With a reader present the open for writing succeeds, so only the check for a regular file
  // keeps the ID out of the pipe.
  EXPECT_EQ(getOrGenerateNodeID("", path_, fixedRandom).value, "Node-1a2b3c4d");
  char buf[64];
  // Non-blocking, so an emptied pipe would fail the comparison below instead of hanging the test.
  const ssize_t n = ::read(both, buf, sizeof buf);
  ::close(both);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), waiting);
}

// Up to 64 KiB the file is read whole; one byte more and it counts as
// unreadable: a new ID is generated and stored over it.
TEST_F(NodeIDFile, SizeLimit) {
  // 65534 characters and the two line breaks make exactly 65536 bytes.
  const std::string atLimit = std::string(64 * 1024 - 2, 'z');
  write("\n" + atLimit + "\n");
  EXPECT_EQ(getOrGenerateNodeID("", path_, fixedRandom).value, atLimit);
  EXPECT_EQ(read().size(), 64u * 1024);

  // 65537 bytes: the limit counts the raw content, though the trimmed text alone would fit.
  write("\n" + atLimit + "z\n");
  EXPECT_EQ(getOrGenerateNodeID("", path_, fixedRandom).value, "Node-1a2b3c4d");
  // The old content must be cut off before the write, or its tail would follow the new ID.
  EXPECT_EQ(read(), "Node-1a2b3c4d");
}

TEST_F(NodeIDFile, RandomFailureIsReturnedAndNothingStored) {
  const auto id = getOrGenerateNodeID("", path_, [](unsigned char*, std::size_t) {
    return Failure{"getrandom: Function not implemented", ENOSYS};
  });
  // The file is missing, so the lookup reaches the random source, and storing is skipped once that
  // fails.
  EXPECT_FALSE(id.ok());
  EXPECT_FALSE(exists());
}

}  // namespace
}  // namespace qorva::probe
