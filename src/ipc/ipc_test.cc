/*
 * Checks framing and socket handling against real kernel sockets. The frame tests hold both ends
 * of a Pair in one process and put raw bytes on one end, so malformed or unfinished input reaches
 * the reader as given. The socket tests use paths in a temporary directory and go through Listen,
 * Dial and Call. Errors are matched by parts of their text, so rewording a message can fail tests
 * here.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ipc/frame.h"
#include "ipc/socket.h"
#include "tests/support/support.h"

namespace tamri::ipc {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Fd a, b;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a = Fd(sv[0]);
    b = Fd(sv[1]);
  }
};

// Built by hand so the expected byte order does not depend on WriteFrame: 1025 is 0x00000401 and
// gives the bytes 0, 0, 4, 1. The braces pass a list of characters, so zero bytes stay in the
// string.
std::string BigEndian(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A frame dribbled in one byte at a time arrives whole; a large one crosses the socket buffer.
TEST(IpcFrame, ShortReadsAndWritesCarryWholeFrames) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{3} << 20}) {
    Pair p;
    const std::string payload(size, 'x');
    // The writer needs its own thread: it may have to wait for the reader to drain the 3 MiB
    // payload, and on one thread that wait would last until the deadline.
    std::thread writer([&] {
      if (size < 16) {
        std::string framed = BigEndian(static_cast<uint32_t>(size)) + payload;
        for (char c : framed) {
          ASSERT_TRUE(WriteAll(p.a.get(), std::string_view(&c, 1), After(5s)).ok());
          std::this_thread::yield();
        }
      } else {
        EXPECT_TRUE(WriteFrame(p.a.get(), payload, kDefaultMaxFrame, After(10s)).ok());
      }
    });
    auto got = ReadFrame(p.b.get(), kDefaultMaxFrame, After(10s));
    // Join before the ASSERT below, which returns on failure; destroying a thread that is still
    // joinable terminates the process.
    writer.join();
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->size(), size);
  }
}

TEST(IpcFrame, HostileFramesAreErrors) {
  struct Case {
    std::string bytes;
    bool close_after;
    std::string error;
  };
  // The limit is 1024 for all of these, so 1025 is the smallest refused length, while the 400
  // bytes of brackets pass the size check and fail on depth.
  const std::vector<Case> cases = {
      // 4 GiB announced: refused before reading (or allocating) any of it.
      {BigEndian(0xffffffffu), false, "frame of 4294967295 bytes exceeds the limit of 1024 bytes"},
      {BigEndian(1025), false, "exceeds the limit"},
      {BigEndian(10) + "abc", true, "frame body: read: connection closed after 3 of 10 bytes"},
      {std::string("\0\0", 2), true, "frame length: read: connection closed after 2 of 4 bytes"},
      {BigEndian(5) + "{nope", false, "decode frame: invalid JSON"},
      {BigEndian(2) + "[]", false, "decode frame: json: cannot unmarshal array into object"},
      {BigEndian(400) + std::string(200, '[') + std::string(200, ']'), false, "nesting deeper"},
  };
  for (const auto& c : cases) {
    Pair p;
    ASSERT_TRUE(WriteAll(p.a.get(), c.bytes, After(1s)).ok());
    // Closing turns a cut frame into end of stream; otherwise the reader would wait out its 5 s
    // and report the deadline instead.
    if (c.close_after) p.a.Reset();
    auto got = ReadJSONFrame(p.b.get(), 1024, After(5s));
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_NE(got.message().find(c.error), std::string::npos) << got.message();
  }
  Pair p;
  EXPECT_FALSE(WriteFrame(p.a.get(), std::string(1025, 'x'), 1024, After(1s)).ok());
}

TEST(IpcFrame, SilentPeerCostsTheDeadline) {
  Pair p;
  // Ten bytes are announced and two sent while p.a stays open, so only the deadline can end the
  // read.
  ASSERT_TRUE(WriteAll(p.a.get(), BigEndian(10) + "ab", After(1s)).ok());
  auto got = ReadFrame(p.b.get(), 1024, After(200ms));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.message().find("deadline exceeded"), std::string::npos) << got.message();

  // A peer that never reads: the writer gives up at its deadline instead of blocking.
  Status s = WriteAll(p.b.get(), std::string(8 << 20, 'y'), After(200ms));
  EXPECT_NE(s.message().find("write: deadline exceeded"), std::string::npos) << s.message();
  // Writing to a closed peer is an error, not a SIGPIPE.
  p.a.Reset();
  EXPECT_FALSE(WriteAll(p.b.get(), "z", After(1s)).ok());
}

TEST(IpcSocket, PathLengthIsRefusedNotTruncated) {
  testing::TempDir dir;
  std::string base = dir.path() + "/";
  // Pads the path to exactly the limit: a base of 20 bytes gets 87 letters.
  const std::string fits = base + std::string(kMaxSocketPath - base.size(), 's');
  const std::string too_long = fits + "s";  // 108 bytes
  ASSERT_EQ(too_long.size(), 108u);
  auto l = Listen(too_long);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.message().find("socket path of 108 bytes is too long"), std::string::npos);
  EXPECT_FALSE(Dial(too_long, After(1s)).ok());
  EXPECT_TRUE(Listen(fits).ok());
}

TEST(IpcSocket, ListenerIsPrivateAndRespectsWhatIsThere) {
  testing::TempDir dir;
  const std::string path = dir.Join("s.sock");
  {
    auto l = Listen(path);
    ASSERT_TRUE(l.ok()) << l.message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Someone answers there: a second listener must not steal the path.
    auto second = Listen(path);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.message().find("in use"), std::string::npos);
    // The peer's uid is ours.
    auto c = Dial(path, After(1s));
    // Nothing calls accept here; the kernel completes the connection into the listener's backlog.
    ASSERT_TRUE(c.ok()) << c.message();
    EXPECT_EQ(PeerUid(c->get()), static_cast<long>(::geteuid()));
  }
  // The listener is gone and its file stays behind: a stale socket, replaced.
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(Listen(path).ok());

  const std::string regular = dir.Join("data.db");
  std::ofstream(regular) << "precious";
  auto l = Listen(regular);
  ASSERT_FALSE(l.ok());
  EXPECT_NE(l.message().find("exists and is not a socket"), std::string::npos);
  std::ifstream in(regular);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "precious");

  // The umask can narrow what create_directory grants, hence the chmod. CheckDirectory returns at
  // its owner test before it looks at the write bits.
  const std::string open_dir = dir.Join("open");
  std::filesystem::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);  // ours, so allowed
  EXPECT_TRUE(Listen(open_dir + "/s.sock").ok());
}

TEST(IpcCall, DeadlinesBoundADeadOrSilentSidecar) {
  testing::TempDir dir;
  const std::string path = dir.Join("s.sock");
  auto none = Call(path, Json{{"type", "x"}}, CallOptions{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message().rfind("ipc dial " + path + ": ", 0), 0u) << none.message();

  auto l = Listen(path);
  ASSERT_TRUE(l.ok());
  CallOptions o;
  o.io_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto silent = Call(path, Json{{"type", "x"}}, o);  // accepted by the backlog, never answered
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.message().find("deadline exceeded"), std::string::npos) << silent.message();
  // Loose enough for a slow machine, yet it still catches an ignored io_timeout, whose default is
  // also 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tamri::ipc
