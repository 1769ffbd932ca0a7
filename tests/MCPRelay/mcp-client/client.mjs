// Drives sorvex-mcp (the path in argv[2]) with the official MCP TypeScript SDK client over its
// stdio transport: connect (initialize), list the tools, ping, close. Prints one JSON line.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const relay = process.argv[2];
const giveUp = setTimeout(() => {
  console.error("no answer within 60 s");
  process.exit(3);
}, 60_000);

const transport = new StdioClientTransport({ command: relay, args: [], env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "sorvex-sdk-test", version: "0.0.1" });
await client.connect(transport);
const listed = await client.listTools();
await client.ping();
console.log(
  JSON.stringify({
    server: client.getServerVersion(),
    capabilities: client.getServerCapabilities(),
    tools: listed.tools.map((tool) => tool.name),
  }),
);
await client.close();
clearTimeout(giveUp);
