/*
 * Renders the help pages' Markdown as HTML in two layers. BlockReader cuts the text into lines and
 * turns them into blocks; the text of a paragraph, heading, list item, table cell, callout or
 * caption then goes through renderInline(), where an InlinePass handles emphasis, code, keys,
 * links and images. Text copied from the source is escaped on the way out, and link targets and
 * image sources must pass a scheme check before they become attributes. Each call builds its own
 * reader and pass, so calls share no state.
 */
#include "SorvexCore/Help/MarkdownHTML.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "SorvexCore/Foundation/Unicode.h"

namespace sorvex::MarkdownHTML {
namespace {

using helpText::Cluster;
using helpText::Clusters;
using unicode::trimmedBlanks;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A backslash before any other character is printed as it stands.
bool isEscapable(const Cluster& c) {
  static constexpr std::string_view kEscapable = "\\`*_[]()#+-.!|";
  return c.text.size() == 1 && kEscapable.find(c.text[0]) != std::string_view::npos;
}

// The scheme of a URL as a browser reads it (tab and line breaks removed, leading controls and
// spaces dropped), lower-cased; none for a relative reference.
std::optional<std::string> scheme(std::string_view target) {
  std::string url;
  for (char c : target) {
    if (c == '\t' || c == '\r' || c == '\n') continue;
    if (url.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    url += c;
  }
  const std::size_t end = url.find_first_of(":/?#");
  if (end == std::string::npos || url[end] != ':') return std::nullopt;
  std::string name = url.substr(0, end);
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return name;
}

// Positions of the next occurrence at or after each index (size() when none), so that no rule of
// the inline pass rescans the rest of the text.
class NextIndex {
 public:
  // Filled from the back, with size as the last entry. Matches at 1 and 3 in a text of 5 give 1,
  // 1, 3, 3, 5, 5. Entries are 32 bits wide, so size must fit in that.
  template <class Matches>
  NextIndex(std::size_t size, Matches matches) : next_(size + 1, static_cast<std::uint32_t>(size)) {
    for (std::size_t i = size; i-- > 0;) next_[i] = matches(i) ? static_cast<std::uint32_t>(i) : next_[i + 1];
  }
  // An index past the end answers size, so callers may look ahead without a check of their own.
  std::size_t from(std::size_t i) const { return i < next_.size() ? next_[i] : next_.back(); }

 private:
  std::vector<std::uint32_t> next_;
};

// One pass over a block's text. A link's text is rendered in place as a span of its own, with its
// own emphasis, so that nested links cost no second pass over the text inside them; every rule
// finds what it looks for through the indexes, never by rescanning the text.
class InlinePass {
 public:
  explicit InlinePass(std::string_view text)
      : c_(text),
        n_(c_.size()),
        bytes_(c_.slice(0, n_)),
        tick_(n_, [&](std::size_t i) { return c_[i].is('`'); }),
        star_(n_, [&](std::size_t i) { return c_[i].is('*'); }),
        under_(n_, [&](std::size_t i) { return c_[i].is('_'); }),
        starPair_(n_, [&](std::size_t i) { return i + 1 < n_ && c_[i].is('*') && c_[i + 1].is('*'); }),
        underPair_(n_, [&](std::size_t i) { return i + 1 < n_ && c_[i].is('_') && c_[i + 1].is('_'); }),
        closePair_(n_, [&](std::size_t i) { return i + 1 < n_ && c_[i].is(']') && c_[i + 1].is(']'); }),
        notClose_(n_, [&](std::size_t i) { return !c_[i].is(']'); }),
        paren_(n_, [&](std::size_t i) { return c_[i].is(')'); }),
        feed_(n_, [&](std::size_t i) { return c_[i].text.find('\n') != std::string_view::npos; }),
        spaceByte_(bytes_.size(), [&](std::size_t i) { return bytes_[i] == ' '; }),
        match_(n_, static_cast<std::uint32_t>(n_)),
        targetEnd_(n_, kUnknown) {
    // Pairs brackets with a stack: in "[a [b] c]" the "[" at 3 gets 5 and the one at 0 gets 8. A
    // "[" that is not closed keeps n_, and a "]" with nothing open is passed over. Escapes and
    // code spans play no part here.
    std::vector<std::uint32_t> open;
    for (std::size_t i = 0; i < n_; ++i) {
      if (c_[i].is('[')) {
        open.push_back(static_cast<std::uint32_t>(i));
      } else if (c_[i].is(']') && !open.empty()) {
        match_[open.back()] = static_cast<std::uint32_t>(i);
        open.pop_back();
      }
    }
  }

  std::string run();

 private:
  static constexpr std::uint32_t kUnknown = UINT32_MAX;

  struct Link {
    std::size_t textEnd;  // the "]"
    std::string_view target;
    std::size_t next;  // after the ")"
  };
  // A run of text rendered on its own: the whole block, or a link's text.
  struct Span {
    std::size_t end;
    std::size_t resume;  // where the span around it goes on
    // Written when the span ends: the closing tag of a link, or nothing.
    std::string_view close;
    // Kept per span, so emphasis opened inside a link's text is closed before the link is.
    bool em = false;
    bool strong = false;
  };

  void step();
  std::optional<Link> link(std::size_t at);
  std::optional<std::string_view> target(std::size_t from, std::size_t closeParen);
  void emphasis(char m);
  std::size_t offset(const char* byte) const { return static_cast<std::size_t>(byte - bytes_.data()); }
  std::size_t byteOffset(std::size_t cluster) const {
    return cluster < n_ ? offset(c_[cluster].text.data()) : bytes_.size();
  }

  // Members are initialised in this order, and it matters: the indexes read c_, n_ and bytes_
  // while they are built.
  Clusters c_;
  std::size_t n_;
  std::string_view bytes_;
  NextIndex tick_, star_, under_, starPair_, underPair_, closePair_, notClose_, paren_, feed_, spaceByte_;
  std::vector<std::uint32_t> match_;  // the "]" closing each "[", n_ when none
  // For a ")": where the text before it ends once trailing spaces are trimmed (a byte offset),
  // so that candidate links sharing the ")" do not trim the same spaces again.
  std::vector<std::uint32_t> targetEnd_;
  std::vector<Span> spans_;
  // Has to be updated together with spans_, since the rules test their matches against it.
  std::size_t end_ = 0;  // the end of the innermost span
  std::size_t i_ = 0;
  std::string out_;
};

// match is the "]" and closeParen the ")", with size() or more standing for none. "[a](b)" with 0,
// 2 and 5 gives text "a", target "b" and next 6. A space inside the target, as before a title,
// means there is no link.
std::optional<LinkParts> linkAfterMatch(const Clusters& c, std::size_t at, std::size_t match,
                                        std::size_t closeParen) {
  const std::size_t n = c.size();
  if (match >= n || match + 2 >= n || !c[match + 1].is('(') || closeParen >= n) return std::nullopt;
  const std::string_view target = trimmedBlanks(c.slice(match + 2, closeParen));
  if (target.find(' ') != std::string_view::npos) return std::nullopt;
  return LinkParts{std::string(c.slice(at + 1, match)), std::string(target), closeParen + 1};
}

// An empty target is a valid result; nullopt means a space inside it. The first call for a ")"
// trims both ends and notes where the text ends, and later calls with the same ")" trim only the
// front.
std::optional<std::string_view> InlinePass::target(std::size_t from, std::size_t closeParen) {
  const char* begin = bytes_.data() + byteOffset(from);
  const char* end = bytes_.data() + byteOffset(closeParen);
  std::uint32_t& known = targetEnd_[closeParen];
  std::string_view trimmed;
  if (known == kUnknown) {
    trimmed = trimmedBlanks(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    // An all-blank range is not noted, because an earlier start with the same ")" could still have
    // text.
    if (!trimmed.empty()) known = static_cast<std::uint32_t>(offset(trimmed.data() + trimmed.size()));
  } else if (begin < bytes_.data() + known) {
    // The text ends in something other than a space there, so only leading spaces are trimmed.
    trimmed = trimmedBlanks(std::string_view(begin, static_cast<std::size_t>(bytes_.data() + known - begin)));
  }
  if (trimmed.empty()) return trimmed;
  // The first space at or after the start lies before the end only if the target has one inside.
  if (spaceByte_.from(offset(trimmed.data())) < offset(trimmed.data() + trimmed.size())) return std::nullopt;
  return trimmed;
}

std::optional<InlinePass::Link> InlinePass::link(std::size_t at) {
  const std::size_t match = match_[at];
  // Compared with end_ rather than n_, so a link inside another link's text cannot reach beyond
  // it.
  if (match >= end_ || match + 2 >= end_ || !c_[match + 1].is('(')) return std::nullopt;
  // The first ")" ends the target whatever is open inside it: "[a](x(1))" has the target "x(1" and
  // leaves a ")" as text.
  const std::size_t closeParen = paren_.from(match + 2);
  if (closeParen >= end_) return std::nullopt;
  auto text = target(match + 2, closeParen);
  if (!text) return std::nullopt;
  return Link{match, *text, closeParen + 1};
}

// Writes one marker as a tag or as text and moves past it. A marker closes what is open in the
// current span, else opens if a partner lies ahead in the span, else prints itself.
void InlinePass::emphasis(char m) {
  Span& span = spans_.back();
  const bool isDouble = i_ + 1 < end_ && c_[i_ + 1].is(m);
  if (m == '_') {
    const std::size_t after = i_ + (isDouble ? 2 : 1);
    // An underscore between letters or digits is part of a word, so "copy_file_name" keeps both of
    // its underscores.
    if (i_ > 0 && helpText::isLetterOrNumber(c_[i_ - 1]) && after < end_ && helpText::isLetterOrNumber(c_[after])) {
      out_ += '_';
      ++i_;
      return;
    }
  }
  if (isDouble) {
    const NextIndex& pair = m == '*' ? starPair_ : underPair_;
    if (span.strong) {
      out_ += "</strong>";
      span.strong = false;
      i_ += 2;
    } else if (pair.from(i_ + 2) + 1 < end_) {
      out_ += "<strong>";
      span.strong = true;
      i_ += 2;
    } else {
      // Only one of the two is printed; the next step judges the second anew.
      out_ += m;
      ++i_;
    }
    return;
  }
  // A marker before a space does not open, so "2 * 3 * 4" keeps its stars.
  const NextIndex& single = m == '*' ? star_ : under_;
  if (span.em) {
    out_ += "</em>";
    span.em = false;
  } else if (i_ + 1 < end_ && !c_[i_ + 1].is(' ') && single.from(i_ + 1) < end_) {
    out_ += "<em>";
    span.em = true;
  } else {
    out_ += m;
  }
  ++i_;
}

// The rules are tried in turn at i_, and the one that applies moves i_ forward, which is what ends
// the loop in run(). "[[" is tried before "[", and "![" is caught at its "!", since the link rule
// could otherwise take them. A rule whose end is not found inside the span falls through, down to
// printing the character.
void InlinePass::step() {
  const Cluster& ch = c_[i_];
  if (ch.is('\\') && i_ + 1 < end_ && isEscapable(c_[i_ + 1])) {
    out_ += escape(c_[i_ + 1].text);
    i_ += 2;
    return;
  }
  if (ch.is('`')) {
    // The code's text is escaped but not scanned, so markers inside it stay literal.
    if (const std::size_t close = tick_.from(i_ + 1); close < end_) {
      out_ += "<code>" + escape(c_.slice(i_ + 1, close)) + "</code>";
      i_ = close + 1;
      return;
    }
  }
  if (ch.is('[') && i_ + 1 < end_ && c_[i_ + 1].is('[') && i_ + 4 <= end_) {
    // The first "]]" found may be too early: in "[[Ctrl+]]]" it is at 7, the run of "]" ends at
    // 10, and 10 - 2 puts the close at 8, which keeps "]" as a key.
    if (std::size_t close = closePair_.from(i_ + 2); close + 1 < end_) {
      // The pair closes at the last "]" of its run.
      close = std::min(notClose_.from(close + 1), end_) - 2;
      // Empty keys or a line break inside them are refused, and the text goes on to the rules
      // below.
      if (close > i_ + 2 && feed_.from(i_ + 2) >= close) {
        out_ += kbd(c_.slice(i_ + 2, close));
        i_ = close + 2;
        return;
      }
    }
  }
  if (ch.is('!') && i_ + 1 < end_ && c_[i_ + 1].is('[')) {
    if (auto parts = link(i_ + 1)) {
      const std::string_view alt = c_.slice(i_ + 2, parts->textEnd);
      // A refused source leaves the alt text in its place.
      if (isSafeImageSource(parts->target)) {
        out_ += "<img src=\"" + escapeAttr(parts->target) + "\" alt=\"" + escapeAttr(alt) + "\">";
      } else {
        out_ += escape(alt);
      }
      i_ = parts->next;
      return;
    }
  }
  if (ch.is('[')) {
    if (auto parts = link(i_)) {
      std::string_view close;
      // A refused target leaves close empty: the link's text is still rendered, just without a
      // link around it.
      if (isSafeLinkTarget(parts->target)) {
        const std::string_view target = parts->target;
        const bool external =
            startsWith(target, "http://") || startsWith(target, "https://") || startsWith(target, "mailto:");
        out_ += "<a href=\"" + escapeAttr(target) + (external ? "\" class=\"external\">" : "\">");
        close = "</a>";
      }
      // Only the text between the brackets is rendered next; run() then jumps to resume, past the
      // target.
      spans_.push_back(Span{parts->textEnd, parts->next, close});
      end_ = parts->textEnd;
      ++i_;
      return;
    }
  }
  if (ch.is('*') || ch.is('_')) return emphasis(ch.text[0]);
  out_ += escape(ch.text);
  ++i_;
}

// Works off the innermost span until none is left. For "[a](b)" the block's span ends at 6; the
// link pushes one that ends at 2 and resumes at 6, so after "a" its closing tag is written and i_
// goes to 6, where the outer span ends as well.
std::string InlinePass::run() {
  out_.reserve(n_ + n_ / 4);
  spans_.push_back(Span{n_, n_, {}});
  end_ = n_;
  while (!spans_.empty()) {
    if (i_ < end_) {
      step();
      continue;
    }
    const Span span = spans_.back();
    spans_.pop_back();
    // Emphasis can still be open here: in "*a `*`" the partner that let it open turned out to be
    // code.
    if (span.em) out_ += "</em>";
    if (span.strong) out_ += "</strong>";
    out_ += span.close;
    i_ = span.resume;
    if (!spans_.empty()) end_ = spans_.back().end;
  }
  return std::move(out_);
}

// The lines are views into storage, which must outlive them and stay unchanged. It is filled
// completely before the first view is taken, with CR LF turned into a plain line feed. Text
// without a line feed gives one line, even when empty.
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage) {
  storage.clear();
  storage.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    storage += text[i];
  }
  std::vector<std::string_view> lines;
  std::string_view rest = storage;
  while (true) {
    const std::size_t feed = rest.find('\n');
    lines.push_back(rest.substr(0, feed));
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  return lines;
}

// ":--:" centres and "--:" aligns right, while ":--" and "---" add nothing and keep the style
// sheet's left. The result starts with a space so that it can follow the tag name directly.
std::string alignment(std::string_view cell) {
  const std::string_view t = trimmedBlanks(cell);
  const bool leading = !t.empty() && t.front() == ':';
  const bool trailing = !t.empty() && t.back() == ':';
  if (leading && trailing) return " style=\"text-align:center\"";
  if (trailing) return " style=\"text-align:right\"";
  return {};
}

// A figure's source inside srcset, where white space and commas would start further candidates.
std::string srcsetURL(std::string_view source) {
  // A space in a file name becomes "%20"; a "%" already there is left alone, so an encoded source
  // is not encoded twice.
  std::string url;
  for (char c : source) {
    if (c == ' ') url += "%20";
    else if (c == ',') url += "%2C";
    else if (c == '\t') url += "%09";
    else if (c == '\n') url += "%0A";
    else if (c == '\f') url += "%0C";
    else if (c == '\r') url += "%0D";
    else url += c;
  }
  return url;
}

}  // namespace

namespace {

std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // In text a quote needs no escape and falls through to the plain copy.
      case '"':
        if (quotes) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string escape(std::string_view text) { return escaped(text, false); }

// Single quotes stay as they are, so the result belongs in a double-quoted attribute.
std::string escapeAttr(std::string_view text) { return escaped(text, true); }

// "Copy & Move!" gives "copy-move": a run of other characters makes one "-", none is put at the
// start, and a trailing one is removed at the end. A heading without letters or digits gives an
// empty slug.
std::string slug(std::string_view heading) {
  const Clusters characters(unicode::lowercased(heading));
  std::string out;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (helpText::isLetterOrNumber(characters[i])) {
      out += characters[i].text;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::vector<std::string> splitKeys(std::string_view combination) {
  const Clusters characters(combination);
  std::vector<std::string> keys;
  std::string current;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    // A "+" separates only after a key name, so "Ctrl++" gives "Ctrl" and "+". "Num" is excepted
    // to keep "Num+" as one key: "Ctrl+Num+" gives "Ctrl" and "Num+".
    if (characters[i].is('+') && !current.empty() && current != "Num") {
      keys.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before reuse.
      current.clear();
    } else {
      current += characters[i].text;
    }
  }
  if (!current.empty()) keys.push_back(std::move(current));
  return keys;
}

std::string displayKey(std::string_view name) {
  if (name == "Escape") return "Esc";
  if (name == "Up") return "↑";
  if (name == "Down") return "↓";
  if (name == "Left") return "←";
  if (name == "Right") return "→";
  return std::string(name);
}

std::string kbd(std::string_view combination) {
  std::string out = "<span class=\"keys\">";
  bool first = true;
  for (const auto& key : splitKeys(combination)) {
    if (!first) out += "<span class=\"plus\">+</span>";
    first = false;
    out += "<kbd>" + escape(displayKey(key)) + "</kbd>";
  }
  return out + "</span>";
}

std::vector<std::string> cells(std::string_view line) {
  std::string_view t = trimmedBlanks(line);
  if (startsWith(t, "|")) t.remove_prefix(1);
  // A final "|" after a backslash belongs to the cell and is kept.
  if (!t.empty() && t.back() == '|' && !(t.size() >= 2 && t[t.size() - 2] == '\\')) t.remove_suffix(1);
  std::vector<std::string> result;
  std::string cell;
  bool inCode = false;
  bool inKeys = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    // An escaped pipe becomes a plain one here, also inside code, so renderInline() does not see
    // its backslash.
    if (c == '\\' && next == '|') {
      cell += '|';
      ++i;
      continue;
    }
    // Pipes inside code or double brackets do not split: "[[Shift+|]] | x" gives two cells.
    if (c == '`') inCode = !inCode;
    if (!inCode && c == '[' && next == '[') inKeys = true;
    if (!inCode && c == ']' && next == ']') inKeys = false;
    if (c == '|' && !inCode && !inKeys) {
      result.emplace_back(trimmedBlanks(cell));
      cell.clear();
      continue;
    }
    cell += c;
  }
  // The last cell has no pipe after it. It is added even when empty, so each line gives at least
  // one cell.
  result.emplace_back(trimmedBlanks(cell));
  return result;
}

// "|---|:-:|" passes; a row of blanks between pipes fails for want of a "-".
bool isTableSeparator(std::string_view line) {
  const std::string_view t = trimmedBlanks(line);
  return startsWith(t, "|") && t.find('-') != std::string_view::npos &&
         t.find_first_not_of("|-: ") == std::string_view::npos;
}

std::optional<ListItem> listItem(std::string_view t) {
  if (startsWith(t, "- ") || startsWith(t, "* ") || startsWith(t, "+ ")) return ListItem{false, std::string(t.substr(2))};
  // At most the first five clusters matter (three digits, a mark, a space), so a long line is not
  // segmented whole.
  const Clusters head(t.substr(0, std::min<std::size_t>(t.size(), 40)));
  std::size_t digits = 0;
  while (digits < head.size() && digits < 4 && unicode::isNumber(head[digits].first)) ++digits;
  // The count runs to four so that "2024. " shows up as too long and stays ordinary text.
  if (digits == 0 || digits > 3 || digits + 1 >= head.size()) return std::nullopt;
  if (!(head[digits].is('.') || head[digits].is(')')) || !head[digits + 1].is(' ')) return std::nullopt;
  // Measured in bytes, as a digit outside ASCII takes more than one. "12. Copy" has a marker of 4
  // bytes and the text "Copy".
  const std::size_t bytes = head.slice(0, digits + 2).size();
  return ListItem{true, std::string(t.substr(bytes))};
}

std::string calloutKind(std::string_view body) {
  const std::string lower = unicode::lowercased(body);
  // Only the start is compared, so whatever follows the word does not matter. css() has rules of
  // its own for "warning" and "tip"; "note" gets the general callout look.
  if (startsWith(lower, "**warning") || startsWith(lower, "**caution") || startsWith(lower, "**important")) {
    return "warning";
  }
  if (startsWith(lower, "**tip")) return "tip";
  return "note";
}

std::optional<LinkParts> linkParts(const Clusters& characters, std::size_t at) {
  const std::size_t n = characters.size();
  if (at >= n || !characters[at].is('[')) return std::nullopt;
  // depth is at least 1 whenever a "]" is met, since the scan starts on a "[" and stops at 0.
  std::size_t depth = 0;
  std::size_t match = n;
  for (std::size_t i = at; i < n; ++i) {
    if (characters[i].is('[')) ++depth;
    else if (characters[i].is(']') && --depth == 0) {
      match = i;
      break;
    }
  }
  // With no match this starts past the end, the loop does not run, and linkAfterMatch() returns
  // nothing.
  std::size_t paren = match + 2;
  while (paren < n && !characters[paren].is(')')) ++paren;
  return linkAfterMatch(characters, at, match, paren);
}

// A target without a scheme, such as "#keys" or a relative path, is accepted; "help" is the scheme
// of links between pages.
bool isSafeLinkTarget(std::string_view target) {
  const auto name = scheme(target);
  return !name || *name == "http" || *name == "https" || *name == "mailto" || *name == "help";
}

bool isSafeImageSource(std::string_view source) {
  const auto name = scheme(source);
  return !name || *name == "http" || *name == "https";
}

std::string renderInline(std::string_view text) { return InlinePass(text).run(); }

namespace {

// Turns lines into HTML blocks: each block kind is tried in turn on the line at hand, and a line
// that none claims joins the running paragraph. A kind that claims its line ends the paragraph
// and moves past every line it took.
class BlockReader {
 public:
  explicit BlockReader(std::string_view markdown) : lines_(splitLines(markdown, storage_)) {}

