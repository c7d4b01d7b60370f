// The file server in process: what it answers for names below and beyond its root, and the file
// region it hands the server to stream.

#include "http/file_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/support.h"

namespace tamri::http {
namespace {

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("data.json", R"({"a": 1})");
    root_.WriteFile("digits.txt", "0123456789abcdefghij");
    root_.WriteFile("sub/readme.txt", "hi\n");
    root_.WriteFile("site/index.html", "<p>index</p>");
    outside_.WriteFile("secret.db", "secret");
    std::filesystem::create_directory_symlink(outside_.path(), root_.Join("dirlink"));
    std::filesystem::create_symlink(outside_.Join("secret.db"), root_.Join("filelink.db"));
    // An index that is a link out of the root is not served either.
    std::filesystem::create_directory(root_.Join("linked"));
    std::filesystem::create_symlink(outside_.Join("secret.db"), root_.Join("linked/index.html"));
  }

  Response Get(const std::string& path, HeaderMap headers = {}) {
    Request req;
    req.method = "GET";
    req.path = req.raw_path = path;
    req.headers = std::move(headers);
    Response w;
    FileServerHandler(root_.path(), "/static/")(req, w);
    return w;
  }

  // The bytes a reply sends: its text, or its whole file region read from disk.
  static std::string Sent(const Response& w) {
    if (!w.file) return w.body;
    std::string out(static_cast<size_t>(w.file->length()), '\0');
    EXPECT_EQ(w.file->Read(0, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    return out;
  }

  testing::TempDir root_, outside_;
};

TEST_F(FileServerTest, FilesAreHandedOverAsRegionsNotCopies) {
  Response whole = Get("/static/digits.txt");
  EXPECT_EQ(whole.status, 200);
  ASSERT_NE(whole.file, nullptr);
  EXPECT_TRUE(whole.body.empty());
  EXPECT_EQ(Sent(whole), "0123456789abcdefghij");
  EXPECT_EQ(whole.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.GetHeader("X-Content-Type-Options"), "nosniff");

  Response part = Get("/static/digits.txt", {{"Range", "bytes=10-14"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.GetHeader("Content-Range"), "bytes 10-14/20");
  EXPECT_EQ(Sent(part), "abcde");
  // Reads past the region's end stop at it.
  char buf[16];
  EXPECT_EQ(part.file->Read(3, buf, sizeof buf), 2);
  EXPECT_EQ(part.file->Read(5, buf, sizeof buf), 0);

  Response index = Get("/static/site/");
  EXPECT_EQ(Sent(index), "<p>index</p>");
  EXPECT_EQ(index.GetHeader("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(FileServerTest, NamesBeyondTheRootOrTheSystemAreNotFound) {
  std::string too_deep;
  while (too_deep.size() <= 4096) too_deep += "/abcdefgh";
  const std::string cases[] = {
      std::string("/static/data.json\0.html", 23),  // a NUL must not cut the name short
      "/static/dirlink/secret.db",
      "/static/filelink.db",
      "/static/linked/",
      "/static/sub/",  // a directory without index.html is never listed
      "/static/" + std::string(300, 'a'),
      "/static" + too_deep,
  };
  for (const auto& path : cases) {
    Response w = Get(path);
    EXPECT_EQ(w.status, 404) << path.substr(0, 40);
    EXPECT_EQ(w.file, nullptr) << path.substr(0, 40);
    EXPECT_EQ(w.body, "404 page not found\n") << path.substr(0, 40);
  }
  // The web UI's view of the same root.
  EXPECT_TRUE(ExistsUnderRoot(root_.path(), "/data.json"));
  EXPECT_TRUE(ExistsUnderRoot(root_.path(), "/sub"));
  for (const auto& path : {std::string("/data.json\0.html", 16), std::string("/dirlink"),
                           std::string("/filelink.db"), std::string("/missing")}) {
    EXPECT_FALSE(ExistsUnderRoot(root_.path(), path)) << path;
  }
}

}  // namespace
}  // namespace tamri::http
