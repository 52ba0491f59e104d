// The reference client's side of bench/mcp/run: the SDK's Client over its
// stdio or streamable HTTP transport, timed like mcp_bench.
//
//   node sdk_client.mjs PEERS_DIR latency stdio NODE EVERYTHING_JS CALLS LISTS
//   node sdk_client.mjs PEERS_DIR latency http URL CALLS LISTS
//   node sdk_client.mjs PEERS_DIR rss URL CLIENTS
//
// Prints one JSON object on standard output.
const [peers, mode, ...rest] = process.argv.slice(2);
const sdk = `${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm/client`;
const { Client } = await import(`${sdk}/index.js`);
const { StdioClientTransport } = await import(`${sdk}/stdio.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/streamableHttp.js`);

function percentiles(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { p50_us: at(0.5), p99_us: at(0.99) };
}

async function timed(n, op) {
  const samples = [];
  for (let i = 0; i < n; i++) {
    const start = process.hrtime.bigint();
    await op();
    samples.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  return percentiles(samples);
}

async function connect(transport) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

if (mode === 'latency') {
  const [kind, ...args] = rest;
  let transport, calls, lists;
  if (kind === 'stdio') {
    const [node, everything] = args;
    [calls, lists] = args.slice(2).map(Number);
    transport = new StdioClientTransport({ command: node, args: [everything, 'stdio'], stderr: 'ignore' });
  } else {
    transport = new StreamableHTTPClientTransport(new URL(args[0]));
    [calls, lists] = args.slice(1).map(Number);
  }
  const client = await connect(transport);
  const echo = () => client.callTool({ name: 'echo', arguments: { message: 'hi' } });
  const list = () => client.listTools();
  for (let i = 0; i < 50; i++) { await echo(); await list(); }
  const out = { echo: await timed(calls, echo), list: await timed(lists, list) };
  await client.close();
  console.log(JSON.stringify(out));
} else if (mode === 'rss') {
  const [url, n] = [rest[0], Number(rest[1])];
  const kept = [];
  global.gc?.();
  const before = process.memoryUsage().rss;
  for (let i = 0; i < n; i++) {
    const client = await connect(new StreamableHTTPClientTransport(new URL(url)));
    kept.push({ client, tools: (await client.listTools()).tools });
  }
  global.gc?.();
  const after = process.memoryUsage().rss;
  console.log(JSON.stringify({ rss_per_connection_kb: (after - before) / 1024 / n }));
  for (const { client } of kept) await client.close();
} else {
  console.error('usage: sdk_client.mjs PEERS_DIR latency|rss ...');
  process.exit(2);
}
