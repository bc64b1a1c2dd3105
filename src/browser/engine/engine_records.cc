#include "browser/engine/engine_records.h"

#include <algorithm>

#include "browser/data/record_io.h"

namespace q7::browser {
namespace {

Result<std::optional<TabRect>> rect_list(const Json& v) {
  if (v.is_null()) return std::optional<TabRect>();
  if (!v.is_array() || v.size() != 4 || !std::ranges::all_of(v, [](const Json& n) { return n.is_number(); })) {
    return std::unexpected(Error::parse("invalid value: expected an array of 4 numbers"));
  }
  return std::optional<TabRect>(
      TabRect{v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()});
}

Result<void> check_shapes(const Json* list, size_t size) {
  if (list == nullptr || list->is_null()) return {};
  bool ok = list->is_array() && std::ranges::all_of(*list, [size](const Json& entry) {
              return entry.is_array() && entry.size() == size &&
                     std::ranges::all_of(entry, [](const Json& n) { return n.is_number(); });
            });
  if (!ok)
    return std::unexpected(Error::parse("invalid value: expected arrays of " + std::to_string(size) + " numbers"));
  return {};
}

}  // namespace

Result<TabOpenRequest> open_args_from_value(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(
        Error::parse(std::string("invalid type: ") + value.type_name() + ", expected struct OpenArgs"));
  }
  MemberReader r(value);
  TabOpenRequest q;
  q.url = r.required<std::string>("url");
  q.session = r.sub<std::optional<SessionSpec>>(
      "session", [](const Json& v) { return optional_session_spec_from_value(v); }, false);
  q.scope = r.sub<std::optional<NavScope>>("scope", optional_nav_scope_from_value, false);
  q.chromeless = r.optional<bool>("chromeless").value_or(false);
  q.opened_by = r.optional<std::string>("openedBy").value_or("user");
  q.reuse_id = r.optional<std::string>("reuseId");
  q.restore_from = r.optional<std::string>("restoreFrom");
  q.duplicate_of = r.optional<std::string>("duplicateOf");
  if (!r.ok()) return std::unexpected(r.error());
  return q;
}

Result<Closing> closing_from_value(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(
        Error::parse(std::string("invalid type: ") + value.type_name() + ", expected struct Closing"));
  }
  MemberReader r(value);
  Closing c{.pinned = r.defaulted<bool>("pinned", false),
            .view = r.optional<std::string>("view"),
            .index = r.optional<uint32_t>("index"),
            .group = r.optional<std::string>("group"),
            .closed_by = r.optional<std::string>("closedBy")};
  if (!r.ok()) return std::unexpected(r.error());
  return c;
}

Result<ShowArgs> show_args_from_value(const Json& value) {
  if (value.is_array() && value.size() < 6) {
    return std::unexpected(
        Error::parse("invalid length " + std::to_string(value.size()) + ", expected struct ShowArgs with 11 elements"));
  }
  auto members =
      record_members(value, {"id", "x", "y", "w", "h", "visible", "focus", "clip", "pass", "holes", "reason"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  ShowArgs a;
  a.id = r.required<std::string>("id");
  auto x = r.optional<double>("x");
  auto y = r.optional<double>("y");
  auto w = r.optional<double>("w");
  auto h = r.optional<double>("h");
  a.visible = r.required<bool>("visible");
  a.focus = r.optional<bool>("focus").value_or(false);
  a.clip = r.sub<std::optional<TabRect>>("clip", rect_list, false);
  if (auto pass = check_shapes(r.find("pass"), 4); !pass) r.fail(pass.error().message);
  if (auto holes = check_shapes(r.find("holes"), 5); !holes) r.fail(holes.error().message);
  a.reason = r.optional<std::string>("reason");
  if (!r.ok()) return std::unexpected(r.error());
  if (x && y && w && h) a.rect = TabRect{*x, *y, *w, *h};
  return a;
}

}  // namespace q7::browser
