/*
 * Checks the secret store of a module, first over replaceable backends and then over the real
 * Secret Service. The memory and failing backends cover the choice of the service name, replacing,
 * deleting and the passing on of status codes. The last test starts this same program again inside
 * a session bus and keyring of its own, and an environment variable tells the child to do the
 * round trip. The parent then judges the child's exit code, its output and the files left on disk.
 */
#include "SorvexCore/Modules/ModuleSecrets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Modules/TestModules.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::manifest;

TEST(ModuleSecretsTest, ServiceIsTheFirstKeychainServiceOrTheModulesOwn) {
  auto backend = KeychainStore::Backend::memory();
  // Both objects share one backend, so a secret stored under the wrong service would be seen by
  // the checks below.
  KeychainModuleSecrets two(manifest("sample", {.keychainServices = {"svc.one", "svc.two"}}), backend);
  KeychainModuleSecrets none(manifest("sample"), backend);
  EXPECT_EQ(two.store().service(), "svc.one");
  EXPECT_EQ(none.store().service(), "com.sorvex.filemanager.module.sample");

  // The value comes first and the key second: "secret" is stored under the key "token".
  ASSERT_TRUE(two.set("secret", "token").has_value());
  EXPECT_EQ(KeychainStore("svc.one", backend).get("token").value(), "secret");
  // A missing entry is a success that holds no value; errors travel separately in the expected
  // result.
  EXPECT_EQ(KeychainStore("svc.two", backend).get("token").value(), std::nullopt);
  EXPECT_EQ(none.get("token").value(), std::nullopt);
}

TEST(ModuleSecretsTest, SetGetReplaceAndDelete) {
  KeychainModuleSecrets secrets(manifest("sample"), KeychainStore::Backend::memory());
  EXPECT_EQ(secrets.get("token").value(), std::nullopt);
  EXPECT_TRUE(secrets.remove("token").has_value());  // absent: no error
  ASSERT_TRUE(secrets.set("one", "token").has_value());
  // Setting an existing key replaces its value instead of failing as a duplicate.
  ASSERT_TRUE(secrets.set("two", "token").has_value());
  EXPECT_EQ(secrets.get("token").value(), "two");
  ASSERT_TRUE(secrets.remove("token").has_value());
  EXPECT_EQ(secrets.get("token").value(), std::nullopt);
}

TEST(ModuleSecretsTest, FailuresCarryTheStatus) {
  // Makes a backend whose four operations all return the same status and leave the output pointer
  // untouched.
  auto failing = [](std::int32_t status) {
    return KeychainStore::Backend{
        .copyMatching = [=](const KeychainDictionary&, std::optional<std::string>*) { return status; },
        .add = [=](const KeychainDictionary&, std::optional<std::string>*) { return status; },
        .update = [=](const KeychainDictionary&, const KeychainDictionary&) { return status; },
        .remove = [=](const KeychainDictionary&) { return status; },
    };
  };
  KeychainModuleSecrets secrets(manifest("sample"), failing(-25291));
  // The number given by the backend has to come back unchanged from get, set and remove alike.
  EXPECT_EQ(secrets.get("k").error(), KeychainError(-25291));
  EXPECT_EQ(secrets.set("v", "k").error(), KeychainError(-25291));
  EXPECT_EQ(secrets.remove("k").error(), KeychainError(-25291));
  EXPECT_TRUE(secrets.remove("k").error().description().starts_with("Keychain: "));
}

// Only the presence of this variable counts. Without it the child would take the parent's path and
// start a child in turn.
constexpr const char* kChildMode = "SORVEX_MODULE_SECRETS_CHILD";
// Searched for in the keyring's files at the end, so it has to be a text that would not occur
// there by chance.
constexpr const char* kSecret = "module-secret-7f3a91";

// The shell's "command -v" exits with 0 only when it can resolve the name.
bool installed(const char* program) {
  return testing::runShell(std::string("command -v ") + program + " >/dev/null").exitCode == 0;
}

// Runs inside a private session bus with an unlocked gnome-keyring (see the test below).
void roundTripThroughTheSecretService() {
  KeychainModuleSecrets secrets(manifest("sample"), KeychainStore::Backend::system());
  auto lookup = [] {
    // Reads the entry through a separate program, so a wrong service or account name cannot stay
    // hidden by set and get agreeing with each other.
    return testing::runShell("secret-tool lookup service com.sorvex.filemanager.module.sample account token");
  };
  ASSERT_TRUE(secrets.set(kSecret, "token").has_value());
  EXPECT_EQ(secrets.get("token").value(), kSecret);
  auto stored = lookup();
  EXPECT_EQ(stored.exitCode, 0) << stored.err;
  EXPECT_EQ(stored.out, kSecret);

  ASSERT_TRUE(secrets.remove("token").has_value());
  EXPECT_EQ(secrets.get("token").value(), std::nullopt);
  EXPECT_EQ(lookup().out, "");
  EXPECT_TRUE(secrets.remove("token").has_value());
}

TEST(ModuleSecretsTest, RealSecretService) {
  if (std::getenv(kChildMode)) return roundTripThroughTheSecretService();
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup-test-deps installs it)";
  }
  // libsecret keeps its connection for the life of the process, so the round trip runs in a child
  // of this program inside its own session bus, with a keyring unlocked by a test password.
  testing::TempDir home;
  fs::create_directories(home / "run");
  // The XDG rules ask for a runtime folder that only its owner can access.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  // On Linux this link leads to the running executable, wherever the test was started from.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The shell exits with 77 if the keyring does not start, which is turned into a skip below. The
  // first argument after the script becomes $0, which hands over the program's path without
  // nesting quotes, and exec makes the test's exit code that of the shell. printf adds no newline,
  // so none becomes part of the password.
  std::string command = "env HOME='" + home.path().string() + "' XDG_DATA_HOME='" + (home / ".local/share").string() +
                        "' XDG_CONFIG_HOME='" + (home / ".config").string() + "' XDG_RUNTIME_DIR='" +
                        (home / "run").string() + "' " + kChildMode +
                        "=1 dbus-run-session -- sh -c 'printf test-password | gnome-keyring-daemon --unlock "
                        "--components=secrets >/dev/null 2>&1 || exit 77; exec \"$0\" "
                        "--gtest_filter=ModuleSecretsTest.RealSecretService' '" + self + "' 2>&1";
  auto child = testing::runShell(command);
  if (child.exitCode == 77) GTEST_SKIP() << "gnome-keyring-daemon could not start: " << child.out;
  EXPECT_EQ(child.exitCode, 0) << child.out;
  // Exit code 0 alone would also come from a skipped test or a filter that matches nothing; this
  // line proves that one test ran and passed.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;

  // The keyring holds the secret only encrypted: no file under the home folder has it in the clear.
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(home.path())) {
    if (!item.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(testing::readFile(item.path()).find(kSecret), std::string::npos) << item.path();
  }
  EXPECT_GT(files, 0u);  // the keyring was written here, not elsewhere
}

}  // namespace
}  // namespace sorvex
