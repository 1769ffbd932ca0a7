#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Foundation/JSONValue.h"

// The exact JSON writers of the core, for both JSON forms.
//
// Compact form: no white space at all. Pretty form: two spaces of indentation per level, one
// member or element per line, "key" : value, empty containers as [] and {}, no final line feed.
// Texts are UTF-8 with the JSON escapes (\" \\ \b \f \n \r \t, other controls as \u00xx);
// ill-formed UTF-8 is written as U+FFFD, never an error. Object keys come out in byte order
// (both object types keep them so), which is what sortedKeys asks for.
namespace sorvex {

// Value-initialised, these are the platform writer's defaults: compact, "/" written as "\/".
struct JSONWriteOptions {
  bool prettyPrinted = false;
  bool sortedKeys = false;
  bool withoutEscapingSlashes = false;
};

struct JSONWriteError {
  enum class Reason { nonFiniteNumber, invalidNode, tooDeep };
  Reason reason = Reason::invalidNode;
  std::string detail;  // the refused number or node kind
  std::string description() const;
};

class JSONWriter {
 public:
  // JSONValue numbers that are whole with magnitude below 1e15 are written as integers (42.0 as
  // 42); other numbers in the double form (see doubleText). NaN and infinities are refused.
  static std::expected<std::string, JSONWriteError> write(const JSONValue& value, JSONWriteOptions options = {});
  // Graph integers are written as integers, graph doubles in the double form, so every number
  // reads back as the kind it was. Binary and discarded nodes are refused.
  static std::expected<std::string, JSONWriteError> write(const nlohmann::json& node, JSONWriteOptions options = {});

  // Appends to `out`; on failure `out` is left as it was.
  static std::expected<void, JSONWriteError> append(std::string& out, const JSONValue& value, JSONWriteOptions options = {});
  static std::expected<void, JSONWriteError> append(std::string& out, const nlohmann::json& node, JSONWriteOptions options = {});

  // The serialiser's validity check: an object or array at the top; inside only objects, arrays,
  // texts, finite numbers, Booleans and null; no deeper than kMaxJSONNestingDepth.
  static bool isValidJSONObject(const nlohmann::json& node);

  // One JSON string literal with its quotation marks.
  static void appendQuoted(std::string& out, std::string_view text, bool escapeSlashes);

  // The shortest round-trip digits: plain notation with a decimal point, or exponent notation
  // (1e-05, 1.5e+20) when the magnitude is below 1e-4 or above 2^54; "inf", "-inf", "nan".
  static std::string shortestText(double value);
  // The double form of a finite number: shortestText, with ".0" added to a whole number written
  // plainly so that it reads back as a double (1e15 is "1000000000000000.0").
  static std::string doubleText(double value);
};

}  // namespace sorvex
