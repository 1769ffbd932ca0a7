#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/Search/FileSearchQuery.h"

namespace sorvex {

class DispatchQueue;

// One running metadata query of a backend; destroying it or calling stop() ends its callbacks.
class SpotlightQuery {
 public:
  virtual ~SpotlightQuery() = default;
  virtual void stop() = 0;
};

// What runs metadata queries, chosen for the whole process. It hands over batches of found paths
// and then the end of gathering (an error, or none for success), from any thread, and returns none
// when the query does not start. Linux has no metadata index, so there is no backend by default.
using SpotlightBackend = std::function<std::unique_ptr<SpotlightQuery>(
    const std::string& queryString, const std::vector<std::filesystem::path>& scopes,
    std::function<void(std::vector<std::string> paths)> onPaths,
    std::function<void(std::optional<FileSearchError> error)> onEnd)>;

// One metadata query: found paths in batches, then exactly one completion. Every step and both
// callbacks run on its serial queue "sorvex.spotlight".
class SpotlightSearch : public std::enable_shared_from_this<SpotlightSearch> {
 public:
  using OnPaths = std::function<void(std::vector<std::string> paths)>;
  using Completion = std::function<void(std::expected<std::int64_t, FileSearchError> result)>;

  static std::shared_ptr<SpotlightSearch> make(std::string queryString, std::vector<std::filesystem::path> scopes);

  const std::string& queryString() const { return queryString_; }
  const std::vector<std::filesystem::path>& scopes() const { return scopes_; }

  // Returns at once; a search is started once.
  void start(OnPaths onPaths, Completion completion);
  void cancel();

  static SpotlightBackend backend();
  static void setBackend(SpotlightBackend backend);

  static std::string queryString(const FileSearchQuery& query);
  static bool queryUsesContent(const FileSearchQuery& query);
  static std::vector<std::string> nameMasks(const FileSearchQuery& query);
  static std::vector<std::string> contentWords(const FileSearchQuery& query);

 private:
  SpotlightSearch(std::string queryString, std::vector<std::filesystem::path> scopes);
  void deliver(std::vector<std::string> paths);
  void finish(std::expected<std::int64_t, FileSearchError> result);

  const std::string queryString_;
  const std::vector<std::filesystem::path> scopes_;
  std::shared_ptr<DispatchQueue> opQueue_;
  // Touched only on opQueue_.
  std::unique_ptr<SpotlightQuery> query_;
  std::int64_t delivered_ = 0;
  bool finished_ = false;
  OnPaths onPaths_;
  Completion completion_;
};

}  // namespace sorvex
