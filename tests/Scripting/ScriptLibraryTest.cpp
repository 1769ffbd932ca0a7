/*
 * Covers user scripts from the header comments in a file, through the listing of a folder, to the
 * output and outcome of a run. The runScript helper starts one run and turns the main queue until
 * its outcome arrives. Shell scripts go through the fixture's ShellSession, Python scripts through
 * a PythonSession that must have been started first. The tests that call startedPython need
 * /usr/bin/python3 on the machine.
 */
#include "SorvexCore/Scripting/ScriptLibrary.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Scripting/PythonSession.h"
#include "Scripting/ProcessWatch.h"
#include "Support/MainQueue.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::kPatience;
using testing::TempDir;
using Header = std::map<std::string, std::string>;

std::vector<std::string> names(const std::vector<UserScript>& scripts) {
  std::vector<std::string> result;
  for (const auto& script : scripts) result.push_back(script.name);
  return result;
}

// One run's output and outcome as the main queue saw them.
struct Ran {
  std::string out, err;
  // Empty until the run ends, then a ShellRunResult, a PythonExecResult or a Failure.
  std::optional<ScriptLibrary::RunOutcome> outcome;
  // Stays null when a Python script cannot be started.
  std::shared_ptr<ShellRun> shellRun;
};

std::shared_ptr<Ran> runScript(ScriptLibrary& library, const UserScript& script, const fs::path& folder,
                               const std::shared_ptr<PythonSession>& python, ShellSession& shell) {
  // Both callbacks share ownership, so one that fires after the wait has timed out still writes to
  // a live object.
  auto ran = std::make_shared<Ran>();
  ran->shellRun = library.run(
      script, folder, python, shell,
      [ran](std::string text, bool isError) { (isError ? ran->err : ran->out) += text; },
      [ran](ScriptLibrary::RunOutcome outcome) {
        EXPECT_TRUE(isMainThread());
        // A value already present would mean that the run reported its outcome twice.
        EXPECT_FALSE(ran->outcome.has_value());
        ran->outcome = std::move(outcome);
      });
  EXPECT_TRUE(runMainUntil([&] { return ran->outcome.has_value(); }, kPatience));
  return ran;
}

std::shared_ptr<PythonSession> startedPython() {
  auto session = PythonSession::make({"/usr/bin/python3", {3, 11}, "test"}, {}, processEnvironment());
  EXPECT_TRUE(session->start().has_value());
  return session;
}

TEST(UserScriptTest, HeadersAndKinds) {
  const std::pair<std::string, Header> cases[] = {
      {"#!/bin/zsh\n# name: Tidy downloads\n", {{"name", "Tidy downloads"}}},
      {"#   Shortcut :  cmd+shift+t\n", {{"shortcut", "cmd+shift+t"}}},
      {"# display name: X\n# a plain comment\n", {}},
      {"# url: a:b\n", {{"url", "a:b"}}},
      {"# name:\n", {{"name", ""}}},
      {"import os\n# name: late\n", {}},
      {"# Name: A\n# name: B\n", {{"name", "A"}}},
      {"\n  \t\n#!/usr/bin/env python3\n\t# name: Clean \t\n", {{"name", "Clean"}}},
      {"#: empty key\n#NAME:x", {{"name", "x"}}},
      {std::string(29, '\n') + "# name: thirty\n", {{"name", "thirty"}}},
      {std::string(30, '\n') + "# name: thirty-one\n", {}},
      {"# name: \xC3\x89t\xC3\xA9\n", {{"name", "\xC3\x89t\xC3\xA9"}}},
  };
  for (const auto& [text, header] : cases) EXPECT_EQ(UserScript::parseHeader(text), header) << text;

  EXPECT_EQ(UserScript::kindForExtension("PY"), UserScript::Kind::python);
  for (const char* shell : {"sh", "zsh", "Bash", "command"}) {
    EXPECT_EQ(UserScript::kindForExtension(shell), UserScript::Kind::shell) << shell;
  }
  for (const char* other : {"", "txt", "pyc", "rb"}) EXPECT_EQ(UserScript::kindForExtension(other), std::nullopt);
  // Raw names need the exact case, whereas the extensions PY and Bash are accepted above.
  EXPECT_EQ(fromRaw<UserScript::Kind>("shell"), UserScript::Kind::shell);
  EXPECT_EQ(fromRaw<UserScript::Kind>("Python"), std::nullopt);
}

class ScriptLibraryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A child process left over fails the test that started it and not a later one.
    EXPECT_TRUE(runMainUntil([] { return testing::liveChildren().empty(); }, kPatience));
  }

  TempDir dir;
  // Without SHELL the session picks its own default instead of the shell of whoever runs the
  // tests. The run test below relies on that default being zsh.
  ShellSession shell{std::nullopt, [] {
                       auto environment = processEnvironment();
                       environment.erase("SHELL");
                       return environment;
                     }()};
};

TEST_F(ScriptLibraryTest, AFreshSupportFolderGetsAnEmptyScriptsFolder) {
  testing::ScopedEnv support("SORVEX_SUPPORT_DIR", (dir / "support").string());
  EXPECT_EQ(ScriptLibrary::defaultDirectory(), dir / "support/Scripts");
  // Asking for the path creates nothing; constructing the library makes the folder.
  EXPECT_FALSE(fs::exists(dir / "support"));
  ScriptLibrary library(ScriptLibrary::defaultDirectory());
  EXPECT_TRUE(fs::is_directory(dir / "support/Scripts"));
  EXPECT_TRUE(library.scripts().empty());

  // A plain file stands where the parent folder would be, so Scripts cannot be created, and the
  // library then has an empty list.
  dir.write("blocker");
  ScriptLibrary blocked(dir / "blocker/Scripts");
  EXPECT_TRUE(blocked.scripts().empty());
}

TEST_F(ScriptLibraryTest, ListsScriptsByName) {
  const auto folder = dir.mkdir("Scripts");
  dir.write("Scripts/Backup_all.PY", "import os\n");
  dir.write("Scripts/notes.txt", "# name: Notes\n");
  dir.write("Scripts/README");
  dir.write("Scripts/.hidden.sh");
  dir.write("Scripts/clean.py", "#!/usr/bin/env python3\n# name: Clean\n# Shortcut: cmd+k\n# description: Tidies\n");
  dir.write("Scripts/ten.sh", "# name: Item 10\n");
  dir.write("Scripts/two.zsh", "# name: item 2\n");
  // A lone 0xE9 is not valid UTF-8, so the header is dropped and the script is called latin after
  // its file.
  dir.write("Scripts/latin.sh", "# name: \xE9\n");
  // A script is recognised by its extension and not by its file type, so this folder and the pipe
  // below are listed too.
  dir.mkdir("Scripts/folder.command");
  dir.write("Scripts/raw\xff_name.sh");
  // Opening a FIFO for reading normally blocks until a writer appears, so a listing that read it
  // like a regular file would hang here.
  ASSERT_EQ(::mkfifo((folder / "pipe.py").c_str(), 0600), 0);

  ScriptLibrary library(folder);
  // The order ignores case and compares digits as numbers, which puts item 2 before Item 10. Names
  // taken from files lose the extension and have underscores turned into spaces, while the byte
  // 0xFF is kept.
  EXPECT_EQ(names(library.scripts()),
            (std::vector<std::string>{"Backup all", "Clean", "folder", "item 2", "Item 10", "latin", "pipe",
                                      "raw\xff name"}));
  auto clean = library.script("Clean");
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, (UserScript{folder / "clean.py", UserScript::Kind::python, "Clean", "cmd+k", "Tidies"}));
  EXPECT_EQ(library.script("Backup all")->kind, UserScript::Kind::python);
  EXPECT_EQ(library.script("item 2")->kind, UserScript::Kind::shell);
  EXPECT_EQ(library.script("clean"), std::nullopt);

  fs::remove(folder / "clean.py");
  // The list is held from the last load: the deleted file still counts among the 8 until reload
  // finds 7.
  EXPECT_EQ(library.scripts().size(), 8u);
  EXPECT_EQ(library.reload().size(), 7u);
}

