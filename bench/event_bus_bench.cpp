// One publisher sends 1,000,000 events through the engine's event bus to 8 subscribers, each
// reading on its own thread with the blocking form the binding layer uses (the subscribers on
// the async path are measured beside it, as coroutines on the engine runtime). The anchor is the
// plainest fan-out that does the same work: a queue per subscriber behind its own mutex and
// condition variable, the publisher copying the event with its owner id into each, every reader
// taking what its queue holds in one swap; its queues never drop an event, however far behind.
// Counters:
//   events_per_second      events published / time until every subscriber has the last one
//   deliveries_per_second  events received by all subscribers together per second
//   latency_p50_ns, latency_p99_ns  publish-to-receive time of a sample of the events
//   lost_fraction          share of events a subscriber lost to falling behind (told by resync)
//
// BM_PacedSubscribersBusBesidePlainFanOut sends 100,000 events at a steady rate to 8 readers
// that keep up, through the bus and through the anchor in turn within each of five runs; each
// run is shown, then the aggregates (the median above all) that compare the two on the same
// machine at the same moment. Its reader_cpu_us_per_event and switches_per_event count the
// readers' threads together per event sent, send_ns the publisher's time inside one send.
// p99_waiting_us is the p99 of the events sent while their reader waited (a wake-up and one
// read stand between), queued_share the share sent while it was still busy with earlier ones
// (their latency is its wait for a core). cores_busy_with_others and cores_stolen_by_host are
// the shares of the run's cores' time that other processes and the host took meanwhile: a
// shared machine's latency tail comes with them, on the bus and on the anchors alike.
// BM_PacedSubscribersAfterAPublisherStall does the same with the publisher held off its core
// for a moment. Meant for two cores of a machine whose other cores are busy, where readers wait
// for a core:
//   taskset -c 4,5 build/bench/event_bus_bench --benchmark_filter=Paced

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events/event_bus.h"
#include "runtime/runtime.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kEvents = 1'000'000;
constexpr int kSubscribers = 8;
constexpr std::uint64_t kSampleEvery = 16;  // latency sample

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The calling thread's CPU time and context switches.
struct ThreadUsage {
  double cpu_ns = 0;
  double switches = 0;

  static ThreadUsage now() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return {.cpu_ns = static_cast<double>(cpu.tv_sec) * 1e9 + static_cast<double>(cpu.tv_nsec),
            .switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
  }
};

// The cores this process may run on, in the kernel's ticks: how long they were busy and how long
// the host kept them from running. Read before and after a run, it tells how much of those
// cores other work took meanwhile, the first thing a latency tail on a shared machine depends on.
struct BenchCoresLoad {
  double ticks = 0;
  double busy_ticks = 0;
  double stolen_ticks = 0;
  double own_cpu_ns = 0;  // this process's CPU time

  static BenchCoresLoad now() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof(mine), &mine);
    BenchCoresLoad load;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
      int cpu = -1;
      if (std::sscanf(line.c_str(), "cpu%d ", &cpu) != 1 || cpu < 0 || !CPU_ISSET(cpu, &mine)) {
        continue;
      }
      std::istringstream fields(line.substr(line.find(' ')));
      // user nice system idle iowait irq softirq steal (guest time is within user time)
      double tick[8] = {};
      for (double& t : tick) fields >> t;
      load.ticks += tick[0] + tick[1] + tick[2] + tick[3] + tick[4] + tick[5] + tick[6] + tick[7];
      load.busy_ticks += tick[0] + tick[1] + tick[2] + tick[5] + tick[6];
      load.stolen_ticks += tick[7];
    }
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    load.own_cpu_ns = static_cast<double>(cpu.tv_sec) * 1e9 + static_cast<double>(cpu.tv_nsec);
    return load;
  }

  // Shares of the cores' time from `start` until this reading: busy with other processes'
  // work, and taken by the host.
  std::pair<double, double> shares_since(const BenchCoresLoad& start) const {
    const double elapsed = ticks - start.ticks;
    if (elapsed <= 0) return {0, 0};
    const double ns_per_tick = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double others =
        (busy_ticks - start.busy_ticks) - (own_cpu_ns - start.own_cpu_ns) / ns_per_tick;
    return {std::max(0.0, others / elapsed), (stolen_ticks - start.stolen_ticks) / elapsed};
  }
};

