#include "sorvex-plugin/Pack.h"

#include <system_error>

#include "SorvexCore/Operations/Checksum.h"
#include "SorvexCore/Platform/Process.h"
#include "sorvex-plugin/Output.h"
#include "sorvex-plugin/Validate.h"

namespace sorvex::plugintool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kZip = "/usr/bin/zip";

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

  fs::path parent = folder.parent_path();
  fs::path archive = options.value("out") ? absolutePath(*options.value("out"))
                                          : parent / (manifest->id + "-" + manifest->version + ".zip");

  // An older archive is replaced, not added to. A folder in its place is left for zip to refuse.
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(archive, error))) fs::remove(archive, error);

  // "./" keeps a folder name that begins with "-" from being read as an option; zip stores the
  // names without it.
  std::string name = "./" + folder.filename().native();
  std::int32_t status = runTool(kZip,
                                {"-r", "-X", "-q", archive.native(), name, "-x", name + "/.venv/*", "*/__pycache__/*",
                                 "*.DS_Store", "*.pyc"},
                                parent);
  if (status != 0) fail("zip failed (status " + std::to_string(status) + ")");

  out("Packed " + archive.native());
  out("SHA-256 " + Checksum::hash(archive, ChecksumAlgorithm::sha256).value_or("?"));
}

}  // namespace sorvex::plugintool
