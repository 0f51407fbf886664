#pragma once

// One connection to the PulseAudio server (or PipeWire's pulse server) for the whole process: a
// threaded main loop and its context. Every call into libpulse takes the main loop's lock; the
// callbacks run on the main loop's own thread with that lock held.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

namespace pellix::platform::pulse {

struct SourceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  bool is_monitor = false;
};

struct ServerDefaults {
  std::string default_source;
  std::string default_sink;
  // "pulseaudio", or "PulseAudio (on PipeWire 0.3.65)" for PipeWire's pulse server.
  std::string server_name;
};

// A failed call's libpulse error number.
using PulseResult = std::expected<void, int>;
template <class T>
using PulseValue = std::expected<T, int>;

// Events the server reports, handed to listeners on the main loop thread.
enum class PulseEvent : std::uint8_t {
  source_added,
  source_changed,
  source_removed,
  server_changed,
  disconnected
};
using PulseListener = std::function<void(PulseEvent event, std::uint32_t index)>;

class PulseConnection {
 public:
  // The process's connection, connecting (again) when there is none or the last one failed.
  // Never starts a server of its own.
  static PulseValue<std::shared_ptr<PulseConnection>> shared();
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  bool is_good();
  PulseValue<ServerDefaults> defaults();
  PulseValue<std::vector<SourceInfo>> sources();
  PulseValue<SourceInfo> source(const std::string& name);
  // The monitor source of a sink.
  PulseValue<std::string> monitor_of(const std::string& sink);

  // Listeners run on the main loop thread and must only set flags.
  std::uint64_t add_listener(PulseListener listener);
  void remove_listener(std::uint64_t id);

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }

  // The main loop's lock, for code that calls libpulse directly.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  // Waits (lock held) until `operation` is done or the connection fails.
  bool wait(pa_operation* operation);

 private:
  PulseConnection() = default;
  PulseResult connect();
  static void on_state(pa_context* context, void* self);
  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                       void* self);
  void notify(PulseEvent event, std::uint32_t index);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  // Guarded by the main loop's lock.
  std::vector<std::pair<std::uint64_t, PulseListener>> listeners_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace pellix::platform::pulse
