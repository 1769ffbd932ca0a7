/*
 * Checks how the strokes that modules ask for are merged into a keyboard profile. For each command
 * a module gives stroke lists per profile name; the composer picks one list and tries its strokes
 * against the bindings left after disabled and unknown plugin commands are taken out. A granted
 * stroke counts as taken for later requests, so the order of modules and of their requests decides
 * conflicts. Refused strokes go to a report with a reason, and the other profile fields pass
 * through.
 */
#include <gtest/gtest.h>

#include "SorvexCore/Commands/KeymapComposer.h"

namespace sorvex {
namespace {

using Keys = KeymapComposer::StrokesByProfile;
using ModuleKeys = KeymapComposer::ModuleKeys;
using Bindings = std::map<std::string, CommandID>;

// Has no base profile, so module lists are found under Corvane or *. The label row gives the
// unchanged-fields check in Compose something to lose.
KeyboardProfile corvane(Bindings bindings, std::optional<std::vector<CommandID>> suppressed = std::nullopt) {
  return KeyboardProfile("Corvane", "The default", std::move(bindings), {{"shift", {{"F6", "Rename"}}}}, std::nullopt,
                         std::move(suppressed));
}

ModuleKeys asks(ModuleID module, std::vector<KeymapComposer::CommandKeys> keys) { return {std::move(module), std::move(keys)}; }

TEST(KeymapComposerTest, StrokesForAProfile) {
  KeyboardProfile own("Corvane", "", {}, {});
  KeyboardProfile derived("Mine", "", {}, {}, "Corvane");
  KeyboardProfile other("Other", "", {}, {});
  struct Case {
    const char* what;
    Keys keys;
    // Refers to one of the local profiles above, which outlive the table.
    const KeyboardProfile& profile;
    std::vector<std::string> expected;
  };
  // The lists are tried under the profile's own name, then its basedOn name, then *, and the first
  // entry found is final even when empty. Lists are not merged: Mine, based on Corvane, gets Cmd+K
  // and not Cmd+J as well.
  const std::vector<Case> cases = {
      {"no keys", {}, own, {}},
      {"own entry", {{"Corvane", {"Cmd+K"}}, {"*", {"Cmd+J"}}}, own, {"Cmd+K"}},
      {"an empty own entry wins", {{"Corvane", {}}, {"*", {"Cmd+J"}}}, own, {}},
      {"basedOn before *", {{"Corvane", {"Cmd+K"}}, {"*", {"Cmd+J"}}}, derived, {"Cmd+K"}},
      {"* for the rest", {{"Corvane", {"Cmd+K"}}, {"*", {"Cmd+J"}}}, other, {"Cmd+J"}},
      {"nothing for the rest", {{"Corvane", {"Cmd+K"}}}, other, {}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    EXPECT_EQ(KeymapComposer::strokes(testCase.keys, testCase.profile), testCase.expected);
  }
}

TEST(KeymapComposerTest, Compose) {
  struct Case {
    const char* what;
    KeyboardProfile profile;
    std::vector<ModuleKeys> modules;
    // Bindings of these commands are removed before modules are served, which frees their strokes.
    std::unordered_set<CommandID> disabled;
    // Names the plugin commands that are known. A profile binding to a plugin command outside this
    // set is dropped.
    std::unordered_set<CommandID> plugins;
    // Keys keep the text as written by the profile or by the module that got the stroke.
    Bindings bindings;
    std::vector<std::string> report;
  };
  // A conflict is judged on parsed strokes, with case ignored for keys of one character, unlike
  // KeyStroke equality: cmd+a blocks Cmd+A, but Cmd+f5 leaves Cmd+F5 free. The letter may lie
  // outside ASCII, and E followed by a combining accent counts as one character. Suppression is
  // looked at before parsing, so Hyper+G is reported as suppressed, not as unparsable. One bad
  // stroke does not stop the rest of its list: Hyper+K is reported and Cmd+K is still bound.
  const std::vector<Case> cases = {
      {"a free stroke under *",
       corvane({{"F5", "files.copy"}}),
       {asks("demo", {{"demo.run", {{"*", {"Cmd+K"}}}}})},
       {},
       {},
       {{"F5", "files.copy"}, {"Cmd+K", "demo.run"}},
       {}},
      {"an empty own entry binds nothing",
       corvane({}),
       {asks("demo", {{"demo.run", {{"Corvane", {}}, {"*", {"Cmd+K"}}}}})},
       {},
       {},
       {},
       {}},
      {"basedOn takes the based-on list",
       KeyboardProfile("Mine", "", {}, {}, "Corvane"),
       {asks("demo", {{"demo.run", {{"Corvane", {"Cmd+K"}}, {"*", {"Cmd+J"}}}}})},
       {},
       {},
       {{"Cmd+K", "demo.run"}},
       {}},
      {"one-character keys ignore case",
       corvane({{"cmd+a", "marking.all"}}),
       {asks("demo", {{"demo.run", {{"*", {"Cmd+A"}}}}})},
       {},
       {},
       {{"cmd+a", "marking.all"}},
       {"demo: Cmd+A \u2192 demo.run skipped (taken by marking.all)"}},
      {"longer keys keep their case",
       corvane({{"Cmd+f5", "files.copy"}}),
       {asks("demo", {{"demo.run", {{"*", {"Cmd+F5"}}}}})},
       {},
       {},
       {{"Cmd+f5", "files.copy"}, {"Cmd+F5", "demo.run"}},
       {}},
      {"a non-ASCII letter too",
       corvane({{"cmd+\xC3\xA9", "files.copy"}}),
       {asks("demo", {{"demo.run", {{"*", {"Cmd+\xC3\x89", "Cmd+E\xCC\x81"}}}}})},
       {},
       {},
       {{"cmd+\xC3\xA9", "files.copy"}},
       {"demo: Cmd+\xC3\x89 \u2192 demo.run skipped (taken by files.copy)",
        "demo: Cmd+E\xCC\x81 \u2192 demo.run skipped (taken by files.copy)"}},
      {"the earlier module wins",
       corvane({}),
       {asks("first", {{"first.run", {{"*", {"Ctrl+T"}}}}}), asks("second", {{"second.run", {{"*", {"ctrl+t"}}}}})},
       {},
       {},
       {{"Ctrl+T", "first.run"}},
       {"second: ctrl+t \u2192 second.run skipped (taken by first.run)"}},
      {"a disabled command's stroke is free",
       corvane({{"Cmd+E", "off.run"}}),
       {asks("demo", {{"demo.run", {{"*", {"Cmd+E"}}}}})},
       {"off.run"},
       {},
       {{"Cmd+E", "demo.run"}},
       {}},
      {"unknown plugin commands drop out, known ones stay",
       corvane({{"F9", "plugin.x.run"}, {"F10", "plugin.y.run"}}),
       {},
       {},
       {"plugin.y.run"},
       {{"F10", "plugin.y.run"}},
       {}},
      {"suppressed: every stroke reported unchecked",
       corvane({}, std::vector<CommandID>{"demo.run"}),
       {asks("demo", {{"demo.run", {{"*", {"Cmd+G", "Hyper+G"}}}}})},
       {},
       {},
       {},
       {"demo: Cmd+G \u2192 demo.run skipped (suppressed by the profile)",
        "demo: Hyper+G \u2192 demo.run skipped (suppressed by the profile)"}},
      {"the profile binds the command itself",
       corvane({{"F3", "demo.run"}}),
       {asks("demo", {{"demo.run", {{"*", {"Cmd+G"}}}}})},
       {},
       {},
       {{"F3", "demo.run"}},
       {"demo: Cmd+G \u2192 demo.run skipped (the profile binds the command itself)"}},
      {"an unparsable stroke",
       corvane({}),
       {asks("demo", {{"demo.run", {{"*", {"Hyper+K", "Cmd+K"}}}}})},
       {},
       {},
       {{"Cmd+K", "demo.run"}},
       {"demo: Hyper+K \u2192 demo.run skipped (unparsable stroke)"}},
      {"an unparsable profile text stays and takes nothing",
       corvane({{"Hyper+K", "files.copy"}}),
       {asks("demo", {{"demo.run", {{"*", {"K"}}}}})},
       {},
       {},
       {{"Hyper+K", "files.copy"}, {"K", "demo.run"}},
       {}},
      {"one module asking twice for one stroke",
       corvane({}),
       {asks("demo", {{"demo.run", {{"*", {"Cmd+K"}}}}, {"demo.other", {{"*", {"cmd+k"}}}}})},
       {},
       {},
       {{"Cmd+K", "demo.run"}},
       {"demo: cmd+k \u2192 demo.other skipped (taken by demo.run)"}},
      {"no modules",
       corvane({{"F5", "files.copy"}, {"F9", "plugin.gone.run"}, {"F2", "off.run"}}),
       {},
       {"off.run"},
       {},
       {{"F5", "files.copy"}},
       {}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    auto [profile, report] =
        KeymapComposer::compose(testCase.profile, testCase.modules, testCase.disabled, testCase.plugins);
    EXPECT_EQ(profile.bindings, testCase.bindings);
    std::vector<std::string> lines;
    // Lines are compared in sequence, so the report must follow the order of the requests.
    for (const auto& skipped : report.skipped) lines.push_back(skipped.description());
    EXPECT_EQ(lines, testCase.report);
    EXPECT_EQ(report.isEmpty(), testCase.report.empty());
    // Everything but the bindings comes back unchanged.
    EXPECT_EQ(profile.name, testCase.profile.name);
    EXPECT_EQ(profile.description, testCase.profile.description);
    EXPECT_EQ(profile.functionBarLabels, testCase.profile.functionBarLabels);
    EXPECT_EQ(profile.basedOn, testCase.profile.basedOn);
    EXPECT_EQ(profile.suppressedDefaults, testCase.profile.suppressedDefaults);
  }
}

TEST(KeymapComposerTest, SkippedEntries) {
  KeymapReport::Skipped skipped{"demo", "demo.run", "Cmd+G", "suppressed by the profile"};
  EXPECT_EQ(skipped.description(), "demo: Cmd+G \u2192 demo.run skipped (suppressed by the profile)");
  auto [profile, report] = KeymapComposer::compose(corvane({}, std::vector<CommandID>{"demo.run"}),
                                                    {asks("demo", {{"demo.run", {{"*", {"Cmd+G"}}}}})}, {}, {});
  // Compares the whole structure, so module, command, stroke and reason are checked apart from
  // their printed form.
  EXPECT_EQ(report, KeymapReport{{skipped}});
  KeymapReport::Skipped other = skipped;
  // A change of the reason alone must make two entries differ.
  other.reason = "unparsable stroke";
  EXPECT_NE(other, skipped);
  EXPECT_TRUE(KeymapReport{}.isEmpty());
}

}  // namespace
}  // namespace sorvex
