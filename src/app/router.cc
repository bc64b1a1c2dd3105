/*
 * Finds the command for a name and answers its call. add and find both pick the table through
 * route_group, so a command is looked up where it was stored. invoke then refuses the arguments or
 * runs the body, at once or on the runtime, and each path replies.
 */
#include "app/router.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "util/runtime.h"

namespace q7 {
namespace {

struct Prefix {
  std::string_view text;
  RouteGroup group;
};

// The first match wins. No prefix here begins another, so their order is free; a longer one such
// as "git_x_" would have to stand before "git_". The underscore counts: "print_page" does not
// match "pr_" and goes to kLib.
constexpr Prefix kPrefixes[] = {
    {"git_", RouteGroup::kGit},         {"pty_", RouteGroup::kPty},         {"window_", RouteGroup::kWindow},
    {"app_menu_", RouteGroup::kWindow}, {"pr_", RouteGroup::kPr},           {"browser_", RouteGroup::kBrowser},
    {"control_", RouteGroup::kControl}, {"voice_", RouteGroup::kVoice},     {"webapps_", RouteGroup::kWebApps},
    {"ws_", RouteGroup::kWs},           {"updates_", RouteGroup::kUpdates}, {"openfile_", RouteGroup::kOpenFile},
};

// A body that throws must still answer its call, and must not take the process down.
CommandResult run_body(const Command& command, const CallContext& context, const Json& args) {
  try {
    return command.body(context, args);
  } catch (...) {
    return std::unexpected("command " + command.name + " failed: " + describe_exception(std::current_exception()));
  }
}

}  // namespace

RouteGroup route_group(std::string_view name) {
  for (const auto& prefix : kPrefixes) {
    if (name.starts_with(prefix.text)) return prefix.group;
  }
  return RouteGroup::kLib;
}

void Router::add(CommandTable table) {
  for (auto& command : table) {
    auto& target = tables_[static_cast<size_t>(route_group(command.name))];
    std::string name = command.name;
    // The key is a copy because command is moved from and the error still needs the name. Equal
    // names route to the same table, so this one check finds a duplicate.
    if (!target.emplace(name, std::move(command)).second) {
      throw std::logic_error("command registered twice: " + name);
    }
  }
}

const Command* Router::find(std::string_view name) const {
  const auto& table = tables_[static_cast<size_t>(route_group(name))];
  auto found = table.find(std::string(name));
  // unordered_map does not move its elements when it grows, so the pointer held by a spawned task
  // in invoke stays valid while the router lives.
  return found == table.end() ? nullptr : &found->second;
}

bool Router::invoke(CallContext context, const std::string& name, Json args, PageReply reply) const {
  const Command* command = find(name);
  if (command == nullptr) {
    reply(std::unexpected(command_not_found(name)));
    return false;
  }
  if (auto refusal = nul_text_refusal(name, args, command->free_text)) {
    reply(std::unexpected(std::move(*refusal)));
    // True even for a refusal, because a table did take the name.
    return true;
  }
  if (command->mode == CommandMode::kInline) {
    reply(run_body(*command, context, args));
    return true;
  }
  spawn([command, context = std::move(context), args = std::move(args), reply = std::move(reply)] {
    reply(run_body(*command, context, args));
  });
  return true;
}

std::vector<std::string> Router::names() const {
  std::vector<std::string> names;
  for (const auto& table : tables_) {
    for (const auto& [name, command] : table) names.push_back(name);
  }
  // Iteration over an unordered_map has no defined order, so the sort is what makes the listing
  // repeatable.
  std::ranges::sort(names);
  return names;
}

}  // namespace q7
