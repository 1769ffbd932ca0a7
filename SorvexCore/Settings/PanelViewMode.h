#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// How a panel shows its items. Stored per tab as the raw text.
enum class PanelViewMode { detailed, brief, thumbnails };

std::string_view rawValue(PanelViewMode mode);
template <>
std::optional<PanelViewMode> fromRaw<PanelViewMode>(std::string_view raw);
template <>
std::span<const PanelViewMode> allCases<PanelViewMode>();

std::string_view title(PanelViewMode mode);  // "Detailed", "Brief", "Thumbnails"
// The following mode, wrapping from thumbnails to detailed.
PanelViewMode next(PanelViewMode mode);

// The thumbnail size of the grid view. Its raw value is the edge length in points; stored per tab
// as that number.
enum class ThumbnailSize : std::int64_t { small = 64, medium = 128, large = 256 };

constexpr std::int64_t rawValue(ThumbnailSize size) { return static_cast<std::int64_t>(size); }
// Exactly 64, 128 or 256; anything else gives none.
std::optional<ThumbnailSize> thumbnailSizeFromRaw(std::int64_t raw);
template <>
std::span<const ThumbnailSize> allCases<ThumbnailSize>();

constexpr double points(ThumbnailSize size) { return static_cast<double>(rawValue(size)); }
std::string_view title(ThumbnailSize size);   // "Small", "Medium", "Large"
std::string_view letter(ThumbnailSize size);  // "S", "M", "L"
std::optional<ThumbnailSize> larger(ThumbnailSize size);
std::optional<ThumbnailSize> smaller(ThumbnailSize size);
// The size whose points lie closest; a tie goes to the smaller size, NaN gives small.
ThumbnailSize nearestThumbnailSize(double points);

// JSON forms: the raw value, a text for the mode and an integer for the size. Reading anything
// else throws a DecodingFailure; `decodeJSON<T>` gives it as a DecodingError.
void to_json(nlohmann::json& json, PanelViewMode mode);
void from_json(const nlohmann::json& json, PanelViewMode& mode);
void to_json(nlohmann::json& json, ThumbnailSize size);
void from_json(const nlohmann::json& json, ThumbnailSize& size);

}  // namespace sorvex
