#include "sorvex-plugin/Pack.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "SorvexCore/Platform/Process.h"
#include "sorvex-plugin/Output.h"
#include "sorvex-plugin/Validate.h"

namespace sorvex::plugintool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kZip = "/usr/bin/zip";
constexpr std::size_t kHashChunkBytes = 1 << 20;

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

std::optional<std::string> sha256Hex(const fs::path& file) {
  std::ifstream input(file, std::ios::binary);
  if (!input) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  auto buffer = std::make_unique<char[]>(kHashChunkBytes);
  while (input) {
    input.read(buffer.get(), kHashChunkBytes);
    auto got = input.gcount();
    if (got > 0 && EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
  }
  if (input.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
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
  out("SHA-256 " + sha256Hex(archive).value_or("?"));
}

}  // namespace sorvex::plugintool
