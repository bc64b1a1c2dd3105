/*
 * Reads the `author` filter from a command's arguments and gives the sort order of people
 * candidates. Failures of either form of the filter go through one lambda, so each error names the
 * command.
 */
#include <fmt/format.h>

#include "forge/core/list_args_internal.h"

namespace q7::forge {

std::expected<std::optional<Author>, std::string> read_author_arg(const Json& args, std::string_view command) {
  auto fail = [&](const std::string& reason) {
    return std::unexpected(fmt::format("invalid args `author` for command `{}`: {}", command, reason));
  };
  if (!args.is_object()) return std::optional<Author>();
  auto value = args.find("author");
  if (value == args.end() || value->is_null()) return std::optional<Author>();
  if (value->is_array()) {
    if (value->empty() || !(*value)[0].is_string()) return fail("invalid type: expected internally tagged enum Author");
    if ((*value)[0] == "me") return std::optional(Author{.me = true});
    if ((*value)[0] != "login") return fail("unknown variant, expected `me` or `login`");
    if (value->size() < 2) return fail("missing field `login`");
    if (!(*value)[1].is_string()) return fail("invalid type for field `login`: expected a string");
    // The array form ["login", "ann"] sets the login to "ann"; elements past the second are
    // ignored.
    return std::optional(Author{.login = (*value)[1]});
  }
  auto author = read_author(*value);
  if (!author) return fail(author.error());
  return std::optional(std::move(*author));
}

bool people_candidate_less(std::string_view prefix, std::string_view a, std::string_view b) {
  std::string la = unicode_lowercase(a);
  std::string lb = unicode_lowercase(b);
  bool ma = la.starts_with(prefix);
  bool mb = lb.starts_with(prefix);
  // Exactly one of the two matches here, and it goes first: with prefix "bo", "Bob" precedes
  // "alice". Logins that differ only in case end up with neither less than the other.
  if (ma != mb) return ma;
  return la < lb;
}

}  // namespace q7::forge
