/*
 * Equality and hashing both go by the canonical form of the text, while JSON carries the raw text.
 */
#include "SorvexCore/Commands/CommandID.h"

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

bool operator==(const CommandID& a, const CommandID& b) { return unicode::canonicallyEqual(a.rawValue, b.rawValue); }

void to_json(nlohmann::json& node, const CommandID& id) { node = id.rawValue; }

void from_json(const nlohmann::json& node, CommandID& id) { id = CommandID(decoding::value<std::string>(node)); }

}  // namespace sorvex

std::size_t std::hash<sorvex::CommandID>::operator()(const sorvex::CommandID& id) const noexcept {
  // Equal ids must hash alike, so this has to follow the same equivalence as ==.
  return sorvex::unicode::canonicalHash(id.rawValue);
}
