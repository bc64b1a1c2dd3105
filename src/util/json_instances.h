// The JSON types' template code compiled once, in json_instances.cc, instead of in every translation unit that uses
// them. Both precompiled headers include this file, so every source of the project sees these declarations: a debug
// build then emits calls to the shared copies where it used to instantiate and compile its own (the serializer, the
// parser and lexer for strings, and the members of json and ordered_json). An optimised build still sees every
// definition and inlines as before.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace q7::json_instances {
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharInput = nlohmann::detail::iterator_input_adapter<const char*>;
using DomParser = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
using DomCallbackParser = nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
}  // namespace q7::json_instances

// `prefix` is `extern template` or `template`, which no parentheses may hold.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define Q7_JSON_INSTANCES(prefix)                                                                            \
  prefix class nlohmann::basic_json<>;                                                                       \
  prefix class nlohmann::basic_json<nlohmann::ordered_map>;                                                  \
  prefix class nlohmann::detail::serializer<nlohmann::json>;                                                 \
  prefix class nlohmann::detail::serializer<nlohmann::ordered_json>;                                         \
  prefix class nlohmann::detail::lexer<nlohmann::json, q7::json_instances::StringInput>;                     \
  prefix class nlohmann::detail::lexer<nlohmann::json, q7::json_instances::CharInput>;                       \
  prefix class nlohmann::detail::parser<nlohmann::json, q7::json_instances::StringInput>;                    \
  prefix class nlohmann::detail::parser<nlohmann::json, q7::json_instances::CharInput>;                      \
  prefix class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                        \
  prefix class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                               \
  prefix class nlohmann::detail::iter_impl<const nlohmann::json>;                                            \
  prefix bool nlohmann::detail::parser<nlohmann::json, q7::json_instances::StringInput>::sax_parse_internal( \
      q7::json_instances::DomParser*);                                                                       \
  prefix bool nlohmann::detail::parser<nlohmann::json, q7::json_instances::StringInput>::sax_parse_internal( \
      q7::json_instances::DomCallbackParser*);                                                               \
  prefix bool nlohmann::detail::parser<nlohmann::json, q7::json_instances::CharInput>::sax_parse_internal(   \
      q7::json_instances::DomParser*);                                                                       \
  prefix bool nlohmann::detail::parser<nlohmann::json, q7::json_instances::CharInput>::sax_parse_internal(   \
      q7::json_instances::DomCallbackParser*);
// NOLINTEND(bugprone-macro-parentheses)

// The mutable iterator is left out: an explicit instantiation compiles its conversion from the const iterator,
// which does not compile.
Q7_JSON_INSTANCES(extern template)
