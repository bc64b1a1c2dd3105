// Code hosts: connected accounts, the code-host request path and the `pr_` commands built on them.
//
// The kinds of code host, the one error type of all code-host work with its text form ("auth:<message>",
// "rate:<retry second>:<message>", ...), and `ForgeState`, the area's record: made once at start-up, handed by
// reference to every `pr_` command, nothing of it saved. Accounts live in `forge-accounts.json` in the
// configuration folder, their credentials in the secret store under "forge.<account id>".
//
// Threads: every `pr_` command runs on the async runtime; HTTP exchanges and child processes run on the
// blocking pool and are awaited. Each ForgeState field has its own lock, held only while entries are read or
// changed, never across a request. One kind of lock is held across requests on purpose: the per-pull-request
// mutex a review action takes from `review_locks` (sending a comment, submitting or discarding a review), so that
// one pull request has one review action at a time; the field's own lock is held only to find that mutex.
//
// The area's folders (the files of each are listed in CMakeLists.txt; other areas include this header and the
// public headers of clones/ and pulls/):
//   core/          accounts, the request path and HTTP, records, hosts and host facts, sign-in, the outbox, texts,
//                  and the table of account operations (account_ops.h)
//   github/        GitHub's GraphQL requests and readers, and its sign-in requests
//   gitlab/        GitLab's readers and roads of the pull-request operations
//   gitea/         Gitea and Forgejo's readers and roads
//   bitbucket/     Bitbucket Cloud's readers and roads
//   bitbucket_dc/  Bitbucket Data Center's readers, roads and diff text
//   azure/         Azure DevOps's addresses, request frame, sign-in, readers and roads
//   pulls/         the pull-request commands on the host: lists, loading, review and comments, changes,
//                  merging, people, labels, history, diffs from the host, marks, the inbox
//   clones/        the pull request in the user's clone: remotes and links, refs, local diffs, review
//                  ranges, checkout, opening a pull request from a branch, project status
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "platform/http.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7::forge {

/// The six kinds of code host, in this order; their text forms are "github", "gitlab", "gitea", "bitbucket",
/// "azure" and "bitbucket-dc".
enum class ForgeKind { kGithub, kGitlab, kGitea, kBitbucket, kAzure, kBitbucketDc };

std::string_view forge_kind_text(ForgeKind kind);
/// The whole text compared byte for byte; failure "bad:unknown code host kind <text>".
std::expected<ForgeKind, std::string> parse_forge_kind(std::string_view text);

enum class ForgeErrorKind { kAuth, kScope, kRate, kNotFound, kNetwork, kTls, kGit, kBad, kStale };

struct ForgeError {
  ForgeErrorKind kind = ForgeErrorKind::kBad;
  std::string message;
  /// Unix seconds at which the host takes requests again (rate only).
  uint64_t retry_at = 0;

  static ForgeError auth(std::string m) { return {ForgeErrorKind::kAuth, std::move(m)}; }
  static ForgeError scope(std::string m) { return {ForgeErrorKind::kScope, std::move(m)}; }
  static ForgeError rate(std::string m, uint64_t retry) { return {ForgeErrorKind::kRate, std::move(m), retry}; }
  static ForgeError notfound(std::string m) { return {ForgeErrorKind::kNotFound, std::move(m)}; }
  static ForgeError network(std::string m) { return {ForgeErrorKind::kNetwork, std::move(m)}; }
  static ForgeError tls(std::string m) { return {ForgeErrorKind::kTls, std::move(m)}; }
  static ForgeError git(std::string m) { return {ForgeErrorKind::kGit, std::move(m)}; }
  static ForgeError bad(std::string m) { return {ForgeErrorKind::kBad, std::move(m)}; }
  static ForgeError stale(std::string m) { return {ForgeErrorKind::kStale, std::move(m)}; }

  bool operator==(const ForgeError&) const = default;
};

template <class T>
using ForgeResult = std::expected<T, ForgeError>;

/// "auth:<message>", "rate:<retry>:<message>", ...: the text a failed `pr_` command answers.
std::string forge_error_display(const ForgeError& error);
std::string_view forge_error_kind_text(ForgeErrorKind kind);

/// One field of ForgeState with its own lock.
template <class T>
struct Guarded {
  mutable Mutex mutex;
  T value Q7_GUARDED_BY(mutex){};
};

