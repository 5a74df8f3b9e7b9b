// Drives an MCP server started by a test with the official MCP client and
// prints one JSON line per step on stdout. The test answers the calls it
// receives by tool name; a line "abort" on stdin cancels the held call, and
// the next line tells that the server has passed the cancellation on.
// Usage: node check.mjs <url> <bearer token>
import readline from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const print = (step, value) => console.log(JSON.stringify({ step, ...value }));
const stdinLines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

async function connect(headers) {
  const client = new Client({ name: "veltrani-check", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  await client.connect(transport);
  return client;
}

async function attempt(step, fn) {
  try {
    print(step, { result: await fn() });
  } catch (e) {
    print(step, { error: { name: e.name, code: e.code ?? null, message: String(e.message) } });
  }
}

const client = await connect({ Authorization: `Bearer ${token}` });
print("initialize", { capabilities: client.getServerCapabilities(), version: client.getServerVersion() ?? null });
await attempt("list", () => client.listTools());
await attempt("call", () =>
  client.callTool({ name: "quiz", arguments: { n: 1, topic: "cells" }, _meta: { "claudecode/toolUseId": "toolu_1" } }));
await attempt("refused", () =>
  client.callTool({ name: "refuse", arguments: {}, _meta: { "claudecode/toolUseId": "toolu_2" } }));
await attempt("closed", () =>
  client.callTool({ name: "close", arguments: {}, _meta: { "claudecode/toolUseId": "toolu_3" } }));
await attempt("plain", () => client.callTool({ name: "undeclared" }));
await attempt("numeric-id", () =>
  client.callTool({ name: "plain", arguments: {}, _meta: { "claudecode/toolUseId": 42 } }));

const abort = new AbortController();
const held = attempt("cancelled", () =>
  client.callTool({ name: "hold", arguments: {}, _meta: { "claudecode/toolUseId": "toolu_4" } }, undefined,
    { signal: abort.signal, timeout: 600000 }));
const line = await stdinLines.next();
if (line.value === "abort") abort.abort("the test cancels");
await held;
// The cancellation goes out on its own request; closing the client now
// would abort it. The test says when the server has passed it on.
await stdinLines.next();
await client.close();

await attempt("unauthorized", () => connect({ Authorization: `Bearer ${token.slice(0, -1)}x` }));
process.exit(0);
