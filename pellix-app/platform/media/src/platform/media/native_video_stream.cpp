#include "platform/media/native_video_stream.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace pellix::platform::media {
namespace {

using AnalysisError = AnalysisFailure;

std::int64_t ns_to_ticks(std::uint64_t ns) {
  const auto capped = static_cast<std::int64_t>(
      std::min<std::uint64_t>(ns, std::numeric_limits<std::int64_t>::max()));
  return av_rescale_rnd(capped, kVideoTimeBase, 1'000'000'000, AV_ROUND_NEAR_INF);
}

// The end of the slot that `ns` falls in: a video ends where a slot ends, so that its last
// frame is shown for a whole slot like every other.
std::int64_t slot_end_ticks(std::uint64_t ns) {
  const std::int64_t ticks = ns_to_ticks(ns);
  return (ticks + kVideoFrameTicks - 1) / kVideoFrameTicks * kVideoFrameTicks;
}

}  // namespace

NativeVideoStream::NativeVideoStream(int width, int height, VideoStreamSettings settings)
    : width_(width), height_(height), settings_(std::move(settings)), renderer_(width, height) {
  // A yuv420p picture: 1.5 bytes a pixel.
  const std::size_t picture_bytes = std::size_t(width) * std::size_t(height) * 3 / 2;
  max_pictures_ =
      std::clamp<std::size_t>(settings_.max_queued_picture_bytes / picture_bytes, 2,
                              std::max<std::size_t>(settings_.max_queued_frames, 1) + 1);
}

VideoResult<std::shared_ptr<NativeVideoStream>> NativeVideoStream::create(
    const VideoConfiguration& config, VideoStreamSettings settings) {
  if (!settings.finish_clock) settings.finish_clock = std::make_shared<MonotonicVideoClock>();
  const std::uint32_t width = config.width & ~std::uint32_t{1};
  const std::uint32_t height = config.height & ~std::uint32_t{1};
  if (width == 0 || height == 0 || width > kMaxVideoDimension || height > kMaxVideoDimension) {
    return std::unexpected(AnalysisError::failed(kInvalidVideoDimensionsText));
  }
  std::shared_ptr<NativeVideoStream> stream(new NativeVideoStream(
      static_cast<int>(width), static_cast<int>(height), std::move(settings)));
  auto writer = VideoSegmentWriter::create(
      {stream->width_, stream->height_, stream->settings_.encoder_threads},
      [raw = stream.get()](VideoSegment segment) { raw->handle_segment(std::move(segment)); });
  if (!writer) return std::unexpected(AnalysisError::failed(writer.error()));
  stream->writer_ = std::move(*writer);
  if (auto warmed = stream->warm_up(); !warmed) return std::unexpected(warmed.error());
  stream->encoder_ = std::make_unique<VideoSerialQueue>([] {});
  stream->queue_ =
      std::make_unique<VideoSerialQueue>([raw = stream.get()] { raw->on_tick(WhenFull::skip); });
  return stream;
}

std::expected<void, AnalysisError> NativeVideoStream::warm_up() {
  // Fresh memory is dear the first time it is touched (a page fault a page; far more in some
  // virtual machines): the pictures the first slots draw into are made and touched now, before
  // time zero, and so are the encoder's buffers.
  const std::size_t warm = std::min(kWarmVideoPictures, max_pictures_);
  for (std::size_t i = 0; i < warm; ++i) {
    FramePtr picture = new_video_frame(width_, height_);
    if (!picture) return std::unexpected(AnalysisError::failed(kCouldNotAllocateFrameText));
    fill_black(*picture);
    pictures_.push_back(std::move(picture));
  }
  auto warmed = writer_->warm_up(*pictures_.front(), kMaxVideoWarmUpFrames);
  if (!warmed) return std::unexpected(AnalysisError::failed(warmed.error()));
  return {};
}

NativeVideoStream::~NativeVideoStream() {
  // The clock's queued work may still queue frames and a finish for the encoder.
  queue_.reset();
  encoder_.reset();
}

void NativeVideoStream::submit(ScreenImage image) {
  if (!image.usable() || cancelled_.load(std::memory_order_acquire)) return;
  std::optional<ScreenImage> replaced;
  {
    std::lock_guard lock(image_lock_);
    replaced = std::exchange(latest_, std::move(image));
  }
  // The producer may take the replaced image's buffer back as it goes: outside the lock.
}

void NativeVideoStream::take_latest_from(NativeVideoStream& older) {
  std::optional<ScreenImage> image;
  {
    std::lock_guard lock(older.image_lock_);
    image = older.latest_;
  }
  if (!image) return;
  std::lock_guard lock(image_lock_);
  if (!latest_) latest_ = std::move(image);
}

void NativeVideoStream::start_clock(std::uint64_t origin_ns) {
  used_.store(true, std::memory_order_release);
  queue_->run_sync([this, origin_ns] {
    origin_ = origin_ns;
    if (clock_running_) return;
    clock_running_ = true;
    if (settings_.run_timer) queue_->arm_timer(std::chrono::nanoseconds(kVideoTimerPeriodNs));
  });
}

void NativeVideoStream::stop_clock() {
  queue_->run_sync([this] {
    if (settings_.run_timer) serve_last_picture();
    stop_timer();
  });
}

void NativeVideoStream::serve_last_picture() {
  if (!clock_running_ || cancelled_.load(std::memory_order_acquire) ||
      failed_.load(std::memory_order_acquire)) {
    return;
  }
  std::optional<ScreenImage> image;
  {
    std::lock_guard lock(image_lock_);
    image = latest_;
  }
  if (!image || (last_index_ >= 0 && drawn_.shows(*image))) return;
  // A picture taken after its slot was served would otherwise never be shown: the user's last
  // moment of screen. It waits for the next slot, at most one slot from now.
  const std::uint64_t next_slot =
      origin_ + static_cast<std::uint64_t>(last_index_ + 1) * kVideoSlotNs;
  const std::uint64_t now = settings_.clock->now_ns();
  if (now < next_slot) {
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::min<std::uint64_t>(next_slot - now, kVideoSlotNs)));
  }
  on_tick(WhenFull::wait);
}

