/*
 * Runs the built sorvex-plugin's `run` command on small sh, Python and MCP plugins and checks its
 * exit status, its two output streams and that no process stays behind. A test writes a plugin
 * into a temporary folder through the fixture, runs the tool from the fixture's work folder and
 * compares the transcript. What a plugin received is seen through its result, into which it copies
 * its environment, its request and the host's replies. The plugin records its process id in
 * $PIDFILE before it does anything else, and the checks after the run read it from there. A run
 * ends with status 0 for a result, 1 for an error and 3 for a time-out.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "PluginToolSupport.h"
#include "Support/RunLeftovers.h"

namespace sorvex::testing::plugintool {
namespace {

// A process plugin in sh: answers "initialize", runs the shell function `execute` for
// "commands/execute" and ends on "shutdown" or at the end of its input. It writes its process id
// to $PIDFILE first, then runs `prelude`. (The host writes "/" as "\/" in its lines.)
std::string shellPlugin(const std::string& execute, const std::string& prelude = "") {
  // "$*" is saved outside `execute`, because inside the function it would mean the function's own
  // arguments. The ":" keeps the function valid when `execute` is empty, as a shell function needs
  // at least one command. sed finds the id only at the very start of the line: `{"id":2,...` gives
  // 2. `execute` runs in the same shell as the loop, so it can use $id and $line, can read the
  // host's replies from standard input, and ends the whole plugin when it calls exit.
  return "#!/bin/sh\n"
         "echo $$ > \"$PIDFILE\"\n" + prelude +
         "args=\"$*\"\n"
         "execute() {\n" + execute + "\n:\n}\n"
         "while IFS= read -r line; do\n"
         "  id=$(printf '%s\\n' \"$line\" | sed -n 's/^{\"id\":\\([0-9][0-9]*\\),.*/\\1/p')\n"
         "  case \"$line\" in\n"
         "    *'\"method\":\"initialize\"'*) printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"server\":\"sh\"}}\\n' \"$id\" ;;\n"
         "    *'\"method\":\"commands\\/execute\"'*) execute ;;\n"
         "    *'\"method\":\"shutdown\"'*) exit 0 ;;\n"
         "  esac\n"
         "done\n";
}

// The order of the members matters: `env` is built from `dir` and `marker`, and `work` from `dir`,
// so those must be declared first. `dir` is also destroyed after everything that names paths in
// it.
class RunTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Every process of the test's runs carries it in its environment, however far a run got.
  const std::string marker = runMarker(0);
  // These variables are set for sorvex-plugin itself, and the plugin inherits them from it. A test
  // may add more through `env.extra` before it calls `tool`.
  ToolEnvironment env{dir.mkdir("home"), dir.mkdir("tmp"),
                      {{"PIDFILE", (dir / "plugin.pid").native()}, {kMarkVariable, marker}}};
  fs::path work = dir.mkdir("work");  // the runner's current folder

  // Relative names in `--select` and in a plugin's writes are resolved against `work`, since the
  // tool is started there.
  ToolRun tool(const std::vector<std::string>& args, const std::string& redirect = "") {
    return runTool(args, work, env, redirect);
  }

  // Nothing of the run is left once the program has ended, whatever the ending, and whether or not
  // a time-out came before the plugin had started.
  void expectPluginGone() {
    // `readPID` gives 0 when the file is missing or empty. That must not reach `processGone`: kill
    // with id 0 addresses the test's own process group, so it would succeed until the 30 s are
    // over and the check would fail.
    if (pid_t pid = readPID(dir / "plugin.pid"); pid > 0) {
      EXPECT_TRUE(processGone(pid)) << "plugin process " << pid << " is still there";
    }
    // The process id covers the plugin alone; the marker also finds what the plugin started.
    EXPECT_TRUE(noneLeft({}, marker)) << "a process of the run is still there";
  }

  // `extraManifest` is pasted in just before the closing brace, so it has to start with a comma.
  // Each call writes the same folder again, so a test with several plugins must run one before it
  // makes the next.
  fs::path processPlugin(const std::string& execute, const std::string& extraManifest = "",
                         const std::string& prelude = "") {
    dir.write("proc/plugin.json", R"({"id": "proc", "name": "Proc", "version": "1.0", "kind": "process",
        "entry": "run.sh", "args": ["first arg"], "env": {"EXTRA": "from-manifest"},
        "commands": [{"id": "go", "title": "Go"}, {"id": "other", "title": "Other"}])" + extraManifest + "}");
    makeExecutable(dir.write("proc/run.sh", shellPlugin(execute, prelude)));
    return dir / "proc";
  }

  // `new` runs only on the first call; later calls replace main.py and keep the manifest, with its
  // command "hello" and its setting "greeting". The check inside is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  fs::path pythonPlugin(const std::string& mainPy) {
    if (!fs::exists(dir / "py")) {
      EXPECT_EQ(runTool({"new", "Py Test", "--id", "py"}, dir.path(), env).status, 0);
    }
    // The process id is written before the test's own code runs, so even a main.py that fails
    // while loading leaves it for `expectPluginGone`. The test's code can use `os` and `sorvex`
    // without importing them.
    dir.write("py/main.py", "import os\nimport sorvex\nopen(os.environ['PIDFILE'], 'w').write(str(os.getpid()))\n" + mainPy);
    return dir / "py";
  }
};

// MARK: - Process plugins

