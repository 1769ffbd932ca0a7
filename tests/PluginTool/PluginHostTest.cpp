// The Python plugin host on its own, driven the way the file manager drives it: the parts of the
// protocol that `sorvex-plugin run` never uses (cancellation, SIGINT, several commands at once).
#include <gtest/gtest.h>

#include "PluginToolSupport.h"

namespace sorvex::testing::plugintool {
namespace {

// The barrier for two makes `poll` and `spin` wait for each other, so both must be running before
// either goes on. If the host ran commands one by one, the first would wait out its 20 s and fail
// with another error than "Cancelled". `poll` looks at the cancel flag every 10 ms and `spin`
// never does. `echo` needs the third of the driver's three workers.
constexpr std::string_view kPlugin = R"(import sorvex, threading, time
both_running = threading.Barrier(2, timeout=20)

@sorvex.command("poll")
def poll(ctx):
    both_running.wait()
    while True:
        ctx.check_cancelled()
        time.sleep(0.01)

@sorvex.command("spin")
def spin(ctx):
    both_running.wait()
    while True:
        pass

@sorvex.command("echo")
def echo(ctx):
    return {"selection": [e.name for e in ctx.selection], "cwd": ctx.active.cwd, "settings": dict(sorvex.settings)}
)";

// Prints every answer it receives as one JSON line.
constexpr std::string_view kDriver = R"(import json, signal, subprocess, sys
host, folder = sys.argv[1], sys.argv[2]
p = subprocess.Popen([sys.executable, "-I", "-B", "-u", host, "--plugin-dir", folder, "--max-workers", "3"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def send(message):
    p.stdin.write((json.dumps(message) + "\n").encode())
    p.stdin.flush()
def answer():
    print(json.dumps(json.loads(p.stdout.readline()), sort_keys=True), flush=True)
send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"capabilities": {"experimental": {"sorvex": {"settings": {"g": "hi"}}}}}})
answer()
send({"jsonrpc": "2.0", "id": 2, "method": "commands/execute", "params": {"command": "poll"}})
send({"jsonrpc": "2.0", "id": 3, "method": "commands/execute", "params": {"command": "spin"}})
send({"jsonrpc": "2.0", "id": 4, "method": "commands/execute", "params": {"command": "echo", "selection": [{"name": "a.txt"}], "panels": {"active": {"cwd": "/w"}}}})
answer()
send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 2, "reason": "user"}})
answer()
send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 3, "reason": "user"}})
send({"jsonrpc": "2.0", "id": 7, "method": "ping", "params": {}})
p.stdout.readline()  # messages are handled in order: the cancellation has been seen
p.send_signal(signal.SIGINT)
answer()
send({"jsonrpc": "2.0", "id": 5, "method": "nope", "params": {}})
answer()
send({"jsonrpc": "2.0", "id": 6, "method": "commands/execute", "params": {"command": "missing"}})
answer()
send({"jsonrpc": "2.0", "method": "shutdown", "params": {}})
print("exit", p.wait(timeout=20))
)";

// The shell runs the driver, the driver runs the host, and the test sees only what the driver
// prints. An exception in the driver, such as a host that has not ended 20 s after "shutdown",
// gives a status other than 0.
TEST(PluginHostTest, CommandsRunSideBySideAndCanBeCancelled) {
  TempDir dir;
  dir.write("plugin/main.py", kPlugin);
  dir.write("driver.py", kDriver);
  auto host = sourcePath("SorvexCore/Resources/Scripting/sorvex_plugin_host.py");
  auto run = runShell("python3 " + shellEscape((dir / "driver.py").native()) +
                      " " + shellEscape(host.native()) + " " + shellEscape((dir / "plugin").native()));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto answers = lines(run.out);
  // Six answers and the exit line. The reply to "ping" is read by the driver but not printed.
  ASSERT_EQ(answers.size(), 7u) << run.out << run.err;
  // The driver sorts the keys, so whole lines can be compared. The command names come sorted too,
  // though the plugin declares `poll` first.
  EXPECT_EQ(answers[0],
            R"({"id": 1, "jsonrpc": "2.0", "result": {"capabilities": {"experimental": {"sorvex": {"commands": ["echo", "poll", "spin"], "protocol": 1}}}, "protocolVersion": "2025-06-18", "serverInfo": {"name": "sorvex_plugin_host", "version": "1"}}})");
  // The last command sent is answered first, since the other two still hold their workers.
  EXPECT_EQ(answers[1], R"({"id": 4, "jsonrpc": "2.0", "result": {"cwd": "/w", "selection": ["a.txt"], "settings": {"g": "hi"}}})");
  EXPECT_EQ(answers[2], R"({"error": {"code": -32800, "message": "Cancelled"}, "id": 2, "jsonrpc": "2.0"})");
  // A command that never looks at the flag is interrupted on SIGINT.
  EXPECT_EQ(answers[3], R"({"error": {"code": -32800, "message": "Cancelled"}, "id": 3, "jsonrpc": "2.0"})");
  // The host still answers after SIGINT: the signal ended the command, not the host.
  EXPECT_EQ(answers[4], R"({"error": {"code": -32601, "message": "Method not found: nope"}, "id": 5, "jsonrpc": "2.0"})");
  // An unknown command shares its code with an unknown method, so only the message tells them
  // apart.
  EXPECT_EQ(answers[5],
            R"({"error": {"code": -32601, "message": "no @sorvex.command(\"missing\") in main.py"}, "id": 6, "jsonrpc": "2.0"})");
  // "shutdown" has no id and gets no answer, so the host's exit status is the only sign of it.
  EXPECT_EQ(answers[6], "exit 0");
}

}  // namespace
}  // namespace sorvex::testing::plugintool
