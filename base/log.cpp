#include "base/log.h"

#include <unistd.h>

#include <string>

#include "base/fd.h"

namespace qorva {

void logLine(std::string_view program, std::string_view text) {
  std::string line;
  line.reserve(program.size() + text.size() + 3);
  line += program;
  line += ": ";
  line += text;
  line += '\n';
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace qorva
