/*
 * Runs the string-named plugin commands for paths, images, menus and tray icons.
 * ShellResources::run picks a handler by prefix and returns no value for an operation it does not
 * recognise. Path commands do not touch the table; the other handlers share one Table that maps
 * numeric ids to Image, ResourceMenuEntry or Tray records. Records refer to each other by id, not
 * by pointer, so closing one can leave its id behind in a menu or tray. Menu records become a
 * ShellMenu tree only at the moment show_menu hands them to the shell.
 */
#include "app/shell_resources.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <variant>

#include "core/app_dirs.h"
#include "platform/dirs.h"
#include "platform/images.h"
#include "shell/shell.h"
#include "util/files.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

constexpr std::string_view kPath = "plugin:path|";
constexpr std::string_view kImage = "plugin:image|";
constexpr std::string_view kMenu = "plugin:menu|";
constexpr std::string_view kTray = "plugin:tray|";
constexpr std::string_view kResources = "plugin:resources|";

}  // namespace

// The records a window's resource table holds; named, because the table is a member of an exported class.
namespace shell_resource_records {

struct Image {
  platform::RgbaImage pixels;
};

// One record type serves every menu kind, and `kind` decides which fields matter. `children` holds
// resource ids in display order and is filled only for "Menu" and "Submenu"; `icon` is the
// resource id of an Image record.
struct ResourceMenuEntry {
  std::string kind;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::optional<uint64_t> icon;
  std::optional<std::string> predefined;
  std::vector<uint64_t> children;
};

// `icon` and `menu` are resource ids that were checked when they were set, not owned records:
// removing the tray leaves the image and the menu in the table.
struct Tray {
  std::string id;
  std::optional<uint64_t> icon;
  std::optional<uint64_t> menu;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  std::optional<std::string> temp_dir;
  bool visible = true;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
};

using Resource = std::variant<Image, ResourceMenuEntry, Tray>;

}  // namespace shell_resource_records

