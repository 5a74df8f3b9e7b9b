// The knowledge-base server as an outside assistant sees it, through the
// official MCP client. The test that runs this script starts the server
// over a data folder it filled and passes its address, token and number
// of sessions in KB_URL, KB_TOKEN and KB_SESSIONS. The whole script stays
// below the server's burst of 60 requests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport, StreamableHTTPError } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const url = new URL(process.env.KB_URL);
const token = process.env.KB_TOKEN;
const sessions = Number(process.env.KB_SESSIONS);

function connect(bearer) {
  const client = new Client({ name: "veltrani-kb-check", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  return { client, transport, ready: client.connect(transport) };
}

let shared;
before(async () => {
  shared = connect(token);
  await shared.ready;
});
after(async () => {
  await shared.client.close();
});

test("the server says who it is and what it offers", () => {
  const { client } = shared;
  assert.deepEqual(client.getServerVersion(), {
    name: "veltrani-knowledge",
    version: "0.1.0",
    title: "Veltrani knowledge base",
  });
  assert.deepEqual(client.getServerCapabilities(), { tools: {}, resources: {} });
  assert.match(client.getInstructions(), /^Read-only access to a Veltrani learner's knowledge map/);
});

test("the five tools are listed and each answers", async () => {
  const { client } = shared;
  const { tools, nextCursor } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ["search_knowledge", "get_node", "list_sessions", "get_session", "get_notebook"]);
  assert.equal(nextCursor, undefined);
  for (const t of tools) assert.equal(t.annotations.readOnlyHint, true);

  const found = await client.callTool({ name: "search_knowledge", arguments: { query: "osmosis" } });
  assert.equal(found.isError, false);
  const hits = JSON.parse(found.content[0].text);
  assert.ok(hits.results.length >= 1, found.content[0].text);
  const node = await client.callTool({ name: "get_node", arguments: { id: hits.results[0].id } });
  assert.equal(node.isError, false);
  assert.equal(JSON.parse(node.content[0].text).id, hits.results[0].id);

  const listed = await client.callTool({ name: "list_sessions", arguments: {} });
  assert.equal(listed.isError, false);
  assert.equal(JSON.parse(listed.content[0].text).total, sessions);
  const one = await client.callTool({ name: "get_session", arguments: { id: "s00" } });
  assert.equal(one.isError, false);
  assert.match(one.content[0].text, /Osmosis moves water/);
  const notebook = await client.callTool({ name: "get_notebook" });
  assert.equal(notebook.isError, false);
  assert.equal(notebook.content[0].type, "text");

  const unknown = await client.callTool({ name: "delete_everything", arguments: {} });
  assert.equal(unknown.isError, true);
});

test("resources come in pages of fifty behind the notebook", async () => {
  const { client } = shared;
  const first = await client.listResources();
  assert.equal(first.resources.length, 51);
  assert.deepEqual(first.resources[0], {
    uri: "veltrani://notebook",
    name: "notebook",
    title: "Notebook",
    description: "The whole knowledge map as Markdown.",
    mimeType: "text/markdown",
  });
  assert.equal(first.nextCursor, "50");
  const second = await client.listResources({ cursor: first.nextCursor });
  assert.equal(second.resources.length, sessions - 50);
  assert.equal(second.nextCursor, undefined);
  assert.ok(second.resources.every((r) => r.uri.startsWith("veltrani://session/")));
  const titles = [...first.resources, ...second.resources].map((r) => r.title);
  assert.ok(titles.includes("Untitled session"));

  const { resourceTemplates } = await client.listResourceTemplates();
  assert.deepEqual(resourceTemplates.map((t) => t.uriTemplate), ["veltrani://session/{id}"]);
});

test("the notebook and a session read as Markdown", async () => {
  const { client } = shared;
  const notebook = await client.readResource({ uri: "veltrani://notebook" });
  assert.equal(notebook.contents[0].uri, "veltrani://notebook");
  assert.equal(notebook.contents[0].mimeType, "text/markdown");
  const session = await client.readResource({ uri: "veltrani://session/s00" });
  assert.match(session.contents[0].text, /Osmosis moves water/);
});

test("bad cursors and unknown resources are protocol errors", async () => {
  const { client } = shared;
  await assert.rejects(client.listResources({ cursor: "abc" }), (e) => e instanceof McpError && e.code === -32602);
  await assert.rejects(
    client.readResource({ uri: "veltrani://session/nobody" }),
    (e) => e instanceof McpError && e.code === -32002 && /no resource veltrani:\/\/session\/nobody/.test(e.message),
  );
});

test("a wrong token is refused with 401", async () => {
  const wrong = connect(token.slice(0, -1) + (token.endsWith("0") ? "1" : "0"));
  await assert.rejects(wrong.ready, (e) => e instanceof StreamableHTTPError && e.code === 401);
});

test("a session ended by the client is gone", async () => {
  const own = connect(token);
  await own.ready;
  const id = own.transport.sessionId;
  assert.match(id, /^[0-9a-f]{32}$/);
  await own.transport.terminateSession();
  const after = await fetch(url, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${token}`,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "Mcp-Session-Id": id,
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(after.status, 404);
  await own.client.close();
});
