#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// The checksum algorithms, in the order of allCases. Stored (in JSON too) as the raw text alone.
enum class ChecksumAlgorithm { md5, sha1, sha256, crc32 };

std::string_view rawValue(ChecksumAlgorithm algorithm);
template <>
std::optional<ChecksumAlgorithm> fromRaw<ChecksumAlgorithm>(std::string_view raw);
template <>
std::span<const ChecksumAlgorithm> allCases<ChecksumAlgorithm>();

// "MD5", "SHA-1", "SHA-256", "CRC32".
std::string_view displayName(ChecksumAlgorithm algorithm);
// The extension of a list file of the algorithm: CRC-32 lists are SFV files ("sfv").
std::string_view fileExtension(ChecksumAlgorithm algorithm);
// Hexadecimal digits in a digest: 32, 40, 64, 8.
std::size_t hexLength(ChecksumAlgorithm algorithm);

namespace checksumAlgorithm {
// The extension lower-cased: "md5", "sha1", "sha256", "sfv".
std::optional<ChecksumAlgorithm> fromFileExtension(std::string_view extension);
// Lower-cased with every "-" removed: "md5", "sha1", "sha256", "crc32", "crc", "sfv". Nothing is
// trimmed, and "_" is not a hyphen.
std::optional<ChecksumAlgorithm> fromName(std::string_view name);
// The first algorithm whose digest has that many digits.
std::optional<ChecksumAlgorithm> guess(std::size_t hexLength);
}  // namespace checksumAlgorithm

void to_json(nlohmann::json& node, ChecksumAlgorithm algorithm);
void from_json(const nlohmann::json& node, ChecksumAlgorithm& algorithm);

}  // namespace sorvex
