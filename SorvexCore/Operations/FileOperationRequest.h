#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/FileSystem/BatchAttributeChange.h"
#include "SorvexCore/Foundation/RawValue.h"
#include "SorvexCore/Platform/CopiedObject.h"
#include "SorvexCore/Platform/JudgedPlaces.h"
#include "SorvexCore/Platform/SystemError.h"
#include "SorvexCore/Settings/ConflictPolicy.h"

namespace sorvex {

enum class FileOperationKind { copy, move, rename, createDirectory, trash, deletePermanently, setAttributes };

std::string_view rawValue(FileOperationKind kind);
template <>
std::optional<FileOperationKind> fromRaw<FileOperationKind>(std::string_view raw);
template <>
std::span<const FileOperationKind> allCases<FileOperationKind>();
// "Copy", "Move", "Rename", "New Directory", "Move to Trash", "Delete", "Change Attributes".
std::string_view title(FileOperationKind kind);

// A single JSON string holding the raw value.
void to_json(nlohmann::json& json, FileOperationKind kind);
void from_json(const nlohmann::json& json, FileOperationKind& kind);

// What one file operation is to do. A transfer names each source's target (`targets`); a copy or
// move names one `destination` folder; a batch rename carries `newNames`.
struct FileOperationRequest {
  struct TransferPair {
    std::filesystem::path source;
    std::filesystem::path target;
  };
  struct RenamePair {
    std::filesystem::path source;
    std::string newName;
  };

  FileOperationKind kind;
  std::vector<std::filesystem::path> sources;
  std::optional<std::filesystem::path> destination;
  std::optional<std::string> newName;
  ConflictPolicy conflictPolicy;
  std::optional<std::vector<std::string>> newNames;
  bool verifyCopies = false;
  // Set for an agent's operation, whose paths are real paths the agents' fence judged: every path
  // is opened with no link anywhere along it, so a link swapped in after the judgement fails the
  // operation instead of turning it into a hidden folder.
  bool refusesLinks = false;
  // For such an operation, what the agent's call judged its paths to be, held by that call: the
  // paths reach those objects or fail, and a walk enters no mount the call did not judge.
  JudgedPlaces judged;
  std::optional<std::vector<std::filesystem::path>> targets;
  std::optional<std::vector<BatchAttributeChange>> attributeChanges;
  // A trash that takes back what a copy made: per source, the object it made (none where any item
  // under the name goes). A source that is no longer that object stays and is reported.
  std::optional<std::vector<std::optional<CopiedObject>>> sourceObjects;
  // A batch rename through temporary names calls it on the worker once its first phase is over,
  // before the first item leaves its temporary name; when it fails, every item goes back instead.
  std::function<std::expected<void, SystemError>()> beforeRevealing;

  FileOperationRequest(FileOperationKind kind, std::vector<std::filesystem::path> sources,
                       std::optional<std::filesystem::path> destination, std::optional<std::string> newName,
                       ConflictPolicy conflictPolicy);

  static FileOperationRequest copy(std::vector<std::filesystem::path> sources, std::filesystem::path to,
                                   ConflictPolicy policy);
  static FileOperationRequest move(std::vector<std::filesystem::path> sources, std::filesystem::path to,
                                   ConflictPolicy policy);
  static FileOperationRequest transfer(std::span<const TransferPair> pairs, bool move, ConflictPolicy policy);
  static FileOperationRequest rename(std::filesystem::path url, std::string to);
  static FileOperationRequest batchRename(std::span<const RenamePair> pairs);
  // The same from the two columns of the pairs, taken over without a copy.
  static FileOperationRequest batchRename(std::vector<std::filesystem::path> sources, std::vector<std::string> names);
  static FileOperationRequest createDirectory(std::string named, std::filesystem::path in);
  static FileOperationRequest trash(std::vector<std::filesystem::path> urls);
  // `made` pairs with `urls`.
  static FileOperationRequest trash(std::vector<std::filesystem::path> urls,
                                    std::vector<std::optional<CopiedObject>> made);
  static FileOperationRequest deletePermanently(std::vector<std::filesystem::path> urls);
  static FileOperationRequest setAttributes(std::vector<BatchAttributeChange> changes);
};

}  // namespace sorvex
