// Reads one JSON array per line, [address] or [address, base], and writes one JSON line per input: the address
// as our URL code serializes it (resolved against the base when one is given), or null when it does not parse.
// node/url_diff.mjs compares the answers with Node's WHATWG URL parser.
#include <iostream>
#include <string>

#include "browser/address/url.h"
#include "util/json.h"
#include "webapps/markup.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto value = q7::parse_json(line);
    q7::Json answer;
    if (value && value->is_array() && !value->empty()) {
      std::string input = (*value)[0].get<std::string>();
      if (value->size() > 1) {
        if (auto resolved = q7::webapps::resolve_url(input, (*value)[1].get<std::string>())) answer = *resolved;
      } else if (auto url = q7::browser::parse_url(input)) {
        answer = url->serialize();
      }
    }
    std::cout << q7::to_compact(answer) << '\n';
  }
  return 0;
}
