#pragma once

#include <functional>
#include <memory>

#include "SorvexCore/Agent/MCPModuleTools.h"
#include "SorvexCore/Agent/MCPTool.h"
#include "SorvexCore/Batch/BatchStepDefinition.h"
#include "SorvexCore/Commands/CommandDescriptor.h"
#include "SorvexCore/Commands/CommandID.h"
#include "SorvexCore/Commands/FileMatch.h"
#include "SorvexCore/Commands/KeymapComposer.h"
#include "SorvexCore/Commands/MenuVocabulary.h"
#include "SorvexCore/Commands/ModuleID.h"
#include "SorvexCore/Modules/ContributionRecords.h"
#include "SorvexCore/Modules/ModuleHost.h"
#include "SorvexCore/Modules/ModuleLocation.h"
#include "SorvexCore/Modules/ModuleManifest.h"
#include "SorvexCore/Modules/PanelDecorationProvider.h"
#include "SorvexCore/Panels/PanelContentProvider.h"

namespace sorvex {

// Lifecycle hooks and command closures receive the module's host.
using ModuleHook = std::function<void(ModuleHost&)>;
using ModulePredicate = std::function<bool(ModuleHost&)>;
// Receives a tool call and reports exactly one outcome through its completion.
using ModuleToolHandler = MCPModuleTools::Handler;

// What a module records while it registers. Each call is one contribution; nothing is checked
// here: the registry resolves clashes (the later owner wins).
class ModuleContext {
 public:
  virtual ~ModuleContext() = default;

  virtual const ModuleID& moduleID() const = 0;
  // Key requests: profile name ("*": every profile without its own entry) to stroke texts.
  virtual void command(CommandDescriptor descriptor, KeymapComposer::StrokesByProfile keys, bool mutating) = 0;
  // Empty predicates are none. A second bind of the same command replaces the first.
  virtual void bind(CommandID id, ModulePredicate isAvailable, ModulePredicate isChecked, ModuleHook perform) = 0;
  virtual void menu(MenuContribution contribution) = 0;
  virtual void contextMenu(ContextMenuContribution contribution) = 0;
  virtual void toolbar(ToolbarContribution contribution) = 0;
  virtual void settingsPane(SettingsPaneContribution pane) = 0;
  virtual void help(HelpContribution help) = 0;
  // An empty handler leaves the tool to one the application installs for its name.
  virtual void mcpTool(MCPTool tool, ModuleToolHandler handler) = 0;
  virtual void batchStep(BatchStepDefinition definition) = 0;
  virtual void panelContentProvider(std::shared_ptr<PanelContentProvider> provider) = 0;
  virtual void previewProvider(PreviewProviderContribution preview) = 0;
  virtual void highlightRule(HighlightRuleContribution rule) = 0;
  virtual void panelDecorations(std::shared_ptr<PanelDecorationProvider> provider) = 0;
  virtual void locations(std::shared_ptr<LocationSource> source) = 0;
  virtual void onActivate(ModuleHook hook) = 0;
  virtual void onDeactivate(ModuleHook hook) = 0;
  virtual void onTerminate(ModuleHook hook) = 0;

  // Conveniences over the requirements above.
  void command(CommandDescriptor descriptor, KeymapComposer::StrokesByProfile keys) {
    command(std::move(descriptor), std::move(keys), false);
  }
  void command(CommandID id, std::string title, std::string shortTitle, std::string category,
               KeymapComposer::StrokesByProfile keys, bool mutating) {
    command(CommandDescriptor(std::move(id), std::move(title), std::move(shortTitle), std::move(category),
                              CommandOwner::core(), false),
            std::move(keys), mutating);
  }
  void bind(CommandID id, ModulePredicate isAvailable, ModuleHook perform) {
    bind(std::move(id), std::move(isAvailable), nullptr, std::move(perform));
  }
  void mcpTool(MCPTool tool) { mcpTool(std::move(tool), nullptr); }
};

// One module: a feature area of the file manager, implemented by the application.
class SorvexModule {
 public:
  virtual ~SorvexModule() = default;

  virtual ModuleManifest manifest() const = 0;
  // Called once per registration with a fresh recording context, which the module may keep: what
  // it records later still lands in its contributions, yet not in the registry's owner tables.
  virtual void registerContributions(const std::shared_ptr<ModuleContext>& context) = 0;  // "register" is a keyword
};

}  // namespace sorvex
