#include "collector/page_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qorva::collector {
namespace {

namespace fs = std::filesystem;

// A web root with a page, a sub-directory, a symbolic link out of the root
// and a secret beside the root.
class PageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorva-page-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    fs::create_directories(dir_ / "web/assets");
    write(dir_ / "web/index.html");
    write(dir_ / "web/assets/app.js");
    fs::create_directories(dir_ / "web/.git");
    write(dir_ / "web/.git/config");
    write(dir_ / "web/.env");
    write(dir_ / "web/assets/.x");
    write(dir_ / "secret.txt");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "web/out.txt");
    fs::create_symlink(dir_ / "web/index.html", dir_ / "web/in.html");
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void write(const fs::path& p) { std::ofstream(p) << "x"; }
  std::string web() const { return (dir_ / "web").string(); }

  fs::path dir_;
};

TEST_F(PageFilesTest, OnlyRegularFilesInsideTheRoot) {
  PageFiles files(web());
  ASSERT_TRUE(files.installed());
  struct Case {
    const char* path;
    const char* file;  // relative to the root; nullptr: nothing
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/assets/%61pp.js", "assets/app.js"},
      {"/in.html", "index.html"},
      {"/assets", nullptr},
      {"/out.txt", nullptr},
      {"/../secret.txt", nullptr},
      {"/%2e%2e/secret.txt", nullptr},
      {"/assets/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"/.env", nullptr},
      {"/%2eenv", nullptr},
      {"/.git/config", nullptr},
      {"/assets/.x", nullptr},
      {"/assets/%2Ex", nullptr},
      {"//index.html", nullptr},
      {"/assets/", nullptr},
      {"/assets\\app.js", nullptr},
      {"/index.html%00", nullptr},
      {"/%zz", nullptr},
      {"index.html", nullptr},
      {"", nullptr},
      {"/missing.html", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = files.find(c.path);
    if (c.file == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.path;
    } else {
      EXPECT_EQ(got, (dir_ / "web" / c.file).string()) << c.path;
    }
  }
}

TEST_F(PageFilesTest, AMissingRootServesNothing) {
  for (std::string root : {(dir_ / "none").string(), (dir_ / "secret.txt").string()}) {
    PageFiles files(root);
    EXPECT_FALSE(files.installed()) << root;
    EXPECT_EQ(files.given(), root);
    EXPECT_EQ(files.find("/"), std::nullopt) << root;
  }
}

TEST(PageFilesType, ByExtension) {
  EXPECT_STREQ(PageFiles::contentType("/index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(PageFiles::contentType("/a.b/app.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(PageFiles::contentType("/uplot.css"), "text/css; charset=utf-8");
  EXPECT_STREQ(PageFiles::contentType("/README"), "application/octet-stream");
  EXPECT_STREQ(PageFiles::contentType("/x.HTML"), "application/octet-stream");
}

}  // namespace
}  // namespace qorva::collector
