#pragma once

#include "SorvexCore/Batch/BatchStepDefinition.h"
#include "SorvexCore/Plugins/FormModel.h"

namespace sorvex {

// A step parameter field as a form field, without a default.
FormField formField(const BatchField& field);
// A step kind's parameters as a dialog: its title, the batch help topic, one field per parameter
// with the kind's default for that key, and no buttons.
FormModel form(const BatchStepDefinition& definition);

}  // namespace sorvex
