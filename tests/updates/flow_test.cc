// The check, download, install and schedule against a scripted updater and a virtual clock.
#include <gtest/gtest.h>

#include <deque>

#include "updates/updates.h"

namespace q7::updates {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the payload of each `updates:state` event sent through emit and ignores other event names.
// Both methods take the mutex, so a count read while another thread emits is still consistent.
struct RecordingEvents final : EventSink {
  std::mutex mutex;
  std::vector<Json> states;
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex);
    if (event == "updates:state") states.push_back(payload);
  }
  // Events sent through emit_to are dropped, so count() grows only with `updates:state` events
  // sent through emit.
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
  size_t count() {
    std::lock_guard lock(mutex);
    return states.size();
  }
};

// Stands in for the real updater: tests set the answers and results beforehand and read the
// recorded requests and counters afterwards.
struct ScriptedUpdater final : Updater {
  std::deque<std::expected<std::optional<UpdateOffer>, std::string>> answers;
  std::vector<UpdateRequest> checks;
  std::function<void(Clock::time_point)> on_check;
  int downloads = 0;
  // A package that can be handed out is ready from the start, so downloads succeed until a test
  // puts an error here. Repeated downloads share this one object.
  std::expected<std::shared_ptr<const UpdatePackage>, std::string> download_result = kept_package("package");
  std::expected<void, std::string> install_result;
  int installs = 0;

  std::expected<std::optional<UpdateOffer>, std::string> check(const UpdateRequest& request) override {
    checks.push_back(request);
    // Runs after the request is recorded and before an answer is chosen. The argument is real
    // time, so a test on virtual time must read its own clock instead.
    if (on_check) on_check(Clock::now());
    // With nothing scripted the check succeeds and reports that there is no update.
    if (answers.empty()) return std::optional<UpdateOffer>();
    auto answer = answers.front();
    // The last answer is never popped: with A and B scripted, the checks get A, B, B and so on. A
    // test that scripts one offer can therefore check as often as it likes.
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }
  // Gives a null pointer when the package can't be created or written. On success the package is
  // moved into a shared const object, so holders can read it but not append to it.
  static std::shared_ptr<const UpdatePackage> kept_package(std::string_view bytes) {
    auto package = UpdatePackage::create(std::nullopt);
    if (!package || !package->append(bytes)) return nullptr;
    return std::make_shared<const UpdatePackage>(std::move(*package));
  }
  std::expected<std::shared_ptr<const UpdatePackage>, std::string> download(const UpdateOffer&,
                                                                            const ProgressFn& progress) override {
    ++downloads;
    // Called without testing for an empty function, so whoever calls download on this fake must
    // pass a real callback. It reports 3 bytes with the total unknown.
    progress(3, std::nullopt);
    return download_result;
  }
  std::function<void()> on_install;
  std::expected<void, std::string> install(const UpdatePackage&, const UpdateOffer&) override {
    // The hook runs before the counter rises and before the result is returned, so it sees the
    // state just as the installer starts. `installs` counts attempts, failed ones included.
    if (on_install) on_install();
    ++installs;
    return install_result;
  }
};

UpdateOffer offer(std::string version, bool required = false) {
  return UpdateOffer{.version = std::move(version), .notes = "notes", .required = required};
}

// Builds a state through apply_update_policy with hooks that read and write the fixture's own
// fields. The hooks capture `this`, so the fixture must stay where it is for as long as the state
// can call them.
struct Fixture {
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  // Not owned: the object itself is moved into apply_update_policy, and this pointer lets a test
  // script it afterwards.
  ScriptedUpdater* updater = nullptr;
  Json settings = Json::object();
  std::vector<std::string> busy;
  std::vector<Memo> saved;
  int relaunches = 0;
  int flushes = 0;
  std::optional<std::vector<std::string>> unsaved = std::vector<std::string>{};  // none: a quit is under way
  std::shared_ptr<UpdatesState> state;

