#include "sorvex-plugin/Pack.h"

#include <algorithm>
#include <system_error>

#include "SorvexCore/Operations/Checksum.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/Process.h"
#include "SorvexCore/Platform/SymbolicLinks.h"
#include "sorvex-plugin/Output.h"
#include "sorvex-plugin/Validate.h"

namespace sorvex::plugintool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kZip = "/usr/bin/zip";

// A name inside a zip pattern, standing for itself: zip's wildcard characters escaped.
std::string zipPatternEscaped(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// What zip is told to leave out, so that links there (a .venv's interpreter) do not count.
bool leftOutOfArchive(std::string_view relative, bool isFolder) {
  std::string_view leaf = relative.substr(relative.rfind('/') + 1);
  if (relative == ".venv" || leaf == "__pycache__") return true;
  return !isFolder && (leaf.ends_with(".pyc") || leaf.ends_with(".DS_Store"));
}

// zip follows links: one that leads outside the plugin folder would publish what it points to,
// and one that leads back to a folder above it makes the archive recurse into itself.
void refuseLinksLeavingFolder(const fs::path& folder) {
  std::error_code error;
  fs::path root = fs::canonical(folder, error);
  if (error) fail("could not read " + folder.native() + ": " + error.message());
  auto links = symbolicLinksBelow(folder, leftOutOfArchive);
  if (!links) fail("could not read " + folder.native() + ": " + links.error().message);
  auto within = [](const fs::path& path, const fs::path& base) {
    auto [end, rest] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return end == base.end();
  };
  for (const std::string& relative : *links) {
    fs::path link = root / relative;
    fs::path target = fs::canonical(link, error);
    if (error == std::errc::too_many_symbolic_link_levels) fail(relative + " is a link that loops");
    if (error) target = fs::weakly_canonical(link, error);  // dangling: zip passes it over
    if (error) continue;
    if (!within(target, root)) fail(relative + " links outside the plugin folder (to " + target.native() + ")");
    if (fs::is_directory(target, error) && within(link.parent_path(), target)) {
      fail(relative + " links to a folder that holds it, so the archive would hold itself");
    }
  }
}

}  // namespace

std::int32_t runTool(const fs::path& executable, const std::vector<std::string>& arguments,
                     const std::optional<fs::path>& directory) {
  ProcessOptions options;
  options.executable = executable;
  options.arguments = arguments;
  options.directory = directory.value_or(fs::path());
  options.standardInput = ProcessStream::inherit;
  options.standardOutput = ProcessStream::inherit;
  options.standardError = ProcessStream::inherit;
  auto process = Process::spawn(options);
  if (!process) return -1;
  return (*process)->wait().terminationStatus();
}

void pack(const Options& options) {
  fs::path folder = folderURL(options.firstPositional());
  auto manifest = validate(folder, false);
  if (!manifest) fail("fix the errors first");
  refuseLinksLeavingFolder(folder);

  fs::path parent = folder.parent_path();
  fs::path archive = options.value("out") ? absolutePath(*options.value("out"))
                                          : parent / (manifest->id + "-" + manifest->version + ".zip");
  std::error_code error;
  if (fs::is_directory(archive, error)) fail(archive.native() + " is a folder");

  // zip adds to an archive it finds and appends ".zip" to other names, so it writes a fresh one
  // under a name of its liking beside the target; only a finished archive replaces the target.
  fs::path outFolder = archive.parent_path();
  auto scratch = makeTemporaryFolder(outFolder, ".sorvex-pack-");
  if (!scratch) fail("could not write " + archive.native() + ": " + scratch.error().message);
  auto discardScratch = [&] { fs::remove_all(*scratch, error); };
  fs::path fresh = *scratch / "archive.zip";

  // "./" keeps a folder name that begins with "-" from being read as an option; zip stores the
  // names without it.
  std::string name = "./" + folder.filename().native();
  std::int32_t status = runTool(kZip,
                                {"-r", "-X", "-q", fresh.native(), name, "-x", zipPatternEscaped(name) + "/.venv/*",
                                 "*/__pycache__/*", "*.DS_Store", "*.pyc"},
                                parent);
  if (status != 0) {
    discardScratch();
    fail("zip failed (status " + std::to_string(status) + ")");
  }
  fs::rename(fresh, archive, error);
  if (error) {
    discardScratch();
    fail("could not write " + archive.native() + ": " + error.message());
  }
  discardScratch();

  out("Packed " + archive.native());
  out("SHA-256 " + Checksum::hash(archive, ChecksumAlgorithm::sha256).value_or("?"));
}

}  // namespace sorvex::plugintool
