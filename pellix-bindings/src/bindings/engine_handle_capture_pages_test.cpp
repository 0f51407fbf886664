// The capture list's pages and the undecided captures, tried from outside: walks while items
// come and go, cursors at their edges, many readers, rows written by hand and a reader killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bindings/engine_handle.h"
#include "bindings/testing/engine_handle_fixture.h"
#include "bindings/testing/scripted_audio_codec.h"
#include "test_main/child_program.h"

namespace pellix::bindings {
namespace {

using testing::EngineHandleTest;
using testing::ScriptedAudioCodec;
using testing::TempDir;
using testing::outcome_of;
using testing::take_screenshot;
using testing::wait;
// --- The capture list's pages and the undecided captures, tried from outside --------------------

// Every value of `key` in a JSON text, in order (string values only; a page's rows name their
// items by "id", and no other key of a row ends in `"id"`).
std::vector<std::string> string_values(const std::string& json, std::string_view key) {
  std::vector<std::string> values;
  const std::string tag = "\"" + std::string(key) + "\":\"";
  for (std::size_t at = json.find(tag); at != std::string::npos; at = json.find(tag, at)) {
    at += tag.size();
    values.push_back(json.substr(at, json.find('"', at) - at));
  }
  return values;
}

std::string page_request(std::string_view kinds, std::uint64_t limit,
                         const std::optional<std::string>& cursor) {
  return R"({"kinds":)" + std::string(kinds) + R"(,"limit":)" + std::to_string(limit) +
         R"(,"cursor":)" + (cursor ? "\"" + *cursor + "\"" : std::string("null")) + "}";
}

// The listing walked page by page through the wrapper; `between(page)` runs after each page.
// `failure` holds the outcome of the first page refused.
struct PageWalk {
  std::vector<std::string> ids;
  int pages = 0;
  std::string failure;
};
PageWalk walk_pages(EngineHandle& engine, std::string_view kinds, std::uint64_t limit,
                    const std::function<void(int)>& between = {}) {
  PageWalk walk;
  std::optional<std::string> cursor;
  do {
    auto page = engine.capture_item_page(page_request(kinds, limit, cursor));
    if (!page) {
      walk.failure = outcome_of(page);
      return walk;
    }
    ++walk.pages;
    const std::vector<std::string> ids = string_values(*page, "id");
    if (ids.size() > limit) walk.failure = "a page longer than its limit";
    walk.ids.insert(walk.ids.end(), ids.begin(), ids.end());
    const std::vector<std::string> next = string_values(*page, "next");
    cursor = next.empty() ? std::nullopt : std::optional<std::string>(next.front());
    if (between) between(walk.pages);
  } while (cursor && walk.pages < 10'000);
  return walk;
}

bool has_repeats(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

std::vector<std::string> without(std::vector<std::string> ids,
                                 const std::vector<std::string>& gone) {
  std::erase_if(ids, [&](const std::string& id) {
    return std::find(gone.begin(), gone.end(), id) != gone.end();
  });
  return ids;
}

// Screenshots and capture recordings, newest first as the listing hands them out.
struct MadeCaptures {
  std::vector<std::string> shots;
  std::vector<std::string> audio;
  std::vector<std::string> all;
};
MadeCaptures make_captures(EngineHandle& engine, int shots, int recordings) {
  MadeCaptures made;
  for (int i = 0; i < std::max(shots, recordings); ++i) {
    if (i < shots) {
      made.shots.insert(made.shots.begin(), take_screenshot(engine));
      made.all.insert(made.all.begin(), made.shots.front());
    }
    if (i < recordings) {
      auto recording = engine.create_capture_recording("Call " + std::to_string(i), std::nullopt);
      EXPECT_TRUE(recording) << recording.error().text();
      if (!recording) continue;
      // One recording runs at a time: each ends before the next starts.
      EXPECT_TRUE(wait<FfiRecordingSnapshot>(
          [&](auto done) { engine.finish_input(recording->id, 0, std::move(done)); }));
      made.audio.insert(made.audio.begin(), recording->id);
      made.all.insert(made.all.begin(), recording->id);
    }
  }
  return made;
}

TEST_F(EngineHandleTest, CapturePagesAnswerAlikeTwiceAndWalkEachItemOnceWhileItemsComeAndGo) {
  const MadeCaptures made = make_captures(*engine_, 7, 4);
  ASSERT_EQ(made.all.size(), 11u);
  struct Case {
    std::string_view kinds;
    const std::vector<std::string>* expected;
  };
  const Case kCases[] = {{R"(["snapshot"])", &made.shots},
                         {R"(["audio"])", &made.audio},
                         {R"(["audio","screen","snapshot"])", &made.all},
                         {R"(["snapshot","audio","snapshot","audio"])", &made.all}};
  for (const Case& c : kCases) {
    for (const std::uint64_t limit : {1u, 2u, 3u, 11u, 1000u}) {
      SCOPED_TRACE(std::string(c.kinds) + " by " + std::to_string(limit));
      const std::string request = page_request(c.kinds, limit, std::nullopt);
      EXPECT_EQ(outcome_of(engine_->capture_item_page(request)), "ok");
      EXPECT_EQ(*engine_->capture_item_page(request), *engine_->capture_item_page(request));
      const PageWalk walk = walk_pages(*engine_, c.kinds, limit);
      EXPECT_EQ(walk.failure, "");
      EXPECT_EQ(walk.ids, *c.expected);
    }
  }
  EXPECT_EQ(*engine_->undecided_capture_items(), *engine_->undecided_capture_items());

  // Between the pages: a new capture (newer than the cursor: it belongs to a later listing), one
  // listed item and one not yet listed discarded. The walk hands out every other item once.
  std::vector<std::string> discarded;
  const PageWalk walk = walk_pages(*engine_, R"(["audio","snapshot"])", 2, [&](int page) {
    if (page != 1) return;
    EXPECT_FALSE(take_screenshot(*engine_).empty());
    for (const std::string& id : {made.all[0], made.all[5]}) {
      EXPECT_TRUE(wait<void>([&](auto done) { engine_->discard_capture(id, std::move(done)); }));
      discarded.push_back(id);
    }
  });
  EXPECT_EQ(walk.failure, "");
  EXPECT_FALSE(has_repeats(walk.ids));
  EXPECT_EQ(without(walk.ids, {made.all[0]}), without(made.all, discarded));
  // A listing begun afterwards has the new screenshot first, and none of the discarded.
  const PageWalk after = walk_pages(*engine_, R"(["audio","snapshot"])", 3);
  ASSERT_EQ(after.ids.size(), made.all.size() - 1);
  EXPECT_EQ(std::vector<std::string>(after.ids.begin() + 1, after.ids.end()),
            without(made.all, discarded));
}

// Cursors, limits and kinds at their edges: a stale cursor (its item discarded) goes on below
// it, one from another library is a row number like any other (here the row of the stale one),
// one past the end is an empty last page; a forged one, a limit out of range and kinds that name
// nothing are refused.
TEST_F(EngineHandleTest, CapturePagesAtTheEdgesOfCursorsLimitsAndKindsAnswerOrRefuseCleanly) {
  const MadeCaptures made = make_captures(*engine_, 3, 2);
  ASSERT_EQ(made.all.size(), 5u);
  auto first = engine_->capture_item_page(page_request(R"(["audio","snapshot"])", 2, std::nullopt));
  ASSERT_TRUE(first);
  const std::string cursor = string_values(*first, "next").at(0);
  // The row the cursor names is gone: the next page still starts below it.
  ASSERT_TRUE(
      wait<void>([&](auto done) { engine_->discard_capture(made.all[1], std::move(done)); }));
  std::string other_cursor;
  {
    TempDir other_dir;
    auto other = EngineHandle::create(
        FfiEngineConfig{other_dir.path().string(), FfiAppEnvironment::Dev}, codec_);
    ASSERT_TRUE(other);
    const MadeCaptures elsewhere = make_captures(**other, 0, 4);
    auto page = (*other)->capture_item_page(page_request(R"(["audio"])", 1, std::nullopt));
    ASSERT_TRUE(page);
    other_cursor = string_values(*page, "next").at(0);
    ASSERT_TRUE(wait<void>([&](auto done) { (*other)->shutdown(std::move(done)); }));
  }
  const std::string tail = R"(,"cursor":null})";
  // As many kinds as a request may carry, nearly all of them one kind.
  std::string many_kinds = "[";
  for (int i = 0; i < 900'000; ++i) many_kinds += R"("audio",)";
  many_kinds += R"("snapshot"])";
  struct Case {
    const char* name;
    std::string request;
    std::string outcome;  // "ok: " and the ids, or the refusal's start
  };
  const std::string rest = made.all[2] + " " + made.all[3] + " " + made.all[4];
  const Case kCases[] = {
      {"a stale cursor", page_request(R"(["audio","snapshot"])", 10, cursor), "ok: " + rest},
      {"another library's cursor", page_request(R"(["audio","snapshot"])", 10, other_cursor),
       "ok: " + rest},
      {"a cursor past the end", page_request(R"(["audio","snapshot"])", 10, "1"), "ok: "},
      {"the largest cursor", page_request(R"(["audio"])", 10, "9223372036854775807"),
       "ok: " + made.audio[1]},
      {"a cursor past the largest row", page_request(R"(["audio"])", 10, "9223372036854775808"),
       "3: Invalid input: unknown page cursor"},
      {"a signed cursor", page_request(R"(["audio"])", 10, "+3"),
       "3: Invalid input: unknown page cursor"},
      {"a cursor with an exponent", page_request(R"(["audio"])", 10, "1e3"),
       "3: Invalid input: unknown page cursor"},
      {"a cursor with a NUL", R"({"kinds":["audio"],"limit":10,"cursor":"3\u0000"})",
       "3: Invalid input: unknown page cursor"},
      {"a numeric cursor", R"({"kinds":["audio"],"limit":10,"cursor":3})", "3: Invalid input"},
      {"one row", page_request(R"(["snapshot"])", 1, std::nullopt), "ok: " + made.shots[0]},
      {"a limit of 0", page_request(R"(["audio"])", 0, std::nullopt),
       "3: Invalid input: page size must be from 1 to 1000"},
      {"the largest limit", page_request(R"(["audio"])", UINT64_MAX, std::nullopt),
       "3: Invalid input: page size must be from 1 to 1000"},
      {"a negative limit", R"({"kinds":["audio"],"limit":-1)" + tail, "3: Invalid input"},
      {"a fractional limit", R"({"kinds":["audio"],"limit":1.5)" + tail, "3: Invalid input"},
      {"a limit past 64 bits", R"({"kinds":["audio"],"limit":18446744073709551616)" + tail,
       "3: Invalid input"},
      {"nearly a million kinds", page_request(many_kinds, 10, std::nullopt),
       "ok: " + made.all[0] + " " + rest},
      {"no kinds", page_request("[]", 5, std::nullopt),
       "3: Invalid input: no capture kinds asked for"},
      {"an unknown kind", page_request(R"(["audio","movie"])", 5, std::nullopt),
       "3: Invalid input"},
      {"a kind by number", page_request("[0]", 5, std::nullopt), "3: Invalid input"},
      {"kinds as null", page_request("null", 5, std::nullopt), "3: Invalid input"},
      {"no limit", R"({"kinds":["audio"],"cursor":null})", "3: Invalid input"},
      {"not an object", R"(["audio"])", "3: Invalid input"},
      {"a truncated request", R"({"kinds":["audio"],"limit":5,"cur)", "3: Invalid input"},
      {"an empty request", "", "3: Invalid input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto page = engine_->capture_item_page(c.request);
    std::string outcome = outcome_of(page);
    if (page) {
      outcome = "ok: ";
      const std::vector<std::string> ids = string_values(*page, "id");
      for (std::size_t i = 0; i < ids.size(); ++i) outcome += (i ? " " : "") + ids[i];
    }
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    if (c.outcome.starts_with("ok")) {
      EXPECT_EQ(outcome, c.outcome);
    }
  }
}

// Readers as fast as they can go on four threads while a fifth adds and discards captures, and
// a shutdown while their calls are in flight: every answer is a well-formed page or list (no
// walk hands an item out twice) until the engine answers Closed, and Closed from then on.
TEST_F(EngineHandleTest, CaptureReadsFromManyThreadsWhileTheListChangesEndInClosedAtAShutdown) {
  make_captures(*engine_, 6, 6);
  std::atomic<bool> stop_writer{false};
  std::atomic<int> walks{0};
  std::atomic<long> calls{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string why) {
    std::lock_guard lock(failures_mutex);
    if (failures.size() < 20) failures.push_back(std::move(why));
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      const std::uint64_t limit = 1 + static_cast<std::uint64_t>(r) * 2;
      for (;;) {
        const PageWalk walk = walk_pages(*engine_, R"(["audio","snapshot"])", limit);
        calls += walk.pages + 1;
        auto undecided = engine_->undecided_capture_items();
        if (walk.failure.empty() && undecided) {
          if (has_repeats(walk.ids)) fail("an item twice in one walk");
          if (undecided->empty() || undecided->front() != '[') fail("undecided: " + *undecided);
          ++walks;
          continue;
        }
        // The first refusal ends this reader: it must be the engine closing, and stay so.
        const std::string closed = "1: Engine is closed";
        const std::string why = walk.failure.empty() ? outcome_of(undecided) : walk.failure;
        if (why != closed) fail("refused with " + why);
        if (outcome_of(engine_->undecided_capture_items()) != closed ||
            outcome_of(engine_->capture_item_page(
                page_request(R"(["audio"])", 1, std::nullopt))) != closed) {
          fail("answered after Closed");
        }
        return;
      }
    });
  }
  std::thread writer([&] {
    while (!stop_writer) {
      auto made = engine_->create_capture_recording("Busy", std::nullopt);
      if (!made) return;
      wait<FfiRecordingSnapshot>(
          [&](auto done) { engine_->finish_input(made->id, 0, std::move(done)); });
      wait<void>([&](auto done) { engine_->discard_capture(made->id, std::move(done)); });
    }
  });
  const auto started = std::chrono::steady_clock::now();
  while (walks < 200 && std::chrono::steady_clock::now() - started < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(walks.load(), 200);
  ASSERT_TRUE(wait<void>([&](auto done) { engine_->shutdown(std::move(done)); }));
  stop_writer = true;
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures, std::vector<std::string>());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("capture reads: %ld calls in %.2f s\n", calls.load(), seconds);
}

// The library's rows as another program left them: odd and equal times, damaged rows, a deleted
// one, a child and an item whose image is gone. Each readable item is listed once, whatever the
// page size, in the order the rows were written; the damaged ones are left out.
TEST(CapturePagesOverRowsWrittenByHand, ListEachReadableItemOnceAndLeaveTheDamagedOut) {
  TempDir dir;
  const FfiEngineConfig config{dir.path().string(), FfiAppEnvironment::Dev};
  auto codec = std::make_shared<ScriptedAudioCodec>();
  std::string body;
  std::string shot;
  {
    auto engine = EngineHandle::create(config, codec);
    ASSERT_TRUE(engine);
    shot = take_screenshot(**engine);
    auto item = (*engine)->capture_item(shot);
    ASSERT_TRUE(item) << item.error().text();
    body = *item;
    ASSERT_TRUE(wait<void>([&](auto done) { (*engine)->shutdown(std::move(done)); }));
  }
  ASSERT_NE(body.find(R"("created_at_ms":)"), std::string::npos) << body;
  const auto edited = [&](const std::string& id, const std::string& time) {
    std::string text = std::regex_replace(body, std::regex(R"("created_at_ms":[0-9]+)"),
                                          R"("created_at_ms":)" + time);
    return std::regex_replace(text, std::regex("\"id\":\"" + shot + "\""), "\"id\":\"" + id + "\"");
  };
  struct Row {
    std::string id;
    std::string body;
    int deleted = 0;
    bool listed = true;
  };
  std::string child = edited("child", "5");
  child = std::regex_replace(child, std::regex(R"("parent_id":null)"),
                             "\"parent_id\":\"" + shot + "\"");
  std::string gone_image = edited("image-gone", "1700000000000");
  gone_image = std::regex_replace(gone_image, std::regex(R"("image_path":"[^"]*")"),
                                  R"("image_path":"/nonexistent/image.png")");
  const std::vector<Row> rows = {
      {"at-zero", edited("at-zero", "0")},
      {"in-2100", edited("in-2100", "4102444800000")},
      {"at-the-largest", edited("at-the-largest", "18446744073709551615")},
      {"same-1", edited("same-1", "1700000000000")},
      {"same-2", edited("same-2", "1700000000000")},
      {"not-json", "{\"id\":\"not-json\",", 0, false},
      {"empty-object", "{}", 0, false},
      {"someone-else", edited("another-id", "1"), 0, false},
      {"before-1970", edited("before-1970", "-5"), 0, false},
      {"same-3", edited("same-3", "1700000000000")},
      {"deleted", edited("deleted", "1"), 1, false},
      {"child", child, 0, false},
      {"same-4", edited("same-4", "1700000000000")},
      {"image-gone", gone_image},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "recordings.sqlite3").c_str(), &db), SQLITE_OK);
  for (const Row& row : rows) {
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO capture_items(id,body,deleted) VALUES(?1,?2,?3)",
                                 -1, &insert, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_text(insert, 1, row.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, row.body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, row.deleted);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    if (row.listed) expected.insert(expected.begin(), row.id);
  }
  expected.push_back(shot);

  auto engine = EngineHandle::create(config, codec);
  ASSERT_TRUE(engine) << engine.error().text();
  for (const std::uint64_t limit : {1u, 2u, 3u, 4u, 1000u}) {
    SCOPED_TRACE(limit);
    const PageWalk walk = walk_pages(**engine, R"(["snapshot"])", limit);
    EXPECT_EQ(walk.failure, "");
    EXPECT_EQ(walk.ids, expected);
  }
  auto undecided = (*engine)->undecided_capture_items();
  ASSERT_TRUE(undecided) << undecided.error().text();
  EXPECT_EQ(*undecided, *(*engine)->undecided_capture_items());
  ASSERT_TRUE(wait<void>([&](auto done) { (*engine)->shutdown(std::move(done)); }));
}

// A process killed in the middle of its capture reads leaves the library as it was: the next
// start opens it and lists the same pages.
TEST(CaptureReadsKilled, AProcessKilledMidReadLeavesALibraryTheNextStartListsAlike) {
  TempDir dir;
  const FfiEngineConfig config{dir.path().string(), FfiAppEnvironment::Dev};
  auto codec = std::make_shared<ScriptedAudioCodec>();
  std::vector<std::string> listed;
  {
    auto engine = EngineHandle::create(config, codec);
    ASSERT_TRUE(engine);
    listed = make_captures(**engine, 3, 3).all;
    ASSERT_TRUE(wait<void>([&](auto done) { (*engine)->shutdown(std::move(done)); }));
  }
  for (const int pause_ms : {0, 3, 20}) {
    SCOPED_TRACE(pause_ms);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // A fresh process rather than a fork: its engine starts threads.
    const pid_t pid = pellix::testing::start_child_program("capture_reads_kill_child",
                                                           {dir.path().string()}, fds[1]);
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    char ready = 0;
    EXPECT_EQ(::read(fds[0], &ready, 1), 1);
    ::close(fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    auto engine = EngineHandle::create(config, codec);
    ASSERT_TRUE(engine) << engine.error().text();
    EXPECT_EQ(walk_pages(**engine, R"(["audio","snapshot"])", 2).ids, listed);
    ASSERT_TRUE(wait<void>([&](auto done) { (*engine)->shutdown(std::move(done)); }));
  }
}

// The reader AProcessKilledMidReadLeavesALibraryTheNextStartListsAlike kills: opens the library
// whose folder it is given and reads its captures' pages over and over, saying once on the report
// descriptor that it reads.
int capture_reads_kill_child(int argc, char** argv) {
  if (argc < 2) return 2;
  const FfiEngineConfig config{argv[1], FfiAppEnvironment::Dev};
  auto engine = EngineHandle::create(config, std::make_shared<ScriptedAudioCodec>());
  if (!engine) return 2;
  for (bool told = false;; told = true) {
    walk_pages(**engine, R"(["audio","snapshot"])", 1);
    (void)(*engine)->undecided_capture_items();
    if (!told && ::write(pellix::testing::kChildReportFd, "r", 1) != 1) return 3;
  }
}
}  // namespace
}  // namespace pellix::bindings

namespace pellix::child_programs::capture_reads_kill_child {
int run(int argc, char** argv) { return bindings::capture_reads_kill_child(argc, argv); }
}  // namespace pellix::child_programs::capture_reads_kill_child
PELLIX_CHILD_PROGRAM(capture_reads_kill_child)