namespace {

using namespace shell_resource_records;

// The "new" operation refuses a kind that is not listed here, so a stored record has one of these
// exact, case-sensitive names. A new kind must be added here and, if it needs its own look, in
// shell_menu_of.
bool is_menu_kind(std::string_view kind) {
  return kind == "Menu" || kind == "Submenu" || kind == "MenuItem" || kind == "Check" || kind == "Icon" ||
         kind == "Predefined";
}
bool holds_items(std::string_view kind) { return kind == "Menu" || kind == "Submenu"; }

// A whole number from 0 up, however the JSON reader stored it.
bool is_count(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// --- Paths (text only: nothing here touches the file system).

std::string normal_text(const std::string& path) {
  // An empty path means the current folder, so "" gives "." and "a/./b/../c/" gives "a/c". The
  // size test in the loop below keeps the root "/" from being stripped to nothing.
  if (path.empty()) return ".";
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

std::expected<fs::path, std::string> base_directory(const std::string& name) {
  // The two lambdas bring different error types to one form: the platform calls return an error
  // object with text(), the app_dirs calls an error that already converts to a string.
  auto text_error = [](auto value) -> std::expected<fs::path, std::string> {
    if (!value) return std::unexpected(std::string(value.error().text()));
    return *value;
  };
  auto app_dir = [](auto value) -> std::expected<fs::path, std::string> {
    if (!value) return std::unexpected(value.error());
    return *value;
  };
  if (name == "home") {
    // The home a person means by "~": the shell's, HOME, where it names a folder; the account's otherwise.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
    return text_error(platform::user_home());
  }
  if (name == "config") return text_error(platform::config_home());
  if (name == "data" || name == "localData") return text_error(platform::data_home());
  if (name == "cache") return text_error(platform::cache_home());
  if (name == "temp") return platform::temp_dir();
  if (name == "runtime") {
    if (auto dir = platform::runtime_dir()) return *dir;
    return std::unexpected("the system names no runtime folder");
  }
  if (name == "appConfig") return app_dir(app_config_dir());
  if (name == "appData" || name == "appLocalData") return app_dir(app_data_dir());
  if (name == "appCache") return app_dir(app_cache_dir());
  if (name == "appLog") {
    auto data = app_data_dir();
    if (!data) return std::unexpected(data.error());
    return *data / "logs";
  }
  if (name == "executable" || name == "resource") {
    std::error_code ec;
    // On Linux this link names the running binary, so both words give the folder that holds the
    // executable.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe.parent_path();
  }
  // The first word is the name the caller uses, the second the one the platform lookup expects.
  // They differ only for "audio", which is looked up as "music".
  for (auto [word, special] : {std::pair{"desktop", "desktop"},
                               {"document", "document"},
                               {"download", "download"},
                               {"audio", "music"},
                               {"picture", "picture"},
                               {"public", "public"},
                               {"template", "template"},
                               {"video", "video"}}) {
    if (name != word) continue;
    if (auto dir = platform::user_special_dir(special)) return *dir;
    return std::unexpected(fmt::format("the system names no {} folder", name));
  }
  return std::unexpected(fmt::format("unknown base directory `{}`", name));
}

CommandResult path_operation(std::string_view name, const std::string& command, const Json& args) {
  ArgReader reader(command, args);
  if (name == "resolve_directory") {
    auto directory = reader.required<std::string>("directory");
    auto path = reader.optional<std::string>("path");
    if (!reader.ok()) return Failure(reader.error());
    auto base = base_directory(directory);
    if (!base) return Failure(base.error());
    // Joining with fs::path's operator/ means that an absolute `path` replaces the base folder
    // instead of being appended to it.
    return Json(normal_text(path ? (*base / *path).string() : base->string()));
  }
  if (name == "resolve" || name == "join") {
    auto paths = reader.required<std::vector<std::string>>("paths");
    if (!reader.ok()) return Failure(reader.error());
    // "resolve" starts from the working folder and starts over at each absolute part: ["x", "/y",
    // "z"] gives "/y/z". "join" only strings the parts together, so ["a", "/b"] becomes "a//b" and
    // normal_text reduces it to "a/b".
    std::string joined;
    if (name == "resolve") {
      std::error_code ec;
      joined = fs::current_path(ec).string();
    }
    for (const auto& part : paths) {
      if (part.empty()) continue;
      if (name == "resolve" && part.starts_with("/"))
        joined = part;
      else
        joined = joined.empty() ? part : joined + "/" + part;
    }
    return Json(normal_text(joined));
  }
  auto path = reader.required<std::string>("path");
  auto ext = name == "basename" ? reader.optional<std::string>("ext") : std::nullopt;
  if (!reader.ok()) return Failure(reader.error());
  // Answered from the text as given, before normalising.
  if (name == "is_absolute") return Json(path.starts_with("/"));
  const std::string normal = normal_text(path);
  if (name == "normalize") return Json(normal);
  fs::path p(normal);
  if (name == "dirname") {
    auto parent = p.parent_path();
    // A bare name such as "a" has an empty parent, and "/" is its own parent. Both are reported as
    // failures, so a caller that climbs folder by folder comes to an end.
    if (parent.empty() || parent == p) return Failure(fmt::format("`{}` has no parent folder", path));
    return Json(parent.string());
  }
  if (name == "extname") {
    auto extension = p.extension().string();
    // The extension includes its dot, so a length of 1 is a name ending in a bare dot, like "a.".
    // "archive.tar.gz" gives "gz", and ".profile" has no extension because a leading dot belongs
    // to the name.
    if (extension.size() <= 1) return Failure(fmt::format("`{}` has no extension", path));
    return Json(extension.substr(1));
  }
  auto file_name = p.filename().string();
  if (file_name.empty() || file_name == "/" || file_name == "." || file_name == "..") {
    return Failure(fmt::format("`{}` has no file name", path));
  }
  // The suffix may come with or without its dot: "notes.txt" gives "notes" for both "txt" and
  // ".txt". The size must be strictly larger, so a file named just ".txt" keeps its name instead
  // of becoming empty.
  if (ext && !ext->empty()) {
    std::string suffix = ext->starts_with(".") ? *ext : "." + *ext;
    if (file_name.size() > suffix.size() && file_name.ends_with(suffix))
      file_name.resize(file_name.size() - suffix.size());
  }
  return Json(file_name);
}

// Packs a JSON list of numbers into a std::string used as a byte buffer, one char per number. An
// empty list gives an empty buffer, which the callers have to judge themselves.
std::expected<std::string, std::string> read_bytes(const Json& value, std::string_view key,
                                                   const std::string& command) {
  if (!value.is_array()) {
    return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a list of bytes", key, command));
  }
  std::string bytes;
  bytes.reserve(value.size());
  for (const auto& item : value) {
    // is_count comes first so that get<uint64_t> is never applied to a negative number, a fraction
    // or a non-number.
    if (!is_count(item) || item.get<uint64_t>() > 255) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a list of bytes", key, command));
    }
    bytes.push_back(static_cast<char>(item.get<uint64_t>()));
  }
  return bytes;
}

}  // namespace

// Owns every record. Ids start at 1, only grow and are not reused, so a stale id misses instead of
// reaching a newer record. std::map keeps its nodes in place, so a pointer or reference to one
// record survives the adding and erasing of others.
struct ShellResources::Table {
  std::map<uint64_t, Resource> resources;
  uint64_t next_rid = 1;