struct ReaderTally {
  std::uint64_t received = 0;
  std::vector<std::int64_t> latencies;
  // Of the sampled events, those sent while the reader waited: a wake-up and one read stand
  // between sending and receiving them. The others came while it was still taking earlier
  // events, and their latency is the reader's wait for a core.
  std::vector<std::int64_t> waiting_latencies;
  std::int64_t before_sample_ns = 0;  // when the reader took the event before a sampled one
  ThreadUsage started;  // when the reader began to wait for the first event
  ThreadUsage used;     // from then until it had the last one
  Clock::time_point finished;

  // Room for every sample up to event `last`, so that no reader allocates while it reads.
  void reserve(std::uint64_t last) {
    latencies.reserve(last / kSampleEvery + 1);
    waiting_latencies.reserve(last / kSampleEvery + 1);
  }
  void start() { started = ThreadUsage::now(); }
  void finish() {
    finished = Clock::now();
    const ThreadUsage end = ThreadUsage::now();
    used = {.cpu_ns = end.cpu_ns - started.cpu_ns, .switches = end.switches - started.switches};
  }
};

// Counts one event; false once the last event is in.
bool take(ReaderTally& tally, const events::EngineEvent& event,
          const std::vector<std::int64_t>& sent_ns, std::uint64_t last = kEvents) {
  if (event.kind == events::EventKind::kResync) return true;
  ++tally.received;
  if (event.revision % kSampleEvery == kSampleEvery - 1) tally.before_sample_ns = now_ns();
  if (event.revision % kSampleEvery == 0) {
    const std::int64_t sent = sent_ns[event.revision];
    tally.latencies.push_back(now_ns() - sent);
    if (sent >= tally.before_sample_ns) tally.waiting_latencies.push_back(tally.latencies.back());
  }
  return event.revision != last;
}

// One thread per subscription, reading with the blocking form until event `last`; returns once
// every reader waits.
std::vector<std::thread> start_blocking_readers(
    std::vector<events::EventSubscription>& subscriptions, std::vector<ReaderTally>& tallies,
    const std::vector<std::int64_t>& sent_ns, std::uint64_t last) {
  std::vector<std::thread> readers;
  std::atomic<int> ready{0};
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    readers.emplace_back([&subscriptions, &tallies, &sent_ns, &ready, last, i] {
      ReaderTally& tally = tallies[i];
      tally.reserve(last);
      tally.start();
      ++ready;
      for (;;) {
        auto waited = subscriptions[i].next_for(std::chrono::seconds(30));
        if (waited.status != events::EventSubscription::WaitStatus::kEvent ||
            !take(tally, *waited.event, sent_ns, last)) {
          break;
        }
      }
      tally.finish();
    });
  }
  while (ready.load() < static_cast<int>(subscriptions.size())) std::this_thread::yield();
  return readers;
}

// Sends every event as fast as it can; returns the time that took, in nanoseconds.
double publish_all(const events::EventBus& bus, std::vector<std::int64_t>& sent_ns) {
  const std::optional<std::string> owner = "0b7c6f5e-3a1d-4c55-9f0e-000000000001";
  const std::int64_t start = now_ns();
  for (std::uint64_t i = 1; i <= kEvents; ++i) {
    // Written before the publish: the channel's lock orders it before every receive.
    sent_ns[i] = now_ns();
    bus.publish(events::EventKind::kAiProgress, owner);
  }
  return static_cast<double>(now_ns() - start);
}

