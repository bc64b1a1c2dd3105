#include "fs/search_commands.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>

#include "core/written_answer.h"
#include "fs/file_index.h"
#include "fs/listing.h"
#include "fs/search.h"
#include "fs/unsaved_buffers.h"
#include "fs/walk.h"
#include "util/json_chars.h"
#include "util/mutex.h"
#include "util/random.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace q7 {
namespace {

using Clock = std::chrono::steady_clock;

// The running searches that can be stopped, by window and the page's own id for them.
class SearchRuns {
 public:
  using Key = std::pair<std::string, std::string>;

  std::shared_ptr<std::atomic<bool>> start(const Key& key) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    MutexLock lock(mutex_);
    if (auto it = runs_.find(key); it != runs_.end()) *it->second = true;  // a new search under an old id wins
    runs_[key] = flag;
    return flag;
  }

  void finish(const Key& key, const std::shared_ptr<std::atomic<bool>>& flag) {
    MutexLock lock(mutex_);
    if (auto it = runs_.find(key); it != runs_.end() && it->second == flag) runs_.erase(it);
  }

  bool cancel(const Key& key) {
    MutexLock lock(mutex_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return false;
    *it->second = true;
    return true;
  }

 private:
  Mutex mutex_;
  std::map<Key, std::shared_ptr<std::atomic<bool>>> runs_ Q7_GUARDED_BY(mutex_);
};

// What each replace changed, newest last, so its Undo can put it back; the old and new texts are kept up to
// `kReplaceKeepBytes` over all replaces, the oldest let go first.
inline constexpr uint64_t kReplaceKeepBytes = 128 * 1048576ull;

class ReplaceLedger {
 public:
  struct Record {
    std::string token;
    std::filesystem::path root;
    std::string root_text;  // as the page named it, for the change event
    std::vector<ReplacedFile> files;
    uint64_t bytes = 0;
  };

  void add(Record record) {
    MutexLock lock(mutex_);
    total_ += record.bytes;
    records_.push_back(std::move(record));
    while (total_ > kReplaceKeepBytes && records_.size() > 1) {
      total_ -= records_.front().bytes;
      records_.pop_front();
    }
  }

  std::optional<Record> take(const std::string& token) {
    MutexLock lock(mutex_);
    auto it = std::ranges::find(records_, token, &Record::token);
    if (it == records_.end()) return std::nullopt;
    Record record = std::move(*it);
    total_ -= record.bytes;
    records_.erase(it);
    return record;
  }

 private:
  Mutex mutex_;
  std::deque<Record> records_ Q7_GUARDED_BY(mutex_);
  uint64_t total_ Q7_GUARDED_BY(mutex_) = 0;
};

// Quick open's indexes, by project root: built on the first search of a project and again when the page asks
// for a fresh one (it heard that files came or went).
class FileIndexes {
 public:
  std::expected<std::shared_ptr<const FileIndex>, std::string> get(const std::filesystem::path& root, bool fresh) {
    {
      MutexLock lock(mutex_);
      auto it = indexes_.find(root);
      if (it != indexes_.end() && !fresh) return it->second;
    }
    auto built = FileIndex::build(root);
    if (!built) return std::unexpected(built.error());
    auto index = std::make_shared<const FileIndex>(std::move(*built));
    MutexLock lock(mutex_);
    indexes_[root] = index;
    return index;
  }

