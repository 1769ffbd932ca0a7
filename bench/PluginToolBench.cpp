// sorvex-plugin as a user meets it, timed on real processes (Release build):
//   - `run` of a process plugin that answers at once: from the program's start to its final line
//     (the program exits 0.3 s later by design; that wait is not counted);
//   - `validate` of a Python plugin with 200 commands, the whole program;
//   - `pack` of a plugin with 64 MiB of incompressible data, against zip + sha256sum doing the same.
// The program is found beside this one (../bin/sorvex-plugin) or at $SORVEX_PLUGIN_BIN.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "SorvexCore/Platform/Executable.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/UnixSocket.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "BuildSupervisor.h"

namespace {

namespace fs = std::filesystem;
using sorvex::ProcessOptions;
using sorvex::ProcessStream;

fs::path tool() {
  if (const char* given = std::getenv("SORVEX_PLUGIN_BIN")) return given;
  // The first parent_path() drops the program's name and the second its folder:
  // /build/bench/PluginToolBench leads to /build/bin/sorvex-plugin.
  return sorvex::executablePath().value().parent_path().parent_path() / "bin/sorvex-plugin";
}

// Makes the parent folders first, so a fixture can name a nested file such as lib/part1.py without
// preparing its folder. Scripts that are to be run need the mode 0755.
void write(const fs::path& file, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(file.parent_path());
  (void)sorvex::writeFileAtomically(file, text, mode);
}

// The fixtures, made once in a private temporary folder and removed at exit.
struct Fixtures {
  fs::path root;
  Fixtures() {
    // The process id keeps two runs at the same time out of each other's folder.
    root = sorvex::temporaryDirectory() / ("sorvex-plugin-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);

    // A process plugin that answers with shell built-ins only.
    write(root / "quick/plugin.json",
          R"({"id": "quick", "name": "Quick", "version": "1.0", "kind": "process", "entry": "run.sh",
              "commands": [{"id": "go", "title": "Go"}]})");
    // The id is cut out as text: {"id":7,"method":... loses its prefix and then everything from
    // the first comma, which leaves 7. This needs "id" to be the first key of the request. Inside
    // the single quotes of a case pattern the backslash stands for itself, so the execute request
    // is recognised only with its slash written as \/. A line that fits none of the patterns gets
    // no answer.
    write(root / "quick/run.sh",
          "#!/bin/sh\n"
          "while IFS= read -r line; do\n"
          "  rest=${line#\\{\\\"id\\\":}; id=${rest%%,*}\n"
          "  case \"$line\" in\n"
          "    *'\"method\":\"initialize\"'*) printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{}}\\n' \"$id\" ;;\n"
          "    *'\"method\":\"commands\\/execute\"'*) printf '{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"message\":\"done\"}}\\n' \"$id\" ;;\n"
          "    *'\"method\":\"shutdown\"'*) exit 0 ;;\n"
          "  esac\n"
          "done\n",
          0755);

    // A Python plugin with 200 commands, each declared in one of 20 files.
    std::string commands;
    // The letter of the shortcut comes round again after 26 commands: command-0 and command-26
    // both get cmd+shift+a. The first entry goes without the leading comma, which keeps the array
    // valid JSON.
    for (int i = 0; i < 200; ++i) {
      commands += std::string(i ? "," : "") + R"({"id": "command-)" + std::to_string(i) + R"(", "title": "Command )" +
                  std::to_string(i) + R"(", "keys": {"default": ["cmd+shift+)" + std::string(1, char('a' + i % 26)) +
                  R"("]}, "contextWhen": {"kinds": ["image", "text"], "minItems": 1}})";
    }
    write(root / "many/plugin.json", R"({"id": "many", "name": "Many", "version": "1.0", "kind": "python",
        "entry": "main.py", "help": ["guide"], "settings": {"fields": [{"key": "k", "label": "K", "kind": "text"}]},
        "commands": [)" + commands + "]}");
    // File 0 is main.py with commands 0 to 9, file 1 is lib/part1.py with 10 to 19, and file 19
    // ends at 199. The ids must agree with those in the manifest above, so the two loops have to
    // change together.
    for (int file = 0; file < 20; ++file) {
      std::string code = "import sorvex\n\n";
      for (int i = file * 10; i < file * 10 + 10; ++i) {
        code += "\n@sorvex.command(\"command-" + std::to_string(i) + "\")\ndef command_" + std::to_string(i) +
                "(ctx):\n    return \"done " + std::to_string(i) + "\"\n";
      }
      write(root / "many" / (file == 0 ? std::string("main.py") : "lib/part" + std::to_string(file) + ".py"), code);
    }
    // The id in the header is the one that the manifest lists under "help".
    write(root / "many/help/guide.md", "---\nid: guide\ntitle: Guide\n---\n\nHow to use it.\n");

    // A plugin with 64 MiB that does not compress.
    write(root / "big/plugin.json", R"({"id": "big", "name": "Big", "version": "1.0", "kind": "process",
        "entry": "run.sh", "commands": [{"id": "go", "title": "Go"}]})");
    write(root / "big/run.sh", "#!/bin/sh\n", 0755);
    // 64 << 20 is 67,108,864 bytes, filled by 8,388,608 draws of 8 bytes each. The size divides by
    // 8, so no zero bytes are left at the end to compress.
    std::string data(64 << 20, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      auto word = random();
      std::memcpy(data.data() + i, &word, 8);
    }
    write(root / "big/data.bin", data);
  }
  ~Fixtures() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code error;
    fs::remove_all(root, error);
  }
};

