#pragma once

#include <expected>
#include <filesystem>

#include "SorvexCore/Platform/ForwardingFileManager.h"
#include "SorvexCore/Platform/JudgedPlaces.h"

namespace sorvex {

// Another manager's calls for an act whose paths were judged (JudgedPlaces), real paths judged with
// every link resolved: a path is opened with no link anywhere along it (ELOOP), as the act's holds
// allow (DescriptorFacts::openWithoutLinks), and a walk enters no folder on another mount than the
// one it came from (EXDEV) unless the act holds that folder (a mount it judged). The folders it
// opens carry the holds, so what a walk opens in them for its data stays on their mount too. A link
// swapped in, or a mount made, after the judgement fails the act instead of turning it elsewhere.
class LinkFreeFileManager final : public ForwardingFileManager {
 public:
  LinkFreeFileManager(FileManager& inner, JudgedPlaces judged)
      : ForwardingFileManager(inner), judged_(std::move(judged)) {}

  std::expected<OpenFolder, int> openFolder(const std::filesystem::path& path) override;
  std::expected<OpenFolder, int> openFolder(const Place& place) override;

 private:
  JudgedPlaces judged_;
};

}  // namespace sorvex
