/*
 * Keeps entered command lines in memory, mirrors them to a text file and steps through them by
 * prefix. The constructor loads the file, and append() and clear() change the list and then save
 * it whole. One mutex guards the entries, the capacity and the navigation state, which is a cursor
 * into the entries plus the draft they are matched against. previous() starts navigation, and
 * next() does nothing until it has.
 */
#include "SorvexCore/Scripting/CommandHistory.h"

#include <array>
#include <unordered_set>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Settings/SettingsStore.h"

namespace sorvex {

namespace {

constexpr std::array kHistoryModes{CommandHistory::Mode::shell, CommandHistory::Mode::python};

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The line without newline characters at its ends; none when what is left is only blanks.
// Bytes that are not UTF-8 become U+FFFD: one such entry would make the whole file unreadable.
std::optional<std::string> enteredLine(std::string_view line) {
  const std::u32string scalars = unicode::toUTF32(line);
  std::size_t first = 0, last = scalars.size();
  while (first < last && isNewline(scalars[first])) ++first;
  while (last > first && isNewline(scalars[last - 1])) --last;
  bool blank = true;
  // A newline inside the line counts as content, so blanks around an inner newline are still an
  // entry; a line with nothing left after trimming is blank.
  for (std::size_t i = first; i < last && blank; ++i) blank = unicode::isWhitespace(scalars[i]) && !isNewline(scalars[i]);
  if (blank) return std::nullopt;
  return unicode::toUTF8(std::u32string_view(scalars).substr(first, last - first));
}

}  // namespace

// The text becomes part of the history's file name, so changing it makes the default history start
// from another file. A new mode needs a case here and a place in kHistoryModes, or fromRaw()
// cannot find it.
std::string_view rawValue(CommandHistory::Mode mode) {
  return mode == CommandHistory::Mode::python ? "python" : "shell";
}

template <>
std::optional<CommandHistory::Mode> fromRaw<CommandHistory::Mode>(std::string_view raw) {
  for (auto mode : kHistoryModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

template <>
std::span<const CommandHistory::Mode> allCases<CommandHistory::Mode>() {
  return kHistoryModes;
}

std::filesystem::path CommandHistory::defaultURL(Mode mode) {
  return SettingsStore::defaultDirectory() / ("history-" + std::string(rawValue(mode)) + ".txt");
}

CommandHistory::CommandHistory(Mode mode, std::size_t capacity) : CommandHistory(defaultURL(mode), capacity) {}

CommandHistory::CommandHistory(std::filesystem::path fileURL, std::size_t capacity)
    : fileURL_(std::move(fileURL)), capacity_(capacity) {
  auto text = readWholeFile(fileURL_);
  if (!text || !unicode::isValidUTF8(*text)) return;
  entries_ = decode(*text);
  // The oldest entries stand at the front, so trimming there keeps the newest.
  if (entries_.size() > capacity_) entries_.erase(entries_.begin(), entries_.end() - capacity_);
}

std::string CommandHistory::encode(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    for (char c : entry) {
      // With line feeds escaped, a raw one can only end an entry. Doubling backslashes keeps a
      // typed backslash followed by "n" apart from an escaped line feed.
      if (c == '\\') {
        text += "\\\\";
      } else if (c == '\n') {
        text += "\\n";
      } else {
        text += c;
      }
    }
    text += '\n';
  }
  return text;
}

std::vector<std::string> CommandHistory::decode(std::string_view text) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    std::string entry;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A backslash before a character other than "n" yields that character, and one at the very
      // end of a line is kept as it is.
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        entry += line[i] == 'n' ? '\n' : line[i];
      } else {
        entry += line[i];
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::size_t CommandHistory::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

void CommandHistory::setCapacity(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  // Entries are not trimmed here, so a cursor in use stays in range.
  capacity_ = capacity;
}

std::vector<std::string> CommandHistory::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t CommandHistory::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void CommandHistory::append(std::string_view line) {
  auto entry = enteredLine(line);
  if (!entry) return;
  {
    // The lock ends with this block because save() takes the same mutex, which is not recursive;
    // calling it with the lock held would deadlock.
    std::lock_guard lock(mutex_);
    if (entries_.empty() || entries_.back() != *entry) {
      entries_.push_back(std::move(*entry));
      if (entries_.size() > capacity_) entries_.erase(entries_.begin(), entries_.end() - capacity_);
    }
    // Trimming shifts the indexes, so an old cursor could point at another entry or past the end.
    cursor_.reset();
    draft_.clear();
  }
  save();
}

void CommandHistory::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Encoding under the lock takes a consistent snapshot; the slower file work then runs without
    // blocking other calls.
    text = encode(entries_);
  }
  std::error_code ignored;
  std::filesystem::create_directories(fileURL_.parent_path(), ignored);
  if (ignored) return;
  (void)writeFileAtomically(fileURL_, text);
}

void CommandHistory::clear() {
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
    // The draft can stay: without a cursor, previous() replaces it before reading it.
    cursor_.reset();
  }
  save();
}

std::vector<std::string> CommandHistory::search(std::string_view prefix, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  // The views point into entries_, which cannot change while the lock is held.
  std::unordered_set<std::string_view> seen;
  for (auto entry = entries_.rbegin(); entry != entries_.rend() && found.size() < limit; ++entry) {
    if (entry->starts_with(prefix) && seen.insert(*entry).second) found.push_back(*entry);
  }
  return found;
}

std::optional<std::string> CommandHistory::previous(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  std::size_t index = entries_.size();
  if (cursor_) {
    index = *cursor_;
  } else {
    // The prefix counts only on the call that starts navigation; later calls keep matching this
    // draft, even though the caller's text may by then be a recalled entry.
    draft_ = prefix;
  }
  while (index > 0) {
    --index;
    // An entry equal to the draft is skipped, as it would change nothing for the user. With "ls",
    // "pwd", "ls -l" and the draft "ls", the first call gives "ls -l"; the second finds nothing
    // and leaves the cursor there.
    if (entries_[index].starts_with(draft_) && entries_[index] != draft_) {
      cursor_ = index;
      return entries_[index];
    }
  }
  return std::nullopt;
}

std::optional<std::string> CommandHistory::next() {
  std::lock_guard lock(mutex_);
  if (!cursor_) return std::nullopt;
  for (std::size_t index = *cursor_ + 1; index < entries_.size(); ++index) {
    if (entries_[index].starts_with(draft_) && entries_[index] != draft_) {
      cursor_ = index;
      return entries_[index];
    }
  }
  // No newer match is left, so navigation ends with the draft, which may be an empty string;
  // nullopt instead means that navigation was not under way.
  cursor_.reset();
  return draft_;
}

void CommandHistory::resetNavigation() {
  std::lock_guard lock(mutex_);
  cursor_.reset();
  draft_.clear();
}

bool CommandHistory::isNavigating() const {
  std::lock_guard lock(mutex_);
  return cursor_.has_value();
}

}  // namespace sorvex
