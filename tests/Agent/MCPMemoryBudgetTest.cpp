#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SorvexCore/Agent/MCPMemoryBudget.h"
#include "Support/MainQueue.h"

namespace sorvex {
namespace {

using For = MCPMemoryBudget::Account::For;
constexpr std::size_t kFloor = MCPMemoryBudget::floorBytes;
constexpr std::size_t kPool = 8u << 20;

// Wants are handed over in the order they came, already taken: a later, smaller want never
// overtakes an earlier one, and one within its own floor never waits.
TEST(MCPMemoryBudgetTest, WantsAreHandedOverInOrderOfArrival) {
  auto budget = MCPMemoryBudget::make(kPool);
  auto greedy = budget->open();
  auto first = budget->open();
  auto second = budget->open();
  ASSERT_TRUE(greedy->take(kFloor + kPool));
  std::vector<std::string> granted;
  first->whenRoom(kFloor + (4u << 20), [&] { granted.push_back("first"); });
  greedy->give(2u << 20);
  EXPECT_TRUE(granted.empty()) << "room for 2 MiB only";
  EXPECT_FALSE(second->take(kFloor + 1)) << "it would fit the pool, but not ahead of the first";
  EXPECT_TRUE(second->take(kFloor)) << "within its floor, at once";
  second->give(kFloor);
  second->whenRoom(kFloor + (1u << 20), [&] { granted.push_back("second"); });
  EXPECT_TRUE(granted.empty()) << "the second waits behind the first";

  greedy->give(2u << 20);
  EXPECT_EQ(granted, std::vector<std::string>{"first"});
  EXPECT_EQ(first->bytes(), kFloor + (4u << 20)) << "handed over taken";
  greedy->give(1u << 20);
  EXPECT_EQ(granted, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(budget->poolUsed(), kPool);
  EXPECT_EQ(budget->waiting(), 0u);
}

// A want that needs only its own floor is handed over as soon as its account gives enough back,
// whatever waits ahead of it for the pool.
TEST(MCPMemoryBudgetTest, AFreedFloorWakesItsWant) {
  auto budget = MCPMemoryBudget::make(kPool);
  auto greedy = budget->open();
  auto small = budget->open();
  ASSERT_TRUE(greedy->take(kFloor + kPool));
  greedy->whenRoom(1u << 20, [] {});
  ASSERT_TRUE(small->take(kFloor));
  bool granted = false;
  small->whenRoom(64u << 10, [&] { granted = true; });
  EXPECT_FALSE(granted);
  small->give(64u << 10);
  EXPECT_TRUE(granted);
  EXPECT_EQ(small->bytes(), kFloor);
}

// Lines wait for the pool side by side, each in its turn, as long as what every other line holds
// or is to be handed leaves it its room: a later line counts the room handed to one waiting ahead
// as held, and one that only other lines could make room for is told at once, so that its
// connection refuses it and gives back what it holds. Two lines never hold the pool against each
// other.
TEST(MCPMemoryBudgetTest, LinesWaitInTurnWhileOtherLinesLeaveThemRoom) {
  auto budget = MCPMemoryBudget::make(kPool);
  auto a = budget->open();
  auto b = budget->open();
  auto c = budget->open();
  auto answers = budget->open();
  ASSERT_TRUE(a->take(kFloor + (3u << 20), For::line));
  ASSERT_TRUE(b->take(kFloor + (1u << 20), For::line));
  ASSERT_TRUE(answers->take(kFloor + (4u << 20)));
  std::vector<std::string> granted;
  EXPECT_TRUE(a->whenRoom(2u << 20, [&] { granted.push_back("a"); }, For::line)) << "b's line leaves a its room";
  EXPECT_TRUE(b->whenRoom(1u << 20, [&] { granted.push_back("b"); }, For::line))
      << "a's line with what it is to be handed leaves b its room";
  EXPECT_TRUE(c->whenRoom(kFloor + (1u << 20), [&] { granted.push_back("c"); }, For::answer)) << "answers wait as ever";
  EXPECT_FALSE(c->whenRoom(kFloor + (2u << 20), [] { ADD_FAILURE(); }, For::line))
      << "a's 5 MiB and b's 2 MiB leave c no 2 MiB";
  EXPECT_FALSE(c->whenRoom(kFloor + (2u << 20), [] { ADD_FAILURE(); }, For::read)) << "nor to read a line";
  EXPECT_EQ(budget->waiting(), 3u);
  answers->give(2u << 20);
  EXPECT_EQ(granted, std::vector<std::string>{"a"});
  answers->give(2u << 20);
  EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "c"})) << "in order of arrival";
  EXPECT_EQ(budget->poolUsed(), kPool);
  EXPECT_EQ(budget->waiting(), 0u);
}

