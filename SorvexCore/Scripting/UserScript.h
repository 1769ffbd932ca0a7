#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// One script file of the user's "Scripts" folder.
struct UserScript {
  enum class Kind { python, shell };

  std::filesystem::path url;  // also its identity
  Kind kind = Kind::shell;
  std::string name;
  std::optional<std::string> shortcut;  // as written; the application interprets it
  std::optional<std::string> description;

  const std::filesystem::path& id() const { return url; }
  friend bool operator==(const UserScript&, const UserScript&) = default;
  std::size_t hash() const;

  // "py" is Python; "sh", "zsh", "bash" and "command" are shell (any letter case); anything else
  // is no script.
  static std::optional<Kind> kindForExtension(std::string_view extension);

  // How many lines at the top of a script may hold its header.
  static constexpr std::size_t headerLines = 30;

  // The comment header at the top of a script, from its first 30 lines: "# key: value" lines
  // (keys lower-cased, first occurrence wins), "#!" and blank lines skipped, ended by the first
  // line that is no comment.
  static std::map<std::string, std::string> parseHeader(std::string_view text);
};

std::string_view rawValue(UserScript::Kind kind);
template <>
std::optional<UserScript::Kind> fromRaw<UserScript::Kind>(std::string_view raw);
template <>
std::span<const UserScript::Kind> allCases<UserScript::Kind>();

}  // namespace sorvex
