/*
 * Turns a module graph problem into the text shown for it, picking the wording by kind and filling
 * in the payload.
 */
#include "SorvexCore/Modules/ModuleGraphError.h"

namespace sorvex {

std::string ModuleGraphError::description() const {
  switch (kind_) {
    // The factories fix the payload's size per kind, which is what makes these at() calls succeed.
    case Kind::invalidID:
      return "Invalid module id \"" + payload_.at(0) + "\" (lowercase letters, digits and dashes)";
    case Kind::duplicateID:
      return "Duplicate module id \"" + payload_.at(0) + "\"";
    case Kind::unknownRequirement:
      return payload_.at(0) + " requires unknown module " + payload_.at(1);
    case Kind::cycle: {
      std::string text = "Module requirements form a cycle: ";
      for (std::size_t i = 0; i < payload_.size(); ++i) {
        if (i > 0) text += " \u2192 ";
        text += payload_[i];
      }
      return text;
    }
  }
  // Reached only by a value outside the enumerators.
  return {};
}

}  // namespace sorvex
