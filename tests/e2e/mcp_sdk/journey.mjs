// An agent's journey through tamrid with the official MCP TypeScript SDK over Streamable HTTP:
// connect, list the tools, commit a fact, wait for its distillation, recall it, read resources.
// TAMRI_URL is the service's base URL, TAMRI_KEY its API key. Exits non-zero on any failure.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const base = process.env.TAMRI_URL;
const key = process.env.TAMRI_KEY;
const agent = `mcp-journey-${process.pid}`;
const ns = `${agent}-main`;

const transport = new StreamableHTTPClientTransport(new URL('/mcp', base), {
  requestInit: { headers: { Authorization: `Bearer ${key}`, 'X-Agent-ID': agent } },
});
const client = new Client({ name: 'tamri-journey', version: '1.0.0' });
await client.connect(transport);
assert.ok(transport.sessionId, 'the server names a session');

const { tools } = await client.listTools();
const names = tools.map((t) => t.name).sort();
assert.deepEqual(names, ['conflicts_list', 'graph_navigate', 'graph_search', 'memory_commit',
  'memory_correct', 'memory_deprecate', 'memory_feedback', 'memory_recall']);
for (const t of tools) {
  assert.equal(t.inputSchema.type, 'object', t.name);
  assert.equal(t.outputSchema?.type, 'object', t.name);
}

const fact = 'The staging database moved to the Helsinki data centre on Tuesday.';
const committed = await client.callTool({
  name: 'memory_commit', arguments: { content: fact, namespace: ns } });
assert.ok(!committed.isError, JSON.stringify(committed));
assert.equal(committed.structuredContent.status, 'ok');

// Distillation runs in the background: poll recall until a distilled memory answers.
let found;
const deadline = Date.now() + 30000;
while (!found && Date.now() < deadline) {
  const recalled = await client.callTool({
    name: 'memory_recall',
    arguments: { query: 'staging database Helsinki', namespace: ns, explain: true } });
  assert.ok(!recalled.isError, JSON.stringify(recalled));
  found = (recalled.structuredContent.results ?? []).find(
    (r) => r.category === 'distilled' && r.content.includes('Helsinki'));
  if (!found) await new Promise((r) => setTimeout(r, 100));
}
assert.ok(found, 'the committed fact became a recallable memory');
assert.equal(typeof found.score, 'number');
assert.equal(found.explain.source, 'namespace');

const useful = await client.callTool({
  name: 'memory_feedback', arguments: { memory_id: found.id, feedback: 'useful' } });
assert.ok(!useful.isError, JSON.stringify(useful));

// A tool refused by the route it calls is a tool error, not a protocol error.
const bad = await client.callTool({ name: 'memory_correct', arguments: { memory_id: found.id } });
assert.equal(bad.isError, true);

const { resources } = await client.listResources();
assert.ok(resources.some((r) => r.uri === 'tamri://stats'));
const stats = await client.readResource({ uri: 'tamri://stats' });
assert.equal(typeof JSON.parse(stats.contents[0].text), 'object');
const memory = await client.readResource({ uri: `memory://${found.id}` });
assert.equal(JSON.parse(memory.contents[0].text).memory_id, found.id);

await transport.terminateSession();
await client.close();
console.log('mcp journey ok');
