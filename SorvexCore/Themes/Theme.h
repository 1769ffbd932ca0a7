/*
 * Describes a theme as nested plain structs, each with a static fields() that hands a visitor
 * every JSON key together with a reference to its member. Hashing, writing and reading all run
 * over that one list, so the order and the key names are stated in a single place per struct. The
 * root's list includes the sections themselves, which is how a walk over Theme reaches the nested
 * values. Equality is defaulted and does not use the lists, so a new member has to be added to its
 * struct's fields() by hand.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/Themes/HighlightStyle.h"
#include "SorvexCore/Themes/ThemeColor.h"
#include "SorvexCore/Themes/ThemeTokens.h"

namespace sorvex {

// How the file manager looks: a few identifying fields and fifteen sections. The JSON form has one
// member per field under the field's name; optional fields (std::optional) may be missing or null
// and are never written when absent. Every other member is required; unknown members are ignored.
struct Theme {
  // All six members are required in JSON. The initializer of translucency serves only a Window
  // built in code; a file that leaves the key out does not decode to false, it fails.
  struct Window {
    ThemeColor background;
    ThemeColor titleBarTint;
    ThemeColor toolbarBackground;
    ThemeColor toolbarIcon;
    ThemeColor separator;
    bool translucency = false;

    // Self is deduced as Window or const Window, so one list serves both reading, which assigns
    // through the reference, and hashing and writing, which only look. A member missing from the
    // list would still count in operator== but would be lost on a write and read back: two themes
    // could differ while their JSON is the same.
    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("background", self.background);
      visit("titleBarTint", self.titleBarTint);
      visit("toolbarBackground", self.toolbarBackground);
      visit("toolbarIcon", self.toolbarIcon);
      visit("separator", self.separator);
      visit("translucency", self.translucency);
    }
    friend bool operator==(const Window&, const Window&) = default;
  };

  struct Panel {
    ThemeColor background;
    ThemeColor alternateRowBackground;
    // The flag does not make its colour optional: alternateRowBackground must be in the file even
    // when this is false. The same goes for showGridLines and gridLines.
    bool alternateRows = false;
    ThemeColor text;
    ThemeColor dimmedText;
    ThemeColor gridLines;
    bool showGridLines = false;
    ThemeColor border;
    ThemeColor cloudBadge;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("background", self.background);
      visit("alternateRowBackground", self.alternateRowBackground);
      visit("alternateRows", self.alternateRows);
      visit("text", self.text);
      visit("dimmedText", self.dimmedText);
      visit("gridLines", self.gridLines);
      visit("showGridLines", self.showGridLines);
      visit("border", self.border);
      visit("cloudBadge", self.cloudBadge);
    }
    friend bool operator==(const Panel&, const Panel&) = default;
  };

  struct Cursor {
    ThemeColor background;
    ThemeColor text;
    ThemeColor inactiveOutline;
    // Hashed as its underlying number. The bar value is a starting point for code such as
    // schemaReference(), not a fallback for a file without the key.
    CursorStyle style = CursorStyle::bar;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("background", self.background);
      visit("text", self.text);
      visit("inactiveOutline", self.inactiveOutline);
      visit("style", self.style);
    }
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };

  struct Marking {
    ThemeColor text;
    // The one optional colour that a section holds directly. None is a value in its own right: it
    // differs from every real colour in comparison, and the key is left out when written, so it
    // comes back as none.
    std::optional<ThemeColor> background;
    ThemeColor cursorBackground;
    ThemeColor cursorText;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("text", self.text);
      visit("background", self.background);
      visit("cursorBackground", self.cursorBackground);
      visit("cursorText", self.cursorText);
    }
    friend bool operator==(const Marking&, const Marking&) = default;
  };

  // Active and inactive headers each carry a full background and text pair. Decoding does not
  // borrow one from the other, so both pairs must be given.
  struct Headers {
    ThemeColor activeBackground;
    ThemeColor activeText;
    ThemeColor inactiveBackground;
    ThemeColor inactiveText;
    ThemeColor columnBackground;
    ThemeColor columnText;
    ThemeColor columnSeparator;
    ThemeColor sortIndicator;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("activeBackground", self.activeBackground);
      visit("activeText", self.activeText);
      visit("inactiveBackground", self.inactiveBackground);
      visit("inactiveText", self.inactiveText);
      visit("columnBackground", self.columnBackground);
      visit("columnText", self.columnText);
      visit("columnSeparator", self.columnSeparator);
      visit("sortIndicator", self.sortIndicator);
    }
    friend bool operator==(const Headers&, const Headers&) = default;
  };

  // Keys such as background and text recur in several sections without clashing, because each
  // section is a JSON object of its own: infoLine.text and panel.text are separate values.
  struct InfoLine {
    ThemeColor background;
    ThemeColor text;
    ThemeColor emphasis;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("background", self.background);
      visit("text", self.text);
      visit("emphasis", self.emphasis);
    }
    friend bool operator==(const InfoLine&, const InfoLine&) = default;
  };

  // The strings passed to visit are the file format. Renaming a member is harmless as long as its
  // string stays; changing a string makes existing theme files fail on a missing key.
  struct FunctionBar {
    ThemeColor background;
    ThemeColor keyBackground;
    ThemeColor keyText;
    ThemeColor labelText;
    ThemeColor modifierTint;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("background", self.background);
      visit("keyBackground", self.keyBackground);
      visit("keyText", self.keyText);
      visit("labelText", self.labelText);
      visit("modifierTint", self.modifierTint);
    }
    friend bool operator==(const FunctionBar&, const FunctionBar&) = default;
  };

  // The selected state has its own background and text, but there is a single iconTint for both
  // states.
  struct VolumeBar {
    ThemeColor background;
    ThemeColor buttonBackground;
    ThemeColor selectedBackground;
    ThemeColor text;
    ThemeColor selectedText;
    ThemeColor iconTint;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("background", self.background);
      visit("buttonBackground", self.buttonBackground);
      visit("selectedBackground", self.selectedBackground);
      visit("text", self.text);
      visit("selectedText", self.selectedText);
      visit("iconTint", self.iconTint);
    }
    friend bool operator==(const VolumeBar&, const VolumeBar&) = default;
  };

  // Eleven fixed styles and a free list. Each fixed style must be present as an object with at
  // least bold and italic, so {"bold": false, "italic": false} is the smallest valid one and sets
  // no colour.
  struct Highlighting {
    HighlightStyle directory;
    HighlightStyle hidden;
    HighlightStyle system;
    HighlightStyle symlink;
    HighlightStyle executable;
    HighlightStyle archive;
    HighlightStyle image;
    HighlightStyle audio;
    HighlightStyle video;
    HighlightStyle document;
    HighlightStyle code;
    // Order is part of the value: the same rules in another order make an unequal theme. An empty
    // list is still written, as [], since only std::optional fields can be left out.
    std::vector<HighlightRule> custom;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("directory", self.directory);
      visit("hidden", self.hidden);
      visit("system", self.system);
      visit("symlink", self.symlink);
      visit("executable", self.executable);
      visit("archive", self.archive);
      visit("image", self.image);
      visit("audio", self.audio);
      visit("video", self.video);
      visit("document", self.document);
      visit("code", self.code);
      visit("custom", self.custom);
    }
    friend bool operator==(const Highlighting&, const Highlighting&) = default;
  };

  // These colours are stored independently of the other sections; nothing here copies accent into
  // fields such as Dialogs::controlTint.
  struct Semantic {
    ThemeColor accent;
    ThemeColor error;
    ThemeColor warning;
    ThemeColor success;
    ThemeColor progress;
    ThemeColor dropTarget;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("accent", self.accent);
      visit("error", self.error);
      visit("warning", self.warning);
      visit("success", self.success);
      visit("progress", self.progress);
      visit("dropTarget", self.dropTarget);
    }
    friend bool operator==(const Semantic&, const Semantic&) = default;
  };

  // Twelve fixed colours, with text and hex display coloured separately, and one table whose keys
  // the theme chooses.
  struct Viewer {
    ThemeColor background;
    ThemeColor text;
    ThemeColor lineNumbers;
    ThemeColor lineNumberBackground;
    ThemeColor selection;
    ThemeColor searchHit;
    ThemeColor currentLine;
    ThemeColor hexOffset;
    ThemeColor hexBytes;
    ThemeColor hexText;
    ThemeColor mediaBackground;
    ThemeColor controls;
    // Any name is accepted as a key and kept, unlike an unknown member of a section, which is
    // ignored. The table itself is required but may be empty. Its iteration order is unspecified,
    // so code that walks it must not depend on the order.
    std::unordered_map<std::string, ThemeColor> syntax;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("background", self.background);
      visit("text", self.text);
      visit("lineNumbers", self.lineNumbers);
      visit("lineNumberBackground", self.lineNumberBackground);
      visit("selection", self.selection);
      visit("searchHit", self.searchHit);
      visit("currentLine", self.currentLine);
      visit("hexOffset", self.hexOffset);
      visit("hexBytes", self.hexBytes);
      visit("hexText", self.hexText);
      visit("mediaBackground", self.mediaBackground);
      visit("controls", self.controls);
      visit("syntax", self.syntax);
    }
    friend bool operator==(const Viewer&, const Viewer&) = default;
  };

  // Nine required colours. The default button has its own text colour, so changing defaultButton
  // alone can leave its label hard to read.
  struct Dialogs {
    ThemeColor background;
    ThemeColor text;
    ThemeColor secondaryText;
    ThemeColor controlTint;
    ThemeColor defaultButton;
    ThemeColor defaultButtonText;
    ThemeColor fieldBackground;
    ThemeColor fieldBorder;
    ThemeColor focusRing;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("background", self.background);
      visit("text", self.text);
      visit("secondaryText", self.secondaryText);
      visit("controlTint", self.controlTint);
      visit("defaultButton", self.defaultButton);
      visit("defaultButtonText", self.defaultButtonText);
      visit("fieldBackground", self.fieldBackground);
      visit("fieldBorder", self.fieldBorder);
      visit("focusRing", self.focusRing);
    }
    friend bool operator==(const Dialogs&, const Dialogs&) = default;
  };

  struct Typography {
    // No value and an empty string are different: the first leaves the key out when written, the
    // second writes "". The two also compare as unequal.
    std::optional<std::string> uiFont;
    std::optional<std::string> listFont;
    bool monospacedList = false;
    // Stays 0 in a default-built Theme, as do the sizes in Metrics and Icons. Code that needs
    // usable numbers without a file should start from schemaReference(), which gives 12 here.
    double baseSize = 0;
    FontWeightToken directoryWeight = FontWeightToken::regular;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("uiFont", self.uiFont);
      visit("listFont", self.listFont);
      visit("monospacedList", self.monospacedList);
      visit("baseSize", self.baseSize);
      visit("directoryWeight", self.directoryWeight);
    }
    friend bool operator==(const Typography&, const Typography&) = default;
  };

  struct Metrics {
    // Independent of the numbers below: setting a density does not change rowHeight or
    // columnPadding, so a theme has to give values that fit together.
    Density density = Density::compact;
    // The reference theme uses 19 for the row height, 6 for the column padding, 3 for the corner
    // radius and 1 for the separator thickness.
    double rowHeight = 0;
    double columnPadding = 0;
    double cornerRadius = 0;
    double separatorThickness = 0;
    bool panelFrame = false;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("density", self.density);
      visit("rowHeight", self.rowHeight);
      visit("columnPadding", self.columnPadding);
      visit("cornerRadius", self.cornerRadius);
      visit("separatorThickness", self.separatorThickness);
      visit("panelFrame", self.panelFrame);
    }
    friend bool operator==(const Metrics&, const Metrics&) = default;
  };

  // The reference theme changes only size, to 14; set and tint keep the initial values given here.
  struct Icons {
    IconSet set = IconSet::glyph;
    double size = 0;
    IconTint tint = IconTint::foreground;

    template <class Self, class Visit>
    static void fields(Self& self, Visit&& visit) {
      visit("set", self.set);
      visit("size", self.size);
      visit("tint", self.tint);
    }
    friend bool operator==(const Icons&, const Icons&) = default;
  };

  std::string name;
  std::string author;
  // Kept as text and compared as text, so "1.1" and "1.10" are different versions.
  std::string version;
  ThemeAppearance appearance = ThemeAppearance::light;
  // Only carried along: decoding a Theme does not look up the named parent. A theme that inherits
  // must therefore have its missing required members filled in before its JSON is decoded here.
  std::optional<std::string> inherits;
  bool allowsSystemAccent = false;
  // Sections are held by value, so copying a Theme copies all of them, including the custom rules
  // and the syntax table, and a changed copy leaves the source untouched.
  Window window;
  Panel panel;
  Cursor cursor;
  Marking marking;
  Headers headers;
  InfoLine infoLine;
  FunctionBar functionBar;
  VolumeBar volumeBar;
  Highlighting highlighting;
  Semantic semantic;
  Viewer viewer;
  Dialogs dialogs;
  Typography typography;
  Metrics metrics;
  Icons icons;

  // Root fields, then the sections, in declaration order: the order of decoding and hashing.
  template <class Self, class Visit>
  static void fields(Self& self, Visit&& visit) {
    // Decoding stops at the first failure, so this order decides which one is reported: with both
    // name and window missing, the error is about name.
    visit("name", self.name);
    visit("author", self.author);
    visit("version", self.version);
    visit("appearance", self.appearance);
    visit("inherits", self.inherits);
    visit("allowsSystemAccent", self.allowsSystemAccent);
    // A section is visited as one field under one key. The visitor gets the whole struct and
    // reaches its members through the functions declared for that section below.
    visit("window", self.window);
    visit("panel", self.panel);
    visit("cursor", self.cursor);
    visit("marking", self.marking);
    visit("headers", self.headers);
    visit("infoLine", self.infoLine);
    visit("functionBar", self.functionBar);
    visit("volumeBar", self.volumeBar);
    visit("highlighting", self.highlighting);
    visit("semantic", self.semantic);
    visit("viewer", self.viewer);
    visit("dialogs", self.dialogs);
    visit("typography", self.typography);
    visit("metrics", self.metrics);
    visit("icons", self.icons);
  }
  friend bool operator==(const Theme&, const Theme&) = default;

  // Every required field filled (texts empty, colours opaque black, sizes of a plain list), every
  // optional one absent: the shape the loader derives its required key paths from, and the theme of
  // last resort.
  static const Theme& schemaReference();
};

// These are free functions in sorvex, so that nlohmann::json finds the conversions through
// argument-dependent lookup, for the nested types too.
#define SORVEX_THEME_SECTION(Type)                       \
  std::size_t hashValue(const Type& value);              \
  void to_json(nlohmann::json& node, const Type& value); \
  void from_json(const nlohmann::json& node, Type& value);

// A new section needs a line here and a matching one in Theme.cpp, besides its member and its
// entry in Theme::fields().
SORVEX_THEME_SECTION(Theme)
SORVEX_THEME_SECTION(Theme::Window)
SORVEX_THEME_SECTION(Theme::Panel)
SORVEX_THEME_SECTION(Theme::Cursor)
SORVEX_THEME_SECTION(Theme::Marking)
SORVEX_THEME_SECTION(Theme::Headers)
SORVEX_THEME_SECTION(Theme::InfoLine)
SORVEX_THEME_SECTION(Theme::FunctionBar)
SORVEX_THEME_SECTION(Theme::VolumeBar)
SORVEX_THEME_SECTION(Theme::Highlighting)
SORVEX_THEME_SECTION(Theme::Semantic)
SORVEX_THEME_SECTION(Theme::Viewer)
SORVEX_THEME_SECTION(Theme::Dialogs)
SORVEX_THEME_SECTION(Theme::Typography)
SORVEX_THEME_SECTION(Theme::Metrics)
SORVEX_THEME_SECTION(Theme::Icons)
#undef SORVEX_THEME_SECTION

}  // namespace sorvex

// Lets a Theme be a key in unordered containers together with operator==. The result rests on
// std::hash of strings, which is only guaranteed to repeat within one run of the program, so it
// must not be stored in a file.
template <>
struct std::hash<sorvex::Theme> {
  std::size_t operator()(const sorvex::Theme& theme) const { return sorvex::hashValue(theme); }
};
