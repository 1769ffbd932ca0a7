// libFuzzer target: a help page as a plugin or module ships it, through the page reader, the
// Markdown renderer and the plain-text form help search reads.
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "SorvexCore/Help/HelpLibrary.h"
#include "SorvexCore/Help/MarkdownHTML.h"

using namespace sorvex;
using sorvex::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The whole text as a body too: front matter is only a page's first lines.
  (void)MarkdownHTML::render(text);
  auto page = HelpLibrary::parse(text, "fuzz");
  if (!page) return 0;
  require(!page->id.empty(), "a page has an id");
  (void)MarkdownHTML::render(page->body);
  (void)HelpLibrary::plainText(page->body);
  (void)page->imageReferences();
  (void)page->helpLinks();
  return 0;
}