void NativeVideoStream::tick() {
  queue_->run_sync([this] { on_tick(WhenFull::wait); });
}

void NativeVideoStream::stop_timer() {
  clock_running_ = false;
  queue_->disarm_timer();
}

bool NativeVideoStream::DrawnImage::shows(const ScreenImage& image) const {
  // Both alive at once at one address: the same pixels, which their producer no longer
  // changes. Pixels freed since may have come back at that address with other content.
  const auto held = pixels.lock();
  return held && held.get() == image.pixels.get() && width == image.width &&
         height == image.height && stride == image.stride;
}

void NativeVideoStream::on_tick(WhenFull when_full) {
  if (!clock_running_ || cancelled_.load(std::memory_order_acquire)) return;
  if (failed_.load(std::memory_order_acquire)) {
    stop_timer();
    return;
  }
  const std::uint64_t now = settings_.clock->now_ns();
  if (now < origin_) return;
  const auto index = static_cast<std::int64_t>((now - origin_) / kVideoSlotNs);
  if (index <= last_index_) return;
  auto queued = queue_frame(index * kVideoFrameTicks, when_full);
  if (!queued) {
    fail(queued.error());
    stop_timer();
    return;
  }
  // The encoder takes no more input: the slot is skipped, as if the timer had come late.
  if (!*queued) return;
  // Also when there was no image: an empty slot is consumed, and the video has no frame there.
  last_index_ = index;
}

bool NativeVideoStream::wait_for_room(WhenFull when_full, const std::function<bool()>& has_room) {
  std::unique_lock lock(queue_lock_);
  const auto ready = [&] {
    return has_room() || cancelled_.load(std::memory_order_acquire) ||
           failed_.load(std::memory_order_acquire);
  };
  if (when_full == WhenFull::skip) return has_room();
  if (!finish_deadline_) {
    queue_room_.wait(lock, ready);
    return has_room();
  }
  // No notification follows the finish clock: it is looked at between short waits.
  while (!ready()) {
    if (finish_timed_out()) return false;
    queue_room_.wait_for(lock, std::chrono::milliseconds(5), ready);
  }
  return has_room();
}

