/*
 * Sorts file-system entries into kinds from their extension and a few flags, and turns kinds into
 * raw text and back. extensionOf finds the extension in a name, and splitName and isPackageName
 * build on it; classify takes an extension already split off, with flags its caller has worked
 * out. For plain files the extension sets are merged into one lookup table, while package folders
 * are checked against the document and image sets directly. Sets and table are each built once, on
 * first use, and only read after that.
 */
#include "SorvexCore/FileSystem/FileKind.h"

#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

// The rows must stand in the order FileKind declares its cases, because rawValue uses the
// enumerator's value as the index: archive has the value 4 and must be row 4.
constexpr std::array<std::pair<FileKind, std::string_view>, 12> kKindNames = {{
    {FileKind::directory, "directory"},
    {FileKind::parent, "parent"},
    {FileKind::symlink, "symlink"},
    {FileKind::executable, "executable"},
    {FileKind::archive, "archive"},
    {FileKind::image, "image"},
    {FileKind::audio, "audio"},
    {FileKind::video, "video"},
    {FileKind::document, "document"},
    {FileKind::code, "code"},
    {FileKind::text, "text"},
    {FileKind::other, "other"},
}};

using ExtensionSet = FileKindClassifier::ExtensionSet;

// Extensions longer than this cannot be in any set, so they skip the lower-casing.
constexpr std::size_t kLongestExtension = 64;

std::string lowercasedExtension(std::string_view ext) { return unicode::lowercased(ext); }

// The kind the file rules give an extension, the first set in rule order winning
// ("ts" is video before code).
const std::unordered_map<std::string_view, FileKind>& fileRuleKinds() {
  // The keys are views of the string literals in the sets, which last as long as the program, so
  // no text is copied.
  static const auto table = [] {
    std::unordered_map<std::string_view, FileKind> kinds;
    const std::pair<const ExtensionSet*, FileKind> rules[] = {
        {&FileKindClassifier::archiveExtensions(), FileKind::archive},
        {&FileKindClassifier::imageExtensions(), FileKind::image},
        {&FileKindClassifier::audioExtensions(), FileKind::audio},
        {&FileKindClassifier::videoExtensions(), FileKind::video},
        {&FileKindClassifier::documentExtensions(), FileKind::document},
        {&FileKindClassifier::codeExtensions(), FileKind::code},
        {&FileKindClassifier::textExtensions(), FileKind::text},
    };
    for (const auto& [set, kind] : rules) {
      // emplace leaves a key that is already there alone, which is what lets the earlier rule win;
      // assigning through [] would hand "ts" to code.
      for (const auto ext : *set) kinds.emplace(ext, kind);
    }
    return kinds;
  }();
  return table;
}

}  // namespace

std::string_view rawValue(FileKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A value past the last row, such as one cast from a stray number, reads as "other" instead of
  // indexing outside the array.
  return index < kKindNames.size() ? kKindNames[index].second : std::string_view("other");
}

template <>
std::optional<FileKind> fromRaw<FileKind>(std::string_view raw) {
  // Compares exact bytes, so "Image" gives none.
  for (const auto& [kind, name] : kKindNames) {
    if (name == raw) return kind;
  }
  return std::nullopt;
}

FileKindClassifier::NameParts FileKindClassifier::splitName(std::string_view name) {
  const auto ext = extensionOf(name);
  // Without an extension the base is the whole name, dots included: "notes." and ".bashrc" both
  // stay as they are.
  if (ext.empty()) return {std::string(name), {}};
  // The extra 1 drops the dot. "a.tar.gz" has 8 bytes and the extension "gz", so the base is the
  // first 8 - 2 - 1 = 5 bytes, "a.tar".
  return {std::string(name.substr(0, name.size() - ext.size() - 1)), std::string(ext)};
}

