// libFuzzer target: plugin.json bytes through the manifest parser, with the checks that must hold
// for any input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

#include "SorvexCore/Foundation/DecodingError.h"
#include "SorvexCore/Plugins/PluginManifestParser.h"
#include "SorvexCore/Plugins/PluginVersion.h"

using namespace sorvex;

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

// A plugin folder holding the files the seeds name (entries, an MCP command, help pages), so that
// the checks of files pass for them and the parse goes on to the rest; removed when the run ends.
const std::filesystem::path& folder() {
  static const struct Folder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("sorvex-fuzz-plugin-" + std::to_string(getpid()));
    Folder() {
      namespace fs = std::filesystem;
      for (const char* sub : {"bin", "docs", "help", "empty"}) fs::create_directories(path / sub);
      auto make = [&](const char* file, fs::perms mode) {
        FILE* made = std::fopen((path / file).c_str(), "w");
        std::fputs("#!/bin/sh\n", made);
        std::fclose(made);
        fs::permissions(path / file, mode);
      };
      for (const char* program : {"bin/run", "bin/server", "main.py", "run.sh"}) make(program, fs::perms(0755));
      for (const char* file : {"plugin.js", "docs/guide.md", "docs/2fa.md", "help/guide.md", "help/index.md",
                               "help/2fa.md", "readme.txt"}) {
        make(file, fs::perms(0644));
      }
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } made;
  return made.path;
}

bool hasNullDefault(const FormModel& form) {
  for (const auto& field : form.fields) {
    if (field.defaultValue && field.defaultValue->isNull()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto result = PluginManifestParser::parse(bytes, folder(), "1.0");

  bool anyError = false;
  for (const auto& issue : result.issues) {
    anyError = anyError || !issue.isWarning;
    require(!issue.message.empty(), "every issue has a message");
    (void)issue.description();
  }
  require(result.manifest.has_value() == !anyError, "a manifest comes out exactly when there is no error");
  (void)PluginManifestError{result.issues}.description();
  // (A key "" gives a warning at the place "", which is no problem of the whole file.)
  if (!result.issues.empty() && result.issues[0].path.empty() && !result.issues[0].isWarning) {
    require(result.issues.size() == 1, "a problem of the whole file is the only issue");
  }

  if (!result.manifest) return 0;
  const auto& manifest = *result.manifest;
  require(PluginManifest::isValidID(manifest.id), "valid id");
  require(PluginVersion::isValid(manifest.version), "valid version");
  require(manifest.maxConcurrency >= 1 && manifest.maxConcurrency <= 16, "concurrency in range");
  require(manifest.protocolVersion == 0 || manifest.protocolVersion == 1, "known protocol");
  for (std::size_t i = 0; i < manifest.commands.size(); ++i) {
    require(PluginManifest::isValidCommandID(manifest.commands[i].id), "valid command id");
    require(!manifest.commands[i].title.empty() && !manifest.commands[i].shortTitle.empty(), "titles");
    require(PluginManifest::splitCommandID(manifest.commandID(manifest.commands[i].id)).has_value(), "split id");
  }
  for (std::size_t i = 0; i < manifest.permissions.size(); ++i) {
    for (std::size_t j = i + 1; j < manifest.permissions.size(); ++j) {
      require(manifest.permissions[i] != manifest.permissions[j], "permissions once");
    }
  }
  (void)manifest.permissionPrompt();
  if (manifest.settings) {
    // The stored form reads back as it was written (a null default reads back as none).
    nlohmann::json written = *manifest.settings;
    auto read = decodeJSON<FormModel>(nlohmann::json::parse(written.dump()));
    require(read.has_value(), "settings form reads back");
    if (!hasNullDefault(*manifest.settings)) {
      require(*read == *manifest.settings, "settings form round trip");
      require(read->hash() == manifest.settings->hash(), "equal forms hash alike");
    }
    (void)manifest.settings->defaults();
  }
  return 0;
}