// A request's work waits only where a line waiting ahead can still be handed its room: the line
// the request was read from holds its reading's room until the request is answered, so work
// queued behind a line that needs that room would hold the pool against it for ever.
TEST(MCPMemoryBudgetTest, WorkNeverWaitsBehindALineItKeepsFromItsRoom) {
  const struct {
    std::size_t work;
    bool waits;
  } cases[] = {{2u << 20, false}, {1u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work);
    auto budget = MCPMemoryBudget::make(kPool);
    auto reader = budget->open();   // a line read, its request still to start
    auto answers = budget->open();  // answers that go as their client reads them
    auto line = budget->open();     // a large line being received
    ASSERT_TRUE(reader->take(kFloor + (4u << 20), For::read));
    ASSERT_TRUE(answers->take(kFloor + (2u << 20)));
    ASSERT_TRUE(line->take(kFloor, For::line));
    std::vector<std::string> granted;
    ASSERT_TRUE(line->whenRoom(3u << 20, [&] { granted.push_back("line"); }, For::line));
    EXPECT_EQ(reader->mayWait(c.work), c.waits);
    EXPECT_EQ(reader->whenRoom(c.work, [&] { granted.push_back("work"); }), c.waits)
        << "the line's 3 MiB and the reader's 4 MiB leave " << (c.waits ? "room" : "no room") << " for the work";
    answers->give(2u << 20);
    EXPECT_EQ(granted, c.waits ? (std::vector<std::string>{"line", "work"}) : std::vector<std::string>{"line"});
    EXPECT_EQ(budget->waiting(), 0u) << "nothing left waiting for what only it could give back";
  }
}

// A line waits only for room that answers and requests give back by themselves: never for room
// another line being received holds, which a client that stops sending keeps for good. Room taken
// for a line to grow into is that line's at once.
TEST(MCPMemoryBudgetTest, ALineNeverWaitsForRoomOnlyAnotherLineHolds) {
  auto budget = MCPMemoryBudget::make(kPool);
  auto stalled = budget->open();
  auto answers = budget->open();
  auto waiting = budget->open();
  ASSERT_TRUE(stalled->take(kFloor + (6u << 20), For::line));
  ASSERT_TRUE(answers->take(kFloor + (2u << 20)));
  EXPECT_FALSE(waiting->whenRoom(kFloor + (3u << 20), [] { ADD_FAILURE(); }, For::line))
      << "only the stalled line could make that room";
  bool granted = false;
  EXPECT_TRUE(waiting->whenRoom(kFloor + (2u << 20), [&] { granted = true; }, For::line))
      << "the answers can make that room";
  EXPECT_FALSE(granted);
  answers->give(2u << 20);
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget->poolUsed(), kPool);
}

// What a connection could never be given is known at once; what it holds is given back when it
// goes, and a want of its own with it.
TEST(MCPMemoryBudgetTest, AnAccountThatGoesGivesBackWhatItHeldAndWanted) {
  auto budget = MCPMemoryBudget::make(kPool);
  EXPECT_TRUE(budget->couldHold(kFloor + kPool));
  EXPECT_FALSE(budget->couldHold(kFloor + kPool + 1));
  auto other = budget->open();
  bool granted = false;
  {
    auto going = budget->open();
    ASSERT_TRUE(going->take(kFloor + kPool));
    going->whenRoom(1u << 20, [] { ADD_FAILURE() << "never handed over to an account that is gone"; });
    EXPECT_TRUE(other->whenRoom(kFloor + 1, [&] { granted = true; }, For::line));
    EXPECT_FALSE(granted);
  }
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget->poolUsed(), 1u);
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_EQ(budget->peakBytes(), kFloor + kPool);
}

// The queue as its rule says, for answers' wants: each want in order of arrival, one within its
// account's floor at once, one for the pool only with no earlier one waiting; an account that has
// left takes what fits at once and waits for nothing more.
class QueueModel {
 public:
  struct Want {
    int id;
    std::size_t account;
    std::size_t bytes;
  };

  explicit QueueModel(std::size_t accounts) : held_(accounts, 0), left_(accounts, false) {}

  std::size_t used() const {
    std::size_t used = 0;
    for (std::size_t bytes : held_) used += beyond(bytes);
    return used;
  }
  std::size_t held(std::size_t account) const { return held_[account]; }
  std::size_t waiting() const { return wants_.size(); }