  explicit Fixture(PackageKind kind = PackageKind::kAppImage, Json stored = nullptr,
                   std::unique_ptr<ScheduleClock> clock = nullptr) {
    auto scripted = std::make_unique<ScriptedUpdater>();
    // Must be taken before the move below, which leaves `scripted` null.
    updater = scripted.get();
    UpdatesHooks hooks;
    hooks.events = events;
    // Settings, busy programs and unsaved work are read when the hook is called, so a test can
    // change the fields after construction and the next call sees the new values.
    hooks.read_settings = [this] { return settings; };
    hooks.busy_terminal_programs = [this] { return busy; };
    hooks.save_memo = [this](const Memo& m) { saved.push_back(m); };
    hooks.flush_windows = [this] {
      ++flushes;
      return unsaved;
    };
    hooks.relaunch = [this] { ++relaunches; };
    // The clock is null unless a test passes one. The schedule tests keep this default and call
    // run_update_schedule themselves with a VirtualClock.
    state = apply_update_policy({"1.1.3", kind, std::move(stored)}, std::move(scripted), std::move(hooks),
                                std::move(clock));
  }
  // Returns a copy taken under the state's mutex. It is a snapshot, so tests call it again after
  // each step.
  UpdatesStatus status() {
    MutexLock lock(state->mutex);
    return state->status;
  }
  // Finds the command by name and runs its body as if window `main` had sent it. An unknown name
  // gives the command_not_found error.
  CommandResult call(std::string_view name, const Json& args = Json::object()) {
    for (const auto& command : updates_commands(state)) {
      if (command.name == name) return command.body(CallContext{.window = "main", .events = events}, args);
    }
    return std::unexpected(command_not_found(name));
  }
};

// A copy with no package kind must stop before the updater is reached: no request, no event and no
// time of a last check.
TEST(UpdatePolicyState, InactiveCopyNeverChecks) {
  Fixture f(PackageKind::kNone);
  EXPECT_FALSE(f.status().active);
  EXPECT_EQ(f.status().inactive_reason, "not running from an installed app");
  check_for_update(*f.state);
  EXPECT_TRUE(f.updater->checks.empty());
  EXPECT_EQ(f.events->count(), 0u);
  EXPECT_FALSE(f.status().last_check);
}

// The stored notes are for 1.1.3, the version now running, and the last run was 1.1.2, so they
// turn into the what's-new notes.
TEST(UpdatePolicyState, StoredNotesBecomeWhatsNew) {
  Fixture f(PackageKind::kAppImage, Json::parse(R"({"installId":"0123456789abcdef","lastRunVersion":"1.1.2",
                            "installedNotes":{"version":"1.1.3","notes":"new"}})"));
  EXPECT_EQ(f.status().whats_new, (Notes{"1.1.3", "new"}));
  ASSERT_EQ(f.saved.size(), 1u);  // the version change only: the id was valid
  EXPECT_EQ(f.saved[0].last_run_version, "1.1.3");
}

// Automatic download is off, yet a required offer is fetched within the same check_for_update call
// and ends ready.
TEST(UpdateCheck, ChannelHeaderAndRequiredDownload) {
  Fixture f;
  f.settings = Json::parse(R"({"updates":{"autoDownload":false,"channel":"beta"}})");
  f.updater->answers = {offer("1.2.0", /*required=*/true)};
  check_for_update(*f.state);
  ASSERT_EQ(f.updater->checks.size(), 1u);
  EXPECT_EQ(f.updater->checks[0].channel, "beta");
  EXPECT_EQ(f.updater->checks[0].install_id, f.state->memo.install_id);
  EXPECT_EQ(f.updater->downloads, 1);
  EXPECT_EQ(f.status().phase, UpdatePhase::kReady);
  EXPECT_TRUE(f.status().available->required);

  // The same version again while its package is kept: no second download, still ready.
  check_for_update(*f.state);
  EXPECT_EQ(f.updater->downloads, 1);
  EXPECT_EQ(f.status().phase, UpdatePhase::kReady);

  // A failing check keeps the package usable.
  f.updater->answers = {std::unexpected(std::string("offline"))};
  check_for_update(*f.state);
  EXPECT_EQ(f.status().phase, UpdatePhase::kReady);
  EXPECT_EQ(f.status().error, "offline");
  EXPECT_EQ(f.status().available->version, "1.2.0");
}