  std::string run() {
    while (i_ < lines_.size()) {
      // Most kinds need only the trimmed line; codeBlock() and list() go back to lines_ for the
      // indentation.
      const std::string_view t = trimmedBlanks(lines_[i_]);
      if (codeBlock(t) || blank(t) || rule(t) || heading(t) || image(t) || callout(t) || table(t) || list(t)) {
        continue;
      }
      paragraph_.push_back(t);
      ++i_;
    }
    // The text may end without a blank line to close its last paragraph.
    flush();

    std::string html;
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
      if (k > 0) html += '\n';
      html += blocks_[k];
    }
    return html;
  }

 private:
  // Each block kind calls this before adding its own block; otherwise the paragraph above it would
  // come out below. Lines are joined before the inline pass, so a link's text or emphasis may run
  // over a line end.
  void flush() {
    if (paragraph_.empty()) return;
    std::string joined;
    for (std::size_t k = 0; k < paragraph_.size(); ++k) {
      if (k > 0) joined += ' ';
      joined += paragraph_[k];
    }
    blocks_.push_back("<p>" + renderInline(joined) + "</p>");
    paragraph_.clear();
  }

  // ``` up to the next ``` or the end, the text as it is.
  bool codeBlock(std::string_view t) {
    if (!startsWith(t, "```")) return false;
    flush();
    const std::string_view language = trimmedBlanks(t.substr(3));
    std::string code;
    std::size_t j = i_ + 1;
    // Tests the trimmed line but copies the raw one, which keeps the indentation. Without a
    // closing fence the code takes all remaining lines.
    for (; j < lines_.size() && !startsWith(trimmedBlanks(lines_[j]), "```"); ++j) {
      if (j > i_ + 1) code += '\n';
      code += lines_[j];
    }
    blocks_.push_back((language.empty() ? std::string("<pre><code>")
                                        : "<pre><code class=\"language-" + escapeAttr(language) + "\">") +
                      escape(code) + "</code></pre>");
    // Past the closing fence; when there was none this is beyond size(), which still ends run().
    i_ = j + 1;
    return true;
  }

