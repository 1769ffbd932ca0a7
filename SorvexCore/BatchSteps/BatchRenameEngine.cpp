/*
 * Computes new names from a list of rename rules and judges a whole batch of them without touching
 * the disk. A Compiled prepares the enabled rules once, with their regular expressions and date
 * formatters; its apply() runs them in order on one item, each rule working on the base and
 * extension the one before left, with Context expanding tokens for insert and template rules.
 * preview() applies one Compiled to all items, checks each result with validate(), and only then
 * compares names within each folder, since duplicates and clashes need the complete set of old and
 * new names.
 */
#include "SorvexCore/BatchSteps/BatchRenameEngine.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <limits>
#include <unordered_set>

#include "SorvexCore/Batch/BatchContext.h"
#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex {

// Owns one compiled pattern. replaceAll() makes a new matcher for each call and changes nothing
// here, so copies of Compiled can share an Expression.
class BatchRenameEngine::Expression {
 public:
  explicit Expression(std::unique_ptr<icu::RegexPattern> pattern) : pattern_(std::move(pattern)) {}

  // Every match replaced by the template: "$n" inserts the group n names, "\" takes the next
  // character literally, any other "$" stays. None when matching takes too long (a pattern that
  // backtracks without end must not freeze the preview). Stops early once the result is longer
  // than any working name, for the caller to refuse.
  std::optional<std::string> replaceAll(const std::string& text, const std::string& replacement) const {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to this string and not a copy, so the string has to be a named
    // variable that outlives it.
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return text;
    matcher->setTimeLimit(BatchRenameEngine::regexTimeLimit, status);
    const icu::UnicodeString templ = icu::UnicodeString::fromUTF8(replacement);
    const int32_t groups = matcher->groupCount();
    icu::UnicodeString out;
    int32_t copied = 0;
    // When the time limit or the stack limit is hit, find() returns false and leaves the reason in
    // status, which is examined after the loop.
    while (matcher->find(status) && U_SUCCESS(status)) {
      const int32_t start = matcher->start(status);
      const int32_t end = matcher->end(status);
      out.append(input, copied, start - copied);
      for (int32_t i = 0; i < templ.length(); ++i) {
        const UChar c = templ.charAt(i);
        // "\$1" therefore inserts the text "$1" and not a group. A backslash at the very end has
        // nothing to escape and is copied.
        if (c == u'\\' && i + 1 < templ.length()) {
          out.append(templ.charAt(++i));
        } else if (c == u'$' && i + 1 < templ.length() && u_isdigit(templ.charAt(i + 1)) &&
                   templ.charAt(i + 1) - u'0' <= groups) {
          // The longest run of digits that still names a group.
          int32_t group = templ.charAt(++i) - u'0';
          // With 12 groups "$12" inserts group 12; with 3 groups the 2 would make 12 > 3, so it
          // inserts group 1 followed by the character "2".
          while (i + 1 < templ.length() && templ.charAt(i + 1) >= u'0' && templ.charAt(i + 1) <= u'9' &&
                 group * 10 + (templ.charAt(i + 1) - u'0') <= groups) {
            group = group * 10 + (templ.charAt(++i) - u'0');
          }
          out.append(matcher->group(group, status));
          // The same status drives the outer loop, and ICU calls do nothing while it holds an
          // error, so a failed group read must be cleared or the remaining matches would be lost.
          if (U_FAILURE(status)) status = U_ZERO_ERROR;
        } else {
          out.append(c);
        }
      }
      copied = end;
      if (static_cast<std::size_t>(out.length()) > longestWorkingName) break;
    }
    // Whatever was replaced before the limit was hit is thrown away, so no half-changed name gets
    // out.
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) return std::nullopt;
    out.append(input, copied, input.length() - copied);
    std::string result;
    out.toUTF8String(result);
    return result;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

namespace {

std::string joined(const std::string& base, const std::string& ext) { return ext.empty() ? base : base + "." + ext; }

// Literal replacement of every occurrence, searched from the start. Texts are compared cluster by
// cluster in canonical form (case-folded when asked), so matches begin and end on user-perceived
// character boundaries and never split an accent from its letter. Stops early once the result is
// longer than any working name, for the caller to refuse.
std::string replacedLiterally(const std::string& text, const std::string& find, const std::string& replace,
                              bool ignoreCase) {
  // Both the text and the searched string pass through this key, so a composed and a decomposed
  // "é" compare equal. The output is built from the original clusters, not from keys.
  auto key = [&](std::string_view part) {
    return ignoreCase ? unicode::folded(part, {.caseInsensitive = true, .diacriticInsensitive = false, .widthInsensitive = false})
                      : unicode::nfc(part);
  };
  // Plain ASCII with case kept can be searched byte by byte. The searched string must not be
  // empty, because from would then stay where it is; apply() skips such rules. As each match moves
  // from past at least one byte, from == 0 at the end means that nothing was found.
  if (unicode::isASCII(text) && unicode::isASCII(find) && !ignoreCase) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(find, from)) != std::string::npos; from = at + find.size()) {
      out.append(text, from, at - from).append(replace);
      if (out.size() > BatchRenameEngine::longestWorkingName) return out;
    }
    return from == 0 ? text : out.append(text, from);
  }
  const auto clusters = unicode::graphemeClusters(text);
  std::string keys;
  std::vector<std::size_t> starts;  // offset in `keys` where each cluster begins, and the end
  for (const auto& cluster : clusters) {
    starts.push_back(keys.size());
    keys += key(cluster);
  }
  starts.push_back(keys.size());
  const std::string needle = key(find);
  if (needle.empty()) return text;
  std::string out;
  bool changed = false;
  std::size_t cluster = 0;
  while (cluster < clusters.size()) {
    std::size_t end = cluster;
    if (keys.compare(starts[cluster], needle.size(), needle) == 0) {
      const std::size_t stop = starts[cluster] + needle.size();
      end = cluster + 1;
      while (end < starts.size() && starts[end] < stop) ++end;
      // The match counts only if it ends where a cluster ends. Searching "x" in an "x" with a
      // combining circumflex, a single cluster of 3 bytes, matches the first byte, but stop is 1
      // while the next cluster starts at 3, so the cluster is copied whole.
      if (end < starts.size() && starts[end] == stop) {
        out += replace;
        if (out.size() > BatchRenameEngine::longestWorkingName) return out;
        changed = true;
        cluster = end;
        continue;
      }
    }
    out += clusters[cluster++];
  }
  return changed ? out : text;
}

