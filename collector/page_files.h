#pragma once
// The fleet page's files: which file of the web root a path names, and what
// it is served as. Nothing outside the web root is ever named.

#include <optional>
#include <string>
#include <string_view>

namespace qorva::collector {

class PageFiles {
 public:
  /// The files under `web_root` (symbolic links resolved). When it is not a
  /// directory, the page is "not installed": find() names nothing.
  explicit PageFiles(std::string web_root);

  bool installed() const { return !root_.empty(); }
  /// The web root as it was given, for messages.
  const std::string& given() const { return given_; }

  /// The regular file (at most 32 MiB) that the undecoded `path` names, "/"
  /// being /index.html, if it lies inside the web root. A path with a
  /// segment that starts with "." (a dotfile, ".", ".."), an empty segment
  /// or a back slash names nothing.
  std::optional<std::string> find(std::string_view path) const;

  /// The Content-Type of a file, by the extension of `path`.
  static const char* contentType(std::string_view path);

 private:
  std::string given_;
  std::string root_;  // resolved, without a trailing slash; empty if missing
};

/// The web root a binary uses when none is given: the build tree's web output
/// for a build-tree binary, else the installed one.
std::string defaultWebRoot();

}  // namespace qorva::collector
