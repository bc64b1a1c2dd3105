/*
 * Parks page loads as callbacks while a filter choice is set, then resumes each with true on
 * release or false when its tab is dropped.
 */
#include "shell/page_load_holds.h"

#include <utility>

namespace q7 {
namespace {

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

void PageLoadHolds::begin(browser::ContentFilterChoice choose) { choose_ = std::move(choose); }

bool PageLoadHolds::hold(std::string_view tab, std::string_view url, Resume resume) {
  // On false, resume is never called; the caller goes on itself.
  if (!choose_ || shown_.contains(tab) || !choose_(tab, url)) return false;
  held_.push_back({std::string(tab), std::move(resume)});
  return true;
}

void PageLoadHolds::page_shown(std::string_view tab, std::string_view url) {
  // Other addresses, such as a blank page, do not exempt the tab.
  if (choose_ && is_web_address(url)) shown_.insert(std::string(tab));
}

void PageLoadHolds::release() {
  // Cleared first so that hold refuses loads started by the callbacks below.
  choose_ = nullptr;
  shown_.clear();
  // A resumed load may start another navigation at once; it is not held, and this list is ours alone.
  auto held = std::exchange(held_, {});
  for (auto& h : held) h.resume(true);
}

void PageLoadHolds::drop(std::string_view tab) {
  if (auto it = shown_.find(tab); it != shown_.end()) shown_.erase(it);
  std::vector<Held> gone;
  std::vector<Held> kept;
  for (auto& h : held_) (h.tab == tab ? gone : kept).push_back(std::move(h));
  // held_ is settled before callbacks run, so they may call hold again.
  held_ = std::move(kept);
  for (auto& h : gone) h.resume(false);
}

}  // namespace q7
