// The overview commands of the pull-request views against the tests' fake code host.
//
// Inbox: ten GitHub accounts, each on its own fake host answering after 100 ms, against one such account; the
// accounts are asked at once, so the "ratio" counter (ten over one) should stay near 1 (goal at most 1.5), and
// "requests" counts the host requests of one inbox (ten: one per account, no request per pull request).
// Project status: one project of 32 clones with three remotes each, all linked to one fake GitHub host; the
// first (forced) call against plain `git remote -v` plus `git rev-parse HEAD` in every clone ("ratio"), and the
// call answered from the 45-second cache.
// Run: build/bench/forge_overview_bench (config, data and clones live in a fresh temporary folder).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app_dirs.h"
#include "core/tool_path.h"
#include "forge/clones/project_status_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/pulls/inbox_internal.h"
#include "project/app_state.h"
#include "support/fake_forge.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using q7::Json;
using q7::test::FakeAnswer;
using q7::test::FakeForge;
// One fake host is started for each account, so this is also the number of hosts that all() has to
// ask.
constexpr int kAccounts = 10;
// The setup script, the fake's answer and the check in call() all take the number of clones from
// here, so they stay in step when it changes.
constexpr int kClones = 32;

// Runs a setup script through `sh`, so loops and `&&` chains work, and ends the process when it
// cannot start or exits with an error: timings over half-made clones would mean nothing. The
// message is the script's stderr if it ran, else the launch error.
void run_or_die(const fs::path& dir, const std::string& script) {
  q7::ProcessSpec spec;
  spec.argv = {"sh", "-c", script};
  spec.cwd = dir;
  auto out = q7::run_process(spec);
  if (!out || !out->success()) {
    fprintf(stderr, "setup failed: %s\n", out ? out->err.c_str() : out.error().message.c_str());
    std::exit(1);
  }
}

