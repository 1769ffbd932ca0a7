#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorvex {

// One panel destination: the folder to show, the item to put the cursor on, and whether it asks
// for a new tab.
struct OpenTarget {
  std::filesystem::path directory;
  std::optional<std::string> cursorOn;
  bool newTab = false;

  bool operator==(const OpenTarget&) const = default;
};

// Turns files and folders the application was asked to open into panel destinations.
struct OpenTargets {
  struct Item {
    std::filesystem::path url;
    bool isDirectory = false;
  };

  // A folder opens as itself, a file opens its folder with the cursor on it; items of one folder
  // share one destination (the cursor on the first file named). Destinations come in the order
  // their folders first occur; every one after the first asks for a new tab. Pure: the file
  // system is not asked, the folder flags are trusted.
  static std::vector<OpenTarget> plan(const std::vector<Item>& items);
};

}  // namespace sorvex
