#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvex {

// One help page: its front matter fields and its Markdown body.
struct HelpPage {
  std::string id;        // links to the page are "help:" + id
  std::string title;
  std::string section;   // the section the page is listed under
  std::int64_t order = 100;  // position inside the section, smaller first
  std::vector<std::string> elements;  // interface elements the page explains
  std::vector<std::string> commands;  // command ids the page explains
  std::vector<std::string> keywords;  // extra words for help search
  std::string body;      // Markdown, without the front matter
  std::optional<std::string> module;  // the module the page belongs to ("plugin.<id>" for plugins)

  HelpPage() = default;
  HelpPage(std::string id, std::string title, std::string section, std::int64_t order, std::vector<std::string> elements,
           std::vector<std::string> commands, std::vector<std::string> keywords, std::string body,
           std::optional<std::string> module = std::nullopt)
      : id(std::move(id)),
        title(std::move(title)),
        section(std::move(section)),
        order(order),
        elements(std::move(elements)),
        commands(std::move(commands)),
        keywords(std::move(keywords)),
        body(std::move(body)),
        module(std::move(module)) {}

  // "images/…" for every "](images/…)" in the body, in order.
  std::vector<std::string> imageReferences() const;
  // The page id of every "](help:id)" or "](help:id#anchor)" in the body, in order.
  std::vector<std::string> helpLinks() const;

  friend bool operator==(const HelpPage&, const HelpPage&) = default;
  std::size_t hash() const;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::HelpPage> {
  std::size_t operator()(const sorvex::HelpPage& page) const { return page.hash(); }
};
