/*
 * Checks the JSON encoder in two ways. Table cases pin the exact text of numbers, strings and
 * whole records, including records whose size falls on both sides of the encoder's switch from
 * stack to heap. The fixture tests then hand large random samples to node through a file, one item
 * per line, and compare the lines that come back by index. That comparison works only while both
 * sides keep one line per item and write doubles as the same 16 hex digits. Seeded generators
 * supply the samples.
 */
#include "probe/report.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "testing/testing.h"

// Handed to posix_spawn so that node runs with the environment of the test process.
extern char** environ;

namespace qorva::probe {
namespace {

// Starts from an empty string, so the result is exactly what one appendNumber call adds.
std::string number(double v) {
  std::string out;
  appendNumber(out, v);
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

// The bit pattern as 16 zero-padded digits, plus the terminating NUL in the buffer: 1.0 gives
// "3ff0000000000000". Unlike a comparison with ==, it tells -0 from +0. The node scripts read and
// write the same form, so width and lower case must stay as they are.
std::string hexBits(double v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return buf;
}

// Hex keeps a node ID that contains spaces, newlines or control bytes in one piece within a
// space-separated result line. The digits must be lower case to equal what node's toString('hex')
// prints.
std::string hexBytes(std::string_view s) {
  std::string out;
  ascii::appendHex(out, s);
  return out;
}

// ---------------------------------------------------------------------------
// Table cases

TEST(AppendNumber, Layout) {
  struct Case {
    double v;
    const char* want;
  };
  // The layout follows from k digits and the decimal point position n. For 1e20, k is 1 and n is
  // 21, so 20 zeros follow the digit; 1e21 has n = 22 and takes the exponent form. At the small
  // end 0.0000015 has n = -5 and gets five zeros after the point, while 1e-7 has n = -6 and
  // becomes "1e-7".
  const Case cases[] = {
      {12.5, "12.5"},
      {50, "50"},
      {100, "100"},
      {0, "0"},
      {-0.0, "0"},
      {100.0 / 3, "33.333333333333336"},
      {77.77777777777779, "77.77777777777779"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.1, "0.1"},
      {-12.5, "-12.5"},
      // Positional down to 1e-6, exponent form below.
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {-0.000001, "-0.000001"},
      {0.0000001, "1e-7"},
      {-0.0000001, "-1e-7"},
      {0.00000045, "4.5e-7"},
      {0.00000000045, "4.5e-10"},
      {9.99999999999999e-7, "9.99999999999999e-7"},
      {1.23e-18, "1.23e-18"},
      // Positional below 1e21, exponent form from there.
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e21, "1.5e+21"},
      {1e300, "1e+300"},
      {9007199254740992.0, "9007199254740992"},
      {1e16, "10000000000000000"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      // Extremes; 5e-324 also needs the nearer of two one-digit candidates.
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(number(c.v), c.want);
  }
}

// No separator is added between calls: "4.5e-7" followed by "1" reads "4.5e-71". Punctuation is up
// to the caller.
TEST(AppendNumber, AppendsToExistingText) {
  std::string out = "x=";
  appendNumber(out, 4.5e-7);
  appendNumber(out, 1);
  EXPECT_EQ(out, "x=4.5e-71");
}

TEST(AppendString, EscapeTable) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;  // between the quotes
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"empty", ""sv, ""sv},
      {"plain", "Node-1a2b3c4d"sv, "Node-1a2b3c4d"sv},
      {"html", "a<b>&c"sv, R"(a\u003cb\u003e\u0026c)"sv},
      {"quote and backslash", "a\"b\\c"sv, R"(a\"b\\c)"sv},
      {"tab, LF, 0x01", "a\tb\nc\x01"sv, R"(a\tb\nc\u0001)"sv},
      {"short escapes", "\b\f\r"sv, R"(\b\f\r)"sv},
      {"NUL and 0x1f", "\0\x1f"sv, R"(\u0000\u001f)"sv},
      {"DEL and slash unchanged", "/\x7f~ "sv, "/\x7f~ "sv},
      {"two-byte e acute", "caf\xc3\xa9"sv, "caf\xc3\xa9"sv},
      {"lowest two-byte", "\xc2\x80"sv, "\xc2\x80"sv},
      {"U+2028", "a\xe2\x80\xa8z"sv, R"(a\u2028z)"sv},
      {"U+2029", "\xe2\x80\xa9"sv, R"(\u2029)"sv},
      {"U+2027 unchanged", "\xe2\x80\xa7"sv, "\xe2\x80\xa7"sv},
      {"U+D7FF, U+E000, U+FFFF unchanged", "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"sv,
       "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"sv},
      {"four-byte emoji", "\xf0\x9f\x98\x80"sv, "\xf0\x9f\x98\x80"sv},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
      {"lone 0xFF",
       "a\xff"
       "b"sv,
       R"(a\ufffdb)"sv},
      {"stray continuation",
       "\x80"
       "a\xbf"sv,
       R"(\ufffda\ufffd)"sv},
      {"truncated three-byte then x", "\xe2\x82x"sv, R"(\ufffd\ufffdx)"sv},
      {"truncated at end", "\xf0\x9f\x98"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"truncated before a valid sequence", "\xe2\xc3\xa9"sv, "\\ufffd\xc3\xa9"sv},
      {"overlong C0 80", "\xc0\x80"sv, R"(\ufffd\ufffd)"sv},
      {"overlong C1 BF", "\xc1\xbf"sv, R"(\ufffd\ufffd)"sv},
      {"overlong E0 80 80", "\xe0\x80\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"overlong F0 80 80 80", "\xf0\x80\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
      {"surrogate ED A0 80", "\xed\xa0\x80"sv, R"(\ufffd\ufffd\ufffd)"sv},
      {"beyond U+10FFFF F4 90 80 80", "\xf4\x90\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
      {"F5 lead", "\xf5\x80\x80\x80"sv, R"(\ufffd\ufffd\ufffd\ufffd)"sv},
      {"invalid lead then newline", "\xfe\n"sv, R"(\ufffd\n)"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.in), "\"" + std::string(c.want) + "\"");
  }
}

// The 111 bytes are 83 of keys and punctuation plus 28 of values: 15 for the quoted node ID, 4 for
// 12.5, 2 for 50, 4 for 3600 and one for each of the three zeros.
TEST(EncodeReport, ExampleRecordIsExactly111Bytes) {
  ReportData r;
  r.NodeID = "Node-1a2b3c4d";
  r.CPUUsage = 12.5;
  r.MemUsage = 50;
  r.DiskUsage = 0;
  r.NetIn = 0;
  r.NetOut = 0;
  r.Uptime = 3600;
  const std::string body = encodeReport(r);
  EXPECT_EQ(body, R"({"node_id":"Node-1a2b3c4d","cpu_usage":12.5,"mem_usage":50,"disk_usage":0,)"
                  R"("net_in":0,"net_out":0,"uptime":3600})");
  EXPECT_EQ(body.size(), 111u);
}

TEST(EncodeReport, Extremes) {
  struct Case {
    const char* name;
    ReportData r;
    const char* want;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The records are filled by position, so these initialisers depend on the field order of
  // ReportData. The largest counter has 20 digits, the full width that the encoder reserves for an
  // unsigned number.
  const Case cases[] = {
      {"empty record", ReportData{},
       R"({"node_id":"","cpu_usage":0,"mem_usage":0,"disk_usage":0,"net_in":0,"net_out":0,"uptime":0})"},
      {"largest counters, exponent and escapes",
       ReportData{"<id>\n\xff", 100, 0.00000045, 77.77777777777779, kMax, kMax, kMax},
       R"({"node_id":"\u003cid\u003e\n\ufffd","cpu_usage":100,"mem_usage":4.5e-7,)"
       R"("disk_usage":77.77777777777779,"net_in":18446744073709551615,)"
       R"("net_out":18446744073709551615,"uptime":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeReport(c.r), c.want);
  }
}

// The record is written into a buffer sized for its longest form, on the
// stack for node IDs up to a few dozen bytes and on the heap beyond: node IDs
// of the bytes that grow most ("<" becomes six), on both sides of that
// switch, with the longest number texts.
TEST(EncodeReport, LongestFieldsFitTheBuffer) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // One long text for each of three layouts: leading zeros after the point (25 bytes), exponent
  // form (24) and whole number (22), all with a sign. Each has to fit the 32 bytes reserved per
  // number.
  const double numbers[] = {-0.0000012345678901234567, -1.2345678901234567e-300,
                            -123456789012345680000.0};
  std::string numberTexts[3];
  for (int i = 0; i < 3; ++i) appendNumber(numberTexts[i], numbers[i]);
  // The texts are pinned before they serve as expected values below. The second literal ends in
  // 567 but prints as 568, because the shortest round-trip digits are those closest to the stored
  // double.
  EXPECT_EQ(numberTexts[0], "-0.0000012345678901234567");
  EXPECT_EQ(numberTexts[1], "-1.2345678901234568e-300");
  EXPECT_EQ(numberTexts[2], "-123456789012345680000");
  // The encoder reserves 284 + 6n bytes and has 512 on the stack. At n = 38 that is exactly 512
  // and still fits; n = 39 needs 518 and is the first length to go to the heap.
  for (const std::size_t n : {0, 36, 37, 38, 39, 40, 41, 100, 70000}) {
    SCOPED_TRACE(n);
    const ReportData r{std::string(n, '<'), numbers[0], numbers[1], numbers[2], kMax, kMax, kMax};
    std::string id;
    for (std::size_t i = 0; i < n; ++i) id += "\\u003c";
    EXPECT_EQ(encodeReport(r),
              R"({"node_id":")" + id + R"(","cpu_usage":)" + numberTexts[0] + R"(,"mem_usage":)" +
                  numberTexts[1] + R"(,"disk_usage":)" + numberTexts[2] +
                  R"(,"net_in":18446744073709551615,)" +
                  R"("net_out":18446744073709551615,"uptime":18446744073709551615})");
  }
}

// ---------------------------------------------------------------------------
// Against ECMAScript itself: node prints Number::toString and parses JSON.

std::optional<std::string> findOnPath(const char* name) {
  // The search is done here because posix_spawn, unlike posix_spawnp, takes a path and does not
  // look through PATH.
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH, as between the colons of "/usr/bin::/bin", stands for the current
    // directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // The file type is tested as well as the permission, since a directory called "node" can also
    // pass the X_OK check.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// A directory of its own for one test's files, removed afterwards.
class EcmaScriptReference : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = findOnPath("node");
    if (!found)
      QORVA_MISSING_PRECONDITION("node (ECMAScript reference) not found on PATH; install nodejs");
    node_ = *found;
  }

  // Runs `node -e script in out` once and returns the lines it wrote to `out`.
  std::vector<std::string> runNode(const std::string& script, const std::string& input) {
    const std::string in = dir_ / "in.txt";
    const std::string out = dir_ / "out.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node is started.
    std::ofstream(in, std::ios::binary) << input;
    // With -e the script text does not appear in process.argv, which holds the node path followed
    // by the two file names. That is why the scripts take their paths from slice(1).
    std::vector<std::string> args = {node_, "-e", script, in, out};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not be changed or destroyed before
    // the spawn call returns. The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself rather than setting errno. On failure there is
    // no child to wait for, so the function leaves with an empty list.
    const int rc = ::posix_spawn(&pid, node_.c_str(), nullptr, nullptr, argv.data(), environ);
    EXPECT_EQ(rc, 0) << "posix_spawn node";
    if (rc != 0) return {};
    int status = 0;
    // A signal can interrupt the wait; without the retry, the status would be examined before node
    // has finished.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node failed, status " << status;
    std::vector<std::string> lines;
    std::ifstream result(out, std::ios::binary);
    // getline drops each newline, and the one that ends the file adds no empty line, so entry i
    // answers input line i.
    for (std::string line; std::getline(result, line);) lines.push_back(line);
    return lines;
  }

  std::string node_;
  testing::TempDir dir_;
};

// Random finite doubles: raw bit patterns, and values crowding the places
// where the layout changes (1e-7/1e-6, 1e20/1e21), the exact-integer limit
// 2^53 and the subnormal/normal edges.
std::vector<double> numberSamples() {
  // A fixed seed makes the raw 64-bit draws the same on every run, so a mismatch can be
  // reproduced.
  std::mt19937_64 rng(0x51a7e5eedULL);
  std::vector<double> out;
  // Drops infinities and NaN, for which the encoder writes null. They do turn up: about one random
  // pattern in 2048 has all exponent bits set, and steps or factors applied to DBL_MAX can
  // overflow.
  auto add = [&](double v) {
    if (std::isfinite(v)) out.push_back(v);
  };

  // Any finite double.
  while (out.size() < 40000) add(std::bit_cast<double>(rng()));

  // Neighbours (a few hundred ulps either way) and log-uniform values within
  // a factor of ten of each limit, both signs.
  const double limits[] = {1e-7, 1e-6, 1e-5, 1,      1e15,    1e16,   1e17,
                           1e20, 1e21, 1e22, 0x1p53, DBL_MIN, 5e-324, DBL_MAX};
  std::uniform_int_distribution<std::int64_t> ulps(-300, 300);
  std::uniform_real_distribution<double> decade(-1, 1);
  for (double limit : limits) {
    // For positive doubles, adding one to the bit pattern gives the next larger value, so an
    // offset of up to 300 is a distance in representable values.
    const auto bits = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(limit));
    for (int i = 0; i < 2000; ++i) {
      const auto b = bits + ulps(rng);
      // 5e-324 has the bit pattern 1, so an offset of -300 leads to -299. Such results are taken
      // as zero; the signed type is what makes them detectable.
      const double v = b < 0 ? 0.0 : std::bit_cast<double>(static_cast<std::uint64_t>(b));
      add(i % 2 ? -v : v);
      const double scaled = limit * std::pow(10.0, decade(rng));
      add(i % 2 ? -scaled : scaled);
    }
  }