Fixtures& fixtures() {
  static Fixtures made;
  return made;
}

std::shared_ptr<sorvex::Process> spawn(const fs::path& program, std::vector<std::string> arguments, bool pipeOutput) {
  ProcessOptions options;
  options.executable = program;
  options.arguments = std::move(arguments);
  // The zip benchmark names its input "big" relative to this folder.
  options.directory = fixtures().root;
  options.standardInput = ProcessStream::null;
  // Only a caller that reads the output should ask for the pipe: one left unread can fill up and
  // block the child.
  options.standardOutput = pipeOutput ? ProcessStream::pipe : ProcessStream::null;
  options.standardError = ProcessStream::null;
  return sorvex::Process::spawn(options).value();
}

void RunToFinalLine(benchmark::State& state) {
  fs::path plugin = fixtures().root / "quick";
  for (auto _ : state) {
    // Taken before the spawn, so the time includes starting the program and its plugin.
    auto start = std::chrono::steady_clock::now();
    auto process = spawn(tool(), {"run", plugin.native()}, true);
    auto output = process->takeStandardOutput();
    std::string seen;
    // The search covers all the text so far, because the marker may be split between two reads. An
    // ended or failed read leaves the loop, and the check below then reports the run.
    while (seen.find("← result") == std::string::npos) {
      auto chunk = sorvex::readSome(output.get(), 65536);
      if (!chunk || chunk->empty()) break;
      seen += *chunk;
    }
    // Read before the wait, which would add the program's closing delay.
    auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    // The exit code and the script's own message are both checked, so a run that broke off does
    // not pass as a fast one.
    if (process->wait().code != 0 || seen.find("← result {\"message\":\"done\"}") == std::string::npos) {
      state.SkipWithError("the run did not succeed");
      break;
    }
  }
}
BENCHMARK(RunToFinalLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void Validate200Commands(benchmark::State& state) {
  fs::path plugin = fixtures().root / "many";
  for (auto _ : state) {
    if (spawn(tool(), {"validate", plugin.native()}, false)->wait().code != 0) {
      state.SkipWithError("validate failed");
      break;
    }
  }
}
// Real time is used because the work is done in a child, whose processor time does not count as
// this process's own.
BENCHMARK(Validate200Commands)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void Pack64MiB(benchmark::State& state) {
  fs::path plugin = fixtures().root / "big";
  for (auto _ : state) {
    // The archive is written beside the plugin's folder and not in it, so one pass's output does
    // not become the next one's input.
    if (spawn(tool(), {"pack", plugin.native(), "--out", (fixtures().root / "big.zip").native()}, false)->wait().code != 0) {
      state.SkipWithError("pack failed");
      break;
    }
  }
}
BENCHMARK(Pack64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same archive made by zip and hashed by sha256sum.
void ZipAndSha256sum64MiB(benchmark::State& state) {
  fs::path archive = fixtures().root / "reference.zip";
  for (auto _ : state) {
    std::error_code error;
    // zip updates an archive that is already there, so the old one has to go for each pass to
    // build from nothing. The error code absorbs the first pass, when there is none.
    fs::remove(archive, error);
    // -r takes in the whole folder, -X leaves out extra file attributes and -q keeps zip quiet.
    // The wait matters, as sha256sum needs the finished archive.
    auto zipped = spawn("/usr/bin/zip", {"-r", "-X", "-q", archive.native(), "big"}, false)->wait().code;
    auto hashed = spawn("/usr/bin/sha256sum", {archive.native()}, false)->wait().code;
    if (zipped != 0 || hashed != 0) {
      state.SkipWithError("zip or sha256sum failed");
      break;
    }
  }
}
BENCHMARK(ZipAndSha256sum64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  sorvex::ignoreBrokenPipeSignal();
  benchmark::Initialize(&argc, argv);
  // Made here, before the benchmarks run, and not inside whichever comes first. Being a static
  // object, the fixtures are destroyed, and their folder removed, after main returns.
  fixtures();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
