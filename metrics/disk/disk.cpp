/*
 * Turns a statfs call on a path into space and inode usage figures. Usage checks the path, makes
 * the system call and hands the filled struct to usageFromStatfs, which does the arithmetic
 * without any system call. That step also undoes mount-table escapes in the reported path and
 * finds the file-system name by binary search in a constant table, whose order is checked at
 * compile time. A refused path or a failed call comes back as the failure in the Result.
 */
#include "metrics/disk/disk.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace qorva::disk {

namespace {

// The number is 64 bits wide so that entries above 0x7FFFFFFF, such as 0xFF534D42, stay positive
// and sort last. The names view string literals, so the view getFsType returns stays valid for the
// life of the program.
struct FsType {
  std::int64_t magic;
  std::string_view name;
};

// File-system magic numbers as statfs reports them in f_type, from the
// kernel's published list (linux/magic.h and the statfs manual page), sorted
// by number. ext2, ext3 and ext4 share one number.
constexpr std::array<FsType, 98> fsTypeMap = {{
    {0x0000002F, "qnx4"},        {0x00000187, "autofs"},       {0x00001373, "devfs"},
    {0x0000137D, "ext"},         {0x0000137F, "minix"},        {0x0000138F, "minix"},
    {0x00001CD1, "devpts"},      {0x00002468, "minix2"},       {0x00002478, "minix2"},
    {0x00003434, "nilfs"},       {0x00004244, "hfs"},          {0x00004D44, "msdos"},
    {0x00004D5A, "minix3"},      {0x0000517B, "smb"},          {0x0000564C, "ncp"},
    {0x00006969, "nfs"},         {0x00007275, "romfs"},        {0x000072B6, "jffs2"},
    {0x00009660, "isofs"},       {0x00009FA0, "proc"},         {0x00009FA1, "openprom"},
    {0x00009FA2, "usbdevice"},   {0x0000ADF5, "adfs"},         {0x0000ADFF, "affs"},
    {0x0000EF51, "ext2"},        {0x0000EF53, "ext2/ext3"},    {0x0000F15F, "ecryptfs"},
    {0x00011954, "ufs"},         {0x0027E0EB, "cgroup"},       {0x00414A53, "efs"},
    {0x00C0FFEE, "hostfs"},      {0x00C36400, "ceph"},         {0x01021994, "tmpfs"},
    {0x01021997, "v9fs"},        {0x012FD16D, "xiafs"},        {0x012FF7B4, "xenix"},
    {0x012FF7B5, "sysv4"},       {0x012FF7B6, "sysv2"},        {0x012FF7B7, "coh"},
    {0x07655821, "resctrl"},     {0x09041934, "anon_inodefs"}, {0x0BAD1DEA, "futexfs"},
    {0x11307854, "mtd_inodefs"}, {0x15013346, "udf"},          {0x19800202, "mqueue"},
    {0x1BADFACE, "bfs"},         {0x2011BAB0, "exfat"},        {0x28CD3D45, "cramfs"},
    {0x3153464A, "jfs"},         {0x42465331, "befs"},         {0x42494E4D, "binfmt_misc"},
    {0x43415D53, "smackfs"},     {0x444D4142, "dmabuf"},       {0x453DCD28, "cramfs-wend"},
    {0x454D444D, "devmem"},      {0x50494446, "pidfs"},        {0x50495045, "pipefs"},
    {0x52654973, "reiserfs"},    {0x5345434D, "secretmem"},    {0x5346414F, "afs"},
    {0x5346544E, "ntfs"},        {0x534F434B, "sockfs"},       {0x58295829, "zsmalloc"},
    {0x58465342, "xfs"},         {0x5A3C69F0, "apparmorfs"},   {0x5A4F4653, "zonefs"},
    {0x6165676C, "pstore"},      {0x62646576, "bdev"},         {0x62656572, "sysfs"},
    {0x63677270, "cgroup2"},     {0x64626720, "debugfs"},      {0x64646178, "dax"},
    {0x65735546, "fuse"},        {0x68191122, "qnx6"},         {0x6B414653, "kafs"},
    {0x6C6F6F70, "binder"},      {0x6E736673, "nsfs"},         {0x73636673, "securityfs"},
    {0x73717368, "squashfs"},    {0x73727279, "btrfs_test"},   {0x73757245, "coda"},
    {0x7461636F, "ocfs2"},       {0x74726163, "tracefs"},      {0x794C7630, "overlay"},
    {0x858458F6, "ramfs"},       {0x9123683E, "btrfs"},        {0x958458F6, "hugetlbfs"},
    {0xA501FCF5, "vxfs"},        {0xABBA1974, "xenfs"},        {0xCA451A4E, "bcachefs"},
    {0xCAFE4A11, "bpf"},         {0xDE5E81E4, "efivarfs"},     {0xE0F5E1E2, "erofs"},
    {0xF2F52010, "f2fs"},        {0xF97CFF8C, "selinuxfs"},    {0xF995E849, "hpfs"},
    {0xFE534D42, "smb2"},        {0xFF534D42, "cifs"},
}};

// Strictly ascending, so a number entered twice is refused as well; the search could reach only
// one of the two.
constexpr bool fsTypeMapSorted() {
  for (std::size_t i = 1; i < fsTypeMap.size(); ++i)
    if (!(fsTypeMap[i - 1].magic < fsTypeMap[i].magic)) return false;
  return true;
}
// An entry added out of order stops the build instead of making lookups miss. So does an array
// size larger than the list: the unfilled entries would have number 0 and break the order.
static_assert(fsTypeMapSorted());

constexpr bool isOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string_view getFsType(std::int64_t fsType) {
  // Finds the first entry whose number is not below the one asked for. That need not be a match:
  // 0xEF52 lands on the entry for 0xEF53.
  const auto it = std::lower_bound(fsTypeMap.begin(), fsTypeMap.end(), fsType,
                                   [](const FsType& t, std::int64_t m) { return t.magic < m; });
  // The end test comes first because a number above the last entry leaves nothing to dereference.
  // An unknown number gives an empty view.
  return (it != fsTypeMap.end() && it->magic == fsType) ? it->name : std::string_view{};
}

std::string unescapeFstab(std::string_view path) {
  // Mount tables write a space as \040, a tab as \011, a newline as \012 and
  // a backslash as \134. Every backslash must start such an escape of at most
  // \377; otherwise the text is not escaped and stays as it is.
  std::string out;
  // The result is never longer than the input, since an escape turns four characters into one.
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '\\') {
      out.push_back(path[i]);
      continue;
    }
    // The length, which counts the backslash itself, is tested first so that the three digit reads
    // stay in range. A first digit above 3 would exceed a byte: \400 is 256. One bad escape
    // discards what was already decoded and returns the whole input.
    if (path.size() - i < 4 || !isOctal(path[i + 1]) || !isOctal(path[i + 2]) ||
        !isOctal(path[i + 3]) || path[i + 1] > '3')
      return std::string(path);
    // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space. Decoded characters are not scanned again,
    // so \134040 becomes the text \040.
    out.push_back(static_cast<char>((path[i + 1] - '0') * 64 + (path[i + 2] - '0') * 8 +
                                    (path[i + 3] - '0')));
    // Skips the three digits; the loop's own step passes the backslash.
    i += 3;
  }
  return out;
}

