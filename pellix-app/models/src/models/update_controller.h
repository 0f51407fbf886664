#pragma once

// Self-update: whether updating is available in this build, and the answers to the updater's
// questions about relaunching, so that an update never restarts the application while it records,
// saves or still has engine jobs. The updater itself sits behind UpdaterFramework; without a feed
// address and signing key in the settings, updating stays unavailable. Lives on the GUI thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "bridge/app_environment.h"
#include "models/observed_model.h"

namespace pellix::app {

// How busy the application is, read from the root model when asked.
struct UpdateActivity {
  bool is_ready = false;
  bool is_closing = false;
  bool is_capturing = false;
  bool is_editing = false;
  std::optional<std::uint32_t> running_jobs;  // absent until the job counts are known
  std::optional<std::uint32_t> queued_jobs;
  // Ready, not closing, capturing or editing, and no engine job running or queued.
  bool is_idle() const {
    return is_ready && !is_closing && !is_capturing && !is_editing && running_jobs == 0U &&
           queued_jobs == 0U;
  }
};

// The updater's own working: its feed, download, signature check and installation.
class UpdaterFramework {
 public:
  virtual ~UpdaterFramework() = default;
  // False when the updater cannot run.
  virtual bool start() = 0;
  // A check the user asked for; the updater shows its own interface.
  virtual void check_for_updates() = 0;
};

// The two deployment values the updater reads, kept in the settings: the feed address and the
// public signing key (Base64 of 32 bytes).
struct UpdaterInfo {
  std::optional<QString> feed_url;
  std::optional<QString> public_key;
};
inline constexpr char kUpdateFeedKey[] = "updater.feedURL";
inline constexpr char kUpdatePublicKeyKey[] = "updater.publicKey";

class UpdateController : public ObservedModel {
  Q_OBJECT

 public:
  using Activity = std::function<UpdateActivity()>;
  // Makes the updater, with this controller answering its questions.
  using MakeFramework = std::function<std::unique_ptr<UpdaterFramework>(UpdateController&)>;

  explicit UpdateController(MakeFramework make_framework, QObject* parent = nullptr);
  ~UpdateController() override;

  bool is_available() const { return is_available_; }
  bool installing() const { return installing_; }
  bool has_postponed() const { return postponed_.has_value(); }

  // Makes updating available when the build allows it: not a local build, a key of exactly 32
  // bytes, a feed address the updater may read (https, or http to this computer), and an
  // updater that starts. Later calls do nothing once started.
  void start(Activity activity, bridge::AppEnvironment environment, const UpdaterInfo& info);
  void check_for_updates();
  // The updater asks whether to wait before installing: idle now installs at once (false);
  // otherwise a wait checks every second and runs `install` once the application is idle.
  bool postpone_relaunch(std::function<void()> install);
  bool allows_relaunch();
  void finish_update_cycle();
  // A quit asked while installing but busy again is refused (true), and installing ends.
  bool refuses_quit();

 private:
  bool idle() const { return activity_ && activity_().is_idle(); }

  MakeFramework make_framework_;
  std::unique_ptr<UpdaterFramework> controller_;
  Activity activity_;
  std::optional<std::uint64_t> postponed_;  // the generation of the waiting task
  std::uint64_t generation_ = 0;
  bool installing_ = false;
  bool is_available_ = false;
};

}  // namespace pellix::app
