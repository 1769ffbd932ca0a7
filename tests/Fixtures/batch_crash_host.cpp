// A host of one batch run for the crash test of tests/Batch.
//   batch_crash_host run <folder> <journal file>: moves every file of the folder into "Sorted",
//     then copies them into "Copies". The enqueue callback stores the journal so far (atomic
//     write) before each operation; at the second it prints "enqueue 2" and waits to be killed.
//   batch_crash_host undo <journal file>: reverts the stored journal.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "Batch/TestSteps.h"
#include "SorvexCore/Batch/BatchPlan.h"
#include "SorvexCore/Batch/BatchRunner.h"
#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileIO.h"

namespace fs = std::filesystem;
using namespace sorvex;

namespace {

template <class Work>
bool onBatchThread(Work work) {
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread thread([&] {
    ok = work();
    done = true;
  });
  runMainUntil([&] { return done.load(); }, 3600);
  thread.join();
  return ok;
}

int run(const fs::path& folder, const fs::path& journalFile) {
  BatchStepRegistry::registerDefinition(testing::stepDefinition<testing::MoveIntoStep>("crash.move", "Move"));
  BatchStepRegistry::registerDefinition(testing::stepDefinition<testing::CopyToStep>("crash.copy", "Copy"));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  auto plan = BatchPipeline{{BatchStepSpec("crash.move", {{"folder", "Sorted"}}),
                             BatchStepSpec("crash.copy", {{"to", (folder / "Copies").string()}})}}
                  .plan(BatchItem::load(files), folder, [] { return false; });
  auto queue = std::make_shared<TransferQueue>();
  BatchRunner* runnerPointer = nullptr;
  int enqueued = 0;
  BatchRunner runner("Crash", [&](const FileOperationRequest& request) {
    nlohmann::json json = runnerPointer->journal;
    auto text = JSONWriter::write(json);
    if (!text || !writeFileAtomically(journalFile, *text)) std::_Exit(3);
    if (++enqueued == 2) {
      std::printf("enqueue 2\n");
      std::fflush(stdout);
      for (;;) pause();
    }
    return queue->enqueue(request);
  });
  runnerPointer = &runner;
  return onBatchThread([&] { return BatchPipeline::execute(plan, runner).has_value(); }) ? 0 : 1;
}

int undo(const fs::path& journalFile) {
  auto text = readWholeFile(journalFile);
  if (!text) return 4;
  auto journal = decodeJSON<BatchJournal>(nlohmann::json::parse(*text));
  if (!journal) return 5;
  BatchRunner runner(std::make_shared<TransferQueue>(), "Undo");
  return onBatchThread([&] { return BatchPipeline::undo(*journal, runner).has_value(); }) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && argc == 4) return run(argv[2], argv[3]);
  if (mode == "undo" && argc == 3) return undo(argv[2]);
  std::fprintf(stderr, "usage: batch_crash_host run <folder> <journal> | undo <journal>\n");
  return 2;
}
