#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "SorvexCore/Agent/MCPModuleTools.h"
#include "SorvexCore/Commands/CommandRegistry.h"
#include "SorvexCore/Commands/KeyboardProfile.h"
#include "SorvexCore/Commands/KeymapComposer.h"
#include "SorvexCore/Commands/MenuComposer.h"
#include "SorvexCore/Modules/ModuleGraphError.h"
#include "SorvexCore/Modules/RecordingModuleContext.h"

namespace sorvex {

// The one owner of the application's modules: their order, enabled states, hosts, contributions
// and registration problems. Lives in a std::shared_ptr (see make); the command registry's filter
// and the bindings of added modules hold it weakly.
//
// One non-recursive lock guards the tables and is held only while they are read or written, never
// while a module, hook, factory, callback, the command registry or a notification runs, so all of
// those may call back into the registry. The changing operations (setEnabled, activate, terminate,
// add, remove) must not run concurrently with each other; queries may come from any thread.
class ModuleRegistry : public MCPModuleTools, public std::enable_shared_from_this<ModuleRegistry> {
 public:
  using Module = std::shared_ptr<SorvexModule>;
  // Saved wishes: module identifier text to on or off.
  using States = std::map<std::string, bool>;
  using HostFactory = std::function<std::shared_ptr<ModuleHost>(const ModuleID&)>;
  using Providers = std::vector<std::shared_ptr<PanelContentProvider>>;

  // Posted after every setEnabled that was not refused, and after add and remove that changed
  // something; object: the registry; userInfo "changed": the std::vector<ModuleID> concerned.
  static constexpr const char* didChange = "SorvexModuleRegistryDidChange";

  struct Entry {
    Module module;
    ModuleManifest manifest;  // as read when the module was registered
    std::shared_ptr<ModuleContributions> contributions;
    std::int64_t index;  // position in registry order

    const ModuleID& id() const { return manifest.id; }
  };

  struct ModulePane {
    ModuleID module;
    SettingsPaneContribution pane;
  };

  // Orders the modules by their requirements, registers each through a recording context and
  // collects the problems; never fails.
  static std::shared_ptr<ModuleRegistry> make(const std::vector<Module>& modules, std::optional<States> states = {});

  // Each module after the modules it requires, otherwise in input order; the first cycle met fails.
  static std::expected<std::vector<Module>, ModuleGraphError> sorted(const std::vector<Module>& modules);

  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  std::vector<Entry> entries() const;
  // Found while building; never changes afterwards.
  const std::vector<ModuleGraphError>& problems() const { return problems_; }
  std::optional<Entry> entry(const ModuleID& id) const;
  std::optional<ModuleManifest> manifest(const ModuleID& id) const;
  std::vector<ModuleManifest> manifests() const;

  // MARK: Callbacks, set by the application; each runs on the thread of the operation.

  // Receives every new version of the saved wishes after an accepted setEnabled.
  void setOnStatesChange(std::function<void(const States&)> callback);
  // The application's own panel content providers, which come first; setting them republishes.
  Providers coreContentProviders() const;
  void setCoreContentProviders(Providers providers);
  // Told which providers went away when their module was disabled or removed.
  void setOnContentProvidersRemoved(std::function<void(const Providers&)> callback);
  // After a module was activated (true) or deactivated (false).
  void setUILifecycle(std::function<void(const ModuleID&, bool)> callback);
  // Once per activated module, by terminate().
  void setUITermination(std::function<void(const ModuleID&)> callback);

  // MARK: Enabling and activation

  // False for an unknown module.
  bool isEnabled(const ModuleID& id) const override;
  States moduleStates() const;
  std::vector<Entry> enabledEntries() const;
  std::vector<ModuleID> enabledIDs() const;
  // Every module that requires it, directly or not, in registry order; enabled states play no part.
  std::vector<ModuleID> dependents(const ModuleID& id) const;
  // Stores the wish (only while it differs from the default; enabling wants every requirement
  // too) and carries the change out. Returns the modules whose state changed, in registry order.
  // Refused without any effect for an unknown module and for disabling one that cannot be.
  std::vector<ModuleID> setEnabled(const ModuleID& id, bool enabled);
  // Makes a host for every module, binds module commands to them in the command registry given
  // to registerCore (so call that first) and activates the enabled modules.
  void activate(HostFactory factory);
  // The module's host, made with the factory on first use; none without a factory or module.
  std::shared_ptr<ModuleHost> host(const ModuleID& id);
  // Runs the termination hooks of the activated modules; nothing is deactivated.
  void terminate();

  // MARK: Commands and keys