bool NativeVideoStream::finish_timed_out() const {
  return finish_deadline_ && settings_.finish_clock->now_ns() >= *finish_deadline_;
}

AVFrame* NativeVideoStream::free_picture() {
  for (const FramePtr& picture : pictures_) {
    // Only this list refers to it: the encoder has copied every frame that showed it.
    if (av_frame_is_writable(picture.get()) != 0) return picture.get();
  }
  return nullptr;
}

std::expected<bool, AnalysisError> NativeVideoStream::queue_frame(std::int64_t pts,
                                                                  WhenFull when_full) {
  std::optional<ScreenImage> image;
  {
    std::lock_guard lock(image_lock_);
    image = latest_;
  }
  if (!image) return true;
  const std::size_t max_frames = std::max<std::size_t>(settings_.max_queued_frames, 1);
  if (!wait_for_room(when_full, [&] { return queued_ < max_frames; })) return false;
  if (cancelled_.load(std::memory_order_acquire) || failed_.load(std::memory_order_acquire)) {
    return true;
  }
  // A still screen offers the same image slot after slot: its picture is drawn once and every
  // slot's frame refers to it.
  if (drawn_picture_ == nullptr || !drawn_.shows(*image)) {
    AVFrame* picture = free_picture();
    if (picture == nullptr && pictures_.size() < max_pictures_) {
      FramePtr made = new_video_frame(width_, height_);
      if (!made) return std::unexpected(AnalysisError::failed(kCouldNotAllocateFrameText));
      picture = made.get();
      pictures_.push_back(std::move(made));
    }
    if (picture == nullptr) {
      // Every picture is still queued: one comes free as the encoder copies it.
      if (!wait_for_room(when_full, [&] { return free_picture() != nullptr; })) return false;
      picture = free_picture();
      if (picture == nullptr) return true;
    }
    drawn_ = {};
    drawn_picture_ = nullptr;
    if (!renderer_.render(*image, *picture)) {
      return std::unexpected(AnalysisError::failed(kFrameNotEncodedText));
    }
    drawn_ = {image->pixels, image->width, image->height, image->stride};
    drawn_picture_ = picture;
  }
  FramePtr frame(av_frame_alloc());
  if (!frame || av_frame_ref(frame.get(), drawn_picture_) < 0) {
    return std::unexpected(AnalysisError::failed(kCouldNotAllocateFrameText));
  }
  frame->pts = pts;
  {
    std::lock_guard lock(queue_lock_);
    ++queued_;
  }
  encoder_->post([this, frame = std::move(frame)]() mutable { encode(std::move(frame)); });
  return true;
}

void NativeVideoStream::encode(FramePtr frame) {
  if (!cancelled_.load(std::memory_order_acquire) && !failed_.load(std::memory_order_acquire)) {
    if (settings_.before_encode) settings_.before_encode(frame->pts);
    if (auto appended = writer_->append(*frame); !appended) {
      fail(AnalysisError::failed(appended.error()));
    }
  }
  // Its picture is free again once no frame refers to it.
  frame.reset();
  {
    std::lock_guard lock(queue_lock_);
    --queued_;
  }
  queue_room_.notify_all();
}

void NativeVideoStream::fail(AnalysisError error) {
  {
    std::lock_guard lock(fragment_lock_);
    if (failure_) return;
    fragment_failure_ = error.message;
    failure_ = std::move(error);
  }
  {
    // Under the queue's lock, so that a wait for room cannot miss it.
    std::lock_guard lock(queue_lock_);
    failed_.store(true, std::memory_order_release);
  }
  queue_room_.notify_all();
}

std::optional<AnalysisError> NativeVideoStream::failure() {
  std::lock_guard lock(fragment_lock_);
  return failure_;
}