  bool blank(std::string_view t) {
    if (!t.empty()) return false;
    flush();
    ++i_;
    return true;
  }

  bool rule(std::string_view t) {
    if (t != "---" && t != "***" && t != "___") return false;
    flush();
    blocks_.emplace_back("<hr>");
    ++i_;
    return true;
  }

  // One to six "#" and a space; the id is the text's slug, so a link can name the heading.
  bool heading(std::string_view t) {
    // A line of nothing but "#" makes level equal to the size and is refused below, before
    // t[level] is read.
    const std::size_t level = std::min(t.find_first_not_of('#'), t.size());
    if (!(level >= 1 && level <= 6 && t.size() > level && t[level] == ' ')) return false;
    flush();
    const std::string_view text = trimmedBlanks(t.substr(level));
    const std::string tag = std::to_string(level);
    blocks_.push_back("<h" + tag + " id=\"" + slug(text) + "\">" + renderInline(text) + "</h" + tag + ">");
    ++i_;
    return true;
  }

  // A line that is only ![alt](source): a figure when the source is safe, else its alt text alone.
  bool image(std::string_view t) {
    const std::size_t opener = t.find("](");
    // The first "]" has to be the one before "(", so a line whose alt text holds a "]" is left to
    // the inline pass.
    if (!(startsWith(t, "![") && t.back() == ')' && opener != std::string_view::npos && t.find(']') == opener)) {
      return false;
    }
    flush();
    const std::string_view alt = t.substr(2, opener - 2);
    // Drops the "](" and the final ")": "![Main](images/m.png)" has 21 characters and opener 6, so
    // the source is the 12 from position 8.
    const std::string_view source = t.substr(opener + 2, t.size() - opener - 3);
    if (isSafeImageSource(source)) {
      // "2x" tells the browser that the file has two pixels per CSS pixel, so an image 1600 pixels
      // wide is laid out at 800 at most.
      std::string figure = "<figure><img srcset=\"" + escapeAttr(srcsetURL(source)) + " 2x\" alt=\"" +
                           escapeAttr(alt) + "\">";
      if (!alt.empty()) figure += "<figcaption>" + renderInline(alt) + "</figcaption>";
      blocks_.push_back(figure + "</figure>");
    } else if (!alt.empty()) {
      blocks_.push_back("<p>" + escape(alt) + "</p>");
    }
    ++i_;
    return true;
  }

