/*
 * Builds the HTML a help page is shown as. renderHTML() makes the whole document: it puts the
 * style sheet from css() into the head, then an optional banner, then the fragment from
 * renderBody(). renderBody() converts the Markdown, adds the shortcut tables when the page is the
 * shortcuts page, and finds the page's neighbours in the merged list for the pager. Titles, font
 * names and the texts of the shortcuts callback are escaped for the place they land in, so new
 * markup here has to choose between escape(), escapeAttr() and cssString().
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Help/HelpLibrary.h"
#include "SorvexCore/Help/MarkdownHTML.h"
#include "SorvexCore/Themes/Theme.h"

namespace sorvex {
namespace {

using MarkdownHTML::escape;
using MarkdownHTML::escapeAttr;

// Scripts, frames, forms and plugins stay off even if markup ever slipped through; styles are
// the document's own, images are the pages' own or from the web.
constexpr std::string_view kContentPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' file: http: https:; "
    "form-action 'none'; base-uri 'none'";

// A channel times 255, truncated toward zero (non-finite values read as 0).
long long channel(double value) {
  const double scaled = value * 255;
  // Tested first because std::clamp passes a NaN through, and casting that to an integer is
  // undefined.
  if (!std::isfinite(scaled)) return 0;
  // The clamp keeps the value inside the range of long long, where the cast is defined. 0.5 scales
  // to 127.5 and gives 127; a channel above 1 is not cut to 255.
  return static_cast<long long>(std::clamp(scaled, -1e15, 1e15));
}

// Opaque colours become hex text, others rgba() with two decimals of alpha: red 1, green 0.5, blue
// 0, alpha 0.25 gives "rgba(255,127,0,0.25)". A NaN alpha fails the first test and is written as
// 0.00.
std::string colour(const ThemeColor& c) {
  if (c.alpha >= 1) return c.hexString();
  char alpha[64];
  std::snprintf(alpha, sizeof alpha, "%.2f", std::isfinite(c.alpha) ? c.alpha : 0.0);
  return "rgba(" + std::to_string(channel(c.red)) + "," + std::to_string(channel(c.green)) + "," +
         std::to_string(channel(c.blue)) + "," + alpha + ")";
}

// Moves each channel from the background towards c by the fraction f: a background of 1 and a
// channel of 0 with f 0.1 give 0.9. The result is opaque, and c's own alpha is not used.
std::string mixed(const ThemeColor& background, const ThemeColor& c, double f) {
  const ThemeColor mix{background.red + f * (c.red - background.red),
                       background.green + f * (c.green - background.green),
                       background.blue + f * (c.blue - background.blue), 1};
  return mix.hexString();
}

// A font name as a CSS string: it cannot end the string, the rule or the style element.
std::string cssString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '<' || c == '>' || c < 0x20 || c == 0x7F) {
      char hex[8];
      // A hex escape, "\3C " for "<". The space ends the escape, so a following "A" is not read as
      // a further digit. The longest form is four characters and fits the buffer.
      std::snprintf(hex, sizeof hex, "\\%X ", c);
      out += hex;
    } else {
      // Bytes from 0x80 up land here unchanged, which keeps UTF-8 sequences whole.
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

std::string HelpLibrary::css(const Theme& theme) {
  const std::string S = theme.appearance == ThemeAppearance::dark ? "dark" : "light";
  const auto C = [](const ThemeColor& c) { return colour(c); };
  // Tints are computed against the dialog background, so a callout gets an opaque colour. With f
  // at 0.1 it is nine parts background to one part colour.
  const auto M = [&](const ThemeColor& c, double f) { return mixed(theme.dialogs.background, c, f); };
  // At least 3, so a theme with square corners still gets slightly rounded keys and code. R2, for
  // the larger boxes, is two more: a cornerRadius of 0 gives 3 and 5.
  const double r = std::max(theme.metrics.cornerRadius, 3.0);
  // One more than the theme's base size and at least 13: a base of 11 gives 13, a base of 14 gives
  // 15. The other rules size their text in em, so they scale with this number.
  const std::string F = JSONWriter::doubleText(std::max(theme.typography.baseSize + 1, 13.0));
  const std::string R = JSONWriter::doubleText(r);
  const std::string R2 = JSONWriter::doubleText(r + 2);
  // Carries its own comma so that it can stand before the fallback fonts, or vanish when the theme
  // names no font.
  const std::string P = theme.typography.uiFont ? cssString(*theme.typography.uiFont) + ", " : "";
  const std::string separator = C(theme.window.separator);
  const std::string secondary = C(theme.dialogs.secondaryText);
  // One rule per entry, and the order counts: figure's own margin replaces the one from the shared
  // "p, ul, ol" rule because it comes later with equal weight.
  const std::vector<std::string> lines{
      ":root { color-scheme: " + S + "; }",
      "* { box-sizing: border-box; }",
      "html, body { margin: 0; padding: 0; background: " + C(theme.dialogs.background) +
          "; color: " + C(theme.dialogs.text) + "; }",
      "body { font: " + F + "px/1.55 " + P +
          "-apple-system, \"SF Pro Text\", \"Helvetica Neue\", sans-serif; -webkit-font-smoothing: antialiased; }",
      "main { max-width: 820px; padding: 22px 34px 40px; margin: 0 auto; }",
      "header .section { color: " + secondary +
          "; font-size: 0.82em; font-weight: 600; letter-spacing: 0.06em; text-transform: uppercase; }",
      "h1 { font-size: 1.85em; line-height: 1.2; margin: 0.15em 0 0.7em; padding-bottom: 0.35em; "
      "border-bottom: 2px solid " + C(theme.headers.activeBackground) + "; }",
      "h2 { font-size: 1.3em; margin: 1.6em 0 0.5em; }",
      "h3 { font-size: 1.1em; margin: 1.3em 0 0.4em; }",
      "h4 { font-size: 1em; margin: 1.1em 0 0.3em; color: " + secondary + "; }",
      "p, ul, ol, table, pre, blockquote, figure { margin: 0 0 0.9em; }",
      "ul, ol { padding-left: 1.4em; }",
      "li { margin: 0.2em 0; }",
      "a { color: " + C(theme.semantic.accent) + "; text-decoration: none; }",
      "a:hover { text-decoration: underline; }",
      "a.external::after { content: \" ↗\"; font-size: 0.8em; }",
      "strong { font-weight: 600; }",
      "code { font: 0.9em ui-monospace, \"SF Mono\", Menlo, monospace; background: " + C(theme.panel.background) +
          "; border: 1px solid " + separator + "; border-radius: " + R + "px; padding: 0.05em 0.3em; }",
      "pre { background: " + C(theme.panel.background) + "; color: " + C(theme.panel.text) +
          "; border: 1px solid " + separator + "; border-radius: " + R2 + "px; padding: 10px 14px; overflow-x: auto; }",
      "pre code { background: none; border: none; padding: 0; font-size: 0.88em; line-height: 1.5; }",
      "figure { margin: 1em 0 1.2em; }",
      "img { max-width: 100%; height: auto; border: 1px solid " + separator + "; border-radius: " + R2 +
          "px; display: block; }",
      "figcaption { color: " + secondary + "; font-size: 0.85em; margin-top: 0.4em; }",
      "table { border-collapse: collapse; width: 100%; font-size: 0.95em; }",
      "th, td { text-align: left; padding: 5px 10px; border-bottom: 1px solid " + separator +
          "; vertical-align: top; }",
      "th { background: " + C(theme.headers.columnBackground) + "; color: " + C(theme.headers.columnText) +
          "; font-weight: 600; }",
      "blockquote.callout { padding: 9px 14px; border-left: 4px solid " + C(theme.semantic.accent) +
          "; background: " + M(theme.semantic.accent, 0.1) + "; border-radius: 0 " + R2 + "px " + R2 + "px 0; }",
      "blockquote.callout.tip { border-left-color: " + C(theme.semantic.success) + "; background: " +
          M(theme.semantic.success, 0.1) + "; }",
      "blockquote.callout.warning { border-left-color: " + C(theme.semantic.warning) + "; background: " +
          M(theme.semantic.warning, 0.13) + "; }",
      "blockquote.callout p { margin: 0; }",
      "hr { border: none; border-top: 1px solid " + separator + "; margin: 1.5em 0; }",
      ".keys { white-space: nowrap; }",
      ".plus { color: " + secondary + "; padding: 0 1px; }",
      "kbd { display: inline-block; min-width: 1.5em; text-align: center; font: 600 0.82em -apple-system, "
      "\"SF Pro Text\", sans-serif; padding: 0.08em 0.45em; border-radius: " + R + "px; background: " +
          C(theme.functionBar.keyBackground) + "; color: " + C(theme.functionBar.keyText) + "; border: 1px solid " +
          separator + "; box-shadow: 0 1px 0 " + separator + "; }",
      ".or { color: " + secondary + "; font-size: 0.85em; }",
      ".profile { color: " + secondary + "; }",
      "nav.pager { display: flex; justify-content: space-between; margin-top: 2.5em; padding-top: 1em; "
      "border-top: 1px solid " + separator + "; font-size: 0.95em; }",
      "::selection { background: " + C(theme.viewer.selection) + "; }",
      "mark { background: " + C(theme.viewer.searchHit) + "; color: inherit; border-radius: 2px; }",
  };
  std::string sheet;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) sheet += '\n';
    sheet += lines[i];
  }
  return sheet;
}

std::string HelpLibrary::renderBody(const HelpPage& page) const {
  std::string html = "<header><div class=\"section\">" + escape(page.section) + "</div><h1>" + escape(page.title) +
                     "</h1></header>\n" + MarkdownHTML::render(page.body);

  // Without the callback the page still renders, just without its tables.
  if (page.id == shortcutsPageID && shortcutsProvider) {
    const HelpShortcuts shortcuts = shortcutsProvider();
    html += "\n<p class=\"profile\">Active keyboard profile: <strong>" + escape(shortcuts.profileName) +
            "</strong></p>";
    for (const auto& group : shortcuts.groups) {
      // A category without rows would leave a heading over an empty table.
      if (group.rows.empty()) continue;
      // The id comes from the same slug() as the ids of Markdown headings, so "#" links reach both
      // kinds alike.
      html += "\n<h2 id=\"" + MarkdownHTML::slug(group.category) + "\">" + escape(group.category) +
              "</h2><table class=\"shortcuts\"><thead><tr><th>Command</th><th>Keys</th></tr></thead><tbody>";
      for (const auto& row : group.rows) {
        std::string keys;
        std::string_view rest = row.keys;
        // Splits the alternatives at line feeds. On the last piece find() gives npos and substr()
        // takes the whole rest, so it is written before the loop ends. Empty pieces are dropped,
        // so a doubled line feed still shows a single "or".
        while (true) {
          const std::size_t feed = rest.find('\n');
          const std::string_view piece = rest.substr(0, feed);
          if (!piece.empty()) {
            if (!keys.empty()) keys += " <span class=\"or\">or</span> ";
            keys += MarkdownHTML::kbd(piece);
          }
          if (feed == std::string_view::npos) break;
          rest.remove_prefix(feed + 1);
        }
        html += "<tr><td>" + escape(row.title) + "</td><td>" + keys + "</td></tr>";
      }
      html += "</tbody></table>";
    }
  }

  // Holding the shared pointer keeps the list alive while references into it are used below, even
  // if another thread has a new list merged meanwhile.
  const auto all = merged();
  const auto& pages = all->pages;
  // Compared by id because the page passed in may be a copy. A page that is not in the list gets
  // no pager.
  const auto found =
      std::find_if(pages.begin(), pages.end(), [&](const HelpPage& other) { return other.id == page.id; });
  if (found != pages.end()) {
    html += "\n<nav class=\"pager\">";
    // The pager spreads its children to both ends, so an empty span holds the left place on the
    // first page; without it the lone next link would sit on the left.
    if (found == pages.begin()) {
      html += "<span></span>";
    } else {
      const HelpPage& previous = *(found - 1);
      html += "<a class=\"prev\" href=\"help:" + escapeAttr(previous.id) + "\">← " + escape(previous.title) + "</a>";
    }
    // The last page needs no such filler, since a single child already sits on the left.
    if (found + 1 != pages.end()) {
      const HelpPage& next = *(found + 1);
      html += "<a class=\"next\" href=\"help:" + escapeAttr(next.id) + "\">" + escape(next.title) + " →</a>";
    }
    html += "</nav>";
  }
  return html;
}

std::string HelpLibrary::renderHTML(const HelpPage& page, const Theme& theme, const std::optional<Banner>& banner) const {
  // The same choice css() makes for ":root"; the two have to agree.
  const std::string scheme = theme.appearance == ThemeAppearance::dark ? "dark" : "light";
  // The policy is put in unescaped, which works as long as it holds only single quotes. It stands
  // before the style element because a policy in a meta element governs only what follows it.
  std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
                     "content=\"" + std::string(kContentPolicy) + "\"><meta name=\"color-scheme\" content=\"" + scheme +
                     "\">\n<title>" + escape(page.title) + "</title>\n<style>" + css(theme) +
                     "</style></head>\n<body><main>\n";
  // Placed ahead of renderBody(), so it shows above the page's header. Its class names pick the
  // warning callout rules from css().
  if (banner) {
    html += "<blockquote class=\"callout warning module-banner\"><p>" + escape(banner->text) + " <a href=\"" +
            escapeAttr(banner->href) + "\">" + escape(banner->actionTitle) + "</a></p></blockquote>\n";
  }
  return html + renderBody(page) + "\n</main></body></html>";
}

}  // namespace sorvex
