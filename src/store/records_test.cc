/*
 * Checks the JSON form of a memory as text, then a round trip through the decoder, and last which
 * values count as increment markers.
 */
#include <gtest/gtest.h>

#include "store/records.h"

namespace tamri::store {
namespace {

TEST(Records, MemoryJSONKeepsFieldOrderAndLeavesOutEmptyOptionals) {
  // The expected times end in Z, so the local zone is pinned to UTC before anything is formatted.
  setenv("TZ", "UTC", 1);
  tzset();
  MemoryRecord m;
  m.id = "m1";
  m.ns = "shared";
  m.importance = 1;
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 UTC, the text expected below.
  m.created_at = FromUnixSeconds(1700000000);
  std::string s = EncodeJSON(ToJSON(m));
  EXPECT_EQ(s.find("\"version_history\""), std::string::npos);
  EXPECT_EQ(s.find("\"depends_on\""), std::string::npos);
  EXPECT_EQ(s.find("\"derived_from\""), std::string::npos);
  EXPECT_LT(s.find("\"id\""), s.find("\"agent_id\""));
  EXPECT_LT(s.find("\"namespace\""), s.find("\"content\""));
  EXPECT_LT(s.find("\"updated_at\""), s.find("\"is_deleted\""));
  EXPECT_NE(s.find("\"last_recalled_at\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(s.find("\"created_at\":\"2023-11-14T22:13:20Z\""), std::string::npos);
  // The trailing comma proves that the double 1 is written without a fraction.
  EXPECT_NE(s.find("\"importance\":1,"), std::string::npos);

  m.depends_on = {"a"};
  VersionRecord old;
  old.version = 1;
  old.content = "old";
  m.version_history.push_back(old);
  auto back = MemoryFromJSON(ToJson(ToJSON(m)));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->id, "m1");
  EXPECT_EQ(back->created_at, m.created_at);
  EXPECT_EQ(back->version_history.size(), 1u);
  EXPECT_EQ(back->depends_on, m.depends_on);
}

TEST(Records, IncrementMarkers) {
  EXPECT_TRUE(IsIncTextMarker(IncTextMarker()));
  EXPECT_FALSE(IsIncTextMarker(IncNumberMarker()));
  EXPECT_TRUE(IsIncMarker(IncNumberMarker()));
  EXPECT_FALSE(IsIncMarker(Json{{"$inc", 2}}));
  EXPECT_FALSE(IsIncMarker(Json(1)));
}

}  // namespace
}  // namespace tamri::store
