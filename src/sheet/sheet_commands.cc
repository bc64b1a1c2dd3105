/*
 * Connects the two preview commands to the read registry, the gate and the worker runner. A read
 * passes through its stages in order: arguments, project access, registration of a cancel flag,
 * then a blocking job that takes a gate place, looks at the flag and runs the worker. Both
 * handlers hold the same `reads`, and the cancel handler does no more than set a flag there, which
 * the read then notices.
 */
#include "sheet/sheet_commands.h"

#include "util/runtime.h"

namespace q7 {

namespace {

constexpr uint32_t kDefaultRows = 10000;
constexpr uint32_t kDefaultCols = 200;

// Leaves the registry in every outcome of a read.
class RegistrationGuard {
 public:
  RegistrationGuard(sheet::SheetReads& reads, sheet::SheetReads::Registration registration)
      : reads_(reads), registration_(std::move(registration)) {}
  // A copy would unregister the read a second time, and too early if it died first.
  RegistrationGuard(const RegistrationGuard&) = delete;
  RegistrationGuard& operator=(const RegistrationGuard&) = delete;
  ~RegistrationGuard() { reads_.unregister(registration_); }
  const sheet::CancelFlag& flag() const { return registration_.flag; }

 private:
  sheet::SheetReads& reads_;
  sheet::SheetReads::Registration registration_;
};

}  // namespace

OrderedJson sheet_view_value(const sheet::SheetView& view) {
  OrderedJson rows = OrderedJson::array();
  for (const auto& row : view.rows) rows.push_back(row);
  OrderedJson value = OrderedJson::object();
  // An ordered object keeps insertion order, so the order of these assignments is the key order of
  // the answer.
  value["sheets"] = view.sheets;
  value["sheet"] = view.sheet;
  value["startRow"] = view.start_row;
  value["rows"] = std::move(rows);
  value["totalRows"] = view.total_rows;
  value["totalCols"] = view.total_cols;
  value["hasMore"] = view.has_more;
  return value;
}

CommandTable sheet_commands(AppState& state, std::shared_ptr<sheet::SheetReads> reads, sheet::WorkerLaunch launch) {
  CommandTable table;
  table.push_back(Command{"fs_read_sheet", CommandMode::kSpawned,
                          [&state, reads, launch](const CallContext& call, const Json& args) -> CommandResult {
                            ArgReader a("fs_read_sheet", args);
                            auto root = a.required<std::string>("root");
                            auto path = a.path("path");
                            auto sheet_name = a.optional<std::string>("sheet");
                            auto start_row = a.optional<uint32_t>("startRow");
                            auto max_rows = a.optional<uint32_t>("maxRows");
                            auto max_cols = a.optional<uint32_t>("maxCols");
                            auto request_id = a.optional<std::string>("requestId");
                            if (!a.ok()) return std::unexpected(a.error());
                            auto project = state.require_project_or_grant(root, path);
                            if (!project) return std::unexpected(project.error());
                            // Registered before the gate is entered, so that a cancel finds reads
                            // that are still queued. The guard sits outside the blocking job,
                            // which borrows its flag.
                            RegistrationGuard registration(*reads, reads->register_read(call.window, request_id));
                            auto result = run_blocking([&]() -> sheet::SheetResult {
                              // Held until the job returns, so a place covers the whole life of
                              // the worker.
                              auto permit = reads->gate().enter();
                              // `enter` takes no flag: a read cancelled in the queue still waits
                              // its turn and gives up here.
                              if (registration.flag()->load()) return std::unexpected("cancelled");
                              return sheet::sheet_read_task(
                                  *project, path, sheet_name, start_row.value_or(0), max_rows.value_or(kDefaultRows),
                                  max_cols.value_or(kDefaultCols), *registration.flag(), launch);
                            });
                            // The outer error comes from running the job, the inner one is the
                            // text of the read itself.
                            if (!result) return std::unexpected(result.error());
                            if (!*result) return std::unexpected(result->error());
                            return sheet_view_value(**result);
                          }});
  // Inline: a cancel must get through even while every runtime thread waits on a read.
  table.push_back(Command{"sheet_cancel", CommandMode::kInline,
                          [reads](const CallContext& call, const Json& args) -> CommandResult {
                            ArgReader a("sheet_cancel", args);
                            auto request_id = a.required<std::string>("requestId");
                            if (!a.ok()) return std::unexpected(a.error());
                            // The result is dropped, so cancelling a read that has already ended
                            // also answers null. Window "main" with id "7" looks up "main:7".
                            reads->signal(call.window + ":" + request_id);
                            return Json(nullptr);
                          }});
  return table;
}

}  // namespace q7
