#pragma once
// Locating files under the proc root and reading text files as lines.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qorva::common {

/// The value of environment variable `key`, or `dfault` when it is unset or
/// empty; with `combineWith` elements, that value and the elements joined by
/// "/" and cleaned lexically. Looked up afresh at every call.
std::string GetEnvWithContext(const char* key, std::string_view dfault,
                              std::initializer_list<std::string_view> combineWith = {});

/// The path of `element` under the proc root ("HOST_PROC", else "/proc").
std::string HostProcWithContext(std::string_view element);

/// Lexical path clean: collapses "//", drops ".", resolves "..", no trailing
/// "/"; "" becomes ".".
std::string cleanPath(std::string_view path);

/// The most text read from one file, 4 MiB. A real host's files stay far
/// below it (net/dev for 10,000 interfaces is about 1.5 MB); it bounds the
/// memory that a huge or endless file can take.
inline constexpr std::size_t kMaxProcText = std::size_t{4} << 20;

/// The bytes of the file from its start to the end of its `maxLines`-th line
/// (the whole file when it has fewer lines). Reads through the first read
/// error: the text then ends after the last complete line, without a failure.
/// A FIFO is read while its writer feeds it, for at most one second in all
/// (its end counts as a read error); without a writer it reads as empty.
/// Other special files (devices, sockets) and directories read as empty, so
/// that no reading blocks or reads without end. Reading stops after
/// kMaxProcText bytes, as at a read error. Fails only when the file cannot be
/// opened (or `filename` holds a NUL byte).
Result<std::string> readFileText(const std::string& filename, std::uint64_t maxLines = UINT64_MAX);

/// Text read from a file by readFileView. Up to kInline bytes stay in the
/// object itself, so that the proc files a reading takes every cycle
/// (meminfo, the first line of stat, net/dev of a host with a few dozen
/// interfaces) need no allocation; longer text lives on the heap.
class FileText {
 public:
  static constexpr std::size_t kInline = 8192;

  // User-provided, so that a value-initialised FileText (Result's value)
  // does not zero the buffer: only the bytes read are ever looked at.
  // (Copying the unread bytes is defined for unsigned char.)
  FileText() noexcept {}

  std::string_view view() const noexcept {
    return onHeap_ ? std::string_view(heap_) : std::string_view(inlineData(), size_);
  }
  /// The text as a string; moved out when it is on the heap.
  std::string take() && { return onHeap_ ? std::move(heap_) : std::string(inlineData(), size_); }

 private:
  friend class FileTextWriter;
  const char* inlineData() const noexcept { return reinterpret_cast<const char*>(inline_); }

  unsigned char inline_[kInline];
  std::size_t size_ = 0;  // of inline_, while the text is there
  std::string heap_;
  bool onHeap_ = false;
};

/// readFileText's text, as a FileText: no allocation for a short file.
Result<FileText> readFileView(const std::string& filename, std::uint64_t maxLines = UINT64_MAX);

/// Lines [offset, offset+n) of the file (all remaining lines when n < 0),
/// each without its newline characters. A file that cannot be opened gives
/// one empty line and the open failure; a later read error ends the list
/// early without a failure. The list ends, as at a read error, before its
/// lines would take more than 2 * kMaxProcText bytes, each line counted with
/// the size of its string object, so that a file of short lines cannot
/// multiply into a list many times its size.
Result<std::vector<std::string>> ReadLinesOffsetN(const std::string& filename, std::uint64_t offset,
                                                  std::int64_t n);

/// The whole file as lines: ReadLinesOffsetN(filename, 0, -1).
Result<std::vector<std::string>> ReadLines(const std::string& filename);

}  // namespace qorva::common
