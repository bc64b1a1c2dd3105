// The download commands of the browser table: the list, clearing it, and keep, cancel, discard and resume of
// one download.
#include "browser/browser.h"
#include "browser/data/download_table.h"

namespace q7::browser {
namespace {

// A command of one download id.
Command by_id(std::string name, std::function<std::expected<void, std::string>(Downloads&, const std::string&)> act,
              const std::shared_ptr<BrowserEngine>& engine) {
  // The name and the action are captured by value because the handler runs long after by_id has
  // returned. The download list is fetched from the engine at each call. For browser_download_keep
  // with id "7", act runs keep("7"); its error text is passed on, and success answers null.
  return async(name, [name, act, engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a(name, args);
    auto id = a.required<std::string>("id");
    if (!a.ok()) return std::unexpected(a.error());
    if (auto done = act(engine->downloads(), id); !done) return std::unexpected(done.error());
    return nullptr;
  });
}

}  // namespace

void add_download_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine) {
  table.push_back(sync("browser_downloads", [engine](const CallContext&, const Json&) -> CommandResult {
    OrderedJson list = OrderedJson::array();
    // The records keep the order of list(), and without downloads the answer is an empty array.
    for (const auto& record : engine->downloads().list()) list.push_back(download_item(record));
    return ordered_answer(std::move(list));
  }));
  table.push_back(sync("browser_downloads_clear", [engine](const CallContext&, const Json&) -> CommandResult {
    engine->downloads().clear();
    return nullptr;
  }));
  // Keep, cancel and resume return their own result, so their failures reach the caller through
  // by_id.
  table.push_back(by_id(
      "browser_download_keep", [](Downloads& d, const std::string& id) { return d.keep(id); }, engine));
  table.push_back(by_id(
      "browser_download_cancel", [](Downloads& d, const std::string& id) { return d.cancel(id); }, engine));
  table.push_back(by_id(
      "browser_download_resume", [](Downloads& d, const std::string& id) { return d.resume(id); }, engine));
  // The return type is spelled out because {} alone gives the compiler nothing to deduce it from.
  // Success is returned whatever the id, so the caller gets null once the id has been read.
  table.push_back(by_id(
      "browser_download_discard",
      [](Downloads& d, const std::string& id) -> std::expected<void, std::string> {
        d.discard(id);
        return {};
      },
      engine));
}

}  // namespace q7::browser
