#include "LineRequests.h"

#include <cstring>

namespace sorvex {

std::uint64_t IDStore::append(std::string_view bytes) {
  std::lock_guard guard(mutex_);
  kept_ += bytes.size();
  return bytes_.append(bytes);
}

void IDStore::read(const RequestID& id, const std::function<void(std::string_view)>& piece) const {
  std::lock_guard guard(mutex_);
  bytes_.read(id.storeOffset, id.storeLength, piece);
}

void IDStore::release(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  std::lock_guard guard(mutex_);
  kept_ -= length;
  if (kept_ == 0) {
    bytes_.clear();
  } else {
    bytes_.release(offset, length);
  }
}

// A record: the key's length (one byte) and bytes, then how the id is kept: 0 as its key, 1 in
// the record (two bytes of length, then the text), 2 in the store (offset and length).
namespace {

enum class Kept : std::uint8_t { asKey = 0, inRecord = 1, inStore = 2 };

template <class T>
void appendValue(std::string& record, T value) {
  record.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
bool takeValue(SpillBuffer::Cursor& cursor, T& value) {
  return cursor.take(reinterpret_cast<char*>(&value), sizeof value);
}

}  // namespace

void LineRequests::dropID() {
  if (idStored_) store_.release(idOffset_, idLength_);
  idStored_ = false;
  idText_.clear();
  idLength_ = 0;
}

void LineRequests::idStarted(std::size_t) { dropID(); }

void LineRequests::idBytes(std::string_view bytes) {
  if (idStored_) {
    store_.append(bytes);
    idLength_ += bytes.size();
    return;
  }
  idText_.append(bytes);
  if (idText_.size() <= maxKeptIDBytes) return;
  // Too long to keep here: the store takes it, and what follows of it. The first bytes go in one
  // piece, so that the store never finds itself empty in between and starts over.
  idOffset_ = store_.append(idText_);
  idLength_ = idText_.size();
  idStored_ = true;
  idText_.clear();
}

void LineRequests::messageEnded(const MessageIDScanner::MessageEnd& message) {
  if (message.isInitialize) sawInitialize_ = true;
  if (!message.hasID || !message.hasMethod) {
    dropID();
    return;
  }
  std::string& record = record_;
  record.clear();
  appendValue(record, static_cast<std::uint8_t>(message.key.size()));
  record.append(message.key);
  if (idStored_) {
    appendValue(record, Kept::inStore);
    appendValue(record, idOffset_);
    appendValue(record, idLength_);
  } else if (idText_ == message.key) {
    appendValue(record, Kept::asKey);
  } else {
    appendValue(record, Kept::inRecord);
    appendValue(record, static_cast<std::uint16_t>(idText_.size()));
    record.append(idText_);
  }
  records_.append(record);
  ++count_;
  // The record holds the stored text now.
  idStored_ = false;
  idText_.clear();
  idLength_ = 0;
}

void LineRequests::forEach(const std::function<void(RequestID)>& each) const {
  SpillBuffer::Cursor cursor(records_, 0);
  for (std::size_t n = 0; n < count_; ++n) {
    RequestID id;
    std::uint8_t keyLength = 0;
    Kept kept = Kept::asKey;
    if (!takeValue(cursor, keyLength)) return;
    id.key.resize(keyLength);
    if (!cursor.take(id.key.data(), keyLength) || !takeValue(cursor, kept)) return;
    if (kept == Kept::inStore) {
      if (!takeValue(cursor, id.storeOffset) || !takeValue(cursor, id.storeLength)) return;
    } else if (kept == Kept::inRecord) {
      std::uint16_t length = 0;
      if (!takeValue(cursor, length)) return;
      id.text.resize(length);
      if (!cursor.take(id.text.data(), length)) return;
    }
    each(std::move(id));
  }
}

void LineRequests::clear(bool handedOn) {
  if (!handedOn) forEach([this](const RequestID& id) { store_.release(id); });
  dropID();
  records_.clear();
  count_ = 0;
  sawInitialize_ = false;
}

}  // namespace sorvex
