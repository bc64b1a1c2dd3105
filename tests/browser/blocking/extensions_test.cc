// The extension manifest check and the list's file: a table of manifests, the list's limits, the file's form.
#include "browser/blocking/extensions.h"

#include <gtest/gtest.h>

#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

TEST(ExtensionManifest, ChecksAndRecord) {
  test::TempDir dir;
  struct Case {
    std::string manifest;  // empty: no manifest.json
    std::string outcome;   // the error, or "name|version|sites|limits"
  };
  const Case cases[] = {
      {"", "this folder has no manifest.json"},
      {"\xEF\xBB\xBF{}", "manifest.json is not valid JSON"},
      {"{", "manifest.json is not valid JSON"},
      {"[1]", "manifest.json has no manifest_version"},
      {R"({"manifest_version":"3"})", "manifest.json has no manifest_version"},
      {R"({"manifest_version":3.5})", "manifest.json has no manifest_version"},
      {R"({"manifest_version":4})", "Manifest V4 is not supported (V2 and V3 are)"},
      {R"({"manifest_version":3,"name":"  Tool ","version":" 1.2 ","background":{}})", "Tool|1.2||"},
      {R"({"manifest_version":2,"name":"__MSG_x__","content_scripts":[]})",
       "ext|||It has no content scripts, background or blocking rules: nothing of it runs in q7 yet."},
      {R"({"manifest_version":3,"name":"S","content_scripts":[{"matches":["https://a/*","*://b/*"]},5],
          "host_permissions":["https://a/*","https://c/*"],"permissions":["tabs","<all_urls>","http://d/"],
          "action":{"default_popup":""},"browser_action":{"default_popup":"p.html"},"options_ui":{},
          "optional_permissions":["nativeMessaging"]})",
       "S||https://a/*,*://b/*,https://c/*,<all_urls>,http://d/|Its toolbar button and pop-up are not shown in q7 yet.,"
       "Its options page can't be opened in q7 yet.,It can't talk to its desktop app (native messaging is not "
       "available)."},
  };
  for (const auto& c : cases) {
    auto folder = dir / "ext";
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (!c.manifest.empty()) test::write_text(folder / "manifest.json", c.manifest);
    std::vector<InstalledExtension> list;
    auto added = add_unpacked_extension(list, folder, "q7ext-0000000000000001");
    std::string got;
    if (!added) {
      got = added.error().substr(0, c.outcome.size());
    } else {
      auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
        return out;
      };
      got = added->name + "|" + added->version + "|" + join(added->sites) + "|" + join(added->limits);
      EXPECT_EQ(list.size(), 1u);
      EXPECT_TRUE(added->enabled);
    }
    EXPECT_EQ(got, c.outcome) << c.manifest;
  }
  std::vector<InstalledExtension> list;
  EXPECT_EQ(add_unpacked_extension(list, dir / "missing", "x").error(),
            "choose the extension's folder (the one with manifest.json)");
  // Already added comes before the limit; a full list refuses a new folder.
  auto folder = dir / "ext";
  test::write_text(folder / "manifest.json", R"({"manifest_version":3,"name":"E","background":{}})");
  for (int i = 0; i < 30; ++i)
    list.push_back({"id" + std::to_string(i), "/p" + std::to_string(i), "n", "", true, {}, {}});
  list.push_back({"dup", folder.string(), "n", "", true, {}, {}});
  EXPECT_EQ(add_unpacked_extension(list, folder, "x").error(), "E is already added");
  EXPECT_EQ(add_unpacked_extension(list, dir.path(), "x").error(), "this folder has no manifest.json");
  fs::create_directories(dir / "other");
  test::write_text(dir / "other" / "manifest.json", R"({"manifest_version":3,"background":{}})");
  EXPECT_EQ(add_unpacked_extension(list, dir / "other", "x").error(), "at most 30 extensions");
}

TEST(ExtensionList, ADamagedFileIsSetAsideOnceWithOneLine) {
  const std::string valid = R"({"items":[{"id":"abcdefghijklmnopqrstuv","path":"/e","enabled":true}]})";
  for (const auto& c : test::store_corruptions(valid, R"({"items":{}})")) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_text(dir / "extensions.json", c.bytes);
    testing::internal::CaptureStderr();
    ExtensionList list(std::nullopt);
    EXPECT_EQ(list.status(dir.path())["items"], Json::array());
    ExtensionList again(std::nullopt);
    EXPECT_EQ(again.status(dir.path())["items"], Json::array());
    std::string err = testing::internal::GetCapturedStderr();
    test::expect_set_aside_once(dir.path(), "extensions.corrupt-", c.bytes, err);
  }
}

TEST(ExtensionList, FileStatusAndHeadlessPaths) {
  test::TempDir dir;
  EXPECT_EQ(headless_extension_paths(" /a : rel :C:\\x: /b "), (std::vector<std::string>{"/a", "/b"}));
  ExtensionList none(std::nullopt);
  auto status = none.status(dir.path());
  EXPECT_EQ(to_compact(status),
            R"({"supported":false,"reason":"Extensions are not available in this version of q7.","items":[]})");
  EXPECT_FALSE(fs::exists(dir / "extensions.json"));

  auto ext = dir / "e1";
  test::write_text(ext / "manifest.json", R"({"manifest_version":3,"name":"One","background":{}})");
  ExtensionList headless((ext.string() + ":" + (dir / "nothing").string()));
  auto listed = headless.status(dir.path());
  ASSERT_EQ(listed["items"].size(), 1u);
  std::string id = listed["items"][0]["id"];
  EXPECT_EQ(id.size(), 22u);
  EXPECT_TRUE(fs::exists(dir / "extensions.json"));
  ASSERT_TRUE(headless.enable(dir.path(), id, false));
  EXPECT_EQ(headless.enable(dir.path(), "nope", true).error(), "no such extension");
  // A fresh list reads the saved file back.
  ExtensionList again(std::nullopt);
  auto reread = again.status(dir.path());
  EXPECT_EQ(reread["items"][0]["enabled"], false);
  EXPECT_EQ(reread["items"][0]["loaded"], false);
  ASSERT_TRUE(again.remove(dir.path(), id));
  EXPECT_EQ(test::read_text(dir / "extensions.json"), "{\n  \"items\": []\n}");
}

}  // namespace
}  // namespace q7::browser
