#include "SorvexCore/Agent/MCPMemoryBudget.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "SorvexCore/Platform/Dispatch.h"
#include "SorvexCore/Platform/Memory.h"

namespace sorvex {

std::shared_ptr<MCPMemoryBudget> MCPMemoryBudget::make(std::size_t poolBytes, Trim trim) {
  mapLargeBlocksApart(ownMappingBytes);
  return std::shared_ptr<MCPMemoryBudget>(new MCPMemoryBudget(poolBytes, std::move(trim)));
}

MCPMemoryBudget::MCPMemoryBudget(std::size_t poolBytes, Trim trim)
    : poolBytes_(poolBytes), trim_(std::move(trim)), keptLeast_(heapKeptFreeBytes()) {}

bool MCPMemoryBudget::asksLook(bool waits) {
  if (lookAsked_ || (!waits && fallenSinceLook_ < lookStepBytes)) return false;
  fallenSinceLook_ = 0;
  lookAsked_ = true;
  return true;
}

// A trim hands back the pages of the blocks kept free but leaves them free, so what is kept free and
// still resident is judged by its growth over the least kept since the trim: blocks used again since
// then are resident again once freed.
void MCPMemoryBudget::lookAtHeaps() {
  DispatchQueue::global(QualityOfService::utility).async([weak = weak_from_this()] {
    auto budget = weak.lock();
    if (!budget) return;
    std::size_t kept = heapKeptFreeBytes();
    bool trim = false;
    {
      std::lock_guard lock(budget->mutex_);
      budget->keptLeast_ = std::min(budget->keptLeast_, kept);
      trim = kept >= budget->keptLeast_ + keptFreeBytes;
      if (!trim) budget->lookAsked_ = false;
    }
    if (!trim) return;
    if (budget->trim_) {
      budget->trim_();
    } else {
      returnFreeMemoryToSystem();
    }
    kept = heapKeptFreeBytes();
    std::lock_guard lock(budget->mutex_);
    budget->keptLeast_ = kept;
    budget->lookAsked_ = false;
  });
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

void MCPMemoryBudget::setOnWait(std::function<void()> onWait) {
  std::lock_guard lock(mutex_);
  onWait_ = std::move(onWait);
}

// Each want in its turn must fit beside what is held and what the wants ahead of it will hold;
// where it does not, the costliest candidates not its own go first.
std::vector<std::size_t> MCPMemoryBudget::toGiveWay(const std::vector<const Account*>& candidates,
                                                    const std::vector<const Account*>& leaving) const {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> going;
  std::set<const Account*> gone;
  std::size_t held = used_;  // of the pool, by the accounts that stay
  for (const Account* account : leaving) {
    if (gone.insert(account).second) held -= Account::beyondFloor(account->bytes_);
  }
  std::size_t next = 0;      // the next candidate to look at
  std::map<const Account*, std::size_t> wanted;  // bytes handed to wants ahead, by account
  for (const Want& want : wants_) {
    if (gone.contains(want.account)) continue;
    const auto more = [&] {
      const std::size_t before = want.account->bytes_ + wanted[want.account];
      return Account::beyondFloor(before + want.bytes) - Account::beyondFloor(before);
    };
    while (held + more() > poolBytes_) {
      while (next < candidates.size() && (candidates[next] == want.account || gone.contains(candidates[next]))) ++next;
      if (next == candidates.size()) return going;
      const Account* leaving = candidates[next];
      gone.insert(leaving);
      going.push_back(next);
      held -= Account::beyondFloor(leaving->bytes_ + wanted[leaving]);
      wanted.erase(leaving);
    }
    held += more();
    wanted[want.account] += want.bytes;
  }
  return going;
}

bool MCPMemoryBudget::looking() const {
  std::lock_guard lock(mutex_);
  return lookAsked_;
}

std::size_t MCPMemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return wants_.size();
}

// A want within its own floor is had at once, wherever it stands; one for the pool only once every
// earlier want for the pool has been had.
std::vector<std::function<void()>> MCPMemoryBudget::grant() {
  std::vector<std::function<void()>> granted;
  bool earlier = false;  // an earlier want waits for the pool
  for (auto want = wants_.begin(); want != wants_.end();) {
    Account& account = *want->account;
    const std::size_t grown = account.grown(want->bytes);
    if (grown == 0 || (!earlier && used_ + grown <= poolBytes_)) {
      account.set(account.bytes_ + want->bytes);
      if (want->use == For::line) account.growLine(want->bytes);
      granted.push_back(std::move(want->granted));
      want = wants_.erase(want);
      continue;
    }
    earlier = true;
    ++want;
  }
  return granted;
}

// Under the budget's mutex. A want of a connection that has ended at the head of the queue would
// hold every want behind it until the pool had room for it, which nobody is left to use. The
// wants come out to be destroyed outside the mutex: their closures may hold what gives room back.
std::vector<std::function<void()>> MCPMemoryBudget::Account::dropWants(std::deque<Want>& dropped) {
  left_ = true;
  auto& wants = budget_->wants_;
  for (auto want = wants.begin(); want != wants.end();) {
    if (want->account != this) {
      ++want;
      continue;
    }
    dropped.push_back(std::move(*want));
    want = wants.erase(want);
  }
  return budget_->grant();
}

void MCPMemoryBudget::Account::leave() {
  std::vector<std::function<void()>> granted;
  std::deque<Want> dropped;
  {
    std::lock_guard lock(budget_->mutex_);
    granted = dropWants(dropped);
  }
  dropped.clear();
  for (auto& call : granted) call();
}

MCPMemoryBudget::Account::~Account() {
  std::vector<std::function<void()>> granted;
  std::deque<Want> dropped;
  bool look = false;
  {
    std::lock_guard lock(budget_->mutex_);
    budget_->linesInPool_ -= lineInPool();
    lineBytes_ = 0;
    set(0);
    granted = dropWants(dropped);
    look = budget_->asksLook(false);
  }
  dropped.clear();
  for (auto& call : granted) call();
  if (look) budget_->lookAtHeaps();
}

void MCPMemoryBudget::Account::set(std::size_t bytes) {
  budget_->linesInPool_ -= lineInPool();
  budget_->used_ = budget_->used_ - beyondFloor(bytes_) + beyondFloor(bytes);
  budget_->total_ = budget_->total_ - bytes_ + bytes;
  budget_->peak_ = std::max(budget_->peak_, budget_->total_);
  if (bytes < bytes_) budget_->fallenSinceLook_ += bytes_ - bytes;
  bytes_ = bytes;
  budget_->linesInPool_ += lineInPool();
}

void MCPMemoryBudget::Account::holdLine(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  budget_->linesInPool_ -= lineInPool();
  lineBytes_ = bytes;
  budget_->linesInPool_ += lineInPool();
}

// Room taken for the line to grow into is the line's from the moment it is taken: another line
// must not wait for it.
void MCPMemoryBudget::Account::growLine(std::size_t bytes) {
  budget_->linesInPool_ -= lineInPool();
  lineBytes_ += bytes;
  budget_->linesInPool_ += lineInPool();
}

// Lines that hold their room until their clients send more, or until they are handed more: those
// being received, those received and not read yet, and room handed to a line in wait ahead.
std::size_t MCPMemoryBudget::linesHeldBeside(const Account& account) const {
  std::size_t held = linesInPool_ - account.lineInPool();
  for (const Want& want : wants_) {
    if (want.account != &account && want.use == For::line) held += want.bytes;
  }
  return held;
}

bool MCPMemoryBudget::Account::fits(std::size_t bytes) const {
  const std::size_t more = grown(bytes);
  if (more == 0) return true;
  if (budget_->used_ + more > budget_->poolBytes_) return false;
  // Not ahead of another connection's want for the pool.
  return std::none_of(budget_->wants_.begin(), budget_->wants_.end(),
                      [this](const Want& want) { return want.account != this; });
}

bool MCPMemoryBudget::Account::waitable(std::size_t bytes) const {
  return budget_->linesHeldBeside(*this) + beyondFloor(bytes_ + bytes) <= budget_->poolBytes_;
}

bool MCPMemoryBudget::Account::mayWait(std::size_t bytes) const {
  std::lock_guard lock(budget_->mutex_);
  return fits(bytes) || (!left_ && waitable(bytes));
}

bool MCPMemoryBudget::Account::take(std::size_t bytes, For use) {
  std::lock_guard lock(budget_->mutex_);
  if (!fits(bytes)) return false;
  set(bytes_ + bytes);
  if (use == For::line) growLine(bytes);
  return true;
}

bool MCPMemoryBudget::Account::canTake(std::size_t bytes) const {
  std::lock_guard lock(budget_->mutex_);
  return fits(bytes);
}

bool MCPMemoryBudget::Account::whenRoom(std::size_t bytes, std::function<void()> granted, For use) {
  std::vector<std::function<void()>> calls;
  std::function<void()> onWait;
  bool look = false;
  {
    std::lock_guard lock(budget_->mutex_);
    if (fits(bytes)) {
      set(bytes_ + bytes);
      if (use == For::line) growLine(bytes);
      calls.push_back(std::move(granted));
    } else if (left_ || !waitable(bytes)) {
      return false;
    } else {
      budget_->wants_.push_back(Want{this, bytes, use, std::move(granted)});
      onWait = budget_->onWait_;
      look = budget_->asksLook(true);
    }
  }
  for (auto& call : calls) call();
  if (onWait) onWait();
  if (look) budget_->lookAtHeaps();
  return true;
}

void MCPMemoryBudget::Account::add(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  set(bytes_ + bytes);
}

void MCPMemoryBudget::Account::give(std::size_t bytes) {
  std::vector<std::function<void()>> granted;
  bool look = false;
  {
    std::lock_guard lock(budget_->mutex_);
    set(bytes_ - std::min(bytes, bytes_));
    granted = budget_->grant();
    look = budget_->asksLook(false);
  }
  for (auto& call : granted) call();
  if (look) budget_->lookAtHeaps();
}

std::size_t MCPMemoryBudget::Account::bytes() const {
  std::lock_guard lock(budget_->mutex_);
  return bytes_;
}

}  // namespace sorvex
