// A thread pool that runs nothing by itself: tests decide when posted tasks
// and read-watch callbacks run, so timing never decides a result.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ombrix/threadpool.h"

namespace QuillTest {

class FakeThreadPool final : public Ombrix::System::ThreadPool {
public:
  FakeThreadPool();
  ~FakeThreadPool() override;

  Ombrix::Ref<Ombrix::System::WorkQueue> CreateWorkQueue(const Ombrix::System::WorkQueueSpec& spec) override;
  bool Post(Ombrix::System::Task task) override;
  std::unique_ptr<Ombrix::System::ReadWatch> AddReadWatch(int fd, Ombrix::System::Task task) override;
  boost::asio::io_context& GetIoContext() override;
  void Stop() override;

  // Runs posted tasks, and those they post, until none is left; how many ran.
  size_t RunPosted();
  // Runs the watch on fd once, as the I/O thread would when fd is readable;
  // false when no armed watch is on fd.
  bool FireReadWatch(int fd);
  bool IsWatched(int fd) const;
  // The descriptors with an armed watch, in ascending order.
  std::vector<int> ArmedDescriptors() const;
  // From now on, Rearm fails as it does on a stopped pool.
  void RefuseRearm() { mRefuseRearm = true; }

  struct WatchSlot;

private:
  mutable std::mutex mMutex;  // guards mPosted and mWatches
  std::vector<Ombrix::System::Task> mPosted;
  std::map<int, std::shared_ptr<WatchSlot>> mWatches;
  std::unique_ptr<boost::asio::io_context> mIoContext;
  bool mStopped = false;
  bool mRefuseRearm = false;
};

}  // namespace QuillTest
