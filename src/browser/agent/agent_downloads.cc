// The agent's download actions: list, keep, cancel, resume, clear and wait. They take no tab; a download of a
// session the user does not share with agents is listed with its address and names hidden and cannot be acted
// on.
#include <thread>

#include "browser/agent/agent.h"
#include "browser/agent/agent_internal.h"
#include "browser/data/download_table.h"

namespace q7::browser {
namespace {

// Goes through compact text to get a separate Json value, so the masking below changes only this
// row.
Json agent_download(const DownloadRecord& record, bool shared) {
  auto value = Json::parse(to_compact(download_item(record)));
  if (!shared) {
    // The three values are replaced, not removed, so a hidden row still has these keys and its
    // other fields stay readable.
    for (const char* key : {"url", "name", "path"}) value[key] = kHiddenSessionText;
  }
  return value;
}

// The session a download ran in: the one recorded with it, else its tab's while that tab is open.
std::optional<SessionSpec> download_session(BrowserEngine& engine, const DownloadRecord& record) {
  // The recorded session comes first because the tab lookup helps only while the engine still
  // knows the tab.
  if (record.session) return record.session;
  if (auto tab = engine.tab_info(record.tab)) return tab->session;
  return std::nullopt;
}

// A download whose session is no longer known is listed hidden.
bool shared_record(BrowserEngine& engine, const Json& settings, const DownloadRecord& record) {
  // An unknown session counts as not shared, so doubt leads to hiding.
  auto session = download_session(engine, record);
  return session && is_session_shared_with_agents(settings, *session);
}

// Returns a copy of the first match, a snapshot that does not follow later state changes.
std::optional<DownloadRecord> find_record(BrowserEngine& engine, const std::string& id) {
  for (auto& record : engine.downloads().list()) {
    if (record.id == id) return record;
  }
  return std::nullopt;
}

Json download_list(BrowserEngine& engine, const Json& settings) {
  Json list = Json::array();
  for (const auto& record : engine.downloads().list())
    list.push_back(agent_download(record, shared_record(engine, settings, record)));
  return Json{{"downloads", std::move(list)}};
}

std::string no_download(const std::string& id) { return "no download " + id + " — list them with browser.downloads"; }

}  // namespace

// Gives a default-constructed Json when no record has this id, so callers must test for that.
Json agent_download_row(BrowserEngine& engine, std::string_view id) {
  auto settings = engine.settings();
  for (const auto& record : engine.downloads().list()) {
    if (record.id == id) return agent_download(record, shared_record(engine, settings, record));
  }
  return Json();
}

Json agent_downloads_since(BrowserEngine& engine, std::string_view tab, uint64_t since) {
  auto settings = engine.settings();
  Json rows = Json::array();
  for (const auto& record : engine.downloads().list()) {
    // The bound is inclusive: with since 1000, a download started at 1000 is returned and one
    // started at 999 is not.
    if (record.tab == tab && record.started_at >= since)
      rows.push_back(agent_download(record, shared_record(engine, settings, record)));
  }
  return rows;
}

namespace {

enum class DownloadStep { kKeep, kCancel, kResume, kWait };

// One download by its `id`: checked against its state and the sharing of its session, then kept, canceled,
// resumed or waited for.
std::expected<Json, std::string> run_download_step(const BrowserArea& area, const Action& action, DownloadStep step) {
  auto& engine = *area.engine;
  auto settings = engine.settings();
  // A missing id becomes an empty string and goes through the same lookup as any other.
  auto id = action.text("id").value_or("");
  auto record = find_record(engine, id);
  if (!record) return std::unexpected(no_download(id));
  auto session = download_session(engine, *record);
  // Without a session the sharing check below has nothing to test, so the step ends with the same
  // answer as for an unknown id.
  if (!session) return std::unexpected(no_download(id));
  if (step == DownloadStep::kKeep && record->state != "confirm") {
    return std::unexpected("download " + id + " is " + record->state +
                           ": only a download waiting for “Download” (state confirm) can be kept");
  }
  if (step == DownloadStep::kCancel && record->state != "downloading" && record->state != "confirm") {
    return std::unexpected("download " + id + " is " + record->state +
                           ": only a running or staged download can be canceled");
  }
  if (step == DownloadStep::kResume) {
    // A value from resume_refusal is the error text; an empty result lets the resume go on.
    if (auto refusal = resume_refusal(*record)) return std::unexpected(*refusal);
  }
  // Must stay ahead of the wait loop and the table calls, since every step relies on it.
  if (auto shared = agent_check_session_shared(*area.state, settings, *session); !shared) {
    return std::unexpected(shared.error());
  }
  bool shared = is_session_shared_with_agents(settings, *session);
  if (step == DownloadStep::kWait) {
    // Defaults to 30000 ms and is capped at 600000, so 900000 becomes 600000. A limit of 0 still
    // gets one look at the state.
    auto limit = std::min<uint64_t>(action.unsigned_number("timeoutMs").value_or(30000), 600000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    while (true) {
      // Fetched anew on each pass because `record` is a copy, and the download may have left the
      // list meanwhile.
      auto now = find_record(engine, id);
      if (!now) return std::unexpected(no_download(id));
      // Any state but downloading ends the wait, confirm included, so a returned row does not by
      // itself mean success. Testing this before the deadline lets a download that ended during
      // the last sleep be reported instead of a timeout.
      if (now->state != "downloading") return Json{{"download", agent_download(*now, shared)}};
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected("download " + id + " is still downloading after " + std::to_string(limit) +
                               " ms — wait again, or cancel it with browser.downloadCancel");
      }
      // Blocks the calling thread between looks, so a wait can overrun: a limit of 500 ms is
      // looked at near 0, 200, 400 and 600, and times out at the last.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // kWait has already returned, so the final branch means kResume; a new step would land there too
  // unless handled earlier.
  auto done = step == DownloadStep::kKeep     ? engine.downloads().keep(id)
              : step == DownloadStep::kCancel ? engine.downloads().cancel(id)
                                              : engine.downloads().resume(id);
  if (!done) return std::unexpected(done.error());
  // Reads the record again to show its state after the step, falling back to the earlier copy if
  // it is gone from the list.
  return Json{{"download", agent_download(find_record(engine, id).value_or(*record), shared)}};
}

}  // namespace

namespace agent_run {

std::expected<Json, std::string> act_downloads(const Run& run) { return download_list(run.engine(), run.settings()); }

std::expected<Json, std::string> act_downloads_clear(const Run& run) {
  // Clears before listing, so the reply shows what is left.
  run.engine().downloads().clear();
  return download_list(run.engine(), run.settings());
}

std::expected<Json, std::string> act_download_keep(const Run& run) {
  return run_download_step(run.area, run.action, DownloadStep::kKeep);
}

std::expected<Json, std::string> act_download_cancel(const Run& run) {
  return run_download_step(run.area, run.action, DownloadStep::kCancel);
}

std::expected<Json, std::string> act_download_resume(const Run& run) {
  return run_download_step(run.area, run.action, DownloadStep::kResume);
}

std::expected<Json, std::string> act_download_wait(const Run& run) {
  return run_download_step(run.area, run.action, DownloadStep::kWait);
}

}  // namespace agent_run

}  // namespace q7::browser