  uint64_t add(Resource resource) {
    uint64_t rid = next_rid++;
    resources.emplace(rid, std::move(resource));
    return rid;
  }

  template <class T>
  std::expected<T*, std::string> find(uint64_t rid, std::string_view what) {
    // The pointer returned leads into the map and holds until that record is erased. An unknown id
    // and an id of the wrong type give different messages; `what` brings its own article, as in
    // "resource id 5 is not an image".
    auto found = resources.find(rid);
    if (found == resources.end()) return std::unexpected(fmt::format("resource id {} is invalid", rid));
    if (auto* value = std::get_if<T>(&found->second)) return value;
    return std::unexpected(fmt::format("resource id {} is not {}", rid, what));
  }

  // The caller has to name the kind the record was stored with: asking for id 7 as "MenuItem"
  // fails when it is a "Check". Later code can therefore test the `kind` argument in place of the
  // record's own.
  std::expected<ResourceMenuEntry*, std::string> find_menu(uint64_t rid, std::string_view kind) {
    auto entry = find<ResourceMenuEntry>(rid, "a menu or menu item");
    if (!entry) return entry;
    if ((*entry)->kind != kind) return std::unexpected(fmt::format("resource id {} is not a {}", rid, kind));
    return entry;
  }

  // Reads [[rid, kind], ...] of items that can go into a menu.
  std::expected<std::vector<uint64_t>, std::string> read_items(const Json& given) {
    std::vector<uint64_t> rids;
    if (!given.is_array()) return std::unexpected("items must be a list of [rid, kind]");
    // One item may come alone: [rid, kind].
    const Json items = !given.empty() && !given[0].is_array() ? Json::array({given}) : given;
    for (const auto& item : items) {
      if (!item.is_array() || item.size() != 2 || !is_count(item[0]) || !item[1].is_string()) {
        return std::unexpected("items must be a list of [rid, kind]");
      }
      auto rid = item[0].get<uint64_t>();
      auto kind = item[1].get<std::string>();
      // Refused before the lookup, so a top-level menu cannot end up among another menu's
      // children. One bad item fails the whole call, and the caller has changed nothing by then.
      if (kind == "Menu") return std::unexpected("a menu cannot be an item of another menu (use a submenu)");
      auto entry = find_menu(rid, kind);
      if (!entry) return std::unexpected(entry.error());
      rids.push_back(rid);
    }
    return rids;
  }

  Json item_ref(uint64_t rid) {
    // Children take only ids of menu records, and ids are not reused, so a child id that resolves
    // cannot turn out to be an Image or a Tray here.
    auto& entry = std::get<ResourceMenuEntry>(resources.at(rid));
    return Json::array({rid, entry.kind});
  }

  // Has three outcomes: null succeeds with an empty optional, which callers store to clear an
  // icon; a valid image id is returned as it is; anything else is an error.
  std::expected<std::optional<uint64_t>, std::string> optional_image(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (!is_count(value)) return std::unexpected("an icon must be an image resource id");
    auto image = find<Image>(value.get<uint64_t>(), "an image");
    if (!image) return std::unexpected(image.error());
    return value.get<uint64_t>();
  }

