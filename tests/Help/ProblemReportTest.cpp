/*
 * Checks how a problem report is put together from system details, the end of a log and the newest
 * crash files, and how it is then saved and mentioned in a mail link. Each test works in its own
 * temporary folder and passes in a fixed time, so ages and printed dates can be compared exactly.
 * Environment variables are overridden through scoped objects, which must stay alive until the
 * calls that read them are done. Several tests put FIFOs, links or older files in the way, since
 * the report must neither read through them nor overwrite them.
 */
#include "SorvexCore/Help/ProblemReport.h"

#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>

#include <gtest/gtest.h>

#include "SorvexCore/Help/SystemInfo.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "SorvexCore/Platform/MachineInfo.h"
#include "SorvexCore/Platform/SupportFolder.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// 2024-05-01T10:20:30Z
const Date kNow = dateFromParts(1714558830, 0);

// The modification date decides both the order and the age of a crash file, so it is set after the
// contents are written; writing later would move it to the present. EXPECT is used because the
// ASSERT macros cannot return from a function that has a result.
std::filesystem::path crash(const TempDir& temp, const std::string& name, std::int64_t secondsBeforeNow,
                            std::string_view contents = "crash") {
  const auto path = temp.write(name, contents);
  EXPECT_TRUE(setModificationDate(path, kNow - std::chrono::seconds(secondsBeforeNow)));
  return path;
}

// The values are positional. The expected text below shows their places: version, build, app path,
// theme, keyboard profile, then extra pairs printed as lines of their own.
ProblemReport::Context context() {
  return {"2.1", "421", "/opt/sorvex", "Graphite", "Corvane", {{"GPU", "none"}}};
}

TEST(ProblemReportTest, BuildsTheReport) {
  TempDir temp;
  const auto log = temp.write("driver.log", "first\nsecond\nthird");
  crash(temp, "crashes/Sorvex-old.ips", 7200, "old report");
  // With an age of 60 seconds this one is listed first, dated 10:19:30, although it was written
  // last. Its own final newline is kept and the report adds another, hence the extra blank line in
  // the expected text.
  crash(temp, "crashes/Sorvex-new.crash", 60, "new report\n");
  temp.write("crashes/Other-x.ips", "not ours");
  // Values that differ between machines come from the same helpers the report uses, but x86_64 is
  // written out, so the text matches only on that architecture. Memory is divided as integers, so
  // 16.5 GiB would print as 16 GB.
  const std::string expected =
      "Sorvex problem report\n"
      "Created 2024-05-01T10:20:30Z. Nothing has been sent: review this file, then attach it to your email.\n"
      "It contains file paths from your computer (in the log and crash reports); delete anything you prefer not to "
      "share.\n"
      "\n"
      "== System ==\n"
      "Sorvex: 2.1 (421)\n"
      "App: /opt/sorvex\n"
      "OS: " + SystemInfo::current().macOS + "\n" +
      "Computer: " + ProblemReport::macModel() + ", x86_64, " + std::to_string(machineInfo::processorCount()) +
      " cores, " + std::to_string(machineInfo::physicalMemory() / (1ULL << 30)) + " GB\n" +
      "Locale: " + icu::Locale::getDefault().getName() + "\n" +
      "Theme: Graphite\n"
      "Keyboard profile: Corvane\n"
      "GPU: none\n"
      "\n"
      "== Log (last 200 lines) ==\n"
      "(" + log.string() + ")\n"
      "first\nsecond\nthird\n"
      "\n"
      "== Crash reports (2 newest) ==\n"
      "\n"
      "--- Sorvex-new.crash (2024-05-01T10:19:30Z) ---\n"
      "new report\n\n"
      "\n"
      "--- Sorvex-old.ips (2024-05-01T08:20:30Z) ---\n"
      "old report\n";
  EXPECT_EQ(ProblemReport::build(context(), log, temp / "crashes", kNow), expected);
}

