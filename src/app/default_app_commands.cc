#include "app/default_app_commands.h"

#include "app/quit_text.h"
#include "core/headless.h"
#include "util/runtime.h"

namespace q7 {
namespace {

OrderedJson status_json(const DefaultAppsStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["supported"] = status.supported;
  out["reason"] = status.reason ? OrderedJson(*status.reason) : OrderedJson(nullptr);
  OrderedJson categories = OrderedJson::array();
  for (const auto& entry : status.categories) {
    OrderedJson row = OrderedJson::object();
    put_fields(row, "id", entry.category.id, "label", entry.category.label, "examples", entry.category.examples,
               "current", entry.current ? OrderedJson(*entry.current) : OrderedJson(nullptr), "isQ7", entry.is_q7);
    categories.push_back(std::move(row));
  }
  out["categories"] = std::move(categories);
  return out;
}

}  // namespace

CommandTable default_app_commands() {
  CommandTable table;
  table.push_back({"openfile_defaults", CommandMode::kSpawned, [](const CallContext&, const Json&) -> CommandResult {
                     // A failed pool task is not reported: the fixed status is built here instead.
                     auto status = run_blocking([] { return default_apps_status(); });
                     return status_json(status ? *status : default_apps_status());
                   }});
  table.push_back(
      {"openfile_set_default", CommandMode::kSpawned, [](const CallContext&, const Json& args) -> CommandResult {
         ArgReader a("openfile_set_default", args);
         auto id = a.required<std::string>("id");
         if (!a.ok()) return std::unexpected(a.error());
         if (!find_default_app_category(id)) return std::unexpected("unknown category " + id);
         if (is_headless()) {
           log_headless_skip("changing the default app for files");
           return std::unexpected(std::string("q7 runs in background mode (Q7_HEADLESS): default apps are left alone"));
         }
         return std::unexpected(std::string("Making q7 the default app is not available in this version of q7."));
       }});
  return table;
}

}  // namespace q7
