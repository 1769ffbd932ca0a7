// libFuzzer target: `git status --porcelain=v2 -z` output as git (or anything named git on PATH)
// may print it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "FuzzCheck.h"
#include "SorvexCore/Integrations/GitPorcelainStatus.h"

using namespace sorvex;
using sorvex::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto verbatim = GitPorcelainStatus::parse(text);
  auto decoded = GitPorcelainStatus::parse(std::span(reinterpret_cast<const std::byte*>(data), size));
  // Decoding only replaces bytes inside names: the same records are read.
  require(verbatim.entries.size() >= decoded.entries.size(), "decoding adds no record");
  require(verbatim.ahead == decoded.ahead && verbatim.behind == decoded.behind, "both forms read the same counts");
  (void)verbatim.branchLabel();
  return 0;
}
