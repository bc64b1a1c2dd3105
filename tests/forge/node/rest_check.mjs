// Checks recorded GitHub REST requests against the published descriptions of the public GitHub API and of the
// newest GitHub Enterprise Server: each request's method and path must be described, and each member of a JSON
// body must be a property of the described request body.
// Usage: node rest_check.mjs <requests.json>   (an array of {method, path, body})
// Exit 0 when every request is described in both, 1 otherwise (the problems on stderr), 2 when the
// descriptions are not installed.
import { readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";

const require = createRequire(import.meta.url);
let generated;
try {
  generated = join(dirname(require.resolve("@octokit/openapi/package.json")), "generated");
} catch {
  console.error("rest_check: @octokit/openapi is not installed (run scripts/install-deps.sh, which runs npm ci in tests/forge/node)");
  process.exit(2);
}
const ghes = readdirSync(generated)
  .filter((name) => /^ghes-\d+\.\d+\.deref\.json$/.test(name))
  .sort((a, b) => {
    const [ma, na] = a.match(/(\d+)\.(\d+)/).slice(1).map(Number);
    const [mb, nb] = b.match(/(\d+)\.(\d+)/).slice(1).map(Number);
    return ma - mb || na - nb;
  })
  .pop();
const descriptions = ["api.github.com.deref.json", ghes].map((name) => ({
  name,
  paths: JSON.parse(readFileSync(join(generated, name), "utf8")).paths,
}));

function matches(template, path) {
  const t = template.split("/");
  const p = path.split("/");
  for (let i = 0; i < t.length; i++) {
    if (i >= p.length) return false;
    if (/^\{.+\}$/.test(t[i])) {
      if (p[i] === "") return false;
      if (i === t.length - 1) return true; // a last parameter may hold slashes ({path})
      continue;
    }
    if (t[i] !== p[i]) return false;
  }
  return t.length === p.length;
}

const requests = JSON.parse(readFileSync(process.argv[2], "utf8"));
const problems = [];
for (const request of requests) {
  const method = request.method.toLowerCase();
  for (const description of descriptions) {
    // A template of the path's own length first: a last parameter that swallows slashes ({path}) only when
    // no template names every segment.
    const candidates = Object.keys(description.paths).filter((t) => matches(t, request.path) && description.paths[t][method]);
    const segments = request.path.split("/").length;
    const template = candidates.find((t) => t.split("/").length === segments) ?? candidates[0];
    if (!template) {
      problems.push(`${description.name}: ${request.method} ${request.path} is not described`);
      continue;
    }
    const operation = description.paths[template][method];
    if (request.body && typeof request.body === "object" && !Array.isArray(request.body)) {
      const schema = operation.requestBody?.content?.["application/json"]?.schema;
      // A body of several forms (oneOf / anyOf) takes the members of any of its object forms.
      const forms = [schema, ...(schema?.oneOf ?? []), ...(schema?.anyOf ?? [])];
      const properties = Object.assign({}, ...forms.map((form) => form?.properties ?? {}));
      for (const member of Object.keys(request.body)) {
        if (!(member in properties)) problems.push(`${description.name}: ${request.method} ${template} takes no member ${member}`);
      }
    }
  }
}
for (const problem of problems) console.error(problem);
console.log(`rest_check: ${requests.length} requests against ${descriptions.map((d) => d.name).join(", ")}`);
process.exit(problems.length ? 1 : 0);
