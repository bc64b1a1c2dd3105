// The interface commands of the secret store and the protected-path check:
//   secret_list        {}                                   -> ["key", ...] (never values, never oauth./forge.)
//   secret_set         {provider, value?: string|null}      -> null, or a notice text when the keychain was
//                                                              locked and the value went into the sealed file;
//                                                              emits "secrets:changed" (payload null) on success
//   secret_holder      {key}                                -> {store: "keychain"|"file"|null, note}: where the
//                                                              value lies and what that means, never the value
//   secret_keyring     {}                                   -> {silent: bool, note: string|null}: whether the
//                                                              desktop's keyring stopped answering in time
//   fs_secret_stores   {paths: [path], deep: [string]}      -> [string|null, ...], paths first, then deep; each
//                                                              of `paths` a text or {"raw": ...} (`path_argument`)
//   fs_agent_reach     {paths: [{root?, path}]}             -> [string|null, ...]: for each path an agent's call
//                                                              names, why agents may not touch it, or null; with
//                                                              `root` (a project root) `path` is relative to it and
//                                                              the root is judged too, without it `path` is
//                                                              absolute (`agent_reach_refusal`, agent_reach.h)
// The store lives in the application configuration folder. Bodies run as spawned tasks and do their work on the
// blocking pool; no answer, event or error carries a secret value.
#pragma once

#include "core/command.h"
#include "secrets/secret_store.h"

namespace q7 {

/// The commands over `store`, which must outlive the table.
CommandTable secret_commands(SecretStore& store);

/// The commands over the process's store.
CommandTable secret_commands();

}  // namespace q7
