/*
 * Checks how the user's folders are derived from environment variables, how paths are written with
 * and without a tilde, and how private folders are made or refused. The lookups are driven by
 * ScopedVariable, which changes the process environment for one block, so each expectation has to
 * run while its variable is alive. The folder tests work on real directories below a TempDir and
 * compare modes, error codes and messages.
 */
#include "SorvexCore/Platform/UserFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "Support/FileMode.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, since setenv or unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Scopes on the same variable may nest: they end in reverse order, so each puts back what it
  // found, and a variable that was unset becomes unset again.
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // A copy would restore the old value a second time, possibly after a later change.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the scope; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

using testing::modeOf;

TEST(UserFolders, HomeComesFromHomeWhenAbsoluteElseFromPasswd) {
  std::string passwd;
  {
    // The answer without HOME is the reference for the relative and empty values below, so no
    // particular home path is assumed.
    ScopedVariable home("HOME", std::nullopt);
    passwd = homeDirectory();
  }
  EXPECT_TRUE(fs::path(passwd).is_absolute()) << passwd;
  {
    ScopedVariable home("HOME", "/srv/ann/");
    EXPECT_EQ(homeDirectory(), "/srv/ann");
  }
  {
    ScopedVariable home("HOME", "relative/home");
    EXPECT_EQ(homeDirectory(), passwd);
  }
  {
    ScopedVariable home("HOME", "");
    EXPECT_EQ(homeDirectory(), passwd);
  }
}

TEST(UserFolders, XdgFoldersAndTemporaryFolder) {
  ScopedVariable home("HOME", "/home/ann");
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    fs::path (*folder)();
    std::string expected;
  };
  // Unset, empty and relative values all give the default; an absolute one is taken without its
  // trailing slashes, so "/var/tmp//" gives "/var/tmp".
  const Case cases[] = {
      {"XDG_DATA_HOME", std::nullopt, xdgDataHome, "/home/ann/.local/share"},
      {"XDG_DATA_HOME", "", xdgDataHome, "/home/ann/.local/share"},
      {"XDG_DATA_HOME", "data", xdgDataHome, "/home/ann/.local/share"},
      {"XDG_DATA_HOME", "/data/", xdgDataHome, "/data"},
      {"XDG_CONFIG_HOME", std::nullopt, xdgConfigHome, "/home/ann/.config"},
      {"XDG_CONFIG_HOME", "./config", xdgConfigHome, "/home/ann/.config"},
      {"XDG_CONFIG_HOME", "/etc/ann", xdgConfigHome, "/etc/ann"},
      {"TMPDIR", std::nullopt, temporaryDirectory, "/tmp"},
      {"TMPDIR", "", temporaryDirectory, "/tmp"},
      {"TMPDIR", "tmp", temporaryDirectory, "/tmp"},
      {"TMPDIR", "/var/tmp//", temporaryDirectory, "/var/tmp"},
  };
  for (const auto& test : cases) {
    ScopedVariable variable(test.variable, test.value);
    // Compared as paths, where "/data/" and "/data" differ, so a slash left at the end would fail.
    EXPECT_EQ(test.folder(), test.expected) << test.variable << "=" << test.value.value_or("(unset)");
  }
}

