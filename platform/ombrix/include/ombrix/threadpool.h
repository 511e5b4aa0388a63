// The process's thread pool: tasks on pool threads, serial work queues and
// one-shot readable watches on descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ombrix/object.h"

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
  // Runs the task once on a pool thread.
  virtual void Post(Task task) = 0;
  // Runs the task once on a pool thread when fd becomes readable; arm it
  // again for the next time. The descriptor stays the caller's.
  virtual void AddReadWatch(int fd, Task task) = 0;
  // Waits for running tasks to finish and drops queued ones.
  virtual void Stop() = 0;
};

// Threads start at minThreads and grow, up to maxThreads, while every thread
// is busy.
std::unique_ptr<ThreadPool> CreateThreadPool(const ThreadPoolSettings& settings);

// The application's pool (InitApp creates it).
ThreadPool& GetThreadPool();

}  // namespace System
}  // namespace Ombrix
