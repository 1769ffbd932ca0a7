/*
 * Holds the modules in dependency order, works out which are enabled, and carries changes out.
 * make sorts and registers them and collects problems; activate then supplies the host factory,
 * binds commands and starts the enabled modules. setEnabled stores the user's wish, recomputes the
 * enabled states and lets apply stop and start what changed. lock_ guards the shared maps and
 * callbacks, while module hooks, the host factory and the application's callbacks run after it is
 * released, on copies taken under it.
 */
#include "SorvexCore/Modules/ModuleRegistry.h"

#include <algorithm>

#include "SorvexCore/Batch/BatchStepRegistry.h"
#include "SorvexCore/Panels/PanelModel.h"
#include "SorvexCore/Platform/NotificationCenter.h"

namespace sorvex {

// MARK: Building

std::expected<std::vector<ModuleRegistry::Module>, ModuleGraphError> ModuleRegistry::sorted(
    const std::vector<Module>& modules) {
  // Each manifest is fetched once, so the whole walk sees the same identifiers and requirements.
  std::vector<ModuleManifest> manifests;
  manifests.reserve(modules.size());
  for (const auto& module : modules) manifests.push_back(module->manifest());
  std::unordered_map<ModuleID, std::size_t> position;
  // try_emplace keeps the first of several modules with the same identifier, so requirements lead
  // to that one. The later ones are still walked by index and stay in the result, where make
  // reports them.
  for (std::size_t i = 0; i < manifests.size(); ++i) position.try_emplace(manifests[i].id, i);

  enum class Mark { none, open, done };
  std::vector<Mark> marks(modules.size(), Mark::none);
  std::vector<Module> result;
  result.reserve(modules.size());
  std::optional<ModuleGraphError> cycle;

  // Depth first; the result is the walk's post-order.
  std::function<bool(std::size_t, std::vector<std::string>&)> visit = [&](std::size_t i,
                                                                           std::vector<std::string>& path) {
    if (marks[i] == Mark::done) return true;
    // An open module is one whose requirements are still being walked, so meeting it again closes
    // a cycle. If x requires a, a requires b and b requires a, the path is x, a, b when a is met
    // again, and becomes x, a, b, a.
    if (marks[i] == Mark::open) {
      path.push_back(manifests[i].id.rawValue);
      cycle = ModuleGraphError::cycle(path);
      return false;
    }
    marks[i] = Mark::open;
    path.push_back(manifests[i].id.rawValue);
    for (const auto& required : manifests[i].requirements) {
      auto found = position.find(required);
      // An unknown requirement does not affect the order; make reports it once everything is
      // registered.
      if (found == position.end()) continue;
      if (!visit(found->second, path)) return false;
    }
    path.pop_back();
    marks[i] = Mark::done;
    // Added only after its requirements, which puts each module behind everything it needs.
    result.push_back(modules[i]);
    return true;
  };
  for (std::size_t i = 0; i < modules.size(); ++i) {
    std::vector<std::string> path;
    // The first cycle ends the sort and the partial result is dropped. visit sets cycle whenever
    // it returns false, so the dereference holds.
    if (!visit(i, path)) return std::unexpected(*cycle);
  }
  return result;
}

// Without saved states the map starts empty, and modules follow their manifest's default.
ModuleRegistry::ModuleRegistry(Key, std::optional<States> states) : states_(std::move(states).value_or(States{})) {}

// Problems do not stop the build. With a cycle the modules are registered in the order given; a
// module with an invalid identifier is reported and still registered; of duplicates only the first
// in the order is kept.
std::shared_ptr<ModuleRegistry> ModuleRegistry::make(const std::vector<Module>& modules, std::optional<States> states) {
  auto registry = std::make_shared<ModuleRegistry>(Key{}, std::move(states));
  auto ordered = sorted(modules);
  if (!ordered) registry->problems_.push_back(ordered.error());
  const auto& order = ordered ? *ordered : modules;

  std::unordered_set<ModuleID> seen;
  for (const auto& module : order) {
    ModuleManifest manifest = module->manifest();
    if (!manifest.id.isValid()) registry->problems_.push_back(ModuleGraphError::invalidID(manifest.id.rawValue));
    if (!seen.insert(manifest.id).second) {
      registry->problems_.push_back(ModuleGraphError::duplicateID(manifest.id.rawValue));
      continue;
    }
    registry->registerModule(module, manifest);
  }
  // Needs a pass of its own after registration, because byID_ must hold every module before a
  // requirement can be called unknown.
  for (const auto& entry : registry->entries_) {
    for (const auto& required : entry.manifest.requirements) {
      if (!registry->byID_.contains(required)) {
        registry->problems_.push_back(ModuleGraphError::unknownRequirement(entry.id().rawValue, required.rawValue));
      }
    }
  }
  registry->recomputeEnabled();
  return registry;
}

// Lets the module record its contributions, then files the entry. The recording runs before the
// lock is taken, as it is module code. The identifier must not be registered yet, since byID_
// would be pointed at the new entry.
void ModuleRegistry::registerModule(const Module& module, const ModuleManifest& manifest) {
  auto context = std::make_shared<RecordingModuleContext>(manifest.id);
  module->registerContributions(context);
  std::lock_guard lock(lock_);
  Entry entry{module, manifest, context->contributions(), static_cast<std::int64_t>(entries_.size())};
  // The index is the place the entry gets from push_back below, so both must happen under the same
  // lock.
  byID_[entry.id()] = entries_.size();
  recordOwnersLocked(entry);
  entries_.push_back(std::move(entry));
}

// The caller holds lock_. When two modules contribute the same command or tool name, the one
// registered later becomes its owner. A tool is stored with its index k in the owner's mcpTools,
// so that list must keep its order.
void ModuleRegistry::recordOwnersLocked(const Entry& entry) {
  for (const auto& command : entry.contributions->commands) {
    commandOwner_.insert_or_assign(command.descriptor.id, entry.id());
    if (command.mutating) mutatingIDs_.insert(command.descriptor.id);
  }
  const auto& tools = entry.contributions->mcpTools;
  for (std::size_t k = 0; k < tools.size(); ++k) toolOwner_.insert_or_assign(tools[k].tool.name, std::pair{entry.id(), k});
}

// MARK: Entries

std::vector<ModuleRegistry::Entry> ModuleRegistry::entries() const {
  // Returns a copy, so callers can loop over it and call module code without holding the lock.
  std::lock_guard lock(lock_);
  return entries_;
}

std::optional<ModuleRegistry::Entry> ModuleRegistry::entry(const ModuleID& id) const {
  std::lock_guard lock(lock_);
  auto found = byID_.find(id);
  if (found == byID_.end()) return std::nullopt;
  return entries_[found->second];
}

std::optional<ModuleManifest> ModuleRegistry::manifest(const ModuleID& id) const {
  auto found = entry(id);
  if (!found) return std::nullopt;
  return found->manifest;
}

std::vector<ModuleManifest> ModuleRegistry::manifests() const {
  std::vector<ModuleManifest> result;
  for (const auto& entry : entries()) result.push_back(entry.manifest);
  return result;
}

std::string ModuleRegistry::displayName(const ModuleID& id) const {
  auto found = manifest(id);
  // An unknown module is shown by its raw identifier.
  return found ? found->name : id.rawValue;
}

// MARK: Callbacks

void ModuleRegistry::setOnStatesChange(std::function<void(const States&)> callback) {
  std::lock_guard lock(lock_);
  onStatesChange_ = std::move(callback);
}

ModuleRegistry::Providers ModuleRegistry::coreContentProviders() const {
  std::lock_guard lock(lock_);
  return coreContentProviders_;
}

void ModuleRegistry::setCoreContentProviders(Providers providers) {
  {
    std::lock_guard lock(lock_);
    coreContentProviders_ = std::move(providers);
  }
  // Called after the block has released the lock, because applyContentProviders takes it itself.
  applyContentProviders();
}

void ModuleRegistry::setOnContentProvidersRemoved(std::function<void(const Providers&)> callback) {
  std::lock_guard lock(lock_);
  onContentProvidersRemoved_ = std::move(callback);
}

void ModuleRegistry::setUILifecycle(std::function<void(const ModuleID&, bool)> callback) {
  std::lock_guard lock(lock_);
  uiLifecycle_ = std::move(callback);
}

void ModuleRegistry::setUITermination(std::function<void(const ModuleID&)> callback) {
  std::lock_guard lock(lock_);
  uiTermination_ = std::move(callback);
}

// MARK: Enabled states

void ModuleRegistry::recomputeEnabled() {
  std::lock_guard lock(lock_);
  std::unordered_map<ModuleID, bool> enabled;
  for (const auto& entry : entries_) {
    auto wish = states_.find(entry.id().rawValue);
    bool wanted = wish != states_.end() ? wish->second : entry.manifest.defaultEnabled;
    bool on = false;
    if (wanted || !entry.manifest.canDisable) {
      // Requirements stand earlier in registry order, so one pass settles every module.
      on = std::ranges::all_of(entry.manifest.requirements, [&](const ModuleID& required) {
        auto found = enabled.find(required);
        return found != enabled.end() && found->second;
      });
    }
    enabled[entry.id()] = on;
  }
  enabledCache_ = std::move(enabled);
}

bool ModuleRegistry::isEnabled(const ModuleID& id) const {
  std::lock_guard lock(lock_);
  auto found = enabledCache_.find(id);
  return found != enabledCache_.end() && found->second;
}

// Gives one flag per entry, in the same positions. The single lock makes all flags come from the
// same computed state.
std::vector<bool> ModuleRegistry::enabledFlags(const std::vector<Entry>& entries) const {
  std::vector<bool> flags;
  flags.reserve(entries.size());
  std::lock_guard lock(lock_);
  for (const auto& entry : entries) {
    auto found = enabledCache_.find(entry.id());
    flags.push_back(found != enabledCache_.end() && found->second);
  }
  return flags;
}

ModuleRegistry::States ModuleRegistry::moduleStates() const {
  std::lock_guard lock(lock_);
  return states_;
}

std::vector<ModuleRegistry::Entry> ModuleRegistry::enabledEntries() const {
  auto all = entries();
  auto flags = enabledFlags(all);
  std::vector<Entry> enabled;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (flags[i]) enabled.push_back(std::move(all[i]));
  }
  return enabled;
}