  // Consecutive "> " lines make one callout, its kind named by its first bold word.
  bool callout(std::string_view t) {
    if (!startsWith(t, ">")) return false;
    flush();
    std::string body;
    // Moves i_ itself past the quoted lines. They become one paragraph, also across a line that is
    // only ">".
    for (; i_ < lines_.size(); ++i_) {
      const std::string_view quoted = trimmedBlanks(lines_[i_]);
      if (!startsWith(quoted, ">")) break;
      if (!body.empty()) body += ' ';
      body += trimmedBlanks(quoted.substr(1));
    }
    blocks_.push_back("<blockquote class=\"callout " + calloutKind(body) + "\"><p>" + renderInline(body) +
                      "</p></blockquote>");
    return true;
  }

  // A "|" row over a separator row, then every following "|" row; the separator aligns the columns.
  bool table(std::string_view t) {
    // Without a separator row below it, the line is refused here and becomes paragraph text.
    if (!(startsWith(t, "|") && i_ + 1 < lines_.size() && isTableSeparator(lines_[i_ + 1]))) return false;
    flush();
    std::vector<std::string> aligns;
    for (const auto& cell : cells(lines_[i_ + 1])) aligns.push_back(alignment(cell));
    // A row may have more cells than the separator; the extra ones get no alignment.
    auto align = [&](std::size_t k) { return k < aligns.size() ? aligns[k] : std::string(); };
    std::string html = "<table><thead><tr>";
    const auto head = cells(t);
    for (std::size_t k = 0; k < head.size(); ++k) html += "<th" + align(k) + ">" + renderInline(head[k]) + "</th>";
    html += "</tr></thead><tbody>";
    i_ += 2;
    for (; i_ < lines_.size() && startsWith(trimmedBlanks(lines_[i_]), "|"); ++i_) {
      html += "<tr>";
      const auto row = cells(lines_[i_]);
      for (std::size_t k = 0; k < row.size(); ++k) html += "<td" + align(k) + ">" + renderInline(row[k]) + "</td>";
      html += "</tr>";
    }
    blocks_.push_back(html + "</tbody></table>");
    return true;
  }

