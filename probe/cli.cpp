/*
 * Turns the argument words into options to run with, or into a text and status to exit with; it
 * neither prints nor exits itself. parseCommandLine walks the words once and returns early on help
 * or an error, and both of those texts end with usageText.
 */
#include "probe/cli.h"

namespace qorva::probe {

std::string usageText(std::string_view argv0) {
  std::string text = "Usage of ";
  text += argv0;
  text += ":\n";
  text += "  -id string\n    \tNode ID (留空则自动生成)\n";
  text += "  -server string\n    \tServer Report URL\n";
  return text;
}

namespace {

CommandLine failure(std::string_view argv0, std::string message) {
  CommandLine out;
  out.proceed = false;
  out.exitStatus = 2;
  out.stderrText = std::move(message);
  out.stderrText += '\n';
  out.stderrText += usageText(argv0);
  return out;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine out;
  const std::string_view argv0 = args.empty() ? std::string_view{} : args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The length check also makes arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;

    std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return failure(argv0, "bad flag syntax: " + std::string(arg));
    }
    std::string_view name = rest;
    bool hasValue = false;
    std::string_view value;
    if (const auto eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      hasValue = true;
    }

    std::string* target = nullptr;
    if (name == "id") {
      target = &out.options.id;
    } else if (name == "server") {
      target = &out.options.server;
    } else if (name == "help" || name == "h") {
      out.proceed = false;
      out.exitStatus = 0;
      out.stderrText = usageText(argv0);
      return out;
    } else {
      return failure(argv0, "flag provided but not defined: -" + std::string(name));
    }

    // Tells "-server=", an empty value, from "-server", which needs the next word.
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        return failure(argv0, "flag needs an argument: -" + std::string(name));
      }
      // Taken whatever it looks like, so "-id -server" sets id to "-server"; the increment keeps
      // the loop from parsing it again.
      value = args[++i];
    }
    target->assign(value);
  }
  return out;
}

}  // namespace qorva::probe
