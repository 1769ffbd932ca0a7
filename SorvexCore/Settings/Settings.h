#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/Platform/Date.h"
#include "SorvexCore/Foundation/JSONValue.h"
#include "SorvexCore/Settings/ConflictPolicy.h"
#include "SorvexCore/Settings/PanelSide.h"
#include "SorvexCore/Settings/PanelViewMode.h"

namespace sorvex {

// Why the settings object could not be read or written: where (a JSON path such as
// "left.activeTab") and what was wrong.
struct SettingsCodingError {
  bool encoding = false;
  std::string path;
  std::string reason;
  std::string description() const;
};

// Every setting that lasts from one launch to the next; its JSON object is the whole of
// "settings.json". A plain value: it checks no ranges, and decoding is all or nothing.
// Texts (also map keys) compare by canonical equivalence, doubles numerically (NaN equals nothing).
struct Settings {
  struct PanelSettings {
    std::vector<std::string> paths;
    std::int64_t activeTab = 0;
    SortDescriptor sort{SortKey::name, true};
    std::vector<std::string> columns{"name", "ext", "size", "date", "time"};
    std::map<std::string, double> columnWidths;
    bool showHidden = false;
    // Per tab, in tab order; absent lists mean "all neutral". Read and write them through the
    // tab accessors below, which translate and drop neutral lists.
    std::optional<std::vector<std::string>> viewModes;
    std::optional<std::vector<std::int64_t>> thumbnailSizes;
    std::optional<std::vector<bool>> previewPanes;
    std::optional<std::vector<double>> previewFractions;

    // One tab at `path`.
    explicit PanelSettings(std::string path);

    // Unknown texts read as detailed; writing only detailed modes removes the list.
    std::vector<PanelViewMode> tabViewModes() const;
    void setTabViewModes(const std::vector<PanelViewMode>& modes);
    // Other numbers read as the nearest size; writing only medium sizes removes the list.
    std::vector<ThumbnailSize> tabThumbnailSizes() const;
    void setTabThumbnailSizes(const std::vector<ThumbnailSize>& sizes);
    // Writing no shown pane removes the list.
    std::vector<bool> tabPreviewPanes() const;
    void setTabPreviewPanes(const std::vector<bool>& panes);
    // Limited to 0.15…0.85, non-finite values as 0.5; writing only 0.5 removes the list.
    std::vector<double> tabPreviewFractions() const;
    void setTabPreviewFractions(const std::vector<double>& fractions);

    // `path` places errors inside the enclosing object ("left.activeTab").
    std::expected<nlohmann::json, SettingsCodingError> toJSON(const std::string& path = {}) const;
    static std::expected<PanelSettings, SettingsCodingError> fromJSON(const nlohmann::json& node,
                                                                      const std::string& path = {});

    friend bool operator==(const PanelSettings& a, const PanelSettings& b);
  };

  struct CommandLineSettings {
    bool show = true;
    std::string mode = "shell";  // console mode: "shell" or "python"
    std::optional<std::string> pythonInterpreter;
    double consoleHeight = 160;

    std::expected<nlohmann::json, SettingsCodingError> toJSON(const std::string& path = {}) const;
    static std::expected<CommandLineSettings, SettingsCodingError> fromJSON(const nlohmann::json& node,
                                                                            const std::string& path = {});

    friend bool operator==(const CommandLineSettings& a, const CommandLineSettings& b);
  };

  // What AI agents may do. Every key is optional when read: a missing or null key takes its default.
  struct AgentSettings {
    bool enabled = true;
    bool confirmActions = true;
    bool readOnly = false;
    std::vector<std::string> excludedPaths;

    nlohmann::json toJSON() const;
    static std::expected<AgentSettings, SettingsCodingError> fromJSON(const nlohmann::json& node,
                                                                      const std::string& path = {});

    friend bool operator==(const AgentSettings& a, const AgentSettings& b);
  };

  // The size limit (bytes) that goes with cloudAutoDownload; the record never applies it.
  static constexpr std::int64_t cloudAutoDownloadLimit = 25'000'000;

  std::map<std::string, double> windowFrame;
  double dividerFraction = 0.5;
  PanelSettings left;
  PanelSettings right;
  PanelSide activeSide = PanelSide::left;
  std::string lightTheme = "Corvane Classic";
  std::string darkTheme = "Corvane Dark";
  bool followSystemAppearance = true;
  std::string keyboardProfile = "Corvane";
  bool showFunctionBar = true;
  bool showToolbar = true;
  bool showVolumeBar = true;
  bool showHidden = false;
  bool confirmTrash = true;
  ConflictPolicy defaultConflictPolicy = ConflictPolicy::ask;
  std::optional<std::string> externalEditor;
  bool quickViewFollowsCursor = true;
  std::optional<CommandLineSettings> commandLine;
  std::optional<bool> verifyCopies;
  std::optional<bool> gitStatus;
  std::optional<AgentSettings> agent;
  std::optional<Date> lastSeenCrashReport;
  std::optional<bool> cloudAutoDownload;
  std::optional<bool> previewInOtherPanel;
  std::optional<bool> functionKeysNoticeShown;
  std::optional<std::map<std::string, bool>> moduleStates;
  std::optional<std::map<std::string, std::map<std::string, JSONValue>>> modules;

  // The defaults, both panels on the current user's home folder.
  Settings();

  // Resolving accessors: an absent member reads as its default; writing always makes it present.
  bool verifyCopiesEnabled() const { return verifyCopies.value_or(false); }
  void setVerifyCopiesEnabled(bool value) { verifyCopies = value; }
  bool showGitStatus() const { return gitStatus.value_or(true); }
  void setShowGitStatus(bool value) { gitStatus = value; }
  bool cloudAutoDownloadEnabled() const { return cloudAutoDownload.value_or(true); }
  void setCloudAutoDownloadEnabled(bool value) { cloudAutoDownload = value; }
  CommandLineSettings commandLineSettings() const { return commandLine.value_or(CommandLineSettings()); }
  void setCommandLineSettings(CommandLineSettings value) { commandLine = std::move(value); }
  AgentSettings agentSettings() const { return agent.value_or(AgentSettings()); }
  void setAgentSettings(AgentSettings value) { agent = std::move(value); }

  // The JSON object of "settings.json": required members always, optional ones only when present.
  // Fails when a double is not finite.
  std::expected<nlohmann::json, SettingsCodingError> toJSON() const;
  // All or nothing: a missing required key, a wrong JSON type or an unknown enumeration text
  // anywhere fails the whole object. Unknown keys are ignored.
  static std::expected<Settings, SettingsCodingError> fromJSON(const nlohmann::json& node);

  friend bool operator==(const Settings& a, const Settings& b);

 private:
  struct Undefaulted {};
  explicit Settings(Undefaulted);
};

}  // namespace sorvex
