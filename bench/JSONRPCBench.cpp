// JSON-RPC lines: writing and reading 100,000 typical request lines, against nlohmann's own
// dump and parse of the same messages, plus one large line of text.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "SorvexCore/Foundation/JSONRPC.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Foundation/JSONWriter.h"

namespace {

using json = nlohmann::json;
// Writes and reads one set of messages with the JSON-RPC code and with nlohmann alone. The inputs
// are a chain of statics built on first use: messages() makes the requests, lines() encodes them
// and totalBytes() adds up the lines. Benchmarks fetch their inputs before the timing loop and the
// byte total after it, so that work is not timed; only BM_BuildAndEncodeLines builds messages
// inside its loop, on purpose. A single 8 MiB text then shows the cost of long strings.
constexpr int kLines = 100000;

// Varies with i so the lines differ: i = 0 gives id 1, side "right", recursive true and limit 100,
// while i = 1 gives id 2, "left", false and 101. The limit stays within 100 to 149. The values
// include a two-byte UTF-8 letter, quotes and a tab, so the writer has to escape and the reader
// has to undo it.
json typicalRequest(int i) {
  sorvex::JSONRPC::Dictionary params{
      {"side", i % 2 ? "left" : "right"},
      {"paths", json::array({"/home/user/Documents/Project " + std::to_string(i) + "/notes.txt",
                             "/home/user/Pictures/Caf\xC3\xA9 " + std::to_string(i) + ".jpg"})},
      {"recursive", i % 3 == 0},
      {"limit", 100 + i % 50},
      {"query", "name contains \"draft\"\tand size > 1.5 MB"},
  };
  return sorvex::JSONRPC::request(i + 1, "panel.state", std::move(params));
}

const std::vector<json>& messages() {
  static const std::vector<json> all = [] {
    std::vector<json> built;
    built.reserve(kLines);
    for (int i = 0; i < kLines; ++i) built.push_back(typicalRequest(i));
    return built;
  }();
  return all;
}

// Each line keeps the newline that encode() ends it with.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> written;
    written.reserve(kLines);
    for (const auto& message : messages()) written.push_back(*sorvex::JSONRPC::encode(message));
    return written;
  }();
  return all;
}

std::size_t totalBytes() {
  std::size_t bytes = 0;
  for (const auto& line : lines()) bytes += line.size();
  return bytes;
}

// Callers pass the size of the encoded lines, even for BM_NlohmannDump, so the byte rates share
// one denominator.
void report(benchmark::State& state, std::size_t bytesPerIteration) {
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
}

void BM_EncodeLines(benchmark::State& state) {
  const auto& all = messages();
  for (auto _ : state) {
    for (const auto& message : all) benchmark::DoNotOptimize(sorvex::JSONRPC::encode(message));
  }
  report(state, totalBytes());
}
BENCHMARK(BM_EncodeLines)->Unit(benchmark::kMillisecond);

// Its time less that of BM_EncodeLines is roughly the cost of building the messages.
void BM_BuildAndEncodeLines(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i) benchmark::DoNotOptimize(sorvex::JSONRPC::encode(typicalRequest(i)));
  }
  report(state, totalBytes());
}
BENCHMARK(BM_BuildAndEncodeLines)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const auto& all = messages();
  for (auto _ : state) {
    for (const auto& message : all) benchmark::DoNotOptimize(message.dump());
  }
  report(state, totalBytes());
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_ParseLines(benchmark::State& state) {
  const auto& all = lines();
  for (auto _ : state) {
    // The view drops the final newline without copying the line.
    for (const auto& line : all) benchmark::DoNotOptimize(sorvex::JSONRPC::parse(std::string_view(line).substr(0, line.size() - 1)));
  }
  report(state, totalBytes());
}
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& all = lines();
  for (auto _ : state) {
    // No callback, and false turns exceptions off, so bad input would give a discarded value
    // instead of a throw. The newline left on the line is plain whitespace to this parser.
    for (const auto& line : all) benchmark::DoNotOptimize(json::parse(line, nullptr, false));
  }
  report(state, totalBytes());
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_ParseJSONValue(benchmark::State& state) {
  const auto& all = lines();
  for (auto _ : state) {
    for (const auto& line : all) benchmark::DoNotOptimize(sorvex::JSONValue::parse(line));
  }
  report(state, totalBytes());
}
BENCHMARK(BM_ParseJSONValue)->Unit(benchmark::kMillisecond);

// One 8 MiB line of text, as a plugin returning a file's contents would send.
const std::string& largeText() {
  // Whole sentences are appended until the size reaches 8,388,608 bytes, so the text can end
  // slightly above that.
  static const std::string text = [] {
    std::string t;
    while (t.size() < (8u << 20)) t += "Line of a text file with a path /usr/share/doc and \"quotes\" and caf\xC3\xA9.\n";
    return t;
  }();
  return text;
}

void BM_EncodeLargeLine(benchmark::State& state) {
  json message = sorvex::JSONRPC::response(1, json::object({{"text", largeText()}}));
  std::size_t size = 0;
  for (auto _ : state) {
    auto line = sorvex::JSONRPC::encode(message);
    // Measured on the encoded line, which is longer than the text because its quotes and newlines
    // are escaped.
    size = line->size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeLargeLine)->Unit(benchmark::kMillisecond);

void BM_ParseLargeLine(benchmark::State& state) {
  std::string line = *sorvex::JSONRPC::encode(sorvex::JSONRPC::response(1, json::object({{"text", largeText()}})));
  for (auto _ : state) benchmark::DoNotOptimize(sorvex::JSONRPC::parse(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseLargeLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