TEST(UserFolders, ExpandTilde) {
  ScopedVariable home("HOME", "/home/ann");
  // The tilde counts only as the whole path or before a slash at its start: "~ann" stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/ann"},
      {"~/", "/home/ann/"},
      {"~/Documents/a b", "/home/ann/Documents/a b"},
      {"~ann", "~ann"},
      {"~ann/x", "~ann/x"},
      {"a/~/b", "a/~/b"},
      {"/abs/~", "/abs/~"},
      {"", ""},
      {"relative", "relative"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(expandTilde(input), expected) << input;

  // A home that ends in a slash must not double it: "~/etc" is "/etc", not "//etc".
  ScopedVariable root("HOME", "/");
  EXPECT_EQ(expandTilde("~"), "/");
  EXPECT_EQ(expandTilde("~/etc"), "/etc");
}

TEST(UserFolders, AbbreviateWithTilde) {
  ScopedVariable home("HOME", "/home/ann/");
  // The home must match whole components: "/home/anne/x" begins with the same letters as
  // "/home/ann" but is not below it.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ann", "~"},
      {"/home/ann/", "~/"},
      {"/home/ann/.local/share/Sorvex", "~/.local/share/Sorvex"},
      {"/home/anne/x", "/home/anne/x"},
      {"/home/an", "/home/an"},
      {"/home", "/home"},
      {"/", "/"},
      {"relative/home/ann", "relative/home/ann"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(abbreviateWithTilde(input), expected) << input;
  // What was abbreviated must expand to the same text, down to the final slash of "/home/ann/".
  for (const auto& [input, expected] : cases)
    if (expected.starts_with("~")) {
      EXPECT_EQ(expandTilde(expected), input);
    }

  // With "/" as home every absolute path would be below it, yet "/etc" is left alone.
  ScopedVariable root("HOME", "/");
  EXPECT_EQ(abbreviateWithTilde("/etc"), "/etc");
}

TEST(EnsurePrivateDirectory, CreatesTheFolderAndMissingParentsWithMode0700) {
  testing::TempDir dir;
  auto made = ensurePrivateDirectory(dir / "a/b/Sorvex/");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, dir / "a/b/Sorvex");
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b/Sorvex"), 0700u);

  // An existing folder of ours is accepted as it is.
  ::chmod((dir / "a/b/Sorvex").c_str(), 0750);
  EXPECT_TRUE(ensurePrivateDirectory(dir / "a/b/Sorvex"));
  EXPECT_EQ(modeOf(dir / "a/b/Sorvex"), 0750u);

  // Created 0700 whatever the umask.
  mode_t saved = ::umask(0);
  // With a umask of 0 nothing is masked out, so 0700 must come from the call itself. The umask
  // belongs to the whole process and is put back before the assertion, which may return early.
  auto open = ensurePrivateDirectory(dir / "open");
  ::umask(saved);
  ASSERT_TRUE(open);
  EXPECT_EQ(modeOf(dir / "open"), 0700u);
}

TEST(EnsurePrivateDirectory, RefusesSymlinksFilesAndFoldersOfOtherUsers) {
  testing::TempDir dir;
  dir.mkdir("real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto link = ensurePrivateDirectory(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, ELOOP);
  EXPECT_EQ(link.error().message, (dir / "link").native() + " is a symbolic link, not a private folder");
  EXPECT_FALSE(ensurePrivateDirectory((dir / "link").native() + "/"));  // a trailing "/" changes nothing

  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The link itself is refused, and its missing target is not created through it.
  EXPECT_EQ(ensurePrivateDirectory(dir / "dangling").error().code, ELOOP);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  dir.write("file");
  EXPECT_EQ(ensurePrivateDirectory(dir / "file").error().code, ENOTDIR);

  // Tests run as root: hand the folder to another user instead of dropping rights.
  dir.mkdir("theirs");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  auto theirs = ensurePrivateDirectory(dir / "theirs");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().code, EPERM);
  EXPECT_EQ(theirs.error().message, (dir / "theirs").native() + " belongs to another user (uid 65534)");
}

TEST(PerUserTemporaryDirectory, LivesUnderTmpdirAndIsChecked) {
  testing::TempDir dir;
  std::string leaf = "sorvex-" + std::to_string(::geteuid());
  {
    ScopedVariable tmpdir("TMPDIR", dir.path().native());
    auto made = perUserTemporaryDirectory();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, dir / leaf);
    EXPECT_EQ(modeOf(*made), 0700u);
    EXPECT_EQ(perUserTemporaryDirectory().value_or("failed"), dir / leaf);
  }
  testing::TempDir planted;
  // The link leads to a folder of our own, so the link alone is the reason for the refusal.
  fs::create_directory_symlink(dir.path(), planted / leaf);
  {
    ScopedVariable tmpdir("TMPDIR", planted.path().native());
    EXPECT_EQ(perUserTemporaryDirectory().error().code, ELOOP);
  }
  testing::TempDir foreign;
  foreign.mkdir(leaf);
  ASSERT_EQ(::chown((foreign / leaf).c_str(), 65534, 65534), 0);
  {
    // TMPDIR itself is ours here; only the leaf inside it has another owner, and that is enough
    // for EPERM.
    ScopedVariable tmpdir("TMPDIR", foreign.path().native());
    EXPECT_EQ(perUserTemporaryDirectory().error().code, EPERM);
  }
}

}  // namespace
}  // namespace sorvex
