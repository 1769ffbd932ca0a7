/*
 * Changes the set of modules while the application runs. add records the whole batch first, then
 * recomputes the enabled states, and only then binds and activates. remove goes the other way: it
 * deactivates and unregisters while the entries can still be looked up, then rebuilds the tables.
 * Both finish by republishing the content providers and posting the change, and both let go of the
 * lock before calling into modules or the command registry.
 */
#include "SorvexCore/Modules/ModuleRegistry.h"

#include <algorithm>

namespace sorvex {

std::vector<ModuleID> ModuleRegistry::add(const std::vector<Module>& modules) {
  std::vector<ModuleID> added;
  for (const auto& module : modules) {
    ModuleManifest manifest = module->manifest();
    {
      std::lock_guard lock(lock_);
      if (byID_.contains(manifest.id)) continue;
    }
    registerModule(module, manifest);
    if (auto commands = attachedCommandRegistry()) {
      if (auto found = entry(manifest.id)) {
        for (const auto& command : found->contributions->commands) commands->registerCommand(command.descriptor);
      }
    }
    added.push_back(manifest.id);
  }
  if (added.empty()) return added;

  recomputeEnabled();
  bool hasFactory = false;
  {
    std::lock_guard lock(lock_);
    // Only the fact is read under the lock, since activation must run without it. With no factory
    // yet, the modules stay registered but inactive.
    hasFactory = static_cast<bool>(hostFactory_);
  }
  for (const auto& id : added) {
    auto found = entry(id);
    if (!found) continue;
    // Binding comes before the enabled test, so a module that is off now has its commands ready
    // when it is enabled later.
    if (auto commands = attachedCommandRegistry()) bindAdded(*found, *commands);
    if (!isEnabled(id)) continue;
    registerBatchSteps(*found);
    if (hasFactory) activateModule(*found);
  }
  applyContentProviders();
  postChange(added);
  return added;
}

// The bindings of an added module find its host at each call, so they outlive neither the
// registry nor the module's removal.
void ModuleRegistry::bindAdded(const Entry& entry, CommandRegistry& registry) {
  std::weak_ptr<ModuleRegistry> weak = weak_from_this();
  ModuleID id = entry.id();
  auto hostOf = [weak, id]() -> std::shared_ptr<ModuleHost> {
    auto modules = weak.lock();
    return modules ? modules->host(id) : nullptr;
  };
  for (const auto& [command, binding] : entry.contributions->bindings) {
    CommandRegistry::Predicate isAvailable;
    CommandRegistry::Predicate isChecked;
    // An absent check stays an empty predicate instead of being wrapped, since calling an empty
    // std::function throws. A wrapped check answers false when there is no host.
    if (binding.isAvailable) {
      isAvailable = [hostOf, check = binding.isAvailable] {
        auto host = hostOf();
        return host && check(*host);
      };
    }
    if (binding.isChecked) {
      isChecked = [hostOf, check = binding.isChecked] {
        auto host = hostOf();
        return host && check(*host);
      };
    }
    registry.bind(command, std::move(isAvailable), std::move(isChecked), [hostOf, perform = binding.perform] {
      if (auto host = hostOf()) perform(*host);
    });
  }
}

void ModuleRegistry::remove(const std::vector<ModuleID>& ids) {
  std::vector<ModuleID> kept;
  {
    std::lock_guard lock(lock_);
    for (const auto& id : ids) {
      if (byID_.contains(id)) kept.push_back(id);
    }
  }
  if (kept.empty()) return;
  // Holds the whole batch: if A and B are removed together and B owns a command both recorded, the
  // pass for A already unregisters it.
  std::unordered_set<ModuleID> removed(kept.begin(), kept.end());

  for (const auto& id : kept) {
    auto found = entry(id);
    if (!found) continue;
    deactivate(*found);
    if (auto commands = attachedCommandRegistry()) {
      // Only commands the removed modules still own: one a later module took over stays its own.
      for (const auto& command : found->contributions->commands) {
        // The local variable hides the member function, hence this->. owner() takes the lock, so
        // none may be held here.
        auto owner = this->owner(command.descriptor.id);
        if (owner && removed.contains(*owner)) commands->unregister(command.descriptor.id);
      }
    }
    std::shared_ptr<ModuleHost> host;  // released after the lock: the host may call back in
    std::lock_guard lock(lock_);
    activated_.erase(id);
    auto slot = hosts_.find(id);
    if (slot != hosts_.end()) {
      host = std::move(slot->second);
      hosts_.erase(slot);
    }
  }

  {
    std::lock_guard lock(lock_);
    std::vector<Entry> remaining;
    for (auto& entry : entries_) {
      if (removed.contains(entry.id())) continue;
      // Closes the gaps: removing B from A 0, B 1, C 2 leaves C with index 1, matching its new
      // place in byID_.
      entry.index = static_cast<std::int64_t>(remaining.size());
      remaining.push_back(std::move(entry));
    }
    entries_ = std::move(remaining);
    byID_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) byID_[entries_[i].id()] = i;
    std::erase_if(commandOwner_, [&](const auto& owned) { return removed.contains(owned.second); });
    // Relies on commandOwner_ having been pruned just before.
    std::erase_if(mutatingIDs_, [&](const CommandID& id) { return !commandOwner_.contains(id); });
    // Rebuilt from scratch, so a name the removed module had taken over goes back to a remaining
    // module that offers it.
    toolOwner_.clear();
    for (const auto& entry : entries_) {
      const auto& tools = entry.contributions->mcpTools;
      for (std::size_t k = 0; k < tools.size(); ++k) {
        toolOwner_.insert_or_assign(tools[k].tool.name, std::pair{entry.id(), k});
      }
    }
  }
  recomputeEnabled();
  applyContentProviders();
  postChange(kept);
}

}  // namespace sorvex
