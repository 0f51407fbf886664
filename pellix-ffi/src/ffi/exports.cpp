// The frame's own exports: the contract version and checksums, buffers, futures, the clone and
// free of every object, and the registration of the callback tables.

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

#include "ffi/analysis_proxies.h"
#include "ffi/call_frame.h"
#include "ffi/codec_proxies.h"
#include "ffi/credential_proxy.h"
#include "ffi/document_proxy.h"
#include "ffi/model_image_proxy.h"
#include "ffi/visual_proxies.h"
#include "ffi/engine_future.h"
#include "ffi/handle_table.h"
#include "pellix/contract/checksum.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface

namespace {

// Turns the raw handles, buffers and status pointers of the C side into calls on the handle table,
// the buffer functions and FutureObject, and their refusals into a status code with a text.
// Exports that take a status run their body in guarded; polling, cancelling and freeing a future
// have no status, so they log what they refuse. The method checksum, clone, free and registration
// exports come from the contract list through four macros, which paste an object's name onto the
// kind_ and table_ helpers. A future is polled until ready, completed once, then freed.
constexpr std::string_view kStaleFutureText =
    "The future handle names no live future (freed, never issued, or of another kind)";
// Given before the outcome is taken, so a complete through the wrong export leaves the result in
// place for the right one.
constexpr std::string_view kFutureKindText =
    "The future's result is of another type than this export completes";
constexpr std::string_view kStaleObjectText =
    "The handle names no live object of this kind (freed, never issued, or of another kind)";

// The suffix is the object's name as the contract list spells it: engine_fn_free_foreignaudiocodec
// looks up kind_foreignaudiocodec. An object added to the list does not compile until it has its
// constant here.
constexpr ObjectKind kind_enginehandle = ObjectKind::kEngineHandle;
constexpr ObjectKind kind_enginesubscription = ObjectKind::kSubscription;
constexpr ObjectKind kind_foreignaudiocodec = ObjectKind::kAudioCodec;
constexpr ObjectKind kind_foreignvideocodec = ObjectKind::kVideoCodec;
constexpr ObjectKind kind_foreigntextrecognizer = ObjectKind::kTextRecognizer;
constexpr ObjectKind kind_foreigntranslator = ObjectKind::kTranslator;
constexpr ObjectKind kind_ffigenerationprogress = ObjectKind::kGenerationProgress;
constexpr ObjectKind kind_foreignmanualdocumentprovider = ObjectKind::kManualDocumentProvider;
constexpr ObjectKind kind_foreigntranscriber = ObjectKind::kTranscriber;
constexpr ObjectKind kind_foreignsummarizer = ObjectKind::kSummarizer;
constexpr ObjectKind kind_foreignapikeycredentialstore = ObjectKind::kApiKeyCredentialStore;
constexpr ObjectKind kind_foreigngocredentialstore = ObjectKind::kGoCredentialStore;
constexpr ObjectKind kind_foreignmodelimageprovider = ObjectKind::kModelImageProvider;

// Returned by reference so that a registration stores into the shared table and not into a copy.
// Objects without a callback interface, such as enginehandle, have a kind_ constant but no
// accessor here.
auto& table_foreignaudiocodec() { return audio_codec_table(); }
auto& table_foreignvideocodec() { return video_codec_table(); }
auto& table_foreigntextrecognizer() { return text_recognizer_table(); }
auto& table_foreigntranslator() { return translator_table(); }
auto& table_foreignmanualdocumentprovider() { return document_provider_table(); }
auto& table_foreigntranscriber() { return transcriber_table(); }
auto& table_foreignsummarizer() { return summarizer_table(); }
auto& table_foreignapikeycredentialstore() { return api_key_store_table(); }
auto& table_foreigngocredentialstore() { return go_store_table(); }
auto& table_foreignmodelimageprovider() { return model_image_provider_table(); }

// A handle that is not live is answered 0, as a ready future is, so the waiting task resumes and
// learns of the stale handle from its complete, which reports code 2.
void poll_future(std::uint64_t handle, FutureContinuation continuation, std::uint64_t data) {
  try {
    auto future = borrow_as<FutureObject>(handle, ObjectKind::kFuture);
    if (future == nullptr) {
      log_ignored("a poll of a future handle that is not live; answered ready");
      if (continuation != nullptr) continuation(data, 0);
      return;
    }
    future->poll(continuation, data);
  } catch (...) {
    log_ignored("a poll that failed unexpectedly");
  }
}

// Cancelling leaves the handle live: the caller still owes it a free, and a complete in between
// reports code 3.
void cancel_future(std::uint64_t handle) {
  try {
    if (auto future = borrow_as<FutureObject>(handle, ObjectKind::kFuture)) {
      future->cancel();
    } else {
      log_ignored("a cancel of a future handle that is not live");
    }
  } catch (...) {
    log_ignored("a cancel that failed unexpectedly");
  }
}

void free_future(std::uint64_t handle) {
  try {
    auto future = borrow_as<FutureObject>(handle, ObjectKind::kFuture);
    if (future == nullptr) {
      log_ignored("a free of a future handle that is not live");
      return;
    }
    // The future is told while its handle still names it, and the handle goes afterwards. Once the
    // free returns no continuation is running, which lets the caller end whatever its data word
    // points to.
    future->abandon();
    release_object(handle, ObjectKind::kFuture);
  } catch (...) {
    log_ignored("a free of a future that failed unexpectedly");
  }
}

// The outcome of a completed future, or the status it leaves (code 2 or 3).
std::optional<Lowered> complete_future(std::uint64_t handle, FutureKind kind,
                                       EngineCallStatus* status) {
  // Three endings share this body: a value with the status untouched, an empty optional with code
  // 3, and an error that guarded writes into the status. Callers tell a value from the other two
  // by the optional alone.
  return guarded<std::optional<Lowered>>(status, [&]() -> CallResult<std::optional<Lowered>> {
    auto future = borrow_as<FutureObject>(handle, ObjectKind::kFuture);
    if (future == nullptr) return std::unexpected(CallError::failure(kStaleFutureText));
    // Checked before take, which hands the outcome out once; the other order would lose the result
    // to a mismatched export.
    if (future->result_kind() != kind) return std::unexpected(CallError::failure(kFutureKindText));
    auto outcome = future->take();
    if (!outcome) {
      // Nothing to take means not ready yet, cancelled, or completed before. The code is set by
      // hand because the body returns normally here, and guarded leaves the code as it is after a
      // normal return.
      if (status != nullptr) status->code = 3;
      return std::optional<Lowered>();
    }
    if (!*outcome) return std::unexpected(std::move(outcome->error()));
    // The first star opens the optional from take, the second the outcome inside it, whose error
    // case was handled just above.
    return std::optional<Lowered>(std::move(**outcome));
  });
}

// Reads a scalar back out of the 64-bit word a future lowers it to; the type asked for decides how
// the word is read.
template <class T>
T scalar_from(const std::optional<Lowered>& lowered) {
  // The zero is a filler: the status already says why there is no value, so a caller must read it
  // before trusting a 0.
  if (!lowered) return T{};
  if constexpr (std::is_same_v<T, float>) {
    // A float travels as the bits of a double, so it is read as a double and then narrowed. For
    // 1.5 the word is 0x3FF8000000000000; taking its low 32 bits as a float would give 0.
    return static_cast<float>(std::bit_cast<double>(lowered->bits));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(lowered->bits);
  } else {
    // Integers keep the low bits of the word: a low byte of 0xFF gives 255 as uint8_t and -1 as
    // int8_t, whatever the upper bits hold.
    return static_cast<T>(lowered->bits);
  }
}

}  // namespace

