#include "SorvexCore/Scripting/ScriptLibrary.h"

#include <algorithm>
#include <span>

#include "SorvexCore/Foundation/ShellEscape.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/DirectoryReader.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Scripting/PythonSession.h"
#include "SorvexCore/Settings/SettingsStore.h"

namespace sorvex {

namespace {

// The text of a script: only a regular file is read, and never blocks on a FIFO; anything
// unreadable or not UTF-8 is none.
std::optional<std::string> scriptText(const std::filesystem::path& path) {
  auto text = readWholeFile(path);
  if (!text || !unicode::isValidUTF8(*text)) return std::nullopt;
  return std::move(*text);
}

// How much of a script is read for its header: 30 lines of any sane length. Listing a huge script
// costs no more than a small one.
constexpr std::size_t kHeaderBytes = 64 * 1024;

// The start of a script, enough for its header: whole lines only, empty when unreadable or not
// UTF-8. Like scriptText, only a regular file is read.
std::string headerText(const std::filesystem::path& path) {
  auto file = ContentFile::open(path);
  if (!file) return {};
  // One byte more than is kept tells whether the last line was cut.
  std::string text(kHeaderBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    auto count = file->read(std::as_writable_bytes(std::span(text).subspan(filled)));
    if (!count) return {};
    if (*count == 0) break;
    filled += *count;
  }
  text.resize(filled);
  if (filled > kHeaderBytes) {
    const auto feed = std::string_view(text).substr(0, kHeaderBytes).rfind('\n');
    text.resize(feed == std::string_view::npos ? 0 : feed + 1);
  }
  if (!unicode::isValidUTF8(text)) return {};
  return text;
}

void deliver(ScriptLibrary::Completion completion, ScriptLibrary::RunOutcome outcome) {
  DispatchQueue::main().async([completion = std::move(completion), outcome = std::move(outcome)] { completion(outcome); });
}

}  // namespace

std::filesystem::path ScriptLibrary::defaultDirectory() { return SettingsStore::defaultDirectory() / "Scripts"; }

ScriptLibrary::ScriptLibrary(std::filesystem::path directory) : directory_(std::move(directory)) { reload(); }

const std::vector<UserScript>& ScriptLibrary::reload() {
  std::error_code ignored;
  std::filesystem::create_directories(directory_, ignored);

  std::vector<UserScript> found;
  SystemDirectoryReader reader;
  std::expected<std::vector<FallbackDirectoryEntry>, int> entries = std::unexpected(0);
  if (reader.open(directory_)) entries = reader.contents();
  if (entries) {
    for (const auto& entry : *entries) {
      if (entry.name.starts_with('.')) continue;
      const std::filesystem::path path = directory_ / entry.name;
      const auto extension = path.extension().string();
      const auto kind = UserScript::kindForExtension(extension.empty() ? extension : extension.substr(1));
      if (!kind) continue;
      auto header = UserScript::parseHeader(headerText(path));
      UserScript script{path, *kind, {}, std::nullopt, std::nullopt};
      if (auto name = header.find("name"); name != header.end()) {
        script.name = name->second;
      } else {
        script.name = path.stem().string();
        std::replace(script.name.begin(), script.name.end(), '_', ' ');
      }
      if (auto shortcut = header.find("shortcut"); shortcut != header.end()) script.shortcut = shortcut->second;
      if (auto description = header.find("description"); description != header.end()) {
        script.description = description->second;
      }
      found.push_back(std::move(script));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const UserScript& a, const UserScript& b) {
    return unicode::localizedStandardCompare(a.name, b.name) < 0;
  });
  scripts_ = std::move(found);
  return scripts_;
}

std::optional<UserScript> ScriptLibrary::script(std::string_view named) const {
  for (const auto& script : scripts_) {
    if (script.name == named) return script;
  }
  return std::nullopt;
}

std::shared_ptr<ShellRun> ScriptLibrary::run(const UserScript& script, const std::filesystem::path& directory,
                                             const std::shared_ptr<PythonSession>& python, ShellSession& shell,
                                             OutputHandler output, Completion completion) {
  if (script.kind == UserScript::Kind::shell) {
    // The session's own shell runs the file, whatever its extension or "#!" line says.
    const auto line = shellEscape(shell.shellPath().string()) + " " + shellEscape(script.url.string());
    return shell.run(
        line, directory,
        [output](std::string chunk, bool isError) {
          if (output) output(unicode::sanitizedUTF8(chunk), isError);
        },
        [completion](ShellRunResult result) { completion(result); });
  }

  if (!python || !python->isRunning()) {
    deliver(std::move(completion), Failure{"No Python interpreter is running."});
    return nullptr;
  }
  auto text = scriptText(script.url);
  if (!text) {
    deliver(std::move(completion), Failure{"Cannot read " + script.url.filename().string() + "."});
    return nullptr;
  }
  auto previous = python->onOutput();
  python->setOnOutput([output, previous](std::string text, PythonOutputStream stream) {
    if (output) output(text, stream == PythonOutputStream::standardError);
    if (previous) previous(std::move(text), stream);
  });
  std::weak_ptr<PythonSession> session = python;
  python->exec(std::move(*text), PythonExecMode::exec, directory,
               [session, previous, completion](std::expected<PythonExecResult, PythonSessionError> result) {
                 if (auto python = session.lock()) python->setOnOutput(previous);
                 if (result) return completion(*result);
                 completion(Failure{result.error().description()});
               });
  return nullptr;
}

}  // namespace sorvex
