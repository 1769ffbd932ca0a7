#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Platform/Date.h"

namespace sorvex {

// The in-memory record of agents' tool calls: the newest entries up to the capacity, never
// written to disk. Every change is announced on the main thread.
class AgentActivityLog : public std::enable_shared_from_this<AgentActivityLog> {
 public:
  struct Entry {
    std::int64_t id = 0;  // running number, never reused, not reset by clear()
    Date time;            // when the call ended
    std::string client;
    std::string tool;
    std::string arguments;  // summarize()'s one line
    bool ok = false;
    std::optional<std::string> message;
    double duration = 0;  // seconds

    // For agents: "time" (UTC, whole seconds), "client", "tool", "arguments", "ok",
    // "duration_ms", and "message" when there is one.
    nlohmann::json json() const;
    std::size_t hashValue() const;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The notification posted after every change; its object is the log (an AgentActivityLog*).
  static constexpr std::string_view didChange = "SorvexAgentActivityLogDidChange";

  // The process-wide log, capacity 500.
  static const std::shared_ptr<AgentActivityLog>& shared();

  // A capacity below 1 keeps one entry. A change made off the main thread is announced only while
  // the log is owned by a shared_ptr.
  explicit AgentActivityLog(std::int64_t capacity);

  std::size_t capacity() const { return capacity_; }

  // Callable from any thread. Each text is kept cut to a bound in bytes as well as characters.
  void record(std::string_view client, std::string_view tool, std::string_view arguments, bool ok,
              std::optional<std::string_view> message, double duration);
  std::vector<Entry> entries() const;
  // The newest n, oldest of them first.
  std::vector<Entry> recent(std::int64_t n) const;
  std::size_t count() const;
  void clear();

  // One line for a call's arguments: sorted keys, short values, at most 240 characters.
  static std::string summarize(const nlohmann::json& arguments);

 private:
  void post();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Entry> buffer_;  // oldest first
  std::int64_t nextID_ = 1;
};

}  // namespace sorvex

template <>
struct std::hash<sorvex::AgentActivityLog::Entry> {
  std::size_t operator()(const sorvex::AgentActivityLog::Entry& entry) const { return entry.hashValue(); }
};
