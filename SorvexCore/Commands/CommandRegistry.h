#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "SorvexCore/Commands/CommandDescriptor.h"
#include "SorvexCore/Commands/CommandID.h"

namespace sorvex {

// The one place where the system looks up what a command is called, whether it can run now,
// whether it shows a check mark, and how to run it. A new registry holds the built-in commands.
//
// One lock guards the tables and is held only while they are read or written, never while a
// handler, predicate or the enabled filter runs, so those may call back into the registry.
class CommandRegistry {
 public:
  using Action = std::function<void()>;
  using Predicate = std::function<bool()>;
  using EnabledFilter = std::function<bool(const CommandID&)>;

  CommandRegistry();
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Stores the descriptor under its id, replacing an earlier one; bound closures stay.
  void registerCommand(CommandDescriptor descriptor);  // "register" is a C++ keyword
  // Removes the id's descriptor, handler and both predicates.
  void unregister(const CommandID& id);

  std::optional<CommandDescriptor> descriptor(const CommandID& id) const;
  // Every descriptor, stably sorted by title (scalar order of the canonical forms, so every
  // upper-case letter comes before every lower-case one).
  std::vector<CommandDescriptor> allDescriptors() const;
  // allDescriptors without those the enabled filter rejects.
  std::vector<CommandDescriptor> enabledDescriptors() const;
  // enabledDescriptors without those that have no handler.
  std::vector<CommandDescriptor> visibleDescriptors() const;

  bool hasHandler(const CommandID& id) const;
  // Binds the handler, replacing an earlier one. An empty predicate leaves an earlier one of its
  // kind in place. No descriptor is needed.
  void bind(const CommandID& id, Predicate isAvailable, Predicate isChecked, Action handler);

  // True without a filter, else the filter's answer.
  bool isEnabled(const CommandID& id) const;
  // Enabled, bound, and the availability predicate (when there is one) agrees.
  bool isAvailable(const CommandID& id) const;
  // The checked predicate's answer; false when none is bound. Ignores filter and availability.
  bool isChecked(const CommandID& id) const;
  bool hasCheckedState(const CommandID& id) const;
  // Runs the handler when the command is available; true when it ran.
  bool perform(const CommandID& id);

  // Installed by the module registry during set-up and only read afterwards (not locked);
  // an empty filter means none.
  const EnabledFilter& enabledFilter() const { return enabledFilter_; }
  void setEnabledFilter(EnabledFilter filter) { enabledFilter_ = std::move(filter); }

 private:
  using SharedAction = std::shared_ptr<const Action>;
  using SharedPredicate = std::shared_ptr<const Predicate>;

  bool passesFilter(const CommandID& id) const { return !enabledFilter_ || enabledFilter_(id); }
  // The handler and availability predicate, copied out under the lock.
  std::pair<SharedAction, SharedPredicate> runnable(const CommandID& id) const;

  mutable std::mutex lock_;
  std::unordered_map<CommandID, CommandDescriptor> descriptors_;
  std::unordered_map<CommandID, SharedAction> handlers_;
  std::unordered_map<CommandID, SharedPredicate> availability_;
  std::unordered_map<CommandID, SharedPredicate> checked_;
  EnabledFilter enabledFilter_;
};

}  // namespace sorvex
