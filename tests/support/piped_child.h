// A child process with its standard input and output on pipes: how the tests start the programs they talk to a
// line at a time (q7-harness, `q7 mcp`, the schema-following GraphQL host). Both ends are close-on-exec in this
// process; the child gets them as its descriptors 0 and 1.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

namespace q7::test {

struct PipedChild {
  pid_t pid = -1;       // -1 when it could not start (a test failure is recorded)
  int to_child = -1;    // the child's standard input
  int from_child = -1;  // the child's standard output
};

struct PipedSpawn {
  bool close_other_fds = false;                   // the child keeps no descriptor of ours past 2
  const char* folder = nullptr;                   // the child's working folder; ours when null
  const posix_spawnattr_t* attributes = nullptr;  // signal defaults and the like
  bool search_path = false;                       // `program` is looked up in PATH
};

/// Starts `program` with `argv` and `envp` (both ending in null) and its standard input and output on pipes.
inline PipedChild spawn_piped(const char* program, char* const argv[], char* const envp[], const PipedSpawn& how = {}) {
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (how.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (how.folder != nullptr) posix_spawn_file_actions_addchdir_np(&actions, how.folder);
  PipedChild child;
  int spawned = how.search_path ? posix_spawnp(&child.pid, program, &actions, how.attributes, argv, envp)
                                : posix_spawn(&child.pid, program, &actions, how.attributes, argv, envp);
  EXPECT_EQ(spawned, 0) << program;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.to_child = in[1];
  child.from_child = out[0];
  return child;
}

}  // namespace q7::test
