/*
 * Checks how the profile list is read from text, written back and changed in memory. Reading
 * repairs bad entries where it can, while text of the wrong shape is refused as a whole. The
 * operations all work on one ProfileFile value, so the later expectations depend on the profiles
 * that earlier calls added. No test here touches the disk.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "browser/data/profiles_file.h"

namespace q7::browser {
namespace {

// The profiles a file holds, or the defaults when it cannot be read.
ProfileFile parse_profiles_file(std::string_view text) { return read_profiles_file(text).value_or(default_profiles()); }

// Id and name are pasted in unescaped, so a quote or backslash in either would break the JSON.
std::string profile_json(const std::string& id, const std::string& name = "N") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","color":"#000000"})";
}

TEST(ProfilesFile, ReadingNormalizes) {
  std::string many;
  // The twenty entries p0 to p19 exceed the limit of 16; p3 is among those kept, so it can stay
  // the default.
  for (int i = 0; i < 20; ++i) many.append(i ? "," : "").append(profile_json(fmt::format("p{}", i)));
  auto file = parse_profiles_file(R"({"profiles":[)" + many + R"(],"defaultProfile":"p3"})");
  EXPECT_EQ(file.profiles.size(), 16u);
  EXPECT_EQ(file.default_profile, "p3");
  EXPECT_TRUE(file.stores.empty() && file.stale_containers.empty());

  // An id with a space is dropped, which leaves no profile at all: the default list steps in, and
  // the default id with it, yet the stores from the file survive.
  auto blanks = parse_profiles_file(R"({"profiles":[)" + profile_json("a b") + R"(],"defaultProfile":"a b",
                                       "stores":["x"]})");
  EXPECT_EQ(blanks.profiles, default_profiles().profiles);
  EXPECT_EQ(blanks.default_profile, "default");
  EXPECT_EQ(blanks.stores, std::vector<std::string>{"x"});

  // Four entries become two: the second "a" repeats an id and "b" has a blank name, so "a" and "c"
  // stay. No profile is called "zz", so the default moves to "a".
  auto twice =
      parse_profiles_file(R"({"profiles":[)" + profile_json("a", "First") + "," + profile_json("a", "Second") + "," +
                          profile_json("b", "  ") + "," + profile_json("c") + R"(],"defaultProfile":"zz"})");
  ASSERT_EQ(twice.profiles.size(), 2u);
  EXPECT_EQ(twice.profiles[0].name, "First");
  EXPECT_EQ(twice.default_profile, "a");

  // These call the reader directly, since parse_profiles_file would hide a failure behind the
  // defaults. A profile without a color, text that is not JSON and anything after the closing
  // brace each fail the whole read.
  EXPECT_FALSE(read_profiles_file(R"({"profiles":[{"id":"a","name":"A"}],"defaultProfile":"a"})"));
  EXPECT_FALSE(read_profiles_file("not json"));
  EXPECT_FALSE(read_profiles_file(R"({"profiles":[],"defaultProfile":"a"} x)"));
}

TEST(ProfilesFile, WrittenFormKeepsDeclaredOrder) {
  EXPECT_EQ(profiles_file_text(default_profiles()),
            "{\n  \"profiles\": [\n    {\n      \"id\": \"default\",\n      \"name\": \"Default\",\n"
            "      \"color\": \"#4f8cff\"\n    }\n  ],\n  \"defaultProfile\": \"default\",\n"
            "  \"staleContainers\": [],\n  \"stores\": []\n}");
}

TEST(ProfilesFile, NamesColorsAndOperations) {
  EXPECT_EQ(sanitize_profile_name("  Work\a  ").value(), "Work");
  EXPECT_EQ(sanitize_profile_name(std::string(50, 'x')).value().size(), 40u);
  EXPECT_EQ(sanitize_profile_name("\x01\x02").error(), "a profile needs a name");
  // Spaces are trimmed before control characters are removed: here the bells shield the spaces
  // from the trim, so " Work " keeps them.
  EXPECT_EQ(sanitize_profile_name("\a Work \a").value(), " Work ");
  EXPECT_TRUE(is_hex_color("#A0b1C2"));
  EXPECT_FALSE(is_hex_color("#abc"));
  EXPECT_FALSE(is_hex_color("a0b1c2"));
  auto id = new_profile_id();
  EXPECT_EQ(id.size(), 17u);
  EXPECT_TRUE(is_profile_id(id));

  auto file = default_profiles();
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(add_profile(file, "p" + std::to_string(i), "P", std::nullopt));
  // Five profiles exist by now, so p5 is the sixth and gets #22a6b3; p6, the seventh, gets #4f8cff
  // again, the default profile's own color.
  EXPECT_EQ(add_profile(file, "p5", "P", std::nullopt)->color, "#22a6b3");
  EXPECT_EQ(add_profile(file, "p6", "P", std::nullopt)->color, "#4f8cff");
  EXPECT_EQ(add_profile(file, "p7", "P", "#ABCDEF")->color, "#abcdef");
  EXPECT_EQ(add_profile(file, "p8", "P", "abcdef").error(), "a profile color is #rrggbb");
  EXPECT_EQ(add_profile(file, "p8", "", "abcdef").error(), "a profile needs a name");
  EXPECT_EQ(add_profile(file, "p1", "P", std::nullopt).error(), "invalid profile id");
  while (file.profiles.size() < kMaxProfiles) ASSERT_TRUE(add_profile(file, new_profile_id(), "P", std::nullopt));
  // The loop has filled the file to kMaxProfiles, so even a new id is turned away.
  EXPECT_EQ(add_profile(file, "x", "P", std::nullopt).error(), "at most 16 profiles");

  EXPECT_EQ(rename_profile(file, "nope", "N").error(), "no such profile");
  EXPECT_EQ(set_default_profile(file, "nope").error(), "no such profile");
  ASSERT_TRUE(set_default_profile(file, "p1"));
  // Removing the default profile must not leave a dangling id, so the default passes to one that
  // still exists.
  ASSERT_TRUE(remove_profile(file, "p1"));
  EXPECT_EQ(file.default_profile, "default");
  auto single = default_profiles();
  EXPECT_EQ(remove_profile(single, "default").error(), "the last profile cannot be deleted");

  EXPECT_EQ(resolve_profile_id(file, std::string()).value(), "default");
  // An unknown id is an error for resolve_profile_id, but effective_profile_id quietly falls back
  // to the default profile.
  EXPECT_EQ(resolve_profile_id(file, std::string("zz")).error(),
            "no browser profile zz — list them with browser.profiles");
  EXPECT_EQ(effective_profile_id(file, std::string("zz")), "default");
  EXPECT_EQ(effective_profile_id(file, std::string("p2")), "p2");
}

}  // namespace
}  // namespace q7::browser
