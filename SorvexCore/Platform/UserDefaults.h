#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sorvex {

// The user's small preferences by key: texts, Booleans and numbers. Each store has one mutex,
// held only while a value is copied in or out.
class UserDefaults {
 public:
  using Value = std::variant<bool, double, std::string>;
  using Values = std::map<std::string, Value, std::less<>>;

  virtual ~UserDefaults() = default;

  virtual std::optional<Value> object(std::string_view key) const = 0;
  virtual void set(std::string_view key, Value value) = 0;
  virtual void remove(std::string_view key) = 0;

  // The text stored under the key; none when absent or not a text.
  std::optional<std::string> string(std::string_view key) const;
  // The usual Boolean reading: a Boolean as is; a number true when not 0; a text true when, after
  // blanks, a sign and zeros, it starts with Y, y, T, t or 1–9; anything else (absent too) false.
  bool boolean(std::string_view key) const;
  static bool booleanValue(const Value& value);
};

// A store that lives only as long as the object: tests and hosts without a support folder.
class InMemoryUserDefaults final : public UserDefaults {
 public:
  InMemoryUserDefaults() = default;
  explicit InMemoryUserDefaults(Values values) : values_(std::move(values)) {}

  std::optional<Value> object(std::string_view key) const override;
  void set(std::string_view key, Value value) override;
  void remove(std::string_view key) override;

 private:
  mutable std::mutex lock_;
  Values values_;
};

}  // namespace sorvex
