/*
 * Seeds itself with the built-in descriptors, then lets callers add, replace, remove, list and run
 * commands. Descriptors and closures sit in separate tables joined by id, so either can exist
 * without the other. Closures are held through shared pointers: a lookup copies the pointer under
 * the lock and calls it after release, which keeps the closure alive even if it is rebound or
 * unregistered while running. Listing likewise copies the descriptors under the lock, then sorts
 * and filters the copies.
 */
#include "SorvexCore/Commands/CommandRegistry.h"

#include <algorithm>

#include "SorvexCore/Commands/BuiltInCommands.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

// Copies the row's text into owned strings; row.id must not be null.
CommandDescriptor coreDescriptor(const builtin_commands::BuiltInCommand& row) {
  return CommandDescriptor(*row.id, std::string(row.title), std::string(row.shortTitle), std::string(row.category),
                           CommandOwner::core(), false);
}

}  // namespace

CommandRegistry::CommandRegistry() {
  // Nobody else can see the registry yet: the defaults go in without the lock.
  for (const auto& row : builtin_commands::defaults()) {
    descriptors_.insert_or_assign(*row.id, coreDescriptor(row));
  }
  for (const auto& row : builtin_commands::extras()) {
    std::lock_guard guard(lock_);
    // Does nothing when a default already holds this id.
    descriptors_.try_emplace(*row.id, coreDescriptor(row));
  }
  // The release table comes last, so its row wins over a help row with the same id.
  for (auto table : {builtin_commands::help(), builtin_commands::release()}) {
    for (const auto& row : table) {
      std::lock_guard guard(lock_);
      descriptors_.insert_or_assign(*row.id, coreDescriptor(row));
    }
  }
}

void CommandRegistry::registerCommand(CommandDescriptor descriptor) {
  std::lock_guard guard(lock_);
  // The key is copied first because the descriptor, with its own id, is moved in the same call.
  CommandID id = descriptor.id;
  descriptors_.insert_or_assign(std::move(id), std::move(descriptor));
}

void CommandRegistry::unregister(const CommandID& id) {
  // The closures are destroyed after the lock is released: what they hold may call back in.
  SharedAction handler;
  SharedPredicate isAvailable;
  SharedPredicate isChecked;
  // Declared after the three pointers on purpose: locals die in reverse order, so the guard
  // unlocks before the closures go.
  std::lock_guard guard(lock_);
  descriptors_.erase(id);
  if (auto found = handlers_.find(id); found != handlers_.end()) {
    handler = std::move(found->second);
    handlers_.erase(found);
  }
  if (auto found = availability_.find(id); found != availability_.end()) {
    isAvailable = std::move(found->second);
    availability_.erase(found);
  }
  if (auto found = checked_.find(id); found != checked_.end()) {
    isChecked = std::move(found->second);
    checked_.erase(found);
  }
}

std::optional<CommandDescriptor> CommandRegistry::descriptor(const CommandID& id) const {
  std::lock_guard guard(lock_);
  auto found = descriptors_.find(id);
  if (found == descriptors_.end()) return std::nullopt;
  return found->second;
}

std::vector<CommandDescriptor> CommandRegistry::allDescriptors() const {
  std::vector<CommandDescriptor> descriptors;
  {
    std::lock_guard guard(lock_);
    descriptors.reserve(descriptors_.size());
    for (const auto& [id, descriptor] : descriptors_) descriptors.push_back(descriptor);
  }
  // UTF-8 byte order of the canonical forms is their scalar order.
  std::vector<std::pair<std::string, std::size_t>> keys;
  // Each title is normalized once here instead of at every comparison. The index leads back to the
  // descriptor, so the sort moves small pairs.
  keys.reserve(descriptors.size());
  for (std::size_t index = 0; index < descriptors.size(); ++index) {
    keys.emplace_back(unicode::nfc(descriptors[index].title), index);
  }
  // Compares bytes, so "Zip" (0x5A) precedes "copy" (0x63). Equal titles keep the hash map's
  // order, which is unspecified.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CommandDescriptor> sorted;
  sorted.reserve(descriptors.size());
  for (const auto& key : keys) sorted.push_back(std::move(descriptors[key.second]));
  return sorted;
}

