/*
 * Collects what a module contributes while it registers, so that it can be read back afterwards.
 * The context turns each call into an entry of one shared contributions object, moving the
 * arguments in without checking them. Whoever holds that object sees later calls as well, and it
 * outlives the context for as long as a pointer to it is kept. There is no locking, so recording
 * and reading must not overlap on different threads.
 */
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "SorvexCore/Modules/SorvexModule.h"

namespace sorvex {

// Everything one module recorded, in recording order. Shared by the module's recording context and
// its registry entry; changed only through the context, from the thread that registers the module.
class ModuleContributions {
 public:
  struct Command {
    CommandDescriptor descriptor;  // owned by the module
    KeymapComposer::StrokesByProfile keys;
    // Same value as descriptor.mutating; the context sets both from one argument.
    bool mutating;
  };
  // The closures for one command, kept apart from its descriptor. The predicates may be empty, so
  // test them before calling: an empty std::function throws when called.
  struct Binding {
    ModulePredicate isAvailable;  // empty: none
    ModulePredicate isChecked;    // empty: none
    ModuleHook perform;
  };
  struct Tool {
    MCPTool tool;
    // The one-argument mcpTool overload passes nullptr, which ends up here as an empty handler.
    ModuleToolHandler handler;  // empty: none
  };

  std::vector<Command> commands;
  // Holds at most one binding per command, in no particular order. Nothing here ties it to
  // commands: an ID may be bound before its command is recorded, or without one.
  std::unordered_map<CommandID, Binding> bindings;
  std::vector<MenuContribution> menus;
  std::vector<ContextMenuContribution> contextMenus;
  std::vector<ToolbarContribution> toolbar;
  std::vector<SettingsPaneContribution> settingsPanes;
  std::vector<HelpContribution> help;
  std::vector<Tool> mcpTools;
  std::vector<BatchStepDefinition> batchSteps;
  // Shared ownership keeps a provider alive at least as long as this record.
  std::vector<std::shared_ptr<PanelContentProvider>> contentProviders;
  std::vector<PreviewProviderContribution> previewProviders;
  std::vector<HighlightRuleContribution> highlightRules;
  std::vector<std::shared_ptr<PanelDecorationProvider>> decorations;
  std::vector<std::shared_ptr<LocationSource>> locationSources;
  // Each hook call adds to its list rather than replacing an earlier hook, so a module can have
  // several for the same event.
  std::vector<ModuleHook> onActivate;
  std::vector<ModuleHook> onDeactivate;
  std::vector<ModuleHook> onTerminate;

  // One ID per recorded command, in order and with duplicates kept; IDs that were only bound are
  // not included.
  std::vector<CommandID> commandIDs() const;
  // The pages and elements of every help record, in order, duplicates kept.
  std::vector<std::string> helpPages() const;
  std::vector<std::string> helpElements() const;
};

// The registry's ModuleContext: records every call into one ModuleContributions. Commands are
// stored as the module's own, with the mutating flag given.
class RecordingModuleContext : public ModuleContext {
 public:
  // Every context starts with its own empty contributions, so the pointer is set from construction
  // on.
  explicit RecordingModuleContext(ModuleID moduleID)
      : moduleID_(std::move(moduleID)), contributions_(std::make_shared<ModuleContributions>()) {}

  // Returns a reference to the context's own pointer; copy it to keep the contributions after the
  // context is gone.
  const std::shared_ptr<ModuleContributions>& contributions() const { return contributions_; }

  using ModuleContext::bind;
  using ModuleContext::command;
  using ModuleContext::mcpTool;

  const ModuleID& moduleID() const override { return moduleID_; }
  void command(CommandDescriptor descriptor, KeymapComposer::StrokesByProfile keys, bool mutating) override;
  void bind(CommandID id, ModulePredicate isAvailable, ModulePredicate isChecked, ModuleHook perform) override;
  // Like the other appending calls, this keeps repeats: the same menu contributed twice is stored
  // twice.
  void menu(MenuContribution contribution) override { contributions_->menus.push_back(std::move(contribution)); }
  void contextMenu(ContextMenuContribution contribution) override {
    contributions_->contextMenus.push_back(std::move(contribution));
  }
  void toolbar(ToolbarContribution contribution) override { contributions_->toolbar.push_back(std::move(contribution)); }
  void settingsPane(SettingsPaneContribution pane) override { contributions_->settingsPanes.push_back(std::move(pane)); }
  void help(HelpContribution help) override { contributions_->help.push_back(std::move(help)); }
  void mcpTool(MCPTool tool, ModuleToolHandler handler) override {
    // Tools with the same name are both kept, unlike bindings, where the later one replaces the
    // earlier.
    contributions_->mcpTools.push_back({std::move(tool), std::move(handler)});
  }
  void batchStep(BatchStepDefinition definition) override { contributions_->batchSteps.push_back(std::move(definition)); }
  void panelContentProvider(std::shared_ptr<PanelContentProvider> provider) override {
    contributions_->contentProviders.push_back(std::move(provider));
  }
  void previewProvider(PreviewProviderContribution preview) override {
    contributions_->previewProviders.push_back(std::move(preview));
  }
  void highlightRule(HighlightRuleContribution rule) override { contributions_->highlightRules.push_back(std::move(rule)); }
  void panelDecorations(std::shared_ptr<PanelDecorationProvider> provider) override {
    contributions_->decorations.push_back(std::move(provider));
  }
  void locations(std::shared_ptr<LocationSource> source) override {
    contributions_->locationSources.push_back(std::move(source));
  }
  void onActivate(ModuleHook hook) override { contributions_->onActivate.push_back(std::move(hook)); }
  void onDeactivate(ModuleHook hook) override { contributions_->onDeactivate.push_back(std::move(hook)); }
  void onTerminate(ModuleHook hook) override { contributions_->onTerminate.push_back(std::move(hook)); }

 private:
  const ModuleID moduleID_;
  // Only the pointer is const: the object cannot be swapped for another, but its lists keep
  // growing through it.
  const std::shared_ptr<ModuleContributions> contributions_;
};

}  // namespace sorvex
