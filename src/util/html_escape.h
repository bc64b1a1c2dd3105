// Text placed inside HTML markup or a quoted attribute.
#pragma once

#include <string>
#include <string_view>

namespace q7 {

/// `text` with &, <, > and " written as entities, so it reads as text in an element or a double-quoted attribute.
std::string escape_html(std::string_view text);

}  // namespace q7