// The same setting with an optional offer stops at kAvailable, and only the download command takes
// it on to kReady. Settings that name no channel give `stable`.
TEST(UpdateCheck, OptionalOfferWaitsWhenAutoDownloadIsOff) {
  Fixture f;
  f.settings = Json::parse(R"({"updates":{"autoDownload":false}})");
  f.updater->answers = {offer("1.2.0")};
  check_for_update(*f.state);
  EXPECT_EQ(f.updater->downloads, 0);
  EXPECT_EQ(f.status().phase, UpdatePhase::kAvailable);
  EXPECT_EQ(f.updater->checks[0].channel, "stable");
  auto answer = f.call("updates_download");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_EQ(f.status().phase, UpdatePhase::kReady);
  // The fake reported 3 bytes during the download; the progress must be cleared once the package
  // is ready.
  EXPECT_FALSE(f.status().progress);
}

TEST(UpdateDownload, FailureTextAndNothingToDo) {
  Fixture f;
  // Taken first so that events from building the state, if there are any, don't affect the
  // comparison.
  size_t before = f.events->count();
  download_pending_update(*f.state);  // no offer: no change, no event
  EXPECT_EQ(f.events->count(), before);
  f.updater->download_result = std::unexpected(std::string("`Download request failed with status: 404 Not Found`"));
  f.updater->answers = {offer("1.2.0")};
  check_for_update(*f.state);
  EXPECT_EQ(f.status().phase, UpdatePhase::kError);
  // The updater's text is kept whole, backticks included, behind the prefix `download failed: `.
  EXPECT_EQ(f.status().error, "download failed: `Download request failed with status: 404 Not Found`");
}

