/*
 * Pins down the small value records that modules contribute, the defaults of the host, panel and
 * provider interfaces, and the context that records what a module registers. The tests use minimal
 * subclasses that leave members to the base class, comparisons of records that differ in one
 * field, and records sent through JSON, including inputs that must fail. In the last part, calls
 * on a RecordingModuleContext pile up in its contributions, which the tests then read back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Modules/TestModules.h"
#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Modules/ContributionRecords.h"
#include "SorvexCore/Modules/ModuleLocation.h"
#include "SorvexCore/Modules/PanelDecorationProvider.h"
#include "SorvexCore/Modules/RecordingModuleContext.h"

namespace sorvex {
namespace {

using nlohmann::json;
using testing::EventLog;
using testing::RecordingHost;

// MARK: Host and provider defaults

TEST(ModuleProtocolsTest, HostConveniencesAndDefaults) {
  auto log = std::make_shared<std::vector<std::string>>();
  RecordingHost recording("m", log);
  ModuleHost& host = recording;
  // The short forms fill in what was left out: the toast arrives with 3.5 as its second value and
  // the operation with no resolver. Both end up in RecordingHost, which logs them.
  host.toast("Saved");
  auto operation = host.enqueue(FileOperationRequest::trash({"/tmp/x"}));
  EXPECT_EQ(*log, (std::vector<std::string>{"toast m Saved 3.5", "enqueue m without resolver"}));
  EXPECT_EQ(operation, recording.lastOperation);
  EXPECT_EQ(host.moduleRegistry(), nullptr);

  class Panels : public ModulePanels {} panels;
  // The default setter accepts the value and drops it, so the getter still answers false.
  panels.setOtherPanelPreview(true);
  EXPECT_FALSE(panels.otherPanelPreview());

  // badge() is left out of the overrides, so the "archive" checked below is the base class's
  // answer.
  class Provider : public PanelContentProvider {
   public:
    bool handles(const std::filesystem::path&) override { return false; }
    std::optional<std::filesystem::path> location(const FileItem&) override { return std::nullopt; }
    std::expected<std::vector<FileItem>, PanelContentError> items(const std::filesystem::path&) override { return {}; }
    std::filesystem::path parentLocation(const std::filesystem::path& l) override { return l; }
    std::string name(const std::filesystem::path&) override { return {}; }
    std::filesystem::path root(const std::filesystem::path& l) override { return l; }
    std::string displayPath(const std::filesystem::path& l) override { return l.string(); }
  } provider;
  EXPECT_EQ(provider.badge(), "archive");
}

TEST(ModuleProtocolsTest, ADecorationProviderThatImplementsOnlyColumns) {
  // Only columns() is supplied; the other queries fall back to the base class, which answers with
  // no value or an empty list, even for the column this provider declares itself.
  class Columns : public PanelDecorationProvider {
   public:
    std::vector<PanelColumn> columns() const override {
      return {PanelColumn("git", "Git", std::nullopt, 40, 20, PanelColumn::Alignment::center, true)};
    }
  } provider;
  FileItem item(FileItem::Fields{.url = "/tmp/a", .name = "a", .baseName = "a", .kind = FileKind::other});
  EXPECT_EQ(provider.columns().size(), 1u);
  EXPECT_EQ(provider.cell("git", item, nullptr), std::nullopt);
  EXPECT_EQ(provider.decoration(item, nullptr, {"git"}), std::nullopt);
  EXPECT_EQ(provider.directoryBadge(nullptr), std::nullopt);
  EXPECT_TRUE(provider.infoLabels(nullptr).empty());
}

// MARK: Panel records and locations

TEST(ModuleRecordsTest, PanelRecordsCompareFieldByField) {
  using A = PanelColumn::Alignment;
  // Passing nullopt as the third argument means the title is used in its place, so it equals an
  // explicit "Title", whereas "Menu" makes a different column.
  EXPECT_EQ(PanelColumn("c", "Title", std::nullopt, 50, 10, A::left, false),
            PanelColumn("c", "Title", "Title", 50, 10, A::left, false));
  EXPECT_NE(PanelColumn("c", "Title", "Menu", 50, 10, A::left, false),
            PanelColumn("c", "Title", std::nullopt, 50, 10, A::left, false));
  EXPECT_EQ(fromRaw<A>("Center"), std::nullopt);
  EXPECT_EQ(fromRaw<A>("center"), A::center);
  EXPECT_EQ(rawValue(A::right), "right");

  EXPECT_NE(DecorationColor::finderTag(FinderTagColor::red), DecorationColor::error());
  EXPECT_NE(DecorationColor::finderTag(FinderTagColor::red), DecorationColor::finderTag(FinderTagColor::blue));
  EXPECT_EQ(DecorationColor::finderTag(FinderTagColor::red), DecorationColor::finderTag(FinderTagColor::red));
  // std::hash must agree with hash(), so a colour gets the same value whichever of the two a
  // caller uses.
  EXPECT_EQ(std::hash<DecorationColor>()(DecorationColor::finderTag(FinderTagColor::red)),
            DecorationColor::finderTag(FinderTagColor::red).hash());
  EXPECT_EQ(DecorationColor::warning().tagColor(), std::nullopt);

  PanelDecoration ab({DecorationColor::warning(), DecorationColor::success()}, std::nullopt, false);
  PanelDecoration ba({DecorationColor::success(), DecorationColor::warning()}, std::nullopt, false);
  EXPECT_NE(ab, ba);
  EXPECT_EQ(PanelCellText("x").color, std::nullopt);
  EXPECT_EQ(PanelBadge("b"), PanelBadge("b", std::nullopt, std::nullopt));
  EXPECT_EQ(PanelInfoLabel("i").dot, std::nullopt);
}

TEST(ModuleRecordsTest, LocationsDefaultTheirIdentifierToThePath) {
  ModuleLocation data("Data", "/Volumes/Data/", "externaldrive", false);
  // The id comes from the path without its trailing slash: "/Volumes/Data/" becomes
  // "/Volumes/Data". The root stays "/", as removing its slash would leave nothing, and an id
  // given explicitly wins over the path.
  EXPECT_EQ(data.id, "/Volumes/Data");
  EXPECT_EQ(data, ModuleLocation("Data", "/Volumes/Data/", "externaldrive", false));
  EXPECT_EQ(data.hash(), ModuleLocation("Data", "/Volumes/Data/", "externaldrive", false).hash());
  // The closing flag alone is enough to tell two locations apart, though their ids are equal; the
  // id isn't the whole identity.
  EXPECT_NE(data, ModuleLocation("Data", "/Volumes/Data/", "externaldrive", true));
  EXPECT_EQ(ModuleLocation("Root", "/", "s", false).id, "/");
  EXPECT_EQ(ModuleLocation("Named", "/x", "s", false, "own").id, "own");
  EXPECT_FALSE(data.tooltip || data.command || data.helpTopic);
}

// MARK: Settings-pane, help, preview and highlight records

TEST(ModuleRecordsTest, SettingsPanesCompareByEveryField) {
  // Two default Custom contents are equal, so here the other fields decide: 1 against 2 makes the
  // panes differ.
  SettingsPaneContribution custom("p", "Pane", 1, "help", SettingsPaneContribution::Custom{});
  EXPECT_EQ(custom, SettingsPaneContribution("p", "Pane", 1, "help", SettingsPaneContribution::Custom{}));
  EXPECT_NE(custom, SettingsPaneContribution("p", "Pane", 2, "help", SettingsPaneContribution::Custom{}));
  SettingsPaneContribution form("p", "Pane", 1, "help", FormModel("Form", std::nullopt, {}, {"OK"}));
  EXPECT_NE(custom, form);
  EXPECT_EQ(form, SettingsPaneContribution("p", "Pane", 1, "help", FormModel("Form", std::nullopt, {}, {"OK"})));
  // Equal panes have to hash alike, or a hash container would miss them.
  EXPECT_EQ(form.hash(), SettingsPaneContribution("p", "Pane", 1, "help", FormModel("Form", std::nullopt, {}, {"OK"})).hash());
  // Different values may share a hash in general; these two must not, so the kind of content has
  // to feed into it.
  EXPECT_NE(hashValue(SettingsPaneContribution::Content(SettingsPaneContribution::Custom{})),
            hashValue(SettingsPaneContribution::Content(FormModel())));
}

TEST(ModuleRecordsTest, JSONFormsOfHelpPreviewAndHighlight) {
  struct Case {
    std::string name;
    json node;
    bool decodes;
    std::string failure;  // part of the error's description
  };
  json when = FileMatch();
  // A copy loses one key, so the preview row that uses it fails one level down, inside "when".
  json incompleteWhen = when;
  incompleteWhen.erase("subject");
  // The JSON library reads a braced list as an object when its elements are all pairs starting
  // with a string, and otherwise as an array. json::array() is spelled out where an empty array is
  // meant, as bare braces wouldn't give one.
  const std::vector<Case> help = {
      {"one page", {{"pages", {"p"}}, {"elements", json::array()}}, true, ""},
      {"extra key ignored", {{"pages", {"p"}}, {"elements", json::array()}, {"extra", 1}}, true, ""},
      {"missing elements", {{"pages", {"p"}}}, false, "elements"},
      {"null pages", {{"pages", nullptr}, {"elements", json::array()}}, false, "pages"},
      {"wrong type", {{"pages", "p"}, {"elements", json::array()}}, false, "pages"},
      {"not an object", json::array(), false, ""},
  };
  for (const auto& c : help) {
    SCOPED_TRACE(c.name);
    // A failed decode comes back as an error value, so the loop can go on to the next row.
    auto decoded = decodeJSON<HelpContribution>(c.node);
    EXPECT_EQ(decoded.has_value(), c.decodes);
    if (!decoded) {
      EXPECT_NE(decoded.error().description().find(c.failure), std::string::npos) << decoded.error().description();
    }
  }
  const std::vector<Case> previews = {
      {"complete", {{"id", "i"}, {"title", "T"}, {"when", when}}, true, ""},
      {"without when", {{"id", "i"}, {"title", "T"}}, false, "when"},
      {"when lacks a key", {{"id", "i"}, {"title", "T"}, {"when", incompleteWhen}}, false, "subject"},
  };
  for (const auto& c : previews) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeJSON<PreviewProviderContribution>(c.node);
    EXPECT_EQ(decoded.has_value(), c.decodes);
    if (!decoded) {
      EXPECT_NE(decoded.error().description().find(c.failure), std::string::npos) << decoded.error().description();
    }
  }

  HighlightRuleContribution rule("r", "Images", FileMatch(FileMatch::Subject::targets, std::vector{FileKind::image},
                                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                          false, 1, true),
                                 "accent");
  // The conversion and decodeJSON must mirror each other: the decoded rule equals the one encoded,
  // match included. Without "colorToken" decoding fails, so the key is required.
  json encoded = rule;
  EXPECT_EQ(encoded["colorToken"], "accent");
  EXPECT_EQ(decodeJSON<HighlightRuleContribution>(encoded).value(), rule);
  auto noColor = encoded;
  noColor.erase("colorToken");
  EXPECT_FALSE(decodeJSON<HighlightRuleContribution>(noColor).has_value());
  json helpNode = HelpContribution({"a", "b"}, {"e"});
  EXPECT_EQ(helpNode, (json{{"pages", {"a", "b"}}, {"elements", {"e"}}}));
}

// MARK: Recording context

TEST(RecordingModuleContextTest, CommandsBecomeTheModulesOwn) {
  auto context = std::make_shared<RecordingModuleContext>("rec");
  ModuleContext& c = *context;
  c.command("rec.a", "A", "A", "Cat", {{"*", {"Cmd+A"}}}, true);
  // The descriptor names a plugin as its owner and says mutating; both are overwritten, the owner
  // with "rec" and the flag with false, as this short form passes no flag. In the next call the
  // explicit true wins over the descriptor's false.
  c.command(CommandDescriptor("rec.b", "B", "B", "Cat", CommandOwner::plugin("p"), true), {});
  c.command(CommandDescriptor("rec.c", "C", "C", "Cat", CommandOwner::core(), false), {}, true);
  const auto& commands = context->contributions()->commands;
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].descriptor.owner, CommandOwner::module("rec"));
  EXPECT_TRUE(commands[0].descriptor.mutating);
  EXPECT_TRUE(commands[0].mutating);
  EXPECT_EQ(commands[0].keys, (KeymapComposer::StrokesByProfile{{"*", {"Cmd+A"}}}));
  EXPECT_EQ(commands[1].descriptor.owner, CommandOwner::module("rec"));
  EXPECT_FALSE(commands[1].descriptor.mutating);  // the convenience records it as not mutating
  EXPECT_TRUE(commands[2].descriptor.mutating);
  EXPECT_EQ(context->contributions()->commandIDs(), (std::vector<CommandID>{"rec.a", "rec.b", "rec.c"}));
  EXPECT_EQ(c.moduleID(), ModuleID("rec"));
}

TEST(RecordingModuleContextTest, BindingsHelpAndEmptiness) {
  auto empty = std::make_shared<RecordingModuleContext>("none");
  const auto& nothing = *empty->contributions();
  EXPECT_TRUE(nothing.commands.empty() && nothing.bindings.empty() && nothing.menus.empty() &&
              nothing.contextMenus.empty() && nothing.toolbar.empty() && nothing.settingsPanes.empty() &&
              nothing.help.empty() && nothing.mcpTools.empty() && nothing.contentProviders.empty() &&
              nothing.previewProviders.empty() && nothing.highlightRules.empty() && nothing.decorations.empty() &&
              nothing.locationSources.empty() && nothing.onActivate.empty() && nothing.onDeactivate.empty() &&
              nothing.onTerminate.empty());

  auto context = std::make_shared<RecordingModuleContext>("rec");
  ModuleContext& c = *context;
  std::vector<std::string> ran;
  c.bind("rec.a", nullptr, [&](ModuleHost&) { ran.push_back("first"); });
  // Bindings are keyed by command, so the second bind replaces the first completely: one entry,
  // one perform, and the availability check that the first lacked. This short form sets no
  // isChecked.
  c.bind("rec.a", [](ModuleHost&) { return true; }, [&](ModuleHost&) { ran.push_back("second"); });
  c.help(HelpContribution({"p1", "p2"}, {"e1"}));
  c.help(HelpContribution({"p2"}, {"e2"}));
  c.mcpTool(MCPTool("t", "T", "d", json::object(), false, false, true, false));
  const auto& contributions = *context->contributions();
  ASSERT_EQ(contributions.bindings.size(), 1u);
  const auto& binding = contributions.bindings.at("rec.a");
  EXPECT_TRUE(binding.isAvailable);
  EXPECT_FALSE(binding.isChecked);
  RecordingHost host("rec", std::make_shared<std::vector<std::string>>());
  binding.perform(host);
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  // Pages are joined in call order without removing duplicates, so p2, named by both records,
  // appears twice.
  EXPECT_EQ(contributions.helpPages(), (std::vector<std::string>{"p1", "p2", "p2"}));
  EXPECT_EQ(contributions.helpElements(), (std::vector<std::string>{"e1", "e2"}));
  ASSERT_EQ(contributions.mcpTools.size(), 1u);
  // A tool recorded without a handler has an empty one, so callers must test it before calling.
  EXPECT_FALSE(contributions.mcpTools[0].handler);
}

}  // namespace
}  // namespace sorvex