  // Whole numbers around 2^53 and up to 2^64 (the byte-rate range).
  std::uniform_int_distribution<std::int64_t> near(-1000000, 1000000);
  for (int i = 0; i < 5000; ++i) {
    // From 2^53 upwards not every integer has a double: 2^53 + 1 converts to 2^53.
    add(static_cast<double>((std::int64_t{1} << 53) + near(rng)));
    add(static_cast<double>(rng()));
    // A shift of 0 to 63 bits spreads the values over all magnitudes instead of leaving nearly all
    // of them close to 2^64.
    add(static_cast<double>(rng() >> (rng() % 64)));
  }

  // Percentages as the readings compute them: part / whole × 100.
  std::uniform_int_distribution<std::uint64_t> count(0, 1ULL << 40);
  std::uniform_real_distribution<double> percent(0, 100);
  for (int i = 0; i < 5000; ++i) {
    // The added one keeps the divisor from being zero, both for the remainder and for the
    // division.
    const std::uint64_t whole = count(rng) + 1;
    add(static_cast<double>(count(rng) % whole) / static_cast<double>(whole) * 100);
    add(percent(rng));
  }
  add(0.0);
  add(-0.0);
  return out;
}

TEST_F(EcmaScriptReference, NumberLayoutMatchesEcmaScript) {
  const std::vector<double> values = numberSamples();
  std::string input;
  // 16 hex digits and a newline for each value.
  input.reserve(values.size() * 17);
  for (double v : values) input += hexBits(v) + "\n";

  // DataView writes and reads big-endian unless told otherwise, so the hex digits are stored in
  // the order hexBits printed them and come back as the same double. String() then gives the
  // reference text.
  const std::vector<std::string> got = runNode(R"JS(
    const fs = require('fs');
    const [inPath, outPath] = process.argv.slice(1);
    const dv = new DataView(new ArrayBuffer(8));
    const out = [];
    for (const h of fs.readFileSync(inPath, 'latin1').split('\n')) {
      if (h === '') continue;
      dv.setBigUint64(0, BigInt('0x' + h));
      out.push(String(dv.getFloat64(0)));
    }
    fs.writeFileSync(outPath, out.join('\n') + '\n');
  )JS",
                                               input);

  // Stops the test here on a short result, because the loop uses the index of values for got as
  // well.
  ASSERT_EQ(got.size(), values.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string ours = number(values[i]);
    // The increment sits in the condition so that every mismatch is counted, while only the first
    // 20 are printed.
    if (ours != got[i] && ++mismatches <= 20) {
      ADD_FAILURE() << "bits " << hexBits(values[i]) << ": ours \"" << ours << "\", ECMAScript \""
                    << got[i] << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << values.size() << " values";
}

// Random records whose node IDs mix every kind of character with invalid
// bytes: node's JSON.parse must accept each body and give back the seven keys
// in order, the node ID with each invalid byte turned into U+FFFD, and the
// very same doubles.
TEST_F(EcmaScriptReference, RecordsParseBackInEcmaScript) {
  using namespace std::string_view_literals;
  struct Piece {
    std::string_view in;
    std::string_view decoded;  // UTF-8 of what a JSON parser must read back
  };
  const std::string_view fffd = "\xef\xbf\xbd";
  // The pieces below hold views into these strings, so they have to be named variables that
  // outlive the table, not temporaries.
  const std::string fffd2 = std::string(fffd) + std::string(fffd);
  const std::string fffd3 = fffd2 + std::string(fffd);
  const std::string fffd4 = fffd3 + std::string(fffd);
  const std::string fffd2x = fffd2 + "x";
  // Each entry must decode the same whatever comes next to it, because pieces are joined at
  // random. So no entry may end in an unfinished sequence that a following "\x80" could continue;
  // the truncated E2 82 is closed by an x for this reason.
  const Piece pieces[] = {
      {"\""sv, "\""sv},
      {"\\"sv, "\\"sv},
      {"<"sv, "<"sv},
      {">"sv, ">"sv},
      {"&"sv, "&"sv},
      {"\x7f"sv, "\x7f"sv},
      {"\xc3\xa9"sv, "\xc3\xa9"sv},
      {"\xdf\xbf"sv, "\xdf\xbf"sv},
      {"\xe2\x80\xa8"sv, "\xe2\x80\xa8"sv},
      {"\xe2\x80\xa9"sv, "\xe2\x80\xa9"sv},
      {"\xef\xbf\xbf"sv, "\xef\xbf\xbf"sv},
      {"\xf0\x9f\x98\x80"sv, "\xf0\x9f\x98\x80"sv},
      {"\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv},
      {"\xff"sv, fffd},
      {"\x80"sv, fffd},
      {"\xc0\x80"sv, fffd2},
      {"\xed\xa0\x80"sv, fffd3},
      {"\xf4\x90\x80\x80"sv, fffd4},
      {"\xe2\x82x"sv, fffd2x},
  };
  // Every byte below 0x20 and a few plain letters join the pieces.
  std::vector<std::string> ascii;
  // The count-and-character constructor makes a string of length one even for NUL.
  for (int c = 0; c < 0x20; ++c) ascii.emplace_back(1, static_cast<char>(c));
  ascii.emplace_back("a");
  ascii.emplace_back("Z9-");

  std::mt19937_64 rng(0xc0ffee);
  const std::vector<double> doubles = numberSamples();
  constexpr int kRecords = 5000;
  std::vector<ReportData> records;
  std::vector<std::string> wantIDs;
  std::string input;
  for (int i = 0; i < kRecords; ++i) {
    ReportData r;
    std::string decoded;
    const int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) {
      // One draw covers both tables: with 19 pieces and 34 joiners, 0 to 18 picks a piece and 19
      // to 52 a joiner, 19 being the NUL string.
      const std::size_t k = rng() % (std::size(pieces) + ascii.size());
      if (k < std::size(pieces)) {
        r.NodeID += pieces[k].in;
        decoded += pieces[k].decoded;
      } else {
        r.NodeID += ascii[k - std::size(pieces)];
        decoded += ascii[k - std::size(pieces)];
      }
    }
    r.CPUUsage = doubles[rng() % doubles.size()];
    r.MemUsage = doubles[rng() % doubles.size()];
    r.DiskUsage = doubles[rng() % doubles.size()];
    // Full 64-bit values here, 24 bits for NetOut and 14 for Uptime, so short and long counters
    // both occur. The comparison below covers their keys but not their values; JSON.parse would
    // round those beyond 2^53.
    r.NetIn = rng();
    r.NetOut = rng() >> 40;
    r.Uptime = rng() >> 50;
    const std::string body = encodeReport(r);
    // Bodies are separated by newlines in the input, so a raw one inside a body would split it and
    // shift the results of the records after it.
    ASSERT_EQ(body.find('\n'), std::string::npos) << body;
    input += body + "\n";
    records.push_back(r);
    wantIDs.push_back(hexBytes(decoded));
  }

  // A body that fails to parse still yields a line, beginning with "error", which keeps later
  // results aligned with their records. Object.keys returns these names in the order they were
  // read, so the field order is checked too.
  const std::vector<std::string> got = runNode(R"JS(
    const fs = require('fs');
    const [inPath, outPath] = process.argv.slice(1);
    const dv = new DataView(new ArrayBuffer(8));
    const bits = (x) => { dv.setFloat64(0, x); return dv.getBigUint64(0).toString(16).padStart(16, '0'); };
    const out = [];
    for (const line of fs.readFileSync(inPath, 'utf8').split('\n')) {
      if (line === '') continue;
      try {
        const o = JSON.parse(line);
        out.push([Object.keys(o).join(','), Buffer.from(o.node_id, 'utf8').toString('hex'),
                  bits(o.cpu_usage), bits(o.mem_usage), bits(o.disk_usage)].join(' '));
      } catch (e) {
        out.push('error ' + e.message);
      }
    }
    fs.writeFileSync(outPath, out.join('\n') + '\n');
  )JS",
                                               input);

  ASSERT_EQ(got.size(), records.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ReportData& r = records[i];
    auto same = [](double v) { return hexBits(v == 0 ? 0.0 : v); };  // "0" reads back as +0
    const std::string want = "node_id,cpu_usage,mem_usage,disk_usage,net_in,net_out,uptime " +
                             wantIDs[i] + " " + same(r.CPUUsage) + " " + same(r.MemUsage) + " " +
                             same(r.DiskUsage);
    if (got[i] != want && ++mismatches <= 20) {
      ADD_FAILURE() << "body " << encodeReport(r) << "\n  node: " << got[i] << "\n  want: " << want;
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << records.size() << " records";
}

}  // namespace
}  // namespace qorva::probe
