#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace sorvex {

// `fromRaw<E>(text)`: the case of E whose raw text is exactly `text`, or none.
template <typename E>
std::optional<E> fromRaw(std::string_view raw);

// What an item is. The raw text of each case is its name.
enum class FileKind : std::uint8_t {
  directory,
  parent,
  symlink,
  executable,
  archive,
  image,
  audio,
  video,
  document,
  code,
  text,
  other,
};

std::string_view rawValue(FileKind kind);
template <>
std::optional<FileKind> fromRaw<FileKind>(std::string_view raw);

// The rank of a kind when items are sorted by kind: "..", folders and links first.
constexpr std::uint8_t sortOrder(FileKind kind) {
  switch (kind) {
    case FileKind::parent: return 0;
    case FileKind::directory: return 1;
    case FileKind::symlink: return 2;
    case FileKind::executable: return 3;
    case FileKind::archive: return 4;
    case FileKind::image: return 5;
    case FileKind::audio: return 6;
    case FileKind::video: return 7;
    case FileKind::document: return 8;
    case FileKind::code: return 9;
    case FileKind::text: return 10;
    case FileKind::other: return 11;
  }
  return 11;
}

// The one rule set that splits names into base and extension and decides an item's kind.
struct FileKindClassifier {
  using ExtensionSet = std::unordered_set<std::string_view>;

  struct NameParts {
    std::string base;
    std::string ext;  // without the dot, spelled as in the name; empty when there is none
    bool operator==(const NameParts&) const = default;
  };

  // Splits at the last "." unless it starts the name, or what follows is empty, holds a space
  // or is 13 or more user-perceived characters long.
  static NameParts splitName(std::string_view name);
  // The extension `splitName` finds, as a part of `name`.
  static std::string_view extensionOf(std::string_view name);

  // True when the extension, as spelled or lower-cased, names a folder shown as one file.
  static bool isPackageExtension(std::string_view ext);
  // True when a folder of this name is shown as one file: its extension is a package's.
  static bool isPackageName(std::string_view name);

  static FileKind classify(std::string_view ext, bool isDirectory, bool isPackage, bool isSymlink,
                           bool isExecutable);

  // The extension sets (lower case, except "dSYM", "textClipping" and "iMovieProject" among the
  // packages), built once and never changed.
  static const ExtensionSet& archiveExtensions();
  static const ExtensionSet& imageExtensions();
  static const ExtensionSet& audioExtensions();
  static const ExtensionSet& videoExtensions();
  static const ExtensionSet& documentExtensions();
  static const ExtensionSet& codeExtensions();
  static const ExtensionSet& textExtensions();
  static const ExtensionSet& executableExtensions();
  static const ExtensionSet& packageExtensions();
};

}  // namespace sorvex