  CommandResult image_operation(std::string_view name, const std::string& command, const Json& args);
  CommandResult menu_operation(std::string_view name, const std::string& command, const Json& args,
                               const MenuDisplay* display);
  CommandResult show_menu(std::string_view name, const std::string& command, const Json& args,
                          const MenuDisplay& display);
  ShellMenu shell_menu_of(const ResourceMenuEntry& parent, int depth = 0) const;
  CommandResult tray_operation(std::string_view name, const std::string& command, const Json& args);
  uint64_t new_menu(std::string kind, const Json& options);
};

CommandResult ShellResources::Table::image_operation(std::string_view name, const std::string& command,
                                                     const Json& args) {
  ArgReader reader(command, args);
  if (name == "rgba" || name == "size") {
    auto rid = reader.required<uint64_t>("rid");
    if (!reader.ok()) return Failure(reader.error());
    auto image = find<Image>(rid, "an image");
    if (!image) return Failure(image.error());
    const auto& pixels = (*image)->pixels;
    if (name == "size") return Json{{"width", pixels.width}, {"height", pixels.height}};
    Json bytes = Json::array();
    // Going through unsigned char makes a byte such as 0xFF appear as 255 and not as a negative
    // number, so the list can be fed back to "new".
    for (unsigned char c : pixels.rgba) bytes.push_back(c);
    return bytes;
  }
  platform::RgbaImage pixels;
  if (name == "new") {
    auto rgba = reader.required<Json>("rgba");
    auto width = reader.required<uint32_t>("width");
    auto height = reader.required<uint32_t>("height");
    if (!reader.ok()) return Failure(reader.error());
    auto bytes = read_bytes(rgba, "rgba", command);
    if (!bytes) return Failure(bytes.error());
    // A 2x3 image needs 2 * 3 * 4 = 24 bytes. Widening to 64 bits before multiplying matters:
    // 65536 x 65536 would wrap to 0 in 32 bits and match an empty list. Zero sides are refused
    // separately because their product of 0 would match it too.
    if (width == 0 || height == 0 || bytes->size() != uint64_t{width} * height * 4) {
      return Failure(fmt::format("{} bytes are not the RGBA pixels of a {}x{} image", bytes->size(), width, height));
    }
    pixels = {width, height, std::move(*bytes)};
  } else {
    // Both sources only gather the encoded image, from the arguments or from disk. They meet at
    // decode_image, so the format is judged in one place.
    std::string encoded;
    if (name == "from_bytes") {
      auto value = reader.required<Json>("bytes");
      if (!reader.ok()) return Failure(reader.error());
      auto bytes = read_bytes(value, "bytes", command);
      if (!bytes) return Failure(bytes.error());
      encoded = std::move(*bytes);
    } else {
      auto path = reader.required<std::string>("path");
      if (!reader.ok()) return Failure(reader.error());
      auto content = read_file(path);
      if (!content) return Failure(content.error().text());
      encoded = std::move(*content);
    }
    auto decoded = platform::decode_image(encoded);
    if (!decoded) return Failure("not an image: " + decoded.error().text());
    pixels = std::move(*decoded);
  }
  return Json(add(Image{std::move(pixels)}));
}

// Builds a record from whatever options have the right type; a missing or mistyped one leaves the
// default. Children and icon are not read here, because they need checks that can fail, so the
// caller runs those first and fills the fields in afterwards.
uint64_t ShellResources::Table::new_menu(std::string kind, const Json& options) {
  ResourceMenuEntry entry;
  entry.kind = std::move(kind);
  // Read before add() takes the number, so that an entry without its own id is named after its
  // resource id: with next_rid at 12 it gets the id "12". Nothing may be added to the table in
  // between.
  uint64_t rid = next_rid;
  entry.id = options.is_object() && options.contains("id") && options["id"].is_string()
                 ? options["id"].get<std::string>()
                 : fmt::format("{}", rid);
  if (options.is_object()) {
    if (auto text = options.find("text"); text != options.end() && text->is_string()) entry.text = *text;
    if (auto enabled = options.find("enabled"); enabled != options.end() && enabled->is_boolean())
      entry.enabled = *enabled;
    if (auto checked = options.find("checked"); checked != options.end() && checked->is_boolean())
      entry.checked = *checked;
    if (auto accel = options.find("accelerator"); accel != options.end() && accel->is_string())
      entry.accelerator = *accel;
    if (auto item = options.find("item"); item != options.end() && item->is_string()) {
      entry.predefined = *item;
      // Keeping the raw name as text lets shell_menu_of see later that no label was given, since
      // the two are then equal.
      if (entry.text.empty()) entry.text = *item;
    }
  }
  return add(std::move(entry));
}

// "SelectAll" -> "select_all": the shell's id of a standard entry.
std::string standard_id(std::string_view name) {
  std::string id;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      // No underscore goes before the first letter, so "Undo" becomes "undo" and not "_undo".
      if (!id.empty()) id += '_';
      id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      id += c;
    }
  }
  return id;
}

// "SelectAll" -> "Select All".
std::string standard_label(std::string_view name) {
  std::string label;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c)) && !label.empty()) label += ' ';
    label += c;
  }
  return label;
}

