// libFuzzer target: keyboard profile files through the loader and every binding's key strokes.
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "SorvexCore/Commands/KeyStroke.h"
#include "SorvexCore/Commands/ProfileLoader.h"

using namespace sorvex;
using sorvex::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = ProfileLoader().loadData(text);
  if (!profile) {
    require(profile.error().kind != ProfileError::Kind::invalidKeyStrokes || !profile.error().items.empty(),
            "a refused key stroke is named");
    require(!profile.error().description().empty(), "a refusal says why");
    return 0;
  }
  // Every stroke the loader accepted reads back from its own text.
  for (const auto& [text, command] : profile->bindings) {
    auto stroke = KeyStroke::parse(text);
    require(stroke.has_value(), "accepted strokes parse");
    require(KeyStroke::parse(stroke->description()) == stroke, "a stroke reads back from its text");
    (void)command;
  }
  return 0;
}
