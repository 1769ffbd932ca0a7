/*
 * Converts stroke texts such as "Ctrl+Shift+F5" to a key with a modifier set and back, and gives
 * strokes equality, a hash and a JSON form. parse splits the text at "+", looks up each part
 * before the last as a modifier word and keeps the last part as the key. description prints one
 * fixed name per modifier, so "alt+ctrl+x" comes back as "Ctrl+Opt+x". The JSON form bypasses the
 * text and stores the raw modifier bits.
 */
#include "SorvexCore/Commands/KeyStroke.h"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {
namespace {

struct ModifierWord {
  std::string_view word;
  KeyStroke::Modifiers modifier;
};

// The words are in lower case because modifierForWord lowers only its input; an entry with a
// capital would never match.
constexpr std::array<ModifierWord, 9> kModifierWords = {{
    {"shift", KeyStroke::Modifiers::shift},
    {"ctrl", KeyStroke::Modifiers::control},
    {"control", KeyStroke::Modifiers::control},
    {"opt", KeyStroke::Modifiers::option},
    {"option", KeyStroke::Modifiers::option},
    {"alt", KeyStroke::Modifiers::option},
    {"cmd", KeyStroke::Modifiers::command},
    {"command", KeyStroke::Modifiers::command},
    {"meta", KeyStroke::Modifiers::command},
}};

// The printing order.
constexpr std::array<std::pair<KeyStroke::Modifiers, std::string_view>, 4> kModifierNames = {{
    {KeyStroke::Modifiers::control, "Ctrl"},
    {KeyStroke::Modifiers::option, "Opt"},
    {KeyStroke::Modifiers::shift, "Shift"},
    {KeyStroke::Modifiers::command, "Cmd"},
}};

constexpr std::string_view kNumPlus = "Num+";

// ASCII lower-casing is enough: no other scalar lower-cases to a letter of the modifier words.
std::optional<KeyStroke::Modifiers> modifierForWord(std::string_view word) {
  std::string lowered(word);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : kModifierWords) {
    if (entry.word == lowered) return entry.modifier;
  }
  return std::nullopt;
}

// The parts are views into text, which must outlive them. With keepEmpty "Ctrl+" gives "Ctrl" and
// "", without it only "Ctrl".
std::vector<std::string_view> split(std::string_view text, bool keepEmpty) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (keepEmpty || !part.empty()) parts.push_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

}  // namespace

std::optional<KeyStroke> KeyStroke::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  // This key ends in the separator itself, so it is cut off before splitting: "Ctrl+Num+" leaves
  // "Ctrl+", whose empty tail is dropped. The case must match; "num+" takes the other branch and
  // is refused.
  if (text.ends_with(kNumPlus)) {
    parts = split(text.substr(0, text.size() - kNumPlus.size()), false);
    parts.push_back(kNumPlus);
  } else {
    // Empty parts are kept so that "Ctrl+" and an empty text end in an empty key, refused below,
    // and "Ctrl++A" fails on its empty modifier word.
    parts = split(text, true);
  }
  if (parts.empty() || parts.back().empty()) return std::nullopt;

  Modifiers modifiers;
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    auto modifier = modifierForWord(parts[index]);
    if (!modifier) return std::nullopt;
    modifiers.insert(*modifier);
  }
  return KeyStroke(std::string(parts.back()), modifiers);
}

std::string KeyStroke::description() const {
  std::string text;
  for (const auto& [modifier, name] : kModifierNames) {
    if (!modifiers.contains(modifier)) continue;
    text += name;
    text += '+';
  }
  text += key;
  return text;
}

bool operator==(const KeyStroke& a, const KeyStroke& b) {
  return a.modifiers == b.modifiers && unicode::canonicallyEqual(a.key, b.key);
}

// Canonically equivalent keys are equal, so the key must go through canonicalHash; a hash of its
// bytes could differ between equal strokes.
std::size_t KeyStroke::hash() const {
  std::size_t h = unicode::canonicalHash(key);
  return h ^ (std::hash<std::int64_t>()(modifiers.rawValue) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void to_json(nlohmann::json& node, const KeyStroke& stroke) {
  node = nlohmann::json{{"key", stroke.key}, {"modifiers", stroke.modifiers.rawValue}};
}

// Both members are read before the assignment, so a failed read leaves stroke as it was.
void from_json(const nlohmann::json& node, KeyStroke& stroke) {
  const auto& object = decoding::object(node, "KeyStroke");
  auto key = decoding::required<std::string>(object, "key");
  auto modifiers = decoding::required<std::int64_t>(object, "modifiers");
  stroke = KeyStroke(std::move(key), KeyStroke::Modifiers(modifiers));
}

}  // namespace sorvex
