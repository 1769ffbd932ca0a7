// Runs one copy or move through a TransferQueue and waits for its end:
// `transfer_harness copy|move DESTINATION SOURCE...`. Exits 0 when the operation finished
// without item errors.
#include <cstdio>
#include <string_view>
#include <vector>

#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"

int main(int argc, char** argv) {
  using namespace sorvex;
  std::string_view kind = argc > 1 ? argv[1] : "";
  if (argc < 4 || (kind != "copy" && kind != "move")) {
    std::fprintf(stderr, "usage: transfer_harness copy|move DESTINATION SOURCE...\n");
    return 2;
  }
  std::vector<std::filesystem::path> sources(argv + 3, argv + argc);
  auto request = kind == "copy" ? FileOperationRequest::copy(sources, argv[2], ConflictPolicy::skip)
                                : FileOperationRequest::move(sources, argv[2], ConflictPolicy::skip);
  TransferQueue queue;
  auto operation = queue.enqueue(std::move(request));
  runMainUntil([&] { return operation->state().isTerminal(); }, 1e9);
  if (operation->state() != OperationState::finished() || !operation->errors().empty()) {
    std::fprintf(stderr, "transfer_harness: %s\n", operation->state().message().c_str());
    for (const auto& error : operation->errors()) std::fprintf(stderr, "  %s\n", error.description().c_str());
    return 1;
  }
  return 0;
}
