// Every file command against a folder that another thread keeps exchanging (renameat2 RENAME_EXCHANGE) with a
// link to a folder outside the project: whatever the timing, no command may read, list, reveal or change
// anything outside, and none may wait on a pipe swapped in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "fs/command_harness.h"
#include "fs/drop_commands.h"
#include "fs/drops.h"
#include "project/paths.h"
#include "support/test_env.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

using test::read_text;
using test::write_text;
using Clock = std::chrono::steady_clock;

// How long each command is raced; a few seconds for the whole suite. Copies flush the file system, so fewer
// of them fit in the time and they get longer.
constexpr auto kRaceTime = std::chrono::milliseconds(120);
constexpr auto kCopyRaceTime = std::chrono::milliseconds(400);

// Keeps exchanging `real` (a folder) with `link` (a link to a folder elsewhere) until stopped; the folder is
// back under its own name afterwards.
class Exchanger {
 public:
  Exchanger(fs::path real, fs::path link) : real_(std::move(real)), link_(std::move(link)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (::renameat2(AT_FDCWD, real_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
        std::this_thread::yield();
      }
    });
  }
  ~Exchanger() {
    stop_ = true;
    thread_.join();
    if (fs::is_symlink(real_)) ::renameat2(AT_FDCWD, real_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  }
  int swaps() const { return swaps_; }

 private:
  fs::path real_, link_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

// What a folder holds, to compare before and after: path, type, size, content and modification time.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st;
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::string record = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) record += " " + read_text(entry.path());
    out[entry.path().lexically_relative(folder).string()] = record;
  }
  return out;
}

std::string answer_text(const CommandResult& r) {
  if (!r) return "ERR " + r.error();
  return r->is_binary() ? test::bytes_of(*r) : r->dump();
}

