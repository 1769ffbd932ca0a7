#pragma once

#include "SorvexCore/Platform/DescriptorFacts.h"

namespace sorvex::testing {

// openat2 refused as an old kernel (ENOSYS) or a container's seccomp profile (EPERM) refuses it,
// for as long as it lives.
class Openat2Refused {
 public:
  explicit Openat2Refused(int error) { DescriptorFacts::refuseOpenat2(error); }
  ~Openat2Refused() { DescriptorFacts::refuseOpenat2(0); }
  Openat2Refused(const Openat2Refused&) = delete;
  Openat2Refused& operator=(const Openat2Refused&) = delete;
};

}  // namespace sorvex::testing
