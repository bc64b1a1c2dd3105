// Answers GraphQL documents with data made up from the published schema of the public GitHub API, so that the
// readers can be run over every shape the schema allows.
// Usage: node graphql_mock.mjs <documents.json> <answers.json> <seeds>
//   documents.json: an array of {"document": text, "variables": object}
//   answers.json:   written: per document, an array of `seeds` data values; seeds of odd number have about one
//                   field in eight (below the top) replaced by null, as a server may leave them.
// Exit 0 when every document ran, 1 when one failed (the errors on stderr), 2 when the packages are missing.
import { readFileSync, writeFileSync } from "node:fs";

let graphql, buildClientSchema, GraphQLScalarType, GraphQLEnumType, addMocksToSchema, createMockStore, schema;
try {
  ({ graphql, buildClientSchema, GraphQLScalarType, GraphQLEnumType } = await import("graphql"));
  ({ addMocksToSchema, createMockStore } = await import("@graphql-tools/mock"));
  ({ schema } = await import("@octokit/graphql-schema"));
} catch {
  console.error("graphql_mock: packages missing (run scripts/install-deps.sh, which runs npm ci in tests/forge/node)");
  process.exit(2);
}

// A small seeded generator (mulberry32) replaces Math.random, which the mocks draw from.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const base = buildClientSchema(schema.json);
const texts = ["", "x", "2024-05-01T10:00:00Z", "MERGEABLE", "LEFT", "a/b", "é\n"];
const mocks = {
  Int: () => Math.floor(Math.random() * 400) - 100,
  Float: () => Math.random() * 100,
  String: () => texts[Math.floor(Math.random() * texts.length)],
  Boolean: () => Math.random() < 0.5,
};
for (const type of Object.values(base.getTypeMap())) {
  if (type instanceof GraphQLScalarType && !(type.name in mocks)) mocks[type.name] = mocks.String;
  if (type instanceof GraphQLEnumType && !type.name.startsWith("__")) {
    const values = type.getValues().map((v) => v.name);
    mocks[type.name] = () => values[Math.floor(Math.random() * values.length)];
  }
}
// One store, emptied before every run: it keeps the values it made for an object.
const store = createMockStore({ schema: base, mocks });
const mocked = addMocksToSchema({ schema: base, store });

function nullify(value, depth) {
  if (Array.isArray(value)) return value.map((v) => nullify(v, depth + 1));
  if (value === null || typeof value !== "object") return value;
  const out = {};
  for (const [key, v] of Object.entries(value)) {
    out[key] = depth > 1 && Math.random() < 0.125 ? null : nullify(v, depth + 1);
  }
  return out;
}

const [, , documentsPath, answersPath, seedsText] = process.argv;
const documents = JSON.parse(readFileSync(documentsPath, "utf8"));
const seeds = Number(seedsText);
const answers = [];
let failed = false;
for (const [i, { document, variables }] of documents.entries()) {
  const list = [];
  for (let seed = 0; seed < seeds; ++seed) {
    Math.random = seeded(seed * 7919 + i);
    store.reset();
    const result = await graphql({ schema: mocked, source: document, variableValues: variables });
    if (result.errors) {
      failed = true;
      console.error(`document ${i}: ${result.errors.map((e) => e.message).join("; ")}`);
      break;
    }
    list.push(seed % 2 === 1 ? nullify(result.data, 0) : result.data);
  }
  answers.push(list);
}
writeFileSync(answersPath, JSON.stringify(answers));
process.exit(failed ? 1 : 0);
