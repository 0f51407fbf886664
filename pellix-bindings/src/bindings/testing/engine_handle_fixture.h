/*
 * Runs binding tests against a real engine. The fixture opens it over a temporary folder and a
 * scripted codec before each test, and shuts it down and waits before destroying it. Calls that
 * answer through a callback are made blocking by wait, outcome_of flattens a result into a
 * comparable string, and take_screenshot drives the start, store and finish steps in the order
 * they build on each other.
 */
#pragma once

// The engine each binding test opens in a folder of its own, and the waits and outcomes those
// tests read its answers through.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/engine_handle.h"
#include "bindings/testing/one_pixel_png.h"
#include "bindings/testing/scripted_audio_codec.h"

namespace pellix::bindings::testing {
// The callback borrows the local promise, which lives until get() has the answer. T must be named,
// since a lambda does not let it be deduced.
template <class T>
ApiResult<T> wait(std::function<void(ApiDone<T>)> start) {
  std::promise<ApiResult<T>> promise;
  auto future = promise.get_future();
  start([&promise](ApiResult<T> result) { promise.set_value(std::move(result)); });
  return future.get();
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/pellix-bindings-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class EngineHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = EngineHandle::create(FfiEngineConfig{dir_.path().string(), FfiAppEnvironment::Dev},
                                       codec_);
    ASSERT_TRUE(opened) << opened.error().text();
    engine_ = std::move(*opened);
  }
  void TearDown() override {
    // Null when SetUp failed to open the engine, as TearDown runs even then.
    if (engine_) {
      ASSERT_TRUE(wait<void>([&](auto done) { engine_->shutdown(std::move(done)); }));
      engine_.reset();
    }
  }

  // Declared first so that it is destroyed last, after the engine and the codec.
  TempDir dir_;
  std::shared_ptr<ScriptedAudioCodec> codec_ = std::make_shared<ScriptedAudioCodec>();
  std::unique_ptr<EngineHandle> engine_;
};

// The declared error of a result, as "<kind index>: <display text>", or "ok".
template <class T>
std::string outcome_of(const ApiResult<T>& result) {
  if (result) return "ok";
  const ApiError* declared = result.error().declared();
  if (declared == nullptr) return "internal: " + result.error().text();
  // A declared error of kind index 2 with the text "gone" gives "2: gone".
  return std::to_string(static_cast<int>(declared->kind)) + ": " + declared->text();
}

inline constexpr std::string_view kScreenSettings =
    R"({"include_source_text":true,"target_language":"English","translate":false,)"
    R"("summarize":false,"summary_scope":"current","template_id":"general"})";

// A finished screenshot of one pixel; its id.
inline std::string take_screenshot(EngineHandle& engine) {
  const std::string start =
      R"({"target":{"kind":"display","display_id":0,"window_id":null,)"
      R"("rect":{"x":0,"y":0,"width":1,"height":1},"title":"Screen"},"snapshot":true,)"
      R"("audio":"none","width":1,"height":1,"settings":)" +
      std::string(kScreenSettings) + "}";
  auto item = wait<std::string>([&](auto done) { engine.start_screen(start, std::move(done)); });
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(item) << item.error().text();
  if (!item) return {};
  // The marker "id":" is 6 characters long, so +6 lands on the id's first character, and 36
  // characters are taken. Its opening quote keeps keys such as display_id or template_id from
  // matching.
  const std::string id = item->substr(item->find(R"("id":")") + 6, 36);
  EXPECT_TRUE(engine.store_screen_image(id, testing::kOnePixelPng));
  EXPECT_TRUE(wait<std::string>(
      [&](auto done) { engine.finish_screen(id, 0, std::nullopt, std::move(done)); }));
  return id;
}
}  // namespace pellix::bindings::testing
