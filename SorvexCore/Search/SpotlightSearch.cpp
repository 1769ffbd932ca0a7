/*
 * Builds a metadata query text from a file search and runs one such query through a process-wide
 * backend. Starting, cancelling and the backend's callbacks all post to one serial queue, so the
 * search's own state needs no lock. Batches pass through deliver, which counts them; success,
 * failure and cancellation meet in finish, and whichever comes first decides the result while
 * later ones are ignored.
 */
#include "SorvexCore/Search/SpotlightSearch.h"

#include <mutex>

#include "SorvexCore/Foundation/TextBytes.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Dispatch.h"

namespace sorvex {

namespace {

std::mutex& backendLock() {
  static std::mutex lock;
  return lock;
}

SpotlightBackend& installedBackend() {
  static SpotlightBackend backend;
  return backend;
}

// Only `text` is folded, and only its ASCII letters, so `prefix` must be given in lower case:
// "TAG:red" starts with "tag:".
bool startsWithCaseless(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// Makes text fit inside a double-quoted query literal: a"b becomes a\"b. An unescaped quote would
// end the literal early. "*" passes through and stays a wildcard.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Marks count so that a letter followed by a combining accent does not split its word in two.
bool isAlphanumeric(char32_t c) { return unicode::isLetter(c) || unicode::isMark(c) || unicode::isNumber(c); }

}  // namespace

SpotlightSearch::SpotlightSearch(std::string queryString, std::vector<std::filesystem::path> scopes)
    : queryString_(std::move(queryString)),
      scopes_(std::move(scopes)),
      opQueue_(DispatchQueue::makeSerial("sorvex.spotlight", QualityOfService::userInitiated)) {}

std::shared_ptr<SpotlightSearch> SpotlightSearch::make(std::string queryString,
                                                       std::vector<std::filesystem::path> scopes) {
  // The constructor is private, which rules out std::make_shared. Shared ownership is required
  // because start and cancel call shared_from_this.
  return std::shared_ptr<SpotlightSearch>(new SpotlightSearch(std::move(queryString), std::move(scopes)));
}

// Hands out a copy, so the lock is not held while the backend runs; a later setBackend affects
// only searches that have yet to fetch theirs.
SpotlightBackend SpotlightSearch::backend() {
  std::lock_guard lock(backendLock());
  return installedBackend();
}

void SpotlightSearch::setBackend(SpotlightBackend backend) {
  std::lock_guard lock(backendLock());
  installedBackend() = std::move(backend);
}

void SpotlightSearch::start(OnPaths onPaths, Completion completion) {
  opQueue_->async([self = shared_from_this(), onPaths = std::move(onPaths), completion = std::move(completion)]() mutable {
    self->onPaths_ = std::move(onPaths);
    self->completion_ = std::move(completion);
    // Cancelled before it began: nothing ran, but the caller still gets its one completion.
    if (self->finished_) {
      // An earlier cancel went through finish while no completion was stored, and finish does
      // nothing a second time, so the answer has to be given here.
      if (auto taken = std::move(self->completion_)) taken(std::unexpected(FileSearchError::cancelled()));
      self->completion_ = nullptr;
      self->onPaths_ = nullptr;
      return;
    }
    auto run = backend();
    // The search owns the query, so callbacks holding it strongly could form a cycle. Whoever
    // starts a search must therefore keep it alive until completion: once it is gone, queued
    // batches and the end are dropped. The queue is captured separately so that late callbacks can
    // still post.
    std::weak_ptr<SpotlightSearch> weak = self;
    auto queue = self->opQueue_;
    auto query = run ? run(
                           self->queryString_, self->scopes_,
                           [weak, queue](std::vector<std::string> paths) {
                             queue->async([weak, paths = std::move(paths)]() mutable {
                               if (auto search = weak.lock()) search->deliver(std::move(paths));
                             });
                           },
                           [weak, queue](std::optional<FileSearchError> error) {
                             queue->async([weak, error = std::move(error)] {
                               auto search = weak.lock();
                               if (!search) return;
                               if (error) {
                                 search->finish(std::unexpected(*error));
                               } else {
                                 search->finish(search->delivered_);
                               }
                             });
                           })
                     : nullptr;
    // Null stands both for no backend installed and for a backend that declined; either ends the
    // search with an error.
    if (!query) {
      self->finish(std::unexpected(FileSearchError::spotlight("Spotlight did not start the query")));
      return;
    }
    // The end may already be queued; it runs after this block and finds the query stored.
    self->query_ = std::move(query);
  });
}

void SpotlightSearch::cancel() {
  // Queued like everything else, so batches posted earlier are still delivered before the
  // cancellation takes effect.
  opQueue_->async([self = shared_from_this()] { self->finish(std::unexpected(FileSearchError::cancelled())); });
}

void SpotlightSearch::deliver(std::vector<std::string> paths) {
  if (finished_) return;
  // The running total becomes the success result: batches of 3 and 2 paths complete with 5.
  delivered_ += static_cast<std::int64_t>(paths.size());
  if (!paths.empty() && onPaths_) onPaths_(std::move(paths));
}

void SpotlightSearch::finish(std::expected<std::int64_t, FileSearchError> result) {
  if (finished_) return;
  finished_ = true;
  if (query_) query_->stop();
  query_.reset();
  onPaths_ = nullptr;
  // Moved out before the call so that the search no longer holds the callback or its captures
  // while it runs. The explicit null is needed because a moved-from std::function has an
  // unspecified state.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(std::move(result));
}

// Splits the mask at ";" and "|"; the loop runs one step past the end to close the last piece.
// "*.txt; a?.md" gives "*.txt" and "a*.md". An empty result means no limit on names.
std::vector<std::string> SpotlightSearch::nameMasks(const FileSearchQuery& query) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  const std::string& mask = query.nameMask;
  for (std::size_t i = 0; i <= mask.size(); ++i) {
    if (i == mask.size() || mask[i] == ';' || mask[i] == '|') {
      if (i > begin) pieces.emplace_back(trimmedASCIIBlanks(std::string_view(mask).substr(begin, i - begin)));
      begin = i + 1;
    }
  }
  std::vector<std::string> masks;
  for (const auto& piece : pieces) {
    // One match-all piece makes the alternatives pointless, so "*.cpp;*" sets no name limit.
    if (piece == "*" || piece == "*.*") return {};
  }
  for (auto& piece : pieces) {
    // These pieces are not file names. A mask of "tag:red" alone thus leaves the query without a
    // name condition.
    if (piece.empty() || startsWithCaseless(piece, "tag:") || startsWithCaseless(piece, "git:")) continue;
    for (char& c : piece) {
      // Widens the mask: "a?.md" becomes "a*.md", which also finds "abc.md", so results can exceed
      // what the mask allows.
      if (c == '?') c = '*';
    }
    masks.push_back(std::move(piece));
  }
  return masks;
}

// Cuts the text at everything that is not a letter, mark or number: "foo-bar baz" gives foo, bar
// and baz. A regular expression gives no words, nor does text made only of punctuation.
std::vector<std::string> SpotlightSearch::contentWords(const FileSearchQuery& query) {
  if (!query.hasContent() || query.contentIsRegex) return {};
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : unicode::toUTF32(*query.contentText)) {
    if (isAlphanumeric(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(unicode::toUTF8(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(unicode::toUTF8(word));
  return words;
}

bool SpotlightSearch::queryUsesContent(const FileSearchQuery& query) { return !contentWords(query).empty(); }

std::string SpotlightSearch::queryString(const FileSearchQuery& query) {
  const auto masks = nameMasks(query);
  const auto words = contentWords(query);

  std::string namePart;
  for (std::size_t i = 0; i < masks.size(); ++i) {
    if (i > 0) namePart += " || ";
    namePart += "kMDItemFSName == \"" + escaped(masks[i]) + "\"c";
  }
  // Keeps the alternatives together when the content condition is joined on with &&.
  if (masks.size() > 1) namePart = "(" + namePart + ")";

  static constexpr std::string_view kText = "kMDItemContentTypeTree == \"public.text\"";
  std::string contentPart;
  if (!words.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) joined += " && ";
      // Each word matches as a prefix, ignoring case and diacritics, and all words are required.
      joined += "kMDItemTextContent == \"" + escaped(words[i]) + "*\"cd";
    }
    if (masks.empty()) {
      contentPart = joined;
    } else {
      if (words.size() > 1) joined = "(" + joined + ")";
      // With a name mask, text files pass even if the index lacks the words. Mask "*.md" and word
      // "foo" give name && (foo* || text type). Without a mask this alternative would let in every
      // text file in scope, so it is left out above.
      contentPart = "(" + joined + " || " + std::string(kText) + ")";
    }
  } else if (query.hasContent()) {
    // Content that yields no words, such as a regular expression, can only narrow the query to
    // text files.
    contentPart = kText;
  }

  // With no condition at all, a match on every name keeps the query from being empty.
  if (namePart.empty() && contentPart.empty()) return "kMDItemFSName == \"*\"";
  if (namePart.empty()) return contentPart;
  if (contentPart.empty()) return namePart;
  return namePart + " && " + contentPart;
}

}  // namespace sorvex
