/*
 * Hands each file operation to another manager with its arguments unchanged and returns the result
 * as it comes, errno values included. A deriving manager overrides what it wants to alter and
 * reaches the wrapped one through inner(). Calls the wrapped manager makes on itself do not come
 * back through those overrides.
 */
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Platform/FileManager.h"

namespace sorvex {

// Every call made by another manager: a manager that changes a few calls derives from it and
// overrides those alone.
class ForwardingFileManager : public FileManager {
 public:
  // Only a reference is kept, so `inner` must outlive this object.
  explicit ForwardingFileManager(FileManager& inner) : inner_(inner) {}

  std::expected<OpenFolder, int> openFolder(const std::filesystem::path& path) override {
    return inner_.openFolder(path);
  }
  // A derived class that overrides just one of the two openFolder overloads hides the other from
  // callers using the derived type; calls through FileManager still find both.
  std::expected<OpenFolder, int> openFolder(const Place& p) override { return inner_.openFolder(p); }
  std::expected<ItemStatus, int> status(const Place& p) override { return inner_.status(p); }
  std::expected<ItemStatus, int> statusFollowingLinks(const Place& p) override { return inner_.statusFollowingLinks(p); }
  std::expected<std::vector<std::string>, int> contents(const OpenFolder& f) override { return inner_.contents(f); }
  std::expected<void, int> createDirectory(const Place& p) override { return inner_.createDirectory(p); }
  std::expected<void, int> moveItem(const Place& a, const Place& b) override { return inner_.moveItem(a, b); }
  std::expected<void, int> exchangeItems(const Place& a, const Place& b) override { return inner_.exchangeItems(a, b); }
  std::expected<void, int> replaceItem(const Place& a, const Place& b) override { return inner_.replaceItem(a, b); }
  std::expected<void, int> removeItem(const Place& p) override { return inner_.removeItem(p); }
  std::expected<CopiedRemoval, int> removeCopied(const Place& p, const CopiedObject& c) override {
    return inner_.removeCopied(p, c);
  }
  std::expected<void, int> flush(const OpenFolder& f) override { return inner_.flush(f); }
  std::expected<std::filesystem::path, int> trashItem(const Place& p) override { return inner_.trashItem(p); }
  std::expected<std::optional<std::filesystem::path>, int> trashCopied(const Place& p, const CopiedObject& c) override {
    return inner_.trashCopied(p, c);
  }
  // The callback is passed on as given, so an override that wants to see the chunks must hand over
  // its own.
  std::expected<CopiedObject, int> copyItem(const Place& a, const Place& b, const ChunkCallback& chunk,
                                            bool regular, bool sourceGoes) override {
    return inner_.copyItem(a, b, chunk, regular, sourceGoes);
  }
  std::expected<void, int> copyMetadata(const Place& a, const Place& b, const std::optional<ItemStatus>& s) override {
    return inner_.copyMetadata(a, b, s);
  }
  std::expected<RegularFile, int> openForReading(const Place& p) override { return inner_.openForReading(p); }
  std::expected<std::string, int> linkTarget(const Place& p) override { return inner_.linkTarget(p); }

 protected:
  // Gives a non-const manager even from a const method, since constness does not reach through a
  // reference member.
  FileManager& inner() const { return inner_; }

 private:
  FileManager& inner_;
};

}  // namespace sorvex
