// `browser_bookmarks` and `browser_bookmarklet_run` of the browser table.
#include "browser/address/address.h"
#include "browser/browser.h"
#include "browser/data/bookmarks_import.h"
#include "browser/data/bookmarks_store.h"
#include "browser/data/bookmarks_text.h"

namespace q7::browser {

// Both bodies hold shared pointers, so the store and the engine live as long as the table entries
// that use them. The bookmarklet command settles everything it can refuse before it wakes the tab
// or runs anything.
void add_bookmark_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine,
                           std::shared_ptr<BookmarkStore> store) {
  table.push_back(
      {"browser_bookmarks", CommandMode::kSpawned, [store](const CallContext& call, const Json& args) -> CommandResult {
         ArgReader a("browser_bookmarks", args);
         auto op = a.required<Json>("op");
         // The interface relays agents' operations with `agent` set: those never store a script.
         bool agent = a.optional<bool>("agent").value_or(false);
         if (!a.ok()) return std::unexpected(a.error());
         return run_bookmarks_op(*store, op, agent ? BookmarkCaller::kAgent : BookmarkCaller::kUser, call.events.get());
       }});
  table.push_back({"browser_bookmarklet_run", CommandMode::kSpawned,
                   [engine, store](const CallContext&, const Json& args) -> CommandResult {
                     ArgReader a("browser_bookmarklet_run", args);
                     auto tab = a.required<std::string>("tab");
                     auto id = a.required<std::string>("id");
                     if (!a.ok()) return std::unexpected(a.error());
                     std::optional<std::string> url;
                     // The address is copied out inside the callback, so no pointer into the tree
                     // is used after the read. The returned JSON is empty because only the success
                     // of the read matters here.
                     auto found = store->read([&](const BookmarkTree& tree) {
                       if (const auto* node = find_bookmark_node(tree.roots, id)) url = node->url;
                       return OrderedJson();
                     });
                     if (!found) return std::unexpected(found.error());
                     if (!url) return std::unexpected("this bookmark is gone");
                     auto script = bookmarklet_code(*url);
                     if (!script) return std::unexpected("this bookmark is not a bookmarklet");
                     auto info = engine->tab_info(tab);
                     if (!info) return std::unexpected("no tab " + tab);
                     // Tested before the wake below, so a tab showing another kind of page is
                     // refused without being woken.
                     if (!is_http_or_file_url(info->url)) {
                       return std::unexpected("open a page first: a bookmarklet runs on the page the tab shows");
                     }
                     // A sleeping tab has to be awake before the script can run in its page.
                     if (auto awake = engine->sleep().ensure_tab_awake(tab); !awake)
                       return std::unexpected(awake.error());
                     auto ran = engine->scripts().run_page_world_script(tab, *script);
                     if (!ran) return std::unexpected(ran.error());
                     // The script's own result is dropped; the caller learns only that it ran.
                     return nullptr;
                   }});
}

std::shared_ptr<BookmarkStore> make_bookmark_store(const std::shared_ptr<BrowserEngine>& engine) {
  BookmarkStoreOptions options;
  // Given as a function, so the folder is asked of the state when the store calls it, not when the
  // store is built. The captured pointer keeps the engine alive as long as the store holds this
  // function.
  options.data_dir = [engine] { return engine->state().data_dir(); };
  return std::make_shared<BookmarkStore>(std::move(options));
}

}  // namespace q7::browser
