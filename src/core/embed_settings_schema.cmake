# Writes the settings schema (ui/lib/settings_schema.json, which the window imports as it stands) into OUT as the
# text `settings_schema_text` returns. Run with cmake -P at build time.
file(READ ${SCHEMA} text)
file(WRITE ${OUT} "// Generated from ui/lib/settings_schema.json at build time; do not edit.\n"
  "#include <string_view>\n\nnamespace q7 {\n\nstd::string_view settings_schema_text() {\n"
  "  return R\"schema(${text})schema\";\n}\n\n}  // namespace q7\n")
