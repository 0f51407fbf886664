#pragma once

// An engine the hostile tests open in a folder of their own, with the count of buffers and
// objects it holds before the test and checked again after: whatever a test throws at it, every
// buffer and handle the engine made must come back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ffi/callback_calls.h"
#include "ffi/codec_proxies.h"
#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/testing/ui_side.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi::testing {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/pellix-ffi-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

class HostileCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    register_callback_vtable_foreignaudiocodec(AtOnceCodec::table());
    buffers_before_ = live_buffer_count();
    objects_before_ = live_object_count();
    EngineCallStatus status{};
    const pellix::wire::FfiEngineConfig config{dir_.string(), pellix::wire::FfiAppEnvironment::Dev};
    const std::optional<pellix::wire::CallbackHandle> none;
    engine_ = engine_fn_constructor_enginehandle_new(
        buffer_of(pellix::wire::write_value(config)), 1, buffer_of(pellix::wire::write_value(none)),
        buffer_of(pellix::wire::write_value(none)), &status);
    ASSERT_EQ(status.code, 0);
  }
  void TearDown() override {
    if (engine_ == 0) return;
    EngineCallStatus status{};
    const std::uint64_t clone = engine_fn_clone_enginehandle(engine_, &status);
    const std::uint64_t future = engine_fn_method_enginehandle_shutdown(clone);
    Drive drive;
    ASSERT_TRUE(drive.until_ready(future));
    engine_future_complete_void(future, &status);
    engine_future_free_void(future);
    engine_fn_free_enginehandle(engine_, &status);
    // Futures' workers release their last references as they finish.
    for (int i = 0; i < 200 && live_object_count() != objects_before_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(live_object_count(), objects_before_);
    EXPECT_EQ(live_buffer_count(), buffers_before_);
  }
  std::uint64_t self() {
    EngineCallStatus status{};
    return engine_fn_clone_enginehandle(engine_, &status);
  }
  // A new recording's snapshot; none when the engine refused to make it.
  std::optional<pellix::wire::FfiRecordingSnapshot> create_recording() {
    EngineCallStatus status{};
    const EngineBuffer made =
        engine_fn_method_enginehandle_create_recording(self(), buffer_of(Bytes{'T'}), &status);
    if (status.code != 0) {
      drop_status(status);
      return std::nullopt;
    }
    auto snapshot = pellix::wire::read_value<pellix::wire::FfiRecordingSnapshot>(
        made.data, made.len, pellix::wire::Side::kUi, nullptr);
    drop(made);
    return snapshot;
  }

  TempDir dir_;
  std::uint64_t engine_ = 0;
  std::size_t buffers_before_ = 0;
  std::size_t objects_before_ = 0;
};

inline std::string failure_text_of(const EngineCallStatus& status) {
  return std::string(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.len);
}
}  // namespace pellix::ffi::testing
