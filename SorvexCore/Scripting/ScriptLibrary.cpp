#include "SorvexCore/Scripting/ScriptLibrary.h"

#include <algorithm>
#include <cstring>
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

// A script is read in pieces of this size; only the lines its header may use are kept.
constexpr std::size_t kReadPiece = 256 * 1024;

// The lines of a script its header may use: empty when the file cannot be read or is anywhere not
// UTF-8. The whole file is checked, a piece at a time, so a long script costs its reading but
// holds no more memory than its header. Like scriptText, only a regular file is read.
std::string headerText(const std::filesystem::path& path) {
  auto file = ContentFile::open(path);
  if (!file) return {};
  std::string kept;
  std::size_t lines = 0;
  // Up to three bytes of a character cut by a read wait in front of the next piece.
  std::string buffer(kReadPiece + 3, '\0');
  std::size_t carried = 0;
  for (;;) {
    auto count = file->read(std::as_writable_bytes(std::span(buffer).subspan(carried, kReadPiece)));
    if (!count) return {};
    const std::string_view bytes(buffer.data(), carried + *count);
    const std::string_view whole = bytes.substr(0, *count == 0 ? bytes.size() : unicode::wholeCharactersEnd(bytes));
    if (!unicode::isValidUTF8(whole)) return {};
    for (std::size_t at = 0; lines < UserScript::headerLines && at < whole.size();) {
      const auto feed = whole.find('\n', at);
      const auto next = feed == std::string_view::npos ? whole.size() : feed + 1;
      kept.append(whole.substr(at, next - at));
      lines += feed == std::string_view::npos ? 0 : 1;
      at = next;
    }
    if (*count == 0) return kept;
    carried = bytes.size() - whole.size();
    std::memmove(buffer.data(), buffer.data() + whole.size(), carried);
  }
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
