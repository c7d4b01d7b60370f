// The skill and world-model routes against hostile and malformed requests: each gets a clear
// refusal and what is stored stays as it was.
#include "api/skill_api.h"

#include <gtest/gtest.h>

#include "api/world_api.h"
#include "common/json.h"
#include "store/mem_store.h"
#include "tests/support/support.h"

namespace tamri::api {
namespace {

using tamri::testing::ServeInProcess;

// Gives each test a fresh router with the skill and world routes over real objects in memory. The
// crystallizer and the skill routes share one registry, so a change made through either would show
// in the skill list.
class SkillAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterSkillRoutes(router_, registry_, crystallizer_);
    RegisterWorldRoutes(router_, world_);
  }
  http::Response Call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    return ServeInProcess(router_, method, path, body);
  }

  // The order of these members matters: the store, the registry, the crystallizer and the world
  // model are built with the clock, and the crystallizer also takes the store and the registry.
  // Members are built from top to bottom and destroyed in reverse.
  ManualClock clock_;
  store::MemLanceClient store_{nullptr, clock_};
  skills::SkillRegistry registry_{clock_};
  skills::Crystallizer crystallizer_{&store_, registry_, nullptr, clock_};
  // The address given here is the one the profile must keep, whatever an update sends.
  integrations::WorldModel world_{"10.0.0.5", clock_};
  http::Router router_;
};

TEST_F(SkillAPITest, HostileRequestsAreRefusedAndLoseNothing) {
  // Stores one skill first, so that the list has something to lose. Several of the refused
  // requests below aim at this same skill.
  ASSERT_EQ(Call("POST", "/api/v1/skills", R"({"name":"keep","prompt_template":"t"})").status, 200);
  const std::string before = Call("GET", "/api/v1/skills").body;
  const std::string world_before = Call("GET", "/api/v1/l3/worldmodel").body;
  // One byte over the limit, the smallest name that must be refused; the same idea is used for the
  // template.
  const std::string long_name(skills::kMaxNameBytes + 1, 'n');
  Json many_entities = Json::array();
  // The loop includes the limit itself and so adds one entry too many: with a limit of 32 it runs
  // from 0 to 32 and adds 33.
  for (size_t i = 0; i <= skills::kMaxEntities; ++i) many_entities.push_back("e");
  Json many_rules = Json::array();
  for (size_t i = 0; i <= integrations::WorldModel::kMaxEntries; ++i) many_rules.push_back("r");
  // One refused request with the status it must get. The error text stays empty where the reply is
  // not JSON, as for the PUT, or where the exact words are not fixed by this test.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // "" when only the status is checked
  } cases[] = {
      {"POST", "/api/v1/skills", "not json", 400, "invalid body: invalid JSON"},
      {"POST", "/api/v1/skills", R"({"name":5})", 400, ""},
      {"POST", "/api/v1/skills", R"({"name":"keep","linked_entities":"GPU"})", 400, ""},
      {"POST", "/api/v1/skills", Json{{"name", long_name}}.dump(), 400,
       "invalid skill name: longer than 128 bytes"},
      {"POST", "/api/v1/skills", R"({"name":"bayes"})", 400,
       "invalid skill name: \"bayes\" is reserved"},
      {"POST", "/api/v1/skills",
       Json{{"name", "keep"}, {"prompt_template", std::string(skills::kMaxTemplateBytes + 1, 't')}}
           .dump(),
       400, "prompt_template: longer than 65536 bytes"},
      {"POST", "/api/v1/skills", Json{{"name", "keep"}, {"linked_entities", many_entities}}.dump(),
       400, "linked_entities: at most 32 entities"},
      {"POST", "/api/v1/skills/" + long_name + "/trial", R"({"success":true})", 400,
       "invalid skill name: longer than 128 bytes"},
      {"POST", "/api/v1/skills/keep/trial", "", 400, "invalid body"},
      {"POST", "/api/v1/skills/keep/trial", R"({"success":null})", 400, "success required"},
      {"PUT", "/api/v1/skills/keep", "", 405, ""},
      {"POST", "/api/v1/crystallize/memory/none", "", 404, "memory not found or not a candidate"},
      {"POST", "/api/v1/l3/worldmodel", R"({"add_rules":[1]})", 400, ""},
      {"POST", "/api/v1/l3/worldmodel", R"({"environment":"linux"})", 400, ""},
      {"POST", "/api/v1/l3/worldmodel", Json{{"add_rules", many_rules}}.dump(), 400, ""},
      {"POST", "/api/v1/l3/worldmodel",
       Json{{"environment", {{"gpu", std::string(2000, 'g')}}}}.dump(), 400, ""},
      {"DELETE", "/api/v1/l3/worldmodel", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body);
    // The path is cut to 60 bytes in the failure text because one case carries a name longer than
    // 128.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path.substr(0, 60) << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.path.substr(0, 60);
    }
  }
  // Both replies are compared as whole texts with those taken before the loop. The clock does not
  // move in this test, so any difference would come from a refused request.
  EXPECT_EQ(Call("GET", "/api/v1/skills").body, before);
  EXPECT_EQ(Call("GET", "/api/v1/l3/worldmodel").body, world_before);
  EXPECT_EQ(Call("PUT", "/api/v1/skills/keep").body, "method not allowed\n");
}

// An update merges into the profile: fields that are absent or empty keep their value, and the
// address cannot be replaced.
TEST_F(SkillAPITest, WorldModelUpdatesOnlyWhatIsGiven) {
  Json w = Json::parse(Call("GET", "/api/v1/l3/worldmodel").body);
  EXPECT_EQ(w["environment"]["ip"], "10.0.0.5");
  // Without this step the manual clock would give both snapshots the same time, and the check on
  // updated_at could not pass.
  clock_.Advance(std::chrono::seconds(3));
  // One request mixes the cases: an empty gpu that must be ignored, a ram value that must be
  // stored, an ip that must not be taken over, and a capability to append.
  auto r =
      Call("POST", "/api/v1/l3/worldmodel",
           R"({"environment":{"gpu":"","ram":"32GB","ip":"1.2.3.4"},"add_capabilities":["y"]})");
  ASSERT_EQ(r.status, 200);
  Json after = Json::parse(r.body);
  EXPECT_EQ(after["environment"]["gpu"], w["environment"]["gpu"]);
  EXPECT_EQ(after["environment"]["ram"], "32GB");
  EXPECT_EQ(after["environment"]["ip"], "10.0.0.5");
  // New capabilities go to the end of the list, so the last entry is the one just sent.
  EXPECT_EQ(after["capabilities"].back(), "y");
  EXPECT_NE(after["updated_at"], w["updated_at"]);
  // Keys in their fixed order, services without empty lists.
  EXPECT_EQ(r.body.rfind("{\"environment\":{\"os\":\"Linux\",\"distro\"", 0), 0u);
  EXPECT_NE(r.body.find(
                R"({"name":"new-api","port":3000,"status":"running","provides":["LLM gateway"]})"),
            std::string::npos);
}

}  // namespace
}  // namespace tamri::api
