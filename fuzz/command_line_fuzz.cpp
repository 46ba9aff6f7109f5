// The command-line parser: the input cut at NUL bytes is argv. Parsing
// never fails to decide; help ends with status 0 and the usage text, an
// error with status 2, a message line and the usage text.

#include <string>

#include "fuzz_check.h"
#include "probe/cli.h"

using namespace qorva;

namespace {

// True when `value` is one of the words, or the part after the first "="
// of one of them.
bool cameFromArgs(std::string_view value, const std::vector<std::string_view>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == value) return true;
    const std::size_t eq = args[i].find('=');
    if (eq != std::string_view::npos && args[i].substr(eq + 1) == value) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> args = fuzz::splitAtNul(fuzz::asText(data, size));
  if (size == 0) args.clear();  // also the empty argv

  const probe::CommandLine cl = probe::parseCommandLine(args);
  const std::string usage = probe::usageText(args.empty() ? std::string_view{} : args[0]);
  if (cl.proceed) {
    FUZZ_CHECK(cl.exitStatus == 0);
    FUZZ_CHECK(cl.stderrText.empty());
    if (!cl.options.id.empty()) FUZZ_CHECK(cameFromArgs(cl.options.id, args));
    if (!cl.options.server.empty()) FUZZ_CHECK(cameFromArgs(cl.options.server, args));
    return 0;
  }
  FUZZ_CHECK(cl.exitStatus == 0 || cl.exitStatus == 2);
  if (cl.exitStatus == 0) {
    FUZZ_CHECK(cl.stderrText == usage);
  } else {
    FUZZ_CHECK(cl.stderrText.ends_with("\n" + usage));
    const std::string_view message =
        std::string_view(cl.stderrText).substr(0, cl.stderrText.size() - usage.size() - 1);
    FUZZ_CHECK(message.rfind("bad flag syntax: ", 0) == 0 ||
               message.rfind("flag provided but not defined: -", 0) == 0 ||
               message.rfind("flag needs an argument: -", 0) == 0);
  }
  return 0;
}