  // Copies every module command into the registry, installs the enabled filter and publishes the
  // panel content providers. Only descriptors: closures are bound by activate and add.
  void registerCore(const std::shared_ptr<CommandRegistry>& registry);
  // A module command while its module is enabled; true for every other identifier.
  bool isCommandEnabled(const CommandID& id) const;
  std::optional<ModuleID> owner(const CommandID& id) const;
  bool isMutating(const CommandID& id) const;
  // The module commands recorded as mutating, enabled or not.
  std::set<std::string, std::less<>> mutatingCommands() const override;
  // Module commands whose module is off.
  std::unordered_set<CommandID> disabledCommands() const;
  std::vector<KeymapComposer::ModuleKeys> enabledModuleKeys() const;
  // The profile with the enabled modules' key requests merged in.
  KeymapComposer::Result compose(const KeyboardProfile& profile) const;

  // MARK: Contributions of the enabled modules, in registry and recording order

  // With the module's index, as MenuComposer::compose takes them.
  std::vector<IndexedContribution<MenuContribution>> menuContributions(MenuID menu) const;
  std::vector<IndexedContribution<ContextMenuContribution>> contextMenuContributions(
      ContextMenuContribution::Placement placement) const;
  std::vector<ToolbarContribution> toolbarContributions() const;
  std::vector<ModulePane> settingsPanes() const;
  std::vector<std::shared_ptr<LocationSource>> locationSources() const;
  std::vector<std::shared_ptr<PanelDecorationProvider>> decorationProviders() const;
  // The first module, enabled or not, whose help lists the page.
  std::optional<ModuleID> helpOwner(std::string_view page) const;

  // MARK: MCP tools

  std::vector<MCPTool> enabledMCPTools() const override;
  // The tool of that name, enabled or not; a name of two modules is the later one's.
  std::optional<ModuleTool> mcpTool(std::string_view name) const override;
  // The application's handler for the name, else the module tool's own; enabled or not.
  Handler mcpHandler(std::string_view name) const override;
  // Installs the application's handler for a tool name, replacing an earlier one.
  void setUIToolHandler(std::string name, Handler handler);
  std::string displayName(const ModuleID& id) const override;

  // MARK: Adding and removing at run time

  // Registers modules behind the existing ones (no ordering, no identifier check), wires them into
  // the command registry and activates the enabled ones when a factory was given. A module whose
  // identifier is registered already is skipped. Returns the added identifiers in input order.
  std::vector<ModuleID> add(const std::vector<Module>& modules);
  // Tears the modules down and takes them out of every table; their saved wishes stay.
  void remove(const std::vector<ModuleID>& ids);

 private:
  struct Key {};

 public:
  ModuleRegistry(Key, std::optional<States> states);

 private:
  using Callback = std::function<void()>;

  // Runs the module's registration and appends its entry; the owner tables see what it recorded
  // until then.
  void registerModule(const Module& module, const ModuleManifest& manifest);
  void recordOwnersLocked(const Entry& entry);
  void recomputeEnabled();
  std::vector<bool> enabledFlags(const std::vector<Entry>& entries) const;
  void apply(const std::vector<ModuleID>& changed);
  void activateModule(const Entry& entry);
  void deactivate(const Entry& entry);
  void applyContentProviders();
  void bindAdded(const Entry& entry, CommandRegistry& registry);
  static void registerBatchSteps(const Entry& entry);
  void postChange(std::vector<ModuleID> changed);
  std::shared_ptr<CommandRegistry> attachedCommandRegistry() const;

  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::vector<ModuleGraphError> problems_;
  States states_;
  std::unordered_map<ModuleID, std::size_t> byID_;
  std::unordered_map<CommandID, ModuleID> commandOwner_;
  std::unordered_set<CommandID> mutatingIDs_;
  std::unordered_map<std::string, std::pair<ModuleID, std::size_t>> toolOwner_;
  std::unordered_map<std::string, Handler> uiToolHandlers_;
  std::unordered_map<ModuleID, bool> enabledCache_;
  HostFactory hostFactory_;
  std::unordered_map<ModuleID, std::shared_ptr<ModuleHost>> hosts_;
  std::unordered_set<ModuleID> activated_;
  std::weak_ptr<CommandRegistry> commandRegistry_;
  Providers coreContentProviders_;
  std::function<void(const States&)> onStatesChange_;
  std::function<void(const Providers&)> onContentProvidersRemoved_;
  std::function<void(const ModuleID&, bool)> uiLifecycle_;
  std::function<void(const ModuleID&)> uiTermination_;
};

}  // namespace sorvex
