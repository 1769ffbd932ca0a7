/*
 * Tests KeychainStore, which turns get, set and remove into dictionary calls on a replaceable
 * Backend, and the secret stores beside it. The memory backend takes the place of a real keychain,
 * a recording wrapper shows which calls a set makes, and a fixed-status backend shows how failures
 * come back. Reads have two layers: the outer one carries the status on failure, the inner
 * optional is empty when no item exists. The last tests point HOME and the D-Bus variables at
 * temporary folders, so the system backend finds no Secret Service and has to fail without storing
 * anything elsewhere.
 */
#include "SorvexCore/Settings/KeychainStore.h"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "SorvexCore/Settings/SecretStore.h"
#include "SorvexCore/Platform/SecretService.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A memory backend that also remembers every dictionary it was handed.
struct RecordingBackend {
  // Does the real work, so the store gets genuine statuses back and takes the same path as without
  // the recorder.
  KeychainStore::Backend memory = KeychainStore::Backend::memory();
  std::vector<std::pair<std::string, KeychainDictionary>> calls;

  // The lambdas capture this, so the recorder must stay where it is and outlive every store built
  // on the returned backend.
  KeychainStore::Backend backend() {
    return {
        .copyMatching =
            [this](const KeychainDictionary& query, std::optional<std::string>* result) {
              calls.emplace_back("copyMatching", query);
              return memory.copyMatching(query, result);
            },
        .add =
            [this](const KeychainDictionary& attributes, std::optional<std::string>* result) {
              calls.emplace_back("add", attributes);
              return memory.add(attributes, result);
            },
        .update =
            [this](const KeychainDictionary& query, const KeychainDictionary& changes) {
              // Records the changes rather than the query, because the test needs to see what a
              // set would overwrite in an existing item.
              calls.emplace_back("update", changes);
              return memory.update(query, changes);
            },
        .remove =
            [this](const KeychainDictionary& query) {
              calls.emplace_back("remove", query);
              return memory.remove(query);
            },
    };
  }
};

// All four operations return the same status and leave the result argument untouched, so a test
// sees only how the store treats that status.
KeychainStore::Backend failingWith(std::int32_t status) {
  return {
      .copyMatching = [=](const KeychainDictionary&, std::optional<std::string>*) { return status; },
      .add = [=](const KeychainDictionary&, std::optional<std::string>*) { return status; },
      .update = [=](const KeychainDictionary&, const KeychainDictionary&) { return status; },
      .remove = [=](const KeychainDictionary&) { return status; },
  };
}

TEST(KeychainStoreTest, MissingItemsReadAsNoneAndDeleteWithoutError) {
  KeychainStore store("svc", KeychainStore::Backend::memory());
  auto value = store.get("nobody");
  // The outer value says that the keychain answered; the inner one, checked next, says whether
  // there was an item.
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE(value->has_value());
  EXPECT_TRUE(store.remove("nobody").has_value());
}

TEST(KeychainStoreTest, ASecondSetReplacesTheDataOfTheOneItem) {
  RecordingBackend recording;
  KeychainStore store("svc", recording.backend());
  ASSERT_TRUE(store.set("first", "alice", "Alice's token").has_value());
  ASSERT_TRUE(store.set("second", "alice", "Another label").has_value());
  EXPECT_EQ(store.get("alice").value(), "second");

  // First set: update (no item), then add with accessibility and label. Second: update only.
  ASSERT_EQ(recording.calls.size(), 4u);
  EXPECT_EQ(recording.calls[0].first, "update");
  // The changes hold the data alone although set was also given a label: the label goes in only
  // with the add that follows.
  EXPECT_EQ(recording.calls[0].second, (KeychainDictionary{{"valueData", std::string("first")}}));
  EXPECT_EQ(recording.calls[1].first, "add");
  EXPECT_EQ(recording.calls[1].second, (KeychainDictionary{{"class", std::string("genericPassword")},
                                                           {"service", std::string("svc")},
                                                           {"account", std::string("alice")},
                                                           {"synchronizable", false},
                                                           {"valueData", std::string("first")},
                                                           {"accessible", std::string("afterFirstUnlockThisDeviceOnly")},
                                                           {"label", std::string("Alice's token")}}));
  EXPECT_EQ(recording.calls[2].first, "update");
  // This call comes from the get above, which makes four in all: update and add for the first set,
  // update for the second, then the read.
  EXPECT_EQ(recording.calls[3].first, "copyMatching");
  EXPECT_EQ(std::get<bool>(recording.calls[3].second.at("returnData")), true);
  EXPECT_EQ(std::get<std::string>(recording.calls[3].second.at("matchLimit")), "one");

  ASSERT_TRUE(store.remove("alice").has_value());
  EXPECT_FALSE(store.get("alice").value().has_value());
}

