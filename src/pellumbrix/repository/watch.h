#pragma once
// `CancellationWatch` requests a stop source's stop once the host says the run
// must stop, looking every 25 ms on a thread of its own until it is dropped: how a
// blocking call in flight (an agent turn, a model request, a decision request)
// learns of the run's cancellation.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "pellumbrix/repository/host.h"

namespace pellumbrix::repository {

class CancellationWatch {
 public:
  static constexpr std::chrono::milliseconds period{25};

  CancellationWatch(Host& host, std::stop_source source)
      : thread_([this, &host, source](std::stop_token done) mutable {
          std::unique_lock lock(mutex_);
          while (!done.stop_requested()) {
            if (host.cancelled()) {
              source.request_stop();
              return;
            }
            wake_.wait_for(lock, done, period, [] { return false; });
          }
        }) {}
  ~CancellationWatch() {
    thread_.request_stop();
    thread_.join();
  }
  CancellationWatch(const CancellationWatch&) = delete;
  CancellationWatch& operator=(const CancellationWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace pellumbrix::repository