std::vector<ModuleID> ModuleRegistry::enabledIDs() const {
  std::vector<ModuleID> ids;
  for (const auto& entry : enabledEntries()) ids.push_back(entry.id());
  return ids;
}

// Finds the modules that need this one, directly or through others, whether enabled or not,
// widening level by level. If b requires a and c requires b, the frontier for a runs {a}, {b}, {c}
// and then empty.
std::vector<ModuleID> ModuleRegistry::dependents(const ModuleID& id) const {
  auto all = entries();
  std::unordered_set<ModuleID> found;
  std::unordered_set<ModuleID> frontier{id};
  while (!frontier.empty()) {
    std::unordered_set<ModuleID> next;
    for (const auto& entry : all) {
      // Skipping what was already found ends the loop even on a cycle, and a module is not listed
      // as its own dependent.
      if (entry.id() == id || found.contains(entry.id())) continue;
      if (std::ranges::any_of(entry.manifest.requirements, [&](const ModuleID& r) { return frontier.contains(r); })) {
        next.insert(entry.id());
      }
    }
    found.insert(next.begin(), next.end());
    frontier = std::move(next);
  }
  std::vector<ModuleID> result;
  // The sets have no useful order, so the result is rebuilt in registry order.
  for (const auto& entry : all) {
    if (found.contains(entry.id())) result.push_back(entry.id());
  }
  return result;
}

