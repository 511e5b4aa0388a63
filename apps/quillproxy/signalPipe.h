// Signals turned into ordinary work: the handler only writes a byte into a
// pipe, and the pool's I/O thread, watching the pipe, runs the action.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>

#include "ombrix/logging.h"
#include "ombrix/object.h"
#include "ombrix/threadpool.h"

namespace QuillProxy {

class QuillSignalPipe : public Ombrix::ObjectImpl {
public:
  using Action = std::function<void()>;

  // The watch runs on pool's I/O thread; failures are logged to logger.
  QuillSignalPipe(Ombrix::System::ThreadPool& pool, const Ombrix::Logging::Logger& logger);

  // Creates the non-blocking pipe, stores the action and arms the read watch.
  // False (logged, errno telling why) on failure, with no descriptor left open.
  // The action runs on the I/O thread: it must not block.
  bool Create(Action action);
  // Installs this pipe's handler for the signal and unblocks it in the
  // calling thread. False (logged, errno telling why) on failure.
  bool RegisterHandler(int signalNumber);
  // Stops the watch (waiting for a running action unless called from it),
  // then closes the write end and the read end; safe to call more than once.
  void Close();

private:
  ~QuillSignalPipe() override;

  static void HandleSignal(int signalNumber);
  void OnReadable();
  // Drains the pipe; false when it was closed under the callback.
  bool Drain(int fd);
  void Rearm();

  Ombrix::System::ThreadPool& mPool;
  const Ombrix::Logging::Logger& mLogger;
  // Read by the callback; -1 when closed.
  std::atomic<int> mReadFd{-1};
  std::atomic<int> mWriteFd{-1};
  Action mAction;  // set once by Create, before the watch exists
  std::mutex mWatchMutex;  // guards mWatch
  std::unique_ptr<Ombrix::System::ReadWatch> mWatch;
};

// The process's two pipes: SIGINT and SIGTERM, and SIGHUP. Start-up makes
// them once with the application's pool, before either is used.
void CreateProcessSignalPipes(Ombrix::System::ThreadPool& pool, const Ombrix::Logging::Logger& logger);
QuillSignalPipe& GetShutdownPipe();
QuillSignalPipe& GetReloadPipe();
// Closes the pipes that exist; for the exit action.
void CloseProcessSignalPipes();

// For the main thread, first thing: blocks SIGHUP until its handler exists
// (a reload asked for during start-up then runs once it can), and ignores
// SIGPIPE (a peer that goes away is an error return, not an end). SIGINT and
// SIGTERM stay deliverable, so a start-up that hangs can still be stopped:
// before their handlers exist, their default action ends the process.
void PrepareMainThreadSignals();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread while it lives,
// then restores the thread's previous mask. Threads started meanwhile keep
// them blocked for good, and so do the threads those start: the signals go
// to the main thread's handlers alone. Wrap every place the main thread
// starts threads, but never a handler registration, which unblocks.
class ProcessSignalsBlocked {
public:
  ProcessSignalsBlocked();
  ~ProcessSignalsBlocked();
  ProcessSignalsBlocked(const ProcessSignalsBlocked&) = delete;
  ProcessSignalsBlocked& operator=(const ProcessSignalsBlocked&) = delete;

private:
  sigset_t mPrevious;
};

}  // namespace QuillProxy
