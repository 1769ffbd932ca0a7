#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include <nlohmann/json.hpp>

#include "SorvexCore/Agent/MessageIDScanner.h"

namespace sorvex {

// Passes an MCP client's lines (standard input) unchanged to the file manager's agent socket and
// the socket's lines unchanged back to standard output. Around that it connects when it has no
// connection, starts the file manager when nothing answers, replays the client's "initialize" on
// every new connection, answers requests itself while the file manager cannot be reached, and at
// the end of input half-closes the socket and waits for the last answers.
//
// The main thread reads standard input and writes to the socket; one reader thread per
// connection copies the socket's lines to standard output.
class Relay {
 public:
  static constexpr std::size_t readBytes = 65'536;
  // Lines longer than this are passed on in pieces instead of being held whole.
  static constexpr std::size_t maxLineBytes = 33'554'432;
  static constexpr std::string_view reinitializeID = "sorvex-mcp-reinitialize";
  static constexpr std::size_t examinedAnswerBytes = 200;
  static constexpr double relaunchPauseSeconds = 30;
  static constexpr double launchWaitSeconds = 15;
  static constexpr double connectRetrySeconds = 0.25;
  static constexpr double readerWaitSeconds = 120;
  static constexpr std::string_view notRunningMessage =
      "Sorvex is not running. Start Sorvex (and make sure Settings › AI Agents allows agents), then try again.";

  Relay();  // takes the socket path once
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Relays until standard input ends and the answers owed have arrived (or 120 s have passed).
  int runLoop();
  // Forwards one line of standard input, its line feed included.
  void handle(std::string_view line);

  struct Socket;
  struct Shared;

 private:
  std::shared_ptr<Socket> connection();
  int connectOrLaunch();
  bool launchApp();
  void dropConnection(const std::shared_ptr<Socket>& socket);
  void notRunning(std::span<const MessageIDScanner::Message> messages);
  // Remembers the line when it is an "initialize" request (the line's ids are scanned already).
  void noteInitialize(std::string_view line);
  // A line longer than maxLineBytes: its pieces, then its end.
  void forwardPiece(std::string_view piece);
  void finishOversizedLine(std::string_view tail);

  const std::filesystem::path socketPath_;
  const std::shared_ptr<Shared> shared_;
  std::optional<nlohmann::json> initializeMessage_;  // main thread only
  std::optional<std::chrono::steady_clock::time_point> lastLaunch_;

  enum class Oversized { none, forwarding, dropping };
  Oversized oversized_ = Oversized::none;
  std::shared_ptr<Socket> oversizedSocket_;
  MessageIDScanner requestIDs_;  // reused for every line
  MessageIDScanner oversizedIDs_;
};

}  // namespace sorvex
