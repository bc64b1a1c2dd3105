// History suggestions against SQLite answering the same LIKE query over the same rows, and the first key typed
// into the address field after a start.
//
// Histories of 10,000 and 100,000 entries (500 sites, paths and titles of mixed case, visits spread over 60
// days) and 200 prefixes typed into the address field (1 to 8 characters of a site's name, some with "www." or a
// path). One iteration of `SuggestHistory` asks for all 200: suggestions with their inline completion and
// ranking from the profile's index (built before the clock runs, as the cache keeps it between changes),
// against an in-memory SQLite table queried with `url LIKE '%p%' OR title LIKE '%p%'`, ordered by visits and
// time, 8 rows kept. The size argument shows how the cost of a key grows with the history.
//
// `FirstKeystrokeAfterStart` starts a browser state over a profile whose history file holds 100,000 entries
// (pruned to the kept 10,000 as it is read), and times the first suggestion asked for 1 s after the start, as
// the address field's command asks for it: what the user's first key waits for. `FirstKeystrokeAtStart` asks
// at once, while the file is still being read. `HistoryReadyAfterStart` times how long after the start the
// whole history is in memory: what a visit's save and the agent's history actions wait for.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "browser/data/profile_history.h"
#include "browser/data/state.h"
#include "core/clock.h"
#include "util/files.h"

