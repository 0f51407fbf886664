#pragma once

// The library of capture items and the keep-or-discard question of a capture awaiting its
// decision. The shell reads the items and pauses the questions while a sheet of its own is up;
// the discard flow and the question's own view join with the capture library section.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"
#include "models/observed_model.h"

namespace pellix::app {

class CaptureLibraryModel : public ObservedModel {
  Q_OBJECT

 public:
  using ObservedModel::ObservedModel;

  void attach(bridge::EngineClient* client) { client_ = client; }

  const std::vector<bridge::CaptureItem>& items() const { return items_; }
  const std::set<std::string>& deleting_ids() const { return deleting_ids_; }
  bool is_deleting(const std::string& id) const { return deleting_ids_.contains(id); }
  const std::optional<bridge::CaptureItem>& decision() const { return decision_; }
  bool presentation_paused() const { return presentation_paused_; }
  bool closing() const { return closing_; }
  const bridge::CaptureItem* item(const std::string& id) const;

  void set_presentation_paused(bool paused) { assign(presentation_paused_, paused); }
  void set_closing(bool closing) { closing_ = closing; }
  void set_deleting(const std::string& id, bool deleting);
  // Replaces the items (what a refresh read) and presents the next pending question.
  void apply_items(std::vector<bridge::CaptureItem> items);
  // Presents the next item awaiting its decision, unless closing, paused or one is on screen.
  void present_next_decision();
  // The question's answer took it off the screen.
  void clear_decision() { assign(decision_, std::optional<bridge::CaptureItem>()); }
  // Installed by the root model: awaited after the library changed a capture.
  std::function<QCoro::Task<>()> did_change;

  // Reads the items from the engine; a failure keeps the items held.
  QCoro::Task<> refresh();

 private:
  bridge::EngineClient* client_ = nullptr;
  std::vector<bridge::CaptureItem> items_;
  std::set<std::string> deleting_ids_;
  std::optional<bridge::CaptureItem> decision_;
  bool presentation_paused_ = false;
  bool closing_ = false;
};

}  // namespace pellix::app
