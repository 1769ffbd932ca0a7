/*
 * Lets a test run file operations to their end from the main thread, with the answers to their
 * questions set beforehand. A test hands run() a request and, if it expects questions, resolvers
 * loaded with answers, then examines the returned operation and what was asked.
 */
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "ScriptedFileManager.h"
#include "SorvexCore/Operations/TransferQueue.h"
#include "SorvexCore/Platform/Dispatch.h"
#include "Support/MainQueue.h"
#include "Support/ScopedEnv.h"
#include "Support/TempDir.h"

namespace sorvex::testing {

// Answers error questions from a list (then `fallback`), on the main thread, remembering them.
class ListedErrorAnswers : public OperationErrorResolver {
 public:
  std::deque<ErrorDecision> answers;
  ErrorDecision fallback = ErrorDecision::skip;
  std::vector<OperationItemError> asked;
  std::function<void()> onQuestion;
  void resolveError(const OperationItemError& error, std::function<void(ErrorDecision)> completion) override {
    EXPECT_TRUE(isMainThread());
    asked.push_back(error);
    // Runs with the question already recorded but no answer chosen, so the hook can still change
    // `answers` or `fallback` for this question.
    if (onQuestion) onQuestion();
    ErrorDecision answer = fallback;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    // The answer has left the list by now: a question raised from inside this call gets the next
    // one.
    completion(answer);
  }
};

class ListedConflictAnswers : public ConflictResolver {
 public:
  std::deque<ConflictDecision> answers;
  std::vector<Conflict> asked;
  void resolveConflict(const Conflict& conflict, std::function<void(ConflictDecision)> completion) override {
    EXPECT_TRUE(isMainThread());
    asked.push_back(conflict);
    // Stands once the list is used up: with two answers listed, a third conflict is skipped.
    ConflictDecision answer{ConflictResolution::skip(), false};
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    completion(answer);
  }
};

inline FileOperationRequest copyRequest(std::vector<std::filesystem::path> sources, const std::filesystem::path& to,
                                        ConflictPolicy policy, bool verify = false) {
  auto request = FileOperationRequest::copy(std::move(sources), to, policy);
  request.verifyCopies = verify;
  return request;
}

// A transfer queue over a scripted file manager, with the home and its Trash in a temporary folder.
class OperationTest : public ::testing::Test {
 protected:
  // An operation a failed test left running still uses the file manager and the folder: end it
  // before they go.
  ~OperationTest() override {
    for (const auto& operation : queue.operations()) {
      if (operation->state().isTerminal()) continue;
      // Cancelling may not end it at once, so the main queue runs in short rounds until the state
      // is terminal.
      operation->cancel();
      while (!operation->state().isTerminal()) runMainUntil([&] { return operation->state().isTerminal(); }, 1);
    }
  }

  // The resolvers are held weakly: the caller must keep its own shared_ptr until this returns.
  std::shared_ptr<FileOperation> run(FileOperationRequest request, std::weak_ptr<ConflictResolver> conflicts = {},
                                     std::weak_ptr<OperationErrorResolver> errors = {}) {
    auto operation = queue.enqueue(std::move(request), std::move(conflicts), std::move(errors));
    finish(operation);
    return operation;
  }
  void finish(const std::shared_ptr<FileOperation>& operation) {
    // A timeout fails the test without stopping it, so run() can return an operation that is still
    // going.
    EXPECT_TRUE(runMainUntil([&] { return operation->state().isTerminal(); }, kPatience));
    drainMain();
  }

  // Order matters: later members are built from earlier ones, and destruction goes backwards, the
  // queue first and the folder last.
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  // Set as well as HOME, because an inherited value would take precedence over the default under
  // HOME.
  ScopedEnv data{"XDG_DATA_HOME", (dir / "home/.local/share").string()};
  ScriptedFileManager files;
  TransferQueue queue{files};
};

}  // namespace sorvex::testing
