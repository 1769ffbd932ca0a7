#pragma once

#include <filesystem>
#include <mutex>

#include "SorvexCore/Platform/UserDefaults.h"

namespace sorvex {

// User defaults kept in one JSON file ("defaults.json" in the support folder): read once at
// creation, written whole and atomically after every change. Texts, Booleans and numbers are kept;
// other members of the file are dropped. A file that cannot be read or parsed starts an empty
// store; a failed write is logged ("Sorvex: failed to save defaults: …") and the value stays in
// memory.
class FileUserDefaults final : public UserDefaults {
 public:
  static std::filesystem::path defaultFileURL();

  explicit FileUserDefaults(std::filesystem::path fileURL = defaultFileURL());

  std::optional<Value> object(std::string_view key) const override;
  void set(std::string_view key, Value value) override;
  void remove(std::string_view key) override;

  const std::filesystem::path& fileURL() const { return fileURL_; }

 private:
  void save();

  const std::filesystem::path fileURL_;
  mutable std::mutex lock_;  // the values
  std::mutex saveLock_;      // keeps the writes in the order of the changes
  Values values_;
};

}  // namespace sorvex
