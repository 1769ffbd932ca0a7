#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SorvexCore/FileSystem/FileItem.h"
#include "SorvexCore/FileSystem/ListingToken.h"
#include "SorvexCore/Integrations/CloudProvider.h"
#include "SorvexCore/Integrations/CloudStateSource.h"
#include "SorvexCore/Integrations/JobHandle.h"

namespace sorvex {

// Files kept by cloud-storage services: their states and the download of online-only files.
//
// Linux keeps no file online-only: no file is ever dataless here, so a local file in a cloud
// location is downloaded, one elsewhere has no cloud state, and downloads find nothing to fetch.
struct CloudFiles {
  struct DownloadError {
    enum class Kind { failed, cancelled };
    Kind kind = Kind::failed;
    std::string message;  // for `failed`

    static DownloadError failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static DownloadError cancelled() { return {Kind::cancelled, {}}; }
    // The message, or "Download cancelled.".
    std::string errorDescription() const;
    friend bool operator==(const DownloadError&, const DownloadError&) = default;
  };

  // Whether the item's content lives only in the cloud: never on Linux.
  static bool isDataless(const std::filesystem::path& path);
  // Whether the path, as given, lies in "…/Library/Mobile Documents" or "…/Library/CloudStorage"
  // (both folders themselves included). A relative path is no location: no.
  static bool isCloudLocation(const std::filesystem::path& path);
  static CloudState state(const std::filesystem::path& path);
  // Only the items whose state changes; empty once the token is cancelled.
  static std::map<std::filesystem::path, CloudState> states(const std::vector<FileItem>& items,
                                                            const ListingToken& token);

  // Downloads one online-only file, blocking. A file that is local (or missing) returns at once.
  static std::expected<void, DownloadError> download(const std::filesystem::path& file, const ListingToken& token,
                                                     double pollInterval, double timeout, double stallTimeout);

  // The downloaded files in order, and the first failure's text.
  using DownloadCompletion = std::function<void(std::vector<std::filesystem::path>, std::optional<std::string>)>;
  // Sets the job's cancel handler, then downloads on a background queue, reporting progress and
  // one final message to the job there; the completion runs on the main queue afterwards.
  static void download(const std::vector<std::filesystem::path>& files, const std::shared_ptr<JobHandle>& job,
                       DownloadCompletion completion);

  static std::string readFailure(const std::filesystem::path& file, int errorNumber,
                                 const std::optional<CloudProvider>& provider);
  // The read errors that a provider still fetching a file gives: worth retrying for a while.
  static bool isTransient(int errorNumber);

  // The process-wide state source for panels, answering with the functions above.
  static const CloudStateSource& stateSource();
};

}  // namespace sorvex
