// Model downloads from a loopback HTTPS server: resume, restarts, failures, stall, cancel, progress events and the
// voice-activity companion.
#include "voice/download.h"

#include <gtest/gtest.h>

#include "support/https_server.h"
#include "support/test_env.h"

namespace q7::voice {
namespace {

// SHA-256 digests of the two test files.
constexpr const char* kModelBody = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
// The digest belongs to the exact bytes of kModelBody. Changing the body means computing this anew
// and adjusting the size of 36 in the fixture's catalog.
constexpr const char* kModelDigest = "74e7e5bb9d22d6db26bf76946d40fff3ea9f0346b884fd0694920fccfad15e33";
constexpr const char* kVadBody = "vad!";
constexpr const char* kVadDigest = "5c4486e607d6c3f3361cce984a0d1f3d43e99559c63486fad30be2143382d33b";

// Describes how the server answers for one file. The defaults give a plain 200 with the whole
// body, and a proper partial answer when a range is asked for.
struct Served {
  std::string body;
  int status = 200;
  // When false, a request with a range is answered with 200 and the complete body, as by a server
  // that does not support ranges.
  bool honour_range = true;
  // Offset from which a ranged request is answered, whatever start it asked for. A request without
  // a range is not affected.
  std::optional<uint64_t> wrong_range_start;
  size_t chunk = 0;  // > 0: chunked with a pause between chunks
  std::chrono::milliseconds pause{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

// Member order matters: the server's handler uses `files` and `mutex`, so they are declared before
// it and destroyed after it.
struct Fixture {
  test::TempDir data;
  std::map<std::string, Served> files;
  std::mutex mutex;
  test::LoopbackHttpsServer server{[this](const test::HttpRequest& request) -> test::HttpResponse {
    std::lock_guard lock(mutex);
    // Looks the file up by the last part of the path, so "/m/tiny.bin" finds "tiny.bin" whatever
    // directory the catalog's address names.
    auto it = files.find(request.path.substr(request.path.rfind('/') + 1));
    if (it == files.end()) return {.status = 404, .body = "missing", .content_type = "text/plain"};
    const Served& s = it->second;
    test::HttpResponse answer{.status = s.status, .body = s.body, .content_type = "application/octet-stream"};
    answer.headers = s.headers;
    // The server library cuts a plain body to the asked range by itself (the status is ours to set); a chunked
    // body is sent as it is, which lets a test answer with a 200 or a range of its own.
    auto range = request.headers.find("range");
    bool ranged = range != request.headers.end();
    if (ranged && (!s.honour_range || s.wrong_range_start)) answer.chunked = true;
    // Only a 200 turns into a 206; a failure status set by a test reaches the client unchanged
    // even when it asked for a range.
    if (ranged && s.honour_range && s.status == 200) answer.status = 206;
    if (ranged && s.wrong_range_start) {
      // With a start of 4 the client gets 32 bytes labelled "bytes 4-35/36". Header and body agree
      // with each other, so the client can notice the difference only by comparing the start with
      // what it asked for.
      uint64_t sent = *s.wrong_range_start;
      answer.status = 206;
      answer.body = s.body.substr(sent);
      answer.headers.emplace_back("Content-Range",
                                  fmt::format("bytes {}-{}/{}", sent, s.body.size() - 1, s.body.size()));
    }
    if (s.chunk > 0) {
      answer.chunked = true;
      answer.chunk_bytes = s.chunk;
      answer.chunk_pause = s.pause;
    }
    return answer;
  }};
  ModelCatalog catalog;
  DownloadSettings settings;
  DownloadRegistry downloads;
  // Guards `events` and `event_times`, because one test polls the states while the download adds
  // to them from another thread. The two vectors grow together, so an index means the same event
  // in both.
  std::mutex events_mutex;
  std::vector<OrderedJson> events;
  std::vector<std::chrono::steady_clock::time_point> event_times;

  Fixture() {
    // The address is a directory to which the download adds the file name: "/m" becomes the
    // request "/m/tiny.bin". The sizes 36 and 4 must match the bodies, since the received length
    // is checked against them.
    catalog.entries = {
        SpeechModel{"tiny", "Tiny", "tiny.bin", kModelDigest, "", server.base_url() + "/m", 36, 1, ModelTier::kFast},
        SpeechModel{"silero-vad", "VAD", "vad.bin", kVadDigest, "", server.base_url() + "/v", 4, 1, ModelTier::kFast},
    };
    files["tiny.bin"] = {kModelBody};
    files["vad.bin"] = {kVadBody};
    // The server's certificate comes from its own test authority, which the client would otherwise
    // not accept.
    settings.client.TEST_extra_ca_file = server.ca_file().string();
    // Short enough to test a stall quickly, yet longer than the pauses of 50 and 200 ms used where
    // the data is meant to keep flowing.
    settings.stall = std::chrono::seconds(1);
  }

  // Runs the download to its end on the calling thread. A failure is both returned and reported as
  // an event, so tests can compare the two.
  std::expected<void, std::string> download(const std::string& id = "tiny") {
    return download_model(downloads, catalog, data.path(), settings, id, [this](const OrderedJson& payload) {
      std::lock_guard lock(events_mutex);
      events.push_back(payload);
      event_times.push_back(std::chrono::steady_clock::now());
    });
  }
  std::vector<std::string> states() {
    std::lock_guard lock(events_mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["state"]);
    return out;
  }
  std::filesystem::path part() const { return data / "voice/models/tiny.bin.part"; }
  std::filesystem::path model() const { return data / "voice/models/tiny.bin"; }
  // Gives each request in order as its path, followed by the Range header if it had one, for
  // example "/m/tiny.bin bytes=10-".
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      auto it = r.headers.find("range");
      out.push_back(r.path + (it == r.headers.end() ? "" : " " + it->second));
    }
    return out;
  }
};

TEST(ModelDownload, FetchesVerifiesAndBringsTheVoiceActivityModelSilently) {
  Fixture f;
  f.files["tiny.bin"].chunk = 4;
  f.files["tiny.bin"].pause = std::chrono::milliseconds(50);
  ASSERT_TRUE(f.download()) << f.download().error();
  EXPECT_EQ(test::read_text(f.model()), kModelBody);
  EXPECT_EQ(test::read_text(f.data / "voice/models/vad.bin"), kVadBody);
  EXPECT_TRUE(std::filesystem::exists(f.data / "voice/models/tiny.bin.verified"));
  EXPECT_FALSE(std::filesystem::exists(f.part()));
  auto states = f.states();
  ASSERT_GE(states.size(), 4u);  // 9 chunks over ~400 ms: some progress, then verifying and done
  EXPECT_EQ(states[states.size() - 2], "verifying");
  EXPECT_EQ(states.back(), "done");
  // The last two events are checked above. Writing i + 2 < size avoids subtracting from an
  // unsigned size that could be smaller than two.
  for (size_t i = 0; i + 2 < states.size(); ++i) {
    EXPECT_EQ(states[i], "downloading");
    EXPECT_EQ(f.events[i]["id"], "tiny");
    if (i > 0) {
      // Progress is throttled: chunks arrive about every 50 ms, but consecutive progress events
      // lie at least 120 ms apart.
      EXPECT_GE(f.event_times[i] - f.event_times[i - 1], std::chrono::milliseconds(120));
    }
  }
  EXPECT_EQ(f.events[states.size() - 2].dump(), R"({"id":"tiny","received":36,"total":36,"state":"verifying"})");
  // The voice-activity model is fetched after the main one and without events of its own: the list
  // of states still ends with the main model's "done".
  EXPECT_EQ(f.ranges(), (std::vector<std::string>{"/m/tiny.bin", "/v/vad.bin"}));

  // Installed: one "done", no request; the finished download is not registered any more.
  f.events.clear();
  ASSERT_TRUE(f.download());
  EXPECT_EQ(f.states(), std::vector<std::string>{"done"});
  EXPECT_EQ(f.server.requests().size(), 2u);
  // The registry must be empty once a download ends; a leftover entry would make the next start
  // look like a second one.
  EXPECT_TRUE(f.downloads.flags.empty());
}

TEST(ModelDownload, ResumesFromThePartialFileAndRestartsWhenTheServerDoesNot) {
  struct Case {
    const char* name;
    bool honour_range;
    std::optional<uint64_t> wrong_start;
    std::vector<std::string> requests;
  };
  // Ten bytes are on disk in each case. A proper 206 supplies the other 26. A 200 carries the
  // whole file and replaces the ten bytes within the same request. A 206 from offset 4 cannot be
  // appended at 10, so the file is asked for again without a range.
  for (const Case& c : {Case{"resumed", true, std::nullopt, {"/m/tiny.bin bytes=10-"}},
                        Case{"200 to a range", false, std::nullopt, {"/m/tiny.bin bytes=10-"}},
                        Case{"wrong range", true, 4, {"/m/tiny.bin bytes=10-", "/m/tiny.bin"}}}) {
    Fixture f;
    f.files["tiny.bin"].honour_range = c.honour_range;
    f.files["tiny.bin"].wrong_range_start = c.wrong_start;
    // The companion's request now gets a 404, which does not fail the main download but still
    // leaves one more request at the end of the list.
    f.files.erase("vad.bin");
    test::write_text(f.part(), std::string(kModelBody).substr(0, 10));
    auto result = f.download();
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(test::read_text(f.model()), kModelBody) << c.name;
    auto seen = f.ranges();
    seen.pop_back();  // the missing voice-activity model
    EXPECT_EQ(seen, c.requests) << c.name;
  }
  // A partial file longer than the model is dropped: the request has no range.
  Fixture f;
  test::write_text(f.part(), std::string(40, 'x'));
  ASSERT_TRUE(f.download());
  // The first request is the model's; the companion's comes after it.
  EXPECT_EQ(f.ranges().front(), "/m/tiny.bin");
}

TEST(ModelDownload, FailuresKeepThePartialFileAndSendOneErrorEvent) {
  struct Case {
    const char* name;
    // Changes the fixture after it is built and before the download starts, so a case can alter
    // the served file as well as the catalog.
    std::function<void(Fixture&)> setup;
    std::string error;
    bool part_kept;  // the partial file is there afterwards
  };
  // Only the stall keeps the partial file, because its bytes are a usable beginning. A body of the
  // wrong size or with a wrong checksum is thrown away, since resuming from it could not give the
  // right file. The two address cases show that plain http is refused both in a redirect and in
  // the catalog itself.
  std::vector<Case> cases = {
      {"404", [](Fixture& f) { f.files["tiny.bin"].status = 404; }, "download failed: HTTP 404 Not Found", false},
      {"stall",
       [](Fixture& f) {
         // The first 20 of 36 bytes arrive, then a pause of 3 s outlasts the fixture's limit of 1
         // s.
         f.files["tiny.bin"].chunk = 20;
         f.files["tiny.bin"].pause = std::chrono::milliseconds(3000);
       },
       "download interrupted: no data for 30 s — try again to resume", true},
      {"short body", [](Fixture& f) { f.files["tiny.bin"].body = "0123"; },
       "download size mismatch (4 of 36 bytes) — try again", false},
      {"long body", [](Fixture& f) { f.files["tiny.bin"].body = std::string(kModelBody) + "more"; },
       "download size mismatch (40 of 36 bytes) — try again", false},
      {"corrupt", [](Fixture& f) { f.files["tiny.bin"].body = std::string(36, 'x'); },
       "checksum mismatch — the download was corrupted; try again", false},
      {"redirect to http",
       [](Fixture& f) {
         f.files["tiny.bin"].status = 302;
         f.files["tiny.bin"].headers = {{"Location", "http://127.0.0.1:9/tiny.bin"}};
       },
       "download failed: redirect to an address that is not https", false},
      {"http address", [](Fixture& f) { f.catalog.entries[0].url = "http://127.0.0.1:9/m"; },
       "download failed: only https addresses are allowed", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.setup(f);
    auto result = f.download();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    ASSERT_FALSE(f.events.empty()) << c.name;
    // The error event reports 0 bytes received, even after the stall, where 20 bytes are on disk.
    // The dumped text is compared, so the order of the keys counts too.
    EXPECT_EQ(
        f.events.back().dump(),
        OrderedJson({{"id", "tiny"}, {"received", 0}, {"total", 36}, {"state", "error"}, {"error", c.error}}).dump())
        << c.name;
    EXPECT_EQ(std::filesystem::exists(f.part()), c.part_kept) << c.name;
    EXPECT_FALSE(std::filesystem::exists(f.model())) << c.name;
    EXPECT_TRUE(f.downloads.flags.empty()) << c.name;
    if (c.name == std::string("stall")) {
      EXPECT_EQ(test::read_text(f.part()), "0123456789abcdefghij");
      // The next attempt resumes where the stalled one stopped.
      f.files["tiny.bin"].chunk = 0;
      // With chunks switched off the rest comes at once. The failed attempt made a single request,
      // which is why the resuming one stands at index 1.
      ASSERT_TRUE(f.download());
      EXPECT_EQ(f.ranges()[1], "/m/tiny.bin bytes=20-");
    }
  }
}

TEST(ModelDownload, CancelAndSecondStartAndUnknownIds) {
  Fixture f;
  // 18 chunks with pauses of 200 ms keep the download running for over three seconds, long enough
  // for the steps below to meet it in progress.
  f.files["tiny.bin"].chunk = 2;
  f.files["tiny.bin"].pause = std::chrono::milliseconds(200);
  // An unknown id is refused before anything is reported, so no event follows.
  EXPECT_EQ(f.download("nope").error(), "unknown model: nope");
  EXPECT_TRUE(f.events.empty());
  // The download needs its own thread because the call blocks. Waiting for its first event below
  // makes sure that it is under way before the second start and the cancel.
  auto first = std::async(std::launch::async, [&f] { return f.download(); });
  while (f.states().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The second start is refused without disturbing the first, which goes on until it is cancelled.
  EXPECT_EQ(f.download().error(), "this model is already downloading");
  cancel_download(f.downloads, "other");  // nothing runs under that id: no effect
  cancel_download(f.downloads, "tiny");
  // Waits for the worker to return; after that the events can be read without the lock.
  auto result = first.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  auto states = f.states();
  EXPECT_EQ(states.back(), "cancelled");
  // A cancel has a state of its own and is not reported as an error as well.
  EXPECT_EQ(std::ranges::count(states, "error"), 0);
  // The last event gives the size of the partial file, which stays on disk after a cancel.
  EXPECT_EQ(f.events.back()["received"], std::filesystem::file_size(f.part()));
  EXPECT_TRUE(f.downloads.flags.empty());
}

TEST(ModelDownload, FailedCompanionLeavesTheAnswerAlone) {
  Fixture f;
  f.files["vad.bin"].status = 500;
  // The main model is complete and verified by the time the companion fails, so the result stays a
  // success and the last event stays "done".
  ASSERT_TRUE(f.download());
  EXPECT_EQ(f.states().back(), "done");
  EXPECT_FALSE(std::filesystem::exists(f.data / "voice/models/vad.bin"));
  // The voice-activity model asked for itself reports under its own id and brings no companion.
  f.files["vad.bin"].status = 200;
  f.events.clear();
  // The second file is now the one asked for, so its progress is reported, unlike when it comes
  // along with another model.
  ASSERT_TRUE(f.download("silero-vad"));
  EXPECT_EQ(f.events.back()["id"], "silero-vad");
}

}  // namespace
}  // namespace q7::voice
