#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorvex::testing {

// A test's client of a local stream socket: sends bytes, and collects the lines that arrive
// without ever blocking, so a test can wait for them while it drives the main queue.
class SocketClient {
 public:
  explicit SocketClient(const std::filesystem::path& path);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool isConnected() const { return fd_ >= 0; }
  void send(std::string_view data);
  void shutdownWriting();
  void close();

  // Takes what has arrived so far; true once the server has closed its side.
  bool poll();
  bool atEnd() const { return atEnd_; }
  // Blocks until `count` lines have arrived, the server has closed its side or `timeoutSeconds`
  // have passed; true when the lines are there. For a server in another process: the main queue
  // does not run meanwhile.
  bool waitForLines(std::size_t count, double timeoutSeconds);
  // The complete lines so far (without their line feeds), and the bytes after the last one.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::string& partial() const { return partial_; }

 private:
  int fd_ = -1;
  bool atEnd_ = false;
  std::vector<std::string> lines_;
  std::string partial_;
};

// Number of descriptors this process has open.
int openDescriptorCount();

// True once this process has no more than `count` descriptors open. Other threads of the test
// program may hold one for a moment, so a count at one instant proves nothing; a leak stays.
bool openDescriptorsSettleAtMost(int count);

}  // namespace sorvex::testing
