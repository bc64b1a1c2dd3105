#include "stores/set_aside_notices.h"

#include <utility>

#include "util/utf8.h"

namespace q7 {

SetAsideNotices::SetAsideNotices(std::filesystem::path data_dir, std::shared_ptr<EventSink> events)
    : data_dir_(std::move(data_dir)), events_(std::move(events)) {}

std::string SetAsideNotices::display_name(const std::filesystem::path& path) const {
  if (!data_dir_.empty()) {
    auto relative = path.lexically_normal().lexically_relative(data_dir_.lexically_normal());
    if (!relative.empty() && *relative.begin() != "..") return to_valid_utf8(relative.string());
  }
  return to_valid_utf8(path.string());
}

void SetAsideNotices::record(const std::filesystem::path& file, const std::filesystem::path& kept_as) {
  SetAsideNotice notice{display_name(file), display_name(kept_as)};
  {
    MutexLock guard(mutex_);
    notices_.push_back(notice);
  }
  if (events_) events_->emit("store:set-aside", set_aside_payload(notice));
}

std::vector<SetAsideNotice> SetAsideNotices::list() const {
  MutexLock guard(mutex_);
  return notices_;
}

SetAsideWatch watch_set_asides(std::shared_ptr<SetAsideNotices> notices) {
  return SetAsideWatch(
      [notices = std::move(notices)](const std::filesystem::path& file, const std::filesystem::path& kept_as) {
        notices->record(file, kept_as);
      });
}

OrderedJson set_aside_payload(const SetAsideNotice& notice) {
  OrderedJson payload = OrderedJson::object();
  payload["file"] = notice.file;
  payload["keptAs"] = notice.kept_as;
  return payload;
}

CommandTable set_aside_commands(std::shared_ptr<SetAsideNotices> notices) {
  return {
      {"store_set_asides", CommandMode::kInline,
       [notices](const CallContext&, const Json&) -> CommandResult {
         OrderedJson list = OrderedJson::array();
         for (const auto& notice : notices->list()) list.push_back(set_aside_payload(notice));
         return list;
       }},
  };
}

}  // namespace q7
