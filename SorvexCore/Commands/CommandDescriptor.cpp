/*
 * Hands an owner's identifier back only to a caller asking for the matching kind, and compares and
 * hashes owners by kind plus identifier.
 */
#include "SorvexCore/Commands/CommandDescriptor.h"

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

std::optional<ModuleID> CommandOwner::moduleID() const {
  if (kind_ != Kind::module) return std::nullopt;
  return ModuleID(payload_);
}

std::optional<std::string> CommandOwner::pluginID() const {
  if (kind_ != Kind::plugin) return std::nullopt;
  return payload_;
}

bool operator==(const CommandOwner& a, const CommandOwner& b) {
  return a.kind_ == b.kind_ && unicode::canonicallyEqual(a.payload_, b.payload_);
}

std::size_t CommandOwner::hash() const {
  std::size_t h = unicode::canonicalHash(payload_);
  // Mixes in the kind, so a module and a plugin sharing one identifier hash differently.
  return h ^ (static_cast<std::size_t>(kind_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace sorvex