  // Items of one kind (ordered or not); an indented line that is no item continues the last one.
  bool list(std::string_view t) {
    auto first = listItem(t);
    if (!first) return false;
    flush();
    const bool ordered = first->ordered;
    std::vector<std::string> items{std::move(first->text)};
    for (++i_; i_ < lines_.size(); ++i_) {
      const std::string_view line = lines_[i_];
      const std::string_view trimmed = trimmedBlanks(line);
      auto item = listItem(trimmed);
      // The trimmed line is tested, so an indented item joins the same list as a sibling. An item
      // of the other kind ends the list without being consumed, and run() opens a new one with it.
      if (item && item->ordered == ordered) {
        items.push_back(std::move(item->text));
      } else if (!item && !trimmed.empty() && startsWith(line, "  ")) {
        items.back() += ' ';
        items.back() += trimmed;
      } else {
        break;
      }
    }
    // The numbers written in the source are not kept; an ordered list counts from 1.
    std::string html = ordered ? "<ol>" : "<ul>";
    // Rendered only now, when continuation lines have been added, so markup can cross them.
    for (const auto& item : items) html += "<li>" + renderInline(item) + "</li>";
    blocks_.push_back(html + (ordered ? "</ol>" : "</ul>"));
    return true;
  }

  std::string storage_;  // before lines_, which may view it
  const std::vector<std::string_view> lines_;
  std::vector<std::string> blocks_;
  // Trimmed views into storage_, waiting for flush().
  std::vector<std::string_view> paragraph_;
  std::size_t i_ = 0;
};

}  // namespace

std::string render(std::string_view markdown) { return BlockReader(markdown).run(); }

}  // namespace sorvex::MarkdownHTML