std::vector<CommandDescriptor> CommandRegistry::enabledDescriptors() const {
  auto descriptors = allDescriptors();
  if (!enabledFilter_) return descriptors;
  std::erase_if(descriptors, [&](const CommandDescriptor& descriptor) { return !enabledFilter_(descriptor.id); });
  return descriptors;
}

std::vector<CommandDescriptor> CommandRegistry::visibleDescriptors() const {
  auto descriptors = allDescriptors();
  // The filter runs first, and hasHandler takes the lock anew for each descriptor that passes.
  std::erase_if(descriptors, [&](const CommandDescriptor& descriptor) {
    return !passesFilter(descriptor.id) || !hasHandler(descriptor.id);
  });
  return descriptors;
}

bool CommandRegistry::hasHandler(const CommandID& id) const {
  std::lock_guard guard(lock_);
  return handlers_.contains(id);
}

void CommandRegistry::bind(const CommandID& id, Predicate isAvailable, Predicate isChecked, Action handler) {
  // The pointer is non-null even for an empty handler, so such a command still counts as bound.
  auto newHandler = std::make_shared<const Action>(std::move(handler));
  SharedPredicate newAvailability = isAvailable ? std::make_shared<const Predicate>(std::move(isAvailable)) : nullptr;
  SharedPredicate newChecked = isChecked ? std::make_shared<const Predicate>(std::move(isChecked)) : nullptr;
  // Swapped out under the lock, the replaced closures die after it is released.
  std::lock_guard guard(lock_);
  // After the swap the local holds the replaced closure, or null when the id had none.
  std::swap(handlers_[id], newHandler);
  if (newAvailability) std::swap(availability_[id], newAvailability);
  if (newChecked) std::swap(checked_[id], newChecked);
}

bool CommandRegistry::isEnabled(const CommandID& id) const { return passesFilter(id); }

std::pair<CommandRegistry::SharedAction, CommandRegistry::SharedPredicate> CommandRegistry::runnable(
    const CommandID& id) const {
  std::lock_guard guard(lock_);
  SharedAction handler;
  SharedPredicate isAvailable;
  if (auto found = handlers_.find(id); found != handlers_.end()) handler = found->second;
  if (auto found = availability_.find(id); found != availability_.end()) isAvailable = found->second;
  return {std::move(handler), std::move(isAvailable)};
}

bool CommandRegistry::isAvailable(const CommandID& id) const {
  if (!passesFilter(id)) return false;
  auto [handler, isAvailable] = runnable(id);
  if (!handler) return false;
  return !isAvailable || (*isAvailable)();
}

bool CommandRegistry::isChecked(const CommandID& id) const {
  SharedPredicate isChecked;
  {
    std::lock_guard guard(lock_);
    if (auto found = checked_.find(id); found != checked_.end()) isChecked = found->second;
  }
  return isChecked && (*isChecked)();
}

bool CommandRegistry::hasCheckedState(const CommandID& id) const {
  std::lock_guard guard(lock_);
  return checked_.contains(id);
}

bool CommandRegistry::perform(const CommandID& id) {
  if (!passesFilter(id)) return false;
  // Handler and predicate come from one locked lookup, so a concurrent bind cannot mix an old one
  // with a new one. Calling isAvailable() first would need a second lookup.
  auto [handler, isAvailable] = runnable(id);
  if (!handler) return false;
  if (isAvailable && !(*isAvailable)()) return false;
  // Calling an empty std::function would throw; an empty handler is skipped and still reported as
  // performed.
  if (*handler) (*handler)();
  return true;
}

}  // namespace sorvex