// Treats the characters as a set of user-perceived characters, in any order. The canonical form is
// used only to compare, so a composed "é" also strips a decomposed one, and what is kept retains
// its own bytes. Case matters.
std::string stripped(const std::string& text, const std::string& characters) {
  std::unordered_set<std::string> strip;
  for (const auto& cluster : unicode::graphemeClusters(characters)) strip.insert(unicode::nfc(cluster));
  std::string out;
  for (const auto& cluster : unicode::graphemeClusters(text)) {
    if (!strip.contains(unicode::nfc(cluster))) out += cluster;
  }
  return out;
}

std::string trimmedAndCollapsed(std::string text) {
  text = unicode::trimmedBlanks(text);
  // Removes one blank of a pair at a time and searches again, so runs of any length shrink to one:
  // "a    b" becomes "a b".
  for (std::size_t at; (at = text.find("  ")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// Used for names without an extension, where "[N].[E]" would leave a dot at the end: the pattern
// becomes "[N]", and "README" stays "README".
std::string withoutDottedExtensionTokens(std::string text) {
  for (std::string_view token : {".[E]", ".[e]"}) {
    for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.erase(at, token.size());
  }
  return text;
}

struct Name {
  std::string base;
  std::string ext;
};

// A folder's name is all base, so "v1.2" is not taken apart and rules that work on the extension
// leave it alone.
Name split(const std::string& whole, bool isDirectory) {
  if (isDirectory) return {whole, {}};
  auto parts = FileKindClassifier::splitName(whole);
  return {std::move(parts.base), std::move(parts.ext)};
}

// Padding beyond this could not give a usable name, as validate() refuses more than 255 bytes.
constexpr std::int64_t kMaximumDigits = 255;
constexpr std::string_view kNameTooLong = "Name too long";

}  // namespace

// Disabled rules are dropped here, so apply() need not test for them. A pattern that does not
// compile sets error and leaves its rule without an expression; preview() looks at error before it
// applies anything. If several patterns fail, error still describes the failure with the same
// text.
BatchRenameEngine::Compiled::Compiled(const std::vector<RenameRule>& input) {
  for (const auto& rule : input) {
    if (!rule.enabled) continue;
    rules.push_back(rule);
    if (rule.kind == RenameRule::Kind::findReplace && rule.regex && !rule.find.empty()) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError where{};
      std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
          icu::UnicodeString::fromUTF8(rule.find), rule.ignoreCase ? UREGEX_CASE_INSENSITIVE : 0, where, status));
      if (U_FAILURE(status) || !pattern) {
        error = "Invalid regular expression";
        continue;
      }
      // Keyed by the rule's identifier, through which apply() finds it again. Two rules with the
      // same identifier would share the expression of the later one.
      regexes.insert_or_assign(rule.id, std::make_shared<const Expression>(std::move(pattern)));
    }
    // Insert and template rules need a formatter as well as date rules, because their text may
    // contain [D]. Rules with the same format text share one.
    if (rule.kind == RenameRule::Kind::insert || rule.kind == RenameRule::Kind::date ||
        rule.kind == RenameRule::Kind::template_) {
      if (!formatters.contains(rule.dateFormat)) {
        formatters.emplace(rule.dateFormat, DateFormatter::withPattern(rule.dateFormat, "en_US_POSIX"));
      }
    }
  }
}

