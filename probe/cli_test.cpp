/*
 * Pins down the command line's exact behaviour: the usage text byte for byte, and for each
 * argument list the decision, exit status, options and error text. One table covers the syntax,
 * with the program name put in front of each row. Two further tests cover an empty argument vector
 * and values that are huge or not valid text.
 */
#include "probe/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorva::probe {
namespace {

// Written out apart from usageText, so a changed byte there fails here. It names "./qa", which
// must match the program name the table test passes.
const std::string kUsage =
    "Usage of ./qa:\n"
    "  -id string\n"
    "    \tNode ID (留空则自动生成)\n"
    "  -server string\n"
    "    \tServer Report URL\n";

TEST(UsageText, IsByteExact) { EXPECT_EQ(usageText("./qa"), kUsage); }

struct Case {
  const char* name;
  std::vector<std::string_view> args;  // after the program name
  bool proceed;
  int status;
  std::string id;
  std::string server;
  std::string stderrHead;  // text before the usage block; "" for help
};

TEST(ParseCommandLine, Table) {
  // In the "value '--'" row the word is consumed as the value of -id before the loop could see it
  // as the end of options. In "-i=d" the name is cut at '=' to "i", so the error is an undefined
  // flag and not bad syntax.
  const Case cases[] = {
      {"no arguments", {}, true, 0, "", "", ""},
      {"both options, one dash",
       {"-id", "n1", "-server", "http://h/"},
       true,
       0,
       "n1",
       "http://h/",
       ""},
      {"two dashes and attached values",
       {"--id=n1", "--server=http://h/"},
       true,
       0,
       "n1",
       "http://h/",
       ""},
      {"attached empty value", {"-server="}, true, 0, "", "", ""},
      {"value holding '='", {"-server=http://h/?a=b"}, true, 0, "", "http://h/?a=b", ""},
      {"last one wins", {"-server", "a", "-server", "b"}, true, 0, "", "b", ""},
      {"value that looks like an option",
       {"-id", "-server", "http://h/"},
       true,
       0,
       "-server",
       "",
       ""},
      {"value '--'", {"-id", "--"}, true, 0, "--", "", ""},
      {"value with blanks kept", {"-id", "  x  "}, true, 0, "  x  ", "", ""},
      {"positional word stops parsing", {"word", "-server", "x"}, true, 0, "", "", ""},
      {"lone dash stops parsing", {"-", "-server", "x"}, true, 0, "", "", ""},
      {"double dash is consumed", {"--", "-server", "x"}, true, 0, "", "", ""},
      {"unknown words after the options", {"-id", "a", "b", "-x"}, true, 0, "a", "", ""},
      {"-h", {"-h"}, false, 0, "", "", ""},
      {"--help", {"--help"}, false, 0, "", "", ""},
      {"-help with attached value", {"-help=1"}, false, 0, "", "", ""},
      {"--h=", {"--h="}, false, 0, "", "", ""},
      {"help after an option", {"-id", "a", "-h"}, false, 0, "", "", ""},
      {"undefined flag", {"-x"}, false, 2, "", "", "flag provided but not defined: -x\n"},
      {"names are case-sensitive",
       {"-ID", "a"},
       false,
       2,
       "",
       "",
       "flag provided but not defined: -ID\n"},
      {"undefined with value",
       {"--Server=x"},
       false,
       2,
       "",
       "",
       "flag provided but not defined: -Server\n"},
      {"missing argument", {"-server"}, false, 2, "", "", "flag needs an argument: -server\n"},
      {"missing argument, two dashes", {"--id"}, false, 2, "", "", "flag needs an argument: -id\n"},
      {"three dashes", {"---server", "x"}, false, 2, "", "", "bad flag syntax: ---server\n"},
      {"dash equals", {"-=x"}, false, 2, "", "", "bad flag syntax: -=x\n"},
      {"double dash equals", {"--=x"}, false, 2, "", "", "bad flag syntax: --=x\n"},
      {"name starting with '=' after one char is fine",
       {"-i=d"},
       false,
       2,
       "",
       "",
       "flag provided but not defined: -i\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> args{"./qa"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CommandLine got = parseCommandLine(args);
    EXPECT_EQ(got.proceed, c.proceed);
    EXPECT_EQ(got.exitStatus, c.status);
    // Options are compared only when parsing says to go on. After "-id a -h" the result still
    // holds id "a", though its row lists an empty id.
    if (c.proceed) {
      EXPECT_EQ(got.options.id, c.id);
      EXPECT_EQ(got.options.server, c.server);
      EXPECT_EQ(got.stderrText, "");
    } else {
      EXPECT_EQ(got.stderrText, c.stderrHead + kUsage);
    }
  }
}

// With no program name either, parsing must not touch args[0].
TEST(ParseCommandLine, EmptyArgumentVectorHasNoOptions) {
  const CommandLine got = parseCommandLine({});
  EXPECT_TRUE(got.proceed);
  EXPECT_EQ(got.options.server, "");
}

TEST(ParseCommandLine, OddBytesPassThroughUnchanged) {
  const std::string big(1 << 20, 'x');
  // The explicit length is the full five bytes; 0xC3 followed by '(' is not valid UTF-8.
  const std::string odd("\xff\x01\n\xc3(", 5);
  // The arguments are views, but the options own copies of the bytes.
  const CommandLine got = parseCommandLine({"qa", "-id", big, "-server", odd});
  ASSERT_TRUE(got.proceed);
  EXPECT_EQ(got.options.id, big);
  EXPECT_EQ(got.options.server, odd);
  // The length of 4 carries the NUL past the C-string constructor, so it becomes part of the flag
  // name.
  const std::string undefinedName("-\xff\x00y", 4);
  const CommandLine bad = parseCommandLine({"qa", undefinedName});
  EXPECT_EQ(bad.exitStatus, 2);
  // 32 bytes of message up to and including the dash, plus the three bytes of the name, make 35.
  EXPECT_EQ(bad.stderrText.substr(0, 35),
            std::string("flag provided but not defined: -\xff\x00y", 35));
}

}  // namespace
}  // namespace qorva::probe
