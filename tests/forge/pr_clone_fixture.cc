/*
 * Builds a work repository, a bare remote and a clone with real git, then serves the remote
 * through the fake host and signs in an account there. The order matters: the clone is taken from
 * the local path before its origin is rewritten to the fake's URL, and the shas are read before
 * they go into the pull request.
 */
#include "forge/pr_clone_fixture.h"

#include "git/fixture.h"
#include "support/fake_git_http.h"

namespace q7::test {

PrCloneFixture::PrCloneFixture(const std::string& work_script, const std::string& clone_script)
    : dir_(std::filesystem::canonical(tmp_.path())), app_(dir_ / "app") {
  git::test::hermetic_git();
  git::test::sh(dir_,
                "git init -q work && cd work && " + work_script +
                    " && git init -q --bare ../remote.git && git push -q ../remote.git main topic:refs/pull/7/head"
                    " && cd .. && git clone -q --no-local remote.git app" +
                    (clone_script.empty() ? "" : " && cd app && " + clone_script));
  git::test::sh(app_, "git remote set-url origin " + fake_.http_url() + "/acme/widgets.git");
  serve_git_repository(fake_, "acme/widgets", dir_ / "remote.git");
  base_ = git::test::rev_parse(dir_ / "work", "main");
  head_ = git::test::rev_parse(dir_ / "work", "topic");
  account_ = connect_fake_github(fake_, state_);
  FakeGithubPull pull;
  pull.node = github_pull_node(7, head_, base_);
  pull.node.update({{"title", "Change"}, {"headRefName", "topic"}, {"author", {{"login", "octo"}}}});
  github_.put("acme/widgets", 7, pull);
  apps_.register_project_window(dir_, "main");
}

Json PrCloneFixture::call(const std::string& name, Json args) {
  // args is a copy, so adding the key leaves the caller's object alone.
  args["key"] = key();
  return command_json(table_, name, args);
}

}  // namespace q7::test
