#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Agent/AgentFence.h"
#include "SorvexCore/Agent/AgentHost.h"
#include "SorvexCore/Scripting/ScriptEntry.h"
#include "SorvexCore/Settings/AgentPolicy.h"

namespace sorvex {

// The folder a panel lists, judged by the fence where its path leads now (links resolved), and
// watched from then on. Taken before the host is asked what the panel holds and checked after the
// answer is made of it, it tells that what the host said of the folder was said while the folder
// lay outside the hidden ones: a folder moved into one and back meanwhile is seen. What names an
// item (an entry, the cursor, a marked path) is read again from the folder judged, so a name the
// host kept from earlier is told only while it is there. With nothing hidden it judges nothing.
class AgentPanelFolder {
 public:
  AgentPanelFolder(const AgentPanelSnapshot& panel, const AgentPolicy& policy);
  AgentPanelFolder(AgentPanelFolder&&) noexcept;
  ~AgentPanelFolder();

  // Whether the folder was not admitted, or was no longer the one the panel lists, when judged.
  bool showsHidden() const { return showsHidden_; }
  // The panel's path, as judged.
  const std::string& cwd() const { return shownCwd_; }
  // Whether a later view of the panel still lists the folder judged: its path and, when the host
  // tells it, the folder's identity.
  bool lists(const std::string& cwd, const std::optional<FileIdentity>& folder = std::nullopt) const;
  bool lists(const AgentPanelSnapshot& panel) const { return lists(panel.cwd, panel.folder); }

  // The entries as they are now, read through the fence from the folder judged: a name gone since
  // is left out, and so is a mount the fence refuses (a hidden file bound over a visible name); the
  // kind, size and date shown are the ones read now. A link's are the host's, which tell where it
  // leads, when the fence admits where it leads; any other link shows itself, a link to nothing.
  // None when the folder cannot be read.
  std::optional<std::vector<ScriptEntry>> entriesAsTheyAre(const std::vector<ScriptEntry>& entries,
                                                           bool isVirtual) const;
  // An item's status read now: from the folder judged for one of its names, from where the fence
  // finds it, judged there, for one that lies elsewhere (a panel may list items of other folders).
  std::expected<FileStatus, int> statusNow(const std::string& path) const;
  bool isThereNow(const std::string& path) const;
  // Whether what the host says of the item at `path`, where it is a link, may be shown: what the
  // link leads to is there and admitted (AgentFence::linkTarget). Always where nothing is judged.
  bool leadsToShownTarget(const std::string& path) const;
  // statusNow, but for a link what it leads to where that may be shown (a link to nothing else).
  std::expected<FileStatus, int> shownStatus(const std::string& path) const;
  // Whether a path the panel shows lies in a hidden folder, by its text or by where the folder
  // really is.
  bool hides(const std::string& path) const;

  // Whether the folder stood where it was judged all the while since, unmoved: asked after the
  // answer is made, so that nothing in it was read while the folder lay in a hidden one.
  bool stillStands() const;

 private:
  AgentPolicy policy_;
  bool showsHidden_ = false;
  std::string shownCwd_;
  std::string cwd_;
  std::string real_;
  std::optional<FileIdentity> identity_;
  // Where folders are hidden: the fence, the folder as it judged it, opened, and the watch. The
  // reader holds the fence and the folder where they lie, moved or not.
  std::unique_ptr<AgentFence> fence_;
  std::optional<ResolvedPath> place_;
  std::unique_ptr<OpenFolder> folder_;
  std::unique_ptr<DirectoryReader> reader_;
  MoveWatch watch_;
};

}  // namespace sorvex
