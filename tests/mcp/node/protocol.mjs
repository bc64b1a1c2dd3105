// The official MCP schemas of each protocol version q7 accepts (the definitions its tool messages use, in
// schemas/<version>.json), and the checks the SDK checks share: a message against its version's definition, a
// structured answer against its tool's outputSchema.
import Ajv from "ajv";
import addFormats from "ajv-formats";
import { readFileSync } from "node:fs";

export const VERSIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"];

const ajv = new Ajv({ allErrors: true, strict: false });
addFormats(ajv);
for (const version of VERSIONS) {
  const schema = JSON.parse(readFileSync(new URL(`./schemas/${version}.json`, import.meta.url), "utf8"));
  ajv.addSchema(schema, version);
}

const explain = (validate) => ajv.errorsText(validate.errors, { separator: "; " });

/// Throws unless `value` is a valid `definition` (ListToolsResult, CallToolResult, ProgressNotification) of `version`.
export function checkMessage(version, definition, value, what = definition) {
  const validate = ajv.getSchema(`${version}#/definitions/${definition}`);
  if (!validate) throw new Error(`no ${definition} in the ${version} schema`);
  if (!validate(value)) throw new Error(`${what}: not a ${version} ${definition}: ${explain(validate)}\n${JSON.stringify(value).slice(0, 2000)}`);
}

/// Throws unless the structured answer of a call validates against the tool's outputSchema.
export function checkStructured(tool, result) {
  if (result.structuredContent === undefined) throw new Error(`${tool.name}: declares an outputSchema but answered no structuredContent`);
  const validate = ajv.compile(tool.outputSchema);
  if (!validate(result.structuredContent)) {
    throw new Error(`${tool.name}: structuredContent does not match its outputSchema: ${explain(validate)}\n` +
      JSON.stringify(result.structuredContent).slice(0, 2000));
  }
}

/// Wraps a transport so that every message it receives is kept, as the server wrote it (the SDK's own parsing
/// drops members it does not know), in `seen`.
export function recording(transport) {
  const seen = [];
  const start = transport.start.bind(transport);
  transport.start = async () => {
    const deliver = transport.onmessage;
    transport.onmessage = (message, extra) => {
      seen.push(message);
      deliver?.(message, extra);
    };
    return start();
  };
  return { transport, seen };
}

/// A transport whose `initialize` asks for `version` instead of the SDK's newest.
export function askingFor(transport, version) {
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.method === "initialize") message = { ...message, params: { ...message.params, protocolVersion: version } };
    return send(message, options);
  };
  return transport;
}

/// Checks what a session received against its version's schema: each tools/list and tools/call result (by the
/// method of the request it answers) and each progress notification. Returns how many of each it checked.
export function checkSession(version, seen, sent) {
  const counts = { ListToolsResult: 0, CallToolResult: 0, ProgressNotification: 0 };
  for (const message of seen) {
    if (message.method === "notifications/progress") {
      checkMessage(version, "ProgressNotification", message);
      counts.ProgressNotification += 1;
      continue;
    }
    if (message.result === undefined) continue;
    const method = sent.get(message.id);
    const definition = method === "tools/list" ? "ListToolsResult" : method === "tools/call" ? "CallToolResult" : null;
    if (!definition) continue;
    checkMessage(version, definition, message.result, `${method} #${message.id}`);
    counts[definition] += 1;
  }
  return counts;
}

/// Wraps a transport so that the method of each request it sends is kept by id (for checkSession).
export function sending(transport) {
  const sent = new Map();
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.id !== undefined && message.method) sent.set(message.id, message.method);
    return send(message, options);
  };
  return { transport, sent };
}
