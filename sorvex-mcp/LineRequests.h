#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "SorvexCore/Agent/MessageIDScanner.h"
#include "SpillBuffer.h"

namespace sorvex {

// Where the text of a request's id is kept: in `text` when it is short (empty when it is its own
// key, as plain numbers and texts are), or in the IDStore.
struct RequestID {
  std::string key;
  std::string text;
  std::uint64_t storeOffset = 0;
  std::uint64_t storeLength = 0;  // more than 0: the text is in the store

  bool isStored() const { return storeLength > 0; }
};

// The texts of long ids, out of memory. The main thread adds them while a line streams past; a
// request's reader hands them to its answer and lets them go. Any thread.
class IDStore {
 public:
  std::uint64_t append(std::string_view bytes);
  void read(const RequestID& id, const std::function<void(std::string_view)>& piece) const;
  // Once nothing is kept any more, the file is emptied.
  void release(std::uint64_t offset, std::uint64_t length);
  void release(const RequestID& id) {
    if (id.isStored()) release(id.storeOffset, id.storeLength);
  }

 private:
  mutable std::mutex mutex_;
  SpillBuffer bytes_{0};
  std::uint64_t kept_ = 0;
};

// The requests of the line being read, recorded while it streams past: its scanner's listener.
// Short ids are kept in the records, long ones in the IDStore; the records themselves spill to a
// file once they outgrow memory, so a batch of any length costs a fixed amount. Main thread only.
class LineRequests : public MessageIDScanner::Listener {
 public:
  // Ids up to this long are kept in the records (and in the requests owed to a connection).
  static constexpr std::size_t maxKeptIDBytes = 256;
  static constexpr std::size_t recordMemoryBytes = 65'536;

  explicit LineRequests(IDStore& store) : store_(store) {}

  void idStarted(std::size_t offset) override;
  void idBytes(std::string_view bytes) override;
  void messageEnded(const MessageIDScanner::MessageEnd& message) override;

  std::size_t count() const { return count_; }
  // Whether a message of the line was an "initialize" request or notification.
  bool sawInitialize() const { return sawInitialize_; }
  // Every request of the line, in order.
  void forEach(const std::function<void(RequestID)>& each) const;
  // Ready for the next line. The stored texts of the records go too, unless they were handed on
  // (to the requests a connection owes, or to answers that let them go).
  void clear(bool handedOn);

 private:
  void dropID();

  IDStore& store_;
  SpillBuffer records_{recordMemoryBytes};
  std::string record_;  // the one being written
  std::size_t count_ = 0;
  bool sawInitialize_ = false;
  // The id being read.
  std::string idText_;
  bool idStored_ = false;
  std::uint64_t idOffset_ = 0;
  std::uint64_t idLength_ = 0;
};

}  // namespace sorvex
