#include "OwedRequests.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sorvex {

// A record: the header (next, owed, key length), the key, the line, then how the id is kept: 0 as
// its key, 1 in the record (two bytes of length, then the text), 2 in the store (offset, length).
namespace {

constexpr std::uint64_t kOwedAt = 8;
constexpr std::size_t kHeaderBytes = 10;
// The header, the longest key, the line, how the id is kept and the longest id kept in a record.
constexpr std::size_t kMaxRecordBytes = kHeaderBytes + 255 + 8 + 1 + 2 + LineRequests::maxKeptIDBytes;

// Written over a record's owed byte once it is answered or taken back.
constexpr std::string_view kSettled("\0", 1);

enum class KeptAs : std::uint8_t { asKey = 0, inRecord = 1, inStore = 2 };

template <class T>
void appendField(std::string& record, T value) {
  record.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string_view bytesOf(const std::uint64_t& value) { return {reinterpret_cast<const char*>(&value), sizeof value}; }

}  // namespace

OwedRequests::OwedRequests() : heads_(std::make_unique<std::array<std::uint64_t, chains>>()) { heads_->fill(0); }

std::size_t OwedRequests::chainOf(std::string_view key) { return std::hash<std::string_view>{}(key) % chains; }

void OwedRequests::add(const RequestID& id, std::uint64_t line) {
  std::uint64_t& head = (*heads_)[chainOf(id.key)];
  std::string& record = record_;
  record.clear();
  appendField(record, head);
  appendField(record, std::uint8_t{1});
  appendField(record, static_cast<std::uint8_t>(id.key.size()));
  record.append(id.key);
  appendField(record, line);
  if (id.isStored()) {
    appendField(record, KeptAs::inStore);
    appendField(record, id.storeOffset);
    appendField(record, id.storeLength);
  } else if (id.text.empty()) {
    appendField(record, KeptAs::asKey);
  } else {
    appendField(record, KeptAs::inRecord);
    appendField(record, static_cast<std::uint16_t>(id.text.size()));
    record.append(id.text);
  }
  head = records_.append(record) + 1;
  ++count_;
}

OwedRequests::Header OwedRequests::header(std::uint64_t offset) const {
  char bytes[kHeaderBytes] = {};
  records_.copy(offset, bytes, sizeof bytes);
  Header found;
  std::memcpy(&found.next, bytes, sizeof found.next);
  found.owed = static_cast<std::uint8_t>(bytes[kOwedAt]);
  found.keyLength = static_cast<std::uint8_t>(bytes[kOwedAt + 1]);
  return found;
}

namespace {

// Reads a record's fields in order, from a cursor (a walk through the records) or one look at a
// time (a single record).
template <class Take>
std::uint64_t readRecord(std::uint64_t offset, Take&& take, std::uint64_t& next, std::uint8_t& owed, RequestID& id) {
  std::uint8_t keyLength = 0;
  std::uint64_t line = 0;
  KeptAs kept = KeptAs::asKey;
  std::uint64_t at = offset;
  auto field = [&](void* into, std::size_t length) {
    take(static_cast<char*>(into), length, at);
    at += length;
  };
  field(&next, sizeof next);
  field(&owed, 1);
  field(&keyLength, 1);
  id.key.resize(keyLength);
  field(id.key.data(), keyLength);
  field(&line, sizeof line);
  field(&kept, 1);
  id.text.clear();
  id.storeOffset = id.storeLength = 0;
  if (kept == KeptAs::inStore) {
    field(&id.storeOffset, sizeof id.storeOffset);
    field(&id.storeLength, sizeof id.storeLength);
  } else if (kept == KeptAs::inRecord) {
    std::uint16_t length = 0;
    field(&length, sizeof length);
    id.text.resize(length);
    field(id.text.data(), length);
  }
  return at;
}

}  // namespace

std::uint64_t OwedRequests::read(std::uint64_t offset, Header& header, RequestID& id) const {
  // One look at the longest a record can be, then the fields from there.
  char bytes[kMaxRecordBytes];
  const std::size_t got = records_.copy(offset, bytes, sizeof bytes);
  return readRecord(offset, [&](char* into, std::size_t length, std::uint64_t at) {
    const std::uint64_t from = at - offset;
    if (from + length <= got) std::memcpy(into, bytes + from, length);
  }, header.next, header.owed, id);
}

template <class Each>
void OwedRequests::walk(std::uint64_t from, const Each& each) const {
  SpillBuffer::Cursor cursor(records_, from);
  RequestID id;
  for (std::uint64_t at = from; at < records_.size();) {
    std::uint64_t link = 0;
    std::uint8_t owed = 0;
    bool whole = true;
    const std::uint64_t next = readRecord(at, [&](char* into, std::size_t length, std::uint64_t) {
      whole = whole && cursor.take(into, length);
    }, link, owed, id);
    if (!whole) return;
    each(at, owed != 0, id);
    at = next;
  }
}

// `previous` is 1 + the offset of the record before in the chain, or 0 for the chain's head.
void OwedRequests::setNext(std::uint64_t previous, std::uint64_t chain, std::uint64_t next) {
  if (previous == 0) {
    (*heads_)[chain] = next;
  } else {
    records_.overwrite(previous - 1, bytesOf(next));
  }
}

void OwedRequests::unlink(std::uint64_t offset, std::string_view key) {
  const std::size_t chain = chainOf(key);
  std::uint64_t previous = 0;
  for (std::uint64_t at = (*heads_)[chain]; at != 0;) {
    Header found = header(at - 1);
    if (at - 1 == offset) {
      setNext(previous, chain, found.next);
      records_.overwrite(offset + kOwedAt, kSettled);
      --count_;
      return;
    }
    previous = at;
    at = found.next;
  }
}

bool OwedRequests::settle(std::string_view key, IDStore& store) {
  const std::size_t chain = chainOf(key);
  std::uint64_t previous = 0;
  RequestID id;
  for (std::uint64_t at = (*heads_)[chain]; at != 0;) {
    Header found;
    read(at - 1, found, id);
    if (id.key == key) {
      setNext(previous, chain, found.next);
      records_.overwrite(at - 1 + kOwedAt, kSettled);
      store.release(id);
      if (--count_ == 0) emptied();
      return true;
    }
    previous = at;
    at = found.next;
  }
  return false;
}

void OwedRequests::takeBack(std::uint64_t mark) {
  // Unlinking rewrites the links of other records and never their keys or marks, which is all
  // the walk reads.
  walk(mark, [&](std::uint64_t at, bool isOwed, const RequestID& id) {
    if (isOwed) unlink(at, id.key);
  });
  records_.truncate(mark);
  if (count_ == 0) emptied();
}

void OwedRequests::drain(const std::function<void(const RequestID&)>& each) {
  if (count_ > 0) {
    walk(0, [&](std::uint64_t, bool isOwed, const RequestID& id) {
      if (isOwed) each(id);
    });
  }
  clear();
}

// Every chain lost its last record as it was unlinked: only the records go, not a pass over the
// whole table for each answer.
void OwedRequests::emptied() { records_.clear(); }

void OwedRequests::clear() {
  records_.clear();
  heads_->fill(0);
  count_ = 0;
}

}  // namespace sorvex
