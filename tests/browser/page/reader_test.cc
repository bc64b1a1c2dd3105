/*
 * Checks the functions that supply reader mode with pictures, and the one that decides whether a
 * tab's address can be shared. Picture addresses are filtered and capped, looked up among an
 * archive's resources, recognised by their first bytes and turned into data addresses. The limits
 * are on the number of addresses, the size of one picture and the size of all together.
 */
#include "browser/page/reader.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

using namespace std::string_literals;

const std::string kPng = "\x89PNG\r\n\x1a\n"s + "rest";

TEST(Reader, PictureTypesByTheirFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  // The s suffix keeps zero bytes, where a plain literal would stop at the first one. The ftyp
  // literals are split because a hex escape takes every hex digit after it, so \x1c would swallow
  // the f. Seven of the eight PNG signature bytes are too few, and a BMP needs 15 bytes in all,
  // not 14.
  const Case cases[] = {
      {kPng, "image/png"},
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\x89PNG\r\n\x1a"s, std::nullopt},
      {"\xFF\xD8\xFF"s, "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"GIF87a", "image/gif"},
      {"RIFF\0\0\0\0WEBP"s, "image/webp"},
      {"\0\0\0\x1c"
       "ftypavif"s,
       "image/avif"},
      {"\0\0\0\x1c"
       "ftypavis"s,
       "image/avif"},
      {"BM" + std::string(13, '\0'), "image/bmp"},
      {"BM" + std::string(12, '\0'), std::nullopt},
      {"II*\0"s, "image/tiff"},
      {"MM\0*"s, "image/tiff"},
      {"<svg/>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(picture_mime_type(c.bytes), c.type) << c.bytes.size();
}

TEST(Reader, PictureRequestsAreFilteredAndBounded) {
  std::vector<std::string> urls = {"https://a/1.png", "data:image/png;base64,AA", "HTTP://a/2.png", "file:///p.png",
                                   "http://a/3.png"};
  EXPECT_EQ(reader_picture_addresses(urls),
            (std::vector<std::string>{"https://a/1.png", "file:///p.png", "http://a/3.png"}));
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("https://a/" + std::to_string(i));
  EXPECT_EQ(reader_picture_addresses(many).size(), 64u);
  EXPECT_EQ(to_compact(reader_request_args()), R"({"mode":"article"})");
}

TEST(Reader, ArchivePicturesBecomeDataAddressesWithinTheLimits) {
  std::string big(7 * 1024 * 1024, 'x'), small(1024 * 1024, 'y'),
      jpeg =
          "\xFF\xD8\xFF"
          "abc"s;
  // The JPEG signature overwrites the first three bytes, so the sizes stay at exactly 7 MiB and 1
  // MiB.
  big.replace(0, 3, "\xFF\xD8\xFF");
  small.replace(0, 3, "\xFF\xD8\xFF");
  std::vector<ArchiveResource> resources = {{"https://a/big.jpg", big}, {"https://a/small.jpg", small},
                                            {"https://a/j.jpg", jpeg},  {"https://a/text", "hello"},
                                            {"https://a/text", jpeg},   {"https://a/p.png", kPng}};
  auto answer = reader_images_from_archive(resources, {"https://a/big.jpg", "https://a/small.jpg", "https://a/j.jpg",
                                                       "https://a/j.jpg", "https://a/text", "https://a/missing"});
  EXPECT_FALSE(answer.contains("https://a/big.jpg"));  // over 6 MiB; the 1 MiB one after it still fits
  EXPECT_TRUE(answer.contains("https://a/small.jpg"));
  // g++ 12 reports an access past a temporary once it inlines this JSON comparison: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  EXPECT_EQ(answer["https://a/j.jpg"], "data:image/jpeg;base64,/9j/YWJj");
#pragma GCC diagnostic pop
  EXPECT_FALSE(answer.contains("https://a/text"));  // the first resource decides: later ones are not tried
  // The two are small.jpg and j.jpg, which was asked for twice but has one entry.
  EXPECT_EQ(answer.size(), 2u);

  // Only the first 64 requested addresses are walked, found or not.
  std::vector<std::string> urls(64, "https://a/missing");
  // p.png is in the archive and would be found, but it stands in place 65.
  urls.push_back("https://a/p.png");
  EXPECT_TRUE(reader_images_from_archive(resources, urls).empty());

  // All taken stay within 24 MiB.
  std::vector<std::string> names;
  std::vector<std::string> pictures;
  for (int i = 0; i < 6; ++i) {
    names.push_back("https://a/" + std::to_string(i));
    // Each picture is under the limit for one, so only the total can stop them: four make 20 MiB
    // and a fifth would make 25. The bytes are counted before base64, which would swell each to
    // about 6.7 MiB and let only three in.
    pictures.push_back(std::string(5 * 1024 * 1024, 'z').replace(0, 3, "\xFF\xD8\xFF"));
  }
  std::vector<ArchiveResource> five;
  for (int i = 0; i < 6; ++i) five.emplace_back(names[i], pictures[i]);
  EXPECT_EQ(reader_images_from_archive(five, names).size(), 4u);
}

TEST(Reader, SharedAddressesAreWebOrFilePages) {
  // The address comes back normalised: scheme and host in lower case, and a/.. resolved away.
  EXPECT_EQ(shareable_page_address("HTTPS://Example.com/a/../b").value(), "https://example.com/b");
  EXPECT_EQ(shareable_page_address("file:///tmp/a.html").value(), "file:///tmp/a.html");
  // An address of another scheme and text that is no address get the same error.
  for (const char* refused : {"about:blank", "data:text/html,hi", "", "not a url"}) {
    EXPECT_EQ(shareable_page_address(refused).error(), "this tab shows no page to share") << refused;
  }
}

}  // namespace
}  // namespace q7::browser
