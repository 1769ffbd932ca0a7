// Runs server scenarios of the conformance suite one after another in this one Node.js process:
//   node scenarios.mjs URL SCENARIO...
// Each is the suite's own `server --url URL --scenario SCENARIO`, its output as the suite writes
// it, then a line "scenario SCENARIO exit CODE" with the status the suite would have exited with.
// Loading the suite costs a Node.js process two seconds of processor time; the scenarios cost
// little beside it.
const [url, ...scenarios] = process.argv.slice(2);
const entry = new URL("node_modules/@modelcontextprotocol/conformance/dist/index.js", import.meta.url);
const exit = process.exit;
let run = 0;
for (const scenario of scenarios) {
  const code = await new Promise((done) => {
    // The suite reads its command line when its module is evaluated and ends with process.exit;
    // a query of its own makes the module evaluated again for each scenario.
    process.argv = [process.argv[0], entry.pathname, "server", "--url", url, "--scenario", scenario];
    process.exit = (status) => done(status ?? 0);
    import(`${entry.href}?run=${++run}`).catch((error) => {
      console.error(error);
      done(1);
    });
  });
  process.exit = exit;
  console.log(`scenario ${scenario} exit ${code}`);
}
// What a scenario left open (a client's connection) would keep the process alive.
process.exit(0);