// The first item has index 0 and gets the start value. With start 1, step 2 and 3 digits, index 3
// gives 1 + 3 * 2 = 7, written "007". The sign stands outside the padding, so -5 becomes "-005".
std::string BatchRenameEngine::Compiled::counter(const RenameRule& rule, std::int64_t index) const {
  // Wide arithmetic cannot overflow for 64-bit operands; the result is then held to 64 bits.
  __extension__ using Wide = __int128;
  Wide wide = Wide{rule.start} + Wide{index} * Wide{rule.step};
  wide = std::clamp<Wide>(wide, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  const auto n = static_cast<std::int64_t>(wide);
  // Negating the smallest 64-bit value would overflow, so one is added before the negation and
  // again after it: -5 becomes -4, then 4, then 5.
  const std::uint64_t magnitude = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  const auto width = static_cast<std::size_t>(std::clamp<std::int64_t>(rule.digits, 0, kMaximumDigits));
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return n < 0 ? "-" + digits : digits;
}

// A rule that asks for the EXIF date falls back to the modification date when the item has none,
// and to a fixed date when that is missing too. So a date is always written, never an empty text.
std::string BatchRenameEngine::Compiled::date(const RenameRule& rule, const RenameItem& item) const {
  Date when = dateFromParts(0, 0);
  if (rule.dateSource == RenameDateSource::exif && item.exifDate) {
    when = *item.exifDate;
  } else if (item.modified) {
    when = *item.modified;
  }
  if (auto found = formatters.find(rule.dateFormat); found != formatters.end()) return found->second.string(when);
  return DateFormatter::withPattern(rule.dateFormat, "en_US_POSIX").string(when);
}

// Knows only tokens of one letter between brackets. With base "cat" and a counter at 4, "[N]-[C]"
// gives "cat-4". Inserted text is not scanned again, so a base that itself contains "[C]" is left
// as it is.
std::string BatchRenameEngine::Context::expand(std::string_view text) const {
  if (text.find('[') == std::string_view::npos) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The last test wants the first "]" to be the one that closes the token, which rules out
    // "[]]".
    if (c != '[' || i + 2 >= text.size() || text[i + 2] != ']' || text.find(']', i + 1) != i + 2) {
      out += c;
      continue;
    }
    switch (text[i + 1]) {
      case 'N':
      case 'n': out += base; break;
      case 'E':
      case 'e': out += ext; break;
      case 'C':
      case 'c': out += compiled.counter(rule, index); break;
      case 'D':
      case 'd': out += compiled.date(rule, item); break;
      case 'P':
      case 'p': {
        auto folder = item.folder();
        // The root folder has no file name, so its whole path is used. The bytes are escaped
        // because apply() keeps its working text in that form and unescapes the finished name.
        out += unicode::escapedBytes(folder.has_relative_path() ? folder.filename().native() : folder.native());
        break;
      }
      // The continue belongs to the loop and skips the step of 2 below, so an unknown token such
      // as "[X]" loses nothing: the bracket is copied here and the rest as ordinary text.
      default: out += c; continue;
    }
    i += 2;
    if (out.size() > longestWorkingName) break;  // the caller refuses it
  }
  return out;
}

