// Renames every file of one folder by a rule list, as a host does: a preview of the rules, then
// the two-phase plan of its renames, its hops kept in a crash journal (in a folder beside FOLDER)
// while it is carried out through a TransferQueue. Timed against a shell
// loop of `mv -n` and a Python loop of os.rename by bench/rename.sh.
//   rename_harness make prefix|cycle FOLDER COUNT   fills the folder (not timed)
//   rename_harness prefix FOLDER                    "x_" before every name: one phase
//   rename_harness cycle FOLDER                     f000000 -> f000001 -> ... -> f000000: two phases
// Prints the seconds of the preview and of carrying it out to stderr; exits 0 when every rename
// was done.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FolderNames.h"
#include "SorvexCore/Batch/BatchRenameJournal.h"
#include "SorvexCore/Batch/BatchRenamePlan.h"
#include "SorvexCore/BatchSteps/BatchRenameEngine.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace {

namespace fs = std::filesystem;
using namespace sorvex;

std::string cycleName(std::size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%06zu", i);
  return name;
}

int make(std::string_view kind, const fs::path& folder, std::size_t count) {
  fs::create_directories(folder);
  const auto names = kind == "prefix" ? bench::folderNames(count, false, true) : std::vector<std::string>{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = kind == "prefix" ? names[i] : cycleName(i);
    int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(name.c_str());
      return 1;
    }
    // Each file holds its own name, so a rename that lost or swapped one shows.
    if (::write(fd, name.data(), name.size()) < 0) std::perror(name.c_str());
    ::close(fd);
  }
  return 0;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view kind = argc > 1 ? argv[1] : "";
  if (kind == "make" && argc == 5) return make(argv[2], argv[3], std::stoul(argv[4]));
  if (argc != 3 || (kind != "prefix" && kind != "cycle")) {
    std::fprintf(stderr, "usage: rename_harness prefix|cycle FOLDER | make prefix|cycle FOLDER COUNT\n");
    return 2;
  }
  const fs::path folder = fs::absolute(argv[2]);

  // The host's listing of the folder, which it has before it previews.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  std::vector<RenameItem> items;
  items.reserve(names.size());
  for (const auto& name : names) items.emplace_back(folder / name, false);
  std::vector<RenameRule> rules;
  if (kind == "prefix") {
    rules.push_back(RenameRule::insert("x_", ""));
  } else {
    // The last file first: item i gets the counter i, so every name passes to the next file.
    std::rotate(items.begin(), items.end() - 1, items.end());
    rules.push_back(RenameRule::makeTemplate("f[C]", 0, 1, 6, ""));
  }

  const std::unordered_map<std::string, std::vector<std::string>> existing{{folder.native(), std::move(names)}};
  auto start = std::chrono::steady_clock::now();
  const auto preview = BatchRenameEngine::preview(items, rules, existing);
  const double previewSeconds = since(start);
  if (!preview.canRename()) {
    std::fprintf(stderr, "rename_harness: %s\n", preview.summary().c_str());
    return 1;
  }

  start = std::chrono::steady_clock::now();
  BatchRenamePlan plan(preview.renames());
  TransferQueue queue;
  const auto steps = plan.steps.size();
  auto journal = BatchRenameJournal::begin(plan, folder.parent_path() / (folder.filename().native() + ".journals"));
  if (!journal) {
    std::fprintf(stderr, "rename_harness: journal: %s\n", journal.error().message.c_str());
    return 1;
  }
  auto request = std::move(plan).request();
  if (*journal) (*journal)->markPhasesOf(request);
  auto operation = queue.enqueue(std::move(request));
  runMainUntil([&] { return operation->state().isTerminal(); }, 1e9);
  if (*journal) (void)(*journal)->finish();
  const double runSeconds = since(start);
  std::fprintf(stderr, "preview %.3f s (%s)\nrun %.3f s (%zu steps)\n", previewSeconds, preview.summary().c_str(),
               runSeconds, steps);
  if (operation->state() != OperationState::finished() || !operation->errors().empty()) {
    std::fprintf(stderr, "rename_harness: %s\n", operation->state().message().c_str());
    for (const auto& error : operation->errors()) std::fprintf(stderr, "  %s\n", error.description().c_str());
    return 1;
  }
  return 0;
}
