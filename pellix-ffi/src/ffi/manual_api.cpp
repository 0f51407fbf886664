// The manual input methods of the engine object: inputs, their drafts and snapshots, file
// imports, the fate of an imported file's stored copy and the installation of the document
// provider. Records travel as JSON texts.

#include "ffi/document_proxy.h"
#include "ffi/engine_methods.h"
#include "manual/manual_import.h"
#include "manual/manual_service.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
namespace records = pellix::records;

extern "C" {

// Runs within the call: the new input comes back as JSON text in the returned buffer, and a
// failure is reported through the status.
EngineBuffer engine_fn_method_enginehandle_create_manual_input(uint64_t self,
                                                               EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status,
                                   [](Engine& e) { return json_result(e.create_manual_input()); });
}

// The update is read under the manual limit instead of the smaller default for captures: a text of
// exactly 16,777,216 bytes is still accepted, one byte more is refused as too large.
EngineBuffer engine_fn_method_enginehandle_update_manual_input(uint64_t self, EngineBuffer id,
                                                               EngineBuffer update,
                                                               EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& input, records::ManualInputUpdate& change) {
        // The decoded update belongs to this call alone, so it can be moved into the engine
        // without a copy.
        return json_result(e.update_manual_input(input, std::move(change)));
      },
      StringArg{id, "id"}, JsonArg<records::ManualInputUpdate>{update, "update", &kManualRequest});
}

EngineBuffer engine_fn_method_enginehandle_manual_inputs(uint64_t self, EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status,
                                   [](Engine& e) { return json_result(e.manual_inputs()); });
}

EngineBuffer engine_fn_method_enginehandle_manual_snapshot(uint64_t self, EngineBuffer id,
                                                           EngineCallStatus* status) {
  // The id is converted before the lambda runs, so the engine sees a decoded string and never the
  // caller's buffer.
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& input) { return json_result(e.manual_snapshot(input)); },
      StringArg{id, "id"});
}

// Returns a future's handle and takes no status, so a failure reaches the caller when the future
// is completed. The void kind goes with kNothingLowered: there is no result to hand over, only the
// outcome.
uint64_t engine_fn_method_enginehandle_delete_manual_input(uint64_t self, EngineBuffer id) {
  return task_method(
      FutureKind::void_, self,
      [](Engine& e, std::string& input) { return pellix::manual::delete_input(e.state(), input); },
      kNothingLowered, StringArg{id, "id"});
}

uint64_t engine_fn_method_enginehandle_import_manual_file(uint64_t self, EngineBuffer owner,
                                                          EngineBuffer name, EngineBuffer kind,
                                                          EngineBuffer path) {
  // The buffer kind goes with kJsonLowered, since the import's result is delivered as JSON text;
  // changing one requires changing the other.
  return task_method(
      FutureKind::buffer, self,
      [](Engine& e, std::string& input, std::string& file_name, records::ManualFileKind& file_kind,
         std::string& source) {
        // Arguments reach the lambda in the order in which they are listed below. Owner, name and
        // path are all strings, so swapping two of them would still compile and import the wrong
        // thing.
        return pellix::manual::import_file(e.state(), input, std::move(file_name), file_kind,
                                           std::move(source));
      },
      kJsonLowered, StringArg{owner, "owner"}, StringArg{name, "name"},
      JsonArg<records::ManualFileKind>{kind, "kind", &kManualRequest}, StringArg{path, "path"});
}

void engine_fn_method_enginehandle_cancel_manual_imports(uint64_t self, EngineBuffer owner,
                                                         EngineCallStatus* status) {
  // Declares::kNothing marks a call without a declared error, and returns_nothing adapts a lambda
  // that has no result to report. The other void methods here return the engine's outcome through
  // api instead.
  sync_method<void, Declares::kNothing>(self, status,
                    returns_nothing([](Engine& e, std::string& input) {
                      e.cancel_manual_imports(input);
                    }),
                    StringArg{owner, "owner"});
}

void engine_fn_method_enginehandle_resolve_manual_retention(uint64_t self, EngineBuffer owner,
                                                            EngineBuffer attachment, int8_t save,
                                                            int8_t remember,
                                                            EngineCallStatus* status) {
  // The two strings and the two flags are matched by position only: exchanging save and remember
  // would compile and silently change what happens to the stored copy.
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& input, std::string& file, bool keep, bool again) {
        return api(e.resolve_manual_retention(input, file, keep, again));
      },
      StringArg{owner, "owner"}, StringArg{attachment, "attachment"}, BoolArg{save, "save"},
      BoolArg{remember, "remember"});
}

// A refused provider goes with this call, which hands its handle back; the one installed before
// stays.
void engine_fn_method_enginehandle_install_manual_document_provider(uint64_t self,
                                                                    uint64_t provider,
                                                                    EngineCallStatus* status) {
  // The raw handle is wrapped in a held value before the lambda runs, and the move passes that
  // hold on to the engine.
  sync_method<void>(
      self, status,
      [](Engine& e, HeldDocumentProvider::Value& documents) {
        return api(e.install_manual_document_provider(std::move(documents)));
      },
      DocumentProviderArg{provider, "provider"});
}

}  // extern "C"