  bool take(std::size_t account, std::size_t bytes) {
    if (!fits(account, bytes)) return false;
    held_[account] += bytes;
    return true;
  }
  // The ids handed over at once, or nothing; false when refused.
  bool whenRoom(std::size_t account, std::size_t bytes, int id, std::vector<int>& granted) {
    if (fits(account, bytes)) {
      held_[account] += bytes;
      granted.push_back(id);
      return true;
    }
    if (left_[account]) return false;
    if (beyond(held_[account] + bytes) > kPool) return false;
    wants_.push_back({id, account, bytes});
    return true;
  }
  std::vector<int> give(std::size_t account, std::size_t bytes) {
    held_[account] -= std::min(bytes, held_[account]);
    return grant();
  }
  std::vector<int> leave(std::size_t account) {
    left_[account] = true;
    std::erase_if(wants_, [&](const Want& want) { return want.account == account; });
    return grant();
  }
  // The account goes; a new one opens in its place.
  std::vector<int> reopen(std::size_t account) {
    held_[account] = 0;
    auto granted = leave(account);
    left_[account] = false;
    return granted;
  }

 private:
  static std::size_t beyond(std::size_t bytes) { return bytes > kFloor ? bytes - kFloor : 0; }
  std::size_t grown(std::size_t account, std::size_t bytes) const {
    return beyond(held_[account] + bytes) - beyond(held_[account]);
  }
  bool fits(std::size_t account, std::size_t bytes) const {
    const std::size_t more = grown(account, bytes);
    if (more == 0) return true;
    return used() + more <= kPool &&
           std::ranges::none_of(wants_, [&](const Want& want) { return want.account != account; });
  }
  std::vector<int> grant() {
    std::vector<int> granted;
    bool earlier = false;
    for (auto want = wants_.begin(); want != wants_.end();) {
      const std::size_t more = grown(want->account, want->bytes);
      if (more == 0 || (!earlier && used() + more <= kPool)) {
        held_[want->account] += want->bytes;
        granted.push_back(want->id);
        want = wants_.erase(want);
        continue;
      }
      earlier = true;
      ++want;
    }
    return granted;
  }

  std::vector<std::size_t> held_;
  std::vector<bool> left_;
  std::deque<Want> wants_;
};

// Random arrivals, gifts back, connections that end and accounts that go, against the model: wants
// are handed over in its order and no other, none to an account that has left or gone, and no want
// behind one of theirs waits once the pool has its room.
TEST(MCPMemoryBudgetTest, TheQueueFollowsItsModelThroughArrivalsAndLeavings) {
  constexpr std::size_t kAccounts = 5;
  constexpr std::size_t kSizes[] = {64u << 10, 512u << 10, 1u << 20, 2u << 20, 3u << 20, 6u << 20};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto budget = MCPMemoryBudget::make(kPool);
    QueueModel model(kAccounts);
    std::vector<bool> left(kAccounts, false);
    std::vector<int> generation(kAccounts, 0);
    std::vector<int> granted;
    int nextID = 0;
    int asking = -1;  // the want being asked for: handed over at once, not from the queue
    // Last: accounts going at the end hand wants over to the others.
    std::vector<std::shared_ptr<MCPMemoryBudget::Account>> accounts;
    for (std::size_t i = 0; i < kAccounts; ++i) accounts.push_back(budget->open());
    for (int step = 0; step < 300 && !::testing::Test::HasFailure(); ++step) {
      const std::size_t a = random() % kAccounts;
      const std::size_t bytes = kSizes[random() % std::size(kSizes)];
      std::vector<int> expected;
      const unsigned action = random() % 10;
      std::string what;
      if (action < 4) {
        const int id = nextID++;
        const bool modelWaits = model.whenRoom(a, bytes, id, expected);
        asking = id;
        const bool waits = accounts[a]->whenRoom(bytes, [&, id, a, gen = generation[a]] {
          if (asking != id) {
            EXPECT_FALSE(left[a]) << "want " << id << " handed to an account that has left";
          }
          EXPECT_EQ(gen, generation[a]) << "want " << id << " handed to an account that is gone";
          granted.push_back(id);
        });
        asking = -1;
        EXPECT_EQ(waits, modelWaits);
        what = "want " + std::to_string(id);
      } else if (action < 5) {
        EXPECT_EQ(accounts[a]->take(bytes), model.take(a, bytes));
        what = "take";
      } else if (action < 8) {
        const std::size_t back = std::min(bytes, model.held(a));
        expected = model.give(a, back);
        accounts[a]->give(back);
        what = "give";
      } else if (action < 9) {
        expected = model.leave(a);
        left[a] = true;
        accounts[a]->leave();
        what = "leave";
      } else {
        expected = model.reopen(a);
        ++generation[a];
        left[a] = false;
        accounts[a] = budget->open();
        what = "gone";
      }
      SCOPED_TRACE(what + " by account " + std::to_string(a) + " at step " + std::to_string(step));
      EXPECT_EQ(granted, expected);
      granted.clear();
      EXPECT_EQ(budget->waiting(), model.waiting());
      EXPECT_EQ(budget->poolUsed(), model.used());
      for (std::size_t i = 0; i < kAccounts; ++i) EXPECT_EQ(accounts[i]->bytes(), model.held(i)) << i;
    }
  }
}

