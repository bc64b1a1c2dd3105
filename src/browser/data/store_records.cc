#include "browser/data/store_records.h"

#include <cmath>
#include <set>

#include "browser/data/record_io.h"

namespace q7::browser {
namespace {

Error store_type_error(const Json& v, std::string_view expected) {
  return Error::parse(std::string("invalid type: ") + v.type_name() + ", expected " + std::string(expected));
}

}  // namespace

// ---- Bookmarks ----

namespace {

// The members once, for the compact text and both values; a folder's children nest the same way.
struct BookmarkMembers {
  void operator()(auto& w, const BookmarkNode& node) const {
    w.text("id", node.id);
    w.text("title", node.title);
    w.text_if("url", node.url);
    if (node.children) w.record_list("children", *node.children, *this);
    w.integer("added", node.added);
  }
};
constexpr BookmarkMembers bookmark_node_members;

}  // namespace

void write_bookmark_nodes_json(const std::vector<BookmarkNode>& nodes, std::string& out) {
  ObjectWriter::write_list(out, nodes, bookmark_node_members);
}

Result<BookmarkNode> bookmark_node_from_value(const Json& value) {
  if (value.is_array() && value.size() < 2) {
    return std::unexpected(
        Error::parse("invalid length " + std::to_string(value.size()) + ", expected 2 to 5 elements"));
  }
  auto members = record_members(value, {"id", "title", "url", "children", "added"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  BookmarkNode node;
  node.id = r.required<std::string>("id");
  node.title = r.required<std::string>("title");
  node.url = r.optional<std::string>("url");
  node.children = r.sub<std::optional<std::vector<BookmarkNode>>>(
      "children",
      [](const Json& v) -> Result<std::optional<std::vector<BookmarkNode>>> {
        if (v.is_null()) return std::optional<std::vector<BookmarkNode>>();
        auto list = bookmark_nodes_from_value(v);
        if (!list) return std::unexpected(list.error());
        return std::optional(std::move(*list));
      },
      false);
  node.added = r.defaulted<uint64_t>("added", 0);
  if (!r.ok()) return std::unexpected(r.error());
  return node;
}

Result<std::vector<BookmarkNode>> bookmark_nodes_from_value(const Json& value) {
  if (!value.is_array()) return std::unexpected(store_type_error(value, "a sequence"));
  std::vector<BookmarkNode> out;
  for (const auto& item : value) {
    auto node = bookmark_node_from_value(item);
    if (!node) return std::unexpected(node.error());
    out.push_back(std::move(*node));
  }
  return out;
}

// ---- Downloads and route rules ----

void write_download_json(const DownloadRecord& d, std::string& out) {
  ObjectWriter w(out);
  w.text("id", d.id);
  w.text("tab", d.tab);
  w.text("url", d.url);
  w.text("name", d.name);
  w.text_or_null("path", d.path);
  w.text("state", d.state);
  w.integer("received", d.received);
  if (d.total) {
    w.integer("total", *d.total);
  } else {
    w.key("total") += "null";
  }
  w.integer("startedAt", d.started_at);
  w.flag_if("resumable", d.resumable);
}

Json route_rule_to_value(const RouteRule& rule) {
  Json v = {{"id", rule.id}, {"url", rule.url}, {"action", rule.action}};
  if (rule.method) v["method"] = *rule.method;
  if (rule.status) v["status"] = *rule.status;
  if (rule.headers) v["headers"] = *rule.headers;
  if (rule.body) v["body"] = *rule.body;
  if (rule.times) v["times"] = *rule.times;
  return v;
}

// ---- Memory report ----

void write_memory_report_json(const MemoryReport& report, std::string& out) {
  static constexpr std::string_view kStates[] = {"active", "background", "asleep"};
  ObjectWriter w(out);
  auto& tabs = w.key("tabs");
  tabs += '[';
  for (size_t i = 0; i < report.tabs.size(); ++i) {
    const auto& t = report.tabs[i];
    if (i > 0) tabs += ',';
    ObjectWriter tab(tabs);
    tab.text("id", t.id);
    tab.text("window", t.window);
    tab.text_if("app", t.app);
    tab.text("state", kStates[static_cast<size_t>(t.state)]);
    if (t.footprint) {
      tab.integer("footprint", *t.footprint);
    } else {
      tab.key("footprint") += "null";
    }
    // The shortest text that reads back as the same 32-bit value.
    if (std::isfinite(t.cpu)) {
      tab.key("cpu") += Json(t.cpu).dump();
    } else {
      tab.key("cpu") += "null";
    }
    tab.flag_if("shared", t.shared);
    tab.text_if("why", t.why);
    tab.text_if("tier", t.tier);
    if (t.freed) tab.integer("freed", *t.freed);
  }
  tabs += ']';
  w.integer("browser", report.browser);
  w.integer("apps", report.apps);
  w.integer("q7", report.q7);
  w.integer("asleep", report.asleep);
  w.integer("freed", report.freed);
  w.text("pressure", report.pressure);
  w.integer("budget", report.budget);
  w.integer("ram", report.ram);
  w.integer("at", report.at);
}

// ---- Extensions and filter lists ----

Result<std::vector<InstalledExtension>> installed_extensions_from_value(const Json& value) {
  if (!value.is_array()) return std::unexpected(store_type_error(value, "a sequence"));
  std::vector<InstalledExtension> out;
  for (const auto& item : value) {
    if (item.is_array() && item.size() != 7) {
      return std::unexpected(Error::parse("invalid length " + std::to_string(item.size()) + ", expected 7 elements"));
    }
    auto members = record_members(item, {"id", "path", "name", "version", "enabled", "sites", "limits"});
    if (!members) return std::unexpected(members.error());
    MemberReader r(*members);
    InstalledExtension e{r.required<std::string>("id"),
                         r.required<std::string>("path"),
                         r.required<std::string>("name"),
                         r.required<std::string>("version"),
                         r.required<bool>("enabled"),
                         r.required<std::vector<std::string>>("sites"),
                         r.required<std::vector<std::string>>("limits")};
    if (!r.ok()) return std::unexpected(r.error());
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<InstalledExtension>> parse_extensions_file(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_object()) {
    auto items = doc->find("items");
    if (items == doc->end()) return std::vector<InstalledExtension>{};
    return installed_extensions_from_value(*items);
  }
  if (doc->is_array()) {
    if (doc->empty()) return std::vector<InstalledExtension>{};
    if (doc->size() > 1) return std::unexpected(Error::parse("trailing characters"));
    return installed_extensions_from_value((*doc)[0]);
  }
  return std::unexpected(store_type_error(*doc, "struct File"));
}

namespace {

struct Refused {
  std::string message;
};

// Parses with repeated keys allowed at the top level only (the later one kept) and refused below it.
Result<Json> parse_lists_object(std::string_view text) {
  std::vector<std::set<std::string>> open;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= 127)
      throw Refused{"recursion limit exceeded"};
    if (event == E::object_start) open.emplace_back();
    if (event == E::object_end && !open.empty()) open.pop_back();
    if (event == E::key && depth > 1 && !open.back().insert(parsed.get<std::string>()).second) {
      throw Refused{"duplicate field `" + parsed.get<std::string>() + "`"};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const Refused& refused) {
    return std::unexpected(Error::parse(refused.message));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::parse(e.what()));
  }
}

}  // namespace

Result<std::map<std::string, ListMeta>> read_blocking_list_meta_json(std::string_view text) {
  auto doc = parse_lists_object(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(store_type_error(*doc, "a map"));
  std::map<std::string, ListMeta> out;
  for (auto& [id, value] : doc->items()) {
    auto members = record_members(value, {"identifier", "rules", "skipped", "fetchedAt", "etag", "lastModified"});
    if (!members) return std::unexpected(members.error());
    MemberReader r(*members);
    ListMeta meta{r.defaulted<std::string>("identifier", ""),
                  r.defaulted<uint64_t>("rules", 0),
                  r.defaulted<uint64_t>("skipped", 0),
                  r.defaulted<uint64_t>("fetchedAt", 0),
                  r.optional<std::string>("etag"),
                  r.optional<std::string>("lastModified")};
    if (!r.ok()) return std::unexpected(r.error());
    out[id] = std::move(meta);
  }
  return out;
}

}  // namespace q7::browser
