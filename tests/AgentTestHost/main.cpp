// agent-test-host: the real MCP server on an agent socket, over the tests' AgentHost, for clients
// that reach it through sorvex-mcp (SORVEX_MCP_SOCKET, SORVEX_MCP_NO_LAUNCH=1).
//
//   agent-test-host --socket PATH --left DIR --right DIR [--trash DIR] [--read-only] [--hidden DIR]...
//                   [--test-module] [--bind SOURCE TARGET]... [--overlay LAYERS TARGET]...
//                   [--flip TARGET SOURCE...] [--move-flip FOLDER PLACE]
//
// --test-module serves, through a real module registry, an enabled module whose tools answer the
// shapes the MCP conformance suite calls for. --bind serves from a mount namespace of its own in
// which SOURCE is bound onto TARGET; --overlay mounts there an overlay of the ":"-separated LAYERS
// (read-only, the first on top); --flip binds each SOURCE onto TARGET in turn and takes it off
// again, on a thread of its own, for as long as the host serves: a mount made and gone between a
// tool's judgement and its act, and mount ids the kernel gives again. --move-flip mounts a file
// system of its own on FOLDER, holding f.txt ("visible") and g.txt, and moves that mount to PLACE
// and back (mount --move) on a thread of its own: while it lies at PLACE its f.txt holds "SECRET"
// and a hidden-only.txt is there, and before it goes back f.txt holds "visible" again and
// hidden-only.txt is gone. Where no namespace can be made it exits with
// 77. Prints
// "ready" on standard output once listening; serves until it is killed.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SorvexCore/Agent/AgentActivityLog.h"
#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPSocketServer.h"
#include "SorvexCore/Modules/ModuleRegistry.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "Support/TestAgentHost.h"

namespace {

using namespace sorvex;

struct Options {
  std::string socket;
  std::string left;
  std::string right;
  std::optional<std::string> trash;
  bool readOnly = false;
  std::vector<std::string> hidden;
  bool testModule = false;
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<std::pair<std::string, std::string>> overlays;
  std::string flipTarget;
  std::vector<std::string> flipSources;
  std::string moveFolder;
  std::string movePlace;
};

constexpr std::string_view usage =
    "usage: agent-test-host --socket PATH --left DIR --right DIR [--trash DIR] [--read-only] [--hidden DIR]... "
    "[--test-module] [--bind SOURCE TARGET]... [--overlay LAYERS TARGET]... [--flip TARGET SOURCE...] [--move-flip FOLDER PLACE]";

std::optional<Options> parse(const std::vector<std::string_view>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view flag = arguments[i];
    if (flag == "--read-only") {
      options.readOnly = true;
      continue;
    }
    if (flag == "--test-module") {
      options.testModule = true;
      continue;
    }
    if (flag == "--bind") {
      if (i + 2 >= arguments.size()) return std::nullopt;
      options.binds.emplace_back(arguments[i + 1], arguments[i + 2]);
      i += 2;
      continue;
    }
    if (flag == "--overlay") {
      if (i + 2 >= arguments.size()) return std::nullopt;
      options.overlays.emplace_back(arguments[i + 1], arguments[i + 2]);
      i += 2;
      continue;
    }
    if (flag == "--move-flip") {
      if (i + 2 >= arguments.size()) return std::nullopt;
      options.moveFolder = arguments[i + 1];
      options.movePlace = arguments[i + 2];
      i += 2;
      continue;
    }
    if (flag == "--flip") {
      if (i + 2 >= arguments.size()) return std::nullopt;
      options.flipTarget = arguments[++i];
      while (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) options.flipSources.emplace_back(arguments[++i]);
      continue;
    }
    if (i + 1 >= arguments.size()) return std::nullopt;
    std::string value(arguments[++i]);
    if (flag == "--socket") {
      options.socket = value;
    } else if (flag == "--left") {
      options.left = value;
    } else if (flag == "--right") {
      options.right = value;
    } else if (flag == "--trash") {
      options.trash = value;
    } else if (flag == "--hidden") {
      options.hidden.push_back(value);
    } else {
      return std::nullopt;
    }
  }
  if (options.socket.empty() || options.left.empty() || options.right.empty()) return std::nullopt;
  return options;
}

