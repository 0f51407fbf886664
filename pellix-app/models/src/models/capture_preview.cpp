/*
 * Shows one capture item's still picture by leasing its file from the engine, reading or decoding
 * it on the thread pool and publishing an image or an error. load and clear record what is wanted
 * and raise generation_; a single run_worker coroutine takes pending_, waits for the loader and
 * drops a result whose generation has passed. Each read has its own ReadControl, shared with the
 * pool task, so a cancel from the GUI thread reaches it there. After a wait, self or media_ is
 * checked again before use, since either may have gone meanwhile.
 */
#include "models/capture_preview.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QFile>
#include <QThreadPool>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include "bridge/pool_task.h"
#include "platform/media/ffmpeg_util.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace pellix::app {
namespace {

TextRef preview_failed() { return text_ref("Workspace", "workspace.previewFailed"); }

constexpr int kMaxWidth = 1600;
constexpr int kMaxHeight = 1000;

Async<PreviewPayload> cancelled() { return Async<PreviewPayload>(std::unexpected(Cancelled{})); }

// Cancelling is checked on both sides of readAll, which cannot be interrupted itself: a cancel
// during a long read still ends in Cancelled, not in bytes nobody wants.
CaptureResult<QByteArray> read_file(const QString& path, const ReadControl& control) {
  if (control.is_cancelled()) return std::unexpected(Cancelled{});
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return std::unexpected(CaptureError{file.errorString().toStdString()});
  }
  QByteArray bytes = file.readAll();
  if (control.is_cancelled()) return std::unexpected(Cancelled{});
  return bytes;
}

}  // namespace

CaptureResult<QImage> read_first_frame(const std::string& path, const ReadControl& control) {
  namespace media = platform::media;
  // Joins the libav error code to the name of the step that failed, so each early return carries a
  // readable text.
  const auto failure = [](std::string_view what, int code) {
    return std::unexpected(CaptureFailure(CaptureError{media::av_error_text(what, code)}));
  };
  auto input = media::open_input_file(path);
  if (!input) return failure("open", input.error());
  const AVCodec* decoder = nullptr;
  const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  // A negative index is itself the error code; a stream without a decoder has no code of its own
  // and gets one here.
  if (index < 0 || !decoder) return failure("video stream", index < 0 ? index : AVERROR_DECODER_NOT_FOUND);
  media::CodecContextPtr context(avcodec_alloc_context3(decoder));
  if (!context) return failure("decoder", AVERROR(ENOMEM));
  int code = avcodec_parameters_to_context(context.get(), (*input)->streams[index]->codecpar);
  if (code < 0) return failure("decoder", code);
  code = avcodec_open2(context.get(), decoder, nullptr);
  if (code < 0) return failure("decoder", code);
  media::PacketPtr packet(av_packet_alloc());
  media::FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return failure("decoder", AVERROR(ENOMEM));
  // The loop asks for a frame before feeding the next packet, because a decoder may need several
  // packets for its first frame and says so with EAGAIN. Once draining there is no more input, so
  // EAGAIN then counts as a failure too; otherwise the loop would never end.
  bool draining = false;
  while (true) {
    if (control.is_cancelled()) return std::unexpected(Cancelled{});
    code = avcodec_receive_frame(context.get(), frame.get());
    if (code == 0) break;
    if (code != AVERROR(EAGAIN) || draining) return failure("decode", code);
    code = av_read_frame(input->get(), packet.get());
    if (code < 0) {
      draining = true;
      // The null packet tells the decoder that the input is over, so it hands out frames it was
      // holding back. A very short video may yield its first frame only here.
      avcodec_send_packet(context.get(), nullptr);
      continue;
    }
    // For a packet of another stream, code keeps the non-negative result of av_read_frame, so the
    // check below lets the loop go on.
    if (packet->stream_index == index) code = avcodec_send_packet(context.get(), packet.get());
    // The packet is reused on each turn, so its buffer is released before the next av_read_frame
    // fills it.
    av_packet_unref(packet.get());
    if (code < 0 && code != AVERROR(EAGAIN)) return failure("decode", code);
  }
  const int width = frame->width;
  const int height = frame->height;
  if (width <= 0 || height <= 0) return failure("decode", AVERROR_INVALIDDATA);
  // The 1.0 keeps small frames from being enlarged. A 3200 x 1800 frame gives min(1, 0.5, 0.556) =
  // 0.5 and becomes 1600 x 900.
  const double scale = std::min({1.0, static_cast<double>(kMaxWidth) / width,
                                 static_cast<double>(kMaxHeight) / height});
  // A very flat frame could round to zero: 10000 x 2 scales by 0.16 to a height of 0.32, which is
  // raised to 1.
  const int out_width = std::max(1, static_cast<int>(std::lround(width * scale)));
  const int out_height = std::max(1, static_cast<int>(std::lround(height * scale)));
  // Format_ARGB32 lies in memory as B, G, R, A on little-endian machines, which is the layout the
  // scaler is asked for below; the two formats must change together.
  QImage image(out_width, out_height, QImage::Format_ARGB32);
  if (image.isNull()) return failure("scale", AVERROR(ENOMEM));
  code = media::scale_frame_into(*frame, AV_PIX_FMT_BGRA, out_width, out_height, SWS_BILINEAR,
                                 image.bits(), image.bytesPerLine());
  if (code < 0) return failure("scale", code);
  if (control.is_cancelled()) return std::unexpected(Cancelled{});
  return image;
}

