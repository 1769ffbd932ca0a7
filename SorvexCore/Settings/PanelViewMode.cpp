/*
 * Gives view modes and thumbnail sizes their raw values, display texts, neighbours and JSON forms.
 * The arrays of cases drive the lookups from raw values, the lists of cases and the nearest-size
 * search, so a new case must be added there and in the switches. Modes travel as text and sizes as
 * integers; reading JSON goes through the same raw lookups and fails on a value they do not know.
 */
#include "SorvexCore/Settings/PanelViewMode.h"

#include <array>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {

namespace {
constexpr std::array kViewModes{PanelViewMode::detailed, PanelViewMode::brief, PanelViewMode::thumbnails};
// Kept from small to large: nearestThumbnailSize relies on this order to settle ties in favour of
// the smaller size.
constexpr std::array kThumbnailSizes{ThumbnailSize::small, ThumbnailSize::medium, ThumbnailSize::large};
}  // namespace

std::string_view rawValue(PanelViewMode mode) {
  switch (mode) {
    case PanelViewMode::detailed: return "detailed";
    case PanelViewMode::brief: return "brief";
    case PanelViewMode::thumbnails: return "thumbnails";
  }
  return "detailed";
}

template <>
std::optional<PanelViewMode> fromRaw<PanelViewMode>(std::string_view raw) {
  for (PanelViewMode mode : kViewModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

template <>
std::span<const PanelViewMode> allCases<PanelViewMode>() {
  return kViewModes;
}

std::string_view title(PanelViewMode mode) {
  switch (mode) {
    case PanelViewMode::detailed: return "Detailed";
    case PanelViewMode::brief: return "Brief";
    case PanelViewMode::thumbnails: return "Thumbnails";
  }
  return "Detailed";
}

// Three calls lead back to the mode they started from, so repeated calls visit each mode in turn.
PanelViewMode next(PanelViewMode mode) {
  switch (mode) {
    case PanelViewMode::detailed: return PanelViewMode::brief;
    case PanelViewMode::brief: return PanelViewMode::thumbnails;
    case PanelViewMode::thumbnails: return PanelViewMode::detailed;
  }
  return PanelViewMode::detailed;
}

// Compares with the known sizes instead of casting, since a cast would turn 100 into a
// ThumbnailSize that matches no case.
std::optional<ThumbnailSize> thumbnailSizeFromRaw(std::int64_t raw) {
  for (ThumbnailSize size : kThumbnailSizes) {
    if (rawValue(size) == raw) return size;
  }
  return std::nullopt;
}

template <>
std::span<const ThumbnailSize> allCases<ThumbnailSize>() {
  return kThumbnailSizes;
}

std::string_view title(ThumbnailSize size) {
  switch (size) {
    case ThumbnailSize::small: return "Small";
    case ThumbnailSize::medium: return "Medium";
    case ThumbnailSize::large: return "Large";
  }
  return "Medium";
}

std::string_view letter(ThumbnailSize size) {
  switch (size) {
    case ThumbnailSize::small: return "S";
    case ThumbnailSize::medium: return "M";
    case ThumbnailSize::large: return "L";
  }
  return "M";
}

// None marks the end of the range: unlike next for the modes, the sizes do not wrap around.
std::optional<ThumbnailSize> larger(ThumbnailSize size) {
  switch (size) {
    case ThumbnailSize::small: return ThumbnailSize::medium;
    case ThumbnailSize::medium: return ThumbnailSize::large;
    case ThumbnailSize::large: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ThumbnailSize> smaller(ThumbnailSize size) {
  switch (size) {
    case ThumbnailSize::small: return std::nullopt;
    case ThumbnailSize::medium: return ThumbnailSize::small;
    case ThumbnailSize::large: return ThumbnailSize::medium;
  }
  return std::nullopt;
}

// For 97 the distances are 33 to small and 31 to medium, so medium wins; for 96 both are 32 and
// small stays. Infinity also gives small, because one infinite distance is not less than another.
ThumbnailSize nearestThumbnailSize(double value) {
  ThumbnailSize best = ThumbnailSize::small;
  double bestDistance = std::abs(value - points(best));
  for (ThumbnailSize size : kThumbnailSizes) {
    double distance = std::abs(value - points(size));
    // Strictly closer only: ties keep the smaller size; NaN distances never win.
    if (distance < bestDistance) {
      best = size;
      bestDistance = distance;
    }
  }
  return best;
}

void to_json(nlohmann::json& json, PanelViewMode mode) { json = std::string(rawValue(mode)); }

void from_json(const nlohmann::json& json, PanelViewMode& mode) {
  auto raw = decoding::value<std::string>(json);
  auto found = fromRaw<PanelViewMode>(raw);
  // Must not return for an unknown text, as the next line reads the result without a check.
  if (!found) decoding::invalidRawValue("PanelViewMode", raw);
  mode = *found;
}

// Written as a JSON integer, 128 for medium, which from_json below reads back as an integer.
void to_json(nlohmann::json& json, ThumbnailSize size) { json = rawValue(size); }

void from_json(const nlohmann::json& json, ThumbnailSize& size) {
  auto raw = decoding::value<std::int64_t>(json);
  auto found = thumbnailSizeFromRaw(raw);
  if (!found) {
    decoding::fail(DecodingError::Kind::dataCorrupted,
                   "Cannot initialize ThumbnailSize from invalid Int value " + std::to_string(raw) + ".");
  }
  // Assigned only once the number is known to be valid, so a failed read leaves the caller's size
  // as it was.
  size = *found;
}

}  // namespace sorvex
