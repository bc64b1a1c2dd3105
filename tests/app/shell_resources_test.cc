// The shell's own path, image, menu, tray and resources operations as pages call them.
#include "app/shell_resources.h"

#include <gtest/gtest.h>

#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

// A PNG of 8-bit RGBA pixels with an uncompressed ("stored") deflate stream: enough for any image loader.
std::string png_of(uint32_t width, uint32_t height, const std::string& rgba) {
  // The CRC-32 that PNG chunks carry, worked out bit by bit instead of from a table.
  auto crc32 = [](const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
      crc ^= c;
      // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
      // polynomial is mixed in only for a set bit, without a branch.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  // Most significant byte first, as PNG stores its numbers: 258 becomes the bytes 0, 0, 1, 2.
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto chunk = [&](const std::string& type, const std::string& data) {
    // The length counts the data alone, while the CRC covers the type and the data. The empty IEND
    // chunk therefore has length 0 but still a CRC of its four letters.
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  std::string raw;
  // Each row begins with its filter byte, 0 for "unfiltered", so a 2x1 image gives 1 + 8 = 9 raw
  // bytes. `rgba` must hold width * height * 4 bytes.
  for (uint32_t row = 0; row < height; ++row) raw += '\0' + rgba.substr(row * width * 4, width * 4);
  // The Adler-32 checksum that ends a zlib stream: `a` sums the bytes starting from 1, `b` sums
  // the values of `a`. It is taken over the raw bytes, filter bytes included.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block gives its length in 16 bits and just one block is written, so the raw rows must
  // fit in 65535 bytes.
  auto len = static_cast<uint16_t>(raw.size());
  // Two bytes of zlib header, then 01 for a last, stored block, then the length and its
  // complement, both low byte first. Nine raw bytes give 09 00 F6 FF. The checksum at the end is
  // high byte first again.
  std::string zlib = std::string("\x78\x01\x01", 3) + char(len & 0xFF) + char(len >> 8) + char(~len & 0xFF) +
                     char((~len >> 8) & 0xFF) + raw + be32((b << 16) | a);
  // Bit depth 8 and colour type 6 (RGBA), then zeros for the compression, filter and interlace
  // methods. The explicit 5 keeps those zeros, where a C string would stop at the first.
  std::string header = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", "");
}

Json bytes_of(const std::string& text) {
  Json bytes = Json::array();
  // Read as unsigned, so that 0xFF becomes 255 and not -1 where char is signed.
  for (unsigned char c : text) bytes.push_back(c);
  return bytes;
}

// "ok <json>" or "err <text>", for tables.
std::string run(ShellResources& resources, const std::string& op, const Json& args) {
  // The answer has two layers: an empty outer one means the operation is not handled here, and the
  // inner one holds either the value or the error text.
  auto answer = resources.run("plugin:" + op, args);
  if (!answer) return "not ours";
  return *answer ? "ok " + answer->value().dump() : "err " + answer->error();
}

// `join` keeps an absolute later part under the earlier ones (`/x`, `/y` give `/x/y`), while
// `resolve` starts again from it: `a`, `/x`, `y`, `..` give `/x`. The extension handed to
// `basename` may come without its dot, and one that does not match leaves the name whole.
TEST(ShellResources, PathOperations) {
  ShellResources r;
  struct Case {
    std::string op;
    Json args;
    std::string answer;
  } cases[] = {
      {"path|join", {{"paths", {"a", "b/../c", "", "d/"}}}, R"(ok "a/c/d")"},
      {"path|join", {{"paths", {"/x", "/y"}}}, R"(ok "/x/y")"},
      {"path|resolve", {{"paths", {"a", "/x", "y", ".."}}}, R"(ok "/x")"},
      {"path|normalize", {{"path", "/a/./b//../c/"}}, R"(ok "/a/c")"},
      {"path|normalize", {{"path", ""}}, R"(ok ".")"},
      {"path|dirname", {{"path", "/a/b.txt"}}, R"(ok "/a")"},
      {"path|dirname", {{"path", "/"}}, "err `/` has no parent folder"},
      {"path|dirname", {{"path", "b.txt"}}, "err `b.txt` has no parent folder"},
      {"path|extname", {{"path", "/a/b.tar.gz"}}, R"(ok "gz")"},
      {"path|extname", {{"path", "/a/.profile"}}, "err `/a/.profile` has no extension"},
      {"path|basename", {{"path", "/a/b.txt"}}, R"(ok "b.txt")"},
      {"path|basename", {{"path", "/a/b.txt"}, {"ext", "txt"}}, R"(ok "b")"},
      {"path|basename", {{"path", "/a/b.txt"}, {"ext", ".md"}}, R"(ok "b.txt")"},
      {"path|basename", {{"path", "/"}}, "err `/` has no file name"},
      {"path|is_absolute", {{"path", "/a"}}, "ok true"},
      {"path|is_absolute", {{"path", "a/b"}}, "ok false"},
      {"path|resolve_directory",
       {{"directory", "appConfig"}, {"path", "x/../y.json"}},
       "ok " + Json((test::sandbox_dir() / "config/com.vellumcore.q7/y.json").string()).dump()},
      {"path|resolve_directory", {{"directory", "nowhere"}}, "err unknown base directory `nowhere`"},
      {"path|join",
       {{"paths", "a"}},
       "err invalid args `paths` for command `plugin:path|join`: invalid type: string, expected an array of strings"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(r, c.op, c.args), c.answer) << c.op << " " << c.args.dump();
}

TEST(ShellResources, ImagesFromPixelsBytesAndFiles) {
  ShellResources r;
  // The length is spelt out because the pixels contain zero bytes.
  const std::string pixels("\xff\x00\x00\xff\x00\xff\x00\x80", 8);  // red, half-transparent green
  EXPECT_EQ(run(r, "image|new", {{"rgba", bytes_of(pixels)}, {"width", 2}, {"height", 1}}), "ok 1");
  // A 2x2 image needs 16 bytes. The refused call uses up no id: the next image is still number 2.
  EXPECT_EQ(run(r, "image|new", {{"rgba", bytes_of(pixels)}, {"width", 2}, {"height", 2}}),
            "err 8 bytes are not the RGBA pixels of a 2x2 image");
  EXPECT_EQ(run(r, "image|from_bytes", {{"bytes", bytes_of(png_of(2, 1, pixels))}}), "ok 2");
  EXPECT_EQ(run(r, "image|rgba", {{"rid", 2}}), "ok " + bytes_of(pixels).dump());
  test::TempDir dir;
  // Taller than wide, so that width and height swapped on the way would show in the size below.
  test::write_text(dir / "a.png", png_of(1, 2, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
  EXPECT_EQ(run(r, "image|from_path", {{"path", (dir / "a.png").string()}}), "ok 3");
  EXPECT_EQ(run(r, "image|size", {{"rid", 3}}), R"(ok {"height":2,"width":1})");
  EXPECT_TRUE(run(r, "image|from_bytes", {{"bytes", bytes_of("GIF89 not really")}}).starts_with("err not an image: "));
  EXPECT_TRUE(run(r, "image|from_path", {{"path", (dir / "none.png").string()}}).starts_with("err "));
  // 256 does not fit in a byte, and the call is refused rather than the number wrapped to 0.
  EXPECT_EQ(run(r, "image|from_bytes", {{"bytes", {1, 256}}}),
            "err invalid args `bytes` for command `plugin:image|from_bytes`: expected a list of bytes");
  EXPECT_EQ(run(r, "resources|close", {{"rid", 1}}), "ok null");
  // A closed id is unknown from then on, so closing it twice is an error too.
  EXPECT_EQ(run(r, "image|size", {{"rid", 1}}), "err resource id 1 is invalid");
  EXPECT_EQ(run(r, "resources|close", {{"rid", 1}}), "err resource id 1 is invalid");
}

TEST(ShellResources, MenusHoldTheirItems) {
  ShellResources r;
  // A new item answers with its resource id and its own menu id, here the one given in the
  // options.
  EXPECT_EQ(run(r, "menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}}}}),
            R"(ok [1,"open"])");
  // Without an id in the options, the resource id written as text takes its place: 2 gives "2".
  EXPECT_EQ(run(r, "menu|new", {{"kind", "Check"}, {"options", {{"text", "Wrap"}, {"checked", true}}}}),
            R"(ok [2,"2"])");
  EXPECT_EQ(run(r, "menu|new", Json::parse(R"({"kind": "Menu", "options": {"items": [[1, "MenuItem"]]}})")),
            R"(ok [3,"3"])");
  // Prepending puts item 2 ahead of item 1, so position 0 in the removal below is the Check.
  EXPECT_EQ(run(r, "menu|prepend", {{"rid", 3}, {"kind", "Menu"}, {"items", Json::parse(R"([[2, "Check"]])")}}),
            "ok null");
  EXPECT_EQ(run(r, "menu|items", {{"rid", 3}, {"kind", "Menu"}}), R"(ok [[2,"Check"],[1,"MenuItem"]])");
  // Looked up by menu id, answered as the pair of resource id and kind that the other operations
  // take.
  EXPECT_EQ(run(r, "menu|get", {{"rid", 3}, {"kind", "Menu"}, {"id", "open"}}), R"(ok [1,"MenuItem"])");
  EXPECT_EQ(run(r, "menu|set_checked", {{"rid", 2}, {"kind", "Check"}, {"checked", false}}), "ok null");
  EXPECT_EQ(run(r, "menu|is_checked", {{"rid", 2}, {"kind", "Check"}}), "ok false");
  EXPECT_EQ(run(r, "menu|set_text", {{"rid", 1}, {"kind", "MenuItem"}, {"text", "Open…"}}), "ok null");
  EXPECT_EQ(run(r, "menu|text", {{"rid", 1}, {"kind", "MenuItem"}}), R"(ok "Open…")");
  // Removal answers with the pair taken out; a position past the end answers null and is no error.
  EXPECT_EQ(run(r, "menu|remove_at", {{"rid", 3}, {"kind", "Menu"}, {"position", 0}}), R"(ok [2,"Check"])");
  EXPECT_EQ(run(r, "menu|remove_at", {{"rid", 3}, {"kind", "Menu"}, {"position", 5}}), "ok null");
  // Mistakes are named.
  EXPECT_EQ(run(r, "menu|is_checked", {{"rid", 1}, {"kind", "Check"}}), "err resource id 1 is not a Check");
  EXPECT_EQ(run(r, "menu|append", {{"rid", 1}, {"kind", "MenuItem"}, {"items", {{2, "Check"}}}}),
            "err a MenuItem has no items");
  EXPECT_EQ(run(r, "menu|append", {{"rid", 3}, {"kind", "Menu"}, {"items", Json::parse(R"([[3, "Menu"]])")}}),
            "err a menu cannot be an item of another menu (use a submenu)");
  EXPECT_EQ(run(r, "menu|new", {{"kind", "Bar"}}), "err unknown menu kind `Bar`");
  EXPECT_EQ(run(r, "menu|popup", {{"rid", 3}, {"kind", "Menu"}}),
            "err plugin:menu|popup is not available in this version: menus are not shown natively");
  // Called directly, because the first element of the answer, the new menu's resource id, is
  // needed for the next call.
  auto standard = r.run("plugin:menu|create_default", Json::object());
  // Both layers must hold before the value is read: the operation is handled, and it succeeded.
  ASSERT_TRUE(standard && *standard);
  auto edit = run(r, "menu|items", {{"rid", standard->value()[0]}, {"kind", "Menu"}});
  EXPECT_TRUE(edit.ends_with(R"(,"Submenu"]])")) << edit;
}

TEST(ShellResources, TrayIconsAreRecordsWithUniqueIds) {
  ShellResources r;
  EXPECT_EQ(run(r, "image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}), "ok 1");
  EXPECT_EQ(run(r, "menu|new", {{"kind", "Menu"}}), R"(ok [2,"2"])");
  // Images, menus and tray icons share one run of resource ids: after image 1 and menu 2 the tray
  // icon is 3. That is also why an icon of 2 can be refused below as not being an image.
  EXPECT_EQ(run(r, "tray|new", {{"options", {{"id", "main"}, {"icon", 1}, {"menu", {2, "Menu"}}}}}),
            R"(ok [3,"main"])");
  EXPECT_EQ(run(r, "tray|new", {{"options", {{"id", "main"}}}}), "err a tray icon with id `main` exists already");
  EXPECT_EQ(run(r, "tray|new", {{"options", {{"icon", 2}}}}), "err resource id 2 is not an image");
  EXPECT_EQ(run(r, "tray|get_by_id", {{"id", "main"}}), "ok 3");
  EXPECT_EQ(run(r, "tray|set_tooltip", {{"rid", 3}, {"tooltip", "q7"}}), "ok null");
  // A missing `visible` is an error and is not taken as true or false.
  EXPECT_EQ(run(r, "tray|set_visible", {{"rid", 3}}),
            "err invalid args `visible` for command `plugin:tray|set_visible`: command plugin:tray|set_visible "
            "missing required key visible");
  EXPECT_EQ(run(r, "tray|remove_by_id", {{"id", "main"}}), "ok true");
  // Asking for a removed id answers null, whereas a closed resource id gives an error.
  EXPECT_EQ(run(r, "tray|get_by_id", {{"id", "main"}}), "ok null");
  // Window operations are not answered here, which `run` shows by the empty outer layer.
  EXPECT_EQ(run(r, "window|title", Json::object()), "not ours");
}

TEST(ShellResources, PagesReachThemThroughTheGrant) {
  test::TempDir dir;
  test::write_text(dir / "a.txt", "a");
  // Dumping the path as JSON adds the quotes and escapes whatever the folder's name contains.
  auto reveal = [](const std::string& path) {
    return R"({"id":4,"win":"main","cmd":"plugin:opener|reveal_item_in_dir","args":{"path":)" + Json(path).dump() +
           "}}";
  };
  std::string missing = (dir / "none.txt").string();
  auto out = test::run_harness(
      {
          R"({"id":1,"win":"main","cmd":"plugin:path|join","args":{"paths":["a","b"]}})",
          R"({"id":2,"win":"main","cmd":"plugin:path|join","origin":"https://example.com","args":{"paths":["a"]}})",
          R"({"id":3,"win":"main","cmd":"plugin:opener|reveal_item_in_dir","args":{"path":)" + Json(missing).dump() +
              "}}",
          reveal((dir / "a.txt").string()),
      },
      // No file manager on the bus: the item's folder opens instead.
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
  // The missing file is named in the error, so the folder fallback does not hide it.
  EXPECT_EQ(*test::answer_of(out, 3),
            (nlohmann::json{{"id", 3}, {"err", "cannot show " + missing + ": no such file or folder"}}));
  EXPECT_EQ(*test::answer_of(out, 4), (nlohmann::json{{"id", 4}, {"ok", nullptr}})) << out.err;
  ASSERT_TRUE(test::answer_of(out, 1));
  EXPECT_EQ(*test::answer_of(out, 1), (nlohmann::json{{"id", 1}, {"ok", "a/b"}}));
  // The same operation that succeeds for request 1 must fail when the request states a foreign
  // origin.
  auto refused = test::answer_of(out, 2);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->contains("err")) << refused->dump();
}

}  // namespace
}  // namespace q7