// Copies the records below `parent` into a value tree for the shell, keeping their order. Later
// edits to the records do not reach a tree that was already built. The shown menu itself is depth
// 0 and each submenu adds 1.
ShellMenu ShellResources::Table::shell_menu_of(const ResourceMenuEntry& parent, int depth) const {
  ShellMenu menu;
  if (depth > 32) return menu;  // menus cannot hold themselves; this only bounds a broken record
  for (uint64_t rid : parent.children) {
    auto found = resources.find(rid);
    // An item can be closed while a menu still lists its id; it is then left out of the shown
    // menu.
    if (found == resources.end()) continue;
    const auto* entry = std::get_if<ResourceMenuEntry>(&found->second);
    if (entry == nullptr) continue;
    ShellMenuEntry shown;
    shown.id = entry->id;
    shown.label = entry->text;
    shown.enabled = entry->enabled;
    shown.checked = entry->checked;
    shown.accelerator = entry->accelerator;
    // "MenuItem" and "Icon" match no branch and keep the kind a ShellMenuEntry starts with.
    if (entry->kind == "Submenu") {
      shown.kind = ShellMenuKind::kSubmenu;
      shown.entries = shell_menu_of(*entry, depth + 1);
    } else if (entry->kind == "Check") {
      shown.kind = ShellMenuKind::kCheck;
    } else if (entry->kind == "Predefined") {
      std::string name = entry->predefined.value_or("");
      if (name == "Separator") {
        shown.kind = ShellMenuKind::kSeparator;
      } else {
        shown.kind = ShellMenuKind::kStandard;
        // A standard entry is known to the shell by its role, so this replaces the record's own
        // id. With item "SelectAll" and no text, the entry gets the id "select_all" and the label
        // "Select All"; a text that differs from the item name is kept.
        shown.id = standard_id(name);
        if (shown.label == name) shown.label = standard_label(name);
      }
    }
    menu.push_back(std::move(shown));
  }
  return menu;
}

// Checks the request, builds the tree and passes it to one of three shell calls. The window
// defaults to the one in `display` when the arguments name none.
CommandResult ShellResources::Table::show_menu(std::string_view name, const std::string& command, const Json& args,
                                               const MenuDisplay& display) {
  ArgReader reader(command, args);
  auto rid = reader.required<uint64_t>("rid");
  auto kind = reader.required<std::string>("kind");
  auto window = reader.optional<std::string>("window").value_or(display.window);
  if (!reader.ok()) return Failure(reader.error());
  // A submenu may be opened on its own as a popup, but the two menu bar operations take only a
  // full "Menu".
  if (kind != "Menu" && (name != "popup" || kind != "Submenu")) {
    return Failure(fmt::format("a {} cannot be shown as a menu{}", kind, name == "popup" ? "" : " bar"));
  }
  auto entry = find_menu(rid, kind);
  if (!entry) return Failure(entry.error());
  ShellMenu menu = shell_menu_of(**entry);
  Result<void> shown;
  if (name == "set_as_app_menu") {
    shown = display.shell.set_app_menu(menu, MenuSource::kPage);
  } else if (name == "set_as_window_menu") {
    shown = display.shell.set_window_menu(window, menu);
  } else {
    // Stays empty when no position is given, and the shell receives it that way. A position may be
    // {x, y}, or the same wrapped in "Logical" or "Physical"; the plain form counts as logical.
    std::optional<std::pair<double, double>> at;
    if (args.contains("at") && !args["at"].is_null()) {
      Json point = args["at"];
      double scale = 1;
      if (point.is_object() && point.contains("Logical")) {
        point = point["Logical"];
      } else if (point.is_object() && point.contains("Physical")) {
        point = point["Physical"];
        // Physical positions are divided by the window's scale: x = 300 at scale 1.5 becomes 200.
        // When the scale is unknown or not positive it stays 1, which also rules out a division by
        // zero.
        if (auto facts = display.shell.window_facts(window); facts && facts->scale && *facts->scale > 0)
          scale = *facts->scale;
      }
      if (!point.is_object() || !point.contains("x") || !point.contains("y") || !point["x"].is_number() ||
          !point["y"].is_number()) {
        return Failure(fmt::format("invalid args `at` for command `{}`: a position is {{x, y}}", command));
      }
      at = std::pair{point["x"].get<double>() / scale, point["y"].get<double>() / scale};
    }
    shown = display.shell.popup_menu(window, menu, at);
  }
  if (!shown) return Failure(shown.error().text());
  return Json(nullptr);
}