// Gives the new name or the message to show. For "IMG.jpg" at index 0, a rule replacing "IMG" with
// "trip" and a counter suffix with separator "_", start 1 and 2 digits lead from base "IMG" to
// "trip" to "trip_01", and the result is "trip_01.jpg".
std::expected<std::string, std::string> BatchRenameEngine::Compiled::apply(const RenameItem& item,
                                                                          std::int64_t index) const {
  const std::string name = item.name();
  if (rules.empty()) return name;
  // The rules see bytes that are not UTF-8 as characters of their own and hand them back unchanged.
  const std::string current = unicode::escapedBytes(name);
  std::optional<std::string> failure;
  auto [base, ext] = split(current, item.isDirectory);
  // Work on the part the scope selects; whole-name work splits its result again.
  auto transform = [&](RenameScope scope, auto&& change) {
    switch (scope) {
      case RenameScope::base: base = change(base); break;
      case RenameScope::ext:
        if (!ext.empty()) ext = change(ext);
        break;
      case RenameScope::name: {
        auto parts = split(change(joined(base, ext)), item.isDirectory);
        base = std::move(parts.base);
        ext = std::move(parts.ext);
        break;
      }
    }
  };
  // Only the base is touched, so the extension survives even a replacement, which also leaves out
  // the separator.
  auto placed = [&](const RenameRule& rule, const std::string& text) {
    switch (rule.position) {
      case RenamePosition::prefix: base = text + rule.separator + base; break;
      case RenamePosition::suffix: base = base + rule.separator + text; break;
      case RenamePosition::replace: base = text; break;
    }
  };
  for (const auto& rule : rules) {
    // The replacing functions and Context::expand() stop early and return incomplete text when it
    // grows too long. That text must be refused before another rule can shorten it to a length
    // that looks valid.
    if (base.size() + ext.size() > longestWorkingName) return std::unexpected(std::string(kNameTooLong));
    switch (rule.kind) {
      case RenameRule::Kind::findReplace: {
        if (rule.find.empty()) break;
        auto expression = regexes.find(rule.id);
        // The callback has to return a text, so a timeout is noted in failure and tested right
        // after transform(). Rules without an expression take the literal path.
        transform(rule.scope, [&](const std::string& text) {
          if (expression == regexes.end()) return replacedLiterally(text, rule.find, rule.replace, rule.ignoreCase);
          auto replaced = expression->second->replaceAll(text, rule.replace);
          if (replaced) return std::move(*replaced);
          failure = "The regular expression takes too long";
          return text;
        });
        if (failure) return std::unexpected(std::move(*failure));
        break;
      }
      case RenameRule::Kind::changeCase:
        transform(rule.scope, [&](const std::string& text) { return changeCase(text, rule.caseStyle); });
        break;
      case RenameRule::Kind::counter: placed(rule, counter(rule, index)); break;
      case RenameRule::Kind::date: placed(rule, date(rule, item)); break;
      case RenameRule::Kind::insert: {
        Context context{base, ext, item, index, rule, *this};
        // The right side is complete before base changes, so [N] in the prefix or the suffix means
        // the name as it was before this rule: base "a" with prefix "[N]-" becomes "a-a".
        base = context.expand(rule.prefix) + base + context.expand(rule.suffix);
        break;
      }
      case RenameRule::Kind::trim:
        transform(rule.scope, [&](const std::string& text) {
          // Stripping comes first because it can leave blanks behind: removing "-" from "- a - b"
          // gives " a  b", which trimming then turns into "a b".
          std::string result = rule.stripCharacters.empty() ? text : stripped(text, rule.stripCharacters);
          return rule.trimSpaces ? trimmedAndCollapsed(std::move(result)) : result;
        });
        break;
      case RenameRule::Kind::template_: {
        std::string pattern = ext.empty() ? withoutDottedExtensionTokens(rule.templateText) : rule.templateText;
        Context context{base, ext, item, index, rule, *this};
        // The template decides the whole name, extension included: "[N]" alone turns "cat.jpg"
        // into "cat".
        auto parts = split(context.expand(pattern), item.isDirectory);
        base = std::move(parts.base);
        ext = std::move(parts.ext);
        break;
      }
    }
  }
  // Covers the last rule, whose result the test at the top of the loop has not seen.
  if (base.size() + ext.size() > longestWorkingName) return std::unexpected(std::string(kNameTooLong));
  return unicode::unescapedBytes(joined(base, ext));
}

