#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "SorvexCore/Plugins/FormModel.h"

// Readable failure output for form values: their stored JSON.
namespace sorvex {
inline void PrintTo(const FormModel& model, std::ostream* out) { *out << nlohmann::json(model).dump(); }
inline void PrintTo(const FormField& field, std::ostream* out) { *out << nlohmann::json(field).dump(); }
}  // namespace sorvex
