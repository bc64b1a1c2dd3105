// Scripts the browser runs in a tab's page on its own behalf (find in page, the audit's world) or the user's
// (bookmarklets).
#include "browser/engine/page_scripts.h"

#include <atomic>
#include <future>
#include <memory>

#include "browser/devtools/devtools_checks.h"
#include "util/runtime.h"

namespace q7::browser {

// Blocks its caller while the script runs on the main thread, waiting up to `main_thread_limit`
// for the promise to be filled. Called on the main thread, it would hold up the very task it waits
// for until that limit ran out. Bookmarklets take this same path through `run_page_world_script`.
std::expected<std::optional<std::string>, std::string> PageScripts::TEST_page_script(const std::string& tab,
                                                                                     std::string_view script) {
  using Immediate = std::expected<std::optional<std::string>, std::string>;
  // Shared, because the wait can give up first: a late answer then still finds a live promise, and
  // its value goes unread.
  auto done = std::make_shared<std::promise<Immediate>>();
  auto result = done->get_future();
  // Tells two timeouts apart: still false when the main thread never started the task, true once
  // it has, so that the delay lies after that point.
  auto taken = std::make_shared<std::atomic<bool>>(false);
  options_.post_main([this, tab, script = std::string(script), done, taken] {
    taken->store(true);
    if (!views_.has_view(tab)) {
      done->set_value(std::unexpected("no tab " + tab));
      return;
    }
    views_.run_page_script(tab, script, [done](Immediate r) { done->set_value(std::move(r)); });
  });
  if (result.wait_for(options_.main_thread_limit) != std::future_status::ready) {
    // A page that shows an alert before its answer has left keeps the answer until the alert is closed.
    return std::unexpected(taken->load() ? "the page did not answer" : window_timed_out(options_.main_thread_limit));
  }
  return result.get();
}

std::expected<std::optional<std::string>, std::string> PageScripts::run_isolated_script(const std::string& tab,
                                                                                        std::string_view script) {
  using Answer = std::expected<std::optional<std::string>, std::string>;
  auto done = std::make_shared<std::promise<Answer>>();
  auto result = done->get_future();
  // The script is copied into the task, which may run after this call has timed out and the
  // caller's text behind the `string_view` is gone.
  options_.post_main([this, tab, script = std::string(script), done] {
    if (!views_.has_view(tab)) {
      done->set_value(std::unexpected("no tab " + tab));
      return;
    }
    views_.run_script(tab, script, [done](Answer answer) { answer_once(*done, std::move(answer)); });
  });
  // A fixed limit with no flag for the task's start, so a busy main thread and a slow page give
  // the same message.
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    return std::unexpected("the page did not answer");
  }
  return result.get();
}

std::expected<FindResult, std::string> PageScripts::find_in_page(const std::string& tab, std::string_view query,
                                                                 bool backwards) {
  // Clearing also drops the `q7-find` highlight where the page's engine has CSS highlights. The
  // script ends in 0 and that value is ignored; only a failure to run is passed on.
  if (query.empty()) {
    auto cleared = run_isolated_script(
        tab, "(getSelection().removeAllRanges(), window.CSS && CSS.highlights && CSS.highlights.delete('q7-find'), 0)");
    if (!cleared) return std::unexpected(cleared.error());
    return FindResult{};
  }
  auto answer = run_isolated_script(tab, find_script(query, backwards));
  if (!answer) return std::unexpected(answer.error());
  // A script that ran but returned no value is parsed as JSON `null`.
  return parse_find_answer(answer->value_or("null"));
}

std::expected<Json, std::string> PageScripts::world_call(const std::string& tab, std::string_view world,
                                                         std::string prelude, std::string body,
                                                         std::chrono::milliseconds timeout) {
  if (!audit_) return std::unexpected(std::string(kAuditRefusal));
  using Immediate = std::expected<std::optional<std::string>, std::string>;
  auto done = std::make_shared<std::promise<Immediate>>();
  auto result = done->get_future();
  options_.post_main(
      [this, tab, world = std::string(world), prelude = std::move(prelude), body = std::move(body), done] {
        if (!views_.has_view(tab)) {
          done->set_value(std::unexpected("no tab " + tab));
          return;
        }
        views_.run_world_script(tab, world, prelude, body, [done](Immediate r) { done->set_value(std::move(r)); });
      });
  if (result.wait_for(timeout) != std::future_status::ready) {
    // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2 s, while 1000 ms stays 1
    // s.
    return std::unexpected("the page did not finish the audit within " +
                           std::to_string((timeout.count() + 999) / 1000) + " s");
  }
  auto text = result.get();
  // Three outcomes are told apart from here on: the script failed, it ended without a value, or
  // its text is not JSON.
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(std::string("the page gave no answer to the audit (it may have navigated away)"));
  // What comes back was built from the page's content: read it as data only.
  auto value = parse_json(**text);
  if (!value) return std::unexpected(std::string("the page gave no answer to the audit"));
  return *value;
}

}  // namespace q7::browser