TEST(ProblemReportTest, CrashSections) {
  TempDir temp;
  // The ages run from 100 to 500 seconds, so number 0 is the newest; with a limit of three,
  // numbers 3 and 4 are left out.
  for (int i = 0; i < 5; ++i) crash(temp, "c/Sorvex-" + std::to_string(i) + ".ips", 100 * (i + 1), "report " + std::to_string(i));
  const std::string report = ProblemReport::build(context(), std::nullopt, temp / "c", kNow);
  EXPECT_NE(report.find("(no log)\n\n== Crash reports (3 newest) ==\n\n--- Sorvex-0.ips"), std::string::npos);
  EXPECT_NE(report.find("report 2\n"), std::string::npos);
  EXPECT_EQ(report.find("Sorvex-3.ips"), std::string::npos);
  // Neither path exists here: a missing log or folder must still give a complete report, with a
  // note in the place of the contents.
  const std::string none = ProblemReport::build(context(), temp / "missing.log", temp / "empty", kNow);
  EXPECT_TRUE(none.ends_with("(no log)\n\n== Crash reports (0 newest) ==\n(none in " + (temp / "empty").string() + ")\n"));
}

TEST(ProblemReportTest, HeadAndTailAreBounded) {
  TempDir temp;
  const auto big = temp.write("big", std::string(300000, 'x'));
  // The note counts what was cut: 300000 - 262144 = 37856 bytes. A file of exactly the limit gets
  // no note, as the next check shows.
  EXPECT_EQ(*ProblemReport::head(big, ProblemReport::maxCrashBytes),
            std::string(262144, 'x') + "\n[… 37856 more bytes not included]");
  const auto exact = temp.write("exact", std::string(262144, 'y'));
  EXPECT_EQ(*ProblemReport::head(exact, ProblemReport::maxCrashBytes), std::string(262144, 'y'));

  std::string log;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    // Each line is padded to 49 characters plus a newline, so it takes 50 bytes and the file
    // 150000, more than the log limit of 131072.
    log += line + std::string(49 - line.size(), '.') + "\n";
  }
  const auto logFile = temp.write("log", log);
  const std::string tail = *ProblemReport::tail(logFile, 200, ProblemReport::maxLogBytes);
  EXPECT_TRUE(tail.starts_with("line 2800 ")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("line 2999 " + std::string(39, '.')));
  const std::string all = *ProblemReport::tail(logFile, 100000, ProblemReport::maxLogBytes);
  EXPECT_TRUE(all.starts_with("line ")) << all.substr(0, 20);
  // Here the byte limit cuts first: 131072 / 50 gives 2621 whole lines. The partial line at the
  // start is dropped, and so is the last newline, hence the + 1.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n') + 1, 131072 / 50);

  const auto ten = temp.write("ten", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  EXPECT_EQ(*ProblemReport::tail(ten, 200, ProblemReport::maxLogBytes), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  const auto open = temp.write("open", "a\n\nb");
  // An empty line counts as one of the two lines asked for.
  EXPECT_EQ(*ProblemReport::tail(open, 2, ProblemReport::maxLogBytes), "\nb");
  // A byte that is not valid UTF-8 becomes the replacement character, so the report remains valid
  // text.
  EXPECT_EQ(*ProblemReport::tail(temp.write("bad", "ok\xff\n"), 5, 100), "ok\uFFFD");
  EXPECT_FALSE(ProblemReport::tail(temp / "missing", 5, 100));
  EXPECT_FALSE(ProblemReport::head(temp.path(), 100));
}

TEST(ProblemReportTest, FIFOsAndLinksAreNotRead) {
  TempDir temp;
  // Opening a FIFO to read normally waits until someone opens it to write. Nobody does here, so a
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((temp / "fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((temp / "Sorvex-x.ips").c_str(), 0600), 0);
  const auto target = temp.write("private", "secret\n");
  std::filesystem::create_symlink(target, temp / "link.log");
  EXPECT_FALSE(ProblemReport::tail(temp / "fifo.log", 5, 100));
  EXPECT_FALSE(ProblemReport::head(temp / "Sorvex-x.ips", 100));
  EXPECT_FALSE(ProblemReport::tail(temp / "link.log", 5, 100));
  // The folder itself serves as the crash folder, so the FIFO with a matching name is still
  // listed, but with "(unreadable)" for its contents.
  const std::string report = ProblemReport::build(context(), temp / "fifo.log", temp.path(), kNow);
  EXPECT_NE(report.find("(no log)"), std::string::npos);
  EXPECT_NE(report.find("--- Sorvex-x.ips"), std::string::npos);
  EXPECT_NE(report.find("(unreadable)"), std::string::npos);
  EXPECT_EQ(report.find("secret"), std::string::npos);
}

TEST(ProblemReportTest, LogLocation) {
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  ScopedEnv unset("SORVEX_DRIVER_LOG", std::nullopt);
  // This file lies directly in TMPDIR, which other users may share, and must not be taken for the
  // app's log; only the per-user folder inside it counts.
  temp.write("sorvex-driver.log", "planted\n");
  const auto folder = perUserTemporaryDirectory();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), temp.path());
  EXPECT_FALSE(ProblemReport::appLogURL());
  const auto own = temp.write(folder->filename().string() + "/sorvex-driver.log", "own line\n");
  EXPECT_EQ(ProblemReport::appLogURL(), own);
  const std::string report = ProblemReport::build(context(), ProblemReport::appLogURL(), temp / "none", kNow);
  EXPECT_NE(report.find("own line"), std::string::npos);
  EXPECT_EQ(report.find("planted"), std::string::npos);
  {
    // The variable wins over the log in the per-user folder, even though that one exists by now.
    ScopedEnv chosen("SORVEX_DRIVER_LOG", (temp / "sorvex-driver.log").string());
    EXPECT_EQ(ProblemReport::appLogURL(), temp / "sorvex-driver.log");
  }
  // When the variable names a missing file there is no log at all: the search does not fall back
  // to the per-user folder.
  ScopedEnv nowhere("SORVEX_DRIVER_LOG", (temp / "nothing").string());
  EXPECT_FALSE(ProblemReport::appLogURL());
}

TEST(ProblemReportTest, DiagnosticReportsDirectory) {
  {
    ScopedEnv home("HOME", "/home/tester");
    // The tilde is expanded with HOME, which is why both variables are set here.
    ScopedEnv dir("SORVEX_DIAGNOSTIC_REPORTS_DIR", "~/crashes");
    EXPECT_EQ(ProblemReport::diagnosticReportsDirectory(), "/home/tester/crashes");
  }
  ScopedEnv empty("SORVEX_DIAGNOSTIC_REPORTS_DIR", "");
  EXPECT_EQ(ProblemReport::diagnosticReportsDirectory(), supportDirectory() / "DiagnosticReports");
}

// The app's name must be followed by a dash, underscore or dot, which keeps "SorvexHelper-x.ips"
// out. The extension must be ips or crash in either case, and a name without one is refused.
TEST(ProblemReportTest, CrashReportNames) {
  struct Case {
    const char* name;
    bool isReport;
  } cases[] = {{"Sorvex.ips", true},         {"Sorvex-x.CRASH", true}, {"Sorvex_x.ips", true},
               {"SorvexHelper-x.ips", false}, {"Sorvex-x.txt", false},  {"Other-x.ips", false},
               {"Sorvex", false},             {"ips", false},           {"Sorvex-.Ips", true}};
  for (const auto& c : cases) EXPECT_EQ(ProblemReport::isCrashReport(c.name, "Sorvex"), c.isReport) << c.name;
}

TEST(ProblemReportTest, NewCrash) {
  TempDir temp;
  crash(temp, "Sorvex-a.ips", 25 * 3600);
  EXPECT_FALSE(ProblemReport::newCrash(std::nullopt, temp.path(), kNow));
  // The limit is strict: a crash exactly 24 hours old is no longer new, while one second less,
  // 86399 seconds, is enough.
  const auto at = crash(temp, "Sorvex-b.ips", 24 * 3600);
  EXPECT_FALSE(ProblemReport::newCrash(std::nullopt, temp.path(), kNow));
  ASSERT_TRUE(setModificationDate(at, kNow - std::chrono::seconds(24 * 3600 - 1)));
  const auto found = ProblemReport::newCrash(std::nullopt, temp.path(), kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, at);
  // The first argument is a time up to which crashes are already dealt with. The file is almost a
  // day old, so a mark set 60 seconds ago hides it.
  EXPECT_FALSE(ProblemReport::newCrash(kNow - std::chrono::seconds(60), temp.path(), kNow));
  EXPECT_FALSE(ProblemReport::newCrash(std::nullopt, temp / "missing", kNow));
}

TEST(ProblemReportTest, Write) {
  TempDir temp;
  ScopedEnv zone("TZ", "Europe/Berlin");
  const Date when = dateFromParts(1714558230, 0);  // 10:10:30Z, 12:10:30 in Berlin
  // Neither level of this folder exists yet; writing has to create both.
  const auto folder = temp / "a/b";
  const auto written = ProblemReport::write("first report\n", folder, when);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, folder / "Sorvex-Problem-Report-20240501-121030.txt");
  EXPECT_EQ(testing::readFile(*written), "first report\n");
  // A report of the same second is a file of its own.
  const auto second = ProblemReport::write("second\n", folder, when + std::chrono::milliseconds(400));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, folder / "Sorvex-Problem-Report-20240501-121030 2.txt");
  EXPECT_EQ(testing::readFile(*second), "second\n");
  EXPECT_EQ(testing::readFile(*written), "first report\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 2u);
  temp.write("file", "x");
  // A regular file stands where a folder is needed, so the folder cannot be made and the call has
  // to report failure.
  EXPECT_FALSE(ProblemReport::write("x", temp / "file/sub", when));
}