CommandResult ShellResources::Table::menu_operation(std::string_view name, const std::string& command, const Json& args,
                                                    const MenuDisplay* display) {
  // Answered with null before any argument is read, so callers do not get the "not available"
  // failure that ends this method.
  if (name == "set_as_help_menu_for_nsapp" || name == "set_as_windows_menu_for_nsapp") return Json(nullptr);
  // Only these three need a display. The other operations work on the records, so they run without
  // one.
  if (name == "popup" || name == "set_as_app_menu" || name == "set_as_window_menu") {
    if (display != nullptr) return show_menu(name, command, args, *display);
    return Failure(fmt::format("{} is not available in this version: menus are not shown natively", command));
  }
  ArgReader reader(command, args);
  if (name == "create_default") {
    // Builds an Edit menu inside a top-level menu. In a fresh table the seven items take ids 1 to
    // 7, the submenu 8 and the menu 9, and the result is [9, "9"].
    Json edit = Json::array();
    for (const char* item : {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}) {
      edit.push_back(Json::array({new_menu("Predefined", Json{{"item", item}}), "Predefined"}));
    }
    uint64_t submenu = new_menu("Submenu", Json{{"text", "Edit"}});
    // The result can be dereferenced unchecked because each pair was created just above with the
    // kind it names.
    std::get<ResourceMenuEntry>(resources.at(submenu)).children = *read_items(edit);
    uint64_t menu = new_menu("Menu", Json::object());
    std::get<ResourceMenuEntry>(resources.at(menu)).children = {submenu};
    return Json::array({menu, std::get<ResourceMenuEntry>(resources.at(menu)).id});
  }
  auto kind = reader.required<std::string>("kind");
  if (!reader.ok()) return Failure(reader.error());
  if (!is_menu_kind(kind)) return Failure(fmt::format("unknown menu kind `{}`", kind));
  if (name == "new") {
    auto options = reader.optional<Json>("options").value_or(Json::object());
    // Items, icon and the predefined name are all checked before new_menu runs, so a refused
    // request leaves no half-made record in the table.
    std::vector<uint64_t> children;
    std::optional<uint64_t> icon;
    if (options.is_object() && options.contains("items")) {
      if (!holds_items(kind)) return Failure(fmt::format("a {} has no items", kind));
      auto items = read_items(options["items"]);
      if (!items) return Failure(items.error());
      children = std::move(*items);
    }
    if (options.is_object() && options.contains("icon")) {
      auto image = optional_image(options["icon"]);
      if (!image) return Failure(image.error());
      icon = *image;
    }
    // shell_menu_of derives the entry's role from `item`, so a predefined entry cannot do without
    // it.
    if (kind == "Predefined" && !(options.is_object() && options.contains("item") && options["item"].is_string())) {
      return Failure("a predefined item needs `item`");
    }
    uint64_t rid = new_menu(kind, options);
    auto& entry = std::get<ResourceMenuEntry>(resources.at(rid));
    entry.children = std::move(children);
    entry.icon = icon;
    return Json::array({rid, entry.id});
  }
  auto rid = reader.required<uint64_t>("rid");
  if (!reader.ok()) return Failure(reader.error());
  auto found = find_menu(rid, kind);
  if (!found) return Failure(found.error());
  // Refers to the stored record, so the edits below take effect without being written back.
  ResourceMenuEntry& entry = **found;
  if (name == "append" || name == "prepend" || name == "insert" || name == "remove" || name == "remove_at" ||
      name == "items" || name == "get") {
    if (!holds_items(kind)) return Failure(fmt::format("a {} has no items", kind));
  }
  if (name == "append" || name == "prepend" || name == "insert") {
    auto items_value = reader.required<Json>("items");
    auto position = name == "insert" ? reader.required<uint64_t>("position") : uint64_t{0};
    if (!reader.ok()) return Failure(reader.error());
    auto items = read_items(items_value);
    if (!items) return Failure(items.error());
    if (std::ranges::find(*items, rid) != items->end()) return Failure("a menu cannot hold itself");
    // A position past the end is clamped: inserting at 9 into three items puts the new ones at 3,
    // the same as "append". Several items go in as one block, in the order given.
    size_t at = name == "append"    ? entry.children.size()
                : name == "prepend" ? 0
                                    : std::min<size_t>(position, entry.children.size());
    entry.children.insert(entry.children.begin() + static_cast<long>(at), items->begin(), items->end());
    return Json(nullptr);
  }
  if (name == "remove") {
    auto item = reader.required<Json>("item");
    if (!reader.ok()) return Failure(reader.error());
    auto items = read_items(item);
    if (!items) return Failure(items.error());
    // Takes out the first match only. The item's record stays in the table, so it can be put into
    // another menu until it is closed.
    auto at = std::ranges::find(entry.children, items->front());
    if (at == entry.children.end())
      return Failure(fmt::format("resource id {} is not an item of this menu", items->front()));
    entry.children.erase(at);
    return Json(nullptr);
  }
  if (name == "remove_at") {
    auto position = reader.required<uint64_t>("position");
    if (!reader.ok()) return Failure(reader.error());
    // A position past the end answers null rather than failing.
    if (position >= entry.children.size()) return Json(nullptr);
    uint64_t removed = entry.children[position];
    entry.children.erase(entry.children.begin() + static_cast<long>(position));
    return item_ref(removed);
  }
  if (name == "items") {
    Json items = Json::array();
    for (uint64_t child : entry.children) {
      // Ids whose records were closed are passed over: children 4, 5 and 6 are listed as 4 and 6
      // once 5 is gone.
      if (resources.contains(child)) items.push_back(item_ref(child));
    }
    return items;
  }
  if (name == "get") {
    auto id = reader.required<std::string>("id");
    if (!reader.ok()) return Failure(reader.error());
    // Searches the direct children only, not the submenus below them. Menu ids are not checked for
    // being unique, so the first match in display order wins, and no match gives null.
    for (uint64_t child : entry.children) {
      auto it = resources.find(child);
      if (it != resources.end() && std::get<ResourceMenuEntry>(it->second).id == id) return item_ref(child);
    }
    return Json(nullptr);
  }
  if (name == "text") return Json(entry.text);
  if (name == "is_enabled") return Json(entry.enabled);
  if (name == "is_checked") {
    if (kind != "Check") return Failure(fmt::format("a {} has no check mark", kind));
    return Json(entry.checked);
  }
  if (name == "set_text") {
    auto text = reader.required<std::string>("text");
    // The argument is checked before the assignment, so a bad call leaves the old text in place.
    if (!reader.ok()) return Failure(reader.error());
    entry.text = text;
  } else if (name == "set_enabled") {
    auto enabled = reader.required<bool>("enabled");
    if (!reader.ok()) return Failure(reader.error());
    entry.enabled = enabled;
  } else if (name == "set_checked") {
    auto checked = reader.required<bool>("checked");
    if (!reader.ok()) return Failure(reader.error());
    if (kind != "Check") return Failure(fmt::format("a {} has no check mark", kind));
    entry.checked = checked;
    // A menu on screen is a copy built earlier, so the shell has to be told as well. It knows the
    // entry by its string id, not by its resource id.
    if (display != nullptr) display->shell.set_menu_checked(entry.id, checked);
  } else if (name == "set_accelerator") {
    // Leaving the argument out removes the accelerator.
    entry.accelerator = reader.optional<std::string>("accelerator");
    if (!reader.ok()) return Failure(reader.error());
  } else if (name == "set_icon") {
    if (kind != "Icon") return Failure(fmt::format("a {} has no icon", kind));
    // A missing icon is read as null, which optional_image turns into "no icon", so that is how an
    // icon is cleared.
    auto image = optional_image(args.is_object() ? args.value("icon", Json(nullptr)) : Json(nullptr));
    if (!image) return Failure(image.error());
    entry.icon = *image;
  } else {
    return Failure(fmt::format("{} is not available in this version", command));
  }
  return Json(nullptr);
}

