/*
 * Reads and writes checksum lists. For reading, the text is split into lines, and each line is
 * trimmed, passed over if it is a comment, and tried as a tagged line first; if that fails, the
 * list's extension or the look of the line decides between the SFV and the hash form. Every form
 * checks its digest with isHex and counts digits in characters rather than bytes, since full-width
 * digits are accepted. Writing produces the SFV or hash form with the same escapes that reading
 * undoes.
 */
#include "SorvexCore/Operations/ChecksumFile.h"

#include <optional>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

namespace {

// Lies above 0x10FFFF, the last Unicode scalar, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The scalar at `i` and its length in bytes; a byte that starts no well-formed sequence is
// kInvalid of length 1, so it matches nothing and stays in place.
std::pair<char32_t, std::size_t> scalarAt(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t scalar;
  char32_t minimum;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms, and leads above 0xF4
  // because they would pass 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  // A sequence cut off by the end of the text must be caught before its continuation bytes are
  // read.
  if (i + length > text.size()) return {kInvalid, 1};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {kInvalid, 1};
    scalar = (scalar << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 a three-byte
  // sequence must reach. Surrogates are refused as well.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return {kInvalid, 1};
  return {scalar, length};
}

// Lists run to many megabytes of ASCII: bytes below 0x80 are tested as they stand.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool isBreak;
    if (byte < 0x80) {
      // Line feed, vertical tab, form feed and carriage return.
      isBreak = byte >= 0x0A && byte <= 0x0D;
    } else {
      auto [c, scalarLength] = scalarAt(text, i);
      isBreak = unicode::isLineBreak(c);
      length = scalarLength;
    }
    if (isBreak) {
      // Empty lines are dropped, so CR LF acts as one break: nothing lies between the two.
      if (i > start) result.push_back(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (i > start) result.push_back(text.substr(start));
  return result;
}

// Characters of a text that passed isHex: each is one scalar.
std::size_t hexDigitCount(std::string_view hex) {
  std::size_t count = 0;
  // Continuation bytes (10xxxxxx) are skipped, so a full-width digit of three bytes counts once.
  for (char c : hex) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool isASCIIHexDigit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Full-width 0-9, A-F and a-f.
bool isFullWidthHexDigit(char32_t c) {
  return (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF26) || (c >= 0xFF41 && c <= 0xFF46);
}

// One pass from the left, as the standard tools read it: "\\", "\n" and "\r"; any other
// backslash stays as it stands.
std::string unescaped(std::string_view name) {
  std::string result;
  result.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Consuming both characters of a pair matters: in two backslashes followed by "n", the pair
    // yields one backslash and the "n" stays a letter, where separate replacements could make a
    // line feed of it. A lone backslash at the end is kept.
    if (name[i] == '\\' && i + 1 < name.size()) {
      char next = name[i + 1];
      if (next == '\\' || next == 'n' || next == 'r') {
        result += next == '\\' ? '\\' : next == 'n' ? '\n' : '\r';
        ++i;
        continue;
      }
    }
    result += name[i];
  }
  return result;
}

std::string nameOf(std::string_view raw, bool escaped) { return escaped ? unescaped(raw) : std::string(raw); }

std::optional<ChecksumEntry> parseBSD(std::string_view line, bool escaped) {
  std::size_t open = line.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // The first "(" and the last ") = " delimit the name, so the name may hold either itself: "MD5
  // (a) = b) = <digest>" names "a) = b".
  std::size_t close = line.rfind(") = ");
  if (close == std::string_view::npos || close <= open) return std::nullopt;
  auto algorithm = checksumAlgorithm::fromName(unicode::trimmedBlanks(line.substr(0, open)));
  if (!algorithm) return std::nullopt;
  std::string_view name = line.substr(open + 1, close - open - 1);
  // 4 is the length of ") = ".
  std::string_view digest = unicode::trimmedBlanks(line.substr(close + 4));
  if (!ChecksumFile::isHex(digest) || hexDigitCount(digest) != hexLength(*algorithm) || name.empty())
    return std::nullopt;
  return ChecksumEntry(nameOf(name, escaped), std::string(digest), *algorithm);
}

bool looksLikeSFV(std::string_view line) {
  std::size_t lastSpace = line.rfind(' ');
  if (lastSpace == std::string_view::npos) return false;
  std::string_view tail = line.substr(lastSpace + 1);
  std::string_view head = line.substr(0, line.find(' '));
  if (!ChecksumFile::isHex(tail) || hexDigitCount(tail) != 8) return false;
  // A hash line whose name ends in a space and eight hex digits would also pass the test above; a
  // first word of 32 or more digits shows that it is a hash line.
  return !(ChecksumFile::isHex(head) && hexDigitCount(head) >= 32);
}

std::optional<ChecksumEntry> parseSFV(std::string_view line) {
  // Splitting at the last space lets names hold spaces: "my file.bin 1A2B3C4D" names "my
  // file.bin".
  std::size_t lastSpace = line.rfind(' ');
  if (lastSpace == std::string_view::npos) return std::nullopt;
  std::string_view digest = line.substr(lastSpace + 1);
  std::string_view name = unicode::trimmedBlanks(line.substr(0, lastSpace));
  if (!ChecksumFile::isHex(digest) || hexDigitCount(digest) != 8 || name.empty()) return std::nullopt;
  return ChecksumEntry(std::string(name), std::string(digest), ChecksumAlgorithm::crc32);
}

std::optional<ChecksumEntry> parseHashLine(std::string_view line, std::optional<ChecksumAlgorithm> listAlgorithm) {
  // A leading backslash marks the name as escaped and is not part of the digest.
  bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view digest = line.substr(0, space);
  std::string_view rest = line.substr(space + 1);
  // The second character is the mode mark, a space for text or "*" for binary. Only one is
  // removed, so further leading spaces belong to the name.
  if (rest.starts_with(' ') || rest.starts_with('*')) rest.remove_prefix(1);
  if (!ChecksumFile::isHex(digest) || rest.empty()) return std::nullopt;
  std::size_t digits = hexDigitCount(digest);
  // The digest's length has the last word: a 64-digit digest in an "md5" list is taken as SHA-256.
  // A length that fits no algorithm drops the line.
  std::optional<ChecksumAlgorithm> algorithm =
      listAlgorithm && hexLength(*listAlgorithm) == digits ? listAlgorithm : checksumAlgorithm::guess(digits);
  if (!algorithm) return std::nullopt;
  return ChecksumEntry(nameOf(rest, escaped), std::string(digest), *algorithm);
}

bool needsEscape(std::string_view name) { return name.find_first_of("\\\n\r") != std::string_view::npos; }

std::string escaped(std::string_view name) {
  std::string result;
  result.reserve(name.size() + 8);
  for (char c : name) {
    if (c == '\\') result += "\\\\";
    else if (c == '\n') result += "\\n";
    else if (c == '\r') result += "\\r";
    else result += c;
  }
  return result;
}

}  // namespace

// The digest is lower-cased here because verification compares it as plain text with the hasher's
// lower-case output. The parameter hides the member of the same name, hence `this->expected`.
ChecksumEntry::ChecksumEntry(std::string name, std::string expected, ChecksumAlgorithm algorithm)
    : name(std::move(name)), algorithm(algorithm) {
  if (unicode::isASCII(expected)) {
    for (char& c : expected) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    this->expected = std::move(expected);
  } else {
    this->expected = unicode::lowercased(expected);
  }
}

const std::set<std::string>& ChecksumFile::extensions() {
  static const std::set<std::string> all{"md5", "sha1", "sha256", "sfv"};
  return all;
}

bool ChecksumFile::isChecksumFile(const std::filesystem::path& file) {
  std::string extension = file.extension().native();
  // extension() includes its dot, which substr(1) removes; the test for empty keeps that call in
  // range.
  if (extension.empty()) return false;
  return extensions().contains(unicode::lowercased(std::string_view(extension).substr(1)));
}

std::string ChecksumFile::format(std::span<const std::pair<std::string, std::string>> items,
                                 ChecksumAlgorithm algorithm) {
  std::string text;
  if (algorithm == ChecksumAlgorithm::crc32) {
    // The parser skips lines starting with ";", so this header never comes back as an entry.
    text = "; Generated by Sorvex\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) text += '\n';
      text += items[i].first;
      text += ' ';
      text += unicode::uppercased(items[i].second);
    }
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Line feeds go between items and one more follows the loop, so the text ends in a line feed
      // even when there are no items.
      if (i > 0) text += '\n';
      const auto& [name, hash] = items[i];
      if (needsEscape(name)) {
        // Without this mark, a reader would take the escapes in the name literally.
        text += '\\';
        text += hash;
        // The first space ends the digest and the second is the text-mode mark that parseHashLine
        // removes.
        text += "  ";
        text += escaped(name);
      } else {
        text += hash;
        text += "  ";
        text += name;
      }
    }
  }
  text += '\n';
  return text;
}

