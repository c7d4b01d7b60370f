// File serving and request bodies from outside, against the real tamrid: static and web-UI files
// stay inside their roots, carry no guessable type, stream from disk, and a hostile request body
// is refused without harm.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "tests/support/support.h"

namespace tamri {
namespace {

using namespace std::chrono_literals;
using testing::HeaderOf;
using testing::Service;

class FilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = Service::Start().release();
    ASSERT_NE(svc_, nullptr);
    const auto& d = svc_->dir();
    d.WriteFile("static/data.json", R"({"a": 1})");
    d.WriteFile("static/sub/readme.txt", "hi\n");
    d.WriteFile("web-ui/index.html", "<!doctype html><title>ui</title>");
    d.WriteFile("web-ui/app.js", "console.log(1)");
    d.WriteFile("web-ui/sub/readme.txt", "hi\n");
    d.WriteFile("outside/secret.db", "sealed bytes");
    std::filesystem::create_directory_symlink(d.Join("outside"), d.Join("web-ui/dirlink"));
    std::filesystem::create_symlink(d.Join("outside/secret.db"), d.Join("web-ui/filelink.db"));
    std::filesystem::create_directory_symlink(d.Join("outside"), d.Join("static/dirlink"));
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  static Service* svc_;
};
Service* FilesTest::svc_ = nullptr;

TEST_F(FilesTest, PathsThatLeaveTheRootHoldNulOrAreTooLongAreNotFound) {
  ASSERT_NE(svc_, nullptr);
  const auto key = Service::Auth();
  const std::string long_name(300, 'a');  // over NAME_MAX
  std::string long_path;                  // over PATH_MAX
  while (long_path.size() < 5000) long_path += "/abcdefgh";
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      // A NUL byte must not cut the name short and let the tail pick the type.
      {"/static/data.json%00.html", 404},
      {"/data.json%00.html", 404},
      {"/app.js%00.html", 404},
      // Links out of a root and directory listings.
      {"/dirlink/secret.db", 404},
      {"/dirlink/", 404},
      {"/filelink.db", 404},
      {"/sub/", 404},
      {"/static/dirlink/secret.db", 404},
      {"/static/sub/", 404},
      // Names the system cannot hold.
      {"/static/" + long_name, 404},
      {"/static" + long_path, 404},
      {"/" + long_name, 404},
  };
  for (const auto& c : cases) {
    auto r = svc_->client().Get(c.path, key);
    EXPECT_EQ(r.status, c.status) << c.path.substr(0, 60) << ": " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.find("sealed bytes"), std::string::npos) << c.path;
    EXPECT_EQ(r.body.find("<a href"), std::string::npos) << c.path;  // no listing
    EXPECT_NE(HeaderOf(r, "Content-Type"), "text/html; charset=utf-8") << c.path;
  }
  // What the roots do hold is still served, with no room for type guessing.
  struct Served {
    std::string path;
    std::string body, type;
  } served[] = {
      {"/static/data.json", R"({"a": 1})", "application/json"},
      {"/static/sub/readme.txt", "hi\n", "text/plain; charset=utf-8"},
      {"/", "<!doctype html><title>ui</title>", "text/html; charset=utf-8"},
      {"/app.js", "console.log(1)", "text/javascript; charset=utf-8"},
      {"/sub/readme.txt", "hi\n", "text/plain; charset=utf-8"},
  };
  for (const auto& s : served) {
    auto r = svc_->client().Get(s.path, key);
    EXPECT_EQ(r.status, 200) << s.path;
    EXPECT_EQ(r.body, s.body) << s.path;
    EXPECT_EQ(HeaderOf(r, "Content-Type"), s.type) << s.path;
    EXPECT_EQ(HeaderOf(r, "X-Content-Type-Options"), "nosniff") << s.path;
  }
}

TEST_F(FilesTest, ADeeplyNestedBodyIsRefusedAndTheServiceStaysUp) {
  ASSERT_NE(svc_, nullptr);
  const std::string deep =
      R"({"match": )" + std::string(150000, '[') + std::string(150000, ']') + "}";
  for (const char* path : {"/api/v1/graph/query", "/api/v1/graph/navigate", "/api/v1/recall"}) {
    auto r = svc_->client().Post(path, deep, Service::Auth());
    EXPECT_EQ(r.status, 400) << path << ": " << r.body.substr(0, 200);
    ASSERT_EQ(svc_->client().Get("/health").status, 200) << path;
  }
  auto r = svc_->client().Post("/api/v1/graph/query", deep, Service::Auth());
  EXPECT_EQ(r.body, "{\"error\":\"invalid body\"}\n");
}

// The resident memory of a process, in bytes.
int64_t ResidentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A client that asks for a file and then reads only the first bytes of the reply.
class StalledReader {
 public:
  StalledReader(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StalledReader() { ::close(fd_); }
  // The first bytes of the reply (its status line), once the server has started sending it.
  std::string Head() {
    char buf[64];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

TEST_F(FilesTest, LargeFilesStreamFromDiskToSlowClients) {
  ASSERT_NE(svc_, nullptr);
  constexpr size_t kSize = 32 << 20;
  std::string big(kSize, 'x');
  for (size_t i = 0; i < kSize; i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  svc_->dir().WriteFile("static/big.bin", big);

  // Ranges of a large file are cut from the file itself.
  auto tail = svc_->client().Get("/static/big.bin", {{"Range", "bytes=-5000"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, big.substr(kSize - 5000));
  EXPECT_EQ(HeaderOf(tail, "Content-Range"), "bytes " + std::to_string(kSize - 5000) + "-" +
                                                 std::to_string(kSize - 1) + "/" +
                                                 std::to_string(kSize));
  auto head = svc_->client().Do("HEAD", "/static/big.bin");
  EXPECT_EQ(HeaderOf(head, "Content-Length"), std::to_string(kSize));
  EXPECT_EQ(head.body, "");

  // Ten clients that stop reading after the status line cost far less than ten copies.
  const int64_t before = ResidentBytes(svc_->process().pid());
  std::vector<std::unique_ptr<StalledReader>> readers;
  for (int i = 0; i < 10; ++i) {
    readers.push_back(std::make_unique<StalledReader>(svc_->port(), "/static/big.bin"));
  }
  for (auto& r : readers) ASSERT_TRUE(r->Head().starts_with("HTTP/1.1 200"));
  const int64_t grown = ResidentBytes(svc_->process().pid()) - before;
  EXPECT_LT(grown, 64 << 20) << "resident memory grew by " << (grown >> 20) << " MiB";
  readers.clear();

  // A whole read still gets every byte.
  auto full = svc_->client().Get("/static/big.bin");
  EXPECT_EQ(full.status, 200);
  EXPECT_TRUE(full.body == big) << "body of " << full.body.size() << " bytes differs";
  EXPECT_EQ(svc_->client().Get("/health").status, 200);
}

}  // namespace
}  // namespace tamri
