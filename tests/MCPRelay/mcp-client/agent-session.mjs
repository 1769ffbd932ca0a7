// Drives the real MCP server (agent-test-host) through sorvex-mcp with the official SDK client:
// argv[2] is sorvex-mcp, argv[3] the socket of a plain host, argv[4] that of a read-only host with
// hidden folders. Prints one JSON line with what each session saw.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [relay, plainSocket, readOnlySocket] = process.argv.slice(2);
const giveUp = setTimeout(() => {
  console.error("no answer within 60 s");
  process.exit(3);
}, 60_000);

async function connect(socket) {
  const env = { ...process.env, SORVEX_MCP_SOCKET: socket, SORVEX_MCP_NO_LAUNCH: "1" };
  const transport = new StdioClientTransport({ command: relay, args: [], env, stderr: "inherit" });
  const client = new Client({ name: "sorvex-sdk-test", version: "0.0.1" });
  await client.connect(transport);
  return client;
}

// A request's error code, or "none" when it succeeded.
async function errorCode(promise) {
  try {
    await promise;
    return "none";
  } catch (error) {
    return error.code ?? String(error);
  }
}

const firstText = (result) => result.content.find((item) => item.type === "text")?.text;

const plain = await connect(plainSocket);
const tools = await plain.listTools();
const resources = await plain.listResources();
const state = JSON.parse((await plain.readResource({ uri: "sorvex://state" })).contents[0].text);
const call = await plain.callTool({ name: "get_state", arguments: { max_entries: 3 } });
const activity = JSON.parse((await plain.readResource({ uri: "sorvex://activity" })).contents[0].text);
const prompts = await plain.listPrompts();
const prompt = await plain.getPrompt({ name: prompts.prompts[0].name, arguments: {} });
const badSide = await plain.callTool({ name: "list_panel", arguments: { side: "middle" } });
const upperCaseURI = await errorCode(plain.readResource({ uri: "sorvex://STATE" }));
const ping = await plain.ping();
const plainReport = {
  instructions: plain.getInstructions(),
  tools: tools.tools.map((tool) => tool.name),
  resources: resources.resources.map((resource) => resource.uri),
  state,
  call: { isError: call.isError, text: firstText(call) },
  activity: activity.activity,
  prompts: prompts.prompts.map((prompt) => prompt.name),
  promptMessages: prompt.messages.length,
  badSide: { isError: badSide.isError, text: firstText(badSide) },
  upperCaseURI,
  ping,
};
await plain.close();

const readOnly = await connect(readOnlySocket);
const refused = await readOnly.callTool({ name: "copy_files", arguments: { paths: ["a.txt"], to: "/tmp" } });
const readOnlyReport = {
  instructions: readOnly.getInstructions(),
  copy: { isError: refused.isError, text: firstText(refused) },
};
await readOnly.close();

console.log(JSON.stringify({ plain: plainReport, readOnly: readOnlyReport }));
clearTimeout(giveUp);
