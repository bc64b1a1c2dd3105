// Speech-model files on a real folder: catalogue, verification before install, the verified marker, deletion.
#include "voice/models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <utime.h>

#include "support/test_env.h"

namespace q7::voice {
namespace {

// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A copy of the built-in catalogue whose entry 4 is a model of three bytes with the digest of
// "abc". The tests below can then write a valid file ("abc"), one of the wrong size ("ab") and one
// of the right size but wrong content ("abd") without a real download. They reach it by index 4 or
// by the id "tiny", so both must stay as they are.
ModelCatalog abc_catalog() {
  ModelCatalog catalog = builtin_catalog();
  catalog.entries[4] =
      SpeechModel{"tiny", "Tiny test model", "tiny.bin", kAbcDigest, "", "https://127.0.0.1", 3, 1, ModelTier::kFast};
  return catalog;
}

TEST(SpeechModels, CatalogueListsFiveModelsAndRecommendsByProcessors) {
  test::TempDir data;
  const ModelCatalog& catalog = builtin_catalog();
  // The remainder is 4, so four bytes land where entry 3's model belongs: a file that exists but
  // has the wrong size.
  test::write_text(model_file_path(data.path(), catalog.entries[3]), std::string(190085487 % 7, 'x'));
  struct Case {
    unsigned processors;
    const char* recommended;
  };
  // 8 and 7 sit on the two sides of the threshold, and 1 is the low end.
  for (Case c : {Case{8, "large-v3-turbo-q5_0"}, Case{7, "small-q5_1"}, Case{1, "small-q5_1"}}) {
    OrderedJson answer = build_model_catalogue(catalog, data.path(), c.processors);
    ASSERT_EQ(answer["models"].size(), 5u);
    EXPECT_EQ(answer["recommended"], c.recommended);
    EXPECT_EQ(answer["gpu"], false);
    EXPECT_EQ(answer["dir"], (data.path() / "voice" / "models").string());
    // This holds in both directions: the recommended row must carry the flag and the other rows
    // must not.
    for (const auto& row : answer["models"]) EXPECT_EQ(row["recommended"], row["id"] == c.recommended) << row["id"];
  }
  // With 7 processors the turbo row keeps its tier "recommended" while its flag "recommended" is
  // false: the tier belongs to the entry, the flag depends on the machine.
  OrderedJson answer = build_model_catalogue(catalog, data.path(), 7);
  const auto& turbo = answer["models"][0];
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(
      turbo.dump(),
      R"j({"id":"large-v3-turbo-q5_0","label":"Whisper large-v3 turbo (q5)","file":"ggml-large-v3-turbo-q5_0.bin",)j"
      R"j("bytes":574041195,"sha256":"394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",)j"
      R"j("tier":"recommended","summary":"Near large-v3 accuracy at several times the speed. Best default.",)j"
      R"j("ramMb":900,"installed":false,"partial":0,"recommended":false})j");
  EXPECT_EQ(answer["models"][3]["tier"], "fast");
  EXPECT_EQ(answer["models"][3]["installed"], false);  // wrong size
}

TEST(SpeechModels, CatalogueReportsInstalledAndPartialWithoutCreatingTheFolder) {
  test::TempDir data;
  ModelCatalog catalog = abc_catalog();
  EXPECT_EQ(build_model_catalogue(catalog, data.path(), 8)["models"][4]["installed"], false);
  // This must come before the first write_text, which brings the folder into being itself.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "voice"));
  test::write_text(model_file_path(data.path(), catalog.entries[4]), "xyz");  // damaged but the right size
  test::write_text(model_part_path(data.path(), catalog.entries[4]), "ab");
  // The row is taken by value, so it stays valid after the temporary answer is gone. "installed"
  // goes by presence and size alone, since "xyz" passes without the right digest; "partial" is the
  // length of the part file, here 2.
  auto row = build_model_catalogue(catalog, data.path(), 8)["models"][4];
  EXPECT_EQ(row["installed"], true);
  EXPECT_EQ(row["partial"], 2);
}

TEST(SpeechModels, ProcessorCountFollowsTheAffinityMask) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  // Pid 0 means the calling thread. The mask is not put back, so a later test on this thread would
  // also count one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);  // this test runs in a process of its own
  EXPECT_EQ(processor_count(), 1u);
}

TEST(SpeechModels, InstallChecksSizeThenDigestBeforeTheRename) {
  test::TempDir data;
  ModelCatalog catalog = abc_catalog();
  const SpeechModel& entry = catalog.entries[4];
  auto part = model_part_path(data.path(), entry);
  auto model = model_file_path(data.path(), entry);
  struct Case {
    const char* content;
    const char* error;
  };
  // "ab" fails both checks but gets the size message, which shows that the size is compared first.
  // "abd" has the right three bytes and so reaches the digest. After either failure the part file
  // is gone, so the next download cannot continue from bad bytes.
  for (Case c : {Case{"ab", "download size mismatch (2 of 3 bytes) — try again"},
                 Case{"abd", "checksum mismatch — the download was corrupted; try again"}}) {
    test::write_text(part, c.content);
    auto result = verify_and_install_model(data.path(), entry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_FALSE(std::filesystem::exists(model));
  }
  // The last failed case removed the part file, so there is nothing to open and the system's error
  // comes through.
  EXPECT_EQ(verify_and_install_model(data.path(), entry).error(), "No such file or directory (os error 2)");

  // An older model is already in place, and the verified part must replace it.
  test::write_text(model, "old");
  test::write_text(part, "abc");
  ASSERT_TRUE(verify_and_install_model(data.path(), entry));
  EXPECT_EQ(test::read_text(model), "abc");
  EXPECT_FALSE(std::filesystem::exists(part));
  struct stat info {};
  ASSERT_EQ(::stat(model.c_str(), &info), 0);
  // The marker is the size, modification time, change time and inode, with times in nanoseconds: 5
  // s and 7 ns become 5000000007. A rename can move the change time, so the marker has to describe
  // the file as it stands after the rename, or the next check would not match it.
  EXPECT_EQ(test::read_text(model_marker_path(model)),
            fmt::format("3 {} {} {}", info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                        info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec, info.st_ino));
}

TEST(SpeechModels, MarkerSparesTheDigestUntilTheFileIsTouched) {
  test::TempDir data;
  ModelCatalog catalog = abc_catalog();
  auto model = model_file_path(data.path(), catalog.entries[4]);
  test::write_text(model, "abc");
  ASSERT_TRUE(verify_model_file(catalog, model));  // digest computed, marker written
  ASSERT_TRUE(std::filesystem::exists(model_marker_path(model)));

  // Untouched: the marker vouches for the file without reading it.
  EXPECT_TRUE(verify_model_file(catalog, model));

  // Bytes changed in place, size and modification time kept: the change time moved, so the file is read again.
  struct stat before {};
  ASSERT_EQ(::stat(model.c_str(), &before), 0);
  test::write_text(model, "abd");
  // Putting the old times back hides the edit from a check of size and modification time. The
  // change time cannot be set this way, and this call moves it too.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), times, 0), 0);
  auto damaged = verify_model_file(catalog, model);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "Tiny test model is damaged — delete it and download it again in Settings › Dictation");

  // Restored content: hashed again and the marker follows the new time.
  test::write_text(model, "abc");
  EXPECT_TRUE(verify_model_file(catalog, model));
  auto marker = test::read_text(model_marker_path(model));
  test::write_text(model, "ab");  // one byte short
  EXPECT_FALSE(verify_model_file(catalog, model));
  // A path that matches no entry passes without being looked at: this file does not even exist.
  EXPECT_TRUE(verify_model_file(catalog, data.path() / "elsewhere.bin"));  // not a catalogue file
  std::filesystem::remove(model);
  // A missing catalogue file is an error of its own, distinct from "damaged", although a marker
  // was written for it earlier.
  EXPECT_EQ(verify_model_file(catalog, model).error(),
            "cannot read Tiny test model: No such file or directory (os error 2)");
  EXPECT_FALSE(marker.empty());
}

TEST(SpeechModels, DeleteRemovesMarkerModelAndPartialInOrder) {
  test::TempDir data;
  ModelCatalog catalog = abc_catalog();
  const SpeechModel& entry = catalog.entries[4];
  auto model = model_file_path(data.path(), entry);
  EXPECT_EQ(delete_model_files(catalog, data.path(), "x").error(), "unknown model: x");
  // Files that are already absent do not count as a failure, so deleting twice is harmless.
  EXPECT_TRUE(delete_model_files(catalog, data.path(), "tiny"));  // nothing there

  test::write_text(model_marker_path(model), "3 1");
  test::write_text(model, "abc");
  test::write_text(model_part_path(data.path(), entry), "a");
  ASSERT_TRUE(delete_model_files(catalog, data.path(), "tiny"));
  // is_empty would throw on a missing path, so this also shows that the folder itself stays.
  EXPECT_TRUE(std::filesystem::is_empty(models_dir(data.path())));

  // A model file that cannot go (here a folder with content) stops the deletion after the marker.
  test::write_text(model_marker_path(model), "3 1");
  // Writing below the model's path turns that path into a folder with content, which a plain
  // remove refuses.
  test::write_text(model / "inside", "x");
  test::write_text(model_part_path(data.path(), entry), "a");
  auto failed = delete_model_files(catalog, data.path(), "tiny");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot delete " + model.string() + ": Directory not empty (os error 39)");
  // The marker goes first, so a model that stays behind is never left with a marker vouching for
  // it. The part file comes last and is not reached.
  EXPECT_FALSE(std::filesystem::exists(model_marker_path(model)));
  EXPECT_TRUE(std::filesystem::exists(model_part_path(data.path(), entry)));
  EXPECT_TRUE(delete_model_files(catalog, data.path(), "silero-vad"));
}

}  // namespace
}  // namespace q7::voice
