#include "shell/gtk/file_drops.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

using Paths = std::vector<std::string>;

TEST(FileDrops, LocalPathsOfUris) {
  EXPECT_EQ(local_paths_of_uris({"file:///tmp/a%20b.txt", "https://example.com/x", "file://otherhost/etc/passwd",
                                 "file:///home/u/%C3%A9", "not a uri", "file://localhost/srv/x"}),
            (Paths{"/tmp/a b.txt", "/home/u/\xC3\xA9", "/srv/x"}));
}

TEST(FileDrops, EachDropIsReportedOnceWhicheverSignalComesFirst) {
  DropSequence drops;
  // Data while the pointer moves, then the drop.
  EXPECT_EQ(drops.on_data(1, {"/a"}), std::nullopt);
  EXPECT_EQ(drops.on_data(1, {"/a", "/b"}), std::nullopt);
  EXPECT_EQ(drops.on_drop(1), (Paths{"/a", "/b"}));
  EXPECT_EQ(drops.on_data(1, {"/a"}), std::nullopt);  // asked again after the drop: not a second drop
  // The drop first, its data after it.
  EXPECT_EQ(drops.on_drop(2), std::nullopt);
  EXPECT_EQ(drops.on_data(2, {"/c"}), (Paths{"/c"}));
  // A drag that left without dropping does not lend its data to the next drop.
  EXPECT_EQ(drops.on_data(3, {"/d"}), std::nullopt);
  EXPECT_EQ(drops.on_drop(4), std::nullopt);
  EXPECT_EQ(drops.on_data(4, {"/e"}), (Paths{"/e"}));
  // A drop whose data never came is given up once another drag moves over the view.
  EXPECT_EQ(drops.on_drop(5), std::nullopt);
  drops.on_motion(6);
  EXPECT_EQ(drops.on_data(5, {"/f"}), std::nullopt);
}

}  // namespace
}  // namespace q7
