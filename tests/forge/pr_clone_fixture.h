// A real clone whose remote is the fake code host (smart HTTP through git http-backend) and the GitHub model
// holding pull request 7 of acme/widgets: the ground of the commands that ask the linked clone first.
//
// dir/work is made by the test's script and pushes main, and topic as refs/pull/7/head, into dir/remote.git;
// dir/app is a clone of it whose origin is the fake host's "acme/widgets", in the project dir (open in "main").
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "forge/github_fixture.h"
#include "project/app_state.h"
#include "support/test_env.h"

namespace q7::test {

class PrCloneFixture : public ::testing::Test {
 protected:
  /// `work_script` runs in dir/work after `git init` and leaves branches main and topic; `clone_script` runs in
  /// dir/app right after the clone.
  explicit PrCloneFixture(const std::string& work_script, const std::string& clone_script = "");

  /// Runs the named command of `table_` for pull request 7.
  Json call(const std::string& name, Json args);
  std::string key() const { return fake_.http_host() + "/acme/widgets#7"; }

  TempDir tmp_;
  std::filesystem::path dir_;
  std::filesystem::path app_;
  FakeForge fake_;
  FakeGithub github_{fake_};
  forge::ForgeState state_;
  AppState apps_;
  CommandTable table_;
  std::string account_;
  std::string base_;
  std::string head_;
};

}  // namespace q7::test
