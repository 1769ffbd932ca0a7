#include "SorvexCore/Foundation/JSONChunkWriter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sorvex {
namespace {

using nlohmann::json;

// The pieces put together, each asked to add `bytes`; how much the largest added is kept too.
std::string inPieces(const json& value, JSONWriteOptions options, std::size_t bytes, std::size_t* largest = nullptr) {
  JSONChunkWriter writer(value, options);
  std::string out;
  bool more = true;
  while (more) {
    const std::size_t before = out.size();
    more = writer.append(out, bytes);
    if (largest) *largest = std::max(*largest, out.size() - before);
  }
  return out;
}

std::string whole(const json& value, JSONWriteOptions options) {
  std::string out;
  EXPECT_TRUE(JSONWriter::append(out, value, options).has_value());
  return out;
}

// A long text whose characters of every length meet the cuts somewhere, with escapes, slashes,
// controls and ill-formed bytes among them.
std::string longText() {
  std::string text;
  const std::vector<std::string> parts = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "/", "\"", "\n",
                                          std::string(1, '\x01'), "\xC3", "\x80\x80", "\xE2\x82", "\\"};
  for (std::size_t i = 0; text.size() < 70'000; ++i) text += parts[i * 7 % parts.size()];
  return text;
}

TEST(JSONChunkWriterTest, ThePiecesMakeWhatTheWriterWritesWhole) {
  json deep = json::array();
  json* inner = &deep;
  for (int i = 0; i < 200; ++i) {
    inner->push_back(json::array());
    inner = &inner->back();
  }
  const std::vector<json> values = {
      json::object(),
      json::array(),
      json::array({nullptr, true, false, 0, -7, 18446744073709551615u, 2.5, 1e300, "", "x/y"}),
      {{"b", {{"z", json::array()}, {"a", json::object()}}}, {"a", json::array({json::object(), {{"k", 1}}})}},
      {{"text", longText()}, {"list", json::array({longText(), "short", longText()})}},
      {{"k/\u00e9\"", "v"}, {"", 1}},
      deep,
  };
  for (const auto& value : values) {
    for (bool slashes : {false, true}) {
      const JSONWriteOptions options{.withoutEscapingSlashes = slashes};
      for (std::size_t bytes : {1u, 7u, 100u, 65536u, 1u << 24}) {
        EXPECT_EQ(inPieces(value, options, bytes), whole(value, options))
            << "piece " << bytes << " of " << value.dump().substr(0, 80);
      }
    }
  }
}

// A long text comes in slices, so no piece holds it whole.
TEST(JSONChunkWriterTest, ALongTextIsWrittenInSlices) {
  const json value = {{"text", std::string(4u << 20, 'x')}};
  std::size_t largest = 0;
  const std::string written = inPieces(value, {}, 65536, &largest);
  EXPECT_EQ(written, whole(value, {}));
  EXPECT_LE(largest, 2u * 65536);
}

// A node written otherwise: a list made an element at a time, and a value's text as a string,
// each exactly what the writer writes of the value made whole.
TEST(JSONChunkWriterTest, SplicedListsAndTextsAreWhatTheWholeValueWrites) {
  const JSONWriteOptions options{.withoutEscapingSlashes = true};
  const std::vector<json> elements = {json::object(), {{"t", longText()}}, json::array({1, "a/b", nullptr}), "x"};
  auto element = [&](std::size_t i) { return elements[i % elements.size()]; };
  for (std::size_t count : {0u, 1u, 9u}) {
    const json value = {{"a", 1}, {"list", nullptr}, {"z", "/"}};
    json made = value;
    for (std::size_t i = 0; i < count; ++i) made["list"].push_back(element(i));
    if (count == 0) made["list"] = json::array();
    const auto shared = std::make_shared<const json>(value);
    const std::vector<JSONChunkWriter::Splice> splices = {
        {&(*shared)["list"], [&] { return JSONChunkWriter::list(count, element, options); }}};
    // The value's text, as a string inside another value.
    const json outer = {{"text", nullptr}, {"value", nullptr}};
    std::vector<JSONChunkWriter::Splice> outerSplices = {
        {&outer["text"],
         [&] {
           return JSONChunkWriter::quoted(
               JSONChunkWriter::of(shared, options, splices), options);
         }},
        {&outer["value"], [&] { return JSONChunkWriter::of(shared, options, splices); }}};
    const json outerMade = {{"text", whole(made, options)}, {"value", made}};
    for (std::size_t bytes : {1u, 7u, 100u, 65536u}) {
      JSONChunkWriter writer(outer, options, outerSplices);
      std::string out;
      while (writer.append(out, bytes)) {
      }
      EXPECT_EQ(out, whole(outerMade, options)) << count << " elements, pieces of " << bytes;
    }
  }
}

}  // namespace
}  // namespace sorvex
