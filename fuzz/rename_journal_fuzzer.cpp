// libFuzzer target: the rename journal, written for a batch rename, cut after any hop and mended.
// The items are files in a fixture folder whose names and new names come from the input (few
// names, so that they collide and the plan goes through temporary names, some holding bytes a
// name may hold but text rarely does). After the mend every item is where the model says: cut in
// the first phase, all under their old names; cut once the run has marked its second phase, all
// under their new ones; no file is ever lost or replaced; and a recovery of a run cut with every
// item hidden reports exactly the plan's renames, which it can only have read back from the
// journal. A second kind of input is a journal's raw bytes (after the header), read with files
// present at temporary names.
// Writes happen inside a mount namespace where only the fixture and libFuzzer's folders are
// writable.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzSandbox.h"
#include "SorvexCore/Batch/BatchRenameJournal.h"
#include "SorvexCore/Batch/BatchRenamePlan.h"

using namespace sorvex;
using sorvex::fuzz::require;
namespace fs = std::filesystem;

namespace {

fs::path& root() {
  // Canonical: a journal holds its items' paths in standard form.
  static fs::path path = fs::canonical(fs::temp_directory_path()) / ("sorvex-fuzz-journal-" + std::to_string(getpid()));
  return path;
}
fs::path items() { return root() / "items"; }
fs::path journals() { return root() / "journals"; }

// Name to content of every file in the items folder.
std::map<std::string, std::string> tree() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(items())) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().native()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(out.good(), "the fixture is written");
}

std::multiset<std::string> contents(const std::map<std::string, std::string>& files) {
  std::multiset<std::string> all;
  for (const auto& [name, content] : files) all.insert(content);
  return all;
}

bool anyJournalLeft() {
  for (const auto& entry : fs::directory_iterator(journals())) {
    if (entry.path().extension() == ".journal") return true;
  }
  return false;
}

std::string letters(std::uint8_t byte) {
  static constexpr std::string_view odd[] = {"\n", "\xff", " ", "\\", "\r", "\xc3\xa9", "*", "\t"};
  std::string name(1, static_cast<char>('a' + byte % 4));
  if (byte & 0x40) name += static_cast<char>('a' + (byte >> 2) % 4);
  if (byte & 0x80) name += odd[(byte >> 3) % 8];
  return name;
}

std::vector<BatchJournal::Move> sorted(std::vector<BatchJournal::Move> moves) {
  std::sort(moves.begin(), moves.end(),
            [](const auto& a, const auto& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); });
  return moves;
}

// A plan of up to eight renames, cut after `cut` of its hops and mended.
void cutPlan(std::string_view input) {
  const std::size_t count = std::min<std::size_t>(input.size() / 2, 8);
  if (count == 0) return;
  std::set<std::string> used;
  std::vector<BatchRenamePlan::Pair> pairs;
  std::map<std::string, std::string> before, after;
  for (std::size_t i = 0; i < count; ++i) {
    std::string from = letters(static_cast<std::uint8_t>(input[2 * i]));
    if (before.contains(from)) from = "i" + std::to_string(i);
    std::string to = letters(static_cast<std::uint8_t>(input[2 * i + 1]));
    if (used.contains(to)) to = "n" + std::to_string(i);
    used.insert(to);
    before[from] = "item " + std::to_string(i);
    write(items() / from, before[from]);
    pairs.push_back({items() / from, to});
  }
  BatchRenamePlan plan(pairs);
  for (const auto& step : plan.steps) require(!step.newName.empty(), "every hop has a name");
  // The state when the run is complete.
  after = before;
  for (const auto& pair : pairs) after.erase(pair.from.filename().native());
  for (const auto& pair : pairs) after[pair.toName] = before[pair.from.filename().native()];
  const std::size_t hops = plan.steps.size();
  const std::size_t hiding = hops / 2;
  const std::size_t cut = static_cast<unsigned char>(input.back()) % (hops + 1);
  // Cut right after the last hiding hop, the run may or may not have marked its second phase.
  const bool marked = cut > hiding || (cut == hiding && (static_cast<unsigned char>(input.back()) & 0x80));
  {
    auto journal = BatchRenameJournal::begin(plan, journals());
    require(journal.has_value(), "the journal is written");
    if (!*journal) return;  // no temporary names: nothing to mend
    require(plan.usesTemporaryNames && hops == 2 * hiding, "a plan through temporary names hides then reveals");
    for (std::size_t k = 0; k < cut; ++k) {
      if (k == hiding) require((*journal)->markRevealing().has_value(), "the phase is marked");
      const auto& step = plan.steps[k];
      fs::rename(step.source, step.source.parent_path() / step.newName);
    }
    if (cut == hiding && marked) require((*journal)->markRevealing().has_value(), "the phase is marked");
    // The run dies here: its journal stays, unlocked.
  }
  auto recoveries = BatchRenameJournal::recover(journals());
  require(!anyJournalLeft(), "a mended journal is removed");
  auto now = tree();
  require(contents(now) == contents(before), "no item is lost or replaced");
  require(now == (marked ? after : before), "every item went the way the phase says");
  std::vector<BatchJournal::Move> reported;
  for (const auto& recovery : recoveries) {
    require(!recovery.journal.failure, "nothing is left hidden");
    for (const auto& entry : recovery.journal.entries) {
      require(entry.moves() != nullptr, "a recovery only renames");
      reported.insert(reported.end(), entry.moves()->begin(), entry.moves()->end());
    }
  }
  if (!marked) require(reported.empty(), "items sent back leave nothing to undo");
  if (marked && cut == hiding) {
    // Every item was hidden: what the recovery knows of them came from the journal alone.
    require(sorted(reported) == sorted(plan.renames), "the journal reads back as the plan it was written for");
  }
}

// A journal of any bytes, with items present under temporary names. The first byte picks the
// phase line, or leaves it to the input.
void rawJournal(std::uint8_t phase, std::string_view input) {
  for (std::size_t i = 0; i < 4; ++i) {
    write(items() / (std::string(BatchRenamePlan::temporaryPrefix) + std::to_string(i)), "hidden " + std::to_string(i));
    write(items() / letters(static_cast<std::uint8_t>(i)), "shown " + std::to_string(i));
  }
  auto before = tree();
  static constexpr std::string_view phases[] = {"phase 1\n", "phase 2\n", "", "phase 1\n"};
  std::string text = "sorvex batch rename 2\n" + std::string(phases[phase % 4]);
  // Paths of the fixture are easy to reach: "@" stands for the items folder.
  for (char c : input) {
    if (c == '@') text += items().native();
    else text += c;
  }
  write(journals() / "rename-fuzz.journal", text);
  auto recoveries = BatchRenameJournal::recover(journals());
  // A journal stays only when it says why: an item left hidden or out of reach.
  bool kept = false;
  for (const auto& recovery : recoveries) kept = kept || recovery.journal.failure.has_value();
  require(kept || !anyJournalLeft(), "a journal read is removed or kept aside");
  require(contents(tree()) == contents(before), "no item is lost or replaced");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fs::create_directories(items());
  fs::create_directories(journals());
  setenv("HOME", root().c_str(), 1);
  setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
  sorvex::fuzz::confineWrites(*argc, *argv, {root()});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  for (const auto& entry : fs::directory_iterator(items())) fs::remove_all(entry.path());
  for (const auto& entry : fs::directory_iterator(journals())) fs::remove_all(entry.path());
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    rawJournal(static_cast<std::uint8_t>(data[0] >> 1), input);
  } else {
    cutPlan(input);
  }
  return 0;
}
