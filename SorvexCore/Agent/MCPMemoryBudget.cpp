#include "SorvexCore/Agent/MCPMemoryBudget.h"

#include <algorithm>
#include <utility>

namespace sorvex {

std::shared_ptr<MCPMemoryBudget> MCPMemoryBudget::make(std::size_t poolBytes) {
  return std::shared_ptr<MCPMemoryBudget>(new MCPMemoryBudget(poolBytes));
}

std::shared_ptr<MCPMemoryBudget::Account> MCPMemoryBudget::open() {
  return std::make_shared<Account>(shared_from_this());
}

std::size_t MCPMemoryBudget::poolUsed() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MCPMemoryBudget::peakBytes() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

MCPMemoryBudget::Account::~Account() {
  bool shrank;
  {
    std::lock_guard lock(budget_->mutex_);
    shrank = set(0);
  }
  wakeIf(shrank);
}

bool MCPMemoryBudget::Account::set(std::size_t bytes) {
  const std::size_t before = beyondFloor(bytes_);
  const std::size_t after = beyondFloor(bytes);
  budget_->used_ = budget_->used_ - before + after;
  budget_->total_ = budget_->total_ - bytes_ + bytes;
  budget_->peak_ = std::max(budget_->peak_, budget_->total_);
  bytes_ = bytes;
  return after < before;
}

void MCPMemoryBudget::Account::wakeIf(bool shrank) {
  if (!shrank) return;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(budget_->mutex_);
    wakes.swap(budget_->wakes_);
  }
  for (auto& wake : wakes) wake();
}

bool MCPMemoryBudget::Account::fits(std::size_t bytes) const {
  if (bytes == 0) return bytes_ <= floorBytes || budget_->used_ < budget_->poolBytes_;
  const std::size_t grown = beyondFloor(bytes_ + bytes) - beyondFloor(bytes_);
  return grown == 0 || budget_->used_ + grown <= budget_->poolBytes_;
}

bool MCPMemoryBudget::Account::take(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  if (!fits(bytes)) return false;
  set(bytes_ + bytes);
  return true;
}

void MCPMemoryBudget::Account::add(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  set(bytes_ + bytes);
}

void MCPMemoryBudget::Account::give(std::size_t bytes) {
  bool shrank;
  {
    std::lock_guard lock(budget_->mutex_);
    shrank = set(bytes_ - std::min(bytes, bytes_));
  }
  wakeIf(shrank);
}

bool MCPMemoryBudget::Account::hasRoom() const {
  std::lock_guard lock(budget_->mutex_);
  return fits(0);
}

bool MCPMemoryBudget::Account::canTake(std::size_t bytes) const {
  std::lock_guard lock(budget_->mutex_);
  return fits(bytes);
}

std::size_t MCPMemoryBudget::Account::bytes() const {
  std::lock_guard lock(budget_->mutex_);
  return bytes_;
}

void MCPMemoryBudget::Account::whenRoom(std::size_t bytes, std::function<void()> wake) {
  {
    std::lock_guard lock(budget_->mutex_);
    if (!fits(bytes)) {
      budget_->wakes_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

}  // namespace sorvex
