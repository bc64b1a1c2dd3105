/*
 * Holds the streaming history reader to the results of simpler, slower ways of doing the same
 * work. One test feeds texts to read_plain_history_entries and, where it answers, compares with
 * the entries taken from a parsed JSON tree. The other loads a file that is over both the age and
 * the entry limit and compares with reading the text first and pruning afterwards, which
 * prune_old_history does. Times are fixed, so the results do not depend on the clock.
 */
#include "browser/data/history_reader.h"

#include <gtest/gtest.h>

#include "browser/data/profile_history.h"
#include "support/test_env.h"
#include "util/files.h"

namespace q7::browser {
namespace {

// What the history keeps of a history read whole: no entry or visit time older than the age limit, at most the
// entry limit. The reader keeps the same without reading the whole history first.
bool prune_old_history(ProfileHistory& history, uint64_t now) {
  // Times are unsigned, so a clock smaller than the age limit would wrap to a huge cutoff and drop
  // everything; 0 drops nothing.
  uint64_t cutoff = now > kHistoryMaxAgeMs ? now - kHistoryMaxAgeMs : 0;
  size_t before = history.size();
  std::erase_if(history, [&](const auto& item) { return item.second.last < cutoff; });
  for (auto& [url, e] : history) std::erase_if(e.times, [&](uint64_t t) { return t < cutoff; });
  // Compares entry counts, so times dropped from an entry that stays do not count as a removal.
  bool removed = history.size() != before;
  // The limit call stands left of the || because it must run even when age has already removed
  // entries; the other way round it would be skipped.
  return prune_history_to_limit(history) || removed;
}

constexpr uint64_t kReaderDay = 86'400'000;
// Day 1,000 leaves room to subtract the 100 and 91 days used below without going under zero.
constexpr uint64_t kReaderNow = 1'000 * kReaderDay;

// What the reader of JSON trees makes of the text's "entries"; none when it refuses the text.
std::optional<std::vector<HistoryEntry>> read_by_tree(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_object() || !doc->contains("entries")) return std::nullopt;
  auto entries = history_entries_from_value((*doc)["entries"]);
  if (!entries) return std::nullopt;
  return *entries;
}

std::string file_of(std::string_view entries) { return std::string(R"({"entries":[)") + std::string(entries) + "]}"; }

// Puts a real NUL byte where the text has its first '@'. A literal with the NUL in it would be cut
// there when turned into a string. The text has to contain an '@'.
std::string with_nul(std::string text) {
  text[text.find('@')] = '\0';
  return text;
}

TEST(HistoryReader, ReadsWhatTheTreeReaderReadsAndLeavesTheRestToIt) {
  ProfileHistory written;
  add_history_visit(written, "https://a.test/?q=\"x\"\\y", "Grüße \"quoted\" \\ tab\t 😀 \x01", true, kReaderNow);
  add_history_visit(written, "http://b.test/", "", false, kReaderNow - 5);
  const std::string u = R"("url":"https://u.test/")";
  struct Case {
    std::string text;
    // True when the plain reader must answer by itself; false when it must give nothing, whether
    // or not the tree reader would accept the text.
    bool plain;
  };
  // Number cases sit right at the limits: 4294967295 and 18446744073709551615 are the largest
  // 32-bit and 64-bit values and are read, while one more in visits or last is left to the tree
  // reader.
  const std::vector<Case> cases = {
      {history_file_bytes(written), true},
      {" \n{ \"entries\" :\t[ ] }\r\n", true},
      {file_of(R"( { "visits" : 2 , "times" : [ 1 , 2 ] ,)" + u + R"(, "last" : 0 } )"), true},
      {file_of(R"({"title":"caf\u00e9 \/ \b\f\n\r\t","typed":4294967295,"last":18446744073709551615,"visits":0,)" + u +
               "}"),
       true},
      // Forms the tree reader takes or refuses on its own.
      {file_of(R"({"extra":1,"visits":1,"last":1,)" + u + "}"), false},
      {file_of(R"({"url":"https://u.test/",)" + u + R"(,"visits":1,"last":1})"), false},
      {file_of(R"({"visits":1,"last":1})"), false},
      {file_of(R"({"title":null,"visits":1,"last":1,)" + u + "}"), false},
      {file_of(R"({"title":"\ud83d\ude00","visits":1,"last":1,)" + u + "}"), false},
      {file_of(R"({"title":"\udc00","visits":1,"last":1,)" + u + "}"), false},
      {file_of(R"({"title":"\x","visits":1,"last":1,)" + u + "}"), false},
      {file_of("{\"title\":\"bad \xff\",\"visits\":1,\"last\":1," + u + "}"), false},
      {file_of("{\"title\":\"raw \n line\",\"visits\":1,\"last\":1," + u + "}"), false},
      {with_nul(file_of(R"({"title":"nul @","visits":1,"last":1,)" + u + "}")), false},
      {file_of(R"({"visits":4294967296,"last":1,)" + u + "}"), false},
      {file_of(R"({"visits":1,"last":18446744073709551616,)" + u + "}"), false},
      {file_of(R"({"visits":-1,"last":1,)" + u + "}"), false},
      {file_of(R"({"visits":1.0,"last":1,)" + u + "}"), false},
      {file_of(R"({"visits":1e0,"last":1,)" + u + "}"), false},
      {file_of(R"({"visits":01,"last":1,)" + u + "}"), false},
      {file_of(R"({"visits":1,"last":1,"times":[1,],)" + u + "}"), false},
      {file_of(R"({"visits":1,"last":1,)" + u + "},"), false},
      {file_of(R"({"visits":1,"last":1,)" + u + "}") + " x", false},
      {"\xEF\xBB\xBF" + file_of(""), false},
      {R"({"entries":[],"other":1})", false},
      {R"({"entries":[],"entries":[]})", false},
      {R"([{"url":"https://u.test/","visits":1,"last":1}])", false},
      {R"({"entries":[{"url":"https://u.test/","visits":1,"last":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plain = read_plain_history_entries(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      EXPECT_EQ(plain, read_by_tree(c.text));
    }
  }
  EXPECT_EQ(read_history_text(history_file_bytes(written), 0).value(), written);
}

// The file is pruned by age and count as it is read: the same history, and the same word on whether pruning took
// entries, as reading it cut by count alone and pruning by age after.
TEST(HistoryReader, LoadingKeepsWhatReadingThenPruningKeeps) {
  std::string entries;
  // Gives an entry two times, 91 days apart. With a recent last, the older time falls behind the
  // age limit while the entry stays, so the pruning of times is covered too.
  auto add = [&](const std::string& url, uint64_t last) {
    if (!entries.empty()) entries += ",";
    entries += R"({"url":")" + url + R"(","visits":1,"last":)" + std::to_string(last) + R"(,"times":[)" +
               std::to_string(last - 91 * kReaderDay) + "," + std::to_string(last) + "]}";
  };
  // Duplicates have to be settled before age is judged. Dropping the old record of old-last early
  // would leave its recent first record standing, and the url would wrongly survive.
  add("https://dup.test/old-last", kReaderNow);  // the later one wins, and is too old
  add("https://dup.test/new-last", kReaderNow - 100 * kReaderDay);
  add("https://dup.test/old-last", kReaderNow - 100 * kReaderDay);
  add("https://dup.test/new-last", kReaderNow);
  add("ftp://not.test/", kReaderNow);
  // The last times take just 40 values, so the entry limit cuts through a tie. With new-last there
  // are 10,051 recent entries for 10,000 places; the 51 that go come from the 251 sharing the
  // oldest time (i % 40 == 39), so the url order decides which.
  for (int i = 0; i < 10'050; ++i) add("https://many.test/" + std::to_string(i), kReaderNow - kReaderDay - (i % 40));
  const std::string text = file_of(entries);
  test::TempDir dir;
  ASSERT_TRUE(atomic_write_file(dir / "p.json", text));

  bool cut_by_count = false;
  // A cutoff of 0 switches the age rule off, so this read cuts by count alone and reports that
  // through cut_by_count.
  ProfileHistory expected = read_history_text(text, 0, &cut_by_count).value_or(ProfileHistory{});
  bool expected_pruned = prune_old_history(expected, kReaderNow) || cut_by_count;
  bool pruned = false;
  auto loaded = load_history_file(dir.path(), "p", kReaderNow, &pruned);
  EXPECT_EQ(loaded.size(), kHistoryEntryLimit);
  EXPECT_TRUE(loaded.contains("https://dup.test/new-last"));
  EXPECT_EQ(loaded, expected);
  EXPECT_EQ(pruned, expected_pruned);

  ASSERT_TRUE(atomic_write_file(
      dir / "q.json", file_of(R"({"url":"https://q.test/","visits":1,"last":)" + std::to_string(kReaderNow) + "}")));
  // The flag still holds the result of the load before, so this also checks that a load with
  // nothing to prune sets it back to false.
  EXPECT_EQ(load_history_file(dir.path(), "q", kReaderNow, &pruned).size(), 1u);
  EXPECT_FALSE(pruned);
}

}  // namespace
}  // namespace q7::browser
