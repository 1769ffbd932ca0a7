// Opens a panel on a folder through the real listing function and prints, in milliseconds from
// the call of `load`, when its first entries became visible and when the sorted complete list was
// shown (loading ended), with the number of entries shown.
#include <chrono>
#include <cstdio>
#include <optional>

#include "SorvexCore/Panels/PanelModel.h"
#include "SorvexCore/Platform/Dispatch.h"

int main(int argc, char** argv) {
  using namespace sorvex;
  using Clock = std::chrono::steady_clock;
  if (argc != 2) {
    std::fprintf(stderr, "usage: panel_harness FOLDER\n");
    return 2;
  }
  auto panel = PanelModel::make(argv[1], SortDescriptor{SortKey::name, true}, false);
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> complete;
  bool started = false;
  panel->addObserver([&](PanelModel& model, PanelModel::Change change) {
    if (!started) return;
    if (change == PanelModel::Change::items && !first && !model.items().empty()) first = Clock::now();
    if (change == PanelModel::Change::loading && !model.isLoading()) complete = Clock::now();
  });
  const auto start = Clock::now();
  started = true;
  panel->load(argv[1]);
  if (!runMainUntil([&] { return complete.has_value(); }, 600) || panel->lastError()) {
    std::fprintf(stderr, "%s\n", panel->lastError() ? description(*panel->lastError()).c_str() : "timed out");
    return 1;
  }
  auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
  std::printf("first %.2f ms, complete %.2f ms, %zu entries\n", first ? ms(*first) : ms(*complete), ms(*complete),
              panel->items().size());
  return 0;
}
