/*
 * Works out the cloud state of files and runs download jobs, with each decision to fetch resting
 * on isDataless. A panel reaches the state functions through the shared object from stateSource.
 * The job form of download filters its files, starts the providers they need, then calls the
 * single-file form for one file after another. A token shared with the job's cancel handler can
 * stop it between files. That work runs on a global queue, and the completion alone is sent to the
 * main queue.
 */
#include "SorvexCore/Integrations/CloudFiles.h"

#include <cerrno>

#include <algorithm>
#include <iterator>

#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/SystemError.h"

namespace sorvex {

namespace {

// Neither folder constant ends in a slash, so isCloudLocation can match the folder itself at the
// end of a path and add the slash to match what lies inside.
constexpr std::string_view kMobileDocuments = "/Library/Mobile Documents";
constexpr std::string_view kCloudStorage = "/Library/CloudStorage";

// File names on Linux are arbitrary bytes; this makes them valid UTF-8 for messages. Use the path
// itself, not this text, to reach the file.
std::string displayName(const std::filesystem::path& file) {
  return unicode::sanitizedUTF8(file.filename().string());
}

// The state of an item whose content is only in the cloud. Linux has no download activity to read.
CloudState datalessState() { return CloudState::onlineOnly; }

// Holds no data and only forwards to the static functions, which is why one const instance can
// serve all callers.
class FilesStateSource final : public CloudStateSource {
 public:
  bool isCloudLocation(const std::filesystem::path& folder) const override {
    return CloudFiles::isCloudLocation(folder);
  }
  std::map<std::filesystem::path, CloudState> states(const std::vector<FileItem>& items,
                                                     const ListingToken& token) const override {
    return CloudFiles::states(items, token);
  }
};

}  // namespace

std::string CloudFiles::DownloadError::errorDescription() const {
  return kind == Kind::cancelled ? "Download cancelled." : message;
}

bool CloudFiles::isDataless(const std::filesystem::path&) { return false; }

// Compares text only, without touching the disk or resolving links. The folder may sit anywhere in
// the path, but its name must end there: /home/u/Library/CloudStorage/Box matches,
// /home/u/Library/CloudStorageOld does not.
bool CloudFiles::isCloudLocation(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  const std::string& text = path.native();
  for (std::string_view folder : {kMobileDocuments, kCloudStorage}) {
    if (text.find(std::string(folder) + "/") != std::string::npos || text.ends_with(folder)) return true;
  }
  return false;
}

CloudState CloudFiles::state(const std::filesystem::path& path) {
  if (isDataless(path)) return datalessState();
  // Linux has no ubiquitous items outside the cloud folders.
  return isCloudLocation(path) ? CloudState::downloaded : CloudState::none;
}

// Does not test the location: a file that is not dataless counts as downloaded wherever it lies,
// so callers should pass items from a cloud folder.
std::map<std::filesystem::path, CloudState> CloudFiles::states(const std::vector<FileItem>& items,
                                                               const ListingToken& token) {
  std::map<std::filesystem::path, CloudState> changed;
  for (const FileItem& item : items) {
    // The parent row and folders get no entry, so their shown state is left alone.
    if (item.isParent() || item.isDirectory()) continue;
    // Drops the changes found so far, so a cancelled listing is never given a partial result.
    if (token.isCancelled()) return {};
    const bool dataless = item.isDataless() || isDataless(item.url());
    const CloudState next = dataless ? datalessState() : CloudState::downloaded;
    if (next != item.cloud()) changed.emplace(item.url(), next);
  }
  return changed;
}

std::expected<void, CloudFiles::DownloadError> CloudFiles::download(const std::filesystem::path& file,
                                                                    const ListingToken& token, double, double,
                                                                    double) {
  // The system's download routes (asking the system to fetch the item, or reading it through the
  // provider) only serve dataless files, which Linux does not have: a local or missing file is
  // done, and nothing is recorded.
  if (!isDataless(file)) return {};
  if (token.isCancelled()) return std::unexpected(DownloadError::cancelled());
  // ENOTSUP is not among the transient errors, so readFailure answers with "Cannot download", the
  // name and the system's error text.
  return std::unexpected(DownloadError::failed(readFailure(file, ENOTSUP, CloudProvider::forPath(file))));
}

void CloudFiles::download(const std::vector<std::filesystem::path>& files, const std::shared_ptr<JobHandle>& job,
                          DownloadCompletion completion) {
  auto token = std::make_shared<ListingToken>();
  // Set before the work is queued, so a cancel that comes before the first file is still seen. The
  // handler shares ownership of the token, which therefore outlives this call.
  job->setCancelHandler([token] { token->cancel(); });
  DispatchQueue::global(QualityOfService::userInitiated).async(lasting([files, job, token, completion = std::move(completion)] {
    std::vector<std::filesystem::path> dataless;
    // Since isDataless answers false, this list comes out empty: neither loop below runs, and
    // unless cancelled the job ends with "Nothing to download" and the completion gets no files
    // and no failure.
    std::copy_if(files.begin(), files.end(), std::back_inserter(dataless),
                 [](const std::filesystem::path& file) { return isDataless(file); });
    const std::size_t count = dataless.size();

    std::vector<CloudProvider> providers;
    for (const auto& file : dataless) {
      auto provider = CloudProvider::forPath(file);
      // Keeps each provider once, in order of first appearance, so many files of one service start
      // its application a single time.
      if (provider && std::find(providers.begin(), providers.end(), *provider) == providers.end()) {
        providers.push_back(std::move(*provider));
      }
    }
    for (const CloudProvider& provider : providers) {
      if (!provider.appName || provider.isRunning() || !provider.isInstalled()) continue;
      job->progress("Starting " + provider.name + "\u2026", std::nullopt);
      // The result is not used: the files are tried even if the application did not come up.
      provider.ensureRunning(20, 2, token.get());  // each file checks its application again
    }

    std::vector<std::filesystem::path> downloaded;
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < count; ++i) {
      if (token->isCancelled()) break;
      const auto& file = dataless[i];
      std::optional<double> fraction;
      // The share of files already finished, so the third of four shows 2/4 = 0.5. A single file
      // gets no fraction.
      if (count >= 2) fraction = static_cast<double>(i) / static_cast<double>(count);
      job->progress(std::to_string(i + 1) + " of " + std::to_string(count) + ": " + displayName(file), fraction);
      auto result = download(file, *token, 0.25, 3600, 60);
      if (result) {
        downloaded.push_back(file);
      } else if (result.error().kind == DownloadError::Kind::cancelled) {
        break;
      } else if (!failure) {
        // Only the first failure is kept, and the loop goes on with the remaining files.
        failure = result.error().errorDescription();
      }
    }

    std::string message;
    // Cancellation outranks a failure, and a failure outranks the count of downloaded files, so a
    // partly successful job still reads "Failed".
    if (token->isCancelled()) {
      message = "Cancelled";
    } else if (failure) {
      message = "Failed: " + *failure;
    } else if (count > 0) {
      message = downloaded.size() == 1 ? "Downloaded " + displayName(downloaded.front())
                                       : "Downloaded " + std::to_string(downloaded.size()) + " files";
    } else {
      message = "Nothing to download";
    }
    job->finish(message);
    // Queued after finish, and the lists are moved only now because the message above still reads
    // them. The completion also runs after a cancel, with the files fetched until then.
    DispatchQueue::main().async([completion, downloaded = std::move(downloaded), failure = std::move(failure)] {
      completion(downloaded, failure);
    });
  }));
}

// For ETIMEDOUT on a.txt with Dropbox this gives "Dropbox did not deliver a.txt. Check that
// Dropbox is running, signed in and online." Without a provider, general words take both places of
// the name.
std::string CloudFiles::readFailure(const std::filesystem::path& file, int errorNumber,
                                    const std::optional<CloudProvider>& provider) {
  const std::string name = displayName(file);
  if (isTransient(errorNumber)) {
    return (provider ? provider->name : "The cloud provider") + " did not deliver " + name + ". Check that " +
           (provider ? provider->name : "its app") + " is running, signed in and online.";
  }
  return "Cannot download " + name + ": " + systemErrorText(errorNumber);
}

// On Linux EWOULDBLOCK equals EAGAIN, so it is covered too; a case of its own would not compile.
bool CloudFiles::isTransient(int errorNumber) {
  switch (errorNumber) {
    case ETIMEDOUT:
    case EAGAIN:
    case ENOTCONN:
    case ENETDOWN:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Built on first use, which the language makes thread-safe, and kept until the process ends, so
// the reference may be stored.
const CloudStateSource& CloudFiles::stateSource() {
  static const FilesStateSource source;
  return source;
}

}  // namespace sorvex
