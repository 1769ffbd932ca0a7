#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sorvex {

// One key with the modifier keys held with it, written "Ctrl+Shift+F5". Profiles, module key
// requests and plugin manifests store strokes in this text form.
struct KeyStroke {
  // A bit set; bits beyond the four named ones are kept but never printed.
  struct Modifiers {
    std::int64_t rawValue = 0;

    static const Modifiers shift;    // 1
    static const Modifiers control;  // 2
    static const Modifiers option;   // 4
    static const Modifiers command;  // 8

    constexpr Modifiers() = default;
    constexpr explicit Modifiers(std::int64_t raw) : rawValue(raw) {}
    constexpr Modifiers(std::initializer_list<Modifiers> members) {
      for (auto member : members) rawValue |= member.rawValue;
    }

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(Modifiers members) const { return (rawValue & members.rawValue) == members.rawValue; }
    constexpr void insert(Modifiers members) { rawValue |= members.rawValue; }
    constexpr void remove(Modifiers members) { rawValue &= ~members.rawValue; }

    friend constexpr Modifiers operator|(Modifiers a, Modifiers b) { return Modifiers(a.rawValue | b.rawValue); }
    friend constexpr Modifiers operator&(Modifiers a, Modifiers b) { return Modifiers(a.rawValue & b.rawValue); }
    // Set difference.
    friend constexpr Modifiers operator-(Modifiers a, Modifiers b) { return Modifiers(a.rawValue & ~b.rawValue); }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;
  };

  std::string key;  // exactly as written: "F5", "a", "Num+"
  Modifiers modifiers;

  KeyStroke() = default;
  KeyStroke(std::string key, Modifiers modifiers) : key(std::move(key)), modifiers(modifiers) {}

  // None unless every part before the key is a modifier word ("shift"; "ctrl", "control"; "opt",
  // "option", "alt"; "cmd", "command", "meta"; any letter case) and the key is not empty.
  // "Num+" is a key of its own, also after modifiers ("Ctrl+Num+").
  static std::optional<KeyStroke> parse(std::string_view text);

  // "Ctrl", "Opt", "Shift", "Cmd" (in this order, those present) and the key, joined by "+".
  std::string description() const;

  // Keys compare case-sensitively, canonically equivalent keys as equal.
  friend bool operator==(const KeyStroke& a, const KeyStroke& b);
  std::size_t hash() const;
};

inline constexpr KeyStroke::Modifiers KeyStroke::Modifiers::shift{1};
inline constexpr KeyStroke::Modifiers KeyStroke::Modifiers::control{2};
inline constexpr KeyStroke::Modifiers KeyStroke::Modifiers::option{4};
inline constexpr KeyStroke::Modifiers KeyStroke::Modifiers::command{8};

// The object form {"key": text, "modifiers": integer}; both required, other keys ignored.
void to_json(nlohmann::json& node, const KeyStroke& stroke);
void from_json(const nlohmann::json& node, KeyStroke& stroke);

}  // namespace sorvex

template <>
struct std::hash<sorvex::KeyStroke> {
  std::size_t operator()(const sorvex::KeyStroke& stroke) const noexcept { return stroke.hash(); }
};
