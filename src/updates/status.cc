/*
 * Turns the update status and the persisted memo into JSON, reads a stored memo back, and decides
 * at start-up what that memo becomes for the running version. One template builds the status for
 * both JSON types, so the text and the value carry the same members. A stored memo passes through
 * read_memo and then apply_memo_policy, whose flags tell the caller which stores are due;
 * memo_to_value gives the form to store. Nothing here writes to storage itself.
 */
#include "updates/status.h"

#include <fmt/format.h>
#include <sodium.h>

namespace q7::updates {
namespace {

template <class J>
J notes_value(const std::optional<Notes>& notes) {
  if (!notes) return nullptr;
  J value;
  value["version"] = notes->version;
  value["notes"] = notes->notes;
  return value;
}

// J appears only in the result and cannot be deduced, so callers name both types.
template <class T, class J>
J optional_value(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// The ordered JSON type writes members in the order they are assigned here, so moving a line
// changes the text of write_updates_status_json.
template <class J>
J status_value(const UpdatesStatus& s) {
  J value;
  value["version"] = s.version;
  value["active"] = s.active;
  value["inactiveReason"] = optional_value<std::string, J>(s.inactive_reason);
  value["channel"] = s.channel;
  value["autoDownload"] = s.auto_download;
  value["phase"] = std::string(phase_text(s.phase));
  if (s.available) {
    J available;
    available["version"] = s.available->version;
    available["notes"] = optional_value<std::string, J>(s.available->notes);
    available["date"] = optional_value<std::string, J>(s.available->date);
    available["required"] = s.available->required;
    value["available"] = std::move(available);
  } else {
    value["available"] = nullptr;
  }
  if (s.progress) {
    J progress;
    progress["done"] = s.progress->done;
    progress["total"] = optional_value<uint64_t, J>(s.progress->total);
    value["progress"] = std::move(progress);
  } else {
    value["progress"] = nullptr;
  }
  value["lastCheck"] = optional_value<uint64_t, J>(s.last_check);
  value["error"] = optional_value<std::string, J>(s.error);
  value["whenIdle"] = s.when_idle;
  value["whatsNew"] = notes_value<J>(s.whats_new);
  value["installedNotes"] = notes_value<J>(s.installed_notes);
  value["needsMove"] = s.needs_move;
  return value;
}

// A Notes member: null, an object with both texts (other keys ignored), or an array of exactly two texts.
std::optional<std::optional<Notes>> read_notes(const Json& v) {
  // The outer optional says whether the value was usable, the inner one whether there are notes:
  // null is usable and means none, while a wrong shape answers an empty outer optional.
  if (v.is_null()) return std::optional<Notes>();
  if (v.is_object()) {
    auto version = v.find("version");
    auto notes = v.find("notes");
    if (version == v.end() || notes == v.end() || !version->is_string() || !notes->is_string()) return std::nullopt;
    return std::optional<Notes>(Notes{version->get<std::string>(), notes->get<std::string>()});
  }
  if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string()) {
    return std::optional<Notes>(Notes{v[0].get<std::string>(), v[1].get<std::string>()});
  }
  return std::nullopt;
}

// Two levels as in read_notes: null gives a usable empty text, a number or an object gives no
// result.
std::optional<std::optional<std::string>> read_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return std::nullopt;
}

}  // namespace

// The phase's number is the index into the table, so the texts must keep the order of UpdatePhase;
// a new phase needs its text at the same place.
std::string_view phase_text(UpdatePhase phase) {
  static constexpr std::string_view kTexts[] = {"idle",        "checking", "upToDate",   "available",
                                                "downloading", "ready",    "installing", "error"};
  return kTexts[static_cast<int>(phase)];
}

std::string write_updates_status_json(const UpdatesStatus& status) {
  return to_compact(status_value<OrderedJson>(status));
}

Json updates_status_to_value(const UpdatesStatus& status) { return status_value<Json>(status); }

std::optional<Memo> read_memo(const Json& value) {
  static constexpr const char* kMembers[] = {"installId", "lastRunVersion", "installedNotes", "whatsNew",
                                             "moveDeclined"};
  // Both forms become a list of five optional members in declaration order.
  std::optional<Json> members[5];
  if (value.is_object()) {
    for (int i = 0; i < 5; ++i) {
      // A missing key leaves the entry unset, so the member keeps its default.
      if (auto it = value.find(kMembers[i]); it != value.end()) members[i] = *it;
    }
  } else if (value.is_array() && value.size() <= 5) {
    // An array may be shorter than five: with two elements, only the install id and the last run
    // version are read.
    for (size_t i = 0; i < value.size(); ++i) members[i] = value[i];
  } else {
    return std::nullopt;
  }
  Memo memo;
  for (int i : {0, 1}) {
    if (!members[i]) continue;
    auto text = read_text(*members[i]);
    if (!text) return std::nullopt;
    (i == 0 ? memo.install_id : memo.last_run_version) = *text;
  }
  for (int i : {2, 3}) {
    if (!members[i]) continue;
    auto notes = read_notes(*members[i]);
    if (!notes) return std::nullopt;
    (i == 2 ? memo.installed_notes : memo.whats_new) = *notes;
  }
  // Unlike the four members before it, this one does not take null: a null or a text here makes
  // the whole memo unusable, while a missing entry means false.
  if (members[4]) {
    if (!members[4]->is_boolean()) return std::nullopt;
    memo.move_declined = members[4]->get<bool>();
  }
  return memo;
}

Json memo_to_value(const Memo& memo) {
  Json value = Json::object();
  value["installId"] = memo.install_id ? Json(*memo.install_id) : Json(nullptr);
  value["lastRunVersion"] = memo.last_run_version ? Json(*memo.last_run_version) : Json(nullptr);
  value["installedNotes"] = notes_value<Json>(memo.installed_notes);
  value["whatsNew"] = notes_value<Json>(memo.whats_new);
  value["moveDeclined"] = memo.move_declined;
  return value;
}

std::string make_install_id() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);  // libsodium's generator cannot fail once initialised
  // The high half of byte 6 becomes 4, the UUID version: 0xAB turns into 0x4B. The next line sets
  // the top two bits of byte 8 to binary 10, the variant: 0xFF turns into 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

bool is_valid_install_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

PolicyOutcome apply_memo_policy(std::optional<Memo> stored, std::string_view running_version) {
  PolicyOutcome outcome;
  outcome.memo = stored.value_or(Memo{});
  Memo& memo = outcome.memo;
  // An id that fails the check is replaced just like a missing one.
  if (!memo.install_id || !is_valid_install_id(*memo.install_id)) {
    memo.install_id = make_install_id();
    outcome.store_after_id = true;
  }
  // Copied after the id step, so that store_after_version reports only what the version change
  // does.
  const Memo before = memo;
  if (memo.last_run_version != running_version) {
    // Stored notes become news only when an earlier run is on record and they describe the version
    // now running: last run 1.0.0, notes for 1.1.0, running 1.1.0. A first run announces nothing.
    if (memo.last_run_version && memo.installed_notes && memo.installed_notes->version == running_version) {
      memo.whats_new = memo.installed_notes;
    }
    // News about any other version is stale by now, for example notes for 1.1.0 when 1.2.0 runs.
    if (memo.whats_new && memo.whats_new->version != running_version) memo.whats_new.reset();
    memo.last_run_version = std::string(running_version);
  }
  outcome.store_after_version = memo != before;
  return outcome;
}

}  // namespace q7::updates