namespace {

using q7::browser::HistoryEntry;
using q7::browser::ProfileHistory;

constexpr uint64_t kNow = 1'800'000'000'000;
constexpr uint64_t kDay = 86'400'000;

const std::vector<std::string> kWords = {"news", "docs", "shop",  "mail", "cloud", "forum", "wiki",   "video",
                                         "maps", "bank", "learn", "play", "music", "photo", "travel", "code"};

std::string site_name(size_t i) { return kWords[i % kWords.size()] + std::to_string(i / kWords.size()); }

ProfileHistory make_history(size_t size, uint64_t now = kNow) {
  std::mt19937_64 rng(24);
  ProfileHistory history;
  for (size_t i = 0; history.size() < size; ++i) {
    size_t site = rng() % 500;
    std::string host = (site % 3 == 0 ? "www." : "") + site_name(site) + ".example";
    std::string url =
        (site % 5 == 0 ? "http://" : "https://") + host + "/" + kWords[rng() % kWords.size()] + "/" + std::to_string(i);
    HistoryEntry e{.url = url,
                   .title = "Page " + std::to_string(i) + " About " + kWords[rng() % kWords.size()],
                   .visits = static_cast<uint32_t>(1 + rng() % 40),
                   .typed = static_cast<uint32_t>(rng() % 3)};
    for (int t = 0; t < 3; ++t) e.times.push_back(now - (rng() % 60) * kDay - t);
    std::ranges::sort(e.times);
    e.last = e.times.back();
    history.emplace(url, std::move(e));
  }
  return history;
}

std::vector<std::string> make_prefixes() {
  std::mt19937_64 rng(7);
  std::vector<std::string> out;
  while (out.size() < 200) {
    std::string name = site_name(rng() % 500);
    std::string p = name.substr(0, 1 + rng() % std::min<size_t>(8, name.size()));
    if (out.size() % 10 == 0) p = "www." + p;
    if (out.size() % 10 == 5) p = name + ".example/" + kWords[rng() % kWords.size()].substr(0, 2);
    out.push_back(p);
  }
  return out;
}

const ProfileHistory& history(size_t size) {
  static const ProfileHistory small = make_history(10000);
  static const ProfileHistory large = make_history(100000);
  return size <= 10000 ? small : large;
}
const q7::browser::HistoryIndex& index(size_t size) {
  static const q7::browser::HistoryIndex small = q7::browser::build_history_index(history(10000));
  static const q7::browser::HistoryIndex large = q7::browser::build_history_index(history(100000));
  return size <= 10000 ? small : large;
}
const std::vector<std::string>& prefixes() {
  static const std::vector<std::string> p = make_prefixes();
  return p;
}

void BM_SuggestHistory(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  index(size);  // built before the clock runs, as the baseline's table is
  prefixes();
  for (auto _ : state) {
    size_t items = 0;
    for (const auto& p : prefixes()) {
      items += q7::browser::suggest_history_indexed(history(size), index(size), p, 8, kNow).items.size();
    }
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_SuggestHistory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

void BM_SqliteLike(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db);
  check(
      sqlite3_exec(db, "CREATE TABLE h(url TEXT PRIMARY KEY, title TEXT, visits INT, typed INT, last INT, times TEXT)",
                   nullptr, nullptr, nullptr),
      db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO h VALUES(?,?,?,?,?,?)", -1, &insert, nullptr), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (const auto& [url, e] : history(size)) {
    std::string times;
    for (auto t : e.times) times += std::to_string(t) + ",";
    sqlite3_bind_text(insert, 1, e.url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, e.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, e.visits);
    sqlite3_bind_int64(insert, 4, e.typed);
    sqlite3_bind_int64(insert, 5, static_cast<int64_t>(e.last));
    sqlite3_bind_text(insert, 6, times.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_finalize(insert);
  sqlite3_stmt* query = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT url, title, visits, typed, last, times FROM h WHERE url LIKE ?1 OR title LIKE ?1 "
                           "ORDER BY visits DESC, last DESC, url LIMIT 8",
                           -1, &query, nullptr),
        db);
  for (auto _ : state) {
    size_t items = 0;
    for (const auto& p : prefixes()) {
      std::string pattern = "%" + p + "%";
      sqlite3_bind_text(query, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(query) == SQLITE_ROW) {
        HistoryEntry e{.url = reinterpret_cast<const char*>(sqlite3_column_text(query, 0)),
                       .title = reinterpret_cast<const char*>(sqlite3_column_text(query, 1))};
        benchmark::DoNotOptimize(e);
        ++items;
      }
      sqlite3_reset(query);
    }
    benchmark::DoNotOptimize(items);
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteLike)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---- The first key after a start ----

// A data folder whose default profile's history file holds `size` entries of the last 60 days.
class StartFolder {
 public:
  explicit StartFolder(size_t size)
      : root_(std::filesystem::temp_directory_path() / ("q7-history-bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(root_ / "browser/history");
    auto now = static_cast<uint64_t>(q7::unix_millis_now());
    if (!q7::atomic_write_file(root_ / "browser/history/default.json",
                               q7::browser::history_file_bytes(make_history(size, now)))) {
      std::abort();
    }
  }
  ~StartFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// What the address field's command does under the state's lock for one key: the profile's history (read now,
// or waited for where the state reads it in the background), its index and the suggestions.
template <class State>
size_t suggest_first_key(State& state, const std::string& input) {
  auto guard = state.lock();
  auto& stores = state.stores();
  auto now = static_cast<uint64_t>(q7::unix_millis_now());
  if constexpr (requires { state.suggest_from_history(guard, std::string(), input, 8, now); }) {
    return state.suggest_from_history(guard, "default", input, 8, now).items.size();
  } else {
    q7::browser::ProfileHistory* history;
    if constexpr (requires { state.profile_history(guard, std::string(), now); }) {
      history = &state.profile_history(guard, "default", now);
    } else {
      history = &q7::browser::get_profile_history(stores.history, stores.data_dir / "history", "default", now);
    }
    const auto& index = q7::browser::profile_history_index(stores.history, "default");
    return q7::browser::suggest_history_indexed(*history, index, input, 8, now).items.size();
  }
}

// The whole history in memory: read now, or waited for where the state reads it in the background.
template <class State>
size_t whole_history(State& state) {
  auto guard = state.lock();
  auto& stores = state.stores();
  auto now = static_cast<uint64_t>(q7::unix_millis_now());
  if constexpr (requires { state.profile_history(guard, std::string(), now); }) {
    return state.profile_history(guard, "default", now).size();
  } else {
    return q7::browser::get_profile_history(stores.history, stores.data_dir / "history", "default", now).size();
  }
}

template <class Measured>
void after_start(benchmark::State& state, std::chrono::milliseconds wait, Measured measured) {
  StartFolder folder(100000);
  for (auto _ : state) {
    auto browser = std::make_shared<q7::browser::BrowserState>(q7::browser::BrowserStateOptions{
        .app_data_dir = [&]() -> std::expected<std::filesystem::path, std::string> { return folder.root(); }});
    if (!browser->ensure_loaded()) std::abort();
    std::this_thread::sleep_for(wait);
    auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(measured(*browser));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // The state is let go once its background work is done, as a running application's would be.
    benchmark::DoNotOptimize(whole_history(*browser));
  }
}

size_t first_key(q7::browser::BrowserState& browser) { return suggest_first_key(browser, "news"); }

void BM_FirstKeystrokeAfterStart(benchmark::State& state) { after_start(state, std::chrono::seconds(1), first_key); }
BENCHMARK(BM_FirstKeystrokeAfterStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FirstKeystrokeAtStart(benchmark::State& state) { after_start(state, std::chrono::milliseconds(0), first_key); }
BENCHMARK(BM_FirstKeystrokeAtStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_HistoryReadyAfterStart(benchmark::State& state) {
  after_start(state, std::chrono::milliseconds(0), whole_history<q7::browser::BrowserState>);
}
BENCHMARK(BM_HistoryReadyAfterStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