extern "C" {

// A caller compares this with PELLIX_FFI_CONTRACT_VERSION from the header it was built against.
uint32_t engine_contract_version(void) { return pellix::contract::kContractVersion; }

// Written out by hand because the macros below make checksums for methods, not for constructors.
uint16_t engine_checksum_constructor_enginehandle_new(void) {
  return pellix::contract::checksum("enginehandle", "new",
                                    pellix::contract::kConstructorSignature);
}

// Both names are hashed as the list spells them, together with the signature text, so renaming a
// method or changing its signature text changes what the checksum is computed from. Ret and params
// are not used in this expansion.
#define PELLIX_FFI_SYNC(object, method, Ret, params, signature)           \
  uint16_t engine_checksum_method_##object##_##method(void) {             \
    return pellix::contract::checksum(#object, #method, signature);       \
  }
// The checksum does not depend on how a method returns, so the result kind is dropped and void
// merely fills the unused Ret.
#define PELLIX_FFI_ASYNC(object, method, kind, params, signature) \
  PELLIX_FFI_SYNC(object, method, void, params, signature)
// A clone adds a reference and gives back the same number, not a new handle, so each clone needs a
// free of its own: after two clones the object ends at the third free. A handle that is dead or of
// another kind is refused with code 2 and changes no count.
#define PELLIX_FFI_OBJECT(object)                                                    \
  uint64_t engine_fn_clone_##object(uint64_t handle, EngineCallStatus* status) {    \
    return guarded<uint64_t>(status, [&]() -> CallResult<uint64_t> {                \
      if (!clone_object(handle, kind_##object)) {                                   \
        return std::unexpected(CallError::failure(kStaleObjectText));               \
      }                                                                             \
      return handle;                                                                \
    });                                                                             \
  }                                                                                 \
  void engine_fn_free_##object(uint64_t handle, EngineCallStatus* status) {         \
    guarded<void>(status, [&]() -> CallResult<void> {                              \
      if (!release_object(handle, kind_##object)) {                                 \
        return std::unexpected(CallError::failure(kStaleObjectText));               \
      }                                                                             \
      return {};                                                                    \
    });                                                                             \
  }
// The list's object name must match a table_ accessor above, and Interface a VTable type of the C
// header; a mismatch stops the build.
#define PELLIX_FFI_CALLBACK(object, Interface)                                  \
  void register_callback_vtable_##object(const Interface##VTable* vtable) {    \
    table_##object().store(vtable);                                             \
  }
