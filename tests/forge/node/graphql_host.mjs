// GitHub's GraphQL endpoint as the published schema of the public GitHub API makes it answer, over a model that
// the test gives: each request is validated and executed by graphql-js against that schema, so a refused field
// comes back as GitHub answers one (null at its place, or at the nearest field that may be null, and an error
// with its path beside the data), and a document the schema does not have fails as the host fails it.
//
//   node graphql_host.mjs        then JSON lines on standard input, one answer line on standard output each:
//   {"model": M}                 sets the model; answers {"ok": true}
//   {"query": Q, "variables": V} answers the GraphQL answer object ({"data", "errors"})
//
// The model is the answer's tree, read by alias first, then by field name (arguments are not read, but for
// connections). Special values:
//   {"$error": {"type": "FORBIDDEN", "message": "..."}}   the field's resolver fails with that error
//   an array, or {"$nodes": [...], "$stuck": "null"|"same", ...extra fields}, at a field of a connection type:
//       paged by first/after and last/before, with cursors "c<index>" (the boundary before item <index>);
//       "$stuck" answers "more pages" with a null cursor, or with the cursor of the first page every time, or
//       ("cycle"), on a page two pages or more from the list's edge, with the cursor that led to it, so that
//       the cursors go round (c100, c200, c100, ... for pages of 100).
// Exit 2 when the packages are missing.
import { createInterface } from "node:readline";

let graphql, buildClientSchema, GraphQLError, getNamedType, schema;
try {
  ({ graphql, buildClientSchema, GraphQLError, getNamedType } = await import("graphql"));
  ({ schema } = await import("@octokit/graphql-schema"));
} catch {
  console.error("graphql_host: packages missing (run scripts/install-deps.sh, which runs npm ci in tests/forge/node)");
  process.exit(2);
}

const published = buildClientSchema(schema.json);
let model = {};

function boundary(cursor, fallback) {
  if (typeof cursor !== "string") return fallback;
  const match = /^c(\d+)$/.exec(cursor);
  if (!match) throw new GraphQLError(`\`${cursor}\` does not appear to be a valid cursor.`);
  return Number(match[1]);
}

function connection(value, args) {
  const spec = Array.isArray(value) ? { $nodes: value } : value;
  const items = spec.$nodes;
  let start = boundary(args.after, 0);
  let end = boundary(args.before, items.length);
  if (typeof args.first === "number") end = Math.min(end, start + args.first);
  else if (typeof args.last === "number") start = Math.max(start, end - args.last);
  const nodes = items.slice(start, end);
  let endCursor = `c${end}`;
  let startCursor = `c${start}`;
  if (spec.$stuck === "null") endCursor = startCursor = null;
  if (spec.$stuck === "cycle") {
    if (typeof args.first === "number" && start >= 2 * args.first) endCursor = `c${start - args.first}`;
    if (typeof args.last === "number" && end <= items.length - 2 * args.last) startCursor = `c${end + args.last}`;
  }
  if (spec.$stuck === "same") {
    endCursor = `c${Math.min(items.length, args.first ?? items.length)}`;
    startCursor = `c${Math.max(0, items.length - (args.last ?? items.length))}`;
  }
  const extra = Object.fromEntries(Object.entries(spec).filter(([key]) => !key.startsWith("$")));
  return {
    totalCount: items.length,
    filteredCount: items.length,
    pageCount: nodes.length,
    ...extra,
    nodes,
    edges: nodes.map((node, i) => ({ cursor: `c${start + i + 1}`, node })),
    pageInfo: {
      hasNextPage: end < items.length || spec.$stuck !== undefined,
      hasPreviousPage: start > 0 || spec.$stuck !== undefined,
      startCursor,
      endCursor,
    },
  };
}

const refusal = (value) => value !== null && typeof value === "object" && value.$error;
const refused = (value) => new GraphQLError(value.$error.message ?? "refused", { extensions: { type: value.$error.type } });

function fieldResolver(source, args, _context, info) {
  if (source === null || typeof source !== "object") return null;
  const key = info.path.key;
  let value = Object.hasOwn(source, key) ? source[key] : source[info.fieldName];
  if (value === undefined) return null;
  if (refusal(value)) throw refused(value);
  const named = getNamedType(info.returnType);
  if (named.name.endsWith("Connection") && (Array.isArray(value) || value?.$nodes)) value = connection(value, args);
  // A refused element of a list: graphql-js places an Error value's failure at the element's path.
  if (Array.isArray(value)) value = value.map((item) => (refusal(item) ? refused(item) : item));
  return value;
}

// GitHub names an error's kind in "type" beside its message and path, not in "extensions".
function asGithub(error) {
  const out = { message: error.message };
  if (error.extensions?.type) out.type = error.extensions.type;
  if (error.path) out.path = error.path;
  if (error.locations) out.locations = error.locations;
  return out;
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const request = JSON.parse(line);
  if (request.model !== undefined) {
    model = request.model;
    console.log(JSON.stringify({ ok: true }));
    continue;
  }
  const result = await graphql({
    schema: published,
    source: request.query,
    variableValues: request.variables ?? {},
    rootValue: model,
    fieldResolver,
  });
  const answer = {};
  if (result.errors) answer.errors = result.errors.map(asGithub);
  if (result.data !== undefined) answer.data = result.data;
  console.log(JSON.stringify(answer));
}
