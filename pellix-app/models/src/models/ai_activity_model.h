#pragma once

// The AI work as the window shows it: the engine's overview of every AI job, resource, model and
// provider (refreshed by the root model), and the readiness of this device's own AI services,
// which the analysis model reports to the engine so that it schedules only what can run here.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "app/string_tables.h"
#include "bridge/engine_client.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"
#include "records/ai_records.h"
#include "records/codec.h"

namespace pellix::app {

// What the on-device language model for summaries says of itself.
enum class SummaryModelState : std::uint8_t {
  available,
  device_not_eligible,
  intelligence_not_enabled,
  model_not_ready,
  unavailable,
};

// The device's own AI services as the readiness check asks them. The check runs away from the GUI
// thread, so each function must be safe to call from any thread.
struct OnDeviceServices {
  // Whether the speech transcriber can run at all.
  std::function<bool()> transcriber_available;
  // The locale the transcriber supports for a speech locale ("ja-JP", "en-US"), or none.
  std::function<std::optional<std::string>(const std::string& locale)> supported_locale;
  // The locales whose speech assets are on the device.
  std::function<std::vector<std::string>()> installed_locales;
  std::function<SummaryModelState()> summary_model;
  // The translation capability of the on-device translator.
  std::function<records::AICapability()> translation_capability;

  // Installs a speech locale's assets; false when this device cannot.
  std::function<bool(const std::string& locale)> install_locale;

  // This machine's: English speech through the installed recognizer model when the engine was
  // handed the transcriber (`has_transcriber`), no on-device language model and no on-device
  // translator. The recognizer's models come with the system's packages, so nothing installs.
  static OnDeviceServices live(bool has_transcriber);
};

// The speech locale asked of the transcriber for a recognition language.
std::string speech_locale(bridge::RecognitionLanguage language);

// Which of the device's own AI services can run now, with the texts the AI pages show.
struct AIReadiness {
  std::map<bridge::RecognitionLanguage, TextRef> transcription;
  std::set<bridge::RecognitionLanguage> installed;
  std::set<bridge::RecognitionLanguage> can_install;
  TextRef summary = text_ref("Analysis", "aiSetupView.checking");
  bool summary_available = false;
  // The device can never have the summary model (not merely not yet).
  bool summary_permanently_unavailable = false;
  bool operator==(const AIReadiness&) const = default;

  // Asks the services afresh; never fails, an unavailable service is a state.
  static AIReadiness evaluate(const OnDeviceServices& services);
  // The four capabilities the engine is told of, in the order transcription, recognition,
  // translation, summary.
  std::vector<records::AICapability> capabilities(const OnDeviceServices& services) const;
};

// The overview `shown` after a change of one owner, from `owner`, the engine's overview of that
// owner alone: the owner's jobs and their sources replace the ones it had, the list is ordered
// as the engine orders it (active first, newest first) and cut to the engine's 100, and the
// resources, models, capabilities and providers are the fresh ones.
records::AIOverview with_owner_overview(records::AIOverview shown, records::AIOverview owner,
                                        const std::string& owner_id);

class AIActivityModel : public ObservedModel {
  Q_OBJECT

 public:
  using ObservedModel::ObservedModel;

  void attach(bridge::EngineClient* client) { client_ = client; }

  const records::AIOverview& overview() const { return overview_; }
  const std::optional<PresentationIssue>& error() const { return error_; }
  std::int64_t revision() const { return revision_; }

  // Reads the overview and publishes it unless a later refresh started meanwhile; the overview
  // published, or none (no client, superseded, or a failure, which becomes the error while the
  // last good overview stays).
  QCoro::Task<std::optional<records::AIOverview>> refresh();
  // The same after a change of one owner, reading that owner alone: at 10,000 recordings the
  // whole overview is most of a change's cost. Before a first whole overview is shown, or while
  // one is being read (it would overwrite this one's fresher jobs), the whole is read instead.
  QCoro::Task<std::optional<records::AIOverview>> refresh_owner(std::string owner_id);

 private:
  records::AIOverview overview_;
  std::optional<PresentationIssue> error_;
  bridge::EngineClient* client_ = nullptr;
  // Whole refreshes begun; an owner's refresh is voided by a whole one begun after it.
  std::int64_t revision_ = 0;
  int whole_reads_ = 0;  // whole refreshes still reading
  bool whole_shown_ = false;
};

}  // namespace pellix::app
