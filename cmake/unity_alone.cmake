# Sources compiled on their own rather than in their target's unity groups (see q7_unity in q7.cmake), paths from
# the project folder: list a file here only while it must define a helper under the same name as another file of
# its target; renaming the helper takes a file off this list.
# The code-host files below joined the groups late (sources added with target_sources were left out of them): each
# still shares a helper name with another file of q7_forge.
set(Q7_UNITY_ALONE
  src/forge/pulls/auto_merge.cc
  src/forge/clones/checkout.cc
  src/forge/commands.cc
  src/forge/gitea/gitea_readers.cc
  src/forge/github/github.cc
  src/forge/gitlab/gitlab_detail.cc
  src/forge/gitlab/gitlab_threads.cc
  src/forge/pulls/history.cc
  src/forge/core/hosts.cc
  src/forge/pulls/labels.cc
  src/forge/pulls/merging.cc
  src/forge/clones/pr_links.cc
  src/forge/pulls/prload.cc
  src/forge/clones/project_status.cc
  src/forge/pulls/review.cc
)
