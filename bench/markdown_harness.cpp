// Renders a Markdown file, or takes its plain text, as help pages do; prints the best of RUNS wall
// times in milliseconds. Usage: markdown_harness render|plain FILE [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "SorvexCore/Help/HelpLibrary.h"
#include "SorvexCore/Help/MarkdownHTML.h"
#include "SorvexCore/Platform/FileIO.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s render|plain FILE [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const auto text = sorvex::readWholeFile(argv[2]);
  if (!text) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  double best = 1e300;
  std::size_t size = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out =
        mode == "plain" ? sorvex::HelpLibrary::plainText(*text) : sorvex::MarkdownHTML::render(*text);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    size = out.size();
    if (ms < best) best = ms;
  }
  std::printf("%.2f %zu\n", best, size);
  return 0;
}