// What the readers of one run saw together.
struct RunFigures {
  double seconds = 0;        // until every reader had the last event
  std::uint64_t delivered = 0;
  double lost_fraction = 0;
  double p50_ns = 0;
  double p99_ns = 0;
  double p99_waiting_ns = 0;           // of the events sent while their reader waited
  double queued_share = 0;             // of the events sent while their reader was still busy
  double reader_cpu_ns_per_event = 0;  // the readers' CPU time together
  double switches_per_event = 0;       // the readers' context switches, voluntary or not
  double send_ns_per_event = 0;        // the publisher's time inside its sends
};


RunFigures figures_of(const std::vector<ReaderTally>& tallies, Clock::time_point start,
                      std::uint64_t events) {
  RunFigures figures;
  Clock::time_point end = start;
  std::vector<std::int64_t> latencies;
  std::vector<std::int64_t> waiting;
  for (const auto& tally : tallies) {
    end = std::max(end, tally.finished);
    figures.delivered += tally.received;
    figures.reader_cpu_ns_per_event += tally.used.cpu_ns / static_cast<double>(events);
    figures.switches_per_event += tally.used.switches / static_cast<double>(events);
    latencies.insert(latencies.end(), tally.latencies.begin(), tally.latencies.end());
    waiting.insert(waiting.end(), tally.waiting_latencies.begin(), tally.waiting_latencies.end());
  }
  figures.seconds = std::chrono::duration<double>(end - start).count();
  std::sort(latencies.begin(), latencies.end());
  std::sort(waiting.begin(), waiting.end());
  auto at = [](const std::vector<std::int64_t>& sorted, double q) {
    return sorted.empty()
               ? 0.0
               : static_cast<double>(
                     sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]);
  };
  figures.p50_ns = at(latencies, 0.50);
  figures.p99_ns = at(latencies, 0.99);
  figures.p99_waiting_ns = at(waiting, 0.99);
  if (!latencies.empty()) {
    figures.queued_share =
        1.0 - static_cast<double>(waiting.size()) / static_cast<double>(latencies.size());
  }
  figures.lost_fraction = 1.0 - static_cast<double>(figures.delivered) /
                                    static_cast<double>(events * kSubscribers);
  return figures;
}

void report(benchmark::State& state, const RunFigures& figures, double& total_seconds,
            std::uint64_t events = kEvents) {
  total_seconds += figures.seconds;
  state.SetIterationTime(figures.seconds);
  state.counters["events_per_second"] = static_cast<double>(events) / figures.seconds;
  state.counters["deliveries_per_second"] = static_cast<double>(figures.delivered) / figures.seconds;
  state.counters["latency_p50_ns"] = figures.p50_ns;
  state.counters["latency_p99_ns"] = figures.p99_ns;
  state.counters["lost_fraction"] = figures.lost_fraction;
}

// Eight blocking readers of a fresh bus of `capacity`, until event `last`, while
// `publish(bus, sent_ns)` sends (answering its time inside the sends).
template <class Publish>
RunFigures run_blocking_bus(std::size_t capacity, std::uint64_t last, Publish&& publish) {
  events::EventBus bus(capacity);
  std::vector<std::int64_t> sent_ns(last + 1);
  std::vector<events::EventSubscription> subscriptions;
  for (int i = 0; i < kSubscribers; ++i) subscriptions.push_back(bus.subscribe());
  std::vector<ReaderTally> tallies(kSubscribers);
  auto readers = start_blocking_readers(subscriptions, tallies, sent_ns, last);
  const auto start = Clock::now();
  const double send_ns = publish(bus, sent_ns);
  for (auto& reader : readers) reader.join();
  RunFigures figures = figures_of(tallies, start, last);
  figures.send_ns_per_event = send_ns / static_cast<double>(last);
  return figures;
}

void BM_EventBusBlockingSubscribers(benchmark::State& state) {
  double total_seconds = 0;
  for (auto _ : state) {
    report(state,
           run_blocking_bus(static_cast<std::size_t>(state.range(0)), kEvents, publish_all),
           total_seconds);
  }
}
BENCHMARK(BM_EventBusBlockingSubscribers)
    ->Arg(128)
    ->Arg(8192)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Sends `count` events at a steady `rate` per second, the way the engine's own traffic comes:
