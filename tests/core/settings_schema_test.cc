#include "core/settings_schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/settings_section.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

TEST(SettingsSchema, EverySettingIsWholeAndItsDefaultIsAllowed) {
  const auto& schema = settings_schema();
  ASSERT_FALSE(schema.settings.empty());
  std::set<std::string> sections;
  for (const auto& section : schema.sections) sections.insert(section.id);
  EXPECT_EQ(settings_section_ids().size(), schema.sections.size());
  std::set<std::string> keys;
  for (const auto& spec : schema.settings) {
    EXPECT_TRUE(keys.insert(spec.key).second) << spec.key << " is listed twice";
    EXPECT_TRUE(sections.contains(spec.section)) << spec.key << ": no section " << spec.section;
    EXPECT_FALSE(spec.label.empty() || spec.help.empty()) << spec.key;
    EXPECT_TRUE(check_setting(spec.key, spec.fallback)) << spec.key << ": its default is not allowed";
    EXPECT_TRUE(spec.values.empty() || spec.type == SettingType::kString) << spec.key;
  }
}

TEST(SettingsSchema, ReadsGiveTheStoredValueOnlyWhenItsTypeAndValueAreAllowed) {
  const Json doc = Json::parse(R"({"browser": {"saveHistory": "false", "searchSuggest": true, "tabBudgetMb": 512,
                                   "searchEngine": "nosuch"}, "links": {"openIn": "system"}, "updates": 3})");
  EXPECT_TRUE(setting_bool(doc, "browser.saveHistory")) << "a text is not a boolean: the default";
  EXPECT_TRUE(setting_bool(doc, "browser.searchSuggest"));
  EXPECT_FALSE(setting_bool(doc, "pullsAllowMerge"));
  EXPECT_EQ(setting_json(doc, "browser.tabBudgetMb"), 512);
  EXPECT_TRUE(setting_json(doc, "browser.sleepAfterMin").is_null());
  EXPECT_EQ(setting_string(doc, "browser.searchEngine"), std::nullopt) << "not an allowed value";
  EXPECT_EQ(setting_string(doc, "links.openIn"), "system");
  EXPECT_EQ(setting_string(doc, "updates.channel"), "stable") << "a section that is not an object";
  EXPECT_TRUE(setting_bool(Json("not an object"), "updates.autoDownload"));
  EXPECT_TRUE(setting_json(doc, "browser.searchKeywords").is_null());
  EXPECT_TRUE(setting_present(doc, "browser.saveHistory")) << "stored, though of the wrong type";
  EXPECT_FALSE(setting_present(doc, "browser.sleepAfterMin"));
  EXPECT_FALSE(setting_present(doc, "browser.noSuchThing")) << "not in the schema";
}

// Every setting the code reads by a literal key: setting_bool(doc, "browser.saveHistory") in C++,
// settingValue(doc, "pullsAllowMerge") in the window's scripts.
const std::regex kRead(R"re((?:\bsetting_(?:bool|string|json|present)|\bsettingValue)\([^;"]*"([^"]+)")re");

std::vector<std::string> unknown_reads(const std::string& text) {
  std::vector<std::string> unknown;
  for (std::sregex_iterator it(text.begin(), text.end(), kRead), end; it != end; ++it) {
    if (find_setting((*it)[1].str()) == nullptr) unknown.push_back((*it)[1].str());
  }
  return unknown;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SettingsSchema, EveryKeyTheCodeReadsIsInTheSchema) {
  const fs::path root = Q7_PROJECT_DIR;
  size_t reads = 0;
  for (const char* folder : {"src", "ui/lib", "ui/view"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".js")) continue;
      const std::string text = read_whole(entry.path());
      reads += std::distance(std::sregex_iterator(text.begin(), text.end(), kRead), std::sregex_iterator());
      for (const auto& key : unknown_reads(text)) ADD_FAILURE() << entry.path() << " reads `" << key << "`";
    }
  }
  EXPECT_GT(reads, 15u) << "the reads are no longer found: the pattern is out of date";
  // A planted read of a key the schema lacks is found, in either language.
  EXPECT_EQ(unknown_reads("  if (setting_bool(options_.settings(), \"browser.noSuchThing\")) return;"),
            std::vector<std::string>{"browser.noSuchThing"});
  EXPECT_EQ(unknown_reads("const on = settingValue(doc, \"pullsAllowMerj\");"),
            std::vector<std::string>{"pullsAllowMerj"});
}

// The settings document's top-level members, as the schema's sections and rows name them.
std::string top_level_members() {
  std::set<std::string> keys;
  for (const auto& section : settings_schema().sections) keys.insert(section.keys.begin(), section.keys.end());
  for (const auto& spec : settings_schema().settings) keys.insert(spec.key.substr(0, spec.key.find('.')));
  std::string out;
  for (const auto& key : keys) out += (out.empty() ? "" : "|") + key;
  return out;
}

// A read of the document that goes round the schema's typed reads: `doc?.browser?.restoreTabz`,
// `settings["voice"]` in the window's scripts, `document["browser"].value(...)` or `.find("updates")` in C++.
std::vector<std::string> raw_reads(const std::string& text) {
  static const std::string members = top_level_members();
  static const std::regex raw("\\b(?:doc|document|settings|saved)\\s*(?:\\?\\.|\\.)\\s*(?:" + members +
                              ")\\b|\\b(?:doc|document|settings|saved|d)\\s*(?:\\?\\.)?(?:\\[|\\.value\\(|\\.find\\(|"
                              "\\.contains\\(|\\.at\\()\\s*[\"'](?:" +
                              members + ")[\"']");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), raw), end; it != end; ++it) out.push_back(it->str());
  return out;
}

TEST(SettingsSchema, TheCodeReadsTheDocumentOnlyThroughTheSchema) {
  const fs::path root = Q7_PROJECT_DIR;
  // The store and the schema themselves, and the page's list of what the file holds that q7 does not read.
  const std::set<std::string> own = {"src/core/settings_schema.cc", "src/stores/settings_store.cc",
                                     "ui/lib/settings_schema.js", "ui/lib/settings_sections.js"};
  for (const char* folder : {"src", "ui/lib", "ui/view"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".js")) continue;
      if (own.contains(fs::relative(entry.path(), root).string())) continue;
      for (const auto& read : raw_reads(read_whole(entry.path()))) {
        ADD_FAILURE() << entry.path() << " reads the settings document round the schema: " << read;
      }
    }
  }
  // Planted raw reads are found, in either language.
  EXPECT_EQ(raw_reads("const restore = doc?.browser?.restoreTabz ?? true;").size(), 1u);
  EXPECT_EQ(raw_reads("this.use(p?.settings?.shortcuts ?? null);").size(), 1u);
  EXPECT_EQ(raw_reads(R"(bool on = d["browser"].value("restoreTabz", true);)").size(), 1u);
  EXPECT_EQ(raw_reads(R"(if (document.contains("updates")) {)").size(), 1u);
  EXPECT_TRUE(raw_reads(R"(bool on = setting_bool(document, "browser.saveHistory");)").empty());
}

}  // namespace
}  // namespace q7
