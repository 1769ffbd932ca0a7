#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Foundation/RawValue.h"

namespace sorvex {

// The lines entered in the command line, one history per input mode, kept in a small text file:
// one entry a line, oldest first, with backslashes doubled and line feeds written as "\n".
class CommandHistory {
 public:
  enum class Mode { shell, python };

  // "history-<mode>.txt" in the support folder.
  static std::filesystem::path defaultURL(Mode mode);

  CommandHistory(Mode mode, std::size_t capacity);
  // Loads the file; a missing, unreadable or non-UTF-8 file gives an empty history. At most the
  // newest `capacity` entries are kept.
  CommandHistory(std::filesystem::path fileURL, std::size_t capacity);

  const std::filesystem::path& fileURL() const { return fileURL_; }
  std::size_t capacity() const;
  // Takes effect at the next append.
  void setCapacity(std::size_t capacity);

  std::vector<std::string> entries() const;
  std::size_t count() const;

  // Adds an entered line (newlines at its ends removed) unless it is blank or repeats the newest
  // entry, ends navigation and saves.
  void append(std::string_view line);
  // Writes the file; failures are dropped, the history in memory stays as it is.
  void save() const;
  void clear();

  // Distinct entries that begin with `prefix`, newest first, at most `limit`.
  std::vector<std::string> search(std::string_view prefix, std::size_t limit) const;

  // Up and down through the entries that begin with the text typed before navigating (the
  // draft); moving down past the newest gives the draft back and ends navigation.
  std::optional<std::string> previous(std::string_view prefix);
  std::optional<std::string> next();
  void resetNavigation();
  bool isNavigating() const;

  // The file form of the entries, and back.
  static std::string encode(const std::vector<std::string>& entries);
  static std::vector<std::string> decode(std::string_view text);

 private:
  const std::filesystem::path fileURL_;
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::vector<std::string> entries_;
  std::optional<std::size_t> cursor_;
  std::string draft_;
};

std::string_view rawValue(CommandHistory::Mode mode);
template <>
std::optional<CommandHistory::Mode> fromRaw<CommandHistory::Mode>(std::string_view raw);
template <>
std::span<const CommandHistory::Mode> allCases<CommandHistory::Mode>();

}  // namespace sorvex