QCoro::Task<Async<PreviewPayload>> CapturePreviewLoader::read(bridge::CaptureItem item,
                                                              std::shared_ptr<ReadControl> control) {
  if (control->is_cancelled() || !media_) co_return cancelled();
  const bool video = item.video_path.has_value();
  auto leasing = media_->acquire_capture_media(item.id, video);
  bridge::EngineResult<bridge::MediaLease> lease = co_await leasing;
  // detach may have run during the wait, and media_ must not be used after that.
  if (!media_) co_return cancelled();
  if (!lease) co_return Async<PreviewPayload>(std::unexpected(CaptureFailure(lease.error())));
  const QString path = lease->url.toLocalFile();
  // The task captures its own copies of the path and the control, so it needs nothing from this
  // object while it runs on the pool thread.
  auto reading = bridge::run_on(
      *QThreadPool::globalInstance(), [path, video, control]() -> CaptureResult<PreviewPayload> {
        if (video) {
          auto frame = read_first_frame(path.toStdString(), *control);
          if (!frame) return std::unexpected(frame.error());
          return PreviewPayload{{}, std::move(*frame)};
        }
        auto bytes = read_file(path, *control);
        if (!bytes) return std::unexpected(bytes.error());
        return PreviewPayload{std::move(*bytes), {}};
      });
  CaptureResult<PreviewPayload> payload = co_await reading;
  // The lease goes back after a picture and after a failure alike.
  if (media_) {
    auto releasing = media_->release_media(lease->id);
    co_await releasing;
  }
  co_return Async<PreviewPayload>(std::move(payload));
}

CapturePreview::CapturePreview(std::shared_ptr<PreviewReading> loader, QObject* parent)
    : ObservedModel(parent), loader_(std::move(loader)) {}

CapturePreview::~CapturePreview() {
  // A read still waiting on the engine must not reach it once it resumes.
  if (control_) control_->cancel();
  if (loader_) loader_->detach();
}

void CapturePreview::attach(bridge::EngineClient* media) {
  if (!media) {
    // A read under way ends without reaching the engine; the next engine gets a new loader.
    if (loader_) loader_->detach();
    loader_.reset();
    return;
  }
  // A loader given to the constructor stays in place; the engine is used only when there is none.
  if (!loader_) loader_ = std::make_shared<CapturePreviewLoader>(media);
}

