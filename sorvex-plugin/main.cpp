#include <cstdio>
#include <string_view>

namespace {
constexpr std::string_view kUsage =
    "sorvex-plugin — make Sorvex plugins (docs/plugins.md).\n"
    "\n"
    "Usage:\n"
    "  sorvex-plugin --version | --help\n";
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}