UsageStat usageFromStatfs(std::string_view path, const struct statfs& st) {
  UsageStat ret;
  // Block counts are in units of f_bsize. All products and sums wrap modulo
  // 2^64, as the kernel's counters are taken as they come.
  const auto bsize = static_cast<std::uint64_t>(st.f_bsize);
  const auto blocks = static_cast<std::uint64_t>(st.f_blocks);
  const auto bfree = static_cast<std::uint64_t>(st.f_bfree);
  const auto bavail = static_cast<std::uint64_t>(st.f_bavail);
  ret.Path = unescapeFstab(path);
  ret.Fstype = std::string(getFsType(static_cast<std::int64_t>(st.f_type)));
  ret.Total = blocks * bsize;
  // Free is what unprivileged users can still fill: the blocks kept back for
  // root count neither as free nor as used.
  ret.Free = bavail * bsize;
  ret.InodesTotal = static_cast<std::uint64_t>(st.f_files);
  ret.InodesFree = static_cast<std::uint64_t>(st.f_ffree);
  // With 1000 blocks, 300 free and 250 available, 700 blocks are used and 250 are free to users.
  // The 50 reserved ones appear in Total alone.
  ret.Used = (blocks - bfree) * bsize;
  // The percentage is taken of used plus available space, not of Total: 700 / 950 is about 73.7%,
  // where 700 / 1000 would give 70%.
  const std::uint64_t usable = ret.Used + ret.Free;
  // A file system that reports no blocks would otherwise divide 0 by 0 and yield NaN.
  if (usable != 0)
    ret.UsedPercent = static_cast<double>(ret.Used) / static_cast<double>(usable) * 100;
  // With more free inodes than inodes in total, the unsigned subtraction below would wrap to a
  // huge count. The inode usage fields are then left as constructed, while the space figures still
  // stand.
  if (ret.InodesFree > ret.InodesTotal) return ret;
  ret.InodesUsed = ret.InodesTotal - ret.InodesFree;
  // Some file systems report no inode total, so the division is skipped for them.
  if (ret.InodesTotal != 0)
    ret.InodesUsedPercent =
        static_cast<double>(ret.InodesUsed) / static_cast<double>(ret.InodesTotal) * 100;
  return ret;
}

Result<UsageStat> Usage(const std::string& path) {
  Result<UsageStat> result;
  // c_str() ends at the first NUL for the system call, so "/a\0b" would silently report on "/a".
  // Such a path is refused with EINVAL before any call, and the message shows the part before the
  // NUL.
  if (path.find('\0') != std::string::npos) {
    result.failure = errnoFailure("statfs " + path.substr(0, path.find('\0')), EINVAL);
    return result;
  }
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    result.failure = errnoFailure("statfs " + path, errno);
    return result;
  }
  // statfs gets the path exactly as given; the unescaped form appears only in the result.
  result.value = usageFromStatfs(path, st);
  return result;
}

}  // namespace qorva::disk
