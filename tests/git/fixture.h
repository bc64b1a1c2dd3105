// Real git repositories for the git tests, made with the git command line in temporary folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace q7::git::test {

/// Makes every git started by this test process hermetic: no system configuration, a global configuration
/// in the sandbox HOME with a fixed identity and "main" as the first branch. Idempotent.
void hermetic_git();

/// Runs a setup shell script in `dir` (tests only); fails the test when it exits non-zero. Answers stdout.
std::string sh(const std::filesystem::path& dir, const std::string& script);

/// `git init` in `dir` (created) with one commit holding a.txt unless `empty`.
void make_repo(const std::filesystem::path& dir, bool empty = false);

/// The full id of `rev` in `dir`.
std::string rev_parse(const std::filesystem::path& dir, const std::string& rev);

}  // namespace q7::git::test