// Returns the modules whose effective state changed, in registry order. The result is empty for an
// unknown module or when switching off one that cannot be disabled; in those cases nothing is
// stored or announced.
std::vector<ModuleID> ModuleRegistry::setEnabled(const ModuleID& id, bool enabled) {
  auto target = entry(id);
  if (!target) return {};
  if (!enabled && !target->manifest.canDisable) return {};

  auto all = entries();
  // Taken before any wish changes, to be compared by position with the flags after the
  // recomputation.
  auto before = enabledFlags(all);
  {
    std::lock_guard lock(lock_);
    auto storeWish = [&](const ModuleManifest& manifest, bool wish) {
      // Only departures from the default are kept: switching on a module that is on by default
      // erases its entry instead of storing true.
      if (wish != manifest.defaultEnabled) {
        states_[manifest.id.rawValue] = wish;
      } else {
        states_.erase(manifest.id.rawValue);
      }
    };
    storeWish(target->manifest, enabled);
    if (enabled) {
      // Every requirement becomes wanted, transitively; each identifier is handled once.
      std::vector<ModuleID> work = target->manifest.requirements;
      std::unordered_set<ModuleID> handled;
      while (!work.empty()) {
        ModuleID required = std::move(work.back());
        work.pop_back();
        auto found = byID_.find(required);
        // handled makes the loop end on cyclic requirements; unregistered ones are passed over.
        if (found == byID_.end() || !handled.insert(required).second) continue;
        const auto& manifest = entries_[found->second].manifest;
        auto wish = states_.find(required.rawValue);
        // A wish of true is left alone. Otherwise a module off by default gets true stored, and
        // one on by default loses its stored false.
        if (wish == states_.end() || !wish->second) storeWish(manifest, true);
        work.insert(work.end(), manifest.requirements.begin(), manifest.requirements.end());
      }
    }
  }
  recomputeEnabled();
  auto after = enabledFlags(all);
  std::vector<ModuleID> changed;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (before[i] != after[i]) changed.push_back(all[i].id());
  }
  // Must follow recomputeEnabled, because apply asks isEnabled which way each module went.
  apply(changed);

  std::function<void(const States&)> onStatesChange;
  States states;
  {
    std::lock_guard lock(lock_);
    onStatesChange = onStatesChange_;
    states = states_;
  }
  // Runs even when changed is empty, since a wish can change without effect, for example while a
  // requirement is missing.
  if (onStatesChange) onStatesChange(states);
  postChange(changed);
  return changed;
}

