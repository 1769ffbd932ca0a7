#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SorvexCore/Help/HelpText.h"

// The Markdown subset of help pages as an HTML fragment: fenced code, rules, headings with ids,
// lists, pipe tables, call-outs, figures, images, links, code spans, emphasis and "[[Cmd+K]]" key
// combinations. Every text that is not markup is escaped, so raw HTML shows as text, and link and
// image targets with a scheme that could run something are written as plain text.
namespace sorvex::MarkdownHTML {

struct ListItem {
  bool ordered = false;
  std::string text;
  friend bool operator==(const ListItem&, const ListItem&) = default;
};

struct LinkParts {
  std::string text;
  std::string target;
  std::size_t next = 0;  // the index after the closing ")"
  friend bool operator==(const LinkParts&, const LinkParts&) = default;
};

// The block pass; blocks joined with "\n".
std::string render(std::string_view markdown);
// The inline pass over the text of one block.
std::string renderInline(std::string_view text);

// "&", "<" and ">" as entities; double quotes stay.
std::string escape(std::string_view text);
// escape, and double quotes as "&quot;": for attribute values.
std::string escapeAttr(std::string_view text);
// The anchor id of a heading: lower-cased letters and numbers, every other run one "-".
std::string slug(std::string_view heading);
// <span class="keys"> with one <kbd> per key of "Cmd+Shift+K".
std::string kbd(std::string_view combination);
std::vector<std::string> splitKeys(std::string_view combination);
std::string displayKey(std::string_view name);
// The cells of one table line; "|" inside code spans, key combinations and as "\|" does not split.
std::vector<std::string> cells(std::string_view line);

bool isTableSeparator(std::string_view line);
std::optional<ListItem> listItem(std::string_view trimmedLine);
// "warning", "tip" or "note".
std::string calloutKind(std::string_view body);
// The link that opens at the "[" at index `at`: its text, its target and the index after it.
std::optional<LinkParts> linkParts(const helpText::Clusters& characters, std::size_t at);

// Whether a link may lead to the target: no scheme, or http, https, mailto or help.
bool isSafeLinkTarget(std::string_view target);
// Whether an image may load the source: no scheme, or http or https.
bool isSafeImageSource(std::string_view source);

}  // namespace sorvex::MarkdownHTML
