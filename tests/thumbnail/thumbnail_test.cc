// fs_thumbnail over real files and a cache folder filled by the test, the key computed independently in
// Python.
#include "thumbnail/thumbnail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/app_dirs.h"
#include "support/test_env.h"
#include "thumbnail/arrival_gate.h"
#include "util/process.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The key as an outside program computes it from the file's metadata.
std::string python_key(const fs::path& file, uint32_t size_class) {
  // The hashed bytes are the path, one zero byte, the modification time in nanoseconds as 16
  // little-endian bytes, the size as 8 and the size class as 4. A time before 1970 is raised to 0,
  // because to_bytes refuses negative numbers. Printing without a newline lets the digest serve
  // directly as a file name.
  std::string script =
      "import hashlib,os,sys\n"
      "p=sys.argv[1]; st=os.stat(p); ns=max(st.st_mtime_ns,0)\n"
      "d=p.encode()+b'\\0'+ns.to_bytes(16,'little')+st.st_size.to_bytes(8,'little')+int(sys.argv[2]).to_bytes(4,'"
      "little')\n"
      "print(hashlib.sha256(d).hexdigest(),end='')\n";
  auto run = run_process(ProcessSpec{.argv = {"python3", "-c", script, file.string(), std::to_string(size_class)}});
  return run ? run->out : std::string();
}

// The project path is made canonical because its spelling goes into the hash of python_key. The
// table is built from app, so app has to stay declared before it.
struct ThumbnailFixture {
  test::TempDir dir;
  fs::path project = fs::canonical(dir.path()) / "p";
  AppState app;
  CommandTable table = thumbnail_commands(app);
  fs::path cache = *app_cache_dir() / "thumbnails";
  ThumbnailFixture() {
    test::write_text(project / "docs/Plan.PPTX", "slides");
    test::write_text(project / "notes.txt", "notes");
    app.register_project_window(project, "main");
  }
  // The unsigned maxPx cannot carry a negative number, so the test of -1 calls the command body
  // itself.
  CommandResult call(const std::string& path, uint32_t max_px) {
    return table[0].body(CallContext{"main", nullptr, nullptr},
                         json{{"root", project.string()}, {"path", path}, {"maxPx", max_px}});
  }
  // Folds three outcomes into one comparable string: the picture's bytes, an empty string when no
  // picture is cached, or the message after "error: ".
  static std::string bytes(const CommandResult& result) {
    if (!result) return "error: " + result.error();
    auto binary = result->get_binary();
    return std::string(binary.begin(), binary.end());
  }
};

TEST(Thumbnails, CachedPicturesAreFoundByFileVersionAndSizeClass) {
  if (!run_process(ProcessSpec{.argv = {"python3", "-c", "pass"}})) GTEST_SKIP() << "python3 is not installed";
  ThumbnailFixture f;
  fs::path file = f.project / "docs/Plan.PPTX";
  // This has to run before any presentation is asked for: the next call creates the cache folder
  // even though it finds nothing.
  EXPECT_EQ(ThumbnailFixture::bytes(f.call("notes.txt", 256)), "");
  EXPECT_FALSE(fs::exists(f.cache)) << "a text file never touches the cache";
  EXPECT_EQ(ThumbnailFixture::bytes(f.call("docs/Plan.PPTX", 257)), "");
  EXPECT_TRUE(fs::exists(f.cache));

  // The explicit length keeps the zero byte in the middle from ending the string: 8 signature
  // bytes, that zero, 7 letters and the literal's closing zero make 17.
  std::string picture("\x89PNG\r\n\x1a\n\0picture", 17);
  test::write_text(f.cache / (python_key(file, 512) + ".png"), picture);
  EXPECT_EQ(ThumbnailFixture::bytes(f.call("docs/Plan.PPTX", 257)), picture);
  EXPECT_EQ(ThumbnailFixture::bytes(f.call("docs/Plan.PPTX", 512)), picture);
  EXPECT_EQ(ThumbnailFixture::bytes(f.call("docs/Plan.PPTX", 256)), "") << "another size class";

  // The size stays the same and 300 falls in class 512 like the stored picture, so the changed
  // time alone causes the miss.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(ThumbnailFixture::bytes(f.call("docs/Plan.PPTX", 300)), "") << "touched: a new version";
}

TEST(Thumbnails, ClassesExtensionsAndErrors) {
  EXPECT_EQ(thumbnail_size_class(0), 256u);
  EXPECT_EQ(thumbnail_size_class(256), 256u);
  EXPECT_EQ(thumbnail_size_class(257), 512u);
  EXPECT_EQ(thumbnail_size_class(1025), 2048u);
  EXPECT_EQ(thumbnail_size_class(4000), 2048u);
  // The extension's case does not matter, a name that is only a dot and letters has none, and a
  // dot in a folder's name does not count.
  EXPECT_TRUE(has_thumbnail_extension("docs/Plan.PPTX"));
  EXPECT_FALSE(has_thumbnail_extension("docs/.png"));
  EXPECT_FALSE(has_thumbnail_extension("a.png/notes"));
  ThumbnailFixture f;
  EXPECT_EQ(ThumbnailFixture::bytes(f.call("docs", 256)), "error: docs is a directory");
  EXPECT_TRUE(ThumbnailFixture::bytes(f.call("missing.png", 256)).starts_with("error: cannot read missing.png"))
      << ThumbnailFixture::bytes(f.call("missing.png", 256));
  EXPECT_EQ(ThumbnailFixture::bytes(f.call("../x.png", 256)), "error: path outside project");
  auto other =
      f.table[0].body(CallContext{"main", nullptr, nullptr}, json{{"root", "/nope"}, {"path", "a.png"}, {"maxPx", 1}});
  EXPECT_EQ(other.error(), "project not open: /nope");
  auto negative =
      f.table[0].body(CallContext{"main", nullptr, nullptr}, json{{"root", "/nope"}, {"path", "a.png"}, {"maxPx", -1}});
  EXPECT_FALSE(negative);
}

TEST(ArrivalGate, FourHoldersAtOnceTheRestInArrivalOrder) {
  ArrivalGate gate(4);
  std::vector<std::unique_ptr<ArrivalGate::Place>> held;
  for (int i = 0; i < 4; ++i) held.push_back(gate.enter());
  std::vector<int> order;
  std::mutex order_mutex;
  // Locals are destroyed in reverse, so the mutex is released first and the place last. The next
  // waiter therefore enters only after this id is recorded, which keeps the order exact.
  auto waiter = [&](int id) {
    auto place = gate.enter();
    std::lock_guard lock(order_mutex);
    order.push_back(id);
  };
  // Each waiter queues before the next one starts, so their arrival order is known.
  std::vector<std::thread> threads;
  for (int id = 1; id <= 3; ++id) {
    threads.emplace_back(waiter, id);
    while (gate.waiting() < static_cast<uint64_t>(id)) std::this_thread::yield();
  }
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty()) << "no fifth place";
  }
  held.pop_back();  // one place frees: the waiters pass through it one after the other
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace q7