void NativeVideoStream::handle_segment(VideoSegment segment) {
  if (cancelled_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(fragment_lock_);
  if (fragments_.size() < settings_.max_waiting_fragments &&
      segment.bytes.size() <= settings_.max_segment_bytes) {
    fragments_.push_back(VideoFragment{fragment_sequence_++, segment.initialization, segment.end_ns,
                                       std::move(segment.bytes)});
  } else {
    fragment_failure_ = kVideoStorageSlowText;
  }
}

VideoResult<std::vector<VideoFragment>> NativeVideoStream::take_fragments() {
  used_.store(true, std::memory_order_release);
  std::lock_guard lock(fragment_lock_);
  if (fragment_failure_) return std::unexpected(AnalysisError::failed(*fragment_failure_));
  std::vector<VideoFragment> taken;
  taken.swap(fragments_);
  fragments_.reserve(taken.capacity());
  return taken;
}

void NativeVideoStream::finish(std::uint64_t duration_ns,
                               VideoCompletion<std::vector<VideoFragment>> done) {
  queue_->post([this, duration_ns, done = std::move(done)]() mutable {
    stop_timer();
    if (cancelled_.load(std::memory_order_acquire) || completed_) {
      done(std::unexpected(AnalysisError::cancelled()));
      return;
    }
    completed_ = true;
    finish_deadline_ = settings_.finish_clock->now_ns() + kVideoFinishWaitNs;
    const std::int64_t end = slot_end_ticks(duration_ns);
    // The latest image once more in the last slot, so that the video reaches its full length
    // even when the capture sat still.
    const std::int64_t last = std::max<std::int64_t>(0, end - kVideoFrameTicks);
    if (last > last_index_ * kVideoFrameTicks) {
      if (auto queued = queue_frame(last, WhenFull::wait); !queued) fail(queued.error());
    }
    // The encoder takes every queued frame before it finishes; one that stopped taking them
    // never would.
    const bool drained = wait_for_room(WhenFull::wait, [this] { return queued_ == 0; });
    if (!drained && finish_timed_out() && !cancelled_.load(std::memory_order_acquire)) {
      fail(AnalysisError::failed(kVideoFinishTimeoutText));
      done(std::unexpected(AnalysisError::failed(kVideoFinishTimeoutText)));
      return;
    }
    bool captured = false;
    {
      std::lock_guard lock(image_lock_);
      captured = latest_.has_value();
    }
    // Behind every frame queued so far.
    encoder_->post([this, end, captured, done = std::move(done)]() mutable {
      complete_finish(end, captured, done);
    });
  });
}

void NativeVideoStream::complete_finish(std::int64_t end, bool captured,
                                        VideoCompletion<std::vector<VideoFragment>>& done) {
  if (cancelled_.load(std::memory_order_acquire)) {
    done(std::unexpected(AnalysisError::cancelled()));
    return;
  }
  if (auto failed = failure()) {
    done(std::unexpected(std::move(*failed)));
    return;
  }
  if (!captured) {
    done(std::unexpected(AnalysisError::failed(kNoScreenFramesText)));
    return;
  }
  auto finished = writer_->finish(end);
  if (!finished) {
    done(std::unexpected(AnalysisError::failed(finished.error())));
    return;
  }
  done(take_fragments());
}

void NativeVideoStream::cancel() {
  {
    // Under the queue's lock, so that a wait for room cannot miss it.
    std::lock_guard lock(queue_lock_);
    cancelled_.store(true, std::memory_order_seq_cst);
  }
  queue_room_.notify_all();
  queue_->run_sync([this] {
    stop_timer();
    completed_ = true;
    drawn_ = {};
    drawn_picture_ = nullptr;
    pictures_.clear();
    std::lock_guard lock(image_lock_);
    latest_.reset();
  });
  encoder_->run_sync([this] {
    // The encoder's buffers are the stream's largest; nothing will use them again.
    writer_.reset();
    std::lock_guard lock(fragment_lock_);
    fragments_.clear();
  });
}

}  // namespace pellix::platform::media
