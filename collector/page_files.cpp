#include "collector/page_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/percent.h"

namespace qorva::collector {

PageFiles::PageFiles(std::string web_root) : given_(std::move(web_root)) {
  char resolved[PATH_MAX];
  struct stat st {};
  if (::realpath(given_.c_str(), resolved) != nullptr && ::stat(resolved, &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    root_ = resolved;
    if (root_ == "/") root_.clear();
  }
}

std::optional<std::string> PageFiles::find(std::string_view url) const {
  if (root_.empty()) return std::nullopt;
  std::optional<std::string> path = percentDecode(url);
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  if (*path == "/") *path = "/index.html";
  // No segment that starts with "." (".", "..", a dotfile such as .env or
  // .git), no back slash, no empty segment.
  for (std::size_t pos = 1; pos <= path->size();) {
    std::size_t end = path->find('/', pos);
    if (end == std::string::npos) end = path->size();
    std::string_view seg = std::string_view(*path).substr(pos, end - pos);
    if (seg.empty() || seg.front() == '.' || seg.find('\\') != std::string_view::npos)
      return std::nullopt;
    pos = end + 1;
  }
  std::string full = root_ + *path;
  char resolved[PATH_MAX];
  struct stat st {};
  if (::realpath(full.c_str(), resolved) == nullptr ||
      std::string_view(resolved).substr(0, root_.size() + 1) != root_ + "/" ||
      ::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 32 * 1024 * 1024) {
    return std::nullopt;
  }
  return std::string(resolved);
}

const char* PageFiles::contentType(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  struct Type {
    std::string_view ext;
    const char* type;
  };
  static constexpr Type types[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const Type& t : types) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

std::string defaultWebRoot() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string_view exe(self, static_cast<std::size_t>(n));
    std::string_view build(QORVA_BUILD_WEB_ROOT);
    std::string_view build_dir = build.substr(0, build.rfind('/'));
    if (exe.substr(0, exe.rfind('/')) == build_dir) return std::string(build);
  }
  return QORVA_INSTALLED_WEB_ROOT;
}

}  // namespace qorva::collector
