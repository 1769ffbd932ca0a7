/*
 * Recognises scripts by extension and reads the "# key: value" comments at their top. Header
 * parsing consumes the text line by line and skips what it cannot use, ending at the first line of
 * code or at the line limit. Kinds are parsed and listed from one array, which must hold each of
 * them.
 */
#include "SorvexCore/Scripting/UserScript.h"

#include <array>
#include <functional>

#include "SorvexCore/Foundation/HashCombine.h"
#include "SorvexCore/Foundation/TextBytes.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

constexpr std::array kKinds{UserScript::Kind::python, UserScript::Kind::shell};

}  // namespace

std::string_view rawValue(UserScript::Kind kind) { return kind == UserScript::Kind::python ? "python" : "shell"; }

template <>
std::optional<UserScript::Kind> fromRaw<UserScript::Kind>(std::string_view raw) {
  for (auto kind : kKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

template <>
std::span<const UserScript::Kind> allCases<UserScript::Kind>() {
  return kKinds;
}

std::size_t UserScript::hash() const {
  std::size_t seed = 0;
  hashCombine(seed, std::hash<std::string>{}(url.string()));
  hashCombine(seed, static_cast<std::size_t>(kind));
  hashCombine(seed, std::hash<std::string>{}(name));
  for (const auto* optional : {&shortcut, &description}) {
    // A missing text mixes in a fixed value instead of being skipped, so both fields take part in
    // the hash.
    hashCombine(seed, *optional ? std::hash<std::string>{}(**optional) : 0x9e3779b9u);
  }
  return seed;
}

// Expects the extension without its dot; letter case does not matter, so "PY" is Python.
std::optional<UserScript::Kind> UserScript::kindForExtension(std::string_view extension) {
  const auto lower = unicode::lowercased(extension);
  if (lower == "py") return Kind::python;
  if (lower == "sh" || lower == "zsh" || lower == "bash" || lower == "command") return Kind::shell;
  return std::nullopt;
}

std::map<std::string, std::string> UserScript::parseHeader(std::string_view text) {
  std::map<std::string, std::string> header;
  // Blank and "#!" lines count towards the limit too.
  for (std::size_t count = 0; count < headerLines && !text.empty(); ++count) {
    const auto end = text.find('\n');
    const auto line = trimmedASCIIBlanks(text.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read again.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.starts_with("#!")) continue;
    if (!line.starts_with('#')) break;
    const auto comment = trimmedASCIIBlanks(line.substr(1));
    const auto colon = comment.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = unicode::lowercased(trimmedASCIIBlanks(comment.substr(0, colon)));
    // A key with a space is taken as prose: "# note to self: x" is skipped.
    if (key.empty() || key.find(' ') != std::string::npos) continue;
    // emplace keeps the first value of a repeated key. Only the first colon splits, so "# name:
    // a:b" gives "a:b".
    header.emplace(key, std::string(trimmedASCIIBlanks(comment.substr(colon + 1))));
  }
  return header;
}

}  // namespace sorvex
