/*
 * Turns git's NUL-separated porcelain v2 output into branch details and a map from path to state.
 * Bytes are first made valid UTF-8, then cut into records, and the first character of each record
 * chooses how it is read. Header records fill the branch fields; the others each add at most one
 * path. Records with too few fields or an unknown first character add nothing, and parsing goes
 * on.
 */
#include "SorvexCore/Integrations/GitPorcelainStatus.h"

#include <charconv>
#include <vector>

#include <unicode/utf8.h>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

// Splits at spaces, dropping empty pieces, into at most `limit` pieces; the last piece is the
// rest of the record, spaces included.
std::size_t splitFields(std::string_view record, std::size_t limit, std::vector<std::string_view>& pieces) {
  // The pieces are views into the record, and the vector is reused from record to record. With a
  // limit of 3, "# branch.ab +2 -1" gives "#", "branch.ab" and "+2 -1"; the same rule keeps the
  // spaces inside a path.
  pieces.clear();
  std::size_t position = 0;
  while (pieces.size() < limit) {
    position = record.find_first_not_of(' ', position);
    if (position == std::string_view::npos) break;
    if (pieces.size() + 1 == limit) {
      pieces.push_back(record.substr(position));
      break;
    }
    const std::size_t end = record.find(' ', position);
    pieces.push_back(record.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position));
    if (end == std::string_view::npos) break;
    position = end;
  }
  return pieces.size();
}

std::int64_t countAfterSign(std::string_view piece) {
  std::int64_t value = 0;
  // Skips the sign, since from_chars does not accept a plus: "+2" gives 2 and "-1" gives 1. The
  // piece must not be empty. Trailing characters or an overflow give 0.
  const char* first = piece.data() + 1;
  const char* last = piece.data() + piece.size();
  auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last ? value : 0;
}

void readHeader(GitPorcelainStatus& status, std::string_view record, std::vector<std::string_view>& pieces) {
  if (splitFields(record, 3, pieces) < 3) return;
  const std::string_view key = pieces[1];
  const std::string_view value = pieces[2];
  if (key == "branch.oid") {
    // A repository without a commit yet has no object id to show.
    status.oid = value == "(initial)" ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "branch.head") {
    status.branch = value == "(detached)" ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "branch.upstream") {
    status.upstream = std::string(value);
  } else if (key == "branch.ab") {
    std::vector<std::string_view> counts;
    splitFields(value, SIZE_MAX, counts);
    for (std::string_view piece : counts) {
      // Taking the first character is allowed because splitFields yields no empty pieces.
      if (piece.front() == '+') status.ahead = countAfterSign(piece);
      if (piece.front() == '-') status.behind = countAfterSign(piece);
    }
  }
}

// The record without its first two characters: the second may take several bytes (a name's first
// byte where git left out the space, or U+FFFD in decoded output), and is never cut in half.
std::string_view afterTwoCharacters(std::string_view record) {
  if (record.size() < 2) return {};
  std::ptrdiff_t end = 1;
  // Moves past one whole UTF-8 character from byte 1, so "? a.txt" leaves "a.txt".
  U8_FWD_1(record.data(), end, static_cast<std::ptrdiff_t>(record.size()));
  return record.substr(static_cast<std::size_t>(end));
}

}  // namespace

GitPorcelainStatus GitPorcelainStatus::parse(std::string_view text) {
  GitPorcelainStatus status;
  std::vector<std::string_view> pieces;
  bool skipNext = false;
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t end = text.find('\0', position);
    // A last record without its closing NUL is still read; position then passes the end and the
    // loop stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view record = text.substr(position, end - position);
    position = end + 1;
    if (record.empty()) continue;
    if (skipNext) {  // the path a renamed or copied entry came from
      skipNext = false;
      continue;
    }
    // If a path comes twice, the later record wins.
    auto set = [&](std::string_view path, GitFileStatus state) { status.entries.insert_or_assign(std::string(path), state); };
    switch (record.front()) {
      case '#':
        readHeader(status, record, pieces);
        break;
      case '1':
        // The path is the ninth and last field, so it may contain spaces.
        if (splitFields(record, 9, pieces) == 9) {
          if (auto state = gitFileStatusFromXY(pieces[1])) set(pieces[8], *state);
        }
        break;
      case '2':
        // Set before the fields are checked: the source path follows as its own record even when
        // this one is malformed, and would otherwise be read as an entry.
        skipNext = true;
        if (splitFields(record, 10, pieces) == 10) {
          if (auto state = gitFileStatusFromXY(pieces[1])) set(pieces[9], *state);
        }
        break;
      case 'u':
        if (splitFields(record, 11, pieces) == 11) set(pieces[10], GitFileStatus::conflicted);
        break;
      case '?':
        set(afterTwoCharacters(record), GitFileStatus::untracked);
        break;
      case '!':
        set(afterTwoCharacters(record), GitFileStatus::ignored);
        break;
      default:
        break;
    }
  }
  return status;
}

GitPorcelainStatus GitPorcelainStatus::parse(std::span<const std::byte> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (unicode::isValidUTF8(raw)) return parse(raw);
  // The view need only last for this call, as parse copies the text it keeps.
  return parse(std::string_view(unicode::sanitizedUTF8(raw)));
}

std::optional<std::string> GitPorcelainStatus::branchLabel() const {
  if (branch) return branch;
  // On a detached head, the first seven characters of the commit id stand in for a branch name.
  if (oid) return oid->substr(0, 7);
  return std::nullopt;
}

}  // namespace sorvex
