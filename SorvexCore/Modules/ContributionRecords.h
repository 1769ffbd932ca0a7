#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>
#include <vector>

#include "SorvexCore/Commands/FileMatch.h"
#include "SorvexCore/Plugins/FormModel.h"

// Plain records that modules contribute besides commands and menus: settings panes, help, previews
// and highlight rules. The core stores and lists them; the application shows and runs them.
namespace sorvex {

struct SettingsPaneContribution {
  // A declarative form, or a pane the application draws itself.
  struct Custom {
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  using Content = std::variant<FormModel, Custom>;

  std::string id;
  std::string title;
  std::int64_t order;  // position among the settings panes
  std::string helpTopic;
  Content content;

  SettingsPaneContribution(std::string id, std::string title, std::int64_t order, std::string helpTopic,
                           Content content)
      : id(std::move(id)), title(std::move(title)), order(order), helpTopic(std::move(helpTopic)), content(std::move(content)) {}

  friend bool operator==(const SettingsPaneContribution&, const SettingsPaneContribution&) = default;
  std::size_t hash() const;
};

std::size_t hashValue(const SettingsPaneContribution::Content& content);

// The help pages (by page id) and the interface elements a module's help describes.
struct HelpContribution {
  std::vector<std::string> pages;
  std::vector<std::string> elements;

  HelpContribution(std::vector<std::string> pages, std::vector<std::string> elements)
      : pages(std::move(pages)), elements(std::move(elements)) {}

  friend bool operator==(const HelpContribution&, const HelpContribution&) = default;
  std::size_t hash() const;
};

struct PreviewProviderContribution {
  std::string id;
  std::string title;
  FileMatch when;  // the items it previews

  PreviewProviderContribution(std::string id, std::string title, FileMatch when)
      : id(std::move(id)), title(std::move(title)), when(std::move(when)) {}

  friend bool operator==(const PreviewProviderContribution&, const PreviewProviderContribution&) = default;
  std::size_t hash() const;
};

// Colours the names of matching items; the application resolves the colour token.
struct HighlightRuleContribution {
  std::string id;
  std::string title;
  FileMatch when;
  std::string colorToken;

  HighlightRuleContribution(std::string id, std::string title, FileMatch when, std::string colorToken)
      : id(std::move(id)), title(std::move(title)), when(std::move(when)), colorToken(std::move(colorToken)) {}

  friend bool operator==(const HighlightRuleContribution&, const HighlightRuleContribution&) = default;
  std::size_t hash() const;
};

}  // namespace sorvex

// JSON: objects keyed by field name; every key required (missing or null fails, naming the key),
// unknown keys ignored. Reading throws a DecodingFailure (see DecodingError.h); decodeJSON<T> gives
// it as a value. The records have no empty state, so they read through their serializers.
template <>
struct nlohmann::adl_serializer<sorvex::HelpContribution> {
  static sorvex::HelpContribution from_json(const nlohmann::json& node);
  static void to_json(nlohmann::json& node, const sorvex::HelpContribution& help);
};
template <>
struct nlohmann::adl_serializer<sorvex::PreviewProviderContribution> {
  static sorvex::PreviewProviderContribution from_json(const nlohmann::json& node);
  static void to_json(nlohmann::json& node, const sorvex::PreviewProviderContribution& preview);
};
template <>
struct nlohmann::adl_serializer<sorvex::HighlightRuleContribution> {
  static sorvex::HighlightRuleContribution from_json(const nlohmann::json& node);
  static void to_json(nlohmann::json& node, const sorvex::HighlightRuleContribution& rule);
};

template <>
struct std::hash<sorvex::SettingsPaneContribution> {
  std::size_t operator()(const sorvex::SettingsPaneContribution& value) const noexcept { return value.hash(); }
};
template <>
struct std::hash<sorvex::HelpContribution> {
  std::size_t operator()(const sorvex::HelpContribution& value) const noexcept { return value.hash(); }
};
template <>
struct std::hash<sorvex::PreviewProviderContribution> {
  std::size_t operator()(const sorvex::PreviewProviderContribution& value) const noexcept { return value.hash(); }
};
template <>
struct std::hash<sorvex::HighlightRuleContribution> {
  std::size_t operator()(const sorvex::HighlightRuleContribution& value) const noexcept { return value.hash(); }
};