// A tagged line is tried first since it names its own algorithm, whatever the list's extension
// says. An escaped hash line fails that attempt and reaches parseHashLine with its backslash still
// in place, because that function removes it itself.
std::vector<ChecksumEntry> ChecksumFile::parse(std::string_view text, std::string_view fileExtension) {
  std::optional<ChecksumAlgorithm> listAlgorithm = checksumAlgorithm::fromFileExtension(fileExtension);
  std::vector<ChecksumEntry> entries;
  for (std::string_view raw : lines(text)) {
    std::string_view line = unicode::trimmedBlanks(raw);
    if (line.empty() || line.starts_with(';') || line.starts_with('#')) continue;
    // The standard tools mark a tagged line with an escaped name by a leading backslash too.
    std::optional<ChecksumEntry> entry =
        line.starts_with('\\') ? parseBSD(line.substr(1), true) : parseBSD(line, false);
    if (!entry) {
      // With an unknown extension, each line is judged alone, so one list may mix SFV and hash
      // lines.
      if (listAlgorithm == ChecksumAlgorithm::crc32 || (!listAlgorithm && looksLikeSFV(line))) {
        entry = parseSFV(line);
      } else {
        entry = parseHashLine(line, listAlgorithm);
      }
    }
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

bool ChecksumFile::isHex(std::string_view text) {
  if (text.empty()) return false;
  if (unicode::isASCII(text)) {
    for (char c : text) {
      if (!isASCIIHexDigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  // A digit followed by a combining mark is one character of two scalars: not a digit.
  for (const std::string& cluster : unicode::graphemeClusters(text)) {
    auto [c, length] = scalarAt(cluster, 0);
    // The first scalar must fill the whole cluster, which also rejects malformed bytes.
    if (length != cluster.size() || !(isASCIIHexDigit(c) || isFullWidthHexDigit(c))) return false;
  }
  return true;
}

}  // namespace sorvex

// Mixes the same three fields that equality compares, so equal entries get equal hashes. The
// shifts of the running seed make the result depend on the order of the fields.
std::size_t std::hash<sorvex::ChecksumEntry>::operator()(const sorvex::ChecksumEntry& entry) const noexcept {
  std::size_t seed = std::hash<std::string>()(entry.name);
  seed ^= std::hash<std::string>()(entry.expected) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= static_cast<std::size_t>(entry.algorithm) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}