TEST_F(RunTest, ProcessPluginTranscriptEnvironmentAndHostCalls) {
  // The selection will hold a file of 2 bytes, a folder and a name that does not exist, one for
  // each way an entry can be filled in.
  dir.write("work/b.txt", "bb");
  dir.mkdir("work/folder");
  // After each message with an id the plugin reads one line, the host's reply, and later pastes it
  // unquoted into its result, where it becomes a JSON value. The notifications get no reply, so a
  // read after one of them would block. $line still holds the "commands/execute" request, because
  // the replies go to other variables.
  fs::path plugin = processPlugin(R"sh(
    echo "plugin stderr line" >&2
    printf '%s\n' 'this is not json'
    printf '{"jsonrpc":"2.0","method":"sorvex/progress","params":{"fraction":0.425,"detail":"copying"}}\n'
    printf '{"jsonrpc":"2.0","method":"job.update","params":{"detail":"no fraction"}}\n'
    printf '{"jsonrpc":"2.0","method":"log","params":{"message":"noted"}}\n'
    printf '{"jsonrpc":"2.0","method":"sorvex/notify","params":{"text":"toast"}}\n'
    printf '{"jsonrpc":"2.0","method":"custom/thing","params":{"_meta":{"a":1},"url":"a/b"}}\n'
    printf '{"jsonrpc":"2.0","id":"w1","method":"sorvex/files/write","params":{"path":"notes.txt","text":"h\303\251llo","_meta":{"x":1}}}\n'
    IFS= read -r write
    printf '{"jsonrpc":"2.0","id":"s1","method":"sorvex/panels","params":{}}\n'
    IFS= read -r refused
    printf '{"jsonrpc":"2.0","id":"p1","method":"sorvex/progress","params":{}}\n'
    IFS= read -r progress
    printf '{"jsonrpc":"2.0","id":"g1","method":"ping","params":{}}\n'
    IFS= read -r ping
    printf '{"jsonrpc":"2.0","id":%s,"result":{"write":%s,"refused":%s,"progress":%s,"ping":%s,"request":%s,"args":"%s","env":{"sorvex":"%s","id":"%s","dir":"%s","data":"%s","extra":"%s","cwd":"%s"}}}\n' \
      "$id" "$write" "$refused" "$progress" "$ping" "$line" "$args" "$SORVEX" "$SORVEX_PLUGIN_ID" "$SORVEX_PLUGIN_DIR" "$SORVEX_PLUGIN_DATA" "$EXTRA" "$(pwd)"
  )sh");
  // "~" has to be resolved by the tool against the controlled home. The shell that starts the tool
  // has another HOME, so an expansion there would give a different path from the one expected
  // below.
  auto run = tool({"run", plugin.native(), "--select", "b.txt", "--select", "folder", "--select", "~/missing.JPG"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  expectPluginGone();

  auto out = lines(run.out);
  ASSERT_GE(out.size(), 14u) << run.out;
  EXPECT_EQ(out[0], "→ initialize");
  EXPECT_EQ(out[1], "← {\"server\":\"sh\"}");
  EXPECT_EQ(out[2], "→ commands/execute go (3 selected)");
  // 0.425 is 42.5 percent and is shown as 42, not 43.
  EXPECT_EQ(out[3], "[progress] 42% copying");
  EXPECT_EQ(out[4], "[progress] no fraction");
  EXPECT_EQ(out[5], "[log info] noted");
  // A log message without a level counts as "info".
  EXPECT_EQ(out[6], "[notify] toast");
  EXPECT_EQ(out[7], "[notification] custom/thing {\"_meta\":{\"a\":1},\"url\":\"a/b\"}");
  // "_meta" is left out when a request is shown, while the notification in the line before keeps
  // it.
  EXPECT_EQ(out[8], "[host] sorvex/files/write {\"path\":\"notes.txt\",\"text\":\"héllo\"}");
  // The size counts bytes, not characters: "héllo" has five characters, but é takes two bytes in
  // UTF-8 (\303\251), which makes 6.
  EXPECT_EQ(out[9], "[would write] notes.txt (6 bytes); pass --allow-writes to write");
  EXPECT_EQ(out[10], "[host] sorvex/panels {}");
  EXPECT_EQ(out[11], "[host] sorvex/progress {}");
  EXPECT_EQ(out[12], "[host] ping {}");
  ASSERT_TRUE(out[13].starts_with("← result {")) << out[13];
  // Nothing else may be in the transcript: the plugin's standard error and its line that is not
  // JSON belong to the runner's standard error.
  EXPECT_EQ(out.size(), 14u);
  EXPECT_FALSE(fs::exists(work / "notes.txt"));

  EXPECT_TRUE(contains(run.err, "plugin stderr line\n"));
  EXPECT_TRUE(contains(run.err, "[stdout, not JSON-RPC] this is not json\n"));

  auto result = nlohmann::json::parse(out[13].substr(std::string("← result ").size()));
  // A write that was not carried out is still answered as a success, and only "dry_run" tells the
  // plugin so.
  EXPECT_EQ(result["write"]["result"], (nlohmann::json{{"path", "notes.txt"}, {"dry_run", true}}));
  EXPECT_EQ(result["refused"]["error"]["code"], -32001);
  EXPECT_EQ(result["refused"]["error"]["message"], "sorvex/panels is not available in sorvex-plugin run (it needs the app)");
  // The method that was shown as progress when it came without an id is refused when it comes as a
  // request.
  EXPECT_EQ(result["progress"]["error"]["message"], "sorvex/progress is not available in sorvex-plugin run (it needs the app)");
  EXPECT_EQ(result["ping"]["result"], nlohmann::json::object());

  const auto& params = result["request"]["params"];
  EXPECT_EQ(result["request"]["method"], "commands/execute");
  EXPECT_EQ(params["command"], "go");
  // The full id is made of "plugin", the manifest's id and the command's id: plugin.proc.go.
  EXPECT_EQ(params["id"], "plugin.proc.go");
  EXPECT_EQ(params["trigger"], "user");
  EXPECT_EQ(params["settings"], nlohmann::json::object());
  // Both panels stand in the runner's current folder; only the side differs.
  EXPECT_EQ(params["panels"]["active"], (nlohmann::json{{"side", "left"}, {"cwd", work.native()}, {"is_virtual", false}}));
  EXPECT_EQ(params["panels"]["other"], (nlohmann::json{{"side", "right"}, {"cwd", work.native()}, {"is_virtual", false}}));
  ASSERT_EQ(params["selection"].size(), 3u);
  const auto& file = params["selection"][0];
  EXPECT_EQ(file["path"], (work / "b.txt").native());
  EXPECT_EQ(file["name"], "b.txt");
  EXPECT_EQ(file["is_dir"], false);
  EXPECT_EQ(file["is_marked"], true);
  EXPECT_EQ(file["kind"], "text");
  EXPECT_EQ(file["ext"], "txt");
  EXPECT_EQ(file["size"], 2);
  EXPECT_TRUE(file["modified"].is_number());
  // The cursor is the first selected entry, repeated in full.
  EXPECT_EQ(params["cursor"], file);
  const auto& folder = params["selection"][1];
  EXPECT_EQ(folder["kind"], "directory");
  EXPECT_EQ(folder["ext"], "");
  EXPECT_EQ(folder["is_dir"], true);
  EXPECT_TRUE(folder["size"].is_null());
  // The kind follows from the extension alone, whatever its case, so a file that does not exist is
  // still an "image". Its size and time are null, as they could only come from the disk.
  const auto& missing = params["selection"][2];
  EXPECT_EQ(missing["path"], (env.home / "missing.JPG").native());
  EXPECT_EQ(missing["kind"], "image");
  EXPECT_EQ(missing["ext"], "JPG");
  EXPECT_TRUE(missing["size"].is_null());
  EXPECT_TRUE(missing["modified"].is_null());

  // The environment: the manifest's "args" but not its "env"; the data folder is private.
  const auto& seen = result["env"];
  EXPECT_EQ(result["args"], "first arg");
  EXPECT_EQ(seen["sorvex"], "1");
  EXPECT_EQ(seen["id"], "proc");
  EXPECT_EQ(seen["dir"], plugin.native());
  EXPECT_EQ(seen["cwd"], plugin.native());
  EXPECT_EQ(seen["extra"], "");
  fs::path data = seen["data"].get<std::string>();
  EXPECT_EQ(data.filename(), "sorvex-plugin-run-proc");
  // The data folder lies under a folder named after the user's id in the temporary folder, for
  // example sorvex-1000 for user 1000.
  EXPECT_EQ(data.parent_path(), env.temporary / ("sorvex-" + std::to_string(::getuid())));
  struct stat info {};
  // lstat does not follow links, so a symbolic link to a folder would fail the check below.
  ASSERT_EQ(::lstat(data.parent_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // Only the owner may enter the folder, whatever the umask of the test.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(data));  // the runner only names it
}

TEST_F(RunTest, AllowWritesReplacesTheFileAtomically) {
  // Three writes: one that can be done, one into a folder that does not exist, and one without
  // "text". They use the name "files.write", which the runner takes as well as
  // "sorvex/files/write".
  fs::path plugin = processPlugin(R"sh(
    printf '{"jsonrpc":"2.0","id":"w1","method":"files.write","params":{"path":"notes.txt","text":"new text"}}\n'
    IFS= read -r write
    printf '{"jsonrpc":"2.0","id":"w2","method":"files.write","params":{"path":"no/such/folder/x.txt","text":"x"}}\n'
    IFS= read -r failed
    printf '{"jsonrpc":"2.0","id":"w3","method":"files.write","params":{"path":"kept.txt"}}\n'
    IFS= read -r partial
    printf '{"jsonrpc":"2.0","id":%s,"result":{"write":%s,"failed":%s,"partial":%s}}\n' "$id" "$write" "$failed" "$partial"
  )sh");
  fs::path notes = dir.write("work/notes.txt", "old text");
  // Mode 0600 is set by hand so that the check after the run can tell a kept mode from a default
  // one.
  fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);
  struct stat before {};
  ::stat(notes.c_str(), &before);

  auto run = tool({"run", plugin.native(), "--allow-writes"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(readFile(notes), "new text");
  struct stat after {};
  ::stat(notes.c_str(), &after);
  // The new file is made while the old one still exists, so the two cannot share an inode number.
  // Equal numbers would mean that the old file was opened and overwritten.
  EXPECT_NE(before.st_ino, after.st_ino) << "written in place instead of replaced";
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_FALSE(contains(run.out, "[would write] notes.txt"));
  // Without "text" nothing is written even with --allow-writes; the request is handled as a dry
  // run of 0 bytes, so an incomplete request cannot empty a file.
  EXPECT_TRUE(contains(run.out, "[would write] kept.txt (0 bytes); pass --allow-writes to write\n"));
  EXPECT_FALSE(fs::exists(work / "kept.txt"));

  auto result = jsonAfter(run.out, "← result ");
  ASSERT_TRUE(result && result->is_object()) << run.out;
  EXPECT_EQ((*result)["write"]["result"], (nlohmann::json{{"path", "notes.txt"}}));
  // A write the system refuses goes back to the plugin as an error with the system's message. The
  // run goes on and still ends with status 0.
  EXPECT_EQ((*result)["failed"]["error"]["code"], -32001);
  EXPECT_TRUE(contains((*result)["failed"]["error"]["message"].get<std::string>(), "No such file or directory"));
  EXPECT_EQ((*result)["partial"]["result"], (nlohmann::json{{"path", "kept.txt"}, {"dry_run", true}}));
  expectPluginGone();
}

TEST_F(RunTest, CommandChoice) {
  // The result is null, which is a valid answer and ends the run with status 0.
  fs::path plugin = processPlugin(R"sh(
    printf '{"jsonrpc":"2.0","id":%s,"result":null}\n' "$id"
  )sh");
  auto other = tool({"run", plugin.native(), "--command", "other"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_TRUE(contains(other.out, "→ commands/execute other (0 selected)\n← result null\n"));

  // An unknown id falls back to the first command; "--command" takes "--select" as its value.
  auto unknown = tool({"run", plugin.native(), "--command", "nope"});
  EXPECT_TRUE(contains(unknown.out, "→ commands/execute go (0 selected)\n"));
  // "--select" is taken as the command's id, which is unknown, so "go" runs. The "a.txt" left over
  // is not taken as a selected file: the count stays 0.
  auto swallowed = tool({"run", plugin.native(), "--command", "--select", "a.txt"});
  EXPECT_TRUE(contains(swallowed.out, "→ commands/execute go (0 selected)\n"));
  expectPluginGone();
}

TEST_F(RunTest, ErrorReplyEndsWithStatus1) {
  fs::path plugin = processPlugin(R"sh(
    printf '{"jsonrpc":"2.0","id":%s,"error":{"code":5,"message":"bad input"}}\n' "$id"
  )sh");
  // The plugin works as it should here and only its answer is an error, yet the status is the same
  // 1 as for a plugin that crashed.
  auto run = tool({"run", plugin.native()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.ends_with("→ commands/execute go (0 selected)\n← error 5: bad input\n")) << run.out;
  expectPluginGone();
}

TEST_F(RunTest, ManifestWithoutCommands) {
  dir.write("none/plugin.json", R"({"id": "none", "name": "None", "version": "1.0", "kind": "process", "entry": "run.sh"})");
  makeExecutable(dir.write("none/run.sh", shellPlugin("")));
  // The plugin is started and initialized before the command is looked up, so the message comes
  // after the first exchange.
  auto run = tool({"run", (dir / "none").native(), "--command", "go"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "→ initialize\n← {\"server\":\"sh\"}\nthe manifest has no command go\n");
  auto bare = tool({"run", (dir / "none").native()});
  // With no --command there is no id to name, and the line ends in a blank.
  EXPECT_TRUE(bare.out.ends_with("\nthe manifest has no command \n"));
  expectPluginGone();
}

TEST_F(RunTest, ValidationErrorsStopTheRun) {
  // "version", "entry" and "commands" are left out: the first two are errors, the last only a
  // warning.
  dir.write("broken/plugin.json", R"({"id": "broken", "name": "Broken", "kind": "process"})");
  auto run = tool({"run", (dir / "broken").native()});
  EXPECT_EQ(run.status, 1);
  // Warnings go to standard output and errors to standard error. "→ initialize" is missing because
  // the plugin is not started at all.
  EXPECT_EQ(run.out, "warning: commands: the plugin declares no commands, so nothing can start it\n");
  EXPECT_EQ(run.err, "error: version: is required\nerror: entry: is required\nsorvex-plugin: fix the errors first\n");
}

// MARK: - Plugins that misbehave

TEST_F(RunTest, PluginThatCrashesMidRequest) {
  fs::path plugin = processPlugin("    exit 3");
  auto run = tool({"run", plugin.native()});
  EXPECT_EQ(run.status, 1);
  // No reply can come from a plugin that has ended, so the runner closes the open request itself
  // with -32099 and the name from the manifest.
  EXPECT_TRUE(run.out.ends_with("→ commands/execute go (0 selected)\n← error -32099: Proc stopped.\n")) << run.out;
  EXPECT_TRUE(contains(run.err, "[exit] status 3\n")) << run.err;
  expectPluginGone();
}

TEST_F(RunTest, PluginThatExitsBeforeInitialize) {
  dir.write("early/plugin.json", R"({"id": "early", "name": "Early", "version": "1.0", "kind": "process",
      "entry": "run.sh", "commands": [{"id": "go", "title": "Go"}]})");
  // It reads the request before it exits, so the request is under way whatever the machine's load.
  makeExecutable(dir.write("early/run.sh", "#!/bin/sh\necho $$ > \"$PIDFILE\"\nread request\nexit 7\n"));
  auto run = tool({"run", (dir / "early").native()});
  EXPECT_EQ(run.status, 1);
  // A plugin lost during "initialize" gets a line of its own instead of "← error", and no command
  // is sent.
  EXPECT_EQ(run.out, "→ initialize\ninitialize failed: Early stopped.\n");
  EXPECT_TRUE(contains(run.err, "[exit] status 7\n"));
  expectPluginGone();
}

TEST_F(RunTest, PluginThatNeverAnswersIsEndedByTheOverallTimeOut) {
  // It ignores SIGTERM from its start; once the command came, the end of its input too, so that only
  // SIGKILL ends it. Where the time-out finds it, before or after the command, is the machine's matter.
  fs::path plugin = processPlugin("    exec 0</dev/null\n    while :; do :; done", "", "trap '' TERM INT\n");
  auto run = tool({"run", plugin.native(), "--timeout", "5.9"});
  EXPECT_EQ(run.status, 3);
  EXPECT_TRUE(run.out.starts_with("→ initialize\n")) << run.out;
  // The fraction is cut off, not rounded: 5.9 counts as 5 s.
  EXPECT_TRUE(run.err.ends_with("sorvex-plugin: no result within 5 s\n")) << run.err;
  expectPluginGone();
}

TEST_F(RunTest, TimeOutValues) {
  // This plugin would answer "initialize" but sends no result for the command. With 0 or a
  // negative value the time is already up when the run starts.
  fs::path plugin = processPlugin("");
  auto zero = tool({"run", plugin.native(), "--timeout", "0"});
  EXPECT_EQ(zero.status, 3);
  EXPECT_TRUE(zero.err.ends_with("sorvex-plugin: no result within 0 s\n")) << zero.err;
  auto negative = tool({"run", plugin.native(), "--timeout", "-2.5"});
  EXPECT_EQ(negative.status, 3);
  // The value is cut towards zero, so -2.5 becomes -2 and not -3.
  EXPECT_TRUE(negative.err.ends_with("sorvex-plugin: no result within -2 s\n")) << negative.err;
  expectPluginGone();
}

TEST_F(RunTest, PluginThatFloodsItsOutput) {
  // The output never pauses, so a runner that read until nothing was left would never get to its
  // time-out.
  fs::path plugin = processPlugin("    while :; do echo 'noise that is not JSON-RPC'; done");
  // Standard error goes to a file, so the flood does not pass through the test's own pipe;
  // `run.err` holds none of it.
  auto run = tool({"run", plugin.native(), "--timeout", "5"}, "2>" + shellEscape((dir / "err.txt").native()));
  EXPECT_EQ(run.status, 3);
  std::string err = readFile(dir / "err.txt");
  EXPECT_TRUE(contains(err, "[stdout, not JSON-RPC] noise that is not JSON-RPC\n"));
  EXPECT_TRUE(err.ends_with("sorvex-plugin: no result within 5 s\n")) << err.substr(err.size() - 200);
  expectPluginGone();
}

TEST_F(RunTest, PluginThatSendsAnEndlessLine) {
  // 40,000,000 bytes without a line feed are more than the 32 MB a message may have. The run must
  // end because of the size, with status 1, and not because of the 20 s, which would give status
  // 3.
  fs::path plugin = processPlugin("    head -c 40000000 /dev/zero | tr '\\0' 'a'");
  auto run = tool({"run", plugin.native(), "--timeout", "20"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(run.out.ends_with("← error -32099: Proc stopped.\n")) << run.out;
  EXPECT_TRUE(contains(run.err, "sent a message larger than 32 MB")) << run.err;
  expectPluginGone();
}

// MARK: - Python plugins

TEST_F(RunTest, PythonPluginMadeByNew) {
  // The name "Hello There" becomes the folder and id "hello-there", and the new plugin has to run
  // without any change.
  ASSERT_EQ(runTool({"new", "Hello There"}, dir.path(), env).status, 0);
  dir.write("work/a.txt", "a");
  auto run = tool({"run", (dir / "hello-there").native(), "--select", "a.txt"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  auto out = lines(run.out);
  // The initialize request, its answer, the command and its result: an untouched plugin logs
  // nothing else to the transcript.
  ASSERT_EQ(out.size(), 4u) << run.out;
  EXPECT_EQ(out[0], "→ initialize");
  auto initialized = nlohmann::json::parse(out[1].substr(std::string("← ").size()));
  EXPECT_EQ(initialized["capabilities"]["experimental"]["sorvex"]["commands"], nlohmann::json::array({"hello"}));
  EXPECT_EQ(initialized["protocolVersion"], "2025-06-18");
  EXPECT_EQ(out[2], "→ commands/execute hello (1 selected)");
  EXPECT_EQ(out[3], "← result {\"message\":\"Hello! Selected: a.txt\"}");
  EXPECT_FALSE(contains(run.err, "sorvex-plugin:"));
}

TEST_F(RunTest, PythonPluginHostCalls) {
  // The plugin collects what each call returned and sends it all back as its result, so one run
  // checks both the transcript and the values Python sees.
  fs::path plugin = pythonPlugin(R"(
@sorvex.command("hello")
def hello(ctx):
    answers = {}
    answers["ask"] = sorvex.ask("Name?", "dflt")
    answers["confirm"] = sorvex.confirm("Sure?")
    answers["form"] = sorvex.form("Options", [
        {"key": "dark", "kind": "checkbox", "default": False},
        {"key": "a", "default": 2},
        {"key": "b", "default": "bee"},
        {"label": "no key"},
    ], {"a": 1})
    answers["bad_form"] = sorvex.form("", [{"key": "a", "default": 1}, 5], {"x": 1})
    answers["settings"] = sorvex.get_settings()
    answers["module_settings"] = dict(sorvex.settings)
    answers["state"] = sorvex.panel_state()
    answers["write"] = sorvex.write_file("out.txt", "hello")
    try:
        sorvex.call("panel.snapshot")
    except sorvex.HostError as error:
        answers["refused"] = [error.code, error.message]
    sorvex.message("Read me")
    sorvex.progress(0.5, "half")
    sorvex.log("careful", level="warning")
    sorvex.notify("done soon")
    print("printed text goes to standard error")
    answers["selection"] = [[e.name, e.kind, e.is_dir] for e in ctx.selection]
    answers["plugin"] = sorvex.plugin["id"]
    return answers
)");
  dir.write("work/B.txt", "b");
  dir.write("work/a.txt", "a");
  // An answer is split at its first "=" after the key: "=a=3=4" sets "a" to "3=4", a leading "="
  // being skipped. "value" answers `ask`, which has no key of its own. "dark=yes" turns into true
  // because the field is a checkbox, and the empty "b=" leaves the default "bee".
  auto run = tool({"run", plugin.native(), "--select", "a.txt", "--answer", "dark=yes", "--answer", "value=Bob",
                   "--answer", "b=", "--answer", "=a=3=4"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  expectPluginGone();

  EXPECT_TRUE(contains(run.out, "[host] ui.ask {\"default\":\"dflt\",\"prompt\":\"Name?\"}\n"));
  // No --answer was given for the question, and it is confirmed.
  EXPECT_TRUE(contains(run.out, "[confirm] Sure? → yes\n"));
  // "a" takes the answer, not its default 2 or the value 1 passed to the form. The field without a
  // key is dropped.
  EXPECT_TRUE(contains(run.out, "[form] Options → {\"a\":\"3=4\",\"b\":\"bee\",\"dark\":true}\n"));
  EXPECT_TRUE(contains(run.out, "[would write] out.txt (5 bytes); pass --allow-writes to write\n"));
  EXPECT_TRUE(contains(run.out, "[message] Read me\n"));
  EXPECT_TRUE(contains(run.out, "[progress] 50% half\n[log warning] careful\n[notify] done soon\n"));
  EXPECT_TRUE(contains(run.err, "printed text goes to standard error\n"));

  auto result = jsonAfter(run.out, "← result ");
  ASSERT_TRUE(result && result->is_object()) << run.out;
  EXPECT_EQ((*result)["ask"], "Bob");
  EXPECT_EQ((*result)["confirm"], true);
  EXPECT_EQ((*result)["form"], (nlohmann::json{{"dark", true}, {"a", "3=4"}, {"b", "bee"}}));
  // One field that is not an object (the 5) spoils the whole form. The values passed in come back
  // unchanged, and the default of "a" is not applied.
  EXPECT_EQ((*result)["bad_form"], (nlohmann::json{{"x", 1}}));
  EXPECT_TRUE(contains(run.out, "[form]  → {\"x\":1}\n"));
  // The setting comes from the manifest that `new` wrote, and is the same whether the plugin asks
  // the host or reads the module's copy.
  EXPECT_EQ((*result)["settings"], (nlohmann::json{{"greeting", "Hello"}}));
  EXPECT_EQ((*result)["module_settings"], (nlohmann::json{{"greeting", "Hello"}}));
  EXPECT_EQ((*result)["write"], (nlohmann::json{{"path", "out.txt"}, {"dry_run", true}}));
  // A refused call raises HostError in Python, so a plugin can catch it and go on to a normal
  // result.
  EXPECT_EQ((*result)["refused"], (nlohmann::json{-32001, "panel.snapshot is not available in sorvex-plugin run (it needs the app)"}));
  EXPECT_EQ((*result)["selection"], (nlohmann::json{{"a.txt", "text", false}}));
  EXPECT_EQ((*result)["plugin"], "py");

  const auto& state = (*result)["state"];
  EXPECT_EQ(state["side"], "left");
  EXPECT_EQ(state["cwd"], work.native());
  // The panel has no cursor although a file was selected; the selection is passed with the
  // command, not with the panel's state.
  EXPECT_TRUE(state["cursor"].is_null());
  // Just the two files made above: "out.txt" was only a dry run, or it would be listed as a third.
  ASSERT_EQ(state["entries"].size(), 2u);
  EXPECT_EQ(state["entries"][0]["name"], "B.txt");  // plain order: capitals first
  EXPECT_EQ(state["entries"][1]["name"], "a.txt");
  // "a.txt" was given with --select and is still not marked here.
  EXPECT_EQ(state["entries"][1]["is_marked"], false);
}

TEST_F(RunTest, PanelStateListsAtMost500Names) {
  // Starting at 1000 gives every number four digits, so the order by name is the order by number:
  // f1000 to f1599.
  for (int i = 0; i < 600; ++i) dir.write("work/f" + std::to_string(1000 + i), "");
  fs::path plugin = pythonPlugin(R"(
@sorvex.command("hello")
def hello(ctx):
    entries = sorvex.panel_state()["entries"]
    return {"count": len(entries), "first": entries[0]["name"], "last": entries[-1]["name"]}
)");
  auto run = tool({"run", plugin.native()});
  EXPECT_EQ(run.status, 0) << run.err;
  // The first 500 of the sorted names are kept: 1000 + 500 - 1 = 1499.
  EXPECT_TRUE(contains(run.out, "← result {\"count\":500,\"first\":\"f1000\",\"last\":\"f1499\"}\n")) << run.out;
}

TEST_F(RunTest, PythonFailuresBecomeErrorReplies) {
  fs::path plugin = pythonPlugin(R"(
@sorvex.command("hello")
def hello(ctx):
    raise sorvex.PluginError("bad input", code=5)
)");
  // PluginError is how a command refuses on purpose: its code and message reach the transcript
  // unchanged.
  auto refused = tool({"run", plugin.native()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.ends_with("← error 5: bad input\n")) << refused.out;

  pythonPlugin("@sorvex.command('hello')\ndef hello(ctx):\n    return {}['missing']\n");
  auto raised = tool({"run", plugin.native()});
  EXPECT_EQ(raised.status, 1);
  // Any other exception gets the code -32000 and is named by its type; the traceback goes to
  // standard error, for the plugin's author.
  EXPECT_TRUE(raised.out.ends_with("← error -32000: KeyError: 'missing'\n")) << raised.out;
  EXPECT_TRUE(contains(raised.err, "Traceback (most recent call last):")) << raised.err;

  // `hello` is registered before the division fails, but a main.py that does not load to its end
  // offers no commands: the error already comes with "initialize".
  pythonPlugin("@sorvex.command('hello')\ndef hello(ctx):\n    pass\n1 / 0\n");
  auto broken = tool({"run", plugin.native()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "→ initialize\ninitialize failed: main.py failed to load: ZeroDivisionError: division by zero\n");
  expectPluginGone();
}

TEST_F(RunTest, PythonPluginThatNeverAnswers) {
  fs::path plugin = pythonPlugin("import time\n@sorvex.command('hello')\ndef hello(ctx):\n    time.sleep(1000)\n");
  // Long enough for the interpreter to start on a busy machine: the plugin must have run.
  auto run = tool({"run", plugin.native(), "--timeout", "6"});
  // A Python command that sleeps cannot be waited for, so the result is the same status 3 as for a
  // process plugin.
  EXPECT_EQ(run.status, 3);
  EXPECT_TRUE(run.err.ends_with("sorvex-plugin: no result within 6 s\n")) << run.err;
  expectPluginGone();
}

TEST_F(RunTest, InterpreterChoice) {
  fs::path plugin = pythonPlugin("@sorvex.command('hello')\ndef hello(ctx):\n    return None\n");
  // The plugin's own .venv interpreter is preferred.
  fs::path marker = dir / "venv-used";
  makeExecutable(dir.write("py/.venv/bin/python",
                           "#!/bin/sh\ntouch " + shellEscape(marker.native()) + "\nexec python3 \"$@\"\n"));
  auto venv = tool({"run", plugin.native()});
  EXPECT_EQ(venv.status, 0) << venv.err;
  EXPECT_TRUE(fs::exists(marker));

  // "--python" wins even when it names nothing.
  auto missing = tool({"run", plugin.native(), "--python", "/no/such/python"});
  EXPECT_EQ(missing.status, 1);
  // The start itself failed, so not even "→ initialize" was printed.
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("sorvex-plugin: could not start the plugin: /no/such/python")) << missing.err;

  // A scripting folder without the host script: the interpreter fails to start it.
  dir.mkdir("empty-scripting");
  // "python3" is taken as a path relative to the current folder and is not looked up in PATH. It
  // becomes work/python3, which does not exist, so the missing host script plays no part yet.
  auto noHost = tool({"run", plugin.native(), "--scripting-dir", (dir / "empty-scripting").native(), "--python", "python3"});
  EXPECT_EQ(noHost.status, 1);
  EXPECT_EQ(noHost.out, "");
  EXPECT_TRUE(contains(noHost.err, "could not start the plugin: " + (work / "python3").native())) << noHost.err;

  // Without --python the .venv interpreter from above is used again. It starts, finds no host
  // script and ends with status 2, so this time the run gets as far as "→ initialize".
  auto noScript = tool({"run", plugin.native(), "--scripting-dir", (dir / "empty-scripting").native()});
  EXPECT_EQ(noScript.status, 1);
  EXPECT_TRUE(noScript.out.starts_with("→ initialize\ninitialize failed: Py Test stopped.\n")) << noScript.out;
  EXPECT_TRUE(contains(noScript.err, "[exit] status 2\n")) << noScript.err;
}

// MARK: - What a plugin starts

// Nothing a Python command or the programs it starts print or read touches the protocol stream.
TEST_F(RunTest, PythonCommandsAndTheirChildrenCannotReachTheProtocol) {
  // printf writes a line shaped like a protocol message, which would confuse the runner if it got
  // onto the stream. cat reads to the end of its input: given the protocol's input, it would
  // swallow messages and not return.
  fs::path plugin = pythonPlugin(R"(import subprocess
@sorvex.command('hello')
def hello(ctx):
    subprocess.run(["printf", '{"id":2,"name":"x"}\n'])
    subprocess.run(["cat"])
    os.system("echo from a shell")
    print("from print")
    return "real result"
)");
  // A second guard outside the tool: it is killed after 60 s, twice its own time-out, should that
  // not hold.
  env.timeLimit = 60;
  auto run = tool({"run", plugin.native(), "--timeout", "30"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 4u) << run.out;
  // A plain string returned by a command is wrapped as {"message": ...}.
  EXPECT_EQ(out[3], "← result {\"message\":\"real result\"}");
  EXPECT_TRUE(contains(run.err, "{\"id\":2,\"name\":\"x\"}\n")) << run.err;
  EXPECT_TRUE(contains(run.err, "from a shell\n"));
  EXPECT_TRUE(contains(run.err, "from print\n"));
  // Not one stray line reached the runner's reader, which would have reported it with these words.
  EXPECT_FALSE(contains(run.err, "not JSON-RPC")) << run.err;
  expectPluginGone();
}

// Whatever way a run ends, no process of the plugin's group is left: the plugin leads a group
// of its own, and the group is ended with it.
TEST_F(RunTest, NoProcessOfThePluginsGroupOutlivesTheRun) {
  env.extra["CHILDFILE"] = (dir / "child.pid").native();
  // Placed last in a case, this ends the run as soon as the child's id is on disk.
  const std::string answer = R"(    printf '{"jsonrpc":"2.0","id":%s,"result":{"done":true}}\n' "$id")";
  // A child that writes its own id does so a moment after it was started, so those cases loop
  // until the file has content before they answer. Without the loop the run could end first and
  // leave no id to check. The detached child also lets go of the plugin's streams, so no open pipe
  // can give it away.
  struct Case {
    std::string name;
    std::string execute;
    std::vector<std::string> options;  // a time-out may end the run before the plugin started its child
    int status;
  } cases[] = {
      {"answers", "    sleep 300 &\n    echo $! > \"$CHILDFILE\"\n" + answer, {}, 0},
      {"its child ignores SIGTERM",
       "    sh -c 'trap \"\" TERM; echo $$ > \"$CHILDFILE\"; while :; do sleep 1; done' &\n"
       "    while [ ! -s \"$CHILDFILE\" ]; do :; done\n" + answer,
       {},
       0},
      {"detaches its child", "    (sh -c 'echo $$ > \"$CHILDFILE\"; exec sleep 300' </dev/null >/dev/null 2>&1 &)\n"
                             "    while [ ! -s \"$CHILDFILE\" ]; do :; done\n" + answer,
       {},
       0},
      {"crashes", "    sleep 300 &\n    echo $! > \"$CHILDFILE\"\n    exit 3", {}, 1},
      {"never answers", "    sleep 300 &\n    echo $! > \"$CHILDFILE\"\n    while :; do sleep 1; done", {"--timeout", "5"}, 3},
  };
  for (const auto& [name, execute, options, status] : cases) {
    // The ids of the case before must go, or a run that ended before its plugin wrote the file
    // would be checked against old processes.
    fs::remove(dir / "child.pid");
    fs::remove(dir / "plugin.pid");
    fs::path plugin = processPlugin(execute);
    std::vector<std::string> args{"run", plugin.native()};
    args.insert(args.end(), options.begin(), options.end());
    auto run = tool(args);
    EXPECT_EQ(run.status, status) << name << ": " << run.out << run.err;
    pid_t pluginPID = readPID(dir / "plugin.pid");
    pid_t childPID = readPID(dir / "child.pid");
    // Without a time-out the plugin must have got far enough to write both ids; missing ones would
    // make the checks below pass without testing anything.
    if (options.empty()) {
      ASSERT_GT(pluginPID, 0) << name;
      ASSERT_GT(childPID, 0) << name;
    }
    // The plugin leads its group, so its process id is also the group's id.
    if (pluginPID > 0) {
      EXPECT_TRUE(processGone(pluginPID)) << name;
      EXPECT_TRUE(groupGone(pluginPID)) << name;
      EXPECT_TRUE(liveProcessesInGroup(pluginPID).empty()) << name;
    }
    if (childPID > 0) {
      bool childGone = processGone(childPID);
      EXPECT_TRUE(childGone) << name << ": child " << childPID << " is still there";
      // A child that survived is killed so that a failed test leaves no sleep of 300 s behind. The
      // test for a positive id above matters here: with 0 this would kill the test's own process
      // group.
      if (!childGone) ::kill(childPID, SIGKILL);
    }
    EXPECT_TRUE(noneLeft({}, marker)) << name << ": a process of the run is still there";
  }
}

TEST_F(RunTest, APythonPluginsChildrenEndWithTheRun) {
  env.extra["CHILDFILE"] = (dir / "child.pid").native();
  // The command returns without waiting for its child, so the child is still asleep when the run
  // ends.
  fs::path plugin = pythonPlugin(R"(import subprocess
@sorvex.command('hello')
def hello(ctx):
    child = subprocess.Popen(["sleep", "300"])
    open(os.environ['CHILDFILE'], 'w').write(str(child.pid))
    return "started"
)");
  auto run = tool({"run", plugin.native()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  pid_t pluginPID = readPID(dir / "plugin.pid");
  pid_t childPID = readPID(dir / "child.pid");
  // The test stops here on 0, since the kill below would otherwise hit the test's own process
  // group.
  ASSERT_GT(childPID, 0);
  EXPECT_TRUE(groupGone(pluginPID));
  bool childGone = processGone(childPID);
  EXPECT_TRUE(childGone);
  if (!childGone) ::kill(childPID, SIGKILL);
}

// The plugin no longer shares the terminal's process group, so a signal that ends the run is
// passed on to the plugin's group.
TEST_F(RunTest, ASignalThatEndsTheRunReachesThePluginsGroup) {
  env.extra["CHILDFILE"] = (dir / "child.pid").native();
  // The plugin loops for ever, so only the signal or the 60 s can end the run.
  fs::path plugin = processPlugin("    sleep 300 &\n    echo $! > \"$CHILDFILE\"\n    while :; do sleep 1; done");
  // The shell waits for the child file, then ends sorvex-plugin. (A background job ignores
  // SIGINT, so SIGTERM stands for the terminal's signals.)
  auto run = tool({"run", plugin.native(), "--timeout", "60"},
                  "& while [ ! -s " + shellEscape((dir / "child.pid").native()) +
                      " ]; do sleep 0.01; done; kill -TERM $!; wait $!");
  // The shell reports a program ended by a signal as 128 plus its number, here 128 + 15 = 143. $!
  // names sorvex-plugin itself, because `runTool` starts it through exec and no shell stays in
  // between to take the signal.
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.out << run.err;
  pid_t pluginPID = readPID(dir / "plugin.pid");
  pid_t childPID = readPID(dir / "child.pid");
  ASSERT_GT(childPID, 0);
  EXPECT_TRUE(groupGone(pluginPID));
  bool childGone = processGone(childPID);
  EXPECT_TRUE(childGone);
  if (!childGone) ::kill(childPID, SIGKILL);
}

// MARK: - MCP plugins

class MCPRunTest : public RunTest {
 protected:
  // The server answers each message with an id and skips the others, except "shutdown", which ends
  // it. "server.py" is a relative name, so it is found only if the server is started in the
  // plugin's folder.
  void SetUp() override {
    dir.write("mcp/plugin.json", R"({"id": "mcp-test", "name": "MCP Test", "version": "1.0", "kind": "mcp",
        "command": "python3", "args": ["server.py"], "env": {"GREETING": "hi", "SORVEX_PLUGIN_ID": "replaced"}})");
    dir.write("mcp/server.py", R"(import json, os, sys
open(os.environ["PIDFILE"], "w").write(str(os.getpid()))
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        if msg.get("method") == "shutdown":
            break
        continue
    method, params = msg["method"], msg.get("params", {})
    reply = {"jsonrpc": "2.0", "id": msg["id"]}
    if method == "initialize":
        reply["result"] = {"protocolVersion": params["protocolVersion"], "capabilities": {"tools": {}}}
    elif method == "tools/list" and os.environ.get("MODE") == "badlist":
        reply["result"] = {"items": []}
    elif method == "tools/list":
        reply["result"] = {"tools": [{"name": "echo", "description": "Echoes its arguments"},
                                     {"name": "env", "description": "Shows the environment"},
                                     {"description": "nameless"}]}
    elif method == "tools/call" and params["name"] == "echo":
        reply["result"] = {"content": [{"type": "text", "text": "echoed"}], "arguments": params["arguments"]}
    elif method == "tools/call" and params["name"] == "env":
        reply["result"] = {k: os.environ.get(k, "") for k in ("SORVEX", "SORVEX_PLUGIN_ID", "GREETING")}
    else:
        reply["error"] = {"code": -32602, "message": "Unknown tool: " + str(params.get("name"))}
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
)");
  }
  fs::path plugin() { return dir / "mcp"; }
};

TEST_F(MCPRunTest, ListsTheTools) {
  // A command and a selection mean nothing to an MCP plugin: both options are accepted and have no
  // effect.
  auto run = tool({"run", plugin().native(), "--command", "ignored", "--select", "ignored.txt"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // A tool without a name is shown as "?" and still counted.
  EXPECT_TRUE(run.out.ends_with("→ tools/list\n"
                                "  echo: Echoes its arguments\n"
                                "  env: Shows the environment\n"
                                "  ?: nameless\n"
                                "3 tools\n"))
      << run.out;
  EXPECT_TRUE(run.out.starts_with("→ initialize\n← {\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2025-06-18\"}\n"));
  expectPluginGone();
}

TEST_F(MCPRunTest, CallsATool) {
  // The value of --args is parsed and sent as the tool's "arguments"; the server returns them, so
  // the test sees what arrived.
  auto echo = tool({"run", plugin().native(), "--tool", "echo", "--args", R"({"path": "a/b", "n": [1, 2.5]})"});
  EXPECT_EQ(echo.status, 0) << echo.err;
  // With --tool the list is fetched but not printed as the end of the run.
  EXPECT_TRUE(echo.out.ends_with("3 tools\n") == false);
  EXPECT_TRUE(echo.out.ends_with("→ tools/call echo\n← {\"arguments\":{\"n\":[1,2.5],\"path\":\"a/b\"},"
                                 "\"content\":[{\"text\":\"echoed\",\"type\":\"text\"}]}\n"))
      << echo.out;

  auto notObject = tool({"run", plugin().native(), "--tool", "echo", "--args", "[1, 2]"});
  // An array is valid JSON but not an object, so the tool is called with no arguments instead of
  // the run being refused.
  EXPECT_TRUE(contains(notObject.out, "← {\"arguments\":{},")) << notObject.out;

  // Only MCP plugins get the manifest's "env", and it may replace the runner's own variables.
  auto environment = tool({"run", plugin().native(), "--tool", "env"});
  EXPECT_TRUE(environment.out.ends_with("← {\"GREETING\":\"hi\",\"SORVEX\":\"1\",\"SORVEX_PLUGIN_ID\":\"replaced\"}\n"))
      << environment.out;

  auto unknown = tool({"run", plugin().native(), "--tool", "nope"});
  EXPECT_EQ(unknown.status, 1);
  // The runner does not check the name against the list: the call is sent, and the error is the
  // server's own.
  EXPECT_TRUE(unknown.out.ends_with("→ tools/call nope\n← error -32602: Unknown tool: nope\n")) << unknown.out;
  expectPluginGone();
}

TEST_F(MCPRunTest, ToolListOfAnotherShape) {
  // The server inherits MODE through the runner and then answers with "items" where "tools" is
  // expected.
  env.extra["MODE"] = "badlist";
  auto run = tool({"run", plugin().native(), "--tool", "echo"});
  EXPECT_EQ(run.status, 1);
  // The list is asked for even when a tool is named, and a list that cannot be read ends the run
  // before the call.
  EXPECT_TRUE(run.out.ends_with("→ tools/list\ntools/list failed: {\"items\":[]}\n")) << run.out;
  expectPluginGone();
}

}  // namespace
}  // namespace sorvex::testing::plugintool
