#include "SorvexCore/Agent/AgentActivityLog.h"

#include "SorvexCore/Foundation/HashValues.h"

#include <algorithm>
#include <cmath>

#include "SorvexCore/Agent/MCPServer.h"
#include "SorvexCore/Agent/MCPToolArguments.h"
#include "SorvexCore/Foundation/DateFormatter.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/Clock.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/NotificationCenter.h"

namespace sorvex {

namespace {

constexpr std::size_t kMaxTextCharacters = 80;
constexpr std::size_t kMaxSummaryCharacters = 240;
constexpr std::size_t kArrayMembersShown = 3;
constexpr std::string_view kEllipsis = "\u2026";
// A character has no length of its own ("e" with a million accents is one), and a client's texts
// are kept for as long as 500 calls: each kept text is bounded in bytes too. The longest characters
// of real text (emoji sequences) take some 40 bytes; 64 keeps any such text whole.
constexpr std::size_t kBytesPerCharacter = 64;
constexpr std::size_t kMaxTextBytes = kMaxTextCharacters * kBytesPerCharacter;
constexpr std::size_t kMaxSummaryBytes = kMaxSummaryCharacters * kBytesPerCharacter;
// A failure names at most a few paths of at most PATH_MAX (4096) bytes; a client or tool name is a
// short label.
constexpr std::size_t kMaxMessageBytes = 16 * 1024;
constexpr std::size_t kMaxNameBytes = 1024;

// The text when it has at most `limit` user-perceived characters in at most `maxBytes` bytes;
// otherwise its first `keep` characters, fewer where they and "…" would pass `maxBytes`, and "…".
// Ill-formed sequences become U+FFFD. What is kept lies in the first `maxBytes` bytes, so only those
// and one more are split, however long the text: a character cut short there is never kept.
std::string cut(std::string_view text, std::size_t limit, std::size_t keep, std::size_t maxBytes) {
  const bool all = text.size() <= maxBytes;
  if (all && text.size() <= limit && unicode::isValidUTF8(text)) return std::string(text);
  const auto clusters = unicode::graphemeClusters(text.substr(0, maxBytes + 1));
  std::size_t bytes = 0;
  for (const auto& cluster : clusters) bytes += cluster.size();
  std::string result;
  if (all && clusters.size() <= limit && bytes <= maxBytes) {
    result.reserve(bytes);
    for (const auto& cluster : clusters) result += cluster;
    return result;
  }
  for (std::size_t i = 0; i < std::min(keep, clusters.size()); ++i) {
    if (result.size() + clusters[i].size() + kEllipsis.size() > maxBytes) break;
    result += clusters[i];
  }
  result += kEllipsis;
  return result;
}

std::string cutName(std::string_view text) { return cut(text, kMaxNameBytes, kMaxNameBytes, kMaxNameBytes); }

std::string shortForm(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "\"" + cut(value.get_ref<const std::string&>(), kMaxTextCharacters, kMaxTextCharacters - 3, kMaxTextBytes) + "\"";
    case nlohmann::json::value_t::array: {
      std::string text = "[";
      std::size_t shown = std::min(value.size(), kArrayMembersShown);
      for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) text += ", ";
        text += shortForm(value[i]);
      }
      if (value.size() > kArrayMembersShown) text += ", +" + std::to_string(value.size() - kArrayMembersShown);
      return text + "]";
    }
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return MCPToolArguments::numberText(value);
    case nlohmann::json::value_t::object:
      return MCPWire::jsonText(value);
    default:
      return "null";
  }
}

}  // namespace

std::size_t AgentActivityLog::Entry::hashValue() const {
  return hashFields(id, time, client, tool, arguments, ok, message, duration);
}

nlohmann::json AgentActivityLog::Entry::json() const {
  nlohmann::json object = {{"time", iso8601String(time)},
                           {"client", client},
                           {"tool", tool},
                           {"arguments", arguments},
                           {"ok", ok},
                           {"duration_ms", std::llround(duration * 1000)}};
  if (message) object["message"] = *message;
  return object;
}

const std::shared_ptr<AgentActivityLog>& AgentActivityLog::shared() {
  static const auto log = std::make_shared<AgentActivityLog>(500);
  return log;
}

AgentActivityLog::AgentActivityLog(std::int64_t capacity)
    : capacity_(static_cast<std::size_t>(std::max<std::int64_t>(capacity, 1))) {}

void AgentActivityLog::record(std::string_view client, std::string_view tool, std::string_view arguments, bool ok,
                              std::optional<std::string_view> message, double duration) {
  Date now = Clock::shared()->now();
  Entry entry{0,
              now,
              cutName(client),
              cutName(tool),
              cut(arguments, kMaxSummaryCharacters, kMaxSummaryCharacters - 1, kMaxSummaryBytes),
              ok,
              message ? std::optional(cut(*message, kMaxMessageBytes, kMaxMessageBytes, kMaxMessageBytes))
                      : std::nullopt,
              std::isfinite(duration) ? duration : 0};
  {
    std::lock_guard lock(mutex_);
    entry.id = nextID_++;
    buffer_.push_back(std::move(entry));
    while (buffer_.size() > capacity_) buffer_.pop_front();
  }
  post();
}

std::vector<AgentActivityLog::Entry> AgentActivityLog::entries() const {
  std::lock_guard lock(mutex_);
  return {buffer_.begin(), buffer_.end()};
}

std::vector<AgentActivityLog::Entry> AgentActivityLog::recent(std::int64_t n) const {
  if (n <= 0) return {};
  std::lock_guard lock(mutex_);
  std::size_t kept = std::min(buffer_.size(), static_cast<std::size_t>(n));
  return {buffer_.end() - static_cast<std::ptrdiff_t>(kept), buffer_.end()};
}

std::size_t AgentActivityLog::count() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

void AgentActivityLog::clear() {
  {
    std::lock_guard lock(mutex_);
    buffer_.clear();
  }
  post();
}

void AgentActivityLog::post() {
  if (isMainThread()) {
    NotificationCenter::shared().post(std::string(didChange), this);
    return;
  }
  DispatchQueue::main().async([weak = weak_from_this()] {
    if (auto log = weak.lock()) NotificationCenter::shared().post(std::string(didChange), log.get());
  });
}

std::string AgentActivityLog::summarize(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return {};
  std::string summary;
  // The object keeps its keys in byte order, which is code-point order.
  for (const auto& [key, value] : arguments.items()) {
    if (!summary.empty()) summary += ' ';
    summary += key;
    summary += '=';
    summary += shortForm(value);
  }
  return cut(summary, kMaxSummaryCharacters, kMaxSummaryCharacters - 1, kMaxSummaryBytes);
}

}  // namespace sorvex
