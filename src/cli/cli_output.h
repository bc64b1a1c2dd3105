// Pure pieces of the command-line client: argument building, result saving with --out, the action map
// renderer, action filtering, Settings section names, session-start facts and the exit code of an error.
// None keeps state; all may run on any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_section.h"  // settings_section_id, with the label and list below
#include "util/json.h"

namespace q7::cli {

/// The action's arguments from `--args` (its text, "-" already replaced by standard input) and key=value words.
/// Errors: "--args is not valid JSON: ...", "--args must be a JSON object", "expected key=value, got `w`",
/// "empty key in `w`".
std::expected<Json, std::string> build_run_args(const std::optional<std::string>& args_text,
                                                const std::vector<std::string>& words);

/// The key=value words whose value read as JSON other than a string ("query=404", "command=false"): their keys
/// and texts as written, for `keep_string_texts`.
std::vector<std::pair<std::string, std::string>> words_read_as_json(const std::vector<std::string>& words);
/// The arguments again with the word's text as written for each argument that `refusal` (the action's refusal
/// of the call: "`query` must be a string", "… must be a string or an object") says must be a string and that a
/// word gave as another JSON value; none when no such argument is named.
std::optional<Json> retyped_for_strings(const Json& args,
                                        const std::vector<std::pair<std::string, std::string>>& read_as_json,
                                        std::string_view refusal);

/// Adds `data: true` to the arguments of browser.pdf and webapps.pdf unless the caller set `data`.
void ensure_pdf_data(std::string_view action, Json& args);
/// Writes the PDF, image, HAR log or page text of a result to `path` and rewrites the result to say so; the
/// other members keep their order.
std::expected<void, std::string> save_out_file(OrderedJson& result, const std::string& path);
/// Replaces every "(image ...)" placeholder's `data` by `saved`: path.
void mark_saved_images(OrderedJson& value, const std::string& path);
/// Moves image data out of the result into content items (at most 8, 4 levels deep), leaving placeholders.
void collect_image_contents(OrderedJson& value, std::vector<OrderedJson>& items, int depth);

/// The greatest byte length among the `id` members that are JSON texts (0 for a list without one); none for an
/// empty list.
std::optional<size_t> max_id_width(const std::vector<Json>& values);

/// The descriptors whose lowered "id title description" holds every word.
std::vector<Json> filter_actions_by_words(const std::vector<Json>& actions, const std::vector<std::string>& words);

/// Markdown for the answer of app.help: the map of areas, an unknown-area line, or one area's action table.
std::string render_area_help(const Json& answer);

/// The exit code for a control error code: 2 invalid/unknown, 4 refused/paused/no answer, 3 unreachable, else 1.
int exit_code_for_error(int64_t code);

/// The label of a section id in messages ("Connect agents", "Dictation"...).
std::string settings_section_label(std::string_view id);
/// The ids in their order, joined by ", ".
std::string settings_section_list();

/// The facts printed at the start of an agent session in a q7 terminal.
std::string session_start_facts(const std::optional<Json>& snapshot, const std::string& cwd,
                                const std::optional<std::string>& role);

/// Unicode lower case of UTF-8 text (ASCII and the common Latin, Greek and Cyrillic letters).
std::string lower_text(std::string_view text);

}  // namespace q7::cli
