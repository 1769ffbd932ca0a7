/*
 * Hashes the contributed records and converts three of them to and from JSON. Each hash folds in
 * the fields its record's defaulted equality compares, so equal records can share a bucket in
 * hashed containers. Reading first checks that the node is an object, then takes the required keys
 * one by one and builds the record through its constructor, so a failure leaves no half-filled
 * record. Settings panes get a hash but no JSON form here.
 */
#include "SorvexCore/Modules/ContributionRecords.h"

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Foundation/HashCombine.h"

namespace sorvex {

namespace {

// Starts from the list's length and folds the texts in by position; an empty list gives 0.
std::size_t hashTexts(const std::vector<std::string>& texts) {
  std::size_t seed = texts.size();
  for (const auto& text : texts) hashCombine(seed, hashText(text));
  return seed;
}

}  // namespace

std::size_t hashValue(const SettingsPaneContribution::Content& content) {
  // The index keeps the two alternatives apart. Custom has no fields, so its hash is just 1, in
  // keeping with any two Custom values being equal.
  std::size_t seed = content.index();  // 0 form, 1 custom
  if (const auto* form = std::get_if<FormModel>(&content)) hashCombine(seed, form->hash());
  return seed;
}

// A field added to the record joins its defaulted equality at once. Whatever is folded in here
// must be equal for equal records, or lookups in hashed containers miss.
std::size_t SettingsPaneContribution::hash() const {
  std::size_t seed = hashText(id);
  hashCombine(seed, hashText(title));
  hashCombine(seed, std::hash<std::int64_t>()(order));
  hashCombine(seed, hashText(helpTopic));
  hashCombine(seed, hashValue(content));
  return seed;
}

std::size_t HelpContribution::hash() const {
  std::size_t seed = hashTexts(pages);
  // Pages and elements are hashed as separate lists, so a text moved from one to the other changes
  // what is folded in.
  hashCombine(seed, hashTexts(elements));
  return seed;
}

std::size_t PreviewProviderContribution::hash() const {
  std::size_t seed = hashText(id);
  hashCombine(seed, hashText(title));
  hashCombine(seed, when.hash());
  return seed;
}

std::size_t HighlightRuleContribution::hash() const {
  std::size_t seed = hashText(id);
  hashCombine(seed, hashText(title));
  hashCombine(seed, when.hash());
  hashCombine(seed, hashText(colorToken));
  return seed;
}

}  // namespace sorvex

using sorvex::HelpContribution;
using sorvex::HighlightRuleContribution;
using sorvex::PreviewProviderContribution;
namespace decoding = sorvex::decoding;

void nlohmann::adl_serializer<HelpContribution>::to_json(json& node, const HelpContribution& help) {
  // nlohmann reads a braced list as an object when every item is a pair starting with a string, so
  // each item here must keep its key first.
  node = json{{"pages", help.pages}, {"elements", help.elements}};
}

HelpContribution nlohmann::adl_serializer<HelpContribution>::from_json(const json& node) {
  // The type name is passed along for the failure raised when the node is not an object.
  const auto& object = decoding::object(node, "HelpContribution");
  auto pages = decoding::required<std::vector<std::string>>(object, "pages");
  auto elements = decoding::required<std::vector<std::string>>(object, "elements");
  return HelpContribution(std::move(pages), std::move(elements));
}

void nlohmann::adl_serializer<PreviewProviderContribution>::to_json(json& node, const PreviewProviderContribution& preview) {
  node = json{{"id", preview.id}, {"title", preview.title}, {"when", preview.when}};
}

PreviewProviderContribution nlohmann::adl_serializer<PreviewProviderContribution>::from_json(const json& node) {
  const auto& object = decoding::object(node, "PreviewProviderContribution");
  auto id = decoding::required<std::string>(object, "id");
  auto title = decoding::required<std::string>(object, "title");
  // The nested match is read through FileMatch's own conversion, so a failure inside it ends this
  // read too.
  auto when = decoding::required<sorvex::FileMatch>(object, "when");
  return PreviewProviderContribution(std::move(id), std::move(title), std::move(when));
}

void nlohmann::adl_serializer<HighlightRuleContribution>::to_json(json& node, const HighlightRuleContribution& rule) {
  node = json{{"id", rule.id}, {"title", rule.title}, {"when", rule.when}, {"colorToken", rule.colorToken}};
}

HighlightRuleContribution nlohmann::adl_serializer<HighlightRuleContribution>::from_json(const json& node) {
  const auto& object = decoding::object(node, "HighlightRuleContribution");
  // Keys are read in this order, so with several missing the first one is reported.
  auto id = decoding::required<std::string>(object, "id");
  auto title = decoding::required<std::string>(object, "title");
  auto when = decoding::required<sorvex::FileMatch>(object, "when");
  auto colorToken = decoding::required<std::string>(object, "colorToken");
  return HighlightRuleContribution(std::move(id), std::move(title), std::move(when), std::move(colorToken));
}