// each due time is waited out by yielding, and `send(i)` sends event i. A publisher kept from
// its core sends what fell due meanwhile at once, as a source that piled up work would; `stall`
// holds it so halfway through. Returns the time spent inside the sends, in nanoseconds.
template <class Send>
double publish_paced(double rate, std::uint64_t count, std::chrono::milliseconds stall,
                     std::vector<std::int64_t>& sent_ns, Send&& send) {
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto due = Clock::now();
  std::int64_t inside = 0;
  for (std::uint64_t i = 1; i <= count; ++i) {
    due += interval;
    while (Clock::now() < due) std::this_thread::yield();
    if (i == count / 2 && stall.count() > 0) std::this_thread::sleep_for(stall);
    sent_ns[i] = now_ns();
    send(i);
    inside += now_ns() - sent_ns[i];
  }
  return static_cast<double>(inside);
}

constexpr std::uint64_t kPaced = 100'000;

// Counts the paced runs, so that the bus and the anchor take turns going first.
int paced_run_count = 0;

void BM_EventBusAsyncSubscribers(benchmark::State& state) {
  auto runtime = runtime::Runtime::create();
  if (!runtime) {
    state.SkipWithError("runtime did not start");
    return;
  }
  double total_seconds = 0;
  for (auto _ : state) {
    events::EventBus bus(static_cast<std::size_t>(state.range(0)));
    std::vector<std::int64_t> sent_ns(kEvents + 1);
    std::vector<events::EventSubscription> subscriptions;
    for (int i = 0; i < kSubscribers; ++i) subscriptions.push_back(bus.subscribe());
    std::vector<ReaderTally> tallies(kSubscribers);
    std::vector<std::future<void>> done;
    for (int i = 0; i < kSubscribers; ++i) {
      auto promise = std::make_shared<std::promise<void>>();
      done.push_back(promise->get_future());
      tallies[static_cast<std::size_t>(i)].reserve(kEvents);
      runtime::spawn_detached(
          (*runtime)->executor(),
          [](events::EventSubscription& s, ReaderTally& tally,
             const std::vector<std::int64_t>& sent,
             std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
            while (auto event = co_await s.next()) {
              if (!take(tally, *event, sent)) break;
            }
            tally.finished = Clock::now();  // the runtime's threads are not the readers' own
            p->set_value();
          }(subscriptions[static_cast<std::size_t>(i)], tallies[static_cast<std::size_t>(i)],
                                                    sent_ns, promise));
    }
    const auto start = Clock::now();
    publish_all(bus, sent_ns);
    for (auto& d : done) d.wait();
    report(state, figures_of(tallies, start, kEvents), total_seconds);
  }
}
BENCHMARK(BM_EventBusAsyncSubscribers)
    ->Arg(128)
    ->Arg(8192)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The anchor: queues that never drop an event, so lost_fraction stays 0. Readers look
// `looks_before_sleeping` times, yielding, before they sleep (the "plain" fan-out looks 32
// times, the "parking" one sleeps at once), and the publisher wakes only a reader that said it
// sleeps.
class BareFanOut {
 public:
  static constexpr int kPlainLooks = 32;

