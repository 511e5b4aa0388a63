// The process's thread pool: tasks on worker threads, serial work queues, and
// an I/O thread that runs read watches and asynchronous servers.
//
// Rule of the layer: no worker and no I/O-thread callback ever blocks waiting
// for a serial queue. The I/O thread never runs long work at all; it hands
// work on with Post or Enqueue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ombrix/object.h"

namespace boost {
namespace asio {
class io_context;
}  // namespace asio
}  // namespace boost

namespace Ombrix {
namespace System {

using Task = std::function<void()>;

// What a work queue is made from.
struct WorkQueueSpec {
  std::string name;
  // How many tasks one turn runs before the queue yields its pool thread.
  int32_t maxTasksPerTurn = 16;
  // The pool to run on; empty for the application's pool.
  std::string poolName;
  // Tasks that may run at once; only 1 (serial) is offered.
  int32_t concurrency = 1;
  // Kept alive as long as the queue.
  Ref<ObjectImpl> owner;
};

// Runs its tasks one at a time, in the order they were enqueued. An exception
// leaving a task is logged at level 3 and the queue goes on.
class WorkQueue : public ObjectImpl {
public:
  virtual const std::string& GetName() const = 0;
  // False once the pool has stopped; the task is then dropped.
  virtual bool Enqueue(Task task) = 0;
  // True when called from one of this queue's tasks.
  virtual bool IsCurrent() const = 0;
};

// A watch on a descriptor. Its task runs once, on the I/O thread, each time
// the watch is armed and the descriptor is readable. Destroying the handle
// cancels the watch.
class ReadWatch {
public:
  virtual ~ReadWatch() = default;

  // Arms the watch again after its task ran (harmless while armed). False once
  // the watch is cancelled or the pool has stopped.
  virtual bool Rearm() = 0;
  // Stops the watch: the task does not start again, a running task finishes
  // before Cancel returns (unless Cancel is called from the task itself), and
  // the task object is released. The descriptor stays the caller's, in the
  // blocking mode it had. Harmless when repeated.
  virtual void Cancel() = 0;
};

struct ThreadPoolSettings {
  int32_t minThreads = 1;
  int32_t maxThreads = 6;
  int32_t ioThreads = 1;
  int32_t threadStackSizeKb = 256;
};

class ThreadPool {
public:
  virtual ~ThreadPool() = default;

  // Null when such a queue cannot be made.
  virtual Ref<WorkQueue> CreateWorkQueue(const WorkQueueSpec& spec) = 0;
  // Runs the task once on a worker thread. False when the pool has stopped
  // and the task was dropped.
  virtual bool Post(Task task) = 0;
  // Arms a watch on fd (see ReadWatch); the task runs on the I/O thread and
  // must not block. A descriptor the reactor refuses throws SystemException.
  virtual std::unique_ptr<ReadWatch> AddReadWatch(int fd, Task task) = 0;
  // The I/O thread's context, for asynchronous servers. Handlers run on the
  // I/O thread, so they follow the same rule as read-watch tasks; work done
  // elsewhere (a serial-queue task) completes by posting back onto it. Sockets
  // and timers made on it must be destroyed before the pool.
  virtual boost::asio::io_context& GetIoContext() = 0;
  // Waits for running tasks to finish and drops queued ones; cancels every
  // watch and stops the I/O thread.
  virtual void Stop() = 0;
};

// Workers start at minThreads and grow, up to maxThreads, while every worker
// is busy; ioThreads threads (at least one) serve the I/O context.
std::unique_ptr<ThreadPool> CreateThreadPool(const ThreadPoolSettings& settings);

// The application's pool (InitApp creates it). Only start-up code should call
// this; components receive the pool in their constructor.
ThreadPool& GetThreadPool();

}  // namespace System
}  // namespace Ombrix