 private:
  Mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<const FileIndex>> indexes_ Q7_GUARDED_BY(mutex_);
};

inline constexpr size_t kFindFilesMost = 5000;

CommandResult project_files_find(AppState& state, FileIndexes& indexes, const Json& args) {
  ArgReader a("project_files_find", args);
  auto root_text = a.required<std::string>("root");
  auto query = a.optional<std::string>("query").value_or("");
  auto limit = std::clamp<uint64_t>(a.optional<uint64_t>("limit").value_or(1000), 1, kFindFilesMost);
  auto fresh = a.optional<bool>("fresh").value_or(false);
  if (!a.ok()) return std::unexpected(a.error());
  auto root = state.require_open_project(root_text);
  if (!root) return std::unexpected(root.error());
  auto found = run_blocking([&]() -> std::expected<OrderedJson, std::string> {
    auto index = indexes.get(*root, fresh);
    if (!index) return std::unexpected(index.error());
    FileIndex::Found found = (*index)->find(query, static_cast<size_t>(limit));
    OrderedJson files = OrderedJson::array();
    for (auto path : found.paths) files.push_back(path_entry(path));
    return OrderedJson{{"files", std::move(files)}, {"total", found.total}, {"indexed", (*index)->size()}};
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(found->error());
  return std::move(**found);
}

// A file's `path` as text, and beside it, for a name that is not UTF-8, its bytes as `rawPath` (which the file
// commands and fs_replace take back as {"raw": ...}).
void put_path(OrderedJson& out, const std::string& path) {
  out["path"] = to_valid_utf8(path);
  if (!is_valid_utf8(path)) out["rawPath"] = escape_raw_bytes(path);
}

void append_number(std::string& out, uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// A text the search made valid UTF-8 (a line's excerpt, a replacement), as a JSON string.
void append_text(std::string& out, std::string_view text) {
  out += '"';
  append_json_chars(out, text);
  out += '"';
}

void append_line(std::string& out, const SearchLine& line) {
  out += "{\"n\":";
  append_number(out, line.number);
  out += ",\"text\":";
  append_text(out, line.text);
  if (line.cut != 0) {
    out += ",\"cut\":";
    append_number(out, line.cut);
  }
  if (!line.ranges.empty()) {
    out += ",\"ranges\":[";
    for (size_t i = 0; i < line.ranges.size(); ++i) {
      out += i == 0 ? "[" : ",[";
      append_number(out, line.ranges[i].first);
      out += ',';
      append_number(out, line.ranges[i].second);
      out += ']';
    }
    out += ']';
  }
  if (!line.replaced.empty()) {
    out += ",\"with\":[";
    for (size_t i = 0; i < line.replaced.size(); ++i) {
      if (i != 0) out += ',';
      append_text(out, line.replaced[i]);
    }
    out += ']';
  }
  out += '}';
}

// A file's result as the compact JSON text of its record in a batch: {path, rawPath?, matches, ignored?, unsaved?,
// cut?, lines: [{n, text, cut?, ranges?, with?}]}. Written straight as text, by the search thread that found the
// file: building it as a JSON tree and writing that out cost more than the search of a file with many matches.
std::string file_record(const FileResult& file) {
  std::string out;
  size_t length = 96 + file.path.size();
  for (const auto& line : file.lines) length += 48 + line.text.size() + line.ranges.size() * 16;
  out.reserve(length);
  out += "{\"path\":\"";
  append_json_text(out, file.path);  // as put_path names it
  out += '"';
  if (!is_valid_utf8(file.path)) {
    out += ",\"rawPath\":\"";
    append_json_text(out, escape_raw_bytes(file.path));
    out += '"';
  }
  out += ",\"matches\":";
  append_number(out, file.matches);
  if (file.ignored) out += ",\"ignored\":true";
  if (file.unsaved) out += ",\"unsaved\":true";
  if (file.cut) out += ",\"cut\":true";
  out += ",\"lines\":[";
  for (size_t i = 0; i < file.lines.size(); ++i) {
    if (i != 0) out += ',';
    append_line(out, file.lines[i]);
  }
  out += "]}";
  return out;
}

// Sends results in batches, {"type":"files","files":[records]}: the first file at once (the panel shows something
// as soon as there is something), then whatever has gathered every few tens of milliseconds, so that a flood of
// small files is not a flood of messages.
//
// The search threads call `found` all at once. Each writes its file's record before it takes the lock, holds the
// lock only to append it (and to close a full batch), and sends outside it: one thread sends at a time, the
// batches in the order they were closed, while the others go on searching. A thread that finds `kBatchesWaiting`
// batches waiting waits for the sender, so that a page slow to take them holds the search back rather than
// letting them pile up.
class ChannelBatches final : public SearchSink {
 public:
  explicit ChannelBatches(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  bool found(FileResult&& file) override {
    std::string record = file_record(file);
    MutexLock lock(mutex_);
    if (gone_) return false;
    pending_ += pending_files_ == 0 ? std::string_view(kBatchOpening) : std::string_view(",");
    pending_ += record;
    ++pending_files_;
    pending_bytes_ += file.lines.size() * 64;
    has_pending_ = true;
    if (!sent_any_ || pending_files_ >= kBatchFiles || pending_bytes_ >= kBatchBytes || waited_long()) {
      close_batch();
    }
    send_closed(lock);
    return !gone_;
  }

  void between_files() override {
    if (!has_pending_.load(std::memory_order_relaxed)) return;
    MutexLock lock(mutex_);
    if (!waited_long()) return;
    close_batch();
    send_closed(lock);
  }

  /// Sends what is left, after every batch closed before; false once the page side is gone.
  bool flush() {
    MutexLock lock(mutex_);
    close_batch();
    lock.wait(changed_, [this]() Q7_REQUIRES(mutex_) { return !sending_; });
    send_closed(lock);
    return !gone_;
  }

 private:
  static constexpr size_t kBatchFiles = 200;
  static constexpr size_t kBatchBytes = 256 * 1024;
  static constexpr auto kBatchDelay = std::chrono::milliseconds(40);
  static constexpr size_t kBatchesWaiting = 4;
  static constexpr std::string_view kBatchOpening = R"({"type":"files","files":[)";

  bool waited_long() const Q7_REQUIRES(mutex_) { return Clock::now() - last_send_ >= kBatchDelay; }

  // The pending records become a batch to send.
  void close_batch() Q7_REQUIRES(mutex_) {
    if (pending_files_ == 0 || gone_) return;
    pending_ += "]}";
    closed_.push_back(std::move(pending_));
    pending_.clear();
    pending_files_ = 0;
    pending_bytes_ = 0;
    has_pending_ = false;
    sent_any_ = true;
    last_send_ = Clock::now();
  }

  // Sends the closed batches, in order, unless another thread is sending them (then waits while too many wait).
  void send_closed(MutexLock& lock) Q7_REQUIRES(mutex_) {
    if (sending_) {
      lock.wait(changed_, [this]() Q7_REQUIRES(mutex_) { return closed_.size() < kBatchesWaiting || gone_; });
      return;
    }
    if (closed_.empty()) return;
    sending_ = true;
    while (!closed_.empty() && !gone_) {
      std::string batch = std::move(closed_.front());
      closed_.pop_front();
      bool sent = false;
      lock.while_unlocked([&] { sent = channel_->send(written_answer(batch)); });
      if (!sent) gone_ = true;
      changed_.notify_all();
    }
    closed_.clear();  // what a page that went away would have been sent
    sending_ = false;
    changed_.notify_all();
  }

  std::shared_ptr<Channel> channel_;
  Mutex mutex_;
  std::condition_variable changed_;            // a batch was sent, or the sending thread is done
  std::string pending_ Q7_GUARDED_BY(mutex_);  // the open batch's text, without its closing "]}"
  size_t pending_files_ Q7_GUARDED_BY(mutex_) = 0;
  size_t pending_bytes_ Q7_GUARDED_BY(mutex_) = 0;
  std::atomic<bool> has_pending_{false};
  std::deque<std::string> closed_ Q7_GUARDED_BY(mutex_);  // batches to send, oldest first
  bool sending_ Q7_GUARDED_BY(mutex_) = false;
  bool sent_any_ Q7_GUARDED_BY(mutex_) = false;
  bool gone_ Q7_GUARDED_BY(mutex_) = false;
  Clock::time_point last_send_ Q7_GUARDED_BY(mutex_) = Clock::now();
};

SearchQuery read_query(ArgReader& a) {
  SearchQuery query;
  query.pattern = a.required<std::string>("query");
  query.regex = a.optional<bool>("regex").value_or(false);
  query.match_case = a.optional<bool>("matchCase").value_or(false);
  query.whole_word = a.optional<bool>("wholeWord").value_or(false);
  return query;
}

// `buffers`: [{path, text}], the files open in the calling window's editors with changes not saved; none when
// the caller sent none (an agent's search), so that what that window last told the core stands for them.
std::expected<std::optional<UnsavedTexts>, std::string> read_buffers(ArgReader& a, std::string_view command) {
  UnsavedTexts texts;
  auto value = a.optional<Json>("buffers");
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_array()) return std::unexpected(invalid_args_text("buffers", command, "expected an array"));
  for (const auto& entry : *value) {
    RecordReader r(entry);
    auto path = path_argument(r.required<Json>("path"));
    auto text = r.required<std::string>("text");
    if (!r.ok()) return std::unexpected(invalid_args_text("buffers", command, r.error().message));
    if (!path) return std::unexpected(invalid_args_text("buffers", command, path.error()));
    texts.insert_or_assign(std::move(*path), std::move(text));
  }
  return texts;
}

// The unsaved texts a search or replace of `root` takes in place of the files on disk: the caller's own as it
// sent them (fresh), and every other window's as it last told them. `others` are the other windows holding each
// file; `differing` the files whose unsaved texts are not the same in all the windows holding them.
struct UnsavedSeen {
  UnsavedTexts texts;
  std::set<std::string, std::less<>> own;  // the files of the caller's texts
  std::map<std::string, std::vector<UnsavedHolder>, std::less<>> others;
  std::set<std::string, std::less<>> differing;
};

UnsavedSeen unsaved_seen(const UnsavedBuffers& unsaved, const std::filesystem::path& root, const CallContext& call,
                         std::optional<UnsavedTexts> own) {
  UnsavedSeen seen;
  // Without texts of its own, the caller's window counts as any other.
  seen.others = unsaved.of_root(root, own ? std::string_view(call.window) : std::string_view());
  if (own) seen.texts = std::move(*own);
  for (const auto& entry : seen.texts) seen.own.insert(entry.first);
  for (const auto& [path, holders] : seen.others) {
    auto mine = seen.texts.find(path);
    const std::string& first = mine != seen.texts.end() ? mine->second : holders.front().text;
    if (std::ranges::any_of(holders, [&](const UnsavedHolder& h) { return h.text != first; }))
      seen.differing.insert(path);
    if (mine == seen.texts.end()) seen.texts.emplace(path, first);
  }
  return seen;
}

std::shared_ptr<Channel> read_channel(ArgReader& a, const CallContext& call, std::string_view command,
                                      std::optional<std::string>& error) {
  Json value = a.required<Json>("onResult");
  if (!a.ok()) return nullptr;
  auto channel = call.channel ? call.channel(value) : nullptr;
  if (!channel) error = invalid_args_text("onResult", command, "expected a channel");
  return channel;
}

void emit_changed(const CallContext& call, const std::string& root, const std::vector<std::string>& paths) {
  if (!call.events || paths.empty()) return;
  OrderedJson payload = OrderedJson::object();
  payload["root"] = root;
  OrderedJson texts = OrderedJson::array();
  for (const auto& path : paths) texts.push_back(to_valid_utf8(path));  // as the watcher names them
  payload["paths"] = std::move(texts);
  payload["origin"] = call.window;
  call.events->emit("fs:changed", payload);
}

OrderedJson skipped_json(const std::vector<std::pair<std::string, std::string>>& skipped) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [path, reason] : skipped) {
    OrderedJson entry = OrderedJson::object();
    put_path(entry, path);
    entry["reason"] = to_valid_utf8(reason);
    out.push_back(std::move(entry));
  }
  return out;
}

CommandResult fs_search(AppState& state, SearchRuns& runs, const UnsavedBuffers& unsaved, const CallContext& call,
                        const Json& args) {
  ArgReader a("fs_search", args);
  auto root_text = a.required<std::string>("root");
  SearchOptions options;
  options.query = read_query(a);
  options.include = a.optional<std::vector<std::string>>("include").value_or(std::vector<std::string>{});
  options.exclude = a.optional<std::vector<std::string>>("exclude").value_or(std::vector<std::string>{});
  options.search_ignored = a.optional<bool>("ignored").value_or(false);
  options.search_large = a.optional<bool>("large").value_or(false);
  options.context = std::clamp(a.optional<int>("context").value_or(1), 0, kSearchMaxContext);
  options.max_matches = static_cast<size_t>(
      std::clamp<uint64_t>(a.optional<uint64_t>("maxResults").value_or(kSearchDefaultMaxMatches), 1, 100000));
  options.replacement = a.optional<std::string>("replace");
  auto buffers = read_buffers(a, "fs_search");
  auto id = a.optional<std::string>("id");
  std::optional<std::string> channel_error;
  auto channel = read_channel(a, call, "fs_search", channel_error);
  if (!a.ok()) return std::unexpected(a.error());
  if (channel_error) return std::unexpected(*channel_error);
  if (!buffers) return std::unexpected(buffers.error());
  auto root = state.require_open_project(root_text);
  if (!root) return std::unexpected(root.error());
  options.buffers = unsaved_seen(unsaved, *root, call, std::move(*buffers)).texts;

  const SearchRuns::Key key{call.window, id.value_or("")};
  auto cancel = id ? runs.start(key) : std::make_shared<std::atomic<bool>>(false);
  ChannelBatches batches(channel);
  const auto start = Clock::now();
  auto searched = run_blocking([&] { return search_project(*root, options, batches, *cancel); });
  if (id) runs.finish(key, cancel);
  if (!searched) return std::unexpected(searched.error());
  if (!*searched) return std::unexpected(searched->error());
  batches.flush();
  const SearchSummary& summary = **searched;
  OrderedJson answer = OrderedJson::object();
  answer["files"] = summary.files_matched;
  answer["matches"] = summary.matches;
  answer["searched"] = summary.files_searched;
  answer["binarySkipped"] = summary.binary_skipped;
  answer["largeSkipped"] = summary.large_skipped;
  if (summary.changed_skipped != 0) answer["changedSkipped"] = summary.changed_skipped;
  if (!summary.skipped_named.empty()) answer["skipped"] = skipped_json(summary.skipped_named);
  if (summary.costly_lines != 0) {
    answer["costlyLines"] = summary.costly_lines;
    OrderedJson named = OrderedJson::array();
    for (const auto& [path, number] : summary.costly_named) {
      OrderedJson line = OrderedJson::object();
      put_path(line, path);
      line["line"] = number;
      named.push_back(std::move(line));
    }
    answer["costly"] = std::move(named);
  }
  answer["truncated"] = summary.truncated;
  answer["cancelled"] = summary.cancelled;
  answer["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return answer;
}

// A file of a replace that is open unsaved in other windows: its new text goes to each of them as an edit of
// their own (they check it still holds `before`).
void send_unsaved_edits(const CallContext& call, const ReplacedFile& file, const std::vector<UnsavedHolder>& holders) {
  if (!call.events) return;
  for (const auto& holder : holders) {
    OrderedJson payload = OrderedJson::object();
    payload["root"] = holder.root_text;
    put_path(payload, file.path);
    payload["replacements"] = file.replacements;
    payload["before"] = to_valid_utf8(file.before);
    payload["after"] = to_valid_utf8(file.after);
    call.events->emit_to(holder.window, "fs:unsaved-edit", payload);
  }
}

CommandResult fs_replace(AppState& state, ReplaceLedger& ledger, UnsavedBuffers& unsaved, const CallContext& call,
                         const Json& args) {
  ArgReader a("fs_replace", args);
  auto root_text = a.required<std::string>("root");
  SearchQuery query = read_query(a);
  auto replacement = a.required<std::string>("replace");
  auto files = a.required<Json>("files");
  auto buffers = read_buffers(a, "fs_replace");
  if (!a.ok()) return std::unexpected(a.error());
  if (!buffers) return std::unexpected(buffers.error());
  std::vector<ReplaceTarget> targets;
  if (!files.is_array()) return std::unexpected(invalid_args_text("files", "fs_replace", "expected an array"));
  for (const auto& file : files) {
    RecordReader r(file);
    auto path = path_argument(r.required<Json>("path"));
    auto matches = static_cast<size_t>(r.required<uint64_t>("matches"));
    auto cut = r.optional<bool>("cut").value_or(false);
    if (!r.ok()) return std::unexpected(invalid_args_text("files", "fs_replace", r.error().message));
    if (!path) return std::unexpected(invalid_args_text("files", "fs_replace", path.error()));
    targets.push_back(ReplaceTarget{std::move(*path), matches, cut});
  }
  auto root = state.require_open_project(root_text);
  if (!root) return std::unexpected(root.error());
  auto matcher = SearchMatcher::compile(query);
  if (!matcher) return std::unexpected(matcher.error());
  UnsavedSeen seen = unsaved_seen(unsaved, *root, call, std::move(*buffers));
  // A file open unsaved in two windows with different texts is left to the person: no text is the one to change.
  std::vector<std::pair<std::string, std::string>> differing;
  std::erase_if(targets, [&](const ReplaceTarget& target) {
    if (!seen.differing.contains(target.path)) return false;
    differing.emplace_back(target.path, target.path + " has different unsaved changes in two windows");
    return true;
  });
  auto writes = state.recent_writes();
  auto done = run_blocking([&] {
    return replace_in_files(*root, **matcher, replacement, targets, seen.texts, kReplaceKeepBytes,
                            [&](const std::filesystem::path& path) { writes->note(path); });
  });
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::unexpected(done->error());
  ReplaceOutcome& outcome = **done;
  outcome.skipped.insert(outcome.skipped.end(), differing.begin(), differing.end());
  OrderedJson replaced = OrderedJson::array();
  std::vector<std::string> paths;
  size_t total = 0;
  uint64_t bytes = 0;
  for (const auto& file : outcome.replaced) {
    OrderedJson entry = OrderedJson::object();
    put_path(entry, file.path);
    entry["replacements"] = file.replacements;
    replaced.push_back(std::move(entry));
    paths.push_back(file.path);
    total += file.replacements;
    bytes += file.before.size() + file.after.size();
  }
  OrderedJson answer = OrderedJson::object();
  answer["token"] = nullptr;
  if (!outcome.replaced.empty()) {
    std::string token = "r" + random_hex(12);
    answer["token"] = token;
    ledger.add(ReplaceLedger::Record{token, *root, root_text, std::move(outcome.replaced), bytes});
  }
  answer["replaced"] = std::move(replaced);
  // The editors take these texts as an edit of their own (unsaved, undone there): the caller's from the answer,
  // another window's from the event sent to it.
  OrderedJson edited = OrderedJson::array();
  for (const auto& file : outcome.edited) {
    OrderedJson entry = OrderedJson::object();
    put_path(entry, file.path);
    entry["replacements"] = file.replacements;
    auto holders = seen.others.find(file.path);
    const bool elsewhere = holders != seen.others.end();
    if (seen.own.contains(file.path)) entry["text"] = to_valid_utf8(file.after);
    if (elsewhere) {
      OrderedJson windows = OrderedJson::array();
      for (const auto& holder : holders->second) windows.push_back(holder.window);
      entry["windows"] = std::move(windows);
      send_unsaved_edits(call, file, holders->second);
      // Until those windows tell their lists again, a search (the caller's, run again at once) sees the new text.
      for (const auto& holder : holders->second)
        unsaved.edited(holder.window, *root, file.path, file.before, file.after);
    }
    edited.push_back(std::move(entry));
    total += file.replacements;
  }
  answer["edited"] = std::move(edited);
  answer["skipped"] = skipped_json(outcome.skipped);
  answer["replacements"] = total;
  emit_changed(call, root_text, paths);
  return answer;
}

CommandResult fs_replace_undo(AppState& state, ReplaceLedger& ledger, const CallContext& call, const Json& args) {
  ArgReader a("fs_replace_undo", args);
  auto token = a.required<std::string>("token");
  if (!a.ok()) return std::unexpected(a.error());
  auto record = ledger.take(token);
  if (!record) return std::unexpected("nothing to undo: that replace is no longer kept");
  auto writes = state.recent_writes();
  auto done = run_blocking([&] {
    return undo_replace(record->root, record->files, [&](const std::filesystem::path& path) { writes->note(path); });
  });
  if (!done) return std::unexpected(done.error());
  std::vector<std::string> paths;
  OrderedJson restored = OrderedJson::array();
  for (const auto& file : done->replaced) {
    paths.push_back(file.path);
    restored.push_back(to_valid_utf8(file.path));
  }
  OrderedJson answer = OrderedJson::object();
  answer["restored"] = std::move(restored);
  answer["skipped"] = skipped_json(done->skipped);
  emit_changed(call, record->root_text, paths);
  return answer;
}

// `fs_unsaved_set`: the calling window's whole list of unsaved texts. `seq` counts the window's lists up, so that
// an older list that is taken up late never stands over a newer one. A file whose text did not change since the
// window's previous list comes as {root, path, version, same: true}, without its text.
CommandResult fs_unsaved_set(AppState& state, UnsavedBuffers& unsaved, const CallContext& call, const Json& args) {
  ArgReader a("fs_unsaved_set", args);
  auto seq = a.required<uint64_t>("seq");
  auto files = a.required<Json>("files");
  if (!a.ok()) return std::unexpected(a.error());
  if (!files.is_array()) return std::unexpected(invalid_args_text("files", "fs_unsaved_set", "expected an array"));
  std::vector<UnsavedFile> kept;
  std::vector<size_t> sent_at;  // each kept file's position in `files`
  for (size_t i = 0; i < files.size(); ++i) {
    RecordReader r(files[i]);
    auto root_text = r.required<std::string>("root");
    auto path = path_argument(r.required<Json>("path"));
    auto version = r.optional<uint64_t>("version").value_or(0);
    bool same = r.optional<bool>("same").value_or(false);
    std::string text = same ? std::string() : r.required<std::string>("text");
    if (!r.ok()) return std::unexpected(invalid_args_text("files", "fs_unsaved_set", r.error().message));
    if (!path) return std::unexpected(invalid_args_text("files", "fs_unsaved_set", path.error()));
    // An untitled text (root "") or a file of no open project is kept without a root: no search sees it, but a
    // page loaded after this one ended takes it back, and closing the window asks about it.
    auto root = state.require_open_project(root_text);
    kept.push_back(UnsavedFile{root ? std::move(*root) : std::filesystem::path(), std::move(root_text),
                               std::move(*path), std::move(text), version, same});
    sent_at.push_back(i);
  }
  auto done = unsaved.set(call.window, seq, std::move(kept));
  Json missing = Json::array();
  for (size_t at : done.missing) missing.push_back(sent_at[at]);
  return Json{{"taken", done.taken}, {"missing", std::move(missing)}};
}

// `fs_unsaved_held`: what the core held for the calling window when its page ended ({files: [{root, path,
// rawPath?, text}]}), for the page loaded in its place to take back; null when its page has not ended.
CommandResult fs_unsaved_held(const UnsavedBuffers& unsaved, const CallContext& call) {
  auto held = unsaved.held(call.window);
  if (!held) return Json(nullptr);
  OrderedJson files = OrderedJson::array();
  for (const auto& file : *held) {
    OrderedJson entry = OrderedJson::object();
    entry["root"] = file.root_text;
    put_path(entry, file.path);
    entry["text"] = file.text;
    files.push_back(std::move(entry));
  }
  OrderedJson answer = OrderedJson::object();
  answer["files"] = std::move(files);
  return ordered_answer(std::move(answer));
}

// The files the walk's threads hand in, at most kListingWalkCap of them.
struct ListedFiles {
  Mutex mutex;
  std::vector<std::string> files Q7_GUARDED_BY(mutex);
  bool truncated Q7_GUARDED_BY(mutex) = false;
};

std::string project_files_json(const std::filesystem::path& root, bool ignored) {
  ListedFiles found;
  WalkOptions walk;
  walk.include_ignored = ignored;
  walk.tracked_in_bulky = true;
  auto listed = walk_project_files(root, walk, [&](const WalkedFile& file) {
    MutexLock lock(found.mutex);
    if (found.files.size() >= kListingWalkCap) {
      found.truncated = true;
      return WalkStep::kQuit;
    }
    found.files.emplace_back(file.path);
    return WalkStep::kContinue;
  });
  std::vector<std::string> files;
  bool truncated = false;
  {
    MutexLock lock(found.mutex);  // the walk has ended, and its threads with it
    files = std::move(found.files);
    truncated = found.truncated;
  }
  std::sort(files.begin(), files.end());
  std::string out;
  size_t length = 64;
  for (const auto& file : files) length += file.size() + 3;
  out.reserve(length);
  out += "{\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i != 0) out += ',';
    if (!is_valid_utf8(files[i])) {
      out += answer_to_text(path_entry(files[i]));  // its text, and its bytes the file commands take back
      continue;
    }
    out += '"';
    append_json_text(out, files[i]);
    out += '"';
  }
  out += truncated || !listed ? "],\"truncated\":true}" : "],\"truncated\":false}";
  return out;
}

}  // namespace

CommandTable search_commands(AppState& state, std::shared_ptr<UnsavedBuffers> unsaved) {
  auto runs = std::make_shared<SearchRuns>();
  auto ledger = std::make_shared<ReplaceLedger>();
  auto indexes = std::make_shared<FileIndexes>();
  CommandTable table;
  table.push_back(Command{"fs_search",
                          CommandMode::kSpawned,
                          [&state, runs, unsaved](const CallContext& call, const Json& args) {
                            return fs_search(state, *runs, *unsaved, call, args);
                          },
                          {"replace", "buffers"}});
  table.push_back(Command{"fs_search_cancel", CommandMode::kInline,
                          [runs](const CallContext& call, const Json& args) -> CommandResult {
                            ArgReader a("fs_search_cancel", args);
                            auto id = a.required<std::string>("id");
                            if (!a.ok()) return std::unexpected(a.error());
                            return Json(runs->cancel({call.window, id}));
                          }});
  table.push_back(Command{"fs_replace",
                          CommandMode::kSpawned,
                          [&state, ledger, unsaved](const CallContext& call, const Json& args) {
                            return fs_replace(state, *ledger, *unsaved, call, args);
                          },
                          {"replace", "buffers"}});
  table.push_back(Command{"fs_unsaved_set",
                          CommandMode::kSpawned,
                          [&state, unsaved](const CallContext& call, const Json& args) {
                            return fs_unsaved_set(state, *unsaved, call, args);
                          },
                          {"files"}});
  table.push_back(Command{"fs_unsaved_held", CommandMode::kInline,
                          [unsaved](const CallContext& call, const Json&) { return fs_unsaved_held(*unsaved, call); }});
  // The page has its held texts in its editors and has listed them: they are its own list from now on.
  table.push_back(Command{"fs_unsaved_release", CommandMode::kInline,
                          [unsaved](const CallContext& call, const Json&) -> CommandResult {
                            unsaved->release(call.window);
                            return Json(nullptr);
                          }});
  table.push_back(
      Command{"fs_replace_undo", CommandMode::kSpawned, [&state, ledger](const CallContext& call, const Json& args) {
                return fs_replace_undo(state, *ledger, call, args);
              }});
  table.push_back(Command{
      "project_files_find", CommandMode::kSpawned,
      [&state, indexes](const CallContext&, const Json& args) { return project_files_find(state, *indexes, args); }});
  table.push_back(
      Command{"project_files", CommandMode::kSpawned, [&state](const CallContext&, const Json& args) -> CommandResult {
                ArgReader a("project_files", args);
                auto root_text = a.required<std::string>("root");
                auto ignored = a.optional<bool>("ignored").value_or(false);
                if (!a.ok()) return std::unexpected(a.error());
                auto root = state.require_open_project(root_text);
                if (!root) return std::unexpected(root.error());
                auto listing = run_blocking([&] { return written_answer(project_files_json(*root, ignored)); });
                if (!listing) return std::unexpected(listing.error());
                return std::move(*listing);
              }});
  return table;
}

}  // namespace q7
