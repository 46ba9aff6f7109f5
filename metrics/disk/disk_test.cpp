/*
 * Tests the disk readings from pure conversion up to the live call. Hand-built statfs records go
 * through usageFromStatfs and are compared figure by figure, then tables of magic numbers and
 * escaped paths check getFsType and unescapeFstab. Only the last test asks the running kernel, so
 * it checks ranges and errno values instead of exact sizes.
 */
#include "metrics/disk/disk.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace qorva::disk {
namespace {

struct Fs {
  std::int64_t type, bsize;
  std::uint64_t blocks, bfree, bavail, files, ffree;
};

// Fields that Fs does not carry start at zero through the empty braces, so a row's outcome depends
// on its own numbers and the fixed f_frsize.
struct statfs makeStatfs(const Fs& f) {
  struct statfs st {};
  st.f_type = f.type;
  st.f_bsize = f.bsize;
  st.f_blocks = f.blocks;
  st.f_bfree = f.bfree;
  st.f_bavail = f.bavail;
  st.f_files = f.files;
  st.f_ffree = f.ffree;
  st.f_frsize = 1;  // never the block unit
  return st;
}

TEST(UsageFromStatfs, Figures) {
  struct Want {
    std::uint64_t total, free, used;
    double usedPercent;
    std::uint64_t inodesTotal, inodesUsed, inodesFree;
    double inodesUsedPercent;
  };
  struct Case {
    const char* name;
    Fs fs;
    Want want;
  };
  // In the first row, 1000 blocks of 4096 give the total, bavail 200 gives Free 819200, and 1000 -
  // 300 blocks give Used 2867200. The percentage is then 700 / (700 + 200), about 77.8, and not 70
  // percent of the total. In the wrapping row, 2^20 * 2^44 is 2^64, which leaves 0 in 64 bits.
  const Case cases[] = {
      {"reserved blocks count in neither",
       {0xEF53, 4096, 1000, 300, 200, 100, 40},
       {4096000, 819200, 2867200, 77.77777777777779, 100, 60, 40, 60}},
      {"unreserved space exhausted",
       {0xEF53, 4096, 1000, 50, 0, 10, 10},
       {4096000, 0, 950 * 4096, 100, 10, 0, 10, 0}},
      {"all free", {0xEF53, 4096, 1000, 1000, 1000, 0, 0}, {4096000, 4096000, 0, 0, 0, 0, 0, 0}},
      {"pseudo file system, all zero", {0x9fa0, 4096, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"more free inodes than inodes", {0xEF53, 1, 10, 5, 5, 10, 11}, {10, 5, 5, 50, 10, 0, 11, 0}},
      {"products wrap", {0, 1 << 20, 1ull << 44, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"negative block size taken as unsigned",
       {0, -1, 2, 1, 1, 0, 0},
       {UINT64_MAX - 1, UINT64_MAX, UINT64_MAX, 100, 0, 0, 0,
        0}},  // the wrapped sum rounds like each term
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UsageStat got = usageFromStatfs("/", makeStatfs(c.fs));
    EXPECT_EQ(got.Path, "/");
    EXPECT_EQ(got.Total, c.want.total);
    EXPECT_EQ(got.Free, c.want.free);
    EXPECT_EQ(got.Used, c.want.used);
    // Compared without tolerance, so a change in the order of the floating-point steps can fail
    // here by its last digit alone.
    EXPECT_EQ(got.UsedPercent, c.want.usedPercent);
    EXPECT_EQ(got.InodesTotal, c.want.inodesTotal);
    EXPECT_EQ(got.InodesUsed, c.want.inodesUsed);
    EXPECT_EQ(got.InodesFree, c.want.inodesFree);
    EXPECT_EQ(got.InodesUsedPercent, c.want.inodesUsedPercent);
  }
}

TEST(GetFsType, KnownAndUnknown) {
  struct Case {
    std::int64_t type;
    std::string_view want;
  };
  const Case cases[] = {
      {0xEF53, "ext2/ext3"},
      {0x58465342, "xfs"},
      {0x9123683E, "btrfs"},
      {0x01021994, "tmpfs"},
      {0x794C7630, "overlay"},
      {0x9FA0, "proc"},
      {0x2F, "qnx4"},
      {0xFF534D42, "cifs"},
      {0, ""},
      {0x12345678, ""},
      {-1, ""},
      {INT64_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(getFsType(c.type), c.want);
    // The same number goes in through f_type, so the record's Fstype has to agree with the direct
    // lookup.
    struct statfs st {};
    st.f_type = c.type;
    EXPECT_EQ(usageFromStatfs("/", st).Fstype, c.want);
  }
}

TEST(UnescapeFstab, OctalEscapes) {
  struct Case {
    std::string_view input, want;
  };
  // Three octal digits make one byte: \040 is 32, a space, and \377 is 255, the largest that fits,
  // while \400 would be 256.
  const Case cases[] = {
      {"/", "/"},
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"\\011\\012\\134", "\t\n\\"},
      {"\\377", "\xff"},
      {"/a\\400", "/a\\400"},  // above one byte: not escaped text
      {"/a\\04", "/a\\04"},    // too short
      {"/a\\x20", "/a\\x20"},
      {"/a\\", "/a\\"},
      {"/a\\0\\040", "/a\\0\\040"},  // one bad escape leaves all as is
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(unescapeFstab(c.input), c.want);
  }
}

TEST(Usage, RootAndFailures) {
  const Result<UsageStat> root = Usage("/");
  ASSERT_TRUE(root.ok()) << root.failure.message;
  EXPECT_EQ(root.value.Path, "/");
  EXPECT_GT(root.value.Total, 0u);
  EXPECT_GE(root.value.UsedPercent, 0);
  EXPECT_LE(root.value.UsedPercent, 100);

  const Result<UsageStat> missing = Usage("/nonexistent/qorva/path");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure.errnum, ENOENT);
  EXPECT_EQ(missing.value.Path, "");

  // The explicit length 6 keeps the zero byte and what follows it. Read as a C string the path
  // would end after "/" and name the root, so EINVAL is expected instead of figures for the wrong
  // path.
  const Result<UsageStat> nul = Usage(std::string("/\0/tmp", 6));
  EXPECT_FALSE(nul.ok());
  EXPECT_EQ(nul.failure.errnum, EINVAL);
}

}  // namespace
}  // namespace qorva::disk
