#pragma once

// What the callback interfaces whose requests and answers are JSON texts share: one call through
// a table slot taking one text, the answer's text or error handed to the engine's completion,
// the answer bounded before it is read as the record, and the settling of a by-handle call's
// future from such an answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/errors/analysis_error.h"
#include "ffi/call_frame.h"
#include "ffi/callback_calls.h"
#include "ffi/dto_convert.h"
#include "ffi/engine_future.h"
#include "inference/foreign_transcriber.h"
#include "records/codec.h"
#include "runtime/completion.h"

namespace pellix::ffi {

// The largest answer of a JSON callback the engine reads.
inline constexpr std::size_t kNativeResponseLimit = 8'388'608;
inline constexpr std::string_view kNativeResponseTooLargeText = "Native response too large";

// An answer as the UI side gave it: its text, or its error.
using TextAnswer = runtime::Completion<std::expected<std::string, core::AnalysisError>>;

// What a call answering a text answered: the text, or the error the UI side declared or the
// frame's failure.
std::expected<std::string, core::AnalysisError> answered_text(const CallbackOutcome& outcome);

// Where the outcome of a call answering a text, or nothing, goes.
CallbackAnswer text_handler(TextAnswer done);
CallbackAnswer void_handler(engine::AnalysisCompletion<void> done);

// One call through a slot of the interface's table taking a single text: refused as the
// interface's internal fault when the table or the slot is missing. A call answers nothing when
// `done` takes nothing, else a buffer.
template <class Table, class Slot, class Done>
void call_with_text(const CallbackTableSlot<Table>& slot, Slot Table::*field,
                    std::string_view interface, std::string_view method, std::uint64_t handle,
                    std::string_view argument, Done done, CallbackAnswer (*handler)(Done)) {
  const Table* t = slot.load();
  if (t == nullptr || t->*field == nullptr) {
    done(std::unexpected(core::AnalysisError::failed(unregistered_text(interface, method))));
    return;
  }
  const EngineBuffer arg = make_buffer(argument);
  call_callback(handler(std::move(done)), [&](CallbackCall c) {
    if constexpr (std::is_same_v<Done, engine::AnalysisCompletion<void>>) {
      (t->*field)(handle, arg, &complete_void, c.data, c.notice);
    } else {
      (t->*field)(handle, arg, &complete_buffer, c.data, c.notice);
    }
  });
}

// An answer read as one JSON value of `T`, bounded before it is parsed.
template <class T>
engine::AnalysisResult<T> read_answer(std::expected<std::string, core::AnalysisError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->size() > kNativeResponseLimit) {
    return std::unexpected(core::AnalysisError::failed(std::string(kNativeResponseTooLargeText)));
  }
  auto value = records::read_json<T>(*answer);
  if (!value) return std::unexpected(core::AnalysisError::failed(value.error().text()));
  return std::move(*value);
}

// The completion of a text call that hands `done` the answer read as `T`.
template <class T>
TextAnswer reading(engine::AnalysisCompletion<T> done) {
  auto abandonment = done.abandonment();
  return TextAnswer(
      [done = std::move(done)](std::expected<std::string, core::AnalysisError> answer) mutable {
        done(read_answer<T>(std::move(answer)));
      },
      std::move(abandonment));
}

// The completions that settle a by-handle call's future from the object's answer.
inline TextAnswer settle_text(Resolver resolver) {
  return settling<std::expected<std::string, core::AnalysisError>>(
      resolver,
      [resolver](std::expected<std::string, core::AnalysisError> answer) {
        if (!answer) {
          resolver.resolve(std::unexpected(CallError::declared(to_wire(answer.error()))));
        } else {
          resolver.resolve(lowered_text(*answer));
        }
      });
}

inline engine::AnalysisCompletion<void> settle_void(Resolver resolver) {
  return settling<engine::AnalysisResult<void>>(
      resolver, [resolver](engine::AnalysisResult<void> answer) {
        if (!answer) {
          resolver.resolve(std::unexpected(CallError::declared(to_wire(answer.error()))));
        } else {
          resolver.resolve(Lowered{});
        }
      });
}

}  // namespace pellix::ffi
