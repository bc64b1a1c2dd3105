# Sources compiled on their own rather than in their target's unity groups (see q7_unity in q7.cmake), paths from
# the project folder: list a file here only while it must define a helper under the same name as another file of
# its target; renaming the helper takes a file off this list.
# The code-host files below joined the groups late (sources added with target_sources were left out of them): each
# still shares a helper name with another file of q7_forge.
set(Q7_UNITY_ALONE
  src/forge/auto_merge.cc
  src/forge/checkout.cc
  src/forge/commands.cc
  src/forge/gitea_readers.cc
  src/forge/github.cc
  src/forge/gitlab_detail.cc
  src/forge/gitlab_threads.cc
  src/forge/history.cc
  src/forge/host_inbox.cc
  src/forge/hosts.cc
  src/forge/labels.cc
  src/forge/merging.cc
  src/forge/pr_links.cc
  src/forge/prload.cc
  src/forge/project_status.cc
  src/forge/review.cc
)