// Whatever holds the report's name, a link (another user's in a shared sticky folder too) or an
// older file, is left as it is: the report is a new file, readable by its owner alone.
TEST(ProblemReportTest, WriteNeverGoesThroughWhatHoldsTheName) {
  TempDir temp;
  ScopedEnv zone("TZ", "UTC");
  const Date when = dateFromParts(1714558230, 0);
  const std::string name = "Sorvex-Problem-Report-20240501-101030";
  const auto shared = temp.mkdir("shared");
  // The sticky bit with write access for everyone imitates a shared temporary folder.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto victim = temp.write("victim", "precious");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  std::filesystem::create_symlink(victim, shared / (name + ".txt"));
  if (::geteuid() == 0) {
    // Only root can give a link away, so this part is skipped for other users. lchown changes the
    // link itself; chown would follow it and change the victim.
    ASSERT_EQ(::lchown((shared / (name + ".txt")).c_str(), 65534, 65534), 0);
  }
  const auto older = temp.write("shared/" + name + " 2.txt", "older");
  ASSERT_EQ(::chmod(older.c_str(), 0644), 0);

  const auto written = ProblemReport::write("report\n", shared, when);
  ASSERT_TRUE(written) << written.error().message;
  // The link holds the plain name and the older file holds number 2, so the first free name ends
  // in 3.
  EXPECT_EQ(*written, shared / (name + " 3.txt"));
  EXPECT_EQ(testing::readFile(*written), "report\n");
  struct stat made {};
  // lstat does not follow links, so this proves that the name itself is a regular file.
  ASSERT_EQ(::lstat(written->c_str(), &made), 0);
  EXPECT_TRUE(S_ISREG(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::readFile(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(shared / (name + ".txt")));
  EXPECT_EQ(testing::readFile(older), "older");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(shared)) ++entries;
  EXPECT_EQ(entries, 3u);  // no temporary left
}

TEST(ProblemReportTest, MailLink) {
  // Spaces and line breaks are percent-encoded; a raw one would not be valid in a URL.
  EXPECT_EQ(ProblemReport::mailtoURL("2.1", "Sorvex-Problem-Report-20240501-121030.txt"),
            "mailto:support@sorvex.app?subject=Sorvex%20problem&body=Describe%20what%20happened%20and%20what%20you%20"
            "expected:%0A%0A%0A---%0ASorvex%202.1.%20Please%20attach%20the%20file%20Sorvex-Problem-Report-20240501-121030.txt,"
            "%20which%20Sorvex%20has%20just%20shown%20in%20the%20file%20manager.%20Review%20it%20first:%20nothing%20was%20"
            "sent%20automatically.");
}

}  // namespace
}  // namespace sorvex
