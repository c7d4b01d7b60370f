#include "retrieval/embedder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace tamri::retrieval {
namespace {

using namespace std::chrono_literals;

TEST(EmbedderOptions, EmbedTimeoutIsSecondsAndBadValuesKeepTheDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds want;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, 30s},
           {"", 30s},
           {"2", 2s},
           {"0.25", 250ms},
           {"120", 120s},
           {"0", 30s},
           {"-1", 30s},
           {"0.0001", 30s},
           {"86401", 30s},
           {"nan", 30s},
           {"inf", 30s},
           {"5s", 30s},
           {"abc", 30s},
       }) {
    if (c.value == nullptr) {
      ::unsetenv("EMBED_TIMEOUT");
    } else {
      ::setenv("EMBED_TIMEOUT", c.value, 1);
    }
    EXPECT_EQ(EmbedderOptions::FromEnv().timeout, c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("EMBED_TIMEOUT");
}

// A loopback port whose listener never accepts: connections complete in the kernel's backlog
// and the request is never read, let alone answered.
class Mute {
 public:
  Mute() {
    fd_ = tamri::testing::ListenLoopback(8, port_);
    EXPECT_GE(fd_, 0);
  }
  ~Mute() { ::close(fd_); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Embedder, ServicesThatNeverAnswerFailTheCallAtTheLimit) {
  Mute primary, fallback;
  EmbedderOptions o;
  o.api_key = "k";
  o.fallback_endpoint = fallback.url("/v1/embeddings");
  o.timeout = 300ms;
  auto e = Embedder::NewEmbedder(primary.url("/v1/embeddings"), o);
  auto r = e->EncodeSingle("hello");
  ASSERT_FALSE(r.ok());
  // Both endpoints were tried, each ended by the limit; the last error is the one reported.
  EXPECT_EQ(e->requests_sent(), 2u);
  EXPECT_TRUE(r.message().starts_with("encode: all endpoints failed: POST " +
                                      fallback.url("/v1/embeddings") + ": "))
      << r.message();
  EXPECT_NE(r.message().find("timed out"), std::string::npos) << r.message();
  EXPECT_EQ(e->cache_size(), 0u);
}

}  // namespace
}  // namespace tamri::retrieval
