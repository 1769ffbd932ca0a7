// Runs one FileSearch (callbacks on the main queue) and prints every match: "path:line:snippet"
// for each content hit, or the path alone for a name search.
//   search_harness [--name MASK] [--content TEXT] [-i] [-E] FOLDER
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Search/FileSearch.h"
#include "Search/SearchTestSupport.h"

int main(int argc, char** argv) {
  using namespace sorvex;
  std::string mask;
  std::optional<std::string> content;
  bool caseSensitive = true;
  bool isRegex = false;
  const char* folder = nullptr;
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--name") == 0 && index + 1 < argc) {
      mask = argv[++index];
    } else if (std::strcmp(argv[index], "--content") == 0 && index + 1 < argc) {
      content = argv[++index];
    } else if (std::strcmp(argv[index], "-i") == 0) {
      caseSensitive = false;
    } else if (std::strcmp(argv[index], "-E") == 0) {
      isRegex = true;
    } else {
      folder = argv[index];
    }
  }
  if (!folder) {
    std::fprintf(stderr, "usage: search_harness [--name MASK] [--content TEXT] [-i] [-E] FOLDER\n");
    return 2;
  }
  FileSearchQuery query = testing::plainQuery(folder, mask);
  query.contentText = content;
  query.caseSensitive = caseSensitive;
  query.contentIsRegex = isRegex;
  query.includeHidden = true;
  query.searchPackages = true;
  query.maxHitsPerFile = 1 << 30;

  std::optional<std::expected<FileSearchProgress, FileSearchError>> result;
  auto search = FileSearch::make(query);
  search->start(
      DispatchQueue::main(),
      FileSearch::OnMatches([](std::vector<FileSearchMatch> matches) {
        for (const auto& match : matches) {
          if (match.hits.empty()) {
            std::printf("%s\n", match.item.url().c_str());
          }
          for (const auto& hit : match.hits) {
            std::printf("%s:%lld:%s\n", match.item.url().c_str(), static_cast<long long>(hit.line), hit.text.c_str());
          }
        }
      }),
      [](FileSearchProgress) {},
      [&](std::expected<FileSearchProgress, FileSearchError> r) { result = std::move(r); });
  runMainUntil([&] { return result.has_value(); }, 3600);
  if (!result || !result->has_value()) {
    std::fprintf(stderr, "%s\n", result ? result->error().description().c_str() : "timed out");
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