// The result is a view into the caller's bytes, not a copy, so it must not outlive them.
std::string_view FileKindClassifier::extensionOf(std::string_view name) {
  // The library's search scans many bytes a step, where rfind takes one: a listing asks this of
  // every name.
  const auto* dot = name.empty() ? nullptr : static_cast<const char*>(::memrchr(name.data(), '.', name.size()));
  // A name whose only dot is its first byte has no extension: ".env" gives none, while "prod.env"
  // gives "env".
  if (dot == nullptr || dot == name.data()) return {};
  const auto candidate = name.substr(static_cast<std::size_t>(dot - name.data()) + 1);
  // A cluster is at least one byte, so a candidate under 13 bytes needs no segmentation.
  const bool shortEnough = candidate.size() < 13 || unicode::graphemeCount(candidate) < 13;
  // Only the last dot counts. When its candidate is refused no earlier dot is tried, so "a.tar.old
  // copy" has no extension rather than "tar".
  if (candidate.find(' ') != std::string_view::npos || !shortEnough) return {};
  return candidate;
}

bool FileKindClassifier::isPackageExtension(std::string_view ext) {
  const auto& packages = packageExtensions();
  // The spelled form has to be tried too, since lower-casing "dSYM" would miss its entry; "APP"
  // fails here and is found as "app" by the second lookup.
  if (packages.contains(ext)) return true;
  if (ext.size() > kLongestExtension) return false;
  return packages.contains(lowercasedExtension(ext));
}

// Judges the name alone: "talk.key" answers true for a plain file as well, so the caller must
// already know that it has a folder.
bool FileKindClassifier::isPackageName(std::string_view name) {
  const auto ext = extensionOf(name);
  return !ext.empty() && isPackageExtension(ext);
}

FileKind FileKindClassifier::classify(std::string_view ext, bool isDirectory, bool isPackage, bool isSymlink,
                                      bool isExecutable) {
  // Tested before everything else, so a link to a folder or an application is still a symlink.
  if (isSymlink) return FileKind::symlink;
  // An over-long extension becomes the empty text, which is in none of the sets, so the flags
  // alone decide.
  const std::string lower = ext.size() > kLongestExtension ? std::string() : lowercasedExtension(ext);
  if (isDirectory || isPackage) {
    if (!isPackage) return FileKind::directory;
    if (lower == "app") return FileKind::executable;
    // A package folder never reaches the file rules: "rtfd" is a document, "sketch" an image, and
    // "pkg" is other although a plain "pkg" file is an archive. A package not flagged as a
    // directory falls through to them.
    if (isDirectory) {
      if (documentExtensions().contains(lower)) return FileKind::document;
      if (imageExtensions().contains(lower)) return FileKind::image;
      return FileKind::other;
    }
  }
  const auto& fileKinds = fileRuleKinds();
  // A known extension outranks the executable flag: "build.sh" with the flag set is code, while a
  // flagged file with no extension is executable.
  if (const auto found = fileKinds.find(lower); found != fileKinds.end()) return found->second;
  if (isExecutable) return FileKind::executable;
  if (executableExtensions().contains(lower)) return FileKind::executable;
  return FileKind::other;
}

// classify looks up lower-cased text, so an entry with a capital in this set, or in the others it
// reads, would never match there.
const ExtensionSet& FileKindClassifier::archiveExtensions() {
  static const ExtensionSet set = {"zip", "rar", "7z",  "tar", "gz",  "tgz", "bz2", "tbz", "xz",   "txz", "zst",
                                   "lz",  "lzma", "cab", "iso", "dmg", "pkg", "jar", "war", "arj",  "lha", "lzh",
                                   "z",   "sit", "sitx", "cpio", "deb", "rpm", "xar", "apk", "ipa", "whl"};
  return set;
}

// "sketch" is also a package extension, so this set serves folders as well as files.
const ExtensionSet& FileKindClassifier::imageExtensions() {
  static const ExtensionSet set = {"jpg", "jpeg", "jpe", "png", "gif", "heic", "heif", "hif", "tif", "tiff",
                                   "webp", "bmp", "ico", "icns", "psd", "svg", "raw", "cr2", "cr3", "nef",
                                   "arw", "dng", "orf", "rw2", "raf", "pef", "srw", "avif", "jxl", "jp2",
                                   "tga", "exr", "hdr", "ai", "eps", "sketch", "fig"};
  return set;
}

const ExtensionSet& FileKindClassifier::audioExtensions() {
  static const ExtensionSet set = {"mp3", "aac", "m4a", "wav",  "aif", "aiff", "flac", "ogg", "oga", "opus",
                                   "wma", "alac", "caf", "mid", "midi", "amr", "ape", "m4b", "m4p"};
  return set;
}

