/*
 * Exercises the reply cleaning directly and the chat client through a CannedHttpServer, whose
 * handler supplies the response body. One test reads back the recorded requests to check what each
 * caller's settings put on the wire, another feeds fixed replies to each caller and compares text
 * or error message, and the last calls an address whose server has gone.
 */
#include "distill/chat.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "distill/canned_http_server_test.h"

namespace tamri::distill {
namespace {

using testing::CannedHttpServer;
using testing::ChatReply;
using testing::ReceivedRequest;

// HTTP header names are case-insensitive, so heads are compared in lower case. The cast to
// unsigned char is needed because std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(CleanJSONReply, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The fourth row passes through every step: fences off, prose before the first "{" and after the
  // last "}" dropped, inner object kept. The last two rows have no braces, so neither cut applies.
  const std::vector<Case> cases = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```json\nHere is the result: {\"a\":{\"b\":2}} hope it helps\n```", "{\"a\":{\"b\":2}}"},
      {"Sure! {\"a\":1} Anything else?", "{\"a\":1}"},
      {"no braces at all", "no braces at all"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanJSONReply(c.in), c.want) << c.in;
}

TEST(ChatClient, SendsOneUserMessageWithCallerSettings) {
  CannedHttpServer server([](const ReceivedRequest&) {
    return ChatReply(R"({"role":"assistant","content":"{\"ok\":true}"})");
  });
  struct Case {
    ChatSettings settings;
    bool has_auth;
    Json extra;  // the extra keys expected in the body (null: none)
  };
  // The middle case has an empty key, the one condition under which Complete leaves the
  // Authorization header out.
  std::vector<Case> cases = {
      {ChatSettings::Extraction(server.url(), "sk-1", "m1"), true,
       Json{{"temperature", 0.2}, {"max_tokens", 1200}}},
      {ChatSettings::Consolidation(server.url(), "", "m2"), false,
       Json{{"temperature", 0.1}, {"max_tokens", 1200}}},
      {ChatSettings::Skills(server.url(), "sk-3", "m3"), true, nullptr},
  };
  // All cases share one server, so request i belongs to case i only as long as each Complete call
  // sends exactly one request.
  for (size_t i = 0; i < cases.size(); ++i) {
    ChatClient client(cases[i].settings);
    auto got = client.Complete("提示 <prompt> & more");
    ASSERT_TRUE(got.ok()) << got.message();
    auto req = server.requests().at(i);
    EXPECT_TRUE(req.head.rfind("POST /v1/chat/completions HTTP/1.1", 0) == 0) << req.head;
    EXPECT_NE(Lower(req.head).find("content-type: application/json"), std::string::npos);
    bool auth = Lower(req.head).find("authorization: bearer ") != std::string::npos;
    EXPECT_EQ(auth, cases[i].has_auth) << i;
    if (cases[i].has_auth) {
      // The key is looked for in the original head, since lowering the case would hide a key
      // altered in that way.
      EXPECT_NE(req.head.find("Bearer " + cases[i].settings.api_key), std::string::npos);
    }
    Json body = Json::parse(req.body);
    EXPECT_EQ(body["model"], cases[i].settings.model);
    EXPECT_EQ(body["messages"],
              Json::array({Json{{"role", "user"}, {"content", "提示 <prompt> & more"}}}));
    // With the two fixed keys removed, the whole remainder is compared, so an unexpected extra key
    // fails the test as surely as a missing one.
    Json extra = body;
    extra.erase("model");
    extra.erase("messages");
    if (cases[i].extra.is_null()) {
      EXPECT_TRUE(extra.empty()) << extra.dump();
    } else {
      EXPECT_EQ(extra, cases[i].extra);
    }
  }
  // Timeouts do not appear in the request, so they are checked on the settings themselves.
  EXPECT_EQ(ChatSettings::Extraction("", "", "").timeout, std::chrono::seconds(120));
  EXPECT_EQ(ChatSettings::Consolidation("", "", "").timeout, std::chrono::seconds(60));
  EXPECT_EQ(ChatSettings::Skills("", "", "").timeout, std::chrono::seconds(30));
}

TEST(ChatClient, ReplyFieldsAndCleaningPerCaller) {
  struct Case {
    std::string body;
    const char* caller;  // "extract", "consolidate", "skills"
    bool ok;
    std::string want;  // text, or the error message
  };
  // Inside the raw string the backslash sequences are JSON escapes. Decoding turns them into real
  // line breaks and quotes, which is the form the "skills" row expects back.
  const std::string fenced = R"({"content":"```json\nResult: {\"is\": 0.8}\n```"})";
  // The same fenced reply goes to all three callers to show who cleans. The "consolidate" row with
  // only reasoning text expects success with an empty string, because that caller has no fallback.
  const std::vector<Case> cases = {
      {ChatReply(fenced), "extract", true, R"({"is": 0.8})"},
      {ChatReply(fenced), "consolidate", true, R"({"is": 0.8})"},
      {ChatReply(fenced), "skills", true, "```json\nResult: {\"is\": 0.8}\n```"},
      {ChatReply(R"({"content":"","reasoning_content":"think {\"a\":1}"})"), "extract", true,
       R"({"a":1})"},
      {ChatReply(R"({"content":"","reasoning_content":"","reasoning":"{\"b\":2}"})"), "extract",
       true, R"({"b":2})"},
      {ChatReply(R"({"content":"","reasoning_content":"{\"a\":1}"})"), "consolidate", true, ""},
      {R"({"choices":[]})", "extract", false, "no choices in LLM response"},
      {R"({"choices":[]})", "consolidate", false, "no choices"},
      {R"({"error":{"message":"bad key"}})", "skills", false, "no LLM response"},
      {"<html>502</html>", "extract", false, ""},
  };
  for (const auto& c : cases) {
    // A fresh server per row lets the handler hold `c` by reference: it is destroyed before the
    // loop moves on.
    CannedHttpServer server([&](const ReceivedRequest&) { return c.body; });
    std::string caller = c.caller;
    ChatSettings s = caller == "extract"       ? ChatSettings::Extraction(server.url(), "", "m")
                     : caller == "consolidate" ? ChatSettings::Consolidation(server.url(), "", "m")
                                               : ChatSettings::Skills(server.url(), "", "m");
    auto got = ChatClient(s).Complete("p");
    ASSERT_EQ(got.ok(), c.ok) << c.body << " " << got.message();
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.body;
    } else if (!c.want.empty()) {
      // An empty `want` on a failing row, as for the HTML body, means that any error message will
      // do.
      EXPECT_EQ(got.message(), c.want) << c.body;
    }
  }
}

TEST(ChatClient, TransportFailureIsAnError) {
  std::string url;
  {
    CannedHttpServer server([](const ReceivedRequest&) { return std::string(); });
    url = server.url();
  }  // closed: nothing listens on the port any more
  ChatSettings s = ChatSettings::Extraction(url, "", "m");
  // Replaces the 120 s of the extraction settings, so an attempt that hangs instead of being
  // refused holds the test up for less time.
  s.timeout = std::chrono::seconds(5);
  auto got = ChatClient(s).Complete("p");
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace tamri::distill
