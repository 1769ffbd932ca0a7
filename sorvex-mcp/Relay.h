#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "LineRequests.h"
#include "OwedRequests.h"
#include "SorvexCore/Agent/MessageIDScanner.h"

namespace sorvex {

// Passes an MCP client's lines (standard input) unchanged to the file manager's agent socket and
// the socket's lines unchanged back to standard output. Around that it connects when it has no
// connection, starts the file manager when nothing answers, replays the client's "initialize" on
// every new connection, answers requests itself while the file manager cannot be reached, and at
// the end of input half-closes the socket and waits for the last answers.
//
// Every request gets one answer: the server's, or the relay's own not-running error when no
// connection can be had or the connection ends before the server answered (the server's busy
// error when it turned the connection away). An answer settles a request only when it is passed
// on; the one answer owed to the replayed "initialize" settles nothing of the client's, whatever
// ids the client chose. What a connection owes is kept in fixed memory (OwedRequests). Lines are read as JSON
// while they stream past, the way the server reads them: a line that is not JSON to the server
// (bad syntax or UTF-8, nested too deep, a number beyond a double) holds no request, and the
// requests of a line that the server answers as a whole (longer than it reads, a batch of more
// members than it takes) are settled by that one answer, so the connection does not owe them.
//
// The main thread reads standard input and writes to the socket; one reader thread per
// connection copies the socket's lines to standard output.
class Relay {
 public:
  static constexpr std::size_t readBytes = 65'536;
  // A line up to this long is gathered whole before it is passed on, so that it can be written again
  // on a new connection and an "initialize" in it remembered; a longer one streams on as it
  // comes. Answer lines likewise: a longer one streams to standard output.
  static constexpr std::size_t wholeLineBytes = 1'048'576;
  static constexpr std::string_view reinitializeID = "sorvex-mcp-reinitialize";
  static constexpr std::size_t examinedAnswerBytes = 200;
  static constexpr double relaunchPauseSeconds = 30;
  static constexpr double launchWaitSeconds = 15;
  static constexpr double connectRetrySeconds = 0.25;
  static constexpr double readerWaitSeconds = 120;
  // How long a failed write waits for its connection's reader to tell whether the server turned
  // the connection away (busy) or is gone.
  static constexpr double refusalWaitSeconds = 2;
  static constexpr std::string_view notRunningMessage =
      "Sorvex is not running. Start Sorvex (and make sure Settings › AI Agents allows agents), then try again.";

  Relay();  // takes the socket path once
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Relays until standard input ends and the answers owed have arrived (or 120 s have passed).
  int runLoop();
  // Forwards one whole line of standard input, its line feed included.
  void handle(std::string_view line);

  struct Socket;
  struct Shared;

 private:
  // The line being read from standard input.
  enum class LineState {
    gathering,  // its bytes are gathered; nothing has gone out yet
    streaming,  // longer than is gathered: its start went to `lineSocket_`, the rest follows as it comes
    dropping,   // it cannot reach the file manager: only read, for the requests to answer at its end
  };
  // A piece of the line (without its line feed), and its end.
  void lineBytes(std::string_view bytes);
  void lineEnd();
  void startStreaming();
  void finishWholeLine(std::string_view line);
  void finishStreamedLine();
  void nextLine();
  bool lineIsEmpty() const { return lineState_ == LineState::gathering && gathered_.empty(); }
  // Whether the server answers the line's requests one by one (so the connection owes them).
  bool serverTakesRequests(bool valid) const;
  bool sendLineEnd(const std::shared_ptr<Socket>& socket, std::string_view bytes, bool owed);

  std::shared_ptr<Socket> connection();
  int connectOrLaunch();
  bool launchApp();
  void dropConnection(const std::shared_ptr<Socket>& socket);
  // Answers the line's requests with the not-running error, or the busy one when the server
  // turned the connection away.
  void notRunning();
  void noteInitialize(std::string_view line);

  const std::filesystem::path socketPath_;
  const std::shared_ptr<Shared> shared_;
  std::optional<nlohmann::json> initializeMessage_;  // main thread only
  std::optional<std::chrono::steady_clock::time_point> lastLaunch_;

  LineState lineState_ = LineState::gathering;
  std::string gathered_;
  std::uint64_t lineBytes_ = 0;
  std::shared_ptr<Socket> lineSocket_;
  std::shared_ptr<Socket> lastDropped_;  // its reader tells why a write failed
  std::uint64_t lineNumber_ = 0;  // marks the requests a line leaves owed
  bool handedOn_ = false;         // the line's stored ids went to a connection's owed requests
  LineRequests requests_;
  MessageIDScanner scanner_;
};

}  // namespace sorvex
