#include <cstdio>
#include <string_view>

namespace {
constexpr std::string_view kUsage =
    "sorvex-mcp — connects AI agents to the Sorvex file manager (Model Context Protocol, stdio).\n"
    "\n"
    "Usage:\n"
    "  sorvex-mcp --version | --help\n";
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}