// A script's header is read from the whole file as UTF-8: lines of any length count, and a byte
// that is not UTF-8 anywhere, far beyond the header or where a read ends, leaves the file without
// its header (named after the file).
TEST_F(ScriptLibraryTest, TheWholeScriptIsReadAsUTF8ForItsHeader) {
  const auto folder = dir.mkdir("Scripts");
  auto large = [&](const std::string& name, const std::string& head, std::uintmax_t size, const std::string& tail) {
    const auto path = dir.write("Scripts/" + name, head);
    // Growing the file fills it with NUL bytes, which are valid UTF-8, so only the tail decides
    // whether the text is valid. The size 3 << 20 is 3145728 bytes.
    fs::resize_file(path, size);
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
  };
  large("bad_tail.py", "# name: Bad tail\nprint(1)\n", std::uintmax_t{3} << 20, "\xff");
  large("good_tail.py", "# name: Good tail\nprint(1)\n", std::uintmax_t{3} << 20, "print(2)\n");
  // Pieces are read at powers of two: a character cut by one is whole with the next.
  std::string accents = "# name: \xC3\x89t\xC3\xA9\n";
  while (accents.size() < (std::size_t{1} << 20)) accents += "\xC3\xA9\xF0\x9F\x98\x80";
  dir.write("Scripts/accents.sh", accents);
  // The end has three bytes of a four-byte character, so the whole text is invalid and the file
  // name is used.
  dir.write("Scripts/cut_short.sh", accents + "\xF0\x9F\x98");
  for (std::size_t at : {std::size_t{1} << 16, std::size_t{1} << 18, std::size_t{1} << 20}) {
    std::string stray = "# name: Stray\n" + std::string(at + 2, 'x');
    // 0x80 is a continuation byte with nothing to continue. For at = 65536 the text has 65552
    // bytes, and the stray one is the first after 64 KiB.
    stray[at] = '\x80';
    dir.write("Scripts/stray_" + std::to_string(at) + ".sh", stray);
  }
  const std::string description(70000, 'd');
  dir.write("Scripts/long_value.sh", "# name: Long value\n# description: " + description + "\n");
  dir.write("Scripts/long_line.sh", "# " + std::string(300000, '=') + "\n# name: Late\n");

  ScriptLibrary library(folder);
  // Lowercase names such as "bad tail" come from the file name, capitalised ones such as "Good
  // tail" from a header that was accepted. The accented name sorts as if it began with e.
  EXPECT_EQ(names(library.scripts()),
            (std::vector<std::string>{"bad tail", "cut short", "\xC3\x89t\xC3\xA9", "Good tail", "Late", "Long value",
                                      "stray 65536", "stray 262144", "stray 1048576"}));
  EXPECT_EQ(library.script("Long value")->description, description);
}

TEST_F(ScriptLibraryTest, RunsShellScriptsInTheSessionShell) {
  // The space in the folder and the apostrophe in the script name would break the command if the
  // path were not quoted for the shell.
  const auto folder = dir.mkdir("a b");
  dir.write("a b/it's.sh", "printf '%s|' \"$PWD\"; printf 'bad\\377' >&2; exit 4\n");
  dir.write("a b/x.bash", "#!/bin/bash\necho ${ZSH_VERSION:+zsh}\n");
  ScriptLibrary library(folder);
  ASSERT_EQ(library.scripts().size(), 2u);

  auto quoted = runScript(library, *library.script("it's"), dir.path(), nullptr, shell);
  ASSERT_TRUE(quoted->shellRun);
  ASSERT_TRUE(std::holds_alternative<ShellRunResult>(*quoted->outcome));
  EXPECT_EQ(std::get<ShellRunResult>(*quoted->outcome).exitStatus, 4);
  EXPECT_EQ(quoted->out, dir.path().string() + "|");
  // The script writes the byte 0xFF, which arrives as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(quoted->err, "bad\xEF\xBF\xBD");

  // The session's shell runs the file whatever its first line asks for: ZSH_VERSION is set by zsh,
  // so the word is printed despite the bash line.
  auto underZsh = runScript(library, *library.script("x"), dir.path(), nullptr, shell);
  EXPECT_EQ(underZsh->out, "zsh\n");
}