// Three attempts on one state: with no package, with a failing installer, and a retry. The caller
// gets the bare installer error, while the status carries it behind `install failed: `.
TEST(UpdateInstall, NoPackageFailedInstallAndRelaunch) {
  Fixture f;
  auto none = install_ready_update(*f.state, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no update is ready");

  f.updater->answers = {offer("1.2.0")};
  check_for_update(*f.state);
  f.updater->install_result = std::unexpected(std::string("disk full"));
  auto failed = install_ready_update(*f.state, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(f.status().phase, UpdatePhase::kReady);
  EXPECT_EQ(f.status().error, "install failed: disk full");
  // The kept package is what lets the retry below succeed without another check or download.
  EXPECT_TRUE(f.state->package);

  f.updater->install_result = {};
  ASSERT_TRUE(install_ready_update(*f.state, true));
  EXPECT_EQ(f.relaunches, 1);
  // The offer's version and notes are saved at install, in the field from which a later start
  // makes its what's-new notes.
  EXPECT_EQ(f.saved.back().installed_notes, (Notes{"1.2.0", "notes"}));
}

TEST(UpdateInstall, WindowsFlushFirstAndUnsavedWorkDecides) {
  using Unsaved = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    bool relaunch;
    InstallTrigger trigger;
    Unsaved unsaved;
    // Expected totals after one install call. Without a relaunch the windows are not flushed. With
    // unsaved work an asked install goes ahead but doesn't relaunch, while an idle one is refused
    // before the installer runs.
    int flushes, installs, relaunches;
    bool ok;
  } cases[] = {
      {"asked, all saved", true, InstallTrigger::kAsked, Unsaved(std::vector<std::string>{}), 1, 1, 1, true},
      {"asked, unsaved work", true, InstallTrigger::kAsked, Unsaved(std::vector<std::string>{"a.md"}), 1, 1, 0, true},
      {"asked during a quit", true, InstallTrigger::kAsked, std::nullopt, 1, 1, 0, true},
      {"idle, all saved", true, InstallTrigger::kIdle, Unsaved(std::vector<std::string>{}), 1, 1, 1, true},
      {"idle, unsaved work", true, InstallTrigger::kIdle, Unsaved(std::vector<std::string>{"a.md"}), 1, 0, 0, false},
      {"at exit", false, InstallTrigger::kAsked, Unsaved(std::vector<std::string>{"a.md"}), 0, 1, 0, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.updater->answers = {offer("1.2.0")};
    check_for_update(*f.state);
    f.unsaved = c.unsaved;
    // Compares the flush count while the installer is running, which proves the order; the totals
    // below could not. In the refused idle case this hook never runs.
    f.updater->on_install = [&] { EXPECT_EQ(f.flushes, c.flushes) << c.what << ": the flush comes first"; };
    auto result = install_ready_update(*f.state, c.relaunch, c.trigger);
    EXPECT_EQ(result.has_value(), c.ok) << c.what;
    EXPECT_EQ(f.flushes, c.flushes) << c.what;
    EXPECT_EQ(f.updater->installs, c.installs) << c.what;
    EXPECT_EQ(f.relaunches, c.relaunches) << c.what;
    EXPECT_EQ(f.state->package != nullptr, !c.ok) << c.what << ": a package not installed stays ready";
  }
}

// The offer changes from 1.2.0 to 1.3.0 while the installer is working on the 1.2.0 package, and
// then the install fails.
TEST(UpdateInstall, AFailedInstallKeepsNoPackageOfAnOfferReplacedMeanwhile) {
  Fixture f;
  f.updater->answers = {offer("1.2.0")};
  check_for_update(*f.state);
  f.updater->install_result = std::unexpected(std::string("disk full"));
  f.updater->on_install = [&] {
    // The hook takes the state's mutex from inside the installer, so it counts on
    // install_ready_update not holding that mutex during the call.
    MutexLock lock(f.state->mutex);  // a check found a newer release while the installer ran
    f.state->pending = offer("1.3.0");
  };
  ASSERT_FALSE(install_ready_update(*f.state, true));
  EXPECT_FALSE(f.state->package) << "the 1.2.0 bytes must not pass for 1.3.0";
  // Compare the plain failure above, which stays kReady: here the new offer has no package yet, so
  // the phase falls back to kAvailable.
  EXPECT_EQ(f.status().phase, UpdatePhase::kAvailable);
  EXPECT_EQ(f.status().error, "install failed: disk full");
}

TEST(UpdateCommands, InstallAnswersAndArguments) {
  Fixture f;
  // The empty name stands in the list like any other, so the answer below counts 2 busy programs.
  f.busy = {"node", ""};
  auto waiting = f.call("updates_install", {{"force", false}, {"whenIdle", false}});
  ASSERT_TRUE(waiting);
  EXPECT_EQ(to_compact(*waiting), R"({"busy":2,"programs":["node",""],"scheduled":false})");
  EXPECT_FALSE(f.status().when_idle);

  // With whenIdle set, the same busy terminals lead to a scheduled install instead of a bare
  // report.
  auto scheduled = f.call("updates_install", {{"force", false}, {"whenIdle", true}});
  EXPECT_EQ((*scheduled)["scheduled"], true);
  EXPECT_TRUE(f.status().when_idle);

  // Force skips the question about busy programs and reaches the install itself, which fails
  // because nothing has been downloaded.
  auto forced = f.call("updates_install", {{"force", true}, {"whenIdle", false}});
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(), "no update is ready");

  // An installer failure reaches the answer and the status.
  f.updater->answers = {offer("1.2.0")};
  check_for_update(*f.state);
  f.updater->install_result = std::unexpected(std::string("disk full"));
  auto failed = f.call("updates_install", {{"force", true}, {"whenIdle", false}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(f.status().error, "install failed: disk full");
  EXPECT_EQ(f.status().phase, UpdatePhase::kReady);

  // A string where a boolean belongs is refused with the argument's name. Only the start of the
  // message is compared.
  auto missing = f.call("updates_install", {{"force", false}, {"whenIdle", "yes"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid args `whenIdle` for command `updates_install`: "))
      << missing.error();

  auto move = f.call("updates_move_to_applications");
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error(), "not available in this version of q7");

  // Earlier steps have already emitted events, so the test looks for exactly one more than before.
  size_t before = f.events->count();
  EXPECT_TRUE(f.call("updates_whats_new_seen"));
  EXPECT_EQ(f.events->count(), before + 1);
  EXPECT_TRUE(f.call("updates_move_declined"));
  EXPECT_TRUE(f.saved.back().move_declined);
}

// A clock that jumps to each deadline at once and stops the loop after a horizon.
class VirtualClock final : public ScheduleClock {
 public:
  // Copies of a stop_source share one stop state, so a request made through stop_ reaches the
  // token that the test gives to the loop.
  VirtualClock(Clock::time_point start, std::chrono::seconds horizon, std::stop_source stop)
      : now_(start), end_(start + horizon), stop_(std::move(stop)) {}
  Clock::time_point now() override { return now_; }
  // True means the signal was raised and time has not moved; false means the deadline has been
  // reached. The signal is looked at again after the hook because the hook may raise it.
  bool wait_until(Clock::time_point deadline, IdleSignal& signal) override {
    // A deadline long past turns this into a look at the signal without any waiting.
    if (signal.wait_until(Clock::time_point::min())) return true;
    if (hook) hook(*this, deadline);
    if (signal.wait_until(Clock::time_point::min())) return true;
    // A deadline already behind leaves the time alone, so the clock never runs backwards.
    now_ = std::max(now_, deadline);
    if (now_ >= end_) stop_.request_stop();
    return false;
  }
  // Runs before the jump, so it sees the moment at which the loop began to wait.
  std::function<void(VirtualClock&, Clock::time_point)> hook;
  Clock::time_point now_;

 private:
  Clock::time_point end_;
  std::stop_source stop_;
};

TEST(UpdateSchedule, FirstCheckAfterTenSecondsThenEveryFourHours) {
  Fixture f;
  const auto t0 = Clock::time_point{} + 1000s;
  std::stop_source stop;
  VirtualClock clock(t0, 9h, stop);
  std::vector<std::chrono::seconds> check_times;
  // The argument is real time and is ignored; the virtual clock gives the time since t0.
  f.updater->on_check = [&](Clock::time_point) {
    check_times.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0));
  };
  run_update_schedule(*f.state, clock, stop.get_token());
  // The next check would be due at 10 s + 12 h. The jump there passes the 9 h horizon and requests
  // the stop, so the list ends at three.
  EXPECT_EQ(check_times, (std::vector<std::chrono::seconds>{10s, 10s + 4h, 10s + 8h}));
}

TEST(UpdateSchedule, IdleInstallWaitsFifteenQuietSeconds) {
  Fixture f;
  f.updater->answers = {offer("1.2.0")};
  const auto t0 = Clock::time_point{} + 1000s;
  std::stop_source stop;
  // Two hours leave room for the idle install but end before the second check, due at 4 h 10 s.
  VirtualClock clock(t0, 2h, stop);
  f.busy = {"cargo"};
  std::optional<std::chrono::seconds> installed_at;
  int looks = 0;
  clock.hook = [&](VirtualClock& c, Clock::time_point) {
    // The virtual time is 10 s only once the first wait is over. The second condition keeps the
    // request from being made again at the same moment.
    if (c.now_ - t0 == 10s && !f.status().when_idle) {
      // Right after the first check downloaded the package, the user asks to install when idle.
      ASSERT_TRUE(f.call("updates_install", {{"force", false}, {"whenIdle", true}}));
    }
    // Counts hook calls while an install is scheduled: the first and second come at 10 s, the
    // third at 15 s. The terminal is therefore free from the look at 20 s on.
    if (f.status().when_idle) ++looks;
    if (looks == 3) f.busy.clear();  // the terminal ends at the third look
    // The first wait after the install begins at the same virtual time as the install, so this
    // records the right moment.
    if (!installed_at && f.updater->installs == 1) {
      installed_at = std::chrono::duration_cast<std::chrono::seconds>(c.now_ - t0);
    }
  };
  run_update_schedule(*f.state, clock, stop.get_token());
  ASSERT_EQ(f.updater->installs, 1);
  // The signal made the loop check again at once (10 s); the looks at 10 and 15 s find the terminal busy,
  // the first idle look is at 20 s and the install comes at the fourth idle look, 15 s later.
  EXPECT_EQ(installed_at, 35s);
  EXPECT_FALSE(f.status().when_idle);
  EXPECT_EQ(f.relaunches, 1);
}

// The policy handed over at start runs once, for whoever needs the state first; looking at the area at exit
// starts nothing.
TEST(UpdatesArea, TheStartHandedOverRunsOnceWhenFirstNeeded) {
  UpdatesArea area;
  int starts = 0;
  // The area only hands this pointer on, so a state with no updater and empty hooks is enough.
  auto state = std::make_shared<UpdatesState>(nullptr, UpdatesHooks{});
  area.start_later([&] {
    ++starts;
    return state;
  });
  // started() gives null and leaves the start alone; the first get() below runs it, and later
  // calls return the same state.
  EXPECT_EQ(area.started(), nullptr);
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(area.get(), state);
  EXPECT_EQ(area.get(), state);
  EXPECT_EQ(area.started(), state);
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace q7::updates