void ModuleRegistry::postChange(std::vector<ModuleID> changed) {
  // shared_from_this requires the registry to be owned by a shared_ptr, as make provides.
  NotificationCenter::shared().post(didChange, shared_from_this(), {{"changed", std::move(changed)}});
}

// MARK: Carrying changes out

void ModuleRegistry::apply(const std::vector<ModuleID>& changed) {
  std::vector<ModuleID> off;
  std::vector<ModuleID> on;
  // Keeps registry order in both lists, which the reverse walk for stopping and the forward walk
  // for starting rely on.
  for (const auto& id : changed) (isEnabled(id) ? on : off).push_back(id);

  // Dependents stand later in registry order: they go down first.
  for (auto it = off.rbegin(); it != off.rend(); ++it) {
    if (auto found = entry(*it)) deactivate(*found);
  }
  bool hasFactory = false;
  {
    std::lock_guard lock(lock_);
    hasFactory = static_cast<bool>(hostFactory_);
  }
  for (const auto& id : on) {
    auto found = entry(id);
    if (!found) continue;
    // Batch steps are registered even before activate has supplied a host factory; only the hooks
    // wait for it.
    registerBatchSteps(*found);
    if (hasFactory) activateModule(*found);
  }
  applyContentProviders();
}

void ModuleRegistry::deactivate(const Entry& entry) {
  std::shared_ptr<ModuleHost> host;
  std::function<void(const ModuleID&, bool)> lifecycle;
  std::function<void(const Providers&)> providersRemoved;
  {
    std::lock_guard lock(lock_);
    // Only an activated module yields a host here, so one that never started gets neither its
    // hooks nor the lifecycle call. Its batch steps are still unregistered.
    if (activated_.contains(entry.id())) {
      auto found = hosts_.find(entry.id());
      if (found != hosts_.end()) host = found->second;
    }
    lifecycle = uiLifecycle_;
    providersRemoved = onContentProvidersRemoved_;
  }
  if (host) {
    for (const auto& hook : entry.contributions->onDeactivate) hook(*host);
    if (lifecycle) lifecycle(entry.id(), false);
    std::lock_guard lock(lock_);
    // Only the activation mark goes; the host stays in hosts_ and serves the next activation.
    activated_.erase(entry.id());
  }
  for (const auto& step : entry.contributions->batchSteps) BatchStepRegistry::unregister(step.kind);
  if (!entry.contributions->contentProviders.empty() && providersRemoved) {
    providersRemoved(entry.contributions->contentProviders);
  }
}

void ModuleRegistry::registerBatchSteps(const Entry& entry) {
  for (const auto& step : entry.contributions->batchSteps) BatchStepRegistry::registerDefinition(step);
}

