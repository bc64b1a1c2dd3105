# Turns one text file into a C++ source that defines `std::string_view NAME()` in namespace q7::browser.
# Run with cmake -P at build time: -DIN=<file> -DOUT=<source> -DNAME=<function>.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(body "// Generated from ${IN} at build time; do not edit.\n#include <string_view>\n\nnamespace q7::browser {\nnamespace {\nconst unsigned char kText[] = {${bytes}0};\n}  // namespace\n\nstd::string_view ${NAME}() { return {reinterpret_cast<const char*>(kText), ${size}}; }\n\n}  // namespace q7::browser\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
