// The undo journal of agent file writes: one owner-only JSON file per record in "<control folder>/undo".
// Internal to the control area; every function here blocks (files, hashing) and runs on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control_state.h"
#include "core/command.h"

namespace q7::control {

struct NewRecord {
  std::string token;
  std::string kind;
  std::string label;
  std::string root;
  std::optional<std::string> path;
  std::optional<std::string> before;
  std::optional<std::string> written;
  std::optional<std::string> from;
  std::optional<std::string> to;
  /// The exact form of `path` when its name is not UTF-8 (`escape_raw_bytes`): the file the write and its undo
  /// name, `path` only showing it.
  std::optional<std::string> raw_path;
};
std::expected<NewRecord, std::string> read_new_record(const Json& value);

bool is_valid_undo_token(std::string_view token);
/// Checks and stores a record (replacing one with the same token), then prunes. Error: the refusal text.
std::expected<void, std::string> put_undo_record(const std::filesystem::path& folder, const NewRecord& record,
                                                 uint64_t now);
/// The record's view (an UndoView object), or none.
std::optional<OrderedJson> get_undo_record(const std::filesystem::path& folder, const std::string& token,
                                           const std::optional<std::string>& current, uint64_t now);
void forget_undo_record(const std::filesystem::path& folder, const std::string& token);
std::vector<std::string> undo_record_tokens(const std::filesystem::path& folder, uint64_t now);

/// control_undo_put / _get / _forget / _tokens.
CommandTable undo_commands(std::shared_ptr<ControlState> state);

}  // namespace q7::control