void ModuleRegistry::activateModule(const Entry& entry) {
  {
    std::lock_guard lock(lock_);
    if (activated_.contains(entry.id())) return;
  }
  auto host = this->host(entry.id());
  if (!host) return;
  std::function<void(const ModuleID&, bool)> lifecycle;
  {
    std::lock_guard lock(lock_);
    // Marked before the hooks run, so a nested activation of the same module from a hook returns
    // at the check above.
    activated_.insert(entry.id());
    lifecycle = uiLifecycle_;
  }
  for (const auto& hook : entry.contributions->onActivate) hook(*host);
  if (lifecycle) lifecycle(entry.id(), true);
}

// Gives the module's host, making it on first use. It is null before activate, for an unknown
// module, or when the factory returns null; that null is not stored, so the next call asks again.
std::shared_ptr<ModuleHost> ModuleRegistry::host(const ModuleID& id) {
  HostFactory factory;
  {
    std::lock_guard lock(lock_);
    auto found = hosts_.find(id);
    if (found != hosts_.end()) return found->second;
    if (!hostFactory_ || !byID_.contains(id)) return nullptr;
    factory = hostFactory_;
  }
  auto made = factory(id);
  if (!made) return nullptr;
  std::lock_guard lock(lock_);
  // A module removed meanwhile gets no host kept for it.
  if (!byID_.contains(id)) return nullptr;
  // If another thread stored a host while the factory ran, that one is kept and returned and this
  // one is dropped.
  return hosts_.try_emplace(id, std::move(made)).first->second;
}

// Makes hosts and binds commands for all modules, including disabled ones, before any module is
// activated. Activation hooks therefore run with these bindings in place, and requirements start
// before their dependents.
void ModuleRegistry::activate(HostFactory factory) {
  {
    std::lock_guard lock(lock_);
    hostFactory_ = std::move(factory);
  }
  auto all = entries();
  for (const auto& entry : all) {
    auto host = this->host(entry.id());
    auto commands = attachedCommandRegistry();
    if (!host || !commands) continue;
    // These bindings hold the host itself.
    for (const auto& [command, binding] : entry.contributions->bindings) {
      CommandRegistry::Predicate isAvailable;
      CommandRegistry::Predicate isChecked;
      // An absent predicate is passed on empty; wrapping it would produce a predicate that calls
      // nothing valid.
      if (binding.isAvailable) isAvailable = [host, check = binding.isAvailable] { return check(*host); };
      if (binding.isChecked) isChecked = [host, check = binding.isChecked] { return check(*host); };
      commands->bind(command, std::move(isAvailable), std::move(isChecked),
                     [host, perform = binding.perform] { perform(*host); });
    }
  }
  auto flags = enabledFlags(all);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (flags[i]) activateModule(all[i]);
  }
}

// Runs the termination hooks of the activated modules in registry order. Entries and hosts are
// copied first so the hooks run unlocked, and the application's callback follows each module's
// hooks, even if it has no host.
void ModuleRegistry::terminate() {
  std::vector<std::pair<Entry, std::shared_ptr<ModuleHost>>> active;
  std::function<void(const ModuleID&)> termination;
  {
    std::lock_guard lock(lock_);
    for (const auto& entry : entries_) {
      if (!activated_.contains(entry.id())) continue;
      auto found = hosts_.find(entry.id());
      active.emplace_back(entry, found != hosts_.end() ? found->second : nullptr);
    }
    termination = uiTermination_;
  }
  for (const auto& [entry, host] : active) {
    if (host) {
      for (const auto& hook : entry.contributions->onTerminate) hook(*host);
    }
    if (termination) termination(entry.id());
  }
}

// MARK: Panel content providers

std::shared_ptr<CommandRegistry> ModuleRegistry::attachedCommandRegistry() const {
  std::lock_guard lock(lock_);
  // Only a weak reference is kept, so this is null once the command registry is gone.
  return commandRegistry_.lock();
}

void ModuleRegistry::applyContentProviders() {
  Providers providers;
  {
    std::lock_guard lock(lock_);
    // With neither a live command registry nor core providers, the panels' current list is left as
    // it is.
    if (commandRegistry_.expired() && coreContentProviders_.empty()) return;
    providers = coreContentProviders_;
  }
  // Core providers come first, then those of enabled modules in registry order. The list is
  // rebuilt in full each time, which is how a disabled module's providers drop out.
  for (const auto& entry : enabledEntries()) {
    const auto& own = entry.contributions->contentProviders;
    providers.insert(providers.end(), own.begin(), own.end());
  }
  PanelModel::contentProviders = std::move(providers);
}

}  // namespace sorvex
