// Signals turned into ordinary work: the handler only writes a byte into a
// pipe, and a pool thread watching the pipe runs the action.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>

namespace QuillProxy {

class QuillSignalPipe {
public:
  using Action = std::function<void()>;

  QuillSignalPipe() = default;
  ~QuillSignalPipe();
  QuillSignalPipe(const QuillSignalPipe&) = delete;
  QuillSignalPipe& operator=(const QuillSignalPipe&) = delete;

  // Creates the non-blocking pipe, stores the action and arms the read
  // watch on the application's thread pool. False (logged) on failure.
  bool Create(Action action);
  // Installs this pipe's handler for the signal and unblocks it in the
  // calling thread. False (logged) on failure.
  bool RegisterHandler(int signalNumber);
  // Closes the write end, then the read end; safe to call more than once.
  void Close();

private:
  static void HandleSignal(int signalNumber);
  void OnReadable();
  void ArmWatch();

  // Read by the signal handler and pool threads; -1 when closed.
  std::atomic<int> mReadFd{-1};
  std::atomic<int> mWriteFd{-1};
  Action mAction;
};

// The process's two pipes: SIGINT and SIGTERM, and SIGHUP.
QuillSignalPipe& GetShutdownPipe();
QuillSignalPipe& GetReloadPipe();

}  // namespace QuillProxy
