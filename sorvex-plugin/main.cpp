// sorvex-plugin: creates, checks, packs and runs Sorvex plugins.
#include <memory>
#include <string>
#include <vector>

#include "SorvexCore/Foundation/BuildInfo.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "sorvex-plugin/NewPlugin.h"
#include "sorvex-plugin/Options.h"
#include "sorvex-plugin/Output.h"
#include "sorvex-plugin/Pack.h"
#include "sorvex-plugin/Runner.h"
#include "sorvex-plugin/Validate.h"

using namespace sorvex;
using namespace sorvex::plugintool;

namespace {

// Does not return to main: a plugin with errors ends in fail, and otherwise runMain takes over the
// main thread.
[[noreturn]] void run(const std::vector<std::string>& args) {
  Options options(args, {"command", "select", "answer", "python", "tool", "args", "timeout", "scripting-dir"});
  auto folder = folderURL(options.firstPositional());
  // Quiet, so a plugin that has warnings but no errors starts without printing them.
  auto manifest = validate(folder, true);
  if (!manifest) fail("fix the errors first");
  // Lives until the process ends: the connection's callbacks refer to it.
  static std::unique_ptr<Runner> runner;
  // The options are moved last, after the folder has been read from them.
  runner = std::make_unique<Runner>(folder, std::move(*manifest), std::move(options));
  runner->start();
  runMain();
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any output, so that writing to a closed pipe gives an error instead of ending the
  // process.
  ignoreBrokenPipeSignal();
  // Leaves out the program name. An argc of 0 gives an empty range, which is treated like a call
  // without arguments.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    out(usage);
    return 0;
  }
  std::string command = args.front();
  args.erase(args.begin());

  if (command == "--help" || command == "-h" || command == "help") {
    out(usage);
  } else if (command == "--version") {
    out("sorvex-plugin " + std::string(BuildInfo::version) + " (plugin protocol " + std::string(pluginProtocolVersion) +
        ")");
  } else if (command == "new") {
    newPlugin(Options(args, {"id", "dir"}));
  } else if (command == "validate") {
    // A folder with errors exits with 1, an unknown command with 2.
    Options options(args, {});
    if (!validate(folderURL(options.firstPositional()), false)) return 1;
  } else if (command == "pack") {
    pack(Options(args, {"out"}));
  } else if (command == "run") {
    run(args);
  } else {
    err(usage);
    return 2;
  }
  return 0;
}
