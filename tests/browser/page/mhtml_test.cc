/*
 * Feeds hand-written MHTML messages to MhtmlArchive::read, which finds the boundary in the headers
 * and splits the body on it, and checks the address and decoded body of each part that resources()
 * returns. The first test then hands those parts to the reader's picture function, as the two have
 * to fit together.
 */
#include "browser/page/mhtml.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace q7::browser {
namespace {

TEST(MhtmlArchive, PartsWithAddressesDecodedInOrder) {
  const std::string png = "\x89PNG\r\n\x1a\n\x00\x01\xff";
  std::string b64 = base64_encode(png);
  // The base64 text is broken after its fourth character and ended with a line break, so the
  // decoder has to skip line breaks inside a body.
  std::string folded = b64.substr(0, 4) + "\r\n" + b64.substr(4) + "\r\n";
  // A delimiter line is two hyphens and then the boundary, hence six hyphens here for a boundary
  // that starts with four. The boundary parameter stands on a folded header line, and the second
  // part varies the case of its header name and encoding.
  std::string message =
      "From: <Saved by Blink>\r\nSubject: page\r\nContent-Type: multipart/related;\r\n\ttype=\"text/html\";\r\n"
      "\tboundary=\"----MultipartBoundary--x\"\r\n\r\nintroduction\r\n"
      "------MultipartBoundary--x\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n"
      "Content-Location: https://a/page\r\n\r\n<p class=3D\"x\">caf=C3=A9 soft=\r\nbreak =ZZ</p>\r\n"
      "------MultipartBoundary--x\r\nContent-Type: image/png\r\ncontent-transfer-encoding: Base64\r\n"
      "Content-Location: https://a/pic.png\r\n\r\n" +
      folded +
      "------MultipartBoundary--x\r\nContent-Type: text/css\r\n\r\nno address\r\n"
      "------MultipartBoundary--x\r\nContent-Location: https://a/raw\r\n\r\nas it is\r\n"
      "------MultipartBoundary--x--\r\nafter the end\r\n------MultipartBoundary--x\r\nContent-Location: "
      "https://a/late\r\n\r\nx\r\n";
  auto archive = MhtmlArchive::read(message);
  ASSERT_TRUE(archive);
  auto parts = archive->resources();
  // Five parts are written and three count: the stylesheet has no Content-Location, and the last
  // part comes after the closing delimiter.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].first, "https://a/page");
  // =3D becomes an equals sign, =C3=A9 two bytes of UTF-8, and an equals sign at a line end joins
  // the lines. =ZZ is no hex pair and stays as written.
  EXPECT_EQ(parts[0].second, "<p class=\"x\">caf\xC3\xA9 softbreak =ZZ</p>");
  EXPECT_EQ(parts[1].first, "https://a/pic.png");
  EXPECT_EQ(parts[1].second, png);
  EXPECT_EQ(parts[2].second, "as it is");
  // The page's address is asked for as well, but its bytes start like no known picture, so only
  // the PNG comes back.
  auto pictures = reader_images_from_archive(parts, {"https://a/pic.png", "https://a/page"});
  EXPECT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures["https://a/pic.png"], "data:image/png;base64," + b64);
}

TEST(MhtmlArchive, BoundariesQuotedOrNotAndWhatIsNoArchive) {
  auto plain = MhtmlArchive::read(
      "Content-Type: multipart/related; boundary=b1; type=text/html\n\n--b1\n"
      "Content-Location: u\n\nbody\n--b1--\n");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->resources().size(), 1u);
  EXPECT_EQ(plain->resources()[0].second, "body");  // lines ended by "\n" alone
  // In order: nothing at all, a type that is not multipart, no boundary parameter, an empty
  // boundary, and text without headers. Each is refused outright, not read as an archive without
  // parts.
  for (const char* bad : {"", "Content-Type: text/html\r\n\r\n<p>", "Content-Type: multipart/related\r\n\r\n--x\r\n",
                          "Content-Type: multipart/related; boundary=\"\"\r\n\r\n", "no headers at all"}) {
    EXPECT_FALSE(MhtmlArchive::read(bad)) << bad;
  }
  // A part cut off before its end still counts; one cut inside its headers has no body.
  auto cut = MhtmlArchive::read(
      "Content-Type: multipart/related; boundary=\"q\"\r\n\r\n--q\r\nContent-Location: v\r\n\r\nhalf");
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->resources().size(), 1u);
  EXPECT_EQ(cut->resources()[0].second, "half");
}

}  // namespace
}  // namespace q7::browser
