#include "metrics/common/proc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "metrics/common/text.h"

namespace qorva::common {

namespace {

// The size of one read: a whole page, as proc files produce text a page at
// a time.
constexpr std::size_t kChunk = 4096;

// The size of one read of a whole file.
constexpr std::size_t kWholeChunk = 64 * 1024;
// The longest a FIFO is read, waits for its writer included.
constexpr std::int64_t kFIFOMillis = 1000;

std::int64_t monotonicMillis() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

constexpr std::size_t kMaxText = kMaxProcText;

// True when cleanPath would return `path` as it is: no empty, "." or ".."
// element and no "/" at the end, unless the path is "/" itself.
bool isClean(std::string_view path) noexcept {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t i = path.front() == '/' ? 1 : 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `floor` is where ".." can no longer back up: after the root, or after
  // the leading ".." elements of a relative path.
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Drop the last element and the separator before it.
        std::size_t cut = out.size();
        while (cut > floor && out[cut - 1] != '/') --cut;
        if (cut > floor) --cut;  // the separator
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string GetEnvWithContext(const char* key, std::string_view dfault,
                              std::initializer_list<std::string_view> combineWith) {
  const char* env = std::getenv(key);
  std::string_view value = (env != nullptr && env[0] != '\0') ? std::string_view(env) : dfault;
  if (combineWith.size() == 0) return std::string(value);
  std::string joined;
  bool any = false;
  auto add = [&](std::string_view elem) {
    if (!any && elem.empty()) return;  // empty elements at the front are dropped
    if (any) joined.push_back('/');
    joined.append(elem);
    any = true;
  };
  add(value);
  for (std::string_view elem : combineWith) add(elem);
  if (isClean(joined)) return joined;
  return cleanPath(joined);
}

std::string HostProcWithContext(std::string_view element) {
  return GetEnvWithContext("HOST_PROC", "/proc", {element});
}

// Writes a FileText as readFileView fills it: in place first, then, once
// it outgrows that, on the heap.
class FileTextWriter {
 public:
  explicit FileTextWriter(FileText& text) noexcept : t_(text) {}

  const char* data() const noexcept { return t_.view().data(); }
  std::size_t inlineRoom() const noexcept { return FileText::kInline - t_.size_; }
  char* inlineEnd() noexcept { return reinterpret_cast<char*>(t_.inline_) + t_.size_; }
  void grewInline(std::size_t n) noexcept { t_.size_ += n; }

  /// The heap string, holding the text so far; `reserve` bytes reserved.
  std::string& toHeap(std::size_t reserve) {
    if (!t_.onHeap_) {
      t_.heap_.reserve(std::max(reserve, t_.size_));
      t_.heap_.assign(t_.inlineData(), t_.size_);
      t_.onHeap_ = true;
    }
    return t_.heap_;
  }

  void truncate(std::size_t n) {
    if (t_.onHeap_)
      t_.heap_.resize(n);
    else
      t_.size_ = n;
  }

  /// After a read error: the partial line before it is dropped.
  void dropPartialLine() {
    const std::size_t last = t_.view().rfind('\n');
    truncate(last == std::string_view::npos ? 0 : last + 1);
  }

 private:
  FileText& t_;
};

namespace {

// What a file being read is, as fstat says once it is open.
enum class Kind : unsigned char { regular, fifo, other };

struct Reading {
  int fd;
  bool whole;  // every line wanted
  std::uint64_t maxLines;
  std::uint64_t lines;  // newlines read so far
  Kind kind;
  // A FIFO is read while a writer feeds it (tests script proc files that
  // way), for at most kFIFOMillis from its opening, so that an idle or
  // trickling writer cannot hold the reading; the end of that time is a read
  // error. Without a writer a FIFO reads as empty.
  std::int64_t fifoDeadline;
  off_t fileSize;  // as fstat says: 0 for proc files
};

// The reading of the open file `fd`. Devices, sockets, directories and a
// file fstat fails on are Kind::other.
Reading startReading(int fd, std::uint64_t maxLines) {
  Reading r{fd, maxLines == UINT64_MAX, maxLines, 0, Kind::other, 0, 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) [[unlikely]]
    return r;
  if (S_ISREG(st.st_mode)) {
    r.kind = Kind::regular;
    r.fileSize = st.st_size;
  } else if (S_ISFIFO(st.st_mode)) {
    r.kind = Kind::fifo;
    r.fifoDeadline = monotonicMillis() + kFIFOMillis;
  }
  return r;
}

// One read of a file being read as text: the bytes read (> 0), 0 at its end,
// -1 at a read error. A FIFO is waited for while its deadline allows; bytes
// that arrive after the deadline count as a read error. (A regular file
// ignores O_NONBLOCK and never would block.)
ssize_t readStep(Reading& r, char* buf, std::size_t room) {
  for (;;) {
    const ssize_t got = ::read(r.fd, buf, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN && r.kind == Kind::fifo) {
      const std::int64_t left = r.fifoDeadline - monotonicMillis();
      pollfd p{r.fd, POLLIN, 0};
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) continue;
    }
    if (got < 0) return -1;
    if (r.kind == Kind::fifo && got > 0 && monotonicMillis() >= r.fifoDeadline) return -1;
    return got;
  }
}

// Counts the newlines in [p, end) on top of `lines`: the position just after
// the `maxLines`-th, or nullptr while there are fewer.
const char* afterLines(const char* p, const char* end, std::uint64_t& lines,
                       std::uint64_t maxLines) noexcept {
  while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
    p = static_cast<const char*>(nl) + 1;
    if (++lines == maxLines) return p;
  }
  return nullptr;
}

// The rest of a reading that outgrew FileText's own room, in chunks on the
// heap. Not inlined: its chunk on the stack costs only the readings that
// come here.
[[gnu::noinline]] void readRestOnHeap(Reading& r, FileTextWriter& text) {
  try {
    // Files on disk announce their size and get it reserved; a reading of
    // the first lines only goes a page at a time, so that it stops soon
    // after them.
    std::string& heap = text.toHeap(
        r.whole && r.fileSize > 0
            ? static_cast<std::size_t>(std::min<off_t>(r.fileSize, static_cast<off_t>(kMaxText))) +
                  1
            : 0);
    char chunk[kWholeChunk];
    for (;;) {
      if (heap.size() >= kMaxText) break;  // ends like a read error, below
      const std::size_t room = std::min(r.whole ? kWholeChunk : kChunk, kMaxText - heap.size());
      const ssize_t got = readStep(r, chunk, room);
      if (got == 0) return;
      if (got < 0) break;
      const std::size_t before = heap.size();
      heap.append(chunk, static_cast<std::size_t>(got));
      if (!r.whole) {
        if (const char* cut =
                afterLines(heap.data() + before, heap.data() + heap.size(), r.lines, r.maxLines)) {
          heap.resize(static_cast<std::size_t>(cut - heap.data()));
          return;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Treated like a read error.
  }
  text.dropPartialLine();
}

}  // namespace

Result<FileText> readFileView(const std::string& filename, std::uint64_t maxLines) {
  Result<FileText> result;
  if (filename.find('\0') != std::string::npos) {
    result.failure = errnoFailure("open " + filename.substr(0, filename.find('\0')), EINVAL);
    return result;
  }
  // Non-blocking, so that opening a FIFO without a writer does not wait.
  Fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    result.failure = errnoFailure("open " + filename, errno);
    return result;
  }
  if (maxLines == 0) return result;
  Reading r = startReading(fd.get(), maxLines);
  // A device, say: read as empty, so that no reading blocks or reads without
  // end.
  if (r.kind == Kind::other) return result;

  // Straight into the object while the text fits there: no copy, no
  // allocation. A reading of the first lines reads a page at a time.
  FileTextWriter text(result.value);
  while (const std::size_t inlineRoom = text.inlineRoom()) {
    char* const dest = text.inlineEnd();
    const std::size_t room = r.whole ? inlineRoom : std::min(inlineRoom, kChunk);
    const ssize_t got = readStep(r, dest, room);
    if (got == 0) return result;
    if (got < 0) {
      text.dropPartialLine();
      return result;
    }
    text.grewInline(static_cast<std::size_t>(got));
    if (!r.whole) {
      if (const char* cut = afterLines(dest, dest + got, r.lines, r.maxLines)) {
        text.truncate(static_cast<std::size_t>(cut - text.data()));
        return result;
      }
    }
  }
  readRestOnHeap(r, text);
  return result;
}

Result<std::string> readFileText(const std::string& filename, std::uint64_t maxLines) {
  Result<FileText> text = readFileView(filename, maxLines);
  return {std::move(text.value).take(), std::move(text.failure)};
}

Result<std::vector<std::string>> ReadLinesOffsetN(const std::string& filename, std::uint64_t offset,
                                                  std::int64_t n) {
  Result<std::vector<std::string>> result;
  std::uint64_t limit = UINT64_MAX;  // lines to read, counting the skipped ones
  if (n >= 0) {
    const auto wanted = static_cast<std::uint64_t>(n);
    limit = offset > UINT64_MAX - wanted ? UINT64_MAX : offset + wanted;
  }
  Result<std::string> text = readFileText(filename, limit);
  if (text.failure) {
    result.value.emplace_back();
    result.failure = std::move(text.failure);
    return result;
  }
  // The list may take twice the text's cap: each line's string object and
  // its bytes. Room is reserved for as many lines as the budget admits at
  // most, so that the list never grows by doubling past it.
  std::size_t budget = 2 * kMaxText;
  std::size_t lineCount = countByte(text.value, '\n') + 1;
  lineCount = std::min<std::size_t>(lineCount, budget / sizeof(std::string) + 1);
  LineSplitter lines(text.value);
  std::string_view line;
  for (std::uint64_t i = 0; i < limit && lines.next(line); ++i) {
    if (i < offset) continue;
    const std::size_t cost = sizeof(std::string) + line.size();
    if (cost > budget) break;  // ends as at a read error
    budget -= cost;
    if (result.value.empty()) result.value.reserve(lineCount);
    result.value.emplace_back(line);
  }
  return result;
}

Result<std::vector<std::string>> ReadLines(const std::string& filename) {
  return ReadLinesOffsetN(filename, 0, -1);
}

}  // namespace qorva::common
