/*
 * Keeps one process-wide libpulse connection and turns its asynchronous replies into blocking
 * calls. A query takes the main loop's lock, sends a request with a stack-held reply, then sleeps
 * in wait() until the callback on the loop thread has filled the reply and signalled. Server
 * events travel the other way, from the libpulse callbacks through notify() to the registered
 * listeners. The methods that take the lock belong on other threads than the main loop's own,
 * since libpulse forbids locking or waiting there.
 */
#include "platform/pulse/pulse_connection.h"

#include <chrono>

namespace pellix::platform::pulse {
namespace {

// True once connecting has ended either way. The steps in between, such as PA_CONTEXT_AUTHORIZING,
// count as good without being ready and give false, so the caller goes on waiting.
bool context_settled(pa_context_state_t state) {
  return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

SourceInfo to_source(const pa_source_info& info) {
  SourceInfo source;
  source.index = info.index;
  source.name = info.name ? info.name : "";
  // A source without a description shows its name, so the description is empty only when the name
  // is too or the server sent an empty one.
  source.description = info.description ? info.description : source.name;
  source.spec = info.sample_spec;
  source.is_monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  return source;
}

}  // namespace

// The mutex is held through the whole connect, so threads asking at once share one attempt. A
// failed attempt is not stored and the next call tries again. After a reconnect, holders of the
// old pointer keep the old connection, and its listeners are not carried over to the new one.
PulseValue<std::shared_ptr<PulseConnection>> PulseConnection::shared() {
  static std::mutex mutex;
  static std::shared_ptr<PulseConnection> current;
  std::lock_guard lock(mutex);
  if (current && current->is_good()) return current;
  std::shared_ptr<PulseConnection> connection(new PulseConnection());
  if (auto connected = connection->connect(); !connected) {
    return std::unexpected(connected.error());
  }
  current = connection;
  return current;
}

// May stop halfway and leave members null or the loop unstarted; the destructor copes with each of
// those states.
PulseResult PulseConnection::connect() {
  mainloop_ = pa_threaded_mainloop_new();
  if (!mainloop_) return std::unexpected(PA_ERR_INTERNAL);
  pa_threaded_mainloop_set_name(mainloop_, "pellix-pulse");
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Pellix");
  pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.pellix.app");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), "Pellix",
                                          properties);
  pa_proplist_free(properties);
  if (!context_) return std::unexpected(PA_ERR_INTERNAL);
  // Set before the loop thread starts, so no state change is missed and no lock is needed yet.
  pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
  if (pa_threaded_mainloop_start(mainloop_) < 0) return std::unexpected(PA_ERR_INTERNAL);

  // From here the loop thread runs and shares the context. The lock ends with this function,
  // before shared() can destroy a failed connection, because stopping the loop requires it to be
  // unlocked.
  Lock lock(mainloop_);
  // A machine without a sound server shows no devices; it never gets one started behind its back.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(pa_context_errno(context_));
  }
  while (!context_settled(pa_context_get_state(context_))) pa_threaded_mainloop_wait(mainloop_);
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    return std::unexpected(pa_context_errno(context_));
  }
  pa_context_set_subscribe_callback(context_, &PulseConnection::on_event, this);
  pa_operation* subscribed = pa_context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER),
      nullptr, nullptr);
  // Gives up only the reference; the request goes on, and its outcome is not awaited.
  if (subscribed) pa_operation_unref(subscribed);
  return {};
}

PulseConnection::~PulseConnection() {
  // The thread stops first, so no callback runs on it during the teardown. The loop is freed last
  // because the context was built on its API.
  if (mainloop_) pa_threaded_mainloop_stop(mainloop_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (mainloop_) pa_threaded_mainloop_free(mainloop_);
}

void PulseConnection::on_state(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    connection->notify(PulseEvent::disconnected, PA_INVALID_INDEX);
  }
  // Wakes connect() and any query in wait(), so both look at the state again instead of sleeping
  // on after a lost connection.
  pa_threaded_mainloop_signal(connection->mainloop_, 0);
}

void PulseConnection::on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                               void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  // The type packs two values: 0x21 splits into facility 0x01, a source, and kind 0x20, a removal.
  // A new object has kind 0, so the kinds are compared for equality rather than tested as bits.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    connection->notify(PulseEvent::server_changed, index);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
      connection->notify(PulseEvent::source_added, index);
    } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      connection->notify(PulseEvent::source_removed, index);
    } else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
      connection->notify(PulseEvent::source_changed, index);
    }
  }
}

// Runs with the loop's lock held, which keeps the list still during the walk. A listener must not
// add or remove listeners from here.
void PulseConnection::notify(PulseEvent event, std::uint32_t index) {
  for (auto& [id, listener] : listeners_) listener(event, index);
}