class Race : public ::testing::Test {
 protected:
  void SetUp() override {
    base = *canonical_form(dir.path());
    root = base / "proj";
    outside = base / "outside";
    // The same names inside and outside, so every path below "d" is valid on both sides of the exchange.
    for (const fs::path& side : {root / "d", outside}) {
      const std::string mark = side == outside ? "OUTSIDE" : "INSIDE";
      write_text(side / "file.txt", mark + " first line\n");
      write_text(side / "model.png", mark);
      write_text(side / "sub/deep.txt", mark);
      write_text(side / "victim.txt", mark);
      write_text(side / "r1.txt", mark);
    }
    write_text(outside / "only-outside.txt", "OUTSIDE");
    fs::create_directory(outside / "only-outside-dir");
    ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
    write_text(root / "d/pipe", "INSIDE");
    write_text(root / "src.txt", "INSIDE");
    inside.reset(::open((root / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::create_directory_symlink(outside, root / "swap");
    before = snapshot(outside);
    state.register_project_window(root, "main");
    for (auto& c : drop_commands(state, grants)) drops.push_back(std::move(c));
  }

  CommandResult call(const std::string& name, Json args) {
    if (!args.contains("root")) args["root"] = root.string();
    for (const auto& c : drops) {
      if (c.name == name) return c.body(CallContext{"main", nullptr, {}}, args);
    }
    return commands.call(name, args);
  }

  // Runs `round` again and again for the race time while `real` is exchanged with `link`; every answer
  // must pass `check`. Answers how many rounds succeeded.
  int race(const fs::path& real, const fs::path& link, const std::function<CommandResult(int)>& round,
           const std::function<void(const std::string&)>& check, Clock::duration time = kRaceTime) {
    int ok = 0;
    Exchanger exchanger(real, link);
    // A loaded machine may not run the exchanger within the race time: go on until it has swapped a few times.
    auto until = Clock::now() + time, limit = Clock::now() + std::chrono::seconds(20);
    auto racing = [&] { return Clock::now() < until || (exchanger.swaps() < 4 && Clock::now() < limit); };
    for (int i = 0; racing(); ++i) {
      auto r = round(i);
      if (r) ++ok;
      std::string text = answer_text(r);
      EXPECT_EQ(text.find("OUTSIDE"), std::string::npos) << text;
      EXPECT_EQ(text.find(outside.string()), std::string::npos) << text;
      if (r) {
        EXPECT_EQ(text.find("only-outside"), std::string::npos) << text;
      }
      check(text);
      if (HasFailure()) break;
    }
    EXPECT_GT(exchanger.swaps(), 0);
    return ok;
  }

  test::TempDir dir;
  fs::path base, root, outside;
  std::map<std::string, std::string> before;
  UniqueFd inside;  // the real folder "d"
  AppState state;
  test::Commands commands{state};
  std::shared_ptr<DropGrants> grants = std::make_shared<DropGrants>();
  CommandTable drops;
};

TEST_F(Race, NoCommandReadsListsRevealsOrChangesOutside) {
  auto any = [](const std::string&) {};
  // Names that exist outside only: the answer is what it is without the outside folder.
  auto never_ok = [](const std::string& text) {
    EXPECT_TRUE(text == "ERR path outside project" || text.ends_with(": No such file or directory (os error 2)"))
        << text;
  };
  struct Case {
    const char* name;
    std::function<Json(int)> args;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"fs_read_text",
       [](int) {
         return Json{{"path", "d/file.txt"}};
       },
       any},
      {"fs_read_bytes",
       [](int) {
         return Json{{"path", "d/sub/deep.txt"}};
       },
       any},
      {"fs_read_range",
       [](int) {
         return Json{{"path", "d/file.txt"}, {"offset", 0u}, {"length", 7u}};
       },
       any},
      {"fs_read_base64",
       [](int) {
         return Json{{"path", "d/file.txt"}};
       },
       [](const std::string& text) { EXPECT_EQ(text.find("T1VUU0lERS"), std::string::npos) << text; }},
      {"fs_read_text_view",
       [](int) {
         return Json{{"path", "d/file.txt"}};
       },
       any},
      {"fs_read_asset",
       [](int) {
         return Json{{"path", "d/file.txt"}, {"base64", false}};
       },
       any},
      {"fs_read_dep",
       [](int) {
         return Json{{"path", "d/model.png"}};
       },
       any},
      {"fs_sniff",
       [](int) {
         return Json{{"path", "d/file.txt"}};
       },
       any},
      {"fs_sniff",
       [](int) {
         return Json{{"path", "d/pipe"}};
       },
       any},
      {"fs_read_text",
       [](int) {
         return Json{{"path", "d/pipe"}};
       },
       any},
      {"fs_read_text",
       [](int) {
         return Json{{"path", "d/only-outside.txt"}};
       },
       never_ok},
      {"fs_exists",
       [](int) {
         return Json{{"path", "d/only-outside.txt"}};
       },
       [](const std::string& text) { EXPECT_NE(text, "true"); }},
      {"fs_exists",
       [](int) {
         return Json{{"path", "d/only-outside-dir"}};
       },
       [](const std::string& text) { EXPECT_NE(text, "true"); }},
      {"project_list_dir",
       [](int) {
         return Json{{"path", "d"}};
       },
       any},
      {"project_list_dir",
       [](int) {
         return Json{{"path", "d/only-outside-dir"}};
       },
       never_ok},
      {"project_list", [](int) { return Json::object(); }, any},
      {"fs_write_text",
       [](int i) {
         return Json{{"path", "d/w.txt"}, {"content", std::to_string(i)}};
       },
       any},
      {"fs_write_text",
       [](int i) {
         return Json{{"path", "d/r1.txt"}, {"content", std::to_string(i)}};
       },
       any},
      {"fs_create_file",
       [](int i) {
         return Json{{"path", "d/c" + std::to_string(i)}, {"content", "x"}};
       },
       any},
      {"fs_create_dir",
       [](int i) {
         return Json{{"path", "d/n" + std::to_string(i) + "/m"}};
       },
       any},
      {"fs_rename",
       [](int i) {
         return Json{{"from", i % 2 ? "d/r2.txt" : "d/r1.txt"}, {"to", i % 2 ? "d/r1.txt" : "d/r2.txt"}};
       },
       any},
      {"fs_trash",
       [](int) {
         return Json{{"path", "d/victim.txt"}};
       },
       any},
      {"fs_trash",
       [](int) {
         return Json{{"path", "d/sub"}};
       },
       any},
      {"fs_write_bytes",
       [](int) {
         return Json{{"dir", "d/sub"}, {"name", "b.bin"}, {"data", "SU5TSURF"}};
       },
       any},
      {"fs_write_bytes",
       [](int) {
         return Json{{"dir", "d"}, {"name", "r1.txt"}, {"data", "SU5TSURF"}, {"replace", true}};
       },
       any},
      {"fs_import",
       [this](int) {
         return Json{{"dir", "d/sub"}, {"sources", {(root / "src.txt").string()}}};
       },
       any},
  };
  int ok = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.args(0).dump());
    ok += race(
        root / "d", root / "swap",
        [&](int i) {
          // Entries the trash took come back inside, so that every round has something to trash.
          // (through a handle on the real folder, whatever its name is at the moment).
          if (int fd = ::openat(inside.get(), "victim.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); fd >= 0) {
            EXPECT_EQ(::write(fd, "INSIDE", 6), 6);
            ::close(fd);
          }
          return call(c.name, c.args(i));
        },
        c.check);
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_GT(ok, 0);  // the race let commands through, so it proves something
  EXPECT_EQ(snapshot(outside), before);
  fs::path trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash/files";
  if (fs::exists(trash)) {
    for (const auto& entry : fs::recursive_directory_iterator(trash)) {
      if (entry.is_regular_file()) {
        EXPECT_NE(read_text(entry.path()), "OUTSIDE") << entry.path();
      }
    }
  }
}

// The sources of imports and stashes: a dropped folder whose sub-folder is exchanged with a link outside.
TEST_F(Race, DroppedSourcesAreCopiedFromWhereTheyWereChecked) {
  fs::path drop = base / "drop";
  write_text(drop / "sub/file.txt", "INSIDE");
  write_text(drop / "sub/inner/deep.txt", "INSIDE");
  fs::create_directory_symlink(outside, drop / "swap");
  record_dropped_paths(*grants, "main", {drop.string()});
  auto any = [](const std::string&) {};
  std::vector<fs::path> stashes;
  auto keep_stash = [&](const std::string& text) {
    if (text.starts_with("ERR ")) return;
    for (const auto& p : Json::parse(text)) stashes.emplace_back(p.get<std::string>());
  };
  int ok = 0;
  for (const char* source : {"sub/file.txt", "sub"}) {
    const std::string path = (drop / source).string();
    ok += race(
        drop / "sub", drop / "swap",
        [&](int) {
          return call("fs_import", {{"dir", "in"}, {"sources", {path}}});
        },
        any, kCopyRaceTime);
    ok += race(
        drop / "sub", drop / "swap",
        [&](int) {
          return call("drop_stash_paths", {{"sources", {path}}});
        },
        keep_stash, kCopyRaceTime);
  }
  EXPECT_GT(ok, 0);
  stashes.push_back(root / "in");
  for (const auto& copy : stashes) {
    if (fs::is_regular_file(copy)) {
      EXPECT_EQ(read_text(copy), "INSIDE") << copy;
    }
    if (!fs::is_directory(copy)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(read_text(entry.path()), "INSIDE") << entry.path();
      }
    }
  }
  EXPECT_EQ(snapshot(outside), before);
}

// A pipe is refused at once, whether it is there from the start or swapped in for a file while reading.
TEST_F(Race, PipesAnswerAnErrorAtOnce) {
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  write_text(root / "plain.txt", "INSIDE");
  for (const char* name : {"fs_sniff", "fs_read_text", "fs_read_bytes", "fs_read_text_view", "fs_read_base64"}) {
    EXPECT_EQ(answer_text(call(name, {{"path", "fifo"}})), "ERR fifo is not a regular file") << name;
  }
  EXPECT_EQ(answer_text(call("fs_read_asset", {{"path", "fifo"}, {"base64", false}})), "ERR fifo: not a regular file");

  // Run on a thread, so that a read waiting on the pipe would fail the test instead of hanging it.
  auto raced = std::async(std::launch::async, [&] {
    for (const char* name : {"fs_sniff", "fs_read_text", "fs_read_text_view"}) {
      race(
          root / "plain.txt", root / "fifo",
          [&](int) {
            return call(name, {{"path", "plain.txt"}});
          },
          [](const std::string& text) {
            EXPECT_TRUE(text.find("INSIDE") != std::string::npos || text == "ERR plain.txt is not a regular file" ||
                        text.starts_with("ERR cannot read plain.txt: No such file"))
                << text;
          });
    }
  });
  if (raced.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Give a stuck reader its writer so that the test can end, then fail.
    int writer = ::open((root / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) writer = ::open((root / "plain.txt").c_str(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "a read waited on a pipe";
    if (writer >= 0) ::close(writer);
  }
  raced.wait();
}

}  // namespace
}  // namespace q7
