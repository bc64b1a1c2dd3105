/*
 * Checks that one running instance holds a folder and that later launches hand it their arguments
 * and working folder. `acquire` answers with the instance itself or with a note that the launch
 * was forwarded; the holder must call `serve` to hear of later launches. The tests pass what the
 * callback receives through a promise, so they can wait for it.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "support/test_env.h"

namespace q7 {
namespace {

TEST(SingleInstance, ALaterLaunchIsForwardedToTheRunningOne) {
  test::TempDir dir;
  auto folder = dir / "q7";
  auto first = SingleInstance::acquire(folder, {"q7-desktop"}, "/");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::promise<std::pair<std::vector<std::string>, std::string>> heard;
  std::get<std::unique_ptr<SingleInstance>>(*first)->serve([&](std::vector<std::string> args, std::string cwd) {
    // A promise takes one value, so a launch delivered twice would throw here.
    heard.set_value({std::move(args), std::move(cwd)});
  });
  auto second = SingleInstance::acquire(folder, {"q7-desktop", "q7://settings/voice"}, "/work");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(std::holds_alternative<ForwardedLaunch>(*second));
  auto future = heard.get_future();
  // The time limit turns a launch that never arrives into a failure instead of a hang.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [args, cwd] = future.get();
  EXPECT_EQ(args, (std::vector<std::string>{"q7-desktop", "q7://settings/voice"}));
  EXPECT_EQ(cwd, "/work");
}

// File names need not be UTF-8: a later launch's names, and its working folder, reach the running one as bytes.
TEST(SingleInstance, ALaterLaunchKeepsTheBytesOfNamesThatAreNotUtf8) {
  test::TempDir dir;
  auto folder = dir / "q7";
  auto first = SingleInstance::acquire(folder, {"q7-desktop"}, "/");
  ASSERT_TRUE(first) << first.error().text();
  std::promise<std::pair<std::vector<std::string>, std::string>> heard;
  std::get<std::unique_ptr<SingleInstance>>(*first)->serve([&](std::vector<std::string> args, std::string cwd) {
    heard.set_value({std::move(args), std::move(cwd)});
  });
  // A lone \xE9 is not valid UTF-8, while U+FFFD is a real character that replacing bad bytes
  // would also produce; both must come back unchanged, as must the percent sign.
  const std::vector<std::string> sent = {"q7-desktop", "caf\xE9 100%.txt", "/w/caf\uFFFD.txt"};
  auto second = SingleInstance::acquire(folder, sent, "/w/d\xE9");
  ASSERT_TRUE(second) << second.error().text();
  auto future = heard.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [args, cwd] = future.get();
  EXPECT_EQ(args, sent);
  EXPECT_EQ(cwd, "/w/d\xE9");
}

TEST(SingleInstance, AFolderOfAnotherKindIsRefusedAndAStaleSocketIsReplaced) {
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  EXPECT_FALSE(SingleInstance::acquire(dir / "file", {"q7-desktop"}, "/"));
  auto folder = dir / "q7";
  {
    // This instance is destroyed at the end of the block, so the folder is free again below.
    auto first = SingleInstance::acquire(folder, {"q7-desktop"}, "/");
    ASSERT_TRUE(first);
  }
  // An ordinary file now stands where the socket belongs, and it must not block the next launch.
  test::write_text(folder / "desktop.sock", "stale");
  auto again = SingleInstance::acquire(folder, {"q7-desktop"}, "/");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

}  // namespace
}  // namespace q7
