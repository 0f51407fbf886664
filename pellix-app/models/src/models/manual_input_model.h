#pragma once

// The manual inputs as far as the shell reaches them: their list, the one open in the editor,
// the editor's long operation and the requests by which the shell points the editor's views at
// a job's result. The editor itself joins with the manual input section.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"
#include "models/observed_model.h"

namespace pellix::app {

enum class ManualActivity : unsigned char { idle, importing, submitting, deleting };
enum class ManualTab : unsigned char { translation, summary };

struct ManualInput {
  std::string id;
  std::string title;
  // The list's order: the latest change first.
  std::uint64_t updated_at_ms = 0;
  bool operator==(const ManualInput&) const = default;
};

class ManualInputModel : public ObservedModel {
  Q_OBJECT

 public:
  using ObservedModel::ObservedModel;

  void attach(bridge::EngineClient* client) { client_ = client; }

  const std::vector<ManualInput>& items() const { return items_; }
  bool closing() const { return closing_; }
  ManualActivity activity() const { return activity_; }
  const std::optional<std::string>& open_id() const { return open_id_; }
  // The history of the open input: the source revision shown and the results tab.
  const std::string& source_revision() const { return source_revision_; }
  std::optional<ManualTab> results_tab() const { return results_tab_; }
  // The editor session saves its draft (an autosave or an explicit save); the open input's
  // history is being read. The editor raises them for as long as that runs.
  bool editor_saving() const { return editor_saving_; }
  bool history_loading() const { return history_loading_; }
  void set_editor_saving(bool saving) { assign(editor_saving_, saving); }
  void set_history_loading(bool loading) { assign(history_loading_, loading); }
  // Counters whose only meaning is that they changed: the views react to each change.
  std::uint64_t focus_input_request() const { return focus_input_request_; }
  std::uint64_t reveal_source_request() const { return reveal_source_request_; }
  std::uint64_t reveal_results_request() const { return reveal_results_request_; }

  void set_items(std::vector<ManualInput> items) { assign(items_, std::move(items)); }
  void set_closing(bool closing) { assign(closing_, closing); }
  void set_activity(ManualActivity activity) { assign(activity_, activity); }
  void request_focus_input() { assign(focus_input_request_, focus_input_request_ + 1); }
  void request_reveal_source() { assign(reveal_source_request_, reveal_source_request_ + 1); }
  void show_source(std::string revision) { assign(source_revision_, std::move(revision)); }
  void reveal_results(ManualTab tab);

  // Reloads the list of inputs; a failure keeps the list held.
  QCoro::Task<> refresh();
  // Reads one input again and puts it in its place in the list, or drops it once it is gone;
  // whether the engine knows it as a manual input (an id of another kind is left alone).
  QCoro::Task<bool> refresh_input(std::string id);
  QCoro::Task<> new_input();
  // Saves the editor's draft; whether it was saved (nothing to save counts as saved).
  QCoro::Task<bool> save_draft();
  // Opens a listed input in the editor; whether it is open.
  QCoro::Task<bool> open(std::string id);
  // A quit asks first: false when one is already being prepared, else the model closes and
  // answers whether the editor's draft is safe (a refused save opens the model again).
  QCoro::Task<bool> prepare_for_termination();
  // The quit was refused: the model opens again and starts reloading its list.
  void cancel_termination();

 private:
  bridge::EngineClient* client_ = nullptr;
  std::vector<ManualInput> items_;
  bool closing_ = false;
  ManualActivity activity_ = ManualActivity::idle;
  std::optional<std::string> open_id_;
  std::string source_revision_;
  std::optional<ManualTab> results_tab_;
  bool editor_saving_ = false;
  bool history_loading_ = false;
  std::uint64_t focus_input_request_ = 0;
  std::uint64_t reveal_source_request_ = 0;
  std::uint64_t reveal_results_request_ = 0;
};

}  // namespace pellix::app
