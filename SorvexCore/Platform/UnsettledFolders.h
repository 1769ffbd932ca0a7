#pragma once

#include <filesystem>
#include <vector>

#include "SorvexCore/Platform/OwnerMark.h"

namespace sorvex {

// The folders where a process leaves items under hidden names that a kill would strand (a
// replacement being built, a copy being checked, an old item set aside): a file per process in
// "Unsettled" of the support folder, named by its OwnerMark, one path after another, each ended by
// a NUL (a name may hold any other byte). A process that ends in the middle leaves its list, and
// the next start settles those folders once the maker has ended.
struct UnsettledFolders {
  std::filesystem::path file;
  OwnerMark maker;
  std::vector<std::filesystem::path> folders;

  // Adds `folder` to this process's list, once per process, before anything is left there. A list
  // that cannot be written is no failure: the next run that leaves something there settles it too.
  static void note(const std::filesystem::path& folder);
  // The lists of processes that have ended.
  static std::vector<UnsettledFolders> ofEndedMakers();
  // Drops a list once its folders were settled.
  void drop() const;
};

}  // namespace sorvex
