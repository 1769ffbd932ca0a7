#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Platform/JudgedPlaces.h"
#include "SorvexCore/Scripting/ScriptHostError.h"
#include "SorvexCore/Scripting/ScriptPanelSide.h"
#include "SorvexCore/Scripting/ScriptPanelState.h"

namespace sorvex {

// How scripts and agents act on the hosting application; the application implements it, the core
// only calls it. Every operation completes exactly once, possibly much later (after a dialog), on
// the main queue. The operations that act on paths take what the caller judged those paths to be
// (`judged`, held by an agent's call; see AgentHost); a script's judge nothing.
class ScriptHost {
 public:
  template <class T>
  using Completion = std::function<void(std::expected<T, ScriptHostError>)>;
  using Done = Completion<void>;

  virtual ~ScriptHost() = default;

  virtual void panelState(ScriptPanelSide side, Completion<ScriptPanelState> completion) = 0;
  // A file path opens its folder with the cursor on the file; an archive is entered like a folder.
  virtual void changeDirectory(ScriptPanelSide side, std::string path, JudgedPlaces judged, Done completion) = 0;
  // Only items listed in the panel are marked (flag true) or unmarked.
  virtual void mark(ScriptPanelSide side, std::vector<std::string> paths, bool flag, Done completion) = 0;
  virtual void refreshPanel(ScriptPanelSide side, Done completion) = 0;
  // The user confirms in the dialog; no destination means the other panel's folder. Completes
  // after the operation, or with an error when the user cancels.
  virtual void copyFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                         Done completion) = 0;
  virtual void moveFiles(std::vector<std::string> paths, std::optional<std::string> to, JudgedPlaces judged,
                         Done completion) = 0;
  virtual void trashFiles(std::vector<std::string> paths, JudgedPlaces judged, Done completion) = 0;
  // A bare new name; completes with the renamed item's path.
  virtual void renameFile(std::string path, std::string newName, JudgedPlaces judged,
                          Completion<std::string> completion) = 0;
  virtual void openFile(std::string path, JudgedPlaces judged, Done completion) = 0;
  virtual void viewFile(std::string path, JudgedPlaces judged, Done completion) = 0;
  // Completes with the archive's path, the format's extension added when missing.
  virtual void packArchive(std::vector<std::string> paths, std::string archive, std::string format,
                           JudgedPlaces judged, Completion<std::string> completion) = 0;
  virtual void share(std::vector<std::string> paths, JudgedPlaces judged, Done completion) = 0;
  // None when the user cancelled.
  virtual void ask(std::string prompt, std::string defaultValue, Completion<std::optional<std::string>> completion) = 0;
  virtual void notify(std::string text, Done completion) = 0;
};

}  // namespace sorvex
