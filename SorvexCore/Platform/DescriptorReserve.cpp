#include "SorvexCore/Platform/DescriptorReserve.h"

#include <fcntl.h>
#include <unistd.h>

namespace sorvex {

DescriptorReserve::DescriptorReserve(std::size_t count) : count_(count) { refill(); }

DescriptorReserve::~DescriptorReserve() { release(); }

bool DescriptorReserve::refill() {
  while (held_.size() < count_) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      release();
      return false;
    }
    held_.push_back(fd);
  }
  return true;
}

void DescriptorReserve::release() {
  for (int fd : held_) ::close(fd);
  held_.clear();
}

}  // namespace sorvex
