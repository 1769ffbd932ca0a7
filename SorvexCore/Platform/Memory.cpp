#include "SorvexCore/Platform/Memory.h"

#include <malloc.h>

namespace sorvex {

void returnFreeMemoryToSystem() { malloc_trim(0); }

}  // namespace sorvex