  BareFanOut(std::vector<ReaderTally>& tallies, const std::vector<std::int64_t>& sent_ns,
             std::uint64_t last, int looks_before_sleeping = kPlainLooks)
      : queues_(kSubscribers) {
    for (int i = 0; i < kSubscribers; ++i) {
      readers_.emplace_back([this, &tallies, &sent_ns, last, i, looks_before_sleeping] {
        Queue& queue = queues_[static_cast<std::size_t>(i)];
        ReaderTally& tally = tallies[static_cast<std::size_t>(i)];
        tally.reserve(last);
        tally.start();
        std::vector<events::EngineEvent> taken;
        bool more = true;
        while (more) {
          for (int look = 0; taken.empty(); ++look) {
            std::unique_lock lock(queue.mutex);
            if (look >= looks_before_sleeping) {
              queue.sleeping = queue.events.empty();
              queue.arrived.wait(lock, [&] { return !queue.events.empty(); });
              queue.sleeping = false;
            }
            taken.swap(queue.events);
            if (taken.empty()) {
              lock.unlock();
              std::this_thread::yield();
            }
          }
          for (const auto& event : taken) more = more && take(tally, event, sent_ns, last);
          taken.clear();
        }
        tally.finish();
      });
    }
  }

  void publish(std::uint64_t revision, const std::optional<std::string>& owner) {
    for (auto& queue : queues_) {
      bool wake = false;
      {
        std::lock_guard lock(queue.mutex);
        wake = queue.sleeping;
        queue.sleeping = false;
        queue.events.push_back(events::EngineEvent{
            .recording_id = owner, .revision = revision, .kind = events::EventKind::kAiProgress});
      }
      if (wake) queue.arrived.notify_one();
    }
  }

  void join() {
    for (auto& reader : readers_) reader.join();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<events::EngineEvent> events;  // guarded by mutex
    bool sleeping = false;                    // guarded by mutex
  };

  std::vector<Queue> queues_;
  std::vector<std::thread> readers_;
};

