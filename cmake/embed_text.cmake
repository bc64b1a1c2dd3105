# Turns text files into a C++ source that defines `std::string_view NAME()` in namespace NS, the files joined in
# the order given. Run with cmake -P at build time:
# -DIN=<file>[|<file>...] -DOUT=<source> -DNAME=<function> -DNS=<namespace>.
string(REPLACE "|" ";" IN "${IN}")
set(hex "")
foreach(part IN LISTS IN)
  file(READ ${part} part_hex HEX)
  string(APPEND hex "${part_hex}")
endforeach()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(body "// Generated from ${IN} at build time; do not edit.\n#include <string_view>\n\nnamespace ${NS} {\nnamespace {\nconst unsigned char ${NAME}_text[] = {${bytes}0};\n}  // namespace\n\nstd::string_view ${NAME}() { return {reinterpret_cast<const char*>(${NAME}_text), ${size}}; }\n\n}  // namespace ${NS}\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
