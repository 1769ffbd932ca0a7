/*
 * Declares the FileManager that callers reach through shared(). Folders are opened first, and the
 * listing and the flush work on the resulting OpenFolder, while the operations on single items
 * take a Place. Each override returns its failure as an int inside std::expected, so a caller has
 * to test the result before using it.
 */
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

// Managers are used through a FileManager&, where the calls by path sit beside the calls they make.
class SystemFileManager final : public FileManager {
 public:
  // Returns the base type because the overrides below hide base overloads of the same name that
  // are not redeclared here.
  static FileManager& shared();

  std::expected<OpenFolder, int> openFolder(const std::filesystem::path& path) override;
  std::expected<OpenFolder, int> openFolder(const Place& place) override;
  std::expected<ItemStatus, int> status(const Place& place) override;
  std::expected<ItemStatus, int> statusFollowingLinks(const Place& place) override;
  std::expected<std::vector<std::string>, int> contents(const OpenFolder& folder) override;
  std::expected<void, int> createDirectory(const Place& place) override;
  std::expected<void, int> moveItem(const Place& from, const Place& to) override;
  std::expected<void, int> exchangeItems(const Place& a, const Place& b) override;
  std::expected<void, int> replaceItem(const Place& from, const Place& to) override;
  std::expected<void, int> removeItem(const Place& place) override;
  // Needs the CopiedObject that copyItem returns, so the copy comes first; success carries a
  // CopiedRemoval to examine, where removeItem has nothing more to tell.
  std::expected<CopiedRemoval, int> removeCopied(const Place& place, const CopiedObject& copied) override;
  std::expected<void, int> flush(const OpenFolder& folder) override;
  std::expected<std::filesystem::path, int> trashItem(const Place& place) override;
  // Success may hold no path: test the inner optional as well as the expected.
  std::expected<std::optional<std::filesystem::path>, int> trashCopied(const Place& place,
                                                                       const CopiedObject& copied) override;
  std::expected<CopiedObject, int> copyItem(const Place& from, const Place& to, const ChunkCallback& chunk,
                                            bool regularFile, bool sourceGoes) override;
  std::expected<void, int> copyMetadata(const Place& from, const Place& to,
                                        const std::optional<ItemStatus>& before) override;
  std::expected<RegularFile, int> openForReading(const Place& place) override;
  std::expected<std::string, int> linkTarget(const Place& place) override;

 private:
  static bool inheritsACL(const OpenFolder& folder);
};

}  // namespace sorvex
