// The words of the quit confirmation, and the fixed answer about making q7 the default program for kinds of
// files. Pure functions: no side effects, no failures, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

/// The message of the quit confirmation: the busy terminals (their programs in terminal order, "" for one
/// without a program name) that quitting stops, then the documents whose changes were lost (as reported by the
/// windows, sorted and without repeats). None when both lists are empty: nothing to confirm.
///   {"vim"}, {}          -> "A terminal is running vim. It stops."
///   {"", "", "node"}, {} -> "3 terminals are running: node and 2 more. They stop."
std::optional<std::string> quit_confirmation_text(const std::vector<std::string>& programs,
                                                  const std::vector<std::string>& unsaved);

/// One kind of files q7 could open by default.
struct DefaultAppCategory {
  std::string id;
  std::string label;
  std::string examples;
};

struct DefaultAppEntry {
  DefaultAppCategory category;
  std::optional<std::string> current;  // the program that is the default now
  bool is_q7 = false;
};

struct DefaultAppsStatus {
  bool supported = false;
  std::optional<std::string> reason;
  std::vector<DefaultAppEntry> categories;
};

/// The six categories in their fixed order ("markdown", "text", "data", "tables", "logs", "models").
const std::vector<DefaultAppCategory>& default_app_categories();

/// On this platform q7 cannot make itself the default: unsupported, with the reason to show and every category
/// unknown and not q7's.
DefaultAppsStatus default_apps_status();

/// The category with exactly this id (case matters), or none.
std::optional<DefaultAppCategory> find_default_app_category(std::string_view id);

}  // namespace q7
