/*
 * Flattens recorded contributions into plain lists and records commands and their bindings.
 * Commands are appended, while bindings are keyed by command ID, so the two can be recorded in
 * either order.
 */
#include "SorvexCore/Modules/RecordingModuleContext.h"

namespace sorvex {

std::vector<CommandID> ModuleContributions::commandIDs() const {
  std::vector<CommandID> ids;
  ids.reserve(commands.size());
  for (const auto& command : commands) ids.push_back(command.descriptor.id);
  return ids;
}

std::vector<std::string> ModuleContributions::helpPages() const {
  std::vector<std::string> pages;
  // Appending record by record keeps the recording order across help calls.
  for (const auto& record : help) pages.insert(pages.end(), record.pages.begin(), record.pages.end());
  return pages;
}

std::vector<std::string> ModuleContributions::helpElements() const {
  std::vector<std::string> elements;
  for (const auto& record : help) elements.insert(elements.end(), record.elements.begin(), record.elements.end());
  return elements;
}

void RecordingModuleContext::command(CommandDescriptor descriptor, KeymapComposer::StrokesByProfile keys,
                                     bool mutating) {
  // Replaces whatever owner the descriptor arrived with, such as the core owner that the
  // convenience overload fills in.
  descriptor.owner = CommandOwner::module(moduleID_);
  // The argument wins over the descriptor's own flag, so both stored copies agree.
  descriptor.mutating = mutating;
  contributions_->commands.push_back({std::move(descriptor), std::move(keys), mutating});
}

void RecordingModuleContext::bind(CommandID id, ModulePredicate isAvailable, ModulePredicate isChecked,
                                  ModuleHook perform) {
  // A repeated bind replaces all three closures together; an earlier predicate does not survive a
  // later bind that leaves it empty.
  contributions_->bindings.insert_or_assign(std::move(id),
                                            ModuleContributions::Binding{std::move(isAvailable), std::move(isChecked),
                                                                         std::move(perform)});
}

}  // namespace sorvex
