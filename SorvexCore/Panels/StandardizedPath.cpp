#include "SorvexCore/Panels/StandardizedPath.h"

namespace sorvex {

std::filesystem::path standardizedPath(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  // lexically_normal keeps a trailing separator ("/a/b/" stays so); a folder's location has none.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace sorvex
