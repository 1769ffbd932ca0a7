#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"

namespace sorvex {

// Why a provider could not list a location; the text is what the panel shows.
struct PanelContentError {
  std::string message;
  const std::string& description() const { return message; }
  friend bool operator==(const PanelContentError&, const PanelContentError&) = default;
};

// Virtual panel content, such as the inside of an archive, served by the hosting application or a
// module at locations that are not ordinary folders. Panels ask the providers of
// `PanelModel::contentProviders` in list order; the first whose `handles` is true is in charge.
// Everything but `items` is called on the main queue.
class PanelContentProvider {
 public:
  virtual ~PanelContentProvider() = default;

  // Whether this provider serves the location. Asked often (before every listing, for the path
  // shown, before going up): keep it cheap and free of side effects.
  virtual bool handles(const std::filesystem::path& location) = 0;
  // Where opening the item leads (for example into an archive file); none when not this provider's.
  virtual std::optional<std::filesystem::path> location(const FileItem& item) = 0;
  // The content of a served location. Called off the main queue ("sorvex.panel.provider"), possibly
  // for several locations at once.
  virtual std::expected<std::vector<FileItem>, PanelContentError> items(const std::filesystem::path& location) = 0;
  // One level up: another served location or an ordinary folder.
  virtual std::filesystem::path parentLocation(const std::filesystem::path& location) = 0;
  // The location's entry name in its parent; going up puts the cursor on it.
  virtual std::string name(const std::filesystem::path& location) = 0;
  // The top of the content: going to the root opens it, and a tab is saved with it.
  virtual std::filesystem::path root(const std::filesystem::path& location) = 0;
  // The path text a panel shows for the location.
  virtual std::string displayPath(const std::filesystem::path& location) = 0;
  // The short label of this kind of content.
  virtual std::string badge() const { return "archive"; }
};

}  // namespace sorvex