TEST_F(ScriptLibraryTest, PythonScriptsNeedARunningSessionAndARegularFile) {
  const auto folder = dir.mkdir("Scripts");
  dir.write("Scripts/fine.py", "print('hi')\n");
  ASSERT_EQ(::mkfifo((folder / "x.py").c_str(), 0600), 0);
  ScriptLibrary library(folder);
  const auto fine = *library.script("fine");
  const auto fifo = *library.script("x");

  // The interpreter is checked before the file, so even the pipe gets the message about Python.
  for (const auto& script : {fine, fifo}) {
    auto ran = runScript(library, script, dir.path(), nullptr, shell);
    EXPECT_EQ(ran->shellRun, nullptr);
    EXPECT_EQ(std::get<ScriptLibrary::Failure>(*ran->outcome).message, "No Python interpreter is running.");
  }
  // A session that was made but never started counts as not running.
  auto notStarted = PythonSession::make({"/usr/bin/python3", {3, 11}, "test"});
  EXPECT_EQ(std::get<ScriptLibrary::Failure>(*runScript(library, fine, dir.path(), notStarted, shell)->outcome).message,
            "No Python interpreter is running.");

  auto python = startedPython();
  // With Python running, the pipe is refused with an error instead of blocking the run.
  auto ran = runScript(library, fifo, dir.path(), python, shell);
  EXPECT_EQ(std::get<ScriptLibrary::Failure>(*ran->outcome).message, "Cannot read x.py.");
  python->shutdown();
}

TEST_F(ScriptLibraryTest, PythonOutputReachesTheRunAndTheHandlerIsPutBack) {
  const auto folder = dir.mkdir("Scripts");
  dir.write("Scripts/print.py", "import os, sys\nprint(os.getcwd())\nprint('oops', file=sys.stderr)\n");
  dir.write("Scripts/die.py", "import os\nos._exit(3)\n");
  ScriptLibrary library(folder);
  auto python = startedPython();
  std::string before;
  // Installed before the run, this handler has to keep receiving output during it and be the
  // current one again afterwards.
  python->setOnOutput([&](std::string text, PythonOutputStream) { before += text; });

  auto ran = runScript(library, *library.script("print"), dir.path(), python, shell);
  ASSERT_TRUE(std::holds_alternative<PythonExecResult>(*ran->outcome));
  EXPECT_TRUE(std::get<PythonExecResult>(*ran->outcome).succeeded());
  EXPECT_EQ(ran->out, dir.path().string() + "\n");
  EXPECT_EQ(ran->err, "oops\n");
  // Both streams reached the earlier handler as well as the run's own callback.
  EXPECT_EQ(before, dir.path().string() + "\noops\n");
  ASSERT_TRUE(python->onOutput());
  // Calling the handler by hand shows that it is detached from the finished run: before grows,
  // ran->out does not.
  python->onOutput()("again", PythonOutputStream::standardOutput);
  EXPECT_EQ(ran->out, dir.path().string() + "\n");
  EXPECT_EQ(before, dir.path().string() + "\noops\nagain");

  // os._exit ends the interpreter process itself, so the outcome is a Failure and not a Python
  // result. The earlier handler must be back in this case too.
  auto died = runScript(library, *library.script("die"), dir.path(), python, shell);
  EXPECT_EQ(std::get<ScriptLibrary::Failure>(*died->outcome).message, "The Python process exited (status 3).");
  python->onOutput()("after", PythonOutputStream::standardOutput);
  EXPECT_EQ(before, dir.path().string() + "\noops\nagainafter");
}

}  // namespace
}  // namespace sorvex
