// Drives sorvex-mcp (argv[2]) with the official MCP TypeScript SDK client and calls one tool of
// each family against the agent test host; argv[3] is the left panel's folder, which holds
// "notes.txt". Prints one JSON line with what came back.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [relay, left] = process.argv.slice(2);
const giveUp = setTimeout(() => {
  console.error("no answer within 90 s");
  process.exit(3);
}, 90_000);

const transport = new StdioClientTransport({ command: relay, args: [], env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "sorvex-sdk-test", version: "0.0.1" });
await client.connect(transport);

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name}: ${result.content[0].text}`);
  return result;
}

const state = (await call("get_state", {})).structuredContent;
const listing = (await call("list_panel", { path: left })).structuredContent;

const notes = `${left}/notes.txt`;
let text = "";
let offset = 0;
let windows = 0;
for (let eof = false; !eof; windows++) {
  const chunk = (await call("read_text", { path: notes, offset, max_bytes: 7 })).structuredContent;
  text += chunk.text;
  offset = chunk.next_offset;
  eof = chunk.eof;
}
const found = (await call("search_files", { mask: "*.txt" })).structuredContent;
const copied = (await call("copy_files", { paths: ["notes.txt"] })).structuredContent;
const shell = await call("run_shell", { command: "echo hi" });

console.log(
  JSON.stringify({
    activeSide: state.active_side,
    listed: listing.entries.map((entry) => entry.name),
    readWhole: text === readFileSync(notes, "utf8"),
    windows,
    found: found.matches.map((match) => match.name),
    copied,
    shell: { exit: shell.structuredContent.exit_code, output: shell.structuredContent.output, text: shell.content[0].text },
  }),
);
await client.close();
clearTimeout(giveUp);
