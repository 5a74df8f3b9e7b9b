#include "platform/http_server/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace veltrani::http::server {
namespace {

namespace fs = std::filesystem;

TEST(StaticFiles, ContentTypesFollowTheExactExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app.js", "text/javascript"},
      {"assets/APP.JS", "application/octet-stream"},
      {"a.b/noext", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"x.tar.woff2", "font/woff2"},
      {"font.ttf", "font/ttf"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(StaticFiles, SanitizeKeepsOrdinaryComponentsOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"a/b.js", "a/b.js"},
      {"//a///./b.js", "a/b.js"},
      {"", ""},
      {"./", ""},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"%2e%2e/x", "%2e%2e/x"},  // nothing is decoded
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_relative(c.in), c.out) << c.in;
}

class StaticDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("veltrani-static-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "site/assets");
    fs::create_directories(root / "outside");
    write(root / "site/index.html", "<html>");
    write(root / "site/assets/app.js", "app();");
    write(root / "outside/secret.txt", "secret");
    fs::create_symlink(root / "outside/secret.txt", root / "site/link.txt");
    fs::create_directory_symlink(root / "outside", root / "site/linkdir");
    fs::create_symlink("assets/app.js", root / "site/inner-link.js");
    ::mkfifo((root / "site/pipe").c_str(), 0600);
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
  fs::path root;
};

TEST_F(StaticDirTest, ServesFilesBeneathTheFolderAndNothingElse) {
  auto dir = StaticDir::open((root / "site").string());
  ASSERT_TRUE(dir.has_value());
  struct Case {
    const char* path;
    std::optional<std::string> body;
  } cases[] = {
      {"index.html", "<html>"},
      {"/assets//app.js", "app();"},
      {"assets/../../outside/secret.txt", std::nullopt},
      {"link.txt", std::nullopt},           // a link out of the folder
      {"linkdir/secret.txt", std::nullopt}, // a linked folder
      {"inner-link.js", std::nullopt},      // links are refused even within
      {"assets", std::nullopt},             // a folder is not a file
      {"pipe", std::nullopt},               // and neither is a FIFO (nor may it hang)
      {"missing.js", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = dir->read(c.path);
    EXPECT_EQ(got.has_value(), c.body.has_value()) << c.path;
    if (got && c.body) {
      EXPECT_EQ(*got, *c.body) << c.path;
    }
  }
  EXPECT_FALSE(StaticDir::open((root / "nowhere").string()).has_value());
}

}  // namespace
}  // namespace veltrani::http::server
