/*
 * Turns command arguments into agent set-up work and the results into JSON. agent_setup_commands
 * builds the table; the handlers for a single agent read its word, map it to a kind, gather paths
 * through with_paths and do the work on the blocking pool. Failures travel as strings in
 * std::expected, and the first one ends the command. The config in ControlState is shared and
 * guarded by config_mutex: plan reads it, setup may change it. The repository note stands apart:
 * it needs no agent, but a folder inside an open project.
 */
#include "control/agent_commands.h"

#include "agents/agent_setup.h"
#include "agents/repo_block.h"
#include "control/control_state.h"
#include "control/lifecycle_internal.h"
#include "control/terminal_integration.h"
#include "core/tool_path.h"
#include "util/runtime.h"

namespace q7::control {
namespace {

namespace fs = std::filesystem;
using agents::AgentKind;
using State = std::shared_ptr<ControlState>;

constexpr std::string_view kExternalOnSentence = " \"Allow agents outside q7\" is now on.";

// The word takes two steps: parse_agent_id turns a spelling into an id, and agent_from_id turns
// the id into a kind. The dereference relies on every id from the first step having a kind.
std::expected<AgentKind, std::string> agent_arg(const std::string& word) {
  auto id = parse_agent_id(word);
  if (!id) return std::unexpected("unknown agent " + word);
  return *agents::agent_from_id(*id);
}

agents::AgentPaths detect_paths() { return agents::detect_agent_mcp_configs(tool_search_path()); }

// Gathers the agents' locations, then runs `work(paths)`, both on the blocking pool.
template <class F>
auto with_paths(F&& work) -> std::expected<std::invoke_result_t<F, const agents::AgentPaths&>, std::string> {
  // The paths must be there before `work` starts, hence two pool calls in sequence. The result of
  // `work` is wrapped once more, so work that itself returns std::expected gives callers two
  // layers to check: the outer for the pool, the inner for the work.
  auto paths = run_blocking(detect_paths);
  if (!paths) return std::unexpected(paths.error());
  return run_blocking([&] { return work(*paths); });
}

OrderedJson plan_json(const agents::AgentPlan& plan) {
  // The writer takes a list of plans and gives text, so a single plan goes in as a list of one, is
  // parsed back and taken out at index 0.
  OrderedJson array = OrderedJson::parse(agents::write_agent_plans_json({plan}));
  return array.at(0);
}

// Turns on "Allow agents outside q7" once; true when this call did it.
std::expected<bool, std::string> turn_on_external(ControlState& state, EventSink& events) {
  Config copy;
  {
    // Test and set share one lock, so of two calls at the same time only one goes on to save. The
    // lock ends with this block; saving and the event use the copy made inside it.
    MutexLock lock(state.config_mutex);
    if (state.config.external) return false;
    state.config.external = true;
    copy = state.config;
  }
  if (auto saved = save_control_settings(state.folder, copy); !saved) return std::unexpected(saved.error());
  control_rotate(state);
  // The event comes last, so listeners hear of the change only after the save and the rotation.
  events.emit("control:config", config_json(copy));
  return true;
}

// `path` with every link followed, also a link whose target does not exist yet (it would be written through).
fs::path resolve_links(fs::path path, std::error_code& ec) {
  // weakly_canonical alone would keep a dangling link as an ordinary name, so links are followed
  // by hand first. If /w/app/AGENTS.md links to a missing ../notes.md, the path becomes
  // /w/app/../notes.md and finally /w/notes.md. The limit of 40 hops ends a circle of links.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return {};
    // A relative link target counts from the folder holding the link, not from the current folder.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return fs::weakly_canonical(path, ec);
}

// The open project that holds `root` and, through links, the AGENTS.md written there; else the refusal.
std::expected<fs::path, std::string> repo_note_folder(const std::string& root, const OpenProjectLookup& open_project) {
  std::error_code ec;
  // Made canonical first because the lookup compares canonical paths.
  fs::path folder = fs::weakly_canonical(fs::absolute(root, ec), ec);
  std::string refusal = "project not open: " + root;
  if (ec || !open_project) return std::unexpected(refusal);
  auto project = open_project(folder);
  if (!project) return std::unexpected(refusal);
  fs::path note = resolve_links(folder / "AGENTS.md", ec);
  // A relative path that starts with ".." leaves the project. With project /w/app, a note at
  // /w/app/docs/AGENTS.md gives "docs/AGENTS.md" and passes; one that links to /w/notes.md gives
  // "../notes.md" and is refused, although the link itself lies inside.
  auto rel = note.lexically_relative(*project);
  if (ec || rel.empty() || *rel.begin() == "..") {
    return std::unexpected("not inside the open project " + project->string() + ": " + (folder / "AGENTS.md").string());
  }
  return folder;
}

CommandResult agents(const State&) {
  std::string exe = current_exe_text();
  // The enclosing function shares its name with the namespace, but lookup to the left of `::`
  // ignores functions, so `agents::` still means the namespace.
  auto statuses = with_paths([exe](const agents::AgentPaths& paths) { return agents::agent_statuses(paths, exe); });
  if (!statuses) return std::unexpected(statuses.error());
  return OrderedJson::parse(agents::write_agent_status_json(*statuses));
}

CommandResult plan(const State& state, const std::string& word) {
  auto kind = agent_arg(word);
  if (!kind) return std::unexpected(kind.error());
  std::string exe = current_exe_text();
  bool external = false;
  {
    // Only the flag is copied under the lock, which is released before the work on the pool.
    MutexLock lock(state->config_mutex);
    external = state->config.external;
  }
  auto made = with_paths([&](const agents::AgentPaths& paths) { return agents::build_agent_plan(*kind, paths, exe); });
  if (!made) return std::unexpected(made.error());
  // setup also turns on outside access when it is off, so the plan lists that step; a blocked plan
  // does not get it.
  if (!external && !made->blocker) made->steps.push_back(agents::outside_access_step());
  return plan_json(*made);
}

CommandResult setup(const State& state, const CallContext& call, const std::string& word) {
  auto kind = agent_arg(word);
  if (!kind) return std::unexpected(kind.error());
  std::string exe = current_exe_text();
  auto outcome = with_paths([&](const agents::AgentPaths& paths) { return agents::connect_agent(*kind, paths, exe); });
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected((*outcome).error());
  agents::SetupOutcome done = std::move(**outcome);
  // Reached only once connect_agent has succeeded, so a set-up that fails there leaves outside
  // access as it was.
  auto turned_on = turn_on_external(*state, *call.events);
  if (!turned_on) return std::unexpected(turned_on.error());
  if (*turned_on) done.message += kExternalOnSentence;
  Json out = Json::object();
  put_fields(out, "agent", std::string(agents::agent_id(*kind)), "message", done.message, "restart", done.restart,
             "link", done.link ? Json(*done.link) : Json(nullptr), "first", done.first);
  return out;
}

// Takes no state: removing an agent leaves "Allow agents outside q7" as it is.
CommandResult remove(const std::string& word) {
  auto kind = agent_arg(word);
  if (!kind) return std::unexpected(kind.error());
  auto removed = with_paths([&](const agents::AgentPaths& paths) { return agents::remove_agent_setup(*kind, paths); });
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return std::unexpected((*removed).error());
  return Json(**removed);
}

CommandResult init_repo(const std::string& root, bool remove, bool dry_run, const OpenProjectLookup& open_project) {
  // The folder check touches the file system, so it runs on the pool together with the note's
  // work. `open_project` is therefore called from there and must allow that.
  auto done = run_blocking([&]() -> std::expected<std::string, std::string> {
    auto folder = repo_note_folder(root, open_project);
    if (!folder) return std::unexpected(folder.error());
    return agents::init_repo_block(*folder, remove, dry_run);
  });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected((*done).error());
  return Json(**done);
}

}  // namespace

std::optional<std::string_view> parse_agent_id(std::string_view word) {
  auto kind = agents::parse_agent_name(word);
  if (!kind) return std::nullopt;
  return agents::agent_id(*kind);
}

OpenProjectLookup open_project_lookup(std::function<std::vector<fs::path>()> roots) {
  return [roots = std::move(roots)](const fs::path& folder) -> std::optional<fs::path> {
    // `roots` is asked at each lookup, so the answer follows the projects open at that moment. The
    // first root that holds the folder wins, and a root that cannot be resolved is passed over.
    for (const auto& root : roots()) {
      std::error_code ec;
      fs::path canonical = fs::weakly_canonical(root, ec);
      if (ec) continue;
      auto rel = folder.lexically_relative(canonical);
      // The comparison goes by whole path components: for root /w/app, the folder /w/app gives "."
      // and /w/app/src gives "src", while /w/app2 gives "../app2" and does not match. An empty
      // result means there is no relative path.
      if (!rel.empty() && *rel.begin() != "..") return canonical;
    }
    return std::nullopt;
  };
}

CommandTable agent_setup_commands(std::shared_ptr<ControlState> state, OpenProjectLookup open_project) {
  using M = CommandMode;
  CommandTable table;
  auto agent_word = [](std::string_view command, const Json& args) -> std::expected<std::string, std::string> {
    ArgReader a(command, args);
    auto word = a.required<std::string>("agent");
    if (!a.ok()) return std::unexpected(a.error());
    return word;
  };
  table.push_back({"control_agents", M::kSpawned, [state](const CallContext&, const Json&) { return agents(state); }});
  table.push_back(
      {"control_agent_plan", M::kSpawned, [state, agent_word](const CallContext&, const Json& args) -> CommandResult {
         auto word = agent_word("control_agent_plan", args);
         if (!word) return std::unexpected(word.error());
         return plan(state, *word);
       }});
  table.push_back({"control_agent_setup", M::kSpawned,
                   [state, agent_word](const CallContext& call, const Json& args) -> CommandResult {
                     auto word = agent_word("control_agent_setup", args);
                     if (!word) return std::unexpected(word.error());
                     return setup(state, call, *word);
                   }});
  table.push_back(
      {"control_agent_remove", M::kSpawned, [agent_word](const CallContext&, const Json& args) -> CommandResult {
         auto word = agent_word("control_agent_remove", args);
         if (!word) return std::unexpected(word.error());
         return remove(*word);
       }});
  table.push_back({"control_agent_init_repo", M::kSpawned,
                   [open_project = std::move(open_project)](const CallContext&, const Json& args) -> CommandResult {
                     ArgReader a("control_agent_init_repo", args);
                     auto root = a.required<std::string>("root");
                     bool remove_note = a.required<bool>("remove");
                     bool dry_run = a.required<bool>("dryRun");
                     // One check covers the three reads above; their values count only when it
                     // passes.
                     if (!a.ok()) return std::unexpected(a.error());
                     return init_repo(root, remove_note, dry_run, open_project);
                   }});
  return table;
}

}  // namespace q7::control