TEST(KeychainStoreTest, EmptyTextIsAValueAndBadUTF8ReadsAsNone) {
  auto backend = KeychainStore::Backend::memory();
  KeychainStore store("svc", backend);
  ASSERT_TRUE(store.set("", "empty").has_value());
  EXPECT_EQ(store.get("empty").value(), std::optional<std::string>(""));

  // Goes straight to the backend, which shares its table with the store, to plant data the test
  // does not send through set. The bytes FF and FE never occur in UTF-8, so the read gives none
  // instead of an error.
  backend.add({{"service", std::string("svc")}, {"account", std::string("bad")}, {"valueData", std::string("\xFF\xFE")}},
              nullptr);
  EXPECT_EQ(store.get("bad").value(), std::nullopt);
}

TEST(KeychainStoreTest, MemoryBackendsAreSeparateAndKeyedByServiceAndAccount) {
  auto one = KeychainStore::Backend::memory();
  auto two = KeychainStore::Backend::memory();
  KeychainStore a("svc", one);
  KeychainStore b("svc", two);
  // Shares a backend with the first store but uses another service name, so the same account
  // "acct" must lead to a different item.
  KeychainStore otherService("other", one);
  ASSERT_TRUE(a.set("1", "acct").has_value());
  ASSERT_TRUE(otherService.set("2", "acct").has_value());
  EXPECT_EQ(b.get("acct").value(), std::nullopt);
  EXPECT_EQ(a.get("acct").value(), "1");
  EXPECT_EQ(otherService.get("acct").value(), "2");
  // Copies of one backend value share its table.
  KeychainStore copy("svc", KeychainStore::Backend(one));
  EXPECT_EQ(copy.get("acct").value(), "1");

  KeychainDictionary item{{"service", std::string("svc")}, {"account", std::string("acct")}};
  // The first store has already put "acct" under "svc" in this table, and a plain add refuses to
  // replace an item.
  EXPECT_EQ(one.add(item, nullptr), -25299);
  EXPECT_EQ(one.remove(item), 0);
  // The first remove took the item away, so from here on remove, update and copyMatching all
  // report -25300, item not found. The store turns that status into none or success; the backend
  // itself does not.
  EXPECT_EQ(one.remove(item), -25300);
  EXPECT_EQ(one.update(item, {}), -25300);
  EXPECT_EQ(one.copyMatching(item, nullptr), -25300);
  EXPECT_EQ(one.add(item, nullptr), 0);  // no data: nothing stored
  EXPECT_EQ(one.copyMatching(item, nullptr), -25300);
}

// A status other than success or "not found" has to reach the caller unchanged from get, set and
// remove alike.
TEST(KeychainStoreTest, OtherStatusesFailWithThatStatus) {
  KeychainStore store("svc", failingWith(-25293));
  auto read = store.get("a");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), KeychainError(-25293));
  EXPECT_EQ(store.set("x", "a").error().status, -25293);
  EXPECT_EQ(store.remove("a").error().status, -25293);
  // A status without a text of its own is described by its bare number; -25300 has a text, which
  // takes the number's place.
  EXPECT_EQ(KeychainError(-25293).description(), "Keychain: error -25293");
  EXPECT_EQ(KeychainError(-25300).description(), "Keychain: The specified item could not be found in the keychain.");
}

// Only "not found" may lead a set on from update to add. Any other failed update ends it with the
// update's own status.
TEST(KeychainStoreTest, AFailedUpdateIsNotFollowedByAnAdd) {
  int adds = 0;
  KeychainStore::Backend backend = failingWith(-25308);
  // This add would succeed, so a set that went on to it would lose the error and also raise the
  // counter.
  backend.add = [&](const KeychainDictionary&, std::optional<std::string>*) {
    ++adds;
    return 0;
  };
  EXPECT_EQ(KeychainStore("svc", backend).set("x", "a").error().status, -25308);
  EXPECT_EQ(adds, 0);
}

