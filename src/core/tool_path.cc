/*
 * Builds one PATH string on first use and hands out references to it from then on. The first call
 * of tool_search_path runs build() under a once-flag: it asks the login shell, goes on with the
 * remaining sources if that fails, and joins the pieces. A failure is kept as text for
 * login_shell_path_problem, which never starts the build itself. A test override is looked up
 * before the once-flag, so under one the shell is not asked.
 */
#include "core/tool_path.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/dirs.h"
#include "util/log.h"
#include "util/process.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7 {
namespace {

constexpr std::string_view kToolPathExtras[] = {"~/.local/bin", "~/.npm-global/bin", "~/.bun/bin", "~/.volta/bin"};
constexpr std::string_view kMarker = "__Q7_PATH__";

std::once_flag built_once;
std::string built_path;
std::optional<std::string> problem;
std::atomic<bool> built{false};  // `problem` may be read without the once-flag only after this is set

// Asks the user's interactive login shell for its PATH. The markers cut away whatever the startup files print.
std::expected<std::string, std::string> read_login_shell_path() {
  std::string shell = env_value("SHELL").value_or("");
  if (shell.empty() || shell.front() != '/') return std::unexpected("no login shell (SHELL is not set)");
  ProcessSpec spec;
  // -i makes the shell read its interactive startup files too, where PATH is often set. PATH is an
  // argument of printf and not part of its format, so a percent sign in it stays literal.
  spec.argv = {shell, "-l", "-i", "-c",
               "printf '" + std::string(kMarker) + "%s" + std::string(kMarker) + "' \"$PATH\""};
  spec.timeout = std::chrono::seconds(3);
  spec.output_limit = 1 << 20;
  auto ran = run_process(spec);
  if (!ran) return std::unexpected("login shell " + shell + " did not start");
  if (ran->timed_out) return std::unexpected("login shell " + shell + " did not answer within 3 s");
  auto start = ran->out.find(kMarker);
  // The search for the second marker starts past the first, or it would find the first again.
  auto end = start == std::string::npos ? std::string::npos : ran->out.find(kMarker, start + kMarker.size());
  if (end == std::string::npos) return std::unexpected("login shell " + shell + " did not print its PATH");
  return ran->out.substr(start + kMarker.size(), end - start - kMarker.size());
}

void build() {
  std::optional<std::string> profile;
  if (auto home = platform::user_home()) profile = home->string();
  std::optional<std::string> login_path;
  if (auto read = read_login_shell_path()) {
    login_path = std::move(*read);
  } else {
    log("q7: {}; tools use the default PATH. {}", read.error(), kLoginShellAdvice);
    problem = read.error();
  }
  std::optional<std::string> env_path = env_value("PATH");
  // An environment PATH that is not valid UTF-8 is dropped whole, while the per-user folders are
  // repaired when joined.
  if (env_path && !is_valid_utf8(*env_path)) env_path.reset();
  built_path = join_tool_search_path(profile, login_path, env_path);
  // Comes last: the release store publishes `problem` to a reader whose acquire load sees true.
  built.store(true, std::memory_order_release);
}

}  // namespace

std::string join_tool_search_path(const std::optional<std::string>& profile,
                                  const std::optional<std::string>& login_shell_path,
                                  const std::optional<std::string>& env_path) {
  std::vector<std::string> folders;
  auto add = [&](std::string_view folder) {
    if (folder.empty()) return;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.emplace_back(folder);
  };
  if (profile) {
    // substr(2) drops the leading "~/": with profile /home/u, "~/.bun/bin" becomes
    // /home/u/.bun/bin.
    for (std::string_view extra : kToolPathExtras) add(to_valid_utf8(*profile + "/" + std::string(extra.substr(2))));
  }
  for (const auto* list : {&login_shell_path, &env_path}) {
    if (!*list) continue;
    std::string_view rest = **list;
    // Also takes the piece after the last colon: "/a::/b" gives "/a", "" and "/b", and add() drops
    // the empty one.
    for (;;) {
      auto colon = rest.find(':');
      add(trim_ascii_space(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (const auto& folder : folders) {
    if (!joined.empty()) joined += ':';
    joined += folder;
  }
  return joined;
}

namespace {
// Tests' overrides. Callers keep the reference they were handed, so every value stays until the process ends.
std::atomic<const std::string*> override_path{nullptr};
std::mutex override_values_mutex;
// A deque, because adding at its end leaves references to earlier elements valid; a vector could
// move them.
std::deque<std::string>& override_values() {
  static std::deque<std::string> values;
  return values;
}
}  // namespace

const std::string& tool_search_path() {
  if (const std::string* value = override_path.load(std::memory_order_acquire)) return *value;
  std::call_once(built_once, build);
  return built_path;
}

TEST_ToolSearchPathOverride::TEST_ToolSearchPathOverride(std::string value) {
  const std::string* kept = nullptr;
  {
    std::lock_guard lock(override_values_mutex);
    kept = &override_values().emplace_back(std::move(value));
  }
  previous_ = override_path.exchange(kept, std::memory_order_acq_rel);
}

// Puts back what was in force at construction, so nested overrides must end in reverse order.
TEST_ToolSearchPathOverride::~TEST_ToolSearchPathOverride() {
  override_path.store(previous_, std::memory_order_release);
}

std::optional<std::string> login_shell_path_problem() {
  if (!built.load(std::memory_order_acquire)) return std::nullopt;
  return problem;
}

void warm_tool_search_path() { (void)tool_search_path(); }

}  // namespace q7
