/*
 * Builds the quit question from two independent sentences, one on running terminals and one on
 * lost changes, and joins those that apply. Both name a few entries and count the rest, so the
 * message stays short however long the lists are. The default-app functions share one fixed
 * category table, and the status marks none of its entries as q7's.
 */
#include "app/quit_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace q7 {
namespace {

constexpr size_t kNamedGroups = 4;
constexpr size_t kNamedDocuments = 3;

struct ProgramGroup {
  std::string name;
  size_t count = 0;
};

// "vim ×2, node and 3 more": the first groups by name, the rest (and the nameless terminals) counted.
std::string program_list(const std::vector<std::string>& programs) {
  std::vector<ProgramGroup> groups;
  size_t unnamed = 0;
  for (const auto& name : programs) {
    if (name.empty()) {
      ++unnamed;
      continue;
    }
    // New names go to the end, so the groups keep the order in which their programs first appear.
    auto found = std::ranges::find(groups, name, &ProgramGroup::name);
    if (found == groups.end()) {
      groups.push_back({name, 1});
    } else {
      ++found->count;
    }
  }
  std::string list;
  for (size_t i = 0; i < groups.size() && i < kNamedGroups; ++i) {
    if (i > 0) list += ", ";
    list += groups[i].count == 1 ? groups[i].name : fmt::format("{} \u00d7{}", groups[i].name, groups[i].count);
  }
  // Counts one for each nameless terminal and one for each group past the fourth. With vim twice,
  // node, a, b, c and one nameless terminal there are five groups, so others is 1 + 1 and the list
  // ends in "b and 2 more".
  size_t others = unnamed + (groups.size() > kNamedGroups ? groups.size() - kNamedGroups : 0);
  // With only nameless terminals the list stays empty, which tells terminal_sentence to use the
  // wording without names.
  if (others != 0 && !list.empty()) list += fmt::format(" and {} more", others);
  return list;
}

std::optional<std::string> terminal_sentence(const std::vector<std::string>& programs) {
  // Terminals are counted here, not distinct programs: vim twice and node once give "3 terminals
  // are running", though the list has two groups.
  size_t m = programs.size();
  if (m == 0) return std::nullopt;
  std::string list = program_list(programs);
  std::string sentence;
  if (m == 1) {
    sentence = list.empty() ? "A terminal is running a program" : "A terminal is running " + list;
  } else {
    sentence = list.empty() ? fmt::format("{} terminals are running programs", m)
                            : fmt::format("{} terminals are running: {}", m, list);
  }
  return fmt::format("{}. {}", sentence, m == 1 ? "It stops." : "They stop.");
}

std::optional<std::string> unsaved_sentence(const std::vector<std::string>& unsaved) {
  if (unsaved.empty()) return std::nullopt;
  std::string list;
  for (size_t i = 0; i < unsaved.size() && i < kNamedDocuments; ++i) {
    if (i > 0) list += ", ";
    auto slash = unsaved[i].rfind('/');
    // Keeps what follows the last slash, so "src/a/main.cc" shows as "main.cc"; a text without a
    // slash is shown whole.
    list += slash == std::string::npos ? unsaved[i] : unsaved[i].substr(slash + 1);
  }
  if (unsaved.size() > kNamedDocuments) list += fmt::format(" and {} more", unsaved.size() - kNamedDocuments);
  return fmt::format("Changes to {} are not saved: quitting discards them.", list);
}

}  // namespace

std::optional<std::string> quit_confirmation_text(const std::vector<std::string>& programs,
                                                  const std::vector<std::string>& unsaved) {
  auto terminals = terminal_sentence(programs);
  auto changes = unsaved_sentence(unsaved);
  if (terminals && changes) return *terminals + " " + *changes;
  if (terminals) return terminals;
  // Holds no value when neither sentence applies, and confirm_quit then exits without a question.
  return changes;
}

const std::vector<DefaultAppCategory>& default_app_categories() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<DefaultAppCategory> categories = {
      {"markdown", "Markdown", ".md, .markdown"},
      {"text", "Plain text and code", ".txt, shell, Python, JavaScript, Swift, C\u2026"},
      {"data", "JSON, YAML, TOML", ".json, .yaml, .toml"},
      {"tables", "CSV and TSV", ".csv, .tsv"},
      {"logs", "Logs", ".log"},
      {"models", "3D models and drawings", ".stl, .obj, .ply, .gltf, .glb, .3mf, .dxf"},
  };
  return categories;
}

DefaultAppsStatus default_apps_status() {
  DefaultAppsStatus status;
  status.supported = false;
  status.reason =
      "Choose q7 in your system's \u201cOpen with\u201d settings; making it the default from q7 is not "
      "available in this version of q7.";
  for (const auto& category : default_app_categories()) status.categories.push_back({category, std::nullopt, false});
  return status;
}

std::optional<DefaultAppCategory> find_default_app_category(std::string_view id) {
  for (const auto& category : default_app_categories()) {
    if (category.id == id) return category;
  }
  return std::nullopt;
}

}  // namespace q7