const ExtensionSet& FileKindClassifier::videoExtensions() {
  static const ExtensionSet set = {"mp4", "m4v", "mov", "qt",  "avi", "mkv", "webm", "mpg", "mpeg", "m2v", "mts",
                                   "m2ts", "ts", "wmv", "flv", "3gp", "3g2", "ogv", "vob", "divx", "hevc", "h264"};
  return set;
}

// "pages", "numbers", "key" and "rtfd" are package extensions too; removing one here would turn
// such package folders into other.
const ExtensionSet& FileKindClassifier::documentExtensions() {
  static const ExtensionSet set = {"pdf",  "doc",  "docx", "xls",  "xlsx", "ppt", "pptx", "odt",
                                   "ods",  "odp",  "pages", "numbers", "key", "rtf", "rtfd", "epub",
                                   "mobi", "djvu", "ps",   "tex",  "indd", "xps", "oxps"};
  return set;
}

// Entries match extensions, not whole names: "web.dockerfile" is code, but "Dockerfile" has no dot
// and so no extension.
const ExtensionSet& FileKindClassifier::codeExtensions() {
  static const ExtensionSet set = {
      "swift", "m",      "mm",     "h",       "hpp",    "c",        "cc",      "cpp",          "cxx",
      "cs",    "java",   "kt",     "kts",     "scala",  "go",       "rs",      "py",           "rb",
      "php",   "pl",     "pm",     "lua",     "js",     "jsx",      "mjs",     "cjs",          "ts",
      "tsx",   "vue",    "svelte", "html",    "htm",    "xhtml",    "css",     "scss",         "sass",
      "less",  "json",   "json5",  "yaml",    "yml",    "toml",     "xml",     "plist",        "sh",
      "zsh",   "bash",   "fish",   "ps1",     "bat",    "cmd",      "sql",     "r",            "jl",
      "dart",  "ex",     "exs",    "erl",     "hs",     "ml",       "clj",     "cljs",         "lisp",
      "el",    "vim",    "make",   "mk",      "cmake",  "gradle",   "dockerfile", "tf",        "proto",
      "graphql", "gql",  "wasm",   "asm",     "s",      "v",        "vhd",     "zig",          "nim",
      "fs",    "fsx",    "groovy", "ini",     "cfg",    "conf",     "env",     "lock",         "pbxproj",
      "strings", "xcconfig", "entitlements"};
  return set;
}

const ExtensionSet& FileKindClassifier::textExtensions() {
  static const ExtensionSet set = {"txt",  "md",  "markdown", "rst", "log", "csv", "tsv", "nfo", "diz",  "text",
                                   "readme", "license", "me", "1st", "srt", "vtt", "sub", "ass", "adoc", "org"};
  return set;
}

// Read last in classify, so it matters for files without the executable flag, such as "setup.exe".
const ExtensionSet& FileKindClassifier::executableExtensions() {
  static const ExtensionSet set = {"app", "command", "tool", "exe", "com", "msi", "bin", "run", "appimage"};
  return set;
}

// An entry added with capitals is matched only in that exact spelling, because the second lookup
// is lower-cased.
const ExtensionSet& FileKindClassifier::packageExtensions() {
  static const ExtensionSet set = {
      "app",          "bundle",       "framework",   "plugin",        "kext",          "xcodeproj",
      "xcworkspace",  "playground",   "photoslibrary", "pkg",         "mpkg",          "appex",
      "xpc",          "qlgenerator",  "prefpane",    "saver",         "rtfd",          "pages",
      "numbers",      "key",          "sketch",      "scptd",         "workflow",      "action",
      "lproj",        "nib",          "storyboardc", "xcassets",      "xcdatamodeld",  "docset",
      "dSYM",         "component",    "vst",         "vst3",          "audiounit",     "ttc",
      "band",         "logicx",       "fcpbundle",   "imovielibrary", "tvlibrary",     "musiclibrary",
      "localized",    "textClipping", "webarchive",  "download",      "aplibrary",     "lrcat",
      "ldb",          "oo3",          "dvdproj",     "iMovieProject", "pxm",           "sparsebundle",
      "mbox"};
  return set;
}

}  // namespace sorvex