bool PulseConnection::is_good() {
  Lock lock(mainloop_);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Takes over the caller's reference to the operation. The loop rechecks after each wake-up because
// one signal serves all waiters, and sleeping releases the lock so that callbacks can run. A null
// operation, or one still unfinished when the context stops being ready, gives false.
bool PulseConnection::wait(pa_operation* operation) {
  if (!operation) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING &&
         pa_context_get_state(context_) == PA_CONTEXT_READY) {
    pa_threaded_mainloop_wait(mainloop_);
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

PulseValue<ServerDefaults> PulseConnection::defaults() {
  struct Reply {
    PulseConnection* self;
    ServerDefaults defaults;
    bool answered = false;
  } reply{this, {}};
  Lock lock(mainloop_);
  // A request the server did not answer in time (or refused) ends without its info.
  auto callback = [](pa_context*, const pa_server_info* info, void* data) {
    auto* r = static_cast<Reply*>(data);
    if (info) {
      r->answered = true;
      r->defaults.default_source = info->default_source_name ? info->default_source_name : "";
      r->defaults.default_sink = info->default_sink_name ? info->default_sink_name : "";
      r->defaults.server_name = info->server_name ? info->server_name : "";
    }
    pa_threaded_mainloop_signal(r->self->mainloop_, 0);
  };
  // A finished operation alone is not enough: a callback with null info also finishes it, and
  // leaves `answered` false.
  if (!wait(pa_context_get_server_info(context_, callback, &reply)) || !reply.answered) {
    return std::unexpected(pa_context_errno(context_));
  }
  return reply.defaults;
}

PulseValue<std::vector<SourceInfo>> PulseConnection::sources() {
  struct Reply {
    PulseConnection* self;
    std::vector<SourceInfo> sources;
    bool failed = false;
  } reply{this, {}};
  Lock lock(mainloop_);
  // A list the server did not finish in time ends with a negative eol: what came is not the
  // list, and an empty one would look like a machine without microphones.
  auto callback = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* r = static_cast<Reply*>(data);
    if (eol == 0 && info) r->sources.push_back(to_source(*info));
    if (eol < 0) r->failed = true;
    // Signals only at the end of the list: three sources make three calls with eol 0, then a last
    // one with a positive eol that wakes the waiter.
    if (eol != 0) pa_threaded_mainloop_signal(r->self->mainloop_, 0);
  };
  if (!wait(pa_context_get_source_info_list(context_, callback, &reply)) || reply.failed) {
    return std::unexpected(pa_context_errno(context_));
  }
  return reply.sources;
}

PulseValue<SourceInfo> PulseConnection::source(const std::string& name) {
  struct Reply {
    PulseConnection* self;
    std::optional<SourceInfo> source;
  } reply{this, {}};
  Lock lock(mainloop_);
  auto callback = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* r = static_cast<Reply*>(data);
    if (eol == 0 && info) r->source = to_source(*info);
    if (eol != 0) pa_threaded_mainloop_signal(r->self->mainloop_, 0);
  };
  const bool done =
      wait(pa_context_get_source_info_by_name(context_, name.c_str(), callback, &reply));
  // A finished request that brought no source reports PA_ERR_NOENTITY; the context's own error is
  // used only when the request could not be sent or completed.
  if (!reply.source) return std::unexpected(done ? PA_ERR_NOENTITY : pa_context_errno(context_));
  return *reply.source;
}

PulseValue<std::string> PulseConnection::monitor_of(const std::string& sink) {
  struct Reply {
    PulseConnection* self;
    std::optional<std::string> monitor;
  } reply{this, {}};
  Lock lock(mainloop_);
  auto callback = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* r = static_cast<Reply*>(data);
    // A sink without a monitor name leaves the reply empty and so ends as PA_ERR_NOENTITY, like an
    // unknown sink.
    if (eol == 0 && info && info->monitor_source_name) r->monitor = info->monitor_source_name;
    if (eol != 0) pa_threaded_mainloop_signal(r->self->mainloop_, 0);
  };
  const bool done = wait(pa_context_get_sink_info_by_name(context_, sink.c_str(), callback, &reply));
  if (!reply.monitor) return std::unexpected(done ? PA_ERR_NOENTITY : pa_context_errno(context_));
  return *reply.monitor;
}

std::uint64_t PulseConnection::add_listener(PulseListener listener) {
  Lock lock(mainloop_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

// Callbacks hold the same lock, so once this returns the listener is neither running nor called
// again. An unknown id removes nothing.
void PulseConnection::remove_listener(std::uint64_t id) {
  Lock lock(mainloop_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace pellix::platform::pulse
