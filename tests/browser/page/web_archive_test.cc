/*
 * Builds small web archives as property list text and checks what WebArchive reads back from them.
 * The helpers nest: resource() makes one picture entry, archive() puts entries and sub-frame
 * archives together, and plist() wraps the whole as a document for WebArchive::read. The tests
 * then fix the order of resources(), which entries are skipped, how deep frames are followed, and
 * which input is refused.
 */
#include "browser/page/web_archive.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace q7::browser {
namespace {

std::string resource(const std::string& url, const std::string& bytes) {
  return "<dict><key>WebResourceURL</key><string>" + url + "</string><key>WebResourceData</key><data>" +
         base64_encode(bytes) + "</data></dict>";
}

// An archive whose sub-frame archive nests `depth` more, each holding one picture named by its level.
std::string archive(int level, int depth, const std::string& own) {
  // With depth 0 the frames member is left out altogether, which ends the recursion. archive(0, 1,
  // own) gives level 0 with `own` and one nested level 1.
  std::string frames;
  if (depth > 0) frames = "<key>WebSubframeArchives</key><array>" + archive(level + 1, depth - 1, "") + "</array>";
  return "<dict><key>WebSubresources</key><array>" + own + resource("https://a/" + std::to_string(level), "L") +
         "</array>" + frames + "</dict>";
}

std::string plist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)" + body + "</plist>";
}

TEST(WebArchive, SubresourcesOfTheArchiveThenItsFrames) {
  // The second entry has a number as its address and the third is a plain string; both are skipped
  // without failing the read. The entry with empty data is kept, so four remain: two from `own`,
  // then levels 0 and 1.
  std::string own =
      resource("https://a/pic.png", "\x89PNG\r\n\x1a\nxx") +
      "<dict><key>WebResourceURL</key><integer>3</integer><key>WebResourceData</key><data>AA==</data></dict>"
      "<string>not a dictionary</string>" +
      resource("https://a/empty", "");
  auto read = WebArchive::read(plist(archive(0, 1, own)));
  ASSERT_TRUE(read);
  auto list = read->resources();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].first, "https://a/pic.png");
  EXPECT_EQ(list[0].second, "\x89PNG\r\n\x1a\nxx");
  EXPECT_EQ(list[1].first, "https://a/empty");
  EXPECT_EQ(list[2].first, "https://a/0");
  EXPECT_EQ(list[3].first, "https://a/1");  // the sub-frame's picture after the main archive's own

  auto answer = reader_images_from_archive(list, {"https://a/pic.png"});
  EXPECT_EQ(answer["https://a/pic.png"], "data:image/png;base64," + base64_encode("\x89PNG\r\n\x1a\nxx"));
}

TEST(WebArchive, NestingStopsBelowTheEighthLevel) {
  // Depth 12 writes levels 0 to 12, but reading keeps levels 0 to 8 and drops the deeper four
  // without an error.
  auto read = WebArchive::read(plist(archive(0, 12, "")));
  ASSERT_TRUE(read);
  auto list = read->resources();
  ASSERT_EQ(list.size(), 9u);  // the main archive and eight levels of frames
  EXPECT_EQ(list.back().first, "https://a/8");
  EXPECT_FALSE(WebArchive::read("not a property list"));
  // A well-formed list whose root is not a dictionary still reads, as an archive with no
  // resources.
  EXPECT_TRUE(WebArchive::read(plist("<array/>"))->resources().empty());
}

}  // namespace
}  // namespace q7::browser