// A 1×1 red PNG.
constexpr unsigned char redPixel[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92, 0xef,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The tools the conformance suite's tool scenarios call.
class ConformanceModule : public SorvexModule {
 public:
  ModuleManifest manifest() const override {
    return ModuleManifest(ModuleID("conformance"), "Conformance", "Tools the MCP conformance suite calls.", "1.0",
                          ModuleCategory::files, {}, true, true, {});
  }

  void registerContributions(const std::shared_ptr<ModuleContext>& context) override {
    using nlohmann::json;
    const json noArguments = {{"type", "object"}, {"properties", json::object()}};
    auto tool = [](std::string name, std::string description, json schema) {
      std::string title = name;
      return MCPTool(std::move(name), std::move(title), std::move(description), std::move(schema), false, false, true,
                     false);
    };
    auto answer = [](MCPToolOutcome outcome) {
      return [outcome](MCPToolCall, std::function<void(MCPToolOutcome)> done) { done(outcome); };
    };
    context->mcpTool(tool("test_simple_text", "Answers with a simple text.", noArguments),
                     answer(MCPToolOutcome::json(json::object(), "This is a simple text response for testing.")));
    context->mcpTool(tool("test_error_handling", "Always fails.", noArguments),
                     answer(MCPToolOutcome::failure("This tool intentionally returns an error for testing")));
    context->mcpTool(tool("test_image_content", "Answers with a 1×1 red PNG.", noArguments),
                     answer(MCPToolOutcome::image(std::string(std::begin(redPixel), std::end(redPixel)),
                                                  json{{"width", 1}, {"height", 1}})));
    context->mcpTool(
        tool("json_schema_2020_12_tool", "Tool with JSON Schema 2020-12 features",
             json{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                  {"type", "object"},
                  {"$defs",
                   {{"address",
                     {{"type", "object"},
                      {"properties", {{"street", {{"type", "string"}}}, {"city", {{"type", "string"}}}}}}}}},
                  {"properties", {{"name", {{"type", "string"}}}, {"address", {{"$ref", "#/$defs/address"}}}}},
                  {"additionalProperties", false}}),
        answer(MCPToolOutcome::json(json::object())));
  }
};

void writeFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// A mount namespace of this process's own, private from the start, with the binds made in it:
// nothing mounted here is seen outside. Made while the process has one thread.
bool mountPrivately(const Options& options) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::cerr << "agent-test-host: no mount namespace: " << std::strerror(errno) << '\n';
    return false;
  }
  for (const auto& [source, target] : options.binds) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::cerr << "agent-test-host: cannot bind " << source << " onto " << target << ": " << std::strerror(errno)
                << '\n';
      return false;
    }
  }
  for (const auto& [layers, target] : options.overlays) {
    const std::string data = "lowerdir=" + layers;
    if (::mount("overlay", target.c_str(), "overlay", MS_RDONLY, data.c_str()) != 0) {
      std::cerr << "agent-test-host: cannot mount an overlay of " << layers << " onto " << target << ": "
                << std::strerror(errno) << '\n';
      return false;
    }
  }
  if (!options.moveFolder.empty()) {
    if (::mount("sorvex-moved", options.moveFolder.c_str(), "tmpfs", 0, "size=1m") != 0) {
      std::cerr << "agent-test-host: cannot mount on " << options.moveFolder << ": " << std::strerror(errno) << '\n';
      return false;
    }
    writeFile(options.moveFolder + "/f.txt", "visible");
    writeFile(options.moveFolder + "/g.txt", "plain");
  }
  return true;
}

// Moves the mount on `folder` to `place` and back, until the process ends; what it holds while it
// lies at `place` is that place's.
void moveForever(std::string folder, std::string place) {
  for (;;) {
    if (::mount(folder.c_str(), place.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
      ::usleep(300);
      continue;
    }
    writeFile(place + "/f.txt", "SECRET");
    writeFile(place + "/hidden-only.txt", "SECRET");
    ::usleep(300);
    ::unlink((place + "/hidden-only.txt").c_str());
    writeFile(place + "/f.txt", "visible");
    ::mount(place.c_str(), folder.c_str(), nullptr, MS_MOVE, nullptr);
    ::usleep(300);
  }
}

// Binds each source onto the target in turn and takes it off again, until the process ends.
void flipForever(std::string target, std::vector<std::string> sources) {
  for (std::size_t turn = 0;; ++turn) {
    const std::string& source = sources[turn % sources.size()];
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      ::usleep(400);
      ::umount2(target.c_str(), MNT_DETACH);
    }
    ::usleep(400);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ignoreBrokenPipeSignal();
  std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = parse(arguments);
  if (!options) {
    std::cerr << usage << '\n';
    return 2;
  }
  const bool mounts = !options->binds.empty() || !options->overlays.empty() || !options->flipSources.empty() ||
                      !options->moveFolder.empty();
  if (mounts && !mountPrivately(*options)) return 77;
  if (!options->flipSources.empty()) std::thread(flipForever, options->flipTarget, options->flipSources).detach();
  if (!options->moveFolder.empty()) std::thread(moveForever, options->moveFolder, options->movePlace).detach();

  std::filesystem::path trash = options->trash.value_or(std::filesystem::path(options->socket).parent_path() / "Trash");
  auto host = std::make_shared<sorvex::testing::TestAgentHost>(options->left, options->right, trash);
  auto server = std::make_shared<MCPServer>(host, std::make_shared<AgentActivityLog>(500));
  AgentPolicy policy(options->readOnly, options->hidden, false);
  host->refusesLinks = !policy.excludedPaths.empty();
  server->policyProvider = [policy] { return policy; };
  if (options->testModule) server->modules = ModuleRegistry::make({std::make_shared<ConformanceModule>()});

  MCPSocketServer sockets(options->socket, server);
  if (auto started = sockets.start(); !started) {
    std::cerr << "agent-test-host: " << started.error().description() << '\n';
    return 1;
  }
  std::cout << "ready" << std::endl;
  runMain();
}