void BM_BareFanOutBlockingSubscribers(benchmark::State& state) {
  double total_seconds = 0;
  for (auto _ : state) {
    std::vector<std::int64_t> sent_ns(kEvents + 1);
    std::vector<ReaderTally> tallies(kSubscribers);
    BareFanOut fan_out(tallies, sent_ns, kEvents);
    const std::optional<std::string> owner = "0b7c6f5e-3a1d-4c55-9f0e-000000000001";
    const auto start = Clock::now();
    for (std::uint64_t i = 1; i <= kEvents; ++i) {
      sent_ns[i] = now_ns();
      fan_out.publish(i, owner);
    }
    fan_out.join();
    report(state, figures_of(tallies, start, kEvents), total_seconds);
  }
}
BENCHMARK(BM_BareFanOutBlockingSubscribers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The readers that keep up, paced at `rate` events per second (held off for `stall` halfway
// through): the bus's, the plain fan-out's (its readers look 32 times, yielding, before they
// sleep) and the parking fan-out's (its readers sleep as soon as their queue is empty), one
// after the other in each run (which goes first turns with each run), so that all three see the
// same machine. Counters as above, `bus_` for the bus, `plain_` and `parking_` for the anchors;
// `bus_cpu_over_parking` is the readers' CPU time of the bus over the parking fan-out's. Each
// reader's subscription is the engine's: capacity 128.
void paced_bus_beside_plain_fan_out(benchmark::State& state, double rate,
                                    std::chrono::milliseconds stall) {
  const std::optional<std::string> owner = "0b7c6f5e-3a1d-4c55-9f0e-000000000001";
  const int first = paced_run_count++ % 3;
  for (auto _ : state) {
    const BenchCoresLoad load_before = BenchCoresLoad::now();
    RunFigures bus;
    RunFigures plain;
    RunFigures parking;
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (first + turn) % 3;
      if (which == 0) {
        bus = run_blocking_bus(
            events::kDefaultEventCapacity, kPaced,
            [&](const events::EventBus& channel, std::vector<std::int64_t>& sent_ns) {
              return publish_paced(rate, kPaced, stall, sent_ns, [&](std::uint64_t) {
                channel.publish(events::EventKind::kAiProgress, owner);
              });
            });
        continue;
      }
      std::vector<std::int64_t> sent_ns(kPaced + 1);
      std::vector<ReaderTally> tallies(kSubscribers);
      BareFanOut fan_out(tallies, sent_ns, kPaced, which == 1 ? BareFanOut::kPlainLooks : 0);
      const auto start = Clock::now();
      const double send_ns = publish_paced(rate, kPaced, stall, sent_ns,
                                           [&](std::uint64_t i) { fan_out.publish(i, owner); });
      fan_out.join();
      RunFigures& figures = which == 1 ? plain : parking;
      figures = figures_of(tallies, start, kPaced);
      figures.send_ns_per_event = send_ns / static_cast<double>(kPaced);
    }
    state.SetIterationTime(bus.seconds);
    const auto [others, stolen] = BenchCoresLoad::now().shares_since(load_before);
    state.counters["cores_busy_with_others"] = others;
    state.counters["cores_stolen_by_host"] = stolen;
    const auto show = [&](const std::string& name, const RunFigures& f) {
      state.counters[name + "_lost_fraction"] = f.lost_fraction;
      state.counters[name + "_p50_us"] = f.p50_ns / 1000;
      state.counters[name + "_p99_us"] = f.p99_ns / 1000;
      state.counters[name + "_p99_waiting_us"] = f.p99_waiting_ns / 1000;
      state.counters[name + "_queued_share"] = f.queued_share;
      state.counters[name + "_reader_cpu_us_per_event"] = f.reader_cpu_ns_per_event / 1000;
      state.counters[name + "_switches_per_event"] = f.switches_per_event;
      state.counters[name + "_send_ns"] = f.send_ns_per_event;
    };
    show("bus", bus);
    show("plain", plain);
    show("parking", parking);
    state.counters["bus_cpu_over_parking"] =
        bus.reader_cpu_ns_per_event / parking.reader_cpu_ns_per_event;
  }
}

void BM_PacedSubscribersBusBesidePlainFanOut(benchmark::State& state) {
  paced_bus_beside_plain_fan_out(state, static_cast<double>(state.range(0)),
                                 std::chrono::milliseconds(0));
}
BENCHMARK(BM_PacedSubscribersBusBesidePlainFanOut)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(50'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(false);

// The same at 50,000 events a second, with the publisher held off for the second argument's
// milliseconds halfway through (as a shared machine does now and then, taking a virtual core
// away): it then sends the 10,000 events that fell due at once, before any reader has a core.
// Readers that keep up lose none of them.
void BM_PacedSubscribersAfterAPublisherStall(benchmark::State& state) {
  paced_bus_beside_plain_fan_out(state, static_cast<double>(state.range(0)),
                                 std::chrono::milliseconds(state.range(1)));
}
BENCHMARK(BM_PacedSubscribersAfterAPublisherStall)
    ->Args({50'000, 200})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(false);

// One blocking reader of a bus nothing is published on, waiting in the binding's one-second
// slices (as a cancel waiting for stopped work does) for three seconds: its context switches and
// CPU time per second. A reader with nothing coming sleeps: about one wake-up a second, the
// slice's end.
void BM_IdleBlockingReader(benchmark::State& state) {
  constexpr int kSlices = 3;
  for (auto _ : state) {
    events::EventBus bus(events::kDefaultEventCapacity);
    auto subscription = bus.subscribe();
    ThreadUsage used;
    double seconds = 0;
    std::thread reader([&] {
      const ThreadUsage start = ThreadUsage::now();
      const auto started = Clock::now();
      for (int slice = 0; slice < kSlices; ++slice) {
        (void)subscription.next_for(std::chrono::seconds(1));
      }
      seconds = std::chrono::duration<double>(Clock::now() - started).count();
      const ThreadUsage end = ThreadUsage::now();
      used = {.cpu_ns = end.cpu_ns - start.cpu_ns, .switches = end.switches - start.switches};
    });
    reader.join();
    state.SetIterationTime(seconds);
    state.counters["switches_per_second"] = used.switches / seconds;
    state.counters["cpu_us_per_second"] = used.cpu_ns / 1000 / seconds;
  }
}
BENCHMARK(BM_IdleBlockingReader)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->DisplayAggregatesOnly(false);

}  // namespace
