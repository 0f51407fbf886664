#pragma once

// The still picture of one screen capture item: a screenshot's image file, or the first frame
// of a captured video. The file is leased from the engine only while it is read, off the GUI
// thread; a newer load cancels the read in progress, and a superseded result never reaches the
// screen. Lives on the GUI thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QCoro/QCoroTask>

#include "bridge/capture_records.h"
#include "bridge/engine_client.h"
#include "capture/capture_error.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"
#include "models/waveform.h"

namespace pellix::app {

// What one read produced: the bytes of an image file, or a frame decoded from a video.
struct PreviewPayload {
  QByteArray data;
  QImage frame;
};

class PreviewReading {
 public:
  virtual ~PreviewReading() = default;
  // Leases, reads and gives the lease back; a cancel ends in Cancelled.
  virtual QCoro::Task<Async<PreviewPayload>> read(bridge::CaptureItem item,
                                                  std::shared_ptr<ReadControl> control) = 0;
  // The media source is going away: a read under way ends without reaching it again.
  virtual void detach() {}
};

// Reads through the engine's media leases.
class CapturePreviewLoader : public PreviewReading {
 public:
  explicit CapturePreviewLoader(bridge::MediaLeaseProviding* media) : media_(media) {}
  QCoro::Task<Async<PreviewPayload>> read(bridge::CaptureItem item,
                                          std::shared_ptr<ReadControl> control) override;
  void detach() override { media_ = nullptr; }

 private:
  bridge::MediaLeaseProviding* media_;
};

// The first frame of a video file, fitted within 1600 x 1000; a file without a decodable video
// frame fails with the decoder's text. Runs on the calling thread; the control stops it.
CaptureResult<QImage> read_first_frame(const std::string& path, const ReadControl& control);

class CapturePreview : public ObservedModel {
  Q_OBJECT

 public:
  explicit CapturePreview(std::shared_ptr<PreviewReading> loader = nullptr,
                          QObject* parent = nullptr);
  ~CapturePreview() override;

  // Installs a loader over the engine when none is there; with none given, the loader in place
  // stops reaching the engine and is dropped.
  void attach(bridge::EngineClient* media);

  // The owner shown or being loaded.
  const std::optional<std::string>& owner() const { return owner_; }
  const QImage& image() const { return image_; }
  const std::optional<PresentationIssue>& error() const { return error_; }
  bool is_loading() const { return is_loading_; }
  // The reload of the item on screen clears it, so the same item is read again.
  void clear_desired() { desired_.reset(); }

  // Shows the item's picture, reading it unless the same item (id, revision, paths) is wanted
  // already. Returns at once.
  void load(const bridge::CaptureItem& item);
  // With no owner, or the owner shown, the preview empties once the read in progress has ended;
  // another owner leaves it alone.
  QCoro::Task<> clear(std::optional<std::string> owner = std::nullopt);

 private:
  static QCoro::Task<> run_worker(QPointer<CapturePreview> self);

  std::shared_ptr<PreviewReading> loader_;
  std::optional<std::string> owner_;
  QImage image_;
  std::optional<PresentationIssue> error_;
  bool is_loading_ = false;
  std::optional<bridge::CaptureItem> desired_;
  std::optional<bridge::CaptureItem> pending_;
  bool worker_running_ = false;
  std::shared_ptr<ReadControl> control_;
  std::uint64_t generation_ = 0;
};

}  // namespace pellix::app