// Blocks freed into the heap and kept there: each piece has a block as large still held after it
// (one small enough would come from the blocks kept for small sizes, wherever they lie), so none
// lies at the heap's top, which free() hands back by itself.
class KeptApart {
 public:
  static constexpr std::size_t kPiece = 64u << 10;

  explicit KeptApart(std::size_t bytes) : count_(bytes / kPiece) { take(); }
  ~KeptApart() {
    release();
    for (char* block : between_) delete[] block;
  }
  KeptApart(const KeptApart&) = delete;
  KeptApart& operator=(const KeptApart&) = delete;

  // The pieces again, from the blocks freed before.
  void take() {
    for (std::size_t i = pieces_.size(); i < count_; ++i) {
      pieces_.push_back(new char[kPiece]);
      std::memset(pieces_.back(), 1, kPiece);
      if (between_.size() < count_) between_.push_back(new char[kPiece]);
    }
  }
  void release() {
    for (char* piece : pieces_) delete[] piece;
    pieces_.clear();
  }

 private:
  std::size_t count_;
  std::vector<char*> pieces_;
  std::vector<char*> between_;
};

// The heaps are trimmed when what they keep free has grown past the bound since the least they kept
// after the last trim, whatever the counted falls: falls with nothing freed ask none, and blocks a
// trim handed back but left free ask none again until they are used and freed once more. A want
// that starts to wait looks too, since nothing may fall while the pool is full.
TEST(MCPMemoryBudgetTest, TrimTheHeapsWhenWhatTheyKeepFreeGrowsPastTheBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps no account of the heaps' free blocks";
#endif
  constexpr std::size_t kMiB = 1u << 20;
  constexpr std::size_t kBound = MCPMemoryBudget::keptFreeBytes;
  constexpr std::size_t kStep = MCPMemoryBudget::lookStepBytes;
  struct Case {
    const char* name;
    // `fall` counts bytes and gives them back, then waits for the look it asked for. Each case
    // falls once while its blocks are held, as other connections' falls do all along, so that the
    // least the heaps kept is known whatever earlier cases left free.
    std::function<void(MCPMemoryBudget&, const std::function<void(std::size_t)>& fall)> run;
    int trims;
  };
  const std::vector<Case> cases = {
      {"freed past the bound, then given back in steps",
       [](MCPMemoryBudget&, const auto& fall) {
         KeptApart kept(kBound + 8 * kMiB);
         fall(kStep);
         kept.release();
         fall(kBound + 8 * kMiB);
         fall(4 * kStep);
       },
       1},
      {"freed less than the bound", [](MCPMemoryBudget&, const auto& fall) {
         KeptApart kept(kBound / 2);
         fall(kStep);
         kept.release();
         fall(kBound);
       },
       0},
      {"large counted falls with nothing freed",
       [](MCPMemoryBudget&, const auto& fall) {
         for (int i = 0; i < 4; ++i) fall(2 * kBound);
       },
       0},
      {"freed, used again and freed again",
       [](MCPMemoryBudget&, const auto& fall) {
         KeptApart kept(kBound + 8 * kMiB);
         fall(kStep);
         kept.release();
         fall(kStep);
         kept.take();
         fall(kStep);
         kept.release();
         fall(kStep);
       },
       2},
      {"freed while the pool is full, and a want starts to wait",
       [](MCPMemoryBudget& budget, const auto& fall) {
         KeptApart kept(kBound + 8 * kMiB);
         fall(kStep);
         auto full = budget.open();
         ASSERT_TRUE(full->take(kFloor + budget.poolBytes()));
         kept.release();
         auto wanting = budget.open();
         ASSERT_TRUE(wanting->whenRoom(kFloor + kMiB, [] {}));
         ASSERT_TRUE(runMainUntil([&] { return !budget.looking(); }, testing::kPatience));
       },
       1},
  };
  for (const auto& test : cases) {
    std::atomic<int> trims = 0;
    auto budget = MCPMemoryBudget::make(kPool, [&trims] { ++trims; });
    const auto fall = [&budget](std::size_t bytes) {
      auto account = budget->open();
      account->add(bytes);
      account->give(bytes);
      ASSERT_TRUE(runMainUntil([&] { return !budget->looking(); }, testing::kPatience));
    };
    test.run(*budget, fall);
    EXPECT_EQ(trims, test.trims) << test.name;
  }
}

}  // namespace
}  // namespace sorvex