CommandResult ShellResources::Table::tray_operation(std::string_view name, const std::string& command,
                                                    const Json& args) {
  ArgReader reader(command, args);
  // Finds a tray by the string id the page uses, while the table is keyed by number. Stopping at
  // the first match is enough because "new" refuses an id that is already taken.
  auto by_id = [&](const std::string& id) -> std::optional<uint64_t> {
    for (const auto& [rid, resource] : resources) {
      if (auto* tray = std::get_if<Tray>(&resource); tray != nullptr && tray->id == id) return rid;
    }
    return std::nullopt;
  };
  // Accepts null, a bare resource id or a [rid, kind] pair. The kind in the pair is not consulted:
  // find_menu insists that the stored record is a "Menu", so a submenu is refused however it is
  // described.
  auto read_menu = [&](const Json& value) -> std::expected<std::optional<uint64_t>, std::string> {
    if (value.is_null()) return std::nullopt;
    uint64_t rid = 0;
    if (is_count(value))
      rid = value.get<uint64_t>();
    else if (value.is_array() && value.size() == 2 && is_count(value[0]))
      rid = value[0].get<uint64_t>();
    else
      return std::unexpected("a tray menu must be a menu's [rid, kind]");
    auto menu = find_menu(rid, "Menu");
    if (!menu) return std::unexpected(menu.error());
    return rid;
  };
  if (name == "new") {
    auto options = reader.optional<Json>("options").value_or(Json::object());
    if (!reader.ok()) return Failure(reader.error());
    Tray tray;
    // The default is the number add() will hand out at the end of this branch, so nothing may be
    // added to the table before then.
    tray.id = options.is_object() && options.contains("id") && options["id"].is_string()
                  ? options["id"].get<std::string>()
                  : fmt::format("{}", next_rid);
    if (by_id(tray.id)) return Failure(fmt::format("a tray icon with id `{}` exists already", tray.id));
    if (options.is_object()) {
      if (options.contains("icon")) {
        auto icon = optional_image(options["icon"]);
        if (!icon) return Failure(icon.error());
        tray.icon = *icon;
      }
      if (options.contains("menu")) {
        auto menu = read_menu(options["menu"]);
        if (!menu) return Failure(menu.error());
        tray.menu = *menu;
      }
      if (auto tooltip = options.find("tooltip"); tooltip != options.end() && tooltip->is_string())
        tray.tooltip = *tooltip;
      if (auto title = options.find("title"); title != options.end() && title->is_string()) tray.title = *title;
    }
    // Copied out first because the record is moved into the table within the next expression.
    std::string id = tray.id;
    return Json::array({add(std::move(tray)), id});
  }
  if (name == "get_by_id" || name == "remove_by_id") {
    auto id = reader.required<std::string>("id");
    if (!reader.ok()) return Failure(reader.error());
    auto rid = by_id(id);
    // An unknown id is no failure for either operation: the lookup answers null, and the removal
    // answers false.
    if (name == "get_by_id") return rid ? Json(*rid) : Json(nullptr);
    if (rid) resources.erase(*rid);
    return Json(rid.has_value());
  }
  auto rid = reader.required<uint64_t>("rid");
  if (!reader.ok()) return Failure(reader.error());
  auto found = find<Tray>(rid, "a tray icon");
  if (!found) return Failure(found.error());
  Tray& tray = **found;
  // Reads an absent key as null, so "set_icon" or "set_menu" without its argument clears the
  // field.
  auto value = [&](const char* key) { return args.is_object() ? args.value(key, Json(nullptr)) : Json(nullptr); };
  if (name == "set_icon" || name == "set_icon_with_as_template") {
    auto icon = optional_image(value("icon"));
    if (!icon) return Failure(icon.error());
    tray.icon = *icon;
    // Comparing the JSON value with true makes a missing, null or non-boolean flag count as false.
    if (name == "set_icon_with_as_template") tray.icon_as_template = value("asTemplate") == true;
  } else if (name == "set_menu") {
    auto menu = read_menu(value("menu"));
    if (!menu) return Failure(menu.error());
    tray.menu = *menu;
  } else if (name == "set_tooltip") {
    // As with the title and the folder below, leaving the argument out clears the field.
    tray.tooltip = reader.optional<std::string>("tooltip");
  } else if (name == "set_title") {
    tray.title = reader.optional<std::string>("title");
  } else if (name == "set_temp_dir_path") {
    tray.temp_dir = reader.optional<std::string>("path");
  } else if (name == "set_visible") {
    tray.visible = reader.required<bool>("visible");
  } else if (name == "set_icon_as_template") {
    tray.icon_as_template = reader.required<bool>("asTemplate");
  } else if (name == "set_show_menu_on_left_click") {
    tray.menu_on_left_click = reader.required<bool>("onLeft");
  } else {
    return Failure(fmt::format("{} is not available in this version", command));
  }
  if (!reader.ok()) return Failure(reader.error());
  return Json(nullptr);
}

