#include "core/value_builders.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(ValueBuilders, OptionalMembersAreLeftOut) {
  NetworkEntry pending{.id = 1, .kind = "fetch", .method = "GET", .url = "u", .state = "pending", .started = 5};
  EXPECT_EQ(to_compact(network_entry_to_value(pending)),
            R"({"id":1,"kind":"fetch","method":"GET","started":5,"state":"pending","url":"u"})");

  WebAppCatalogEntry entry{
      .id = "i", .name = "n", .start_url = "s", .scope = "c", .color = "#fff", .category = "k", .site_label = ""};
  Json catalog = web_app_catalog_to_value({entry});
  EXPECT_FALSE(catalog[0].contains("extraScopes"));
  EXPECT_EQ(catalog[0]["siteLabel"], "");
  EXPECT_FALSE(catalog[0].contains("siteHint"));

  Json console = console_log_to_value({{.seq = 1, .level = "log", .text = "t", .at = 2, .source = "s"}});
  EXPECT_FALSE(console[0].contains("stack"));
  EXPECT_EQ(console[0]["source"], "s");
}

TEST(ValueBuilders, TagsListsAndEnums) {
  EXPECT_EQ(to_compact(app_session_to_value({})), R"({"kind":"own"})");
  EXPECT_EQ(to_compact(app_session_to_value({.profile_id = "p1"})), R"({"id":"p1","kind":"profile"})");
  EXPECT_EQ(strings_to_json_array({}), Json::array());
  EXPECT_EQ(to_compact(u64s_to_json_array({1, 18446744073709551615ull})), "[1,18446744073709551615]");
  EXPECT_EQ(dialog_kind_value(PageDialogKind::kFile), "file");
  EXPECT_EQ(memory_tier_value(MemoryTier::kAsleep), "asleep");
  EXPECT_EQ(to_compact(profiles_to_value({{"a", "A", "#000"}})), R"([{"color":"#000","id":"a","name":"A"}])");
}

}  // namespace
}  // namespace q7