/// What the pull-request commands keep of a detail loaded from the host.
struct CachedPrDetail {
  std::string baseSha;
  std::string headSha;
  std::optional<std::string> startSha;
  std::string baseRef;
  std::string headRef;
  std::string headRepo;
  bool crossRepo = false;
  std::optional<std::string> nodeId;
};

/// A repository into which a pull request's refs were fetched.
struct PrRefsJob {
  std::string repo;
  uint64_t number = 0;
  std::string host_tag;
};

/// The code-host HTTP state: the shared client, the conditional-read cache and the hourly windows.
struct ForgeHttp;
/// What the Bitbucket Cloud roads keep between calls (last inbox, workspaces, recent projects, full commit ids,
/// merge bases), behind its own lock.
struct BitbucketTables;

/// Settings of the browser and device sign-ins that tests replace; the defaults are the real ones.
struct SignInTestHooks {
  /// Opens a sign-in page for the user in place of `ForgeState::show_sign_in_page`.
  std::function<std::expected<void, std::string>(const std::string& url)> open_link;
  /// The browser sign-in's wait for the redirect, and one connection's time to deliver its request.
  std::chrono::milliseconds callback_limit{300000};
  std::chrono::milliseconds connection_limit{5000};
  /// The length of one second of a device sign-in's polling (intervals and expiry are counted in them).
  std::chrono::milliseconds poll_second{1000};
  /// Device-flow client ids in place of the build's (GitHub, GitLab, Microsoft Entra).
  std::optional<std::string> github_client_id;
  std::optional<std::string> gitlab_client_id;
  std::optional<std::string> entra_client_id;
};

struct ForgeState {
  /// `options` for the HTTP client (tests trust the fake host's authority); start-up passes the defaults.
  explicit ForgeState(http::ClientOptions options = http::default_client_options());
  ~ForgeState();
  ForgeState(const ForgeState&) = delete;
  ForgeState& operator=(const ForgeState&) = delete;

  std::unique_ptr<ForgeHttp> http;
  std::unique_ptr<BitbucketTables> bitbucket;
  /// ghCli accounts: the token `gh` last gave for the account's host, in memory only.
  Guarded<std::map<std::string, std::string>> gh_cli_tokens;
  Guarded<std::map<std::string, CachedPrDetail>> pr_details;
  /// Running device-code ("flow-xxxxxxxx") and loopback ("oauth:<host>") sign-ins and their cancel flags.
  Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> running_sign_ins;
  Guarded<std::map<std::string, std::vector<PrRefsJob>>> pr_refs_jobs;
  Guarded<std::set<std::string>> sending_comments;
  /// One mutex per pull request, held by a review action for its whole run, requests included.
  Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> review_locks;
  /// Pull requests with a change (merge, auto-merge, state, people) under way in this process.
  Guarded<std::set<std::string>> busy_prs;
  /// Unix milliseconds of the latest merge attempt per pull request.
  Guarded<std::map<std::string, uint64_t>> merge_attempts;
  Guarded<std::optional<std::string>> notify_owner;
  /// Entries of the people edit with the Unix milliseconds they were stored at.
  Guarded<std::map<std::string, std::pair<uint64_t, Json>>> people_edits;
  Guarded<std::optional<std::set<std::string>>> pr_refs_prune_set;
  /// People a role can be given (host user objects), per "<account id>|<project>|<r or a>", with the steady
  /// time they were read.
  Guarded<std::map<std::string, std::pair<std::chrono::steady_clock::time_point, Json>>> people_cache;
  /// How many elements the latest read of a pull request's list left out because the host refused them, per
  /// "<list> <key>" ("files github:…"); a read that left none out removes its entry.
  Guarded<std::map<std::string, size_t>> refused_elements;
  /// How the read-backs after an unconfirmed write wait; empty means really sleeping. Tests put a function here
  /// that moves the test clock instead, so that a case does not wait seconds.
  std::function<void(std::chrono::milliseconds)> TEST_sleep;
  /// Shows a code host's sign-in page to the user where the link settings say (start-up wires the browser's
  /// link policy here); empty means the desktop's default browser. Returns without waiting for the page.
  std::function<std::expected<void, std::string>(const std::string& url)> show_sign_in_page;
  SignInTestHooks TEST_sign_in;
};

/// The `pr_` commands of this area (accounts, token sign-in, server probe).
CommandTable forge_commands(ForgeState& state);

/// Clears the notification claim of a window that closed.
void forge_window_closed(ForgeState& state, const std::string& window);

}  // namespace q7::forge