ShellResources::ShellResources() : table_(std::make_unique<Table>()) {}
// Table is complete only in this source file, and unique_ptr needs the complete type to delete it,
// so the destructor has to be defined here and not in the header.
ShellResources::~ShellResources() = default;

std::optional<CommandResult> ShellResources::run(std::string_view operation, const Json& args,
                                                 const MenuDisplay* display) {
  // Handlers get the name without its prefix, "new" for "plugin:menu|new", while the full name
  // goes along for use in error messages.
  const std::string command(operation);
  // Once a prefix matches, the answer is final: an unknown name after it gives a result or a
  // failure from that handler. The empty optional at the end is kept for operations that match
  // nothing here, so the caller can tell the two apart.
  if (operation.starts_with(kPath)) return path_operation(operation.substr(kPath.size()), command, args);
  if (operation.starts_with(kImage)) return table_->image_operation(operation.substr(kImage.size()), command, args);
  if (operation.starts_with(kMenu))
    return table_->menu_operation(operation.substr(kMenu.size()), command, args, display);
  if (operation.starts_with(kTray)) return table_->tray_operation(operation.substr(kTray.size()), command, args);
  if (operation == std::string(kResources) + "close") {
    ArgReader reader(command, args);
    auto rid = reader.required<uint64_t>("rid");
    if (!reader.ok()) return Failure(reader.error());
    // Closes a record of any type. Erasing nothing means the id was never given out or is already
    // closed, and both are reported as failures.
    if (table_->resources.erase(rid) == 0) return Failure(fmt::format("resource id {} is invalid", rid));
    return Json(nullptr);
  }
  return std::nullopt;
}

}  // namespace q7
