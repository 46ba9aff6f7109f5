#pragma once
// The command line: two text options, -id and -server, and help.

#include <string>
#include <string_view>
#include <vector>

namespace qorva::probe {

struct Options {
  std::string id;      // -id: node ID to use instead of the stored or generated one
  std::string server;  // -server: report URL
};

/// What parsing decided: go on with the options, or end the process with
/// `exitStatus` after writing `stderrText` (help: 0, a command-line error: 2).
struct CommandLine {
  bool proceed = true;
  Options options;
  int exitStatus = 0;
  std::string stderrText;
};

/// The usage text for program name `argv0`, five lines.
std::string usageText(std::string_view argv0);

/// Parses `args` (args[0] is the program name; an empty vector is a command
/// line without options). Options end at the first word that is not an
/// option, at a lone "-", or after "--"; leftover words are ignored.
CommandLine parseCommandLine(const std::vector<std::string_view>& args);

}  // namespace qorva::probe