void CapturePreview::load(const bridge::CaptureItem& item) {
  if (desired_ && desired_->id == item.id && desired_->revision == item.revision &&
      desired_->image_path == item.image_path && desired_->video_path == item.video_path) {
    return;
  }
  // Raised even if no read follows, so that a read finishing despite the cancel is recognised as
  // outdated in run_worker.
  ++generation_;
  desired_ = item;
  assign(owner_, std::optional(item.id));
  if (control_) control_->cancel();
  assign(image_, QImage());
  if (error_) {
    error_.reset();
    emit changed();
  }
  pending_.reset();
  if ((item.image_path || item.video_path) && loader_) {
    pending_ = item;
    assign(is_loading_, true);
    // A running worker finds pending_ when its current read ends, so reads do not overlap. The
    // flag is set before the call because a QCoro task starts at once and could finish, clearing
    // the flag, before run_worker returns.
    if (!worker_running_) {
      worker_running_ = true;
      run_worker(QPointer<CapturePreview>(this));
    }
    return;
  }
  assign(is_loading_, false);
}

QCoro::Task<> CapturePreview::clear(std::optional<std::string> owner) {
  if (owner && owner != owner_) co_return;
  const std::uint64_t token = ++generation_;
  desired_.reset();
  pending_.reset();
  if (control_) control_->cancel();
  const QPointer<CapturePreview> self(this);
  // The worker clears the flag after its last read; the preview may be destroyed during a sleep,
  // so self is tested first on each turn.
  while (self && worker_running_) {
    auto sleeping = QCoro::sleepFor(std::chrono::milliseconds(5));
    co_await sleeping;
  }
  // A load while waiting wins: its item stays.
  if (!self || generation_ != token) co_return;
  assign(image_, QImage());
  assign(owner_, std::optional<std::string>());
  assign(is_loading_, false);
  if (error_) {
    error_.reset();
    emit changed();
  }
}

// Static and holding a QPointer, so the coroutine can outlive the preview and notice it.
QCoro::Task<> CapturePreview::run_worker(QPointer<CapturePreview> self) {
  while (self && self->pending_ && self->loader_) {
    const bridge::CaptureItem item = std::move(*self->pending_);
    self->pending_.reset();
    const std::uint64_t token = self->generation_;
    auto control = std::make_shared<ReadControl>();
    self->control_ = control;
    // Keeps the reader alive should the preview go away mid-read.
    std::shared_ptr<PreviewReading> loader = self->loader_;
    auto reading = loader->read(item, control);
    Async<PreviewPayload> result = co_await reading;
    if (!self) co_return;
    // A newer load or clear took over: go round again for its pending_ item, or leave the loop if
    // there is none.
    if (self->generation_ != token) continue;
    if (result.result) {
      QImage picture = result.result->frame;
      // A video arrives as a decoded frame, an image file as bytes that are decoded here. Bytes in
      // no known image format leave the picture null, which is shown as an error without a code.
      if (picture.isNull()) picture = QImage::fromData(result.result->data);
      self->assign(self->image_, picture);
      if (picture.isNull()) {
        self->error_ = PresentationIssue{preview_failed(), std::nullopt};
        emit self->changed();
      }
    } else if (!std::holds_alternative<Cancelled>(result.result.error())) {
      const CaptureFailure& failure = result.result.error();
      self->error_ = std::holds_alternative<CaptureError>(failure)
                         ? PresentationIssue::with_code(preview_failed(),
                                                        QString::fromStdString(description(failure)))
                         : PresentationIssue::from(failure, preview_failed());
      emit self->changed();
    }
    // Also reached when a read was cancelled with its generation still current, as after
    // attach(nullptr): loading ends with neither picture nor error.
    self->assign(self->is_loading_, false);
  }
  if (!self) co_return;
  // Nothing suspends between the loop's last test and this reset, so a load on the GUI thread
  // cannot slip in and leave its item without a worker.
  self->control_.reset();
  self->worker_running_ = false;
}

}  // namespace pellix::app

#include "moc_capture_preview.cpp"
