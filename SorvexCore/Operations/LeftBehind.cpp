/*
 * Clears a folder's hidden leftovers by reading the maker out of each name and acting only when
 * that maker is dead.
 */
#include "SorvexCore/Operations/LeftBehind.h"

#include "SorvexCore/Platform/AsideName.h"
#include "SorvexCore/Platform/HiddenTemporaryName.h"
#include "SorvexCore/Platform/UnsettledFolders.h"

namespace sorvex {

void LeftBehind::settle(FileManager& files, const OpenFolder& folder) {
  auto names = files.contents(folder);
  if (!names) return;
  for (const auto& name : *names) {
    const Place item{folder, name};
    if (auto aside = Aside::of(name)) {
      if (aside->owner.liveness() != OwnerMark::Liveness::dead) continue;
      auto back = files.moveItem(item, Place{folder, aside->target});
      // EEXIST means the target name is taken, so the old item goes; after any other failure it
      // stays.
      if (!back && back.error() == EEXIST) (void)files.removeItem(item);
      continue;
    }
    auto maker = hiddenTemporaryMaker(name);
    if (maker && maker->liveness() == OwnerMark::Liveness::dead) (void)files.removeItem(item);
  }
}

void LeftBehind::settleListed(FileManager& files) {
  for (const auto& list : UnsettledFolders::ofEndedMakers()) {
    for (const auto& path : list.folders) {
      auto folder = files.openFolder(path);
      if (folder) {
        settle(files, *folder);
      } else {
        // Noted before the old list is dropped, so the path is not lost between the two.
        UnsettledFolders::note(path);
      }
    }
    list.drop();
  }
}

}  // namespace sorvex
