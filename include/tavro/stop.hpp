// Cooperative cancellation for threads started with std::thread.
//
// A StopSource asks for a stop; the StopTokens it hands out see it. A
// StopCallback runs its function once when the stop is asked for (at once,
// on the registering thread, when it already was). Its destructor waits for
// a run of its function that is under way on another thread, so once it is
// gone nothing can call into what the function touches. A thread that must
// pause may wait on the token: the wait ends early when a stop comes.
//
// The standard library's stop_token family does the same, but Apple's libc++
// (Xcode 15 to 16.2) does not ship it; this is the part the project needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tavro {

namespace detail {

struct StopState {
  struct Entry {
    std::function<void()> fn;
  };

  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  std::list<Entry*> callbacks;  // registered and not yet run
  Entry* running = nullptr;     // the one being run by the stopping thread
  std::thread::id stopping_thread;
};

}  // namespace detail

class StopToken {
 public:
  StopToken() = default;

  // Whether a stop was asked for; a default token never stops.
  bool stop_requested() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
  }

  // Pauses up to `d`; true when a stop ended (or preceded) the pause.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    if (!state_) {
      std::this_thread::sleep_for(d);
      return false;
    }
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, d, [this] { return state_->stopped; });
  }

  friend bool operator==(const StopToken& a, const StopToken& b) { return a.state_ == b.state_; }

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<detail::StopState>()) {}

  StopToken get_token() const { return StopToken(state_); }
  bool stop_requested() const { return get_token().stop_requested(); }

  // Asks for the stop and runs the registered callbacks on this thread.
  // False when a stop had already been asked for.
  bool request_stop() {
    detail::StopState& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.stopped) return false;
    s.stopped = true;
    s.stopping_thread = std::this_thread::get_id();
    while (!s.callbacks.empty()) {
      detail::StopState::Entry* e = s.callbacks.front();
      s.callbacks.pop_front();
      s.running = e;
      lock.unlock();
      e->fn();
      lock.lock();
      s.running = nullptr;
      s.cv.notify_all();
    }
    s.cv.notify_all();
    return true;
  }

  friend bool operator==(const StopSource& a, const StopSource& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::StopState> state_;
};

class StopCallback {
 public:
  template <class F>
  StopCallback(const StopToken& token, F&& fn) : state_(token.state_) {
    entry_.fn = std::forward<F>(fn);
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->stopped) {
        state_->callbacks.push_back(&entry_);
        return;
      }
    }
    entry_.fn();
  }

  ~StopCallback() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->callbacks.remove(&entry_);
    // A run on another thread must end before the function's captures go;
    // a callback that ends its own registration from inside is left alone.
    if (state_->running == &entry_ && state_->stopping_thread != std::this_thread::get_id()) {
      state_->cv.wait(lock, [this] { return state_->running != &entry_; });
    }
  }

  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<detail::StopState> state_;
  detail::StopState::Entry entry_;
};

}  // namespace tavro
