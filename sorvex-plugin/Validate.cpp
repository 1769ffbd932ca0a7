#include "sorvex-plugin/Validate.h"

#include <cerrno>
#include <vector>

#include "SorvexCore/Foundation/BuildInfo.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Help/HelpLibrary.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/TreeWalk.h"
#include "SorvexCore/Plugins/PluginManifestParser.h"
#include "sorvex-plugin/Output.h"

namespace sorvex::plugintool {

namespace fs = std::filesystem;

namespace {

using IDSet = std::set<std::string, std::less<>>;

constexpr std::size_t kMaxHelpPageBytes = 1'000'000;

bool isPythonSource(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find("/.venv/") != std::string::npos || text.find("/vendor/") != std::string::npos) return false;
  std::string name = path.filename().native();
  return name.size() > 3 && name.ends_with(".py");
}

// Every command id declared in the folder's Python files (not those of .venv or vendor folders).
// An unreadable file, or one that is not UTF-8, declares nothing; an unreadable folder is passed
// over, and any other failure to read a folder ends the search with what was found.
IDSet declaredCommands(const fs::path& folder) {
  IDSet ids;
  TreeWalkVisitor visitor;
  visitor.visit = [&](const TreeWalkEntry& entry) {
    if (entry.isDirectory || !isPythonSource(entry.path)) return TreeWalkStep::proceed;
    auto text = readWholeFileAt(entry.directoryFD, entry.name.data());
    if (text && unicode::isValidUTF8(*text)) collectDeclaredCommands(*text, ids);
    return TreeWalkStep::proceed;
  };
  visitor.failed = [](const TreeWalkEntry&, int error) {
    return error == EACCES ? TreeWalkStep::proceed : TreeWalkStep::stop;
  };
  (void)walkTree(folder, visitor, true);
  return ids;
}

std::string_view trimmedLine(std::string_view line) {
  constexpr std::string_view blanks = " \t\r";
  auto first = line.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

// A "---" first line and a later "---" line, as the help page parser reads front matter.
bool hasFrontMatter(std::string_view text) {
  auto end = text.find('\n');
  if (end == std::string_view::npos || trimmedLine(text.substr(0, end)) != "---") return false;
  for (auto start = end + 1; start <= text.size();) {
    auto next = text.find('\n', start);
    auto line = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (trimmedLine(line) == "---") return true;
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return false;
}

// Parses every declared help page that can be read. Missing pages are the parser's to report;
// what is found here are pages Sorvex would show differently from what the author likely meant.
void checkHelpPages(const fs::path& folder, const PluginManifest& manifest, std::vector<PluginManifestIssue>& issues) {
  for (std::size_t i = 0; i < manifest.helpPages.size(); ++i) {
    const std::string& name = manifest.helpPages[i];
    std::string shown = manifest.helpFolder + "/" + name + ".md";
    // A FIFO or device in a page's place would block or never end: such a page is skipped like
    // an unreadable one, and so is one larger than a manifest may be.
    auto text = readWholeFile(PluginManifestParser::helpFile(folder, manifest.helpFolder, name + ".md"),
                                kMaxHelpPageBytes);
    if (!text) continue;
    std::string place = "help.pages[" + std::to_string(i) + "]";
    if (!unicode::isValidUTF8(*text)) {
      issues.emplace_back(place, shown + " is not UTF-8 text", true);
      continue;
    }
    auto page = HelpLibrary::parse(*text, name);
    if (!page) {
      issues.emplace_back(place, shown + " cannot be read as a help page", true);
    } else if (!hasFrontMatter(*text)) {
      issues.emplace_back(place, shown + " has no front matter (--- id, title --- at the top); it is titled \"" +
                                     page->title + "\"", true);
    }
  }
}

}  // namespace

void collectDeclaredCommands(std::string_view text, IDSet& ids) {
  constexpr std::string_view marker = "command(";
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    auto open = at + marker.size();
    if (open >= text.size() || (text[open] != '"' && text[open] != '\'')) continue;
    auto close = text.find(text[open], open + 1);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ')') continue;
    ids.emplace(text.substr(open + 1, close - open - 1));
  }
}

std::optional<PluginManifest> validate(const fs::path& folder, bool quiet) {
  auto loaded = PluginManifestParser::load(folder, BuildInfo::version);
  auto& issues = loaded.issues;

  if (loaded.manifest && loaded.manifest->kind == PluginManifest::Kind::python) {
    IDSet declared = declaredCommands(folder);
    const auto& commands = loaded.manifest->commands;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (declared.contains(commands[i].id)) continue;
      issues.emplace_back("commands[" + std::to_string(i) + "].id",
                          "no @sorvex.command(\"" + commands[i].id + "\") in the plugin's Python files");
    }
  }
  if (loaded.manifest) checkHelpPages(folder, *loaded.manifest, issues);

  bool hasErrors = false;
  for (const auto& issue : issues) hasErrors = hasErrors || !issue.isWarning;
  if (!quiet || hasErrors) {
    for (const auto& issue : issues) (issue.isWarning ? out : err)(issue.description());
  }
  if (!loaded.manifest || hasErrors) return std::nullopt;

  const PluginManifest& manifest = *loaded.manifest;
  if (!quiet) {
    auto count = manifest.commands.size();
    out(manifest.name + " " + manifest.version + " (" + manifest.id + ", " + std::string(rawValue(manifest.kind)) +
        "): valid, " + std::to_string(count) + (count == 1 ? " command" : " commands"));
  }
  return std::move(loaded.manifest);
}

}  // namespace sorvex::plugintool