std::string BatchRenameEngine::changeCase(std::string_view text, RenameCase style) {
  switch (style) {
    case RenameCase::upper: return unicode::uppercased(text);
    case RenameCase::lower: return unicode::lowercased(text);
    // Raises the first letter, not the first character, after lowering everything: "01 HELLO
    // World" becomes "01 Hello world".
    case RenameCase::sentence: {
      auto scalars = unicode::toUTF32(unicode::lowercased(text));
      std::string out;
      bool raised = false;
      for (char32_t c : scalars) {
        if (!raised && unicode::isLetter(c)) {
          out += unicode::uppercased(unicode::toUTF8(c));
          raised = true;
        } else {
          out += unicode::toUTF8(c);
        }
      }
      return out;
    }
    case RenameCase::title: {
      // A word begins at a letter that follows neither a letter, a digit, a mark nor an apostrophe.
      auto scalars = unicode::toUTF32(unicode::lowercased(text));
      std::string out;
      char32_t previous = U' ';
      for (char32_t c : scalars) {
        // Counting digits and apostrophes as part of a word keeps "don't" from becoming "Don'T"
        // and leaves "3d" as it is.
        const bool inWord = unicode::isLetter(previous) || unicode::isNumber(previous) || unicode::isMark(previous) ||
                            previous == U'\'' || previous == U'\u2019';
        out += unicode::isLetter(c) && !inWord ? unicode::uppercased(unicode::toUTF8(c)) : unicode::toUTF8(c);
        previous = c;
      }
      return out;
    }
  }
  return std::string(text);
}

// Compiles the rules on each call, so a loop over many items should use one Compiled, as preview()
// does. A failure gives back the old name without saying why.
std::string BatchRenameEngine::newName(const RenameItem& item, std::int64_t index, const std::vector<RenameRule>& rules) {
  auto applied = Compiled(rules).apply(item, index);
  return applied ? std::move(*applied) : item.name();
}

// Returns the first problem found. The comparison with the old name comes last, so a name that
// contains ":" is reported as invalid even when no rule changed it.
RenameStatus BatchRenameEngine::validate(std::string_view name, std::string_view old) {
  if (name.empty() || unicode::trimmedBlanks(name).empty()) return RenameStatus::empty();
  if (name == "." || name == "..") return RenameStatus::invalid("Reserved name");
  // The length is given because the list ends in a null character, at which a plain C string would
  // stop.
  if (name.find_first_of(std::string_view("/:\0", 3)) != std::string_view::npos) {
    return RenameStatus::invalid("Contains / or :");
  }
  // Counts bytes, not characters: a composed "é" takes two in UTF-8.
  if (name.size() > 255) return RenameStatus::invalid(std::string(kNameTooLong));
  // Names that differ only in bytes that are not UTF-8 are different names, not one made valid.
  const bool bothValid = unicode::isValidUTF8(name) && unicode::isValidUTF8(old);
  if (name == old || (bothValid && unicode::canonicallyEqual(name, old))) return RenameStatus::unchanged();
  return RenameStatus::ok();
}

