#pragma once

#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

// What runs that have ended left under hidden names in a folder, settled as they meant it:
// - an old item set aside for its replacement (Aside) goes back under its name when that is free,
//   and goes when the replacement took the name;
// - an item being built or checked under a hidden temporary name goes. A move removes no source
//   while its copy lies under such a name (its removals wait for the copy's final name, and below
//   a replacement being built, for the swap), so every source of it is still in place; after a swap
//   by exchange the name holds the old item the run was replacing.
// Names of a maker that lives, or whose life cannot be told, stay.
struct LeftBehind {
  static void settle(FileManager& files, const OpenFolder& folder);
  // The folders that processes which have ended listed (UnsettledFolders), each settled; one that
  // cannot be opened now (a disk not plugged in) passes to this process's list for a later start.
  static void settleListed(FileManager& files);
};

}  // namespace sorvex
