#include "platform/media/native_video_stream.h"

#include <algorithm>
#include <limits>
#include <thread>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace pellix::platform::media {
namespace {

using core::AnalysisError;
using pellix::media::VideoFragment;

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
    : width_(width), height_(height), settings_(std::move(settings)), renderer_(width, height) {}

pellix::media::VideoResult<std::shared_ptr<NativeVideoStream>> NativeVideoStream::create(
    const pellix::media::VideoConfiguration& config, VideoStreamSettings settings) {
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
  stream->queue_ = std::make_unique<VideoSerialQueue>([raw = stream.get()] { raw->on_tick(); });
  return stream;
}

NativeVideoStream::~NativeVideoStream() { queue_.reset(); }

void NativeVideoStream::submit(ScreenImage image) {
  if (!image.usable() || cancelled_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(image_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  latest_ = std::move(image);
}

void NativeVideoStream::start_clock(std::uint64_t origin_ns) {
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
  if (!clock_running_ || cancelled_.load(std::memory_order_acquire) || failure_) return;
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
  on_tick();
}

void NativeVideoStream::tick() {
  queue_->run_sync([this] { on_tick(); });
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

void NativeVideoStream::on_tick() {
  if (!clock_running_ || cancelled_.load(std::memory_order_acquire) || failure_) return;
  const std::uint64_t now = settings_.clock->now_ns();
  if (now < origin_) return;
  const auto index = static_cast<std::int64_t>((now - origin_) / kVideoSlotNs);
  if (index <= last_index_) return;
  auto encoded = encode_frame(index * kVideoFrameTicks);
  if (!encoded) {
    // A frame that cannot be encoded ends the clock for good; the error waits for finish and
    // its text for the next take.
    failure_ = encoded.error();
    {
      std::lock_guard lock(fragment_lock_);
      fragment_failure_ = encoded.error().message();
    }
    stop_timer();
    return;
  }
  // Also when there was no image: an empty slot is consumed, and the video has no frame there.
  last_index_ = index;
}

std::expected<void, AnalysisError> NativeVideoStream::encode_frame(std::int64_t pts) {
  std::optional<ScreenImage> image;
  {
    std::lock_guard lock(image_lock_);
    image = latest_;
  }
  if (!image) return {};
  AVFrame* frame = writer_->frame();
  if (frame == nullptr) return std::unexpected(AnalysisError::failed(kCouldNotAllocateFrameText));
  // A still screen offers the same image tick after tick; the frame keeps its picture between
  // appends (making it writable copies the content along), so it is drawn only when it changes.
  if (!drawn_.shows(*image)) {
    drawn_ = {};
    if (!renderer_.render(*image, *frame)) {
      return std::unexpected(AnalysisError::failed(kFrameNotEncodedText));
    }
    drawn_ = {image->pixels, image->width, image->height, image->stride};
  }
  auto appended = writer_->append(pts);
  if (!appended) return std::unexpected(AnalysisError::failed(appended.error()));
  return {};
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

pellix::media::VideoResult<std::vector<VideoFragment>> NativeVideoStream::take_fragments() {
  std::lock_guard lock(fragment_lock_);
  if (fragment_failure_) return std::unexpected(AnalysisError::failed(*fragment_failure_));
  std::vector<VideoFragment> taken;
  taken.swap(fragments_);
  fragments_.reserve(taken.capacity());
  return taken;
}

void NativeVideoStream::finish(std::uint64_t duration_ns,
                               pellix::media::VideoCompletion<std::vector<VideoFragment>> done) {
  queue_->post([this, duration_ns, done = std::move(done)]() mutable {
    stop_timer();
    if (cancelled_.load(std::memory_order_acquire) || completed_) {
      done(std::unexpected(AnalysisError::cancelled()));
      return;
    }
    if (failure_) {
      completed_ = true;
      done(std::unexpected(*failure_));
      return;
    }
    complete_finish(duration_ns, done);
  });
}

void NativeVideoStream::complete_finish(
    std::uint64_t duration_ns, pellix::media::VideoCompletion<std::vector<VideoFragment>>& done) {
  completed_ = true;
  const std::int64_t end = slot_end_ticks(duration_ns);
  // The latest image once more in the last slot, so that the video reaches its full length even
  // when the capture sat still.
  const std::int64_t last = std::max<std::int64_t>(0, end - kVideoFrameTicks);
  if (last > last_index_ * kVideoFrameTicks) {
    auto encoded = encode_frame(last);
    if (!encoded) {
      done(std::unexpected(encoded.error()));
      return;
    }
  }
  bool captured = false;
  {
    std::lock_guard lock(image_lock_);
    captured = latest_.has_value();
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
  cancelled_.store(true, std::memory_order_seq_cst);
  queue_->run_sync([this] {
    stop_timer();
    completed_ = true;
    // The encoder's buffers are the stream's largest; nothing will use them again.
    writer_.reset();
    drawn_ = {};
    {
      std::lock_guard lock(image_lock_);
      latest_.reset();
    }
    std::lock_guard lock(fragment_lock_);
    fragments_.clear();
  });
}

}  // namespace pellix::platform::media
