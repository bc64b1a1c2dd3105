/*
 * Loads the browser's stored state from temporary folders and checks both the values in memory and
 * the files left on disk. options() points a BrowserState at a folder, ensure_loaded() reads or
 * creates the stores there, and stores() is then read under the guard from lock(). The tests cover
 * a first start, damaged files, a folder that cannot be made, and the removal of one store's data.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "browser/state.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

// The lambda copies the path, because it is called after this function has returned, and an
// argument such as base / "blocker" is a temporary that is gone by then.
BrowserStateOptions options(const fs::path& base) {
  return {[base]() -> std::expected<fs::path, std::string> { return base; }, {"q7app://app"}};
}

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0, which matches none of the expected modes.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(BrowserStateLoading, FreshInstallWritesStoresOwnerOnly) {
  test::TempDir base;
  // A partial download left from an earlier run; loading deletes its whole folder, as checked
  // below.
  test::write_text(base / "browser/downloads-pending/x.part", "x");
  BrowserState state(options(base.path()));
  ASSERT_TRUE(state.ensure_loaded());
  auto dir = base.path() / "browser";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(test::read_text(dir / "profiles.json"), profiles_file_text(default_profiles()));
  EXPECT_EQ(mode_of(dir / "profiles.json"), 0600u);
  auto secret = test::read_text(dir / "install-secret");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(mode_of(dir / "install-secret"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "downloads-pending"));
  {
    auto guard = state.lock();
    EXPECT_EQ(state.stores().store_context->install_secret, secret);
    EXPECT_EQ(state.stores().internal_origins, std::vector<std::string>{"q7app://app"});
  }
  // A second state on the same folder must read the secret already written there, not make a new
  // one.
  BrowserState again(options(base.path()));
  ASSERT_TRUE(again.ensure_loaded());
  auto guard = again.lock();
  EXPECT_EQ(again.stores().store_context->install_secret, secret);
}

TEST(BrowserStateLoading, DamagedStoresAreKeptAsideAndStaleDataDeleted) {
  test::TempDir base;
  auto dir = base.path() / "browser";
  // The secret has 31 characters and the permissions are an array instead of an object, so both
  // are damaged. Each is renamed with ".corrupt-" in its name and replaced, which makes the count
  // of two below.
  test::write_text(dir / "install-secret", std::string(31, 'a'));
  test::write_text(dir / "permissions.json", "[1]");
  StoreContext context{dir, std::string(32, 'B'), true};
  // This text is well formed, so it is not set aside. Its stale entry "profile:gone" is cleared
  // during loading and also leaves the list of stores, while "project:x" stays.
  test::write_text(dir / "profiles.json",
                   R"({"profiles":[{"id":"default","name":"D","color":"#000000"}],"defaultProfile":"default",
                       "staleContainers":["profile:gone"],"stores":["profile:gone","project:x"]})");
  BrowserState state(options(base.path()));
  ASSERT_TRUE(state.ensure_loaded());
  auto secret = test::read_text(dir / "install-secret");
  EXPECT_EQ(secret.size(), 64u);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir)) aside += entry.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_EQ(aside, 2);
  auto guard = state.lock();
  EXPECT_EQ(state.stores().profile_file.stores, std::vector<std::string>{"project:x"});
  EXPECT_TRUE(state.stores().profile_file.stale_containers.empty());
  EXPECT_EQ(state.stores().site_permissions, Json::object());
}

TEST(BrowserStateLoading, UncreatableFolderFailsAndRetries) {
  test::TempDir base;
  // A plain file stands where the base folder should be, so no folder can be created under it.
  test::write_text(base / "blocker", "file");
  BrowserState state(options(base / "blocker"));
  auto first = state.ensure_loaded();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("cannot create browser data: ")) << first.error();
  fs::remove(base / "blocker");
  // A failed load is not remembered: once the obstacle is gone, the same object loads on the next
  // call.
  EXPECT_TRUE(state.ensure_loaded());
}

TEST(BrowserStateLoading, ForgetStoreDropsItsDecisionsOnly) {
  test::TempDir base;
  BrowserState state(options(base.path()));
  ASSERT_TRUE(state.ensure_loaded());
  auto dir = base.path() / "browser";
  {
    auto guard = state.lock();
    auto& s = state.stores();
    // The NUL ends the store's name inside the key. It keeps "profile:ab" apart from "profile:a",
    // although one name begins with the other.
    s.site_permissions[std::string("profile:a") + '\0' + "https://x|camera"] = true;
    s.site_permissions[std::string("profile:ab") + '\0' + "https://x|camera"] = false;
    s.profile_file.stores = {"profile:a"};
  }
  // The lambda is called at once, so its guard is released before forget_store is called on the
  // same state.
  auto folder = [&] {
    auto guard = state.lock();
    return store_data_folder(state.store_context_copy(), "profile:a");
  }();
  test::write_text(folder / "cookies.sqlite", "x");
  state.forget_store("profile:a");
  EXPECT_FALSE(fs::exists(folder));
  auto perms = test::read_text(dir / "permissions.json");
  EXPECT_EQ(perms, "{\n  \"decided\": {\n    \"profile:ab\\u0000https://x|camera\": false\n  }\n}");
  auto guard = state.lock();
  EXPECT_TRUE(state.stores().profile_file.stores.empty());
  // The removal succeeded, so the store is not noted as stale for a later start.
  EXPECT_TRUE(state.stores().profile_file.stale_containers.empty());
}

TEST(BrowserStateLoading, PermissionsFileForms) {
  test::TempDir dir;
  save_permissions_file(dir.path(), Json::object());
  EXPECT_EQ(test::read_text(dir / "permissions.json"), "{\n  \"decided\": {}\n}");
  // Text after the object makes the file unreadable, and so does an object without `decided`.
  EXPECT_FALSE(parse_permissions_file(R"({"decided":{}} x)"));
  EXPECT_FALSE(parse_permissions_file(R"({"other":{}})"));
}

}  // namespace
}  // namespace q7::browser
