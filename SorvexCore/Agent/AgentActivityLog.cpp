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

// The first `keep` user-perceived characters and "…" when the text has more than `limit`. An
// argument may be megabytes long: a prefix is split first, and the whole only when the prefix
// cannot tell (its last two characters may be cut short, or be a cut character's remains).
std::string cut(const std::string& text, std::size_t limit, std::size_t keep) {
  if (text.size() <= limit) return text;
  const std::size_t looked = 64 * (limit + 2);
  auto clusters = unicode::graphemeClusters(std::string_view(text).substr(0, looked));
  if (text.size() > looked && clusters.size() <= limit + 2) clusters = unicode::graphemeClusters(text);
  if (clusters.size() <= limit) return text;
  std::string result;
  for (std::size_t i = 0; i < keep; ++i) result += clusters[i];
  result += kEllipsis;
  return result;
}

std::string shortForm(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "\"" + cut(value.get_ref<const std::string&>(), kMaxTextCharacters, kMaxTextCharacters - 3) + "\"";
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

void AgentActivityLog::record(std::string client, std::string tool, std::string arguments, bool ok,
                              std::optional<std::string> message, double duration) {
  Date now = Clock::shared()->now();
  {
    std::lock_guard lock(mutex_);
    buffer_.push_back(Entry{nextID_++, now, std::move(client), std::move(tool), std::move(arguments), ok,
                            std::move(message), std::isfinite(duration) ? duration : 0});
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
  return cut(summary, kMaxSummaryCharacters, kMaxSummaryCharacters - 1);
}

}  // namespace sorvex
