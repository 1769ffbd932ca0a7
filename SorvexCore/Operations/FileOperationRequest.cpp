/*
 * Turns the parameters of a file operation into a request value, and converts operation kinds to
 * and from the text used in JSON. The factories go through one constructor, which takes the common
 * fields; those that need per-item data add it to the finished request before returning it. Such
 * data sits in vectors parallel to the sources, so index i in each describes the same item, and
 * the order must not change afterwards. For kinds, one switch supplies the raw texts and parsing
 * searches the list of kinds through that same switch, so writing and reading agree.
 */
#include "SorvexCore/Operations/FileOperationRequest.h"

#include <array>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/DecodingError.h"

namespace sorvex {

namespace {
// Parsing and allCases see only what is listed here: a new kind left out would still be written to
// JSON but rejected when read back.
constexpr std::array kKinds{FileOperationKind::copy,   FileOperationKind::move,
                            FileOperationKind::rename, FileOperationKind::createDirectory,
                            FileOperationKind::trash,  FileOperationKind::deletePermanently,
                            FileOperationKind::setAttributes};
}

// These texts are the serialized form, so changing one makes JSON written earlier unreadable. The
// switch has no default, which lets the compiler warn about an unhandled enumerator.
std::string_view rawValue(FileOperationKind kind) {
  switch (kind) {
    case FileOperationKind::copy: return "copy";
    case FileOperationKind::move: return "move";
    case FileOperationKind::rename: return "rename";
    case FileOperationKind::createDirectory: return "createDirectory";
    case FileOperationKind::trash: return "trash";
    case FileOperationKind::deletePermanently: return "deletePermanently";
    case FileOperationKind::setAttributes: return "setAttributes";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "copy";
}

// Inverts rawValue by comparing each kind's text exactly, case included: "trash" gives the trash
// kind, "Trash" gives nullopt.
template <>
std::optional<FileOperationKind> fromRaw<FileOperationKind>(std::string_view raw) {
  for (FileOperationKind kind : kKinds) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

// The span points at a constant with static lifetime, so callers may keep it.
template <>
std::span<const FileOperationKind> allCases<FileOperationKind>() {
  return kKinds;
}

// Display text, kept apart from the raw values so that wording can change without touching stored
// JSON: createDirectory is shown as "New Directory".
std::string_view title(FileOperationKind kind) {
  switch (kind) {
    case FileOperationKind::copy: return "Copy";
    case FileOperationKind::move: return "Move";
    case FileOperationKind::rename: return "Rename";
    case FileOperationKind::createDirectory: return "New Directory";
    case FileOperationKind::trash: return "Move to Trash";
    case FileOperationKind::deletePermanently: return "Delete";
    case FileOperationKind::setAttributes: return "Change Attributes";
  }
  return "Copy";
}

void to_json(nlohmann::json& json, FileOperationKind kind) { json = std::string(rawValue(kind)); }

// Relies on both decoding helpers not returning: the string access and the dereference of `parsed`
// are valid only past their checks. `kind` is assigned last, so a failed read leaves it as it was.
void from_json(const nlohmann::json& json, FileOperationKind& kind) {
  if (!json.is_string()) decoding::typeMismatch("String", json);
  const auto& text = json.get_ref<const std::string&>();
  auto parsed = fromRaw<FileOperationKind>(text);
  if (!parsed) decoding::invalidRawValue("FileOperationKind", text);
  kind = *parsed;
}

// Fields without a parameter keep their defaults: the optionals are empty, and copies are not
// verified unless the caller sets that later. Inside the parentheses each name means the
// parameter, not the member, so the moves empty the arguments.
FileOperationRequest::FileOperationRequest(FileOperationKind kind, std::vector<std::filesystem::path> sources,
                                           std::optional<std::filesystem::path> destination,
                                           std::optional<std::string> newName, ConflictPolicy conflictPolicy)
    : kind(kind),
      sources(std::move(sources)),
      destination(std::move(destination)),
      newName(std::move(newName)),
      conflictPolicy(conflictPolicy) {}

FileOperationRequest FileOperationRequest::copy(std::vector<std::filesystem::path> sources, std::filesystem::path to,
                                                ConflictPolicy policy) {
  return {FileOperationKind::copy, std::move(sources), std::move(to), std::nullopt, policy};
}

FileOperationRequest FileOperationRequest::move(std::vector<std::filesystem::path> sources, std::filesystem::path to,
                                                ConflictPolicy policy) {
  return {FileOperationKind::move, std::move(sources), std::move(to), std::nullopt, policy};
}

// Splits the pairs into two columns and leaves `destination` empty, since each source has its own
// target. The pair /a/x to /b/y becomes sources[0] = /a/x and targets[0] = /b/y.
FileOperationRequest FileOperationRequest::transfer(std::span<const TransferPair> pairs, bool move,
                                                    ConflictPolicy policy) {
  std::vector<std::filesystem::path> sources;
  std::vector<std::filesystem::path> targets;
  sources.reserve(pairs.size());
  targets.reserve(pairs.size());
  for (const auto& pair : pairs) {
    sources.push_back(pair.source);
    targets.push_back(pair.target);
  }
  FileOperationRequest request(move ? FileOperationKind::move : FileOperationKind::copy, std::move(sources),
                               std::nullopt, std::nullopt, policy);
  request.targets = std::move(targets);
  return request;
}

// A single rename puts its name in `newName` and leaves `newNames` empty; a batch does the
// reverse, even for one item.
FileOperationRequest FileOperationRequest::rename(std::filesystem::path url, std::string to) {
  return {FileOperationKind::rename, {std::move(url)}, std::nullopt, std::move(to), ConflictPolicy::ask};
}

// Copies the pairs into columns, then hands them to the overload below, which moves them into the
// request.
FileOperationRequest FileOperationRequest::batchRename(std::span<const RenamePair> pairs) {
  std::vector<std::filesystem::path> sources;
  std::vector<std::string> names;
  sources.reserve(pairs.size());
  names.reserve(pairs.size());
  for (const auto& pair : pairs) {
    sources.push_back(pair.source);
    names.push_back(pair.newName);
  }
  return batchRename(std::move(sources), std::move(names));
}

// names[i] is the new name of sources[i], so both vectors must have the same length and order.
FileOperationRequest FileOperationRequest::batchRename(std::vector<std::filesystem::path> sources,
                                                       std::vector<std::string> names) {
  FileOperationRequest request(FileOperationKind::rename, std::move(sources), std::nullopt, std::nullopt,
                               ConflictPolicy::ask);
  request.newNames = std::move(names);
  return request;
}

// There is no source yet: the parent folder travels as `destination` and the folder to make as
// `newName`.
FileOperationRequest FileOperationRequest::createDirectory(std::string named, std::filesystem::path in) {
  return {FileOperationKind::createDirectory, {}, std::move(in), std::move(named), ConflictPolicy::ask};
}

FileOperationRequest FileOperationRequest::trash(std::vector<std::filesystem::path> urls) {
  return {FileOperationKind::trash, std::move(urls), std::nullopt, std::nullopt, ConflictPolicy::ask};
}

// Starts from the plain trash request, so the two differ only in `sourceObjects`.
FileOperationRequest FileOperationRequest::trash(std::vector<std::filesystem::path> urls,
                                                 std::vector<std::optional<CopiedObject>> made) {
  auto request = trash(std::move(urls));
  request.sourceObjects = std::move(made);
  return request;
}

FileOperationRequest FileOperationRequest::deletePermanently(std::vector<std::filesystem::path> urls) {
  return {FileOperationKind::deletePermanently, std::move(urls), std::nullopt, std::nullopt, ConflictPolicy::ask};
}

FileOperationRequest FileOperationRequest::setAttributes(std::vector<BatchAttributeChange> changes) {
  std::vector<std::filesystem::path> sources;
  sources.reserve(changes.size());
  // The paths are copied out while `changes` is still whole; it is moved into the request only
  // afterwards. `sources` therefore matches `attributeChanges` index for index.
  for (const auto& change : changes) sources.push_back(change.url);
  FileOperationRequest request(FileOperationKind::setAttributes, std::move(sources), std::nullopt, std::nullopt,
                               ConflictPolicy::ask);
  request.attributeChanges = std::move(changes);
  return request;
}

}  // namespace sorvex
