// Checks GraphQL documents against the published schema of the public GitHub API.
// Usage: node graphql_check.mjs <documents.json>   (an array of document texts)
// Exit 0 when every document validates, 1 otherwise (the problems on stderr), 2 when the schema is not installed.
import { readFileSync } from "node:fs";

let validate;
try {
  ({ validate } = await import("@octokit/graphql-schema"));
} catch {
  console.error("graphql_check: @octokit/graphql-schema is not installed (run scripts/install-deps.sh, which runs npm ci in tests/forge/node)");
  process.exit(2);
}
const documents = JSON.parse(readFileSync(process.argv[2], "utf8"));
let failed = false;
documents.forEach((document, i) => {
  const errors = validate(document);
  for (const error of errors) {
    failed = true;
    console.error(`document ${i}: ${error.message}`);
  }
});
process.exit(failed ? 1 : 0);
