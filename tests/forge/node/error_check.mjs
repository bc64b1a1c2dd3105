// Checks error answers against the schemas of the published description of the public GitHub API: each body
// must be an instance of the named component ("validation-error", "basic-error").
// Usage: node error_check.mjs <answers.json>   (an array of {schema, body})
// Exit 0 when every body is an instance, 1 otherwise (the problems on stderr), 2 when the description is missing.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
let components;
try {
  components = require("@octokit/openapi/generated/api.github.com.json").components.schemas;
} catch {
  console.error("error_check: @octokit/openapi is not installed (run scripts/install-deps.sh, which runs npm ci in tests/forge/node)");
  process.exit(2);
}

// The parts of JSON Schema these components use: type (with nullable), required, properties, items, oneOf.
function problems(schema, value, at) {
  if (schema.$ref) return problems(components[schema.$ref.split("/").pop()], value, at);
  if (value === null) return schema.nullable ? [] : [`${at}: null`];
  if (schema.oneOf) {
    const fits = schema.oneOf.filter((option) => problems(option, value, at).length === 0).length;
    return fits === 1 ? [] : [`${at}: matches ${fits} of the oneOf`];
  }
  const type = Array.isArray(value) ? "array" : Number.isInteger(value) ? "integer" : typeof value;
  if (schema.type && schema.type !== type && !(schema.type === "number" && type === "integer")) {
    return [`${at}: a ${type}, not a ${schema.type}`];
  }
  const out = [];
  if (type === "object") {
    for (const key of schema.required ?? []) if (!(key in value)) out.push(`${at}: no ${key}`);
    for (const [key, member] of Object.entries(value)) {
      const property = schema.properties?.[key];
      if (property) out.push(...problems(property, member, `${at}.${key}`));
      else if (schema.additionalProperties === false) out.push(`${at}: ${key} is not described`);
    }
  }
  if (type === "array" && schema.items) value.forEach((item, i) => out.push(...problems(schema.items, item, `${at}[${i}]`)));
  return out;
}

const answers = JSON.parse(readFileSync(process.argv[2], "utf8"));
const found = [];
for (const { schema, body } of answers) {
  if (!components[schema]) found.push(`${schema}: no such component`);
  else found.push(...problems(components[schema], body, schema).map((p) => `${p} in ${JSON.stringify(body)}`));
}
for (const problem of found) console.error(problem);
process.exit(found.length ? 1 : 0);
