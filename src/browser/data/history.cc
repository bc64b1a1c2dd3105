// The profiles' histories as the engine changes them: marked, announced and written after a delay.
#include "browser/data/history.h"

#include "browser/data/profile_history.h"

namespace q7::browser {

void History::changed(const std::string& profile, bool announce) {
  bool schedule = false;
  {
    auto guard = state_.lock();
    auto& cache = state_.stores().history;
    cache.dirty.insert(profile);
    history_index_stale(cache, profile);
    schedule = !std::exchange(cache.save_pending, true);
  }
  if (announce) events_->emit("browser:history", OrderedJson{{"profile", profile}});
  if (!schedule) return;
  host_.run_later(save_delay_, [this] { flush(); });
}

}  // namespace q7::browser
