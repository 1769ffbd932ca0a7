/*
 * Answers lookups about the registered modules and hooks their commands into the command registry.
 * Queries about single commands or tools read the owner tables directly under the lock, while
 * those gathering contributions walk the copied lists from entries() or enabledEntries(), so they
 * hold no lock while building a result. Enabled state comes from the cache that recomputeEnabled
 * refreshes, so answers follow a change only once that has run. registerCore comes first: add and
 * remove later reach the command registry through the pointer it stores.
 */
#include "SorvexCore/Modules/ModuleRegistry.h"

#include <algorithm>

namespace sorvex {

// MARK: Commands

void ModuleRegistry::registerCore(const std::shared_ptr<CommandRegistry>& registry) {
  {
    std::lock_guard lock(lock_);
    commandRegistry_ = registry;
  }
  // Disabled modules are registered too: the filter below decides at each query, so enabling a
  // module later needs no new registration. Walking a copy leaves the lock free while the command
  // registry runs.
  for (const auto& entry : entries()) {
    for (const auto& command : entry.contributions->commands) registry->registerCommand(command.descriptor);
  }
  std::weak_ptr<ModuleRegistry> weak = weak_from_this();
  registry->setEnabledFilter([weak](const CommandID& id) {
    auto modules = weak.lock();
    // The weak pointer keeps the filter from holding the module registry alive. Once that is gone,
    // no command is filtered out any more.
    return !modules || modules->isCommandEnabled(id);
  });
  for (const auto& entry : enabledEntries()) registerBatchSteps(entry);
  applyContentProviders();
}

bool ModuleRegistry::isCommandEnabled(const CommandID& id) const {
  std::lock_guard lock(lock_);
  auto owner = commandOwner_.find(id);
  // An identifier no module owns is not this registry's to forbid.
  if (owner == commandOwner_.end()) return true;
  auto enabled = enabledCache_.find(owner->second);
  // An owner without a cache entry counts as off. This covers the moment in add when a module's
  // commands are recorded but recomputeEnabled has not run yet.
  return enabled != enabledCache_.end() && enabled->second;
}

std::optional<ModuleID> ModuleRegistry::owner(const CommandID& id) const {
  std::lock_guard lock(lock_);
  auto found = commandOwner_.find(id);
  if (found == commandOwner_.end()) return std::nullopt;
  return found->second;
}

bool ModuleRegistry::isMutating(const CommandID& id) const {
  std::lock_guard lock(lock_);
  return mutatingIDs_.contains(id);
}

std::set<std::string, std::less<>> ModuleRegistry::mutatingCommands() const {
  std::lock_guard lock(lock_);
  std::set<std::string, std::less<>> ids;
  // Copies the raw texts, so the caller can search the set after the lock is gone; std::less<>
  // lets it do so with a string_view.
  for (const auto& id : mutatingIDs_) ids.insert(id.rawValue);
  return ids;
}

std::unordered_set<CommandID> ModuleRegistry::disabledCommands() const {
  std::lock_guard lock(lock_);
  std::unordered_set<CommandID> disabled;
  for (const auto& [command, module] : commandOwner_) {
    auto enabled = enabledCache_.find(module);
    // Must stay the exact opposite of the test in isCommandEnabled, missing cache entry included,
    // or compose and the command filter would disagree.
    if (enabled == enabledCache_.end() || !enabled->second) disabled.insert(command);
  }
  return disabled;
}

std::vector<KeymapComposer::ModuleKeys> ModuleRegistry::enabledModuleKeys() const {
  std::vector<KeymapComposer::ModuleKeys> modules;
  for (const auto& entry : enabledEntries()) {
    KeymapComposer::ModuleKeys keys{entry.id(), {}};
    // Commands are listed even when they ask for no keys, and a module without commands still
    // yields an element with an empty list.
    for (const auto& command : entry.contributions->commands) keys.keys.push_back({command.descriptor.id, command.keys});
    modules.push_back(std::move(keys));
  }
  return modules;
}

KeymapComposer::Result ModuleRegistry::compose(const KeyboardProfile& profile) const {
  std::unordered_set<CommandID> knownPluginCommands;
  {
    // The inner block has to end before the two calls below: each locks lock_ itself, and the
    // mutex is not recursive.
    std::lock_guard lock(lock_);
    for (const auto& [command, module] : commandOwner_) {
      // Disabled modules count here as well, so their commands stay known to the composer. The dot
      // belongs to the prefix: "plugin.demo.run" matches, "plugins.run" does not.
      if (command.rawValue.starts_with("plugin.")) knownPluginCommands.insert(command);
    }
  }
  auto modules = enabledModuleKeys();
  auto disabled = disabledCommands();
  return KeymapComposer::compose(profile, modules, disabled, knownPluginCommands);
}

// MARK: Contributions

std::vector<IndexedContribution<MenuContribution>> ModuleRegistry::menuContributions(MenuID menu) const {
  std::vector<IndexedContribution<MenuContribution>> result;
  for (const auto& entry : enabledEntries()) {
    for (const auto& contribution : entry.contributions->menus) {
      // The index travels with each contribution because the flat result no longer shows which
      // module an item came from.
      if (contribution.menu == menu) result.push_back({entry.index, contribution});
    }
  }
  return result;
}

std::vector<IndexedContribution<ContextMenuContribution>> ModuleRegistry::contextMenuContributions(
    ContextMenuContribution::Placement placement) const {
  std::vector<IndexedContribution<ContextMenuContribution>> result;
  for (const auto& entry : enabledEntries()) {
    for (const auto& contribution : entry.contributions->contextMenus) {
      if (contribution.placement == placement) result.push_back({entry.index, contribution});
    }
  }
  return result;
}

std::vector<ToolbarContribution> ModuleRegistry::toolbarContributions() const {
  std::vector<ToolbarContribution> result;
  for (const auto& entry : enabledEntries()) {
    const auto& own = entry.contributions->toolbar;
    result.insert(result.end(), own.begin(), own.end());
  }
  return result;
}

std::vector<ModuleRegistry::ModulePane> ModuleRegistry::settingsPanes() const {
  std::vector<ModulePane> result;
  for (const auto& entry : enabledEntries()) {
    for (const auto& pane : entry.contributions->settingsPanes) result.push_back({entry.id(), pane});
  }
  return result;
}

std::vector<std::shared_ptr<LocationSource>> ModuleRegistry::locationSources() const {
  std::vector<std::shared_ptr<LocationSource>> result;
  for (const auto& entry : enabledEntries()) {
    const auto& own = entry.contributions->locationSources;
    result.insert(result.end(), own.begin(), own.end());
  }
  return result;
}

std::vector<std::shared_ptr<PanelDecorationProvider>> ModuleRegistry::decorationProviders() const {
  std::vector<std::shared_ptr<PanelDecorationProvider>> result;
  for (const auto& entry : enabledEntries()) {
    const auto& own = entry.contributions->decorations;
    result.insert(result.end(), own.begin(), own.end());
  }
  return result;
}

std::optional<ModuleID> ModuleRegistry::helpOwner(std::string_view page) const {
  // Uses entries() rather than enabledEntries(), so a page keeps its owner while the module is
  // off. The earliest module wins here, unlike tool names, where the later one does.
  for (const auto& entry : entries()) {
    auto pages = entry.contributions->helpPages();
    if (std::ranges::find(pages, page) != pages.end()) return entry.id();
  }
  return std::nullopt;
}

// MARK: MCP tools

std::vector<MCPTool> ModuleRegistry::enabledMCPTools() const {
  std::vector<MCPTool> tools;
  for (const auto& entry : enabledEntries()) {
    for (const auto& tool : entry.contributions->mcpTools) tools.push_back(tool.tool);
  }
  return tools;
}

std::optional<MCPModuleTools::ModuleTool> ModuleRegistry::mcpTool(std::string_view name) const {
  std::lock_guard lock(lock_);
  // Two steps lead to the tool: toolOwner_ gives the module and the position in its tool list,
  // byID_ the position in entries_. With "x" at {B, 1} and B at 2, the result is
  // entries_[2].contributions->mcpTools[1]. The key is copied to a std::string because the map has
  // no lookup by string_view.
  auto owner = toolOwner_.find(std::string(name));
  if (owner == toolOwner_.end()) return std::nullopt;
  auto found = byID_.find(owner->second.first);
  if (found == byID_.end()) return std::nullopt;
  const auto& tools = entries_[found->second].contributions->mcpTools;
  // Keeps a recorded position from reading past the end of the module's list; the caller then gets
  // the same answer as for an unknown name.
  if (owner->second.second >= tools.size()) return std::nullopt;
  return ModuleTool{owner->second.first, tools[owner->second.second].tool};
}

MCPModuleTools::Handler ModuleRegistry::mcpHandler(std::string_view name) const {
  std::lock_guard lock(lock_);
  auto installed = uiToolHandlers_.find(std::string(name));
  // The entry's presence decides, not its content: an installed empty handler is returned as it
  // is, without falling back to the module's own. The copy lets the caller run it outside the
  // lock.
  if (installed != uiToolHandlers_.end()) return installed->second;
  auto owner = toolOwner_.find(std::string(name));
  if (owner == toolOwner_.end()) return {};
  auto found = byID_.find(owner->second.first);
  if (found == byID_.end()) return {};
  const auto& tools = entries_[found->second].contributions->mcpTools;
  if (owner->second.second >= tools.size()) return {};
  return tools[owner->second.second].handler;
}

void ModuleRegistry::setUIToolHandler(std::string name, Handler handler) {
  Handler replaced;  // released after the lock: it may own what calls back into the registry
  std::lock_guard lock(lock_);
  auto& slot = uiToolHandlers_[std::move(name)];
  // Moved out before the assignment, which would otherwise destroy the old handler while the lock
  // is held. For a new name the slot starts empty and nothing is released.
  replaced = std::move(slot);
  slot = std::move(handler);
}

}  // namespace sorvex