TEST(SecretStoreTest, ErrorTexts) {
  EXPECT_EQ(SecretStoreError::missing("Backup server").description(),
            "No secret stored for 'Backup server'. Open the share target settings and enter it again.");
  EXPECT_EQ(SecretStoreError::keychain(-25300).description(),
            "Keychain error -25300: The specified item could not be found in the keychain.");
  // Here the number is part of the message in any case, so an unknown status leaves an empty text
  // after the colon.
  EXPECT_EQ(SecretStoreError::keychain(7).description(), "Keychain error 7: ");
}

TEST(SecretStoreTest, InMemoryStoreSetsAndDeletes) {
  InMemorySecretStore store(std::map<std::string, std::string>{{"a", "1"}});
  EXPECT_EQ(store.secret("a").value(), "1");
  EXPECT_EQ(store.secret("b").value(), std::nullopt);
  // The secret comes first and the name second. Passing nullopt as the secret deletes, and
  // deleting a name that was never stored also succeeds.
  ASSERT_TRUE(store.setSecret("2", "b").has_value());
  ASSERT_TRUE(store.setSecret(std::nullopt, "a").has_value());
  ASSERT_TRUE(store.setSecret(std::nullopt, "never").has_value());
  EXPECT_EQ(store.secret("a").value(), std::nullopt);
  EXPECT_EQ(store.secret("b").value(), "2");
}

// --- The system keychain where no Secret Service runs ------------------------------------------

void expectNotAvailable(const fs::path& home) {
  // Callers must pass an empty folder that HOME already points to; otherwise the last check here
  // proves nothing.
  KeychainStore store("Sorvex Test", KeychainStore::Backend::system());
  auto set = store.set("secret value", "account", "Label");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().status, secret_service::notAvailable);
  EXPECT_NE(set.error().description().find("not available"), std::string::npos) << set.error().description();
  EXPECT_EQ(store.get("account").error().status, secret_service::notAvailable);
  EXPECT_EQ(store.remove("account").error().status, secret_service::notAvailable);

  // Reaches the system keychain through the share target store, which has to wrap the same status
  // in its own error type.
  KeychainSecretStore shareTargets;
  auto secret = shareTargets.setSecret("secret value", "Backup");
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(), SecretStoreError::keychain(secret_service::notAvailable));
  EXPECT_FALSE(shareTargets.secret("Backup").has_value());

  // Nothing fell back to a file anywhere under the home folder.
  EXPECT_TRUE(fs::is_empty(home));
}

TEST(SystemKeychainTest, WithoutASessionBusEveryCallIsNotAvailable) {
  TempDir home;
  TempDir runtime;
  ScopedEnv homeEnv("HOME", home.path().string());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // D-Bus clients may look for a socket named "bus" in this folder when no address is set, so an
  // empty folder keeps the user's real session bus out of the test.
  ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path().string());
  expectNotAvailable(home.path());

  // Second way to have no bus: an address is given, but no socket exists at its path.
  ScopedEnv deadBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "no-such-socket").string());
  expectNotAvailable(home.path());
}

TEST(SystemKeychainTest, ASessionBusWithoutSecretServiceIsNotAvailable) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir home;
  TempDir bus;
  fs::create_directory(bus / "services");  // nothing can be activated
  fs::path socket = bus / "bus.socket";
  std::ofstream(bus / "session.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << socket.string() << R"(</listen>
  <servicedir>)" << (bus / "services").string() << R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // With --fork the command returns while the daemon keeps running, and --print-pid writes the
  // process id that the test needs to stop it at the end.
  auto started = testing::runShell("/usr/bin/dbus-daemon --config-file='" + (bus / "session.conf").string() +
                                   "' --fork --print-pid");
  ASSERT_EQ(started.exitCode, 0) << started.err;
  pid_t daemon = static_cast<pid_t>(std::stol(started.out));
  {
    ScopedEnv homeEnv("HOME", home.path().string());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());
    // A failed ASSERT inside the helper returns from the helper only, so the daemon is still
    // stopped below.
    expectNotAvailable(home.path());
  }
  ::kill(daemon, SIGTERM);
}

}  // namespace
}  // namespace sorvex
