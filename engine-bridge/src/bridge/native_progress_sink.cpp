#include "bridge/native_progress_sink.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <QString>

#include "bindings/foreign_visual.h"

namespace pellix::bridge {
namespace {

using Clock = FlushTimer::Clock;

class BindingTarget final : public ProgressTarget {
 public:
  explicit BindingTarget(std::shared_ptr<bindings::FfiGenerationProgress> raw)
      : raw_(std::move(raw)) {}
  void ready() override { raw_->ready(); }
  void summary(std::string_view text) override { raw_->summary(text); }
  void translation(std::string_view block_id, std::string_view text) override {
    raw_->translation(block_id, text);
  }

 private:
  std::shared_ptr<bindings::FfiGenerationProgress> raw_;
};

// One thread for the timers of every sink, started with the first and asleep while none is armed,
// so an idle application never wakes for them. A callback runs without the table's lock: it takes
// its sink's lock, and a sink holds its own lock while it arms or parks its timer.
class TimerThread {
 public:
  static TimerThread& shared() {
    static TimerThread timers;
    return timers;
  }

  std::uint64_t add(std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++last_id_;
    entries_.emplace(id, Entry{std::nullopt, std::make_shared<std::function<void()>>(std::move(fire))});
    return id;
  }
  void arm(std::uint64_t id, Clock::time_point deadline) {
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(id);
      if (found == entries_.end()) return;
      found->second.deadline = deadline;
      ++armings_;
    }
    changed_.notify_all();
  }
  void park(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto found = entries_.find(id); found != entries_.end()) found->second.deadline.reset();
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }

 private:
  struct Entry {
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<std::function<void()>> fire;
  };

  TimerThread() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      std::optional<Clock::time_point> next;
      for (const auto& [id, entry] : entries_) {
        if (entry.deadline && (!next || *entry.deadline < *next)) next = entry.deadline;
      }
      if (!next) {
        changed_.wait(lock, stop, [&] { return any_armed(); });
        continue;
      }
      if (Clock::now() < *next) {
        // An arming meanwhile may bring the next deadline forward.
        const std::uint64_t seen = armings_;
        changed_.wait_until(lock, stop, *next, [&] { return armings_ != seen; });
        continue;
      }
      std::vector<std::shared_ptr<std::function<void()>>> due;
      const auto now = Clock::now();
      for (auto& [id, entry] : entries_) {
        if (entry.deadline && *entry.deadline <= now) {
          entry.deadline.reset();
          due.push_back(entry.fire);
        }
      }
      lock.unlock();
      for (const auto& fire : due) (*fire)();
      lock.lock();
    }
  }
  bool any_armed() const {
    for (const auto& [id, entry] : entries_) {
      if (entry.deadline) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t last_id_ = 0;
  std::uint64_t armings_ = 0;
  std::jthread thread_;  // last: it starts once everything it reads exists
};

class SharedFlushTimer final : public FlushTimer {
 public:
  explicit SharedFlushTimer(std::function<void()> fire)
      : id_(TimerThread::shared().add(std::move(fire))) {}
  ~SharedFlushTimer() override { cancel(); }

  Clock::time_point now() const override { return Clock::now(); }
  void arm(Clock::time_point deadline) override { TimerThread::shared().arm(id_, deadline); }
  void park() override { TimerThread::shared().park(id_); }
  void cancel() override { TimerThread::shared().remove(id_); }

 private:
  const std::uint64_t id_;
};

bool blank(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().isEmpty();
}

}  // namespace

FlushTimerFactory shared_flush_timers() {
  return [](std::function<void()> fire) -> std::unique_ptr<FlushTimer> {
    return std::make_unique<SharedFlushTimer>(std::move(fire));
  };
}

std::shared_ptr<NativeProgressSink> NativeProgressSink::make(
    std::shared_ptr<bindings::FfiGenerationProgress> raw) {
  return make(std::make_unique<BindingTarget>(std::move(raw)), shared_flush_timers());
}

ProgressSinkMaker binding_progress_sinks() {
  return [](std::shared_ptr<bindings::FfiGenerationProgress> raw) {
    return NativeProgressSink::make(std::move(raw));
  };
}

std::shared_ptr<NativeProgressSink> NativeProgressSink::make(std::unique_ptr<ProgressTarget> raw,
                                                             const FlushTimerFactory& timers) {
  std::shared_ptr<NativeProgressSink> sink(new NativeProgressSink(std::move(raw)));
  // The timer holds the sink weakly: a sink dropped with its timer armed is simply gone.
  sink->timer_ = timers([weak = sink->weak_from_this()] {
    if (auto alive = weak.lock()) alive->fire();
  });
  return sink;
}

NativeProgressSink::NativeProgressSink(std::unique_ptr<ProgressTarget> raw)
    : raw_(std::move(raw)) {}

NativeProgressSink::~NativeProgressSink() {
  if (timer_) timer_->cancel();
}

void NativeProgressSink::ready() {
  std::lock_guard lock(lock_);
  // Never held back: saturation stops text only.
  if (!closed_) raw_->ready();
}

void NativeProgressSink::summary(std::string text) {
  std::lock_guard lock(lock_);
  if (closed_ || saturated_) return;
  if (text.size() > kProgressTextLimit) {
    saturated_ = true;
    return;
  }
  // Before anything was forwarded a blank summary says nothing; after, it is the text so far.
  if (!last_sent_ && blank(text)) return;
  summary_text_ = std::move(text);
  schedule_flush();
}

void NativeProgressSink::translation(std::string block_id, std::string text) {
  std::lock_guard lock(lock_);
  if (closed_ || saturated_) return;
  // The block's pending text counts too, although the new one would replace it: the limit is on
  // what may be pending at any moment.
  std::size_t total = block_id.size() + text.size();
  for (const auto& [id, pending] : translations_) total += id.size() + pending.size();
  if (total > kProgressTextLimit) {
    saturated_ = true;
    return;
  }
  translations_.insert_or_assign(std::move(block_id), std::move(text));
  schedule_flush();
}

void NativeProgressSink::close() {
  std::lock_guard lock(lock_);
  if (closed_) return;
  flush();
  closed_ = true;
  timer_->cancel();
}

void NativeProgressSink::fire() {
  std::lock_guard lock(lock_);
  if (!closed_) schedule_flush();
}

void NativeProgressSink::schedule_flush() {
  if (!last_sent_) return flush();
  const auto deadline = *last_sent_ + kProgressInterval;
  if (timer_->now() >= deadline) return flush();
  timer_->arm(deadline);
}

void NativeProgressSink::flush() {
  if (!summary_text_ && translations_.empty()) return;
  if (summary_text_) raw_->summary(*summary_text_);
  for (const auto& [block_id, text] : translations_) raw_->translation(block_id, text);
  summary_text_.reset();
  translations_.clear();
  last_sent_ = timer_->now();
  timer_->park();
}

}  // namespace pellix::bridge