// Works in passes: new names and their own status first, then old and new names counted for each
// folder, then the comparison. The rows keep the order of the items, and folderOf[i] gives the
// folder of rows[i].
BatchRenamePreview BatchRenameEngine::preview(const std::vector<RenameItem>& items, const std::vector<RenameRule>& rules,
                                              const std::unordered_map<std::string, std::vector<std::string>>& existingNames) {
  const Compiled compiled(rules);
  // Names are counted folder by folder, keyed by their entry key: a batch has few folders and many
  // names, so no row builds a key of its whole path.
  struct Folder {
    std::unordered_map<std::string, std::size_t> counts;  // new names
    std::unordered_set<std::string> oldNames;
    const std::unordered_set<std::string>* existing = nullptr;
    std::size_t rows = 0;
  };
  std::unordered_map<std::string, std::size_t> folderIndex;
  std::vector<Folder> folders;
  std::vector<std::size_t> folderOf;
  folderOf.reserve(items.size());
  std::vector<BatchRenamePreview::Row> rows;
  rows.reserve(items.size());
  std::string storage;
  std::string lastFolder;
  std::size_t last = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    storage.clear();
    const std::string_view path = standardizedString(item.url, storage);
    const std::string_view folder = parentOfStandardized(path);
    // Items that follow each other from the same folder skip the map lookup. lastFolder is a copy
    // because the view may point into storage, which the next item clears.
    if (folders.empty() || folder != lastFolder) {
      lastFolder = folder;
      // A folder not met before gets the next free index, which equals folders.size(), and that
      // equality is the sign to add its entry.
      last = folderIndex.try_emplace(lastFolder, folders.size()).first->second;
      if (last == folders.size()) folders.emplace_back();
    }
    folderOf.push_back(last);
    ++folders[last].rows;
    std::string oldName = storage.empty() ? std::string(path.substr(path.rfind('/') + 1)) : item.name();
    if (compiled.error) {
      rows.push_back({item.url, oldName, oldName, RenameStatus::ruleError(*compiled.error)});
      continue;
    }
    // The index is the place in the whole list, so a counter runs on across folders and a row that
    // fails still uses up its number.
    auto applied = compiled.apply(item, static_cast<std::int64_t>(i));
    if (!applied) {
      rows.push_back({item.url, oldName, oldName, RenameStatus::ruleError(std::move(applied.error()))});
      continue;
    }
    std::string newName = std::move(*applied);
    auto status = validate(newName, oldName);
    rows.push_back({item.url, std::move(oldName), std::move(newName), std::move(status)});
  }
  for (auto& folder : folders) {
    folder.counts.reserve(folder.rows);
    folder.oldNames.reserve(folder.rows);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& folder = folders[folderOf[i]];
    // All old names of a folder have to be known before any row is judged, hence the separate
    // pass. Rows with a rule error carry their old name as the new one and are counted with it, so
    // another item renamed to that name shows up as a duplicate.
    folder.oldNames.insert(BatchContext::entryKey(rows[i].oldName));
    // A name with "/" still counts in its own folder, so no path is joined.
    if (rows[i].status.kind() != RenameStatus::Kind::empty) ++folder.counts[BatchContext::entryKey(rows[i].newName)];
  }
  // Brings the caller's folder paths and names to the same form as the keys built from the items,
  // as otherwise the lookups below would miss. The folders keep pointers into this map, so it must
  // not change after they are set.
  std::unordered_map<std::string, std::unordered_set<std::string>> existing;
  for (const auto& [folder, names] : existingNames) {
    std::unordered_set<std::string> set;
    set.reserve(names.size());
    for (const auto& name : names) set.insert(BatchContext::entryKey(name));
    existing.insert_or_assign(standardizedString(folder), std::move(set));
  }
  for (const auto& [folder, index] : folderIndex) {
    if (auto present = existing.find(folder); present != existing.end()) folders[index].existing = &present->second;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    const auto kind = row.status.kind();
    if (kind != RenameStatus::Kind::ok && kind != RenameStatus::Kind::unchanged) continue;
    const auto& folder = folders[folderOf[i]];
    const auto entry = BatchContext::entryKey(row.newName);
    // The lookup cannot miss, because every row that gets this far was counted under the same key.
    // An unchanged row becomes a duplicate as well when another item takes its name.
    if (folder.counts.find(entry)->second >= 2) {
      row.status = RenameStatus::duplicate();
      continue;
    }
    if (kind == RenameStatus::Kind::unchanged || !folder.existing) continue;
    // A name that another item of the batch gives up is not a clash: with a to b and b to c, b
    // exists but is also an old name. If b kept its name instead, the count of 2 would already
    // have marked both rows.
    if (folder.existing->contains(entry) && !folder.oldNames.contains(entry)) row.status = RenameStatus::exists();
  }
  return BatchRenamePreview(std::move(rows));
}

}  // namespace sorvex