// Makes the temporary folder on the first call and gives the same path from then on. The
// environment is changed in that first call too, so both setups call this before they ask for
// q7::app_config_dir() or start git; child processes inherit these values.
const fs::path& sandbox() {
  static const fs::path dir = [] {
    const char* tmp = ::getenv("TMPDIR");
    fs::path made = fs::path(tmp != nullptr ? tmp : "/tmp") / ("q7-bench-overview-" + std::to_string(::getpid()));
    // The folder name ends in the process id, which the system can hand out again, so leftovers of
    // an earlier run are removed first.
    fs::remove_all(made);
    fs::create_directories(made / "project");
    ::setenv("XDG_CONFIG_HOME", (made / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (made / "data").c_str(), 1);
    ::setenv("Q7_SECRETS_BACKEND", "file", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.test", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.test", 1);
    return made;
  }();
  return dir;
}

// Builds one answer that holds every inbox section under its id, so a single request can fill them
// all. Each section has ten nodes and an issueCount of 10, so the count promises nothing beyond
// the nodes given.
Json inbox_answer() {
  Json data = Json::object();
  for (const auto& id : q7::forge::inbox_section_ids()) {
    Json nodes = Json::array();
    for (int i = 1; i <= 10; ++i) {
      nodes.push_back({{"number", i},
                       {"title", "T"},
                       {"state", "OPEN"},
                       {"updatedAt", "2024-05-01T10:00:00Z"},
                       {"repository", {{"nameWithOwner", "acme/" + id}}}});
    }
    data[id] = {{"issueCount", 10}, {"nodes", nodes}};
  }
  return {{"data", data}};
}

// Connects each account to a fake host of its own; ids[i] is the account on fakes[i], which one()
// relies on when it pairs the first of each.
struct InboxSetup {
  InboxSetup() {
    sandbox();
    for (int i = 0; i < kAccounts; ++i) {
      auto& fake = fakes.emplace_back(std::make_unique<FakeForge>());
      fake->route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
      auto account = q7::forge::connect_token_account({.config_dir = *q7::app_config_dir(),
                                                       .host = fake->http_host(),
                                                       .token = "tok_bench",
                                                       .state = &state,
                                                       .kind = q7::forge::ForgeKind::kGithub});
      if (!account) std::exit(1);
      ids.push_back(account->id);
      // The delay makes waiting the main cost: ten hosts asked in turn would take about 1000 ms,
      // asked together about 100 ms, and the "ratio" counter tells the two apart.
      fake->graphql("search", FakeAnswer{.body = inbox_answer().dump(), .delay = std::chrono::milliseconds(100)});
    }
  }
  // One account: the project scope whose only link is the first account's.
  std::string one() {
    // The lambda stands in for the lookup of a project's links. It ignores its argument and gives
    // one link, to the first account, whose project is named "acme/" plus a section id in the way
    // inbox_answer() names repositories.
    return *q7::forge::collect_pr_inbox(state, {{"kind", "project"}, {"root", "/p"}}, false, [&](const std::string&) {
      return q7::forge::ForgeResult<std::vector<q7::forge::RepoLink>>(std::vector<q7::forge::RepoLink>{
          {.repo = "a", .host = fakes[0]->http_host(), .accountId = ids[0], .project = "acme/needsReview"}});
    });
  }
  std::string all() { return *q7::forge::collect_pr_inbox(state, {{"kind", "all"}}, false, nullptr); }
  // Adds up the logged requests of all fakes and empties the logs, so each call counts only what
  // came since the last one. BM_b_inbox_ten_accounts also calls it just to reset the count.
  size_t requests() {
    size_t n = 0;
    for (auto& fake : fakes) {
      n += fake->requests().size();
      fake->clear_log();
    }
    return n;
  }

  // Members are destroyed in reverse order, so the state goes before the hosts its accounts point
  // at. The pointers keep each fake at a fixed address while the vector grows.
  std::vector<std::unique_ptr<FakeForge>> fakes;
  q7::forge::ForgeState state;
  std::vector<std::string> ids;
};

InboxSetup& inbox() {
  static InboxSetup setup;
  return setup;
}

// Times one call of `work`, which must return a value: it is handed to DoNotOptimize so that the
// compiler cannot drop the call.
double seconds_of(auto&& work) {
  auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(work());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_a_inbox_one_account(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(inbox().one());
}

void BM_b_inbox_ten_accounts(benchmark::State& state) {
  double ten = 0;
  double one = 0;
  size_t requests = 0;
  // Drops the requests made while connecting and by earlier benchmarks. It also builds the setup
  // before the timed loop if nothing has used it yet.
  inbox().requests();
  for (auto _ : state) {
    ten += seconds_of([] { return inbox().all(); });
    state.PauseTiming();
    // Overwritten in each round, so the counter shows the requests of the last inbox, not a sum
    // over the rounds. It must be read before one() adds its own.
    requests = inbox().requests();
    one += seconds_of([] { return inbox().one(); });
    inbox().requests();
    state.ResumeTiming();
  }
  // Both sums cover the same number of rounds, so their quotient compares the means: 1.1 s over
  // 1.0 s gives 1.1.
  state.counters["ratio"] = one > 0 ? ten / one : 0;
  state.counters["requests"] = static_cast<double>(requests);
}

struct StatusSetup {
  StatusSetup() {
    sandbox();
    fake.route("GET", "/api/v3/user", FakeAnswer{.body = R"({"login":"octo"})"});
    auto account = q7::forge::connect_token_account({.config_dir = *q7::app_config_dir(),
                                                     .host = fake.http_host(),
                                                     .token = "tok_bench",
                                                     .state = &forge,
                                                     .kind = q7::forge::ForgeKind::kGithub});
    if (!account) std::exit(1);
    Json data = {{"repository", {{"defaultBranchRef", {{"name", "main"}}}, {"open", {{"totalCount", 3}}}}}};
    // Fields b0 to b31 with empty node lists, as many as there are clones, each of which is on a
    // branch of its own.
    for (int i = 0; i < kClones; ++i) data["repository"][fmt::format("b{}", i)] = {{"nodes", Json::array()}};
    fake.graphql("repository", FakeAnswer{.body = Json{{"data", data}}.dump()});
    root = sandbox() / "project";
    std::string origin = fake.http_url() + "/acme/widgets.git";
    // Makes c1 to c32, each with an empty commit so that `git rev-parse HEAD` has something to
    // resolve. Adding a remote only records its URL, so no host is contacted here.
    run_or_die(root, "for i in $(seq 1 " + std::to_string(kClones) +
                         "); do git init -q c$i && cd c$i && git commit -q --allow-empty -m x"
                         " && git checkout -qb topic$i && git remote add origin " +
                         origin +
                         " && git remote add fork https://github.com/me/widgets.git"
                         " && git remote add mirror git@example.com:acme/widgets.git && cd ..; done");
    apps.register_project_window(root, "main");
    q7::warm_tool_search_path();
  }
  // True only if the one root gave one project with all 32 clones, so a partial answer counts as a
  // failure.
  bool call(bool force) {
    auto statuses = q7::forge::collect_projects_status(forge, cache, apps, {root.string()}, force,
                                                       [](const std::string&) { return std::optional<std::string>(); });
    return statuses && statuses->size() == 1 && statuses->front().repos.size() == kClones;
  }
  // Runs two git commands in each of 32 clones, one after another, so the floor includes 64
  // process starts.
  double plain_git() {
    return seconds_of([&] {
      int ok = 0;
      for (int i = 1; i <= kClones; ++i) {
        for (auto argv :
             {std::vector<std::string>{"git", "remote", "-v"}, std::vector<std::string>{"git", "rev-parse", "HEAD"}}) {
          q7::ProcessSpec spec;
          spec.argv = argv;
          spec.cwd = root / fmt::format("c{}", i);
          ok += q7::run_process(spec).has_value();
        }
      }
      return ok;
    });
  }

  FakeForge fake;
  q7::forge::ForgeState forge;
  q7::forge::LinkStatusCache cache;
  q7::AppState apps;
  fs::path root;
};

StatusSetup& status() {
  static StatusSetup setup;
  return setup;
}

void BM_c_plain_git_remotes_and_head(benchmark::State& state) {
  for (auto _ : state) status().plain_git();
}

void BM_d_projects_status_first_call(benchmark::State& state) {
  double q7_seconds = 0;
  double git_seconds = 0;
  for (auto _ : state) {
    // Forced in every round, since the cache in the shared setup would otherwise answer from the
    // second round on.
    q7_seconds += seconds_of([] { return status().call(true); });
    state.PauseTiming();
    git_seconds += status().plain_git();
    state.ResumeTiming();
  }
  state.counters["ratio"] = git_seconds > 0 ? q7_seconds / git_seconds : 0;
}

void BM_e_projects_status_cached(benchmark::State& state) {
  // Fills the cache before the loop; the log is then cleared so that this call's requests are not
  // counted.
  status().call(true);
  status().fake.clear_log();
  for (auto _ : state) {
    if (!status().call(false)) state.SkipWithError("no status");
  }
  // A total over all rounds, unlike the inbox counter of the same name: 0 means that every call
  // was answered without asking the host.
  state.counters["requests"] = static_cast<double>(status().fake.requests().size());
}

BENCHMARK(BM_a_inbox_one_account)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_b_inbox_ten_accounts)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_c_plain_git_remotes_and_head)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_d_projects_status_first_call)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_e_projects_status_cached)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
