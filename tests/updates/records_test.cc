/*
 * Checks the plain data side of updates, with no server, clock or updater: values go in and the
 * returned records or texts are compared. It covers the two JSON forms of the status, the memo
 * that is read at start and carried from version to version, release versions and dates, and the
 * user's settings. Most tests run a table of inputs, with refused forms beside accepted ones. The
 * memo functions return what should be stored and leave the storing to the caller.
 */
#include <gtest/gtest.h>

#include <regex>

#include "updates/status.h"
#include "updates/updater.h"
#include "updates/updates.h"
#include "updates/version.h"

namespace q7::updates {
namespace {

TEST(UpdatesStatus, TextKeepsDeclaredOrderValueSortsKeys) {
  UpdatesStatus status{.version = "1.1.3", .active = true};
  // The whole text is compared because the order of keys matters here: `version` first and
  // `needsMove` last, with absent values written as null.
  EXPECT_EQ(write_updates_status_json(status),
            R"({"version":"1.1.3","active":true,"inactiveReason":null,"channel":"stable","autoDownload":true,)"
            R"("phase":"idle","available":null,"progress":null,"lastCheck":null,"error":null,"whenIdle":false,)"
            R"("whatsNew":null,"installedNotes":null,"needsMove":false})");
  status.progress = DownloadProgress{5, std::nullopt};
  status.last_check = 1700000000123;
  // The notes hold quotes, a backslash and a line break, the characters that JSON has to escape.
  status.available = AvailableUpdate{"1.2.0", "say \"hi\"\\\nbye", std::nullopt, true};
  std::string text = write_updates_status_json(status);
  EXPECT_NE(text.find(R"("progress":{"done":5,"total":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("lastCheck":1700000000123,)"), std::string::npos);
  EXPECT_NE(text.find(R"("notes":"say \"hi\"\\\nbye")"), std::string::npos);
  // The line break in the notes must leave as an escape, so the status stays on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The value form sorts its keys, so `active` comes first and `whenIdle` last.
  std::string sorted = to_compact(updates_status_to_value(status));
  EXPECT_TRUE(sorted.starts_with(R"({"active":true,"autoDownload":true,"available":{"date":null,)")) << sorted;
  EXPECT_TRUE(sorted.ends_with(R"("whenIdle":false})"));
}

TEST(UpdatePolicy, InstallIdIsMadeOnceAndKeptWhenValid) {
  auto fresh = apply_memo_policy(std::nullopt, "1.1.3");
  ASSERT_TRUE(fresh.memo.install_id);
  // The form of a random version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(*fresh.memo.install_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // A new memo changes twice, once for the id and once for the version, and each step has its own
  // flag.
  EXPECT_TRUE(fresh.store_after_id);
  EXPECT_TRUE(fresh.store_after_version);
  EXPECT_FALSE(fresh.memo.whats_new);

  // An id is kept when it has 16 to 64 lower-case hex digits. The rows try both ends, one digit
  // past each end, capitals and the letter g.
  struct Case {
    std::string id;
    bool kept;
  } cases[] = {{std::string(16, 'a'), true},  {std::string(64, '0'), true}, {std::string(15, 'a'), false},
               {std::string(65, 'a'), false}, {"ABCDEF0123456789", false},  {"0123456789abcdeg", false}};
  for (const auto& c : cases) {
    // The last run version equals the running one, so only the id can give a reason to store.
    auto outcome = apply_memo_policy(Memo{.install_id = c.id, .last_run_version = "1.1.3"}, "1.1.3");
    EXPECT_EQ(*outcome.memo.install_id == c.id, c.kept) << c.id;
    EXPECT_EQ(outcome.store_after_id, !c.kept) << c.id;
    EXPECT_FALSE(outcome.store_after_version) << "same version again: nothing to store";
  }
}

TEST(UpdatePolicy, NotesCarryOverToWhatsNewOnce) {
  const std::string id(16, 'a');
  Notes notes{"1.1.3", "fixes"};
  // The notes match the version now running and an older version ran before, so they move to
  // whats_new.
  auto upgraded = apply_memo_policy(Memo{id, "1.1.2", notes, std::nullopt}, "1.1.3");
  EXPECT_EQ(upgraded.memo.whats_new, notes);
  EXPECT_EQ(upgraded.memo.last_run_version, "1.1.3");
  EXPECT_TRUE(upgraded.store_after_version);

  // With no earlier run recorded there is nothing to compare with, so matching notes are not
  // shown.
  auto first_start = apply_memo_policy(Memo{id, std::nullopt, notes, std::nullopt}, "1.1.3");
  EXPECT_FALSE(first_start.memo.whats_new);

  // Old what's-new notes for 1.1.2 are dropped when 1.1.3 starts without notes of its own.
  auto other_means = apply_memo_policy(Memo{id, "1.1.2", std::nullopt, Notes{"1.1.2", "old"}}, "1.1.3");
  EXPECT_FALSE(other_means.memo.whats_new);
}

TEST(UpdateMemo, ReaderFormsAndRefusals) {
  // Notes may be an object or a pair in an array, and unknown keys are ignored.
  auto object = read_memo(Json::parse(R"({"installId":"x","whatsNew":["1.0.0","n"],"other":1,"moveDeclined":true})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->whats_new, (Notes{"1.0.0", "n"}));
  EXPECT_TRUE(object->move_declined);
  // In the array form the position decides the field, and fields missing at the end are allowed.
  auto array = read_memo(Json::parse(R"(["id","1.0.0",{"version":"1.0.1","notes":"x","more":1}])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->installed_notes, (Notes{"1.0.1", "x"}));
  // A null or a string is no boolean, and six elements are one more than the memo has fields.
  // Notes without their text, a bare number and a numeric id are refused too.
  for (const char* bad : {R"({"moveDeclined":null})", R"({"moveDeclined":"yes"})", R"([1,2,3,4,5,6])",
                          R"({"whatsNew":{"version":"1"}})", R"(5)", R"({"installId":3})"}) {
    EXPECT_FALSE(read_memo(Json::parse(bad))) << bad;
  }
  EXPECT_EQ(to_compact(memo_to_value(Memo{})),
            R"({"installId":null,"installedNotes":null,"lastRunVersion":null,"moveDeclined":false,"whatsNew":null})");
}

TEST(ReleaseVersions, OnlyANewerReleaseIsNewer) {
  // Build numbers after `+` don't count, a pre-release is older than its release, and numbers
  // compare as numbers: beta.10 is newer than beta.2, and 1.10.0 than 1.9.0.
  struct Case {
    const char* running;
    const char* release;
    bool newer;
  } cases[] = {
      {"1.2.3", "1.2.3", false},      {"1.2.3", "1.2.2", false}, {"1.2.3", "1.2.3-beta.1", false},
      {"1.2.3+5", "1.2.3+6", false},  {"1.2.3", "1.2.4", true},  {"1.2.3-beta.2", "1.2.3-beta.10", true},
      {"1.2.3-alpha", "1.2.3", true}, {"1.9.0", "1.10.0", true},
  };
  for (const auto& c : cases) {
    auto running = parse_semver(c.running);
    auto release = parse_semver(c.release);
    ASSERT_TRUE(running && release) << c.running << " " << c.release;
    EXPECT_EQ(release_is_newer(*running, *release), c.newer) << c.running << " " << c.release;
  }
  // Too few or too many parts, a leading zero, an empty pre-release and plain text are all
  // refused.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "x"}) EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ReleaseDate, FixedTextForm) {
  EXPECT_EQ(format_release_date("2025-03-01T09:00:05Z"), "2025-03-01 9:00:05.0 +00:00:00");
  // The offset is kept and the time is not converted to UTC; the fraction .250 loses its trailing
  // zero.
  EXPECT_EQ(format_release_date("2025-03-01T19:05:07.250+02:00"), "2025-03-01 19:05:07.25 +02:00:00");
  EXPECT_FALSE(format_release_date("yesterday"));
}

TEST(UpdateSettingsReader, OnlyExactValuesCount) {
  // A value of the wrong type or case falls back to its default: the string `false` leaves
  // automatic download on, and `Beta` does not select the beta channel.
  struct Case {
    const char* settings;
    bool auto_download;
    bool beta;
  } cases[] = {
      {R"({})", true, false},
      {R"({"updates":{"autoDownload":false,"channel":"beta"}})", false, true},
      {R"({"updates":{"autoDownload":"false","channel":"Beta"}})", true, false},
      {R"({"updates":{"channel":7}})", true, false},
      {R"({"updates":[]})", true, false},
      {R"(null)", true, false},
  };
  for (const auto& c : cases) {
    auto s = read_update_settings(Json::parse(c.settings));
    EXPECT_EQ(s.auto_download, c.auto_download) << c.settings;
    EXPECT_EQ(s.beta, c.beta) << c.settings;
  }
}

}  // namespace
}  // namespace q7::updates
