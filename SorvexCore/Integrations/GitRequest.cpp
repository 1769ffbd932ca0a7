/*
 * Makes a request's random id and settles the race between cancelling and installing the handler:
 * one mutex guards flag and handler, so whichever call locks second runs the handler.
 */
#include "SorvexCore/Integrations/GitRequest.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace sorvex {

namespace {

std::string randomUUID() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uint64_t high = engine();
  std::uint64_t low = engine();
  // The third group's first digit becomes 4: 0xABCD turns into 0x4BCD.
  high = (high & ~0xF000ULL) | 0x4000ULL;                              // version 4
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;       // RFC 4122 variant
  // 32 digits, 4 hyphens and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace

GitRequest::GitRequest() : id_(randomUUID()) {}

void GitRequest::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    handler = std::move(onCancel_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    onCancel_ = nullptr;
  }
  // Called unlocked: a handler that asks isCancelled() would otherwise deadlock on the
  // non-recursive mutex.
  if (handler) handler();
}

bool GitRequest::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void GitRequest::setOnCancel(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      onCancel_ = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

}  // namespace sorvex
