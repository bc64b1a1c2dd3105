/*
 * Checks the browsing history of a profile in memory and in temporary folders: recording visits,
 * the file format, saving and loading, queries, deletion with restore, and suggestions. The tests
 * build histories with entry and history_of and pass a fixed time, so ages and scores come out
 * exact. On the way to disk, a profile named in the cache's dirty set is turned into bytes by
 * take_dirty_history_files, and write_history_files then stores them. For suggestions, the scores
 * of a scan over the records are the reference that the prebuilt index has to match.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "browser/address/url.h"
#include "browser/data/profile_history.h"
#include "support/corrupt_stores.h"
#include "support/test_env.h"
#include "util/files.h"

namespace q7::browser {
namespace {

constexpr uint64_t kDay = 86'400'000;
// Far enough from zero that subtracting 100 days cannot wrap the unsigned times.
constexpr uint64_t kNow = 1'000 * kDay;

// The argument order is not the field order: typed comes last here so that it can be left out, but
// sits between visits and last in HistoryEntry.
HistoryEntry entry(std::string url, std::string title, uint32_t visits, uint64_t last, std::vector<uint64_t> times = {},
                   uint32_t typed = 0) {
  return {std::move(url), std::move(title), visits, typed, last, std::move(times)};
}

ProfileHistory history_of(std::vector<HistoryEntry> entries) {
  ProfileHistory h;
  // The key is copied from e.url before the entry is moved from, since a pair builds its first
  // member first. A url given twice keeps its first entry, because emplace does not overwrite.
  for (auto& e : entries) h.emplace(e.url, std::move(e));
  return h;
}

// Gives one url per visit row in the order of the answer, so an entry with two matching visits
// shows up twice.
std::vector<std::string> urls_of(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& v : answer["visits"]) out.push_back(v["url"].get<std::string>());
  return out;
}

// Follows one entry through repeated visits: counters go up, last keeps the largest time, titles
// are trimmed, and the list of times and the title stay within their bounds.
TEST(HistoryRecording, VisitsCountTitlesAndBounds) {
  ProfileHistory h;
  add_history_visit(h, "https://a.test/", "  First  ", true, 10);
  add_history_visit(h, "https://a.test/", "", false, 5);  // an earlier clock never lowers `last`
  const auto& e = h.at("https://a.test/");
  EXPECT_EQ(e.visits, 2u);
  EXPECT_EQ(e.typed, 1u);
  EXPECT_EQ(e.last, 10u);
  EXPECT_EQ(e.title, "First");  // an empty title keeps the previous one
  // Times are kept in the order the visits were recorded, not sorted, so the visit with the
  // earlier clock stands second.
  EXPECT_EQ(e.times, (std::vector<uint64_t>{10, 5}));

  // Twelve more visits join the two above. Of the 14 times the ten recorded last stay, 102 to 111,
  // so the front is 102, while visits still counts all 14.
  for (uint64_t t = 100; t < 112; ++t) add_history_visit(h, "https://a.test/", std::string(301, 'x'), false, t);
  EXPECT_EQ(h.at("https://a.test/").times.size(), 10u);
  EXPECT_EQ(h.at("https://a.test/").times.front(), 102u);
  EXPECT_EQ(h.at("https://a.test/").visits, 14u);
  EXPECT_EQ(h.at("https://a.test/").title, std::string(300, 'x'));
  // Titles are cut by characters, not bytes.
  add_history_visit(
      h, "https://b.test/",
      std::string(40, ' ') +
          [] {
            std::string s;
            for (int i = 0; i < 301; ++i) s += "é";
            return s;
          }(),
      false, 1);
  // The 40 leading spaces are trimmed before the cut: 300 characters of two bytes each make 600.
  // Cutting first would leave 260 letters, 520 bytes.
  EXPECT_EQ(h.at("https://b.test/").title.size(), 600u);

  // At the largest 32-bit value the counter stays put; one more would wrap it to 0.
  h.at("https://a.test/").visits = 4294967295u;
  add_history_visit(h, "https://a.test/", "", false, 200);
  EXPECT_EQ(h.at("https://a.test/").visits, 4294967295u);

  // The answer says whether anything changed. " New " is stored trimmed, so setting "New" again is
  // no change, and an unknown url is not given an entry.
  EXPECT_TRUE(apply_history_title(h, "https://a.test/", " New "));
  EXPECT_FALSE(apply_history_title(h, "https://a.test/", "New"));
  EXPECT_FALSE(apply_history_title(h, "https://none.test/", "New"));

  for (auto url : {"https://ok.test/", "http://ok.test/"}) EXPECT_TRUE(is_history_url(url));
  // The scheme is compared as written, so an upper-case HTTPS is not a history url.
  for (auto url : {"about:blank", "file:///x", "HTTPS://x.test/"}) EXPECT_FALSE(is_history_url(url));
  // This url is 4,111 characters long, which is over the length that the history accepts.
  EXPECT_FALSE(is_history_url("https://x.test/" + std::string(4096, 'a')));
}

TEST(HistoryRecording, LimitDropsOldestThenSmallestUrl) {
  ProfileHistory full;
  // These entries have last times of 50 and up, so they cannot be the oldest; the choice is left
  // to the two entries with time 1 below.
  for (size_t i = 0; i < kHistoryEntryLimit - 1; ++i) {
    auto url = "https://e" + std::to_string(i) + ".test/";
    full.emplace(url, entry(url, "", 1, 50 + i));
  }
  full.emplace("https://b.test/", entry("https://b.test/", "", 1, 1));
  // The entry being added gets no protection: a.test ties with b.test on time 1, and the smaller
  // url is the one dropped.
  add_history_visit(full, "https://a.test/", "", false, 1);  // 10001 entries: the tie goes by url
  EXPECT_EQ(full.size(), kHistoryEntryLimit);
  EXPECT_TRUE(full.contains("https://b.test/"));
  EXPECT_FALSE(full.contains("https://a.test/"));
}

TEST(HistoryFiles, FormatRoundTripAndReading) {
  auto h = history_of({entry("https://b.test/", "B", 2, 20, {10, 20}, 1), entry("https://a.test/", "A", 1, 20),
                       entry("https://c.test/", "", 1, 30)});
  // Entries are written newest first, and equal times go by url, so a.test precedes b.test
  // although it was given later. Keys are in alphabetical order, and empty titles and times are
  // written out, which makes the bytes the same for the same history.
  EXPECT_EQ(history_file_bytes(h),
            R"({"entries":[{"last":30,"times":[],"title":"","typed":0,"url":"https://c.test/","visits":1},)"
            R"({"last":20,"times":[],"title":"A","typed":0,"url":"https://a.test/","visits":1},)"
            R"({"last":20,"times":[10,20],"title":"B","typed":1,"url":"https://b.test/","visits":2}]})");
  EXPECT_EQ(read_history_text(history_file_bytes(h), 0).value(), h);

  // Unknown keys are passed over in the outer object and in an entry, a url that is not http or
  // https is skipped without failing the rest, and typed, title and times may be absent.
  auto read = read_history_text(
                  R"({"other":1,"entries":[{"url":"https://x.test/","visits":1,"last":5,"extra":true},)"
                  R"({"url":"ftp://x.test/","visits":1,"last":5},{"url":"https://x.test/","visits":3,"last":6}]})",
                  0)
                  .value();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.at("https://x.test/").visits, 3u);  // the later duplicate wins
  // An array whose first element is the list of entries is read like the object form.
  EXPECT_EQ(read_history_text(R"([[{"url":"https://x.test/","visits":1,"last":5}]])", 0).value().size(), 1u);
  // These refuse the whole text instead of giving an empty history. One entry without visits and
  // last is enough for that, as is a repeated "entries" key.
  for (auto bad :
       {"", "{", R"({"entries":[{"url":"https://x.test/"}]})", R"({"nothing":[]})", R"({"entries":[],"entries":[]})"}) {
    EXPECT_FALSE(read_history_text(bad, 0)) << bad;
  }
}

TEST(HistoryFiles, NamesCacheSaveAndForget) {
  test::TempDir dir;
  auto folder = dir / "history";
  EXPECT_EQ(history_file_path(folder, "work-1_x"), folder / "work-1_x.json");
  // A name that is empty, 65 characters long, or has a dot or slash in it gets no path, so a
  // profile name cannot point outside the folder.
  for (auto bad : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("../x")}) {
    EXPECT_FALSE(history_file_path(folder, bad)) << bad;
  }

  HistoryCache cache;
  // This is a reference into the cache, so a visit added through h is what gets saved. It must not
  // be used after forget_profile_history has taken the profile out.
  auto& h = get_profile_history(cache, folder, "p", kNow);
  add_history_visit(h, "https://a.test/", "A", false, kNow);
  // add_history_visit knows nothing of the cache, so the caller has to mark the profile as
  // changed; otherwise it would not be among the files to save.
  cache.dirty.insert("p");
  cache.dirty.insert("a.b");  // kept in memory only
  get_profile_history(cache, folder, "a.b", kNow);
  // Taking clears the marks and gives back ready bytes, and writing is a separate call that needs
  // just those bytes. The mark of "a.b" is cleared too, though it yields no file.
  auto files = take_dirty_history_files(cache, folder);
  EXPECT_TRUE(cache.dirty.empty());
  ASSERT_EQ(files.size(), 1u);
  write_history_files(files);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "p.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_history_file(folder, "p", kNow), h);

  // A file whose entries are all older than 90 days loads empty, marked for the next save.
  ASSERT_TRUE(atomic_write_file(folder / "old.json",
                                history_file_bytes(history_of({entry("https://o.test/", "", 1, kNow - 91 * kDay)}))));
  HistoryCache fresh;
  EXPECT_TRUE(get_profile_history(fresh, folder, "old", kNow).empty());
  // Loading marked the profile by itself, so the file on disk gets its emptied form at the next
  // save although nobody changed the history.
  EXPECT_TRUE(fresh.dirty.contains("old"));
  EXPECT_EQ(take_dirty_history_files(fresh, folder)[0].bytes, R"({"entries":[]})");

  forget_profile_history(cache, folder, "p");
  EXPECT_FALSE(std::filesystem::exists(folder / "p.json"));
  EXPECT_FALSE(cache.histories.contains("p"));

  // A file that cannot be read is kept aside, so the next save of the profile does not write over it.
  const std::string torn = R"({"entries":[{"url":"https://t.test/","visits":1,"last":)";
  ASSERT_TRUE(atomic_write_file(folder / "torn.json", torn));
  EXPECT_TRUE(load_history_file(folder, "torn", kNow).empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "torn.json"));
  std::vector<std::string> aside;
  // The folder is searched by prefix because the name of the set-aside file goes on after
  // "torn.corrupt-".
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.path().filename().string().starts_with("torn.corrupt-")) aside.push_back(test::read_text(item.path()));
  }
  EXPECT_EQ(aside, std::vector<std::string>{torn});
  // A bare array of entries is a history too.
  ASSERT_TRUE(atomic_write_file(folder / "bare.json",
                                R"([{"url":"https://b.test/","visits":2,"last":)" + std::to_string(kNow) + "}]"));
  EXPECT_EQ(load_history_file(folder, "bare", kNow).at("https://b.test/").visits, 2u);
}

// While a profile is named in reading, changes to it are queued in changes_while_reading instead
// of being applied, and they are joined with the file's entries once the history is there.
TEST(HistoryFiles, ChangesWhileTheFileIsReadWaitForIt) {
  test::TempDir dir;
  ASSERT_TRUE(
      atomic_write_file(dir / "p.json", history_file_bytes(history_of({entry("https://a.test/", "A", 1, kNow)}))));
  HistoryCache cache;
  // Set by hand to act as a read in progress; no read is running, which is also why the history is
  // fetched on use at the end.
  cache.reading.insert("p");
  EXPECT_TRUE(change_profile_history(cache, dir.path(), "p", {.url = "https://a.test/", .visit = true, .at = kNow}));
  EXPECT_TRUE(change_profile_history(cache, dir.path(), "p", {.url = "https://a.test/", .title = "A2"}));
  // Profile q is not being read, so its change is applied at once; it has no such entry, and a
  // title alone does not create one.
  EXPECT_FALSE(change_profile_history(cache, dir.path(), "q", {.url = "https://a.test/", .title = "Q"}));
  EXPECT_FALSE(cache.histories.contains("p"));
  // No folder is passed here, so the answer comes from the waiting changes and not from the file.
  EXPECT_EQ(history_read_so_far(cache, "p").at("https://a.test/").title, "A2");
  cache.dirty.insert("p");
  // Saving now would write a file without the entries still being read. Nothing is handed out, and
  // the mark stays so that a later save picks the profile up.
  EXPECT_TRUE(take_dirty_history_files(cache, dir.path()).empty());
  EXPECT_TRUE(cache.dirty.contains("p"));
  // Should the read never come in, the history read on use gets the changes all the same.
  const auto& history = get_profile_history(cache, dir.path(), "p", kNow);
  // The file's one visit plus the queued one make 2. The queue is empty afterwards, so the changes
  // cannot be applied a second time.
  EXPECT_EQ(history.at("https://a.test/").visits, 2u);
  EXPECT_EQ(history.at("https://a.test/").title, "A2");
  EXPECT_TRUE(cache.changes_while_reading.empty());
}

TEST(HistoryFiles, ADamagedFileIsSetAsideOnceWithOneLine) {
  const std::string valid = R"({"entries":[{"url":"https://t.test/","visits":1,"last":)" + std::to_string(kNow) + "}]}";
  // The second argument is well-formed JSON of the wrong shape, with an object where the list of
  // entries belongs, so damage that a JSON parser does not notice is covered as well.
  for (const auto& c : test::store_corruptions(valid, R"({"entries":{"url":"https://t.test/"}})")) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_text(dir / "p.json", c.bytes);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_history_file(dir.path(), "p", kNow).empty());
    // The first load moved the file away, so the second one finds none and must add no further
    // line to stderr.
    EXPECT_TRUE(load_history_file(dir.path(), "p", kNow).empty());
    std::string err = testing::internal::GetCapturedStderr();
    test::expect_set_aside_once(dir.path(), "p.corrupt-", c.bytes, err);
    EXPECT_TRUE(err.starts_with("q7 browser: history file ")) << err;
  }
}

TEST(HistoryFiles, AgePruningDropsOldTimesButCountsOnlyEntries) {
  auto h = history_of({entry("https://a.test/", "", 3, kNow, {kNow - 100 * kDay, kNow - kDay, kNow})});
  test::TempDir dir;
  ASSERT_TRUE(atomic_write_file(dir / "p.json", history_file_bytes(h)));
  // Starts as true so that the check below proves the load writes false. The entry stays because
  // its last time is recent; losing the 100-day-old time alone does not count as pruning.
  bool pruned = true;
  auto loaded = load_history_file(dir.path(), "p", kNow, &pruned);
  EXPECT_FALSE(pruned);
  EXPECT_EQ(loaded.at("https://a.test/").times, (std::vector<uint64_t>{kNow - kDay, kNow}));
}

TEST(HistoryQueries, WordsRangeLimitAndOrder) {
  ProfileHistory h;
  for (uint64_t i = 0; i < 120; ++i) {
    auto url = "https://n" + std::to_string(i) + ".test/";
    // An entry without times still gives one row, placed at its last time.
    h.emplace(url, entry(url, "", 1, 1000 + i));
  }
  // Without a limit, 100 of the 120 rows come back and more says that some were left out. The
  // newest is 1000 + 119 = 1119.
  auto all = query_profile_history(h, "p", {});
  EXPECT_EQ(all["visits"].size(), 100u);
  EXPECT_TRUE(all["more"].get<bool>());
  EXPECT_EQ(all["profile"], "p");
  EXPECT_EQ(all["visits"][0]["at"], 1119u);
  // A limit of 0 is raised to 1.
  EXPECT_EQ(query_profile_history(h, "p", {.limit = 0})["visits"].size(), 1u);
  EXPECT_EQ(query_profile_history(h, "p", {.limit = 5000})["visits"].size(), 120u);
  EXPECT_FALSE(query_profile_history(h, "p", {.limit = 5000})["more"].get<bool>());

  auto words =
      history_of({entry("https://docs.example/guide", "The RUST Book", 2, 50, {40, 50}),
                  entry("https://docs.example/other", "Nothing", 1, 45), entry("https://z.example/", "rust", 1, 50)});
  // Each word has to occur in the url or the title, in either case. The guide has "docs" in its
  // url and "RUST" in its title and gives a row for each of its two visits; z.example has "rust"
  // but no "docs".
  EXPECT_EQ(urls_of(query_profile_history(words, "p", {.text = "DOCS rust"})),
            (std::vector<std::string>{"https://docs.example/guide", "https://docs.example/guide"}));
  EXPECT_TRUE(query_profile_history(words, "p", {.text = "docs missing"})["visits"].empty());
  // `from` includes its time, `to` excludes its own; equal times go by url.
  EXPECT_EQ(urls_of(query_profile_history(words, "p", {.from = 45, .to = 50})),
            (std::vector<std::string>{"https://docs.example/other"}));
  EXPECT_EQ(urls_of(query_profile_history(words, "p", {.from = 50})),
            (std::vector<std::string>{"https://docs.example/guide", "https://z.example/"}));
  auto row = query_profile_history(words, "p", {.text = "nothing"})["visits"][0];
  EXPECT_EQ(to_compact(row), R"({"at":45,"title":"Nothing","typed":0,"url":"https://docs.example/other","visits":1})");
}

TEST(HistoryQueries, DeletionByUrlsSiteRangeAndAll) {
  auto site = history_of({entry("https://example.com/a", "", 1, 1), entry("http://www.example.com/", "", 1, 2),
                          entry("https://deep.sub.example.com/", "", 1, 3), entry("https://notexample.com/", "", 1, 4),
                          entry("https://example.community/", "", 1, 5), entry("https://example.com.evil/", "", 1, 6)});
  // A site text without a host in it matches nothing and is not an error, unlike the blank text at
  // the end of this test.
  EXPECT_TRUE(remove_history_entries(site, {.site = "/"})->empty());
  auto removed = remove_history_entries(site, {.site = " https://www.EXAMPLE.com/ "});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 3u);
  EXPECT_EQ(site.size(), 3u);

  auto urls = history_of({entry("https://a.test/", "", 1, 1), entry("https://b.test/", "", 1, 2)});
  // A url listed twice is removed and reported once, and an unknown one is passed over.
  removed = remove_history_entries(urls, {.urls = {"https://a.test/", "https://a.test/", "https://none.test/"}});
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0], entry("https://a.test/", "", 1, 1));

  auto range = history_of({entry("https://r.test/", "R", 12, 50, {10, 20, 30, 40, 50}, 4),
                           entry("https://last-only.test/", "", 1, 25), entry("https://out.test/", "", 1, 99)});
  // A range takes visits out of an entry and not always the entry itself. From r.test go 20, 30
  // and 40, so visits falls from 12 to 9 and the other two times stay. An entry without times is
  // judged by last, so last-only.test at 25 goes whole.
  removed = remove_history_entries(range, {.from = 20, .to = 45});
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 2u);
  const auto& r = range.at("https://r.test/");
  EXPECT_EQ(r.times, (std::vector<uint64_t>{10, 50}));
  EXPECT_EQ(r.visits, 9u);
  EXPECT_EQ(r.typed, 4u);
  EXPECT_EQ(r.last, 50u);
  auto partial = std::ranges::find(*removed, std::string("https://r.test/"), &HistoryEntry::url);
  // The removed part is an entry of its own: 3 visits, the latest removed time as last, and typed
  // 0, since the typed count stays with what remains. Adding it back therefore does not count
  // typed visits twice.
  EXPECT_EQ(*partial, entry("https://r.test/", "R", 3, 40, {20, 30, 40}));
  EXPECT_FALSE(range.contains("https://last-only.test/"));

  auto all = history_of({entry("https://a.test/", "", 1, 1), entry("https://b.test/", "", 1, 2)});
  // With all set, the url list does not narrow the removal: b.test goes too, and as the newer
  // entry it stands first in the answer.
  removed = remove_history_entries(all, {.urls = {"https://a.test/"}, .all = true});
  EXPECT_EQ(removed->front().url, "https://b.test/");
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(history_file_bytes(all), R"({"entries":[]})");

  // A blank site counts as no condition at all, and a removal without a condition is refused
  // instead of being taken as everything.
  EXPECT_EQ(remove_history_entries(all, {.site = "  "}).error(),
            "say what to delete: urls, site, from / to, or all: true");
}

TEST(HistoryQueries, DeleteThenRestoreGivesTheSameHistory) {
  auto h = history_of({entry("https://r.test/", "R", 12, 50, {10, 20, 30, 40, 50}, 4),
                       entry("https://b.test/", "B", 1, 25), entry("https://c.test/", "C", 2, 99, {98, 99})});
  auto before = h;
  // The conditions add up: c.test goes by url although its times are outside the range, b.test
  // goes whole because its last time 25 is inside, and r.test loses three visits. Restoring has to
  // put back entire entries and merge partial ones.
  auto removed = remove_history_entries(h, {.urls = {"https://c.test/"}, .from = 20, .to = 45});
  ASSERT_TRUE(removed);
  restore_history_entries(h, *removed);
  EXPECT_EQ(h, before);

  ProfileHistory merge = history_of({entry("https://m.test/", "", 1, 5, {5}, 1)});
  // Merging adds the counters, with visits stopping at the 32-bit maximum and typed giving 1 + 2 =
  // 3. It keeps the later last time, joins the times without repeating 5, and fills the empty
  // title. The javascript: url is turned away, since restored entries are held to the same url
  // rule.
  restore_history_entries(
      merge, {entry("https://m.test/", "Title", 4294967295u, 3, {3, 5}, 2), entry("javascript:alert(1)", "", 1, 1)});
  EXPECT_EQ(merge.size(), 1u);
  EXPECT_EQ(merge.at("https://m.test/"), entry("https://m.test/", "Title", 4294967295u, 5, {3, 5}, 3));
}

TEST(HistoryQueries, RecordReaders) {
  // In a query, null means the same as leaving the field out, and an unknown key is passed over.
  // Negative and fractional numbers are refused, not rounded.
  auto q = history_query_from_value(parse_json(R"({"text":null,"from":3,"limit":2,"x":1})").value());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->from, 3u);
  EXPECT_FALSE(q->text);
  EXPECT_FALSE(history_query_from_value(parse_json(R"({"limit":-1})").value()));
  EXPECT_FALSE(history_query_from_value(parse_json(R"({"from":1.5})").value()));
  auto m = history_removal_from_value(parse_json(R"({"urls":["https://a.test/"],"site":null})").value());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->urls.size(), 1u);
  // Unlike site, all is a plain yes or no, so null is refused there.
  EXPECT_FALSE(history_removal_from_value(parse_json(R"({"all":null})").value()));
  // Entries handed in for a restore are read strictly: visits is required, and a title may not be
  // null.
  EXPECT_FALSE(history_entry_list_from_value(parse_json(R"([{"url":"https://a.test/","last":1}])").value()));
  EXPECT_FALSE(history_entry_list_from_value(
      parse_json(R"([{"url":"https://a.test/","visits":1,"last":1,"title":null}])").value()));
}

TEST(HistorySuggestions, MatchingAndScores) {
  // Words are lowered by Unicode rules and split at any white space here, including the
  // ideographic space U+3000.
  EXPECT_EQ(search_words("  Ünï\u3000Two\tthree "), (std::vector<std::string>{"ünï", "two", "three"}));
  EXPECT_TRUE(search_words(" \n ").empty());
  EXPECT_EQ(host_of_url("https://WWW.Example.COM:8080/x"), "www.example.com");
  EXPECT_FALSE(host_of_url("mailto:a@b"));
  EXPECT_FALSE(host_of_url("not a url"));
  // The shortcut for plain host names answers what the full parser answers.
  for (std::string url : {"https://Docs.Example.com/a", "http://a-b.c9.test?x", "https://x.test#f", "http://h\\p",
                          "https://user@site.test/", "https://site.test:443/", "http://192.168.0.1/", "http://1.2/",
                          "https://example.0x1/", "https://xn--bcher-kva.de/", "https://bücher.de/", "http://a..b/",
                          "https://trailing.dot./", "http://EX%41MPLE.com/", "https://localhost/"}) {
    // The expected host comes from the parser itself, so the list can hold hosts that need more
    // than lowering, such as numeric, percent-encoded or non-ASCII ones. A url without a usable
    // host must give nothing in both.
    auto parsed = parse_url(url);
    std::optional<std::string> want;
    if (parsed && parsed->host && !parsed->host->empty()) want = lower_unicode(*parsed->host);
    EXPECT_EQ(host_of_url(url), want) << url;
  }

  // Three letters: a prefix of the address scores 4, a word start in the title 1.5.
  auto h = history_of({entry("https://abc.test/", "", 1, kNow - 3 * kDay, {kNow - 3 * kDay}),
                       entry("https://zzz.test/abc", "The ABCs", 1, kNow - 3 * kDay, {kNow - 3 * kDay}),
                       entry("https://www.abx.test/", "", 0, kNow, {kNow - 20 * kDay, kNow - 100 * kDay}, 9)});
  auto scores = score_history_suggestions(h, {"abc"}, "abc", kNow);
  ASSERT_EQ(scores.size(), 2u);
  for (const auto& s : scores)
    EXPECT_DOUBLE_EQ(s.score, s.entry->url == "https://abc.test/" ? 400 : 150) << s.entry->url;
  // Recency averages 50 and 10; visits 0 counts as 1; typed is capped at 4.
  auto ab = score_history_suggestions(h, {"ab"}, "ab", kNow);
  auto www = std::ranges::find(ab, std::string("https://www.abx.test/"), [](auto& s) { return s.entry->url; });
  EXPECT_DOUBLE_EQ(www->score, 4 * 30 * 3);
  // The host rule: the host without "www." begins with the first word.
  auto host = history_of({entry("https://www.abx.test/path", "", 1, kNow, {kNow})});
  // Recency 100 and one visit leave a match value of 2, below the 4 for input that begins the
  // address as a whole.
  EXPECT_DOUBLE_EQ(score_history_suggestions(host, {"abx", "path"}, "abx path", kNow)[0].score, 200);
  // Words match case-blind; letters outside ASCII lower as Unicode says (the Kelvin sign lowers to "k", "É" to
  // "é"), however the text around them is written.
  auto folded = history_of({entry("https://a.test/", "Über MIXED Case", 1, kNow, {kNow}),
                            entry("https://b.test/", "\u212Aelvin scale", 1, kNow, {kNow}),
                            entry("https://c.test/", "ÉCOLE", 1, kNow, {kNow})});
  auto urls = [&](std::vector<std::string> words, std::string input) {
    std::vector<std::string> out;
    for (const auto& s : score_history_suggestions(folded, words, input, kNow)) out.push_back(s.entry->url);
    // Sorted so that the comparison does not depend on the order in which the scorer lists its
    // entries.
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(urls({"mixed", "case"}, "mixed case"), std::vector<std::string>{"https://a.test/"});
  EXPECT_EQ(urls({"kelvin"}, "kelvin"), std::vector<std::string>{"https://b.test/"});
  EXPECT_EQ(urls({"école"}, "école"), std::vector<std::string>{"https://c.test/"});
  EXPECT_EQ(urls({"über"}, "über"), std::vector<std::string>{"https://a.test/"});
  // "cole" occurs in ÉCOLE and "x" in MIXED, but not in the same entry, and the words have to meet
  // in one.
  EXPECT_TRUE(urls({"cole", "x"}, "cole x").empty());

  // Candidates in either case before the real match, a match at the very end, a word longer than the text, a
  // first character that is not a letter.
  auto scan = history_of(
      {entry("https://s.test/aAaAaAb", "", 1, kNow, {kNow}), entry("https://t.test/", "xyzQ", 1, kNow, {kNow})});
  auto scanned = [&](std::string word) {
    std::vector<std::string> out;
    for (const auto& s : score_history_suggestions(scan, {word}, word, kNow)) out.push_back(s.entry->url);
    return out;
  };
  // "aab" has false starts at the earlier letters, and its real match ends exactly where the url
  // ends, so a scan that skips too far or stops too soon would miss it.
  EXPECT_EQ(scanned("aab"), std::vector<std::string>{"https://s.test/aAaAaAb"});
  EXPECT_EQ(scanned("zq"), std::vector<std::string>{"https://t.test/"});
  EXPECT_TRUE(scanned("xyzqq").empty());
  EXPECT_EQ(scanned("/aaa"), std::vector<std::string>{"https://s.test/aAaAaAb"});
  // The host rule through the parser: a host with a port.
  auto ported = history_of({entry("https://WWW.Abx.test:8080/path", "", 1, kNow, {kNow})});
  // The same 200 as for the host without a port: neither the port nor the upper-case letters
  // change the host rule.
  EXPECT_DOUBLE_EQ(score_history_suggestions(ported, {"abx", "path"}, "abx path", kNow)[0].score, 200);
}

// The index ranks what the records rank: every matching entry with the same score, over addresses of mixed case,
// ports, addresses without a plain host and titles outside ASCII, for one- and many-word inputs.
TEST(HistorySuggestions, IndexRanksAsTheRecordsDo) {
  std::vector<HistoryEntry> entries = {
      entry("https://www.Example.com/Docs/Guide", "Guide to Things", 5, kNow, {kNow - kDay, kNow}, 2),
      entry("https://example.com/", "Home", 1, kNow - 2 * kDay, {kNow - 2 * kDay}),
      entry("http://localhost:8080/app", "App \u212Aelvin", 3, kNow - 5 * kDay, {}),
      entry("https://WWW.Abx.test:8443/path?q=Ünï", "ÉCOLE über", 2, kNow, {kNow}),
      entry("https://xn--bcher-kva.de/b", "Bücher", 1, kNow - 9 * kDay, {kNow - 9 * kDay}),
      entry("http://192.168.0.1/admin", "Router", 7, kNow, {kNow}, 4),
      entry("https://exact.test/a", "", 1, kNow, {kNow}),
      entry("https://www.www.twice.test/", "twice\nlined title", 1, kNow, {kNow})};
  // Visits and age repeat with periods of 5 and 7, so entries 35 apart, such as 0 and 35, can tie
  // on score, and the order by url comes into play.
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    entries.push_back(entry("https://news" + n + ".example/p/" + n, "Page " + n + " About News", uint32_t(1 + i % 5),
                            kNow - uint64_t(i % 7) * kDay, {kNow - uint64_t(i % 7) * kDay}));
  }
  auto h = history_of(entries);
  auto index = build_history_index(h);
  // "e\nl" spans the line break in the title "twice\nlined title". It is split into the words "e"
  // and "l", so the index has to look for both.
  for (std::string input :
       {"e",     "ex",    "EXA",   "www.ex", "example.com/d", "exa guide", "news1",   "news1 about",  "page 3",
        "/p/",   "ünï",   "école", "kelvin", "bücher",        "xn--",      "192.168", "localhost:80", "abx path",
        "twice", "lined", "e\nl",  "zzz",    "https://exa",   ".",         "t"}) {
    auto words = search_words(input);
    // The scorer gets the words and also the whole lowered input, while the suggest functions take
    // the raw input and have to prepare both by themselves.
    auto reference = score_history_suggestions(h, words, lower_unicode(input), kNow);
    // Sets the order the suggestions must follow: higher score first, then the smaller url.
    std::ranges::sort(reference, [](const ScoredEntry& a, const ScoredEntry& b) {
      return a.score != b.score ? a.score > b.score : a.entry->url < b.entry->url;
    });
    // A short list is settled before the index is read to its end; it is the same list's head.
    for (size_t limit : {50, 3}) {
      std::vector<std::string> want;
      for (size_t i = 0; i < std::min(reference.size(), limit); ++i) want.push_back(reference[i].entry->url);
      std::vector<std::string> got;
      auto indexed = suggest_history_indexed(h, index, input, limit, kNow);
      for (const auto& item : indexed.items) got.push_back(item.url);
      EXPECT_EQ(got, want) << input << " " << limit;
      // The scan for a history without an index of its own answers the same.
      auto scanned = suggest_history(h, input, limit, kNow);
      got.clear();
      for (const auto& item : scanned.items) got.push_back(item.url);
      EXPECT_EQ(got, want) << input << " " << limit;
      EXPECT_EQ(scanned.inline_completion, indexed.inline_completion) << input;
    }
  }
  // An index a change has not reached yet leaves out what the history no longer holds.
  EXPECT_EQ(suggest_history_indexed(h, index, "home", 8, kNow).items.size(), 1u);
  // The index is not rebuilt after this, so it still knows the title "Home". The suggestion has to
  // be checked against h, which no longer has the entry.
  h.erase("https://example.com/");
  EXPECT_TRUE(suggest_history_indexed(h, index, "home", 8, kNow).items.empty());
}

TEST(HistorySuggestions, ItemsAndInlineCompletion) {
  auto h = history_of({entry("https://www.Example.com/Docs/Guide", "Guide", 5, kNow, {kNow}),
                       entry("https://example.com/", "Home", 1, kNow, {kNow}),
                       entry("http://localhost:8080/app", "App", 3, kNow, {kNow}),
                       entry("https://exact.test/a", "", 1, kNow, {kNow})});
  auto s = suggest_history(h, " exa ", 8, kNow);
  ASSERT_EQ(s.items.size(), 3u);
  EXPECT_EQ(s.items[0].url, "https://www.Example.com/Docs/Guide");
  EXPECT_EQ(s.inline_completion, (InlineCompletion{"example.com/", "https://www.example.com/"}));
  // As with queries, a limit of 0 still gives one item.
  EXPECT_EQ(suggest_history(h, "exa", 0, kNow).items.size(), 1u);

  EXPECT_EQ(suggest_history(h, "www.ex", 8, kNow).inline_completion,
            (InlineCompletion{"www.example.com/", "https://www.example.com/"}));
  // The port belongs to the part being completed, so a half-typed 80 grows to 8080.
  EXPECT_EQ(suggest_history(h, "localhost:80", 8, kNow).inline_completion,
            (InlineCompletion{"localhost:8080/", "http://localhost:8080/"}));
  // Past the first slash the whole address is completed, in the letter case it was recorded with,
  // although the input was lower case.
  EXPECT_EQ(suggest_history(h, "example.com/d", 8, kNow).inline_completion,
            (InlineCompletion{"Example.com/Docs/Guide", "https://www.Example.com/Docs/Guide"}));
  EXPECT_FALSE(suggest_history(h, "exact.test/a", 8, kNow).inline_completion);  // typed in full already
  // No completion is offered for several words or for input that begins with a scheme, even when
  // items may match.
  EXPECT_FALSE(suggest_history(h, "exa guide", 8, kNow).inline_completion);
  EXPECT_FALSE(suggest_history(h, "https://exa", 8, kNow).inline_completion);
  EXPECT_FALSE(suggest_history(h, "nothing", 8, kNow).inline_completion);
  auto empty = suggest_history(h, "   ", 8, kNow);
  EXPECT_TRUE(empty.items.empty() && !empty.inline_completion);

  EXPECT_EQ(history_suggestions_json({}), R"({"inline":null,"items":[]})");
  // Keys keep a fixed order here, starting with the url, unlike the alphabetical order in the
  // history file.
  EXPECT_EQ(history_suggestions_json({InlineCompletion{"a/", "https://a/"}, {entry("https://a/", "A", 1, 2, {2})}}),
            R"({"inline":{"text":"a/","url":"https://a/"},"items":[{"url":"https://a/","title":"A","visits":1,)"
            R"("typed":0,"last":2,"times":[2]}]})");
}

}  // namespace
}  // namespace q7::browser