#include "pellix_ffi_contract.def"
#undef PELLIX_FFI_SYNC
#undef PELLIX_FFI_ASYNC
#undef PELLIX_FFI_OBJECT
#undef PELLIX_FFI_CALLBACK

// --- Buffers -----------------------------------------------------------------------------------

EngineBuffer engine_buffer_alloc(uint64_t size, EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    // Refused before the cast and before any memory is asked for; a size of all ones ends here
    // with code 2.
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(CallError::failure("Buffer size beyond the signed 64-bit range"));
    }
    return make_zeroed_buffer(static_cast<std::size_t>(size));
  });
}

EngineBuffer engine_buffer_from_bytes(EngineBytes bytes, EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    // A null pointer is accepted with length 0 and refused with any other; a negative length is
    // refused too. What passes is copied, so the caller's bytes need to live only until the
    // return.
    auto view = borrowed_bytes(bytes);
    if (!view) return std::unexpected(CallError::failure(view.error()));
    return make_buffer(*view);
  });
}

void engine_buffer_free(EngineBuffer buffer, EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    // A refused free changes nothing: a live buffer whose fields were altered stays live and can
    // still be freed with the right ones.
    if (auto freed = free_buffer(buffer); !freed) {
      return std::unexpected(CallError::failure(freed.error()));
    }
    return {};
  });
}

EngineBuffer engine_buffer_reserve(EngineBuffer buffer, uint64_t additional,
                                   EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    // On success the result replaces the buffer passed in, and the caller goes on to free the
    // result alone.
    auto grown = reserve_buffer(buffer, additional);
    if (!grown) return std::unexpected(CallError::failure(grown.error()));
    return *grown;
  });
}

// --- Futures -----------------------------------------------------------------------------------

#define PELLIX_FFI_FUTURE_EXPORTS(kind, type)                                                \
  void engine_future_poll_##kind(uint64_t future, FutureContinuation continuation,          \
                                 uint64_t data) {                                           \
    poll_future(future, continuation, data);                                                \
  }                                                                                         \
  void engine_future_cancel_##kind(uint64_t future) { cancel_future(future); }              \
  void engine_future_free_##kind(uint64_t future) { free_future(future); }

// The kind names both the export and the FutureKind it insists on: engine_future_complete_u64 on a
// buffer future returns 0 with code 2.
#define PELLIX_FFI_SCALAR_COMPLETE(kind, type)                                           \
  type engine_future_complete_##kind(uint64_t future, EngineCallStatus* status) {       \
    return scalar_from<type>(complete_future(future, FutureKind::kind, status));         \
  }

// In these three exports the kind shapes the name and nothing else, since they share the same
// helpers. The complete exports are the ones that check it.
PELLIX_FFI_FUTURE_KINDS(PELLIX_FFI_FUTURE_EXPORTS)
PELLIX_FFI_FUTURE_EXPORTS(void, void)
PELLIX_FFI_SCALAR_COMPLETE(u8, uint8_t)
PELLIX_FFI_SCALAR_COMPLETE(i8, int8_t)
PELLIX_FFI_SCALAR_COMPLETE(u16, uint16_t)
PELLIX_FFI_SCALAR_COMPLETE(i16, int16_t)
PELLIX_FFI_SCALAR_COMPLETE(u32, uint32_t)
PELLIX_FFI_SCALAR_COMPLETE(i32, int32_t)
PELLIX_FFI_SCALAR_COMPLETE(u64, uint64_t)
PELLIX_FFI_SCALAR_COMPLETE(i64, int64_t)
PELLIX_FFI_SCALAR_COMPLETE(f32, float)
PELLIX_FFI_SCALAR_COMPLETE(f64, double)

EngineBuffer engine_future_complete_buffer(uint64_t future, EngineCallStatus* status) {
  // Taking the outcome and making the buffer are guarded separately. Without an outcome the
  // function returns before the second guard, so the code and text of the first reach the caller
  // unchanged.
  auto lowered = complete_future(future, FutureKind::buffer, status);
  if (!lowered) return kEmptyBuffer;
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    return make_buffer(std::span<const uint8_t>(lowered->bytes));
  });
}

void engine_future_complete_void(uint64_t future, EngineCallStatus* status) {
  // There is no value to hand over, so the status is the whole answer. The enumerator is void_
  // because void is a keyword.
  complete_future(future, FutureKind::void_, status);
}

}  // extern "C"
