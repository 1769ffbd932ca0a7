/*
 * Gives the panel tests their common parts: builders that make FileItem values from plain names, a
 * recorder of posted changes, and a base fixture that resets shared state. Tests build items with
 * entry and folder, put them on a panel, and compare the outcome by names or by the recorded
 * changes. The panel settings are static, so a value one test sets would reach the next without
 * the reset in TearDown.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SorvexCore/Panels/PanelModel.h"
#include "SorvexCore/Platform/Clock.h"
#include "Support/PanelModelAccess.h"

namespace sorvex::panels_test {

namespace fs = std::filesystem;
using Access = testing::PanelModelAccess;
using Change = PanelModel::Change;

inline const fs::path kFolder = "/data/work";
inline constexpr SortDescriptor kByName{SortKey::name, true};

// The last dot splits the name unless it is the first character: .hidden.txt gives .hidden and
// txt, while .config stays whole with no extension. Name, base name and extension replace whatever
// fields brings, but a url given there is kept.
inline FileItem entry(std::string name, FileItem::Fields fields = {}) {
  fields.name = name;
  if (fields.url.empty()) fields.url = kFolder / name;
  const auto dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  fields.baseName = hasExtension ? name.substr(0, dot) : name;
  fields.ext = hasExtension ? name.substr(dot + 1) : "";
  return FileItem(std::move(fields));
}

// Overwrites the kind, so a package that needs another kind is built with entry instead.
inline FileItem folder(std::string name, FileItem::Fields fields = {}) {
  fields.isDirectory = true;
  fields.kind = FileKind::directory;
  return entry(std::move(name), std::move(fields));
}

inline FileItem parentEntry() { return FileItem::parent(kFolder); }

// "..", three folders (one tagged), a package, files of several kinds, two of them hidden and one
// tagged.
inline std::vector<FileItem> fixtureItems() {
  return {
      FileItem::parent(kFolder),
      folder("Docs"),
      folder("photos.old", {.tags = {"Work"}}),
      folder("src"),
      entry("App.app", {.kind = FileKind::executable, .isDirectory = true, .isPackage = true, .size = 4096}),
      entry("a.png", {.kind = FileKind::image, .size = 10}),
      entry("A.TXT", {.kind = FileKind::text, .size = 20, .tags = {"work"}}),
      entry("notes.txt", {.kind = FileKind::text, .size = 30}),
      entry(".hidden.txt", {.kind = FileKind::text, .isHidden = true, .size = 40}),
      entry(".config", {.isHidden = true, .size = 50}),
  };
}

inline std::vector<std::string> names(const std::vector<FileItem>& items) {
  std::vector<std::string> result;
  for (const FileItem& item : items) result.push_back(item.name());
  return result;
}

// Every change a panel posts, in order.
struct Recorder {
  // Declared before the token, so the list exists by the time the observer is registered and can
  // write to it.
  std::vector<Change> changes;
  PanelModel::ObserverToken token;
  explicit Recorder(PanelModel& panel)
      : token(panel.addObserver([this](PanelModel&, Change change) { changes.push_back(change); })) {}
  // Leaves the list empty, so each call returns just the changes posted since the one before.
  std::vector<Change> take() { return std::exchange(changes, {}); }
};

// Restores the class-wide settings and the process clock after each test.
class PanelTest : public ::testing::Test {
 protected:
  // A fixture that overrides this must still call it, as ListingTest does, or its listing function
  // and clock stay in place for later tests.
  void TearDown() override {
    PanelModel::streamingGrace = 0.06;
    PanelModel::streamingFlushInterval = 0.08;
    PanelModel::listingFunction = PanelModel::defaultListingFunction();
    PanelModel::gitStatusEnabled = true;
    PanelModel::gitStatusAvailable = false;
    PanelModel::readsTags = true;
    PanelModel::readsCloudState = true;
    PanelModel::contentProviders.clear();
    PanelModel::viewModesAvailable = false;
    PanelModel::previewPaneAvailable = false;
    Clock::setShared(nullptr);
  }

  static std::shared_ptr<PanelModel> panelWith(std::vector<FileItem> items, bool showHidden = false,
                                               SortDescriptor sort = kByName) {
    auto panel = PanelModel::make(kFolder, sort, showHidden);
    Access::show(*panel, std::move(items));
    return panel;
  }
};

}  // namespace sorvex::panels_test
