#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "SorvexCore/Integrations/GitDirectoryStatus.h"
#include "SorvexCore/Integrations/GitRequest.h"

namespace sorvex {

// Where a panel gets the git state of its folder.
class GitStatusSource {
 public:
  using Completion = std::function<void(std::optional<GitDirectoryStatus>)>;

  virtual ~GitStatusSource() = default;

  // Returns at once. The completion runs at most once, on the main queue, never after the request
  // was cancelled, and receives none whenever the folder has no git state to show.
  virtual std::shared_ptr<GitRequest> status(const std::filesystem::path& folder, Completion completion) = 0;
  // Forgets what is known of the folder's repository, so that the next request asks git again.
  virtual void invalidate(const std::filesystem::path& directory) = 0;
};

}  // namespace sorvex
