// Runs one FileSearch (callbacks on the main queue) and prints every match: "path:line:snippet"
// for each content hit, or the path alone for a name search.
//   search_harness [--name MASK] [--content TEXT] [-i] [-E] FOLDER
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Search/FileSearch.h"
#include "Search/SearchTestSupport.h"

// Turns the command line into a query, starts the search and runs the main queue until the
// completion callback has stored a result. Matches are printed batch by batch as they arrive, so
// output can already have been written when the search ends in an error. Exit status is 2 without
// a folder, 1 on an error or timeout, and 0 otherwise, even if nothing matched.
int main(int argc, char** argv) {
  using namespace sorvex;
  std::string mask;
  // Left empty unless --content is given, which keeps a name search distinct from a search for an
  // empty text.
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
  // 1,073,741,824 hits, high enough that the limit does not shorten the output in practice.
  query.maxHitsPerFile = 1 << 30;

  std::optional<std::expected<FileSearchProgress, FileSearchError>> result;
  auto search = FileSearch::make(query);
  search->start(
      DispatchQueue::main(),
      // Written as grep writes its lines, without a format string to read for each.
      FileSearch::OnMatches([](std::vector<FileSearchMatch> matches) {
        std::string out;
        for (const auto& match : matches) {
          const std::string& path = match.item.url().native();
          if (match.hits.empty()) out.append(path).push_back('\n');
          for (const auto& hit : match.hits) {
            // A 64-bit number needs at most 20 characters; to_chars adds no terminator, so the end
            // pointer marks the length.
            char number[24];
            const auto end = std::to_chars(number, number + sizeof number, hit.line).ptr;
            out.append(path).append(1, ':').append(number, end).append(1, ':').append(hit.text).push_back('\n');
          }
          // Checked after each match, so one file with many hits can take the text well past
          // 65,536 bytes before it is written.
          if (out.size() >= 1 << 16) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
          }
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
      }),
      [](FileSearchProgress) {},
      [&](std::expected<FileSearchProgress, FileSearchError> r) { result = std::move(r); });
  runMainUntil([&] { return result.has_value(); }, 3600);
  // An empty result means the wait gave up; a result holding an error means the search itself
  // failed.
  if (!result || !result->has_value()) {
    std::fprintf(stderr, "%s\n", result ? result->error().description().c_str() : "timed out");
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
