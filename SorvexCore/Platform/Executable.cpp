#include "SorvexCore/Platform/Executable.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace sorvex {

std::expected<std::filesystem::path, SystemError> executablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::unexpected(SystemError::fromErrno(errno));
    // readlink truncates silently: a full buffer may hold only part of the path.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace sorvex
