/*
 * Reads typed preferences on top of a store's object() lookup and implements the store held in
 * memory. The typed readers work on the copy object() returns, so they run without the store's
 * lock.
 */
#include "SorvexCore/Platform/UserDefaults.h"

namespace sorvex {

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto value = object(key);
  if (!value) return std::nullopt;
  // A Boolean or number is not converted to text; it gives none, like an absent key.
  if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
  return std::nullopt;
}

bool UserDefaults::boolean(std::string_view key) const {
  auto value = object(key);
  return value && booleanValue(*value);
}

bool UserDefaults::booleanValue(const Value& value) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  if (const auto* number = std::get_if<double>(&value)) return *number != 0;
  const auto& text = std::get<std::string>(value);
  // Skips blanks, one sign and leading zeros, then judges one character: " -012" stops at 1 and is
  // true, "000" runs out and is false, "0x1" stops at x and is false.
  std::size_t index = 0;
  while (index < text.size() && (text[index] == ' ' || text[index] == '\t' || text[index] == '\n')) ++index;
  if (index < text.size() && (text[index] == '+' || text[index] == '-')) ++index;
  while (index < text.size() && text[index] == '0') ++index;
  if (index == text.size()) return false;
  const char c = text[index];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<UserDefaults::Value> InMemoryUserDefaults::object(std::string_view key) const {
  std::lock_guard guard(lock_);
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void InMemoryUserDefaults::set(std::string_view key, Value value) {
  std::lock_guard guard(lock_);
  values_.insert_or_assign(std::string(key), std::move(value));
}

void InMemoryUserDefaults::remove(std::string_view key) {
  std::lock_guard guard(lock_);
  if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
}

}  // namespace sorvex
