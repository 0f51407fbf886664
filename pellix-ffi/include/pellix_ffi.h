/* The engine's exported C interface: the only way the UI layer reaches the engine.
 *
 * Everything that is not a plain integer or handle travels in an EngineBuffer, in the buffer
 * format of pellix/wire/wire.h. Buffers are allocated by the engine; the side that receives a
 * buffer frees it exactly once (engine_buffer_free), unless it hands it back as an argument.
 * The exceptions are the audio pushed every few milliseconds (its chunk, in the same format but
 * with its sample field empty, and its samples beside it) and the id of the recording a read asks
 * for: they are lent as EngineBytes for the length of the call and read in place, never kept.
 *
 * Handles of engine objects are even and come from the engine's handle table, so a stale,
 * forged or twice-freed handle is refused with status code 2 instead of touching freed memory.
 * Handles of UI objects are odd and are never read by the engine, only passed back through the
 * interface's registered callback table.
 *
 * The per-method functions are declared from pellix_ffi_contract.def, the one description that
 * both sides of the interface are built from. */
#ifndef PELLIX_FFI_H
#define PELLIX_FFI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The contract's version: the one number both sides check at start-up. The library returns it
 * from engine_contract_version and the C++ binding compares with it, so a change of the
 * description is one bump here, seen by every caller built against this header. */
#define PELLIX_FFI_CONTRACT_VERSION 36u

typedef struct EngineBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} EngineBuffer;

typedef struct EngineBytes {
  int32_t len;
  const uint8_t* data;
} EngineBytes;

/* 0 success, 1 the declared error (lowered into error_buf), 2 unexpected failure (its text in
 * error_buf), 3 cancelled or already completed (futures only). */
typedef struct EngineCallStatus {
  int8_t code;
  EngineBuffer error_buf;
} EngineCallStatus;

/* One part of a list the engine hands over while it is still writing the rest, on the calling
 * thread and before the call returns: the part is the receiver's to free. items_at_most is the
 * most items the whole list can hold, the same with every part, so that a receiver can make room
 * for them all at the first. It runs while the engine holds what the list is read from, so it
 * must not call the engine. */
typedef void (*EngineListPart)(uint64_t data, EngineBuffer part, uint64_t items_at_most);

/* Poll codes: 0 ready (complete the future), 1 wake (poll again). */
typedef void (*FutureContinuation)(uint64_t data, int8_t poll_code);

/* Written by an asynchronous callback; the engine calls `dropped(handle)` exactly once, when it
 * no longer waits for the call (after its completion, or earlier when its work was abandoned). */
typedef struct CallbackDropNotice {
  uint64_t handle;
  void (*dropped)(uint64_t handle);
} CallbackDropNotice;

typedef struct CallbackFutureResultBuffer {
  EngineBuffer return_value;
  EngineCallStatus call_status;
} CallbackFutureResultBuffer;
typedef struct CallbackFutureResultU64 {
  uint64_t return_value;
  EngineCallStatus call_status;
} CallbackFutureResultU64;
typedef struct CallbackFutureResultVoid {
  EngineCallStatus call_status;
} CallbackFutureResultVoid;

/* Completion functions the engine hands to asynchronous callbacks, with a data word naming the
 * waiting call. A second completion of the same call, or one after the engine stopped waiting,
 * is ignored (its buffers are freed). */
typedef void (*CallbackCompletionBuffer)(uint64_t data, CallbackFutureResultBuffer result);
typedef void (*CallbackCompletionU64)(uint64_t data, CallbackFutureResultU64 result);
typedef void (*CallbackCompletionVoid)(uint64_t data, CallbackFutureResultVoid result);

/* Callback tables: slot 0 frees a UI handle, slot 1 clones it, then one slot per method. */
#define PELLIX_FFI_ASYNC_TAIL_VOID CallbackCompletionVoid done, uint64_t done_data, CallbackDropNotice* drop
#define PELLIX_FFI_ASYNC_TAIL_BUFFER CallbackCompletionBuffer done, uint64_t done_data, CallbackDropNotice* drop
#define PELLIX_FFI_ASYNC_TAIL_U64 CallbackCompletionU64 done, uint64_t done_data, CallbackDropNotice* drop

typedef struct ForeignAudioCodecVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*start_stream)(uint64_t handle, EngineBuffer config, PELLIX_FFI_ASYNC_TAIL_VOID);
  void (*append)(uint64_t handle, EngineBuffer request_id, EngineBuffer pcm_f32_le,
                 PELLIX_FFI_ASYNC_TAIL_VOID);
  void (*take_fragments)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*finish)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*cancel)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_VOID);
  void (*inspect)(uint64_t handle, EngineBuffer path, PELLIX_FFI_ASYNC_TAIL_U64);
  void (*assemble)(uint64_t handle, EngineBuffer request, PELLIX_FFI_ASYNC_TAIL_VOID);
} ForeignAudioCodecVTable;

typedef struct ForeignVideoCodecVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*start_stream)(uint64_t handle, EngineBuffer config, PELLIX_FFI_ASYNC_TAIL_VOID);
  void (*take_fragments)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*finish)(uint64_t handle, EngineBuffer request_id, uint64_t duration_ns,
                 PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*cancel)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_VOID);
  void (*inspect)(uint64_t handle, EngineBuffer path, PELLIX_FFI_ASYNC_TAIL_U64);
  void (*assemble)(uint64_t handle, EngineBuffer request, PELLIX_FFI_ASYNC_TAIL_VOID);
} ForeignVideoCodecVTable;

typedef struct ForeignTextRecognizerVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*recognize)(uint64_t handle, EngineBuffer request, PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*cancel)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_VOID);
} ForeignTextRecognizerVTable;

/* `progress` of translate_with_progress is a handle of an engine FfiGenerationProgress object:
 * the UI side's own reference, freed with engine_fn_free_ffigenerationprogress when it is done. */
typedef struct ForeignTranslatorVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*translate)(uint64_t handle, EngineBuffer request, PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*translate_with_progress)(uint64_t handle, EngineBuffer request, uint64_t progress,
                                  PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*cancel)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_VOID);
} ForeignTranslatorVTable;

/* Requests and answers are JSON texts: inspect and read_page answer the text of their result,
 * cancel releases the request id of an inspect or read_page. */
typedef struct ForeignManualDocumentProviderVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*inspect)(uint64_t handle, EngineBuffer request, PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*read_page)(uint64_t handle, EngineBuffer request, PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*cancel)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_VOID);
} ForeignManualDocumentProviderVTable;

/* The on-device transcriber and summarizer. A transcription request is open from start to its
 * cancel, which the engine always sends last and which must succeed for a request that is gone;
 * poll answers the events since the previous poll. `progress` of generate_with_progress is a
 * handle of an engine FfiGenerationProgress object, as for the translator. */
typedef struct ForeignTranscriberVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*start)(uint64_t handle, EngineBuffer request, PELLIX_FFI_ASYNC_TAIL_VOID);
  void (*append)(uint64_t handle, EngineBuffer audio, PELLIX_FFI_ASYNC_TAIL_VOID);
  void (*poll)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*finish_input)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_VOID);
  void (*cancel)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_VOID);
} ForeignTranscriberVTable;

typedef struct ForeignSummarizerVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*generate)(uint64_t handle, EngineBuffer request, PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*generate_with_progress)(uint64_t handle, EngineBuffer request, uint64_t progress,
                                 PELLIX_FFI_ASYNC_TAIL_BUFFER);
  void (*cancel)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_VOID);
} ForeignSummarizerVTable;

/* Key stores: synchronous calls that block the calling engine thread, so an implementation
 * answers without waiting for the engine. Before it returns, `read` writes the optional key
 * (tag 0, or tag 1 and the string) through `result` on success; `write` and `remove` leave their
 * result pointer alone. Code 1 carries a lowered FfiAnalysisError. An answer that does not come
 * within the engine's limit is given up; the call then fails and the late answer is freed. */
typedef struct ForeignApiKeyCredentialStoreVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*read)(uint64_t handle, EngineBuffer* result, EngineCallStatus* status);
  void (*write)(uint64_t handle, EngineBuffer key, void* result, EngineCallStatus* status);
  void (*remove)(uint64_t handle, void* result, EngineCallStatus* status);
} ForeignApiKeyCredentialStoreVTable;

typedef struct ForeignGoCredentialStoreVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*read)(uint64_t handle, EngineBuffer* result, EngineCallStatus* status);
  void (*write)(uint64_t handle, EngineBuffer key, void* result, EngineCallStatus* status);
  void (*remove)(uint64_t handle, void* result, EngineCallStatus* status);
} ForeignGoCredentialStoreVTable;

/* The screen capture's frame store and the preparation of frames as model images.
 * retain_frame and release_frame answer at once, on the engine thread that calls them, through
 * `status` (release_frame declares no error); they take over their argument buffers as every
 * callback does. prepare writes the image at the request's "output_path"; cancel releases the
 * request id of a prepare and arrives after every one. */
typedef struct ForeignModelImageProviderVTable {
  void (*free)(uint64_t handle);
  uint64_t (*clone)(uint64_t handle);
  void (*retain_frame)(uint64_t handle, EngineBuffer owner_id, EngineBuffer frame_handle,
                       EngineCallStatus* status);
  void (*release_frame)(uint64_t handle, EngineBuffer frame_handle, EngineCallStatus* status);
  void (*prepare)(uint64_t handle, EngineBuffer request, PELLIX_FFI_ASYNC_TAIL_VOID);
  void (*cancel)(uint64_t handle, EngineBuffer request_id, PELLIX_FFI_ASYNC_TAIL_VOID);
} ForeignModelImageProviderVTable;

/* Interface check. */
uint32_t engine_contract_version(void);

/* Buffers. */
EngineBuffer engine_buffer_alloc(uint64_t size, EngineCallStatus* status);
EngineBuffer engine_buffer_from_bytes(EngineBytes bytes, EngineCallStatus* status);
void engine_buffer_free(EngineBuffer buffer, EngineCallStatus* status);
EngineBuffer engine_buffer_reserve(EngineBuffer buffer, uint64_t additional,
                                   EngineCallStatus* status);

/* Futures: one set of four per lowered result type.
 * engine_future_free_* returns only once no continuation of the future runs or will run: it
 * waits for a continuation already running on another thread (not for one running on the calling
 * thread, which may complete and free its own future from inside). So never free a future while
 * holding a lock that its continuation takes: the free waits for the continuation, which waits
 * for the lock, and neither returns. The bindings free a future only from inside its own last
 * continuation, holding none of their locks. */
#define PELLIX_FFI_FUTURE_KINDS(X) \
  X(u8, uint8_t)                   \
  X(i8, int8_t)                    \
  X(u16, uint16_t)                 \
  X(i16, int16_t)                  \
  X(u32, uint32_t)                 \
  X(i32, int32_t)                  \
  X(u64, uint64_t)                 \
  X(i64, int64_t)                  \
  X(f32, float)                    \
  X(f64, double)                   \
  X(buffer, EngineBuffer)

#define PELLIX_FFI_DECLARE_FUTURE(kind, type)                                                \
  void engine_future_poll_##kind(uint64_t future, FutureContinuation continuation,          \
                                 uint64_t data);                                            \
  void engine_future_cancel_##kind(uint64_t future);                                        \
  type engine_future_complete_##kind(uint64_t future, EngineCallStatus* status);            \
  void engine_future_free_##kind(uint64_t future);
PELLIX_FFI_FUTURE_KINDS(PELLIX_FFI_DECLARE_FUTURE)
#undef PELLIX_FFI_DECLARE_FUTURE
void engine_future_poll_void(uint64_t future, FutureContinuation continuation, uint64_t data);
void engine_future_cancel_void(uint64_t future);
void engine_future_complete_void(uint64_t future, EngineCallStatus* status);
void engine_future_free_void(uint64_t future);

/* The engine object's constructor. */
uint64_t engine_fn_constructor_enginehandle_new(EngineBuffer config, uint64_t codec,
                                                EngineBuffer transcriber, EngineBuffer summarizer,
                                                EngineCallStatus* status);
uint16_t engine_checksum_constructor_enginehandle_new(void);

/* Objects, methods, checksums and callback registrations, from the one description. */
#define PELLIX_FFI_UNPAREN(...) __VA_ARGS__
#define PELLIX_FFI_OBJECT(object)                                                \
  uint64_t engine_fn_clone_##object(uint64_t handle, EngineCallStatus* status); \
  void engine_fn_free_##object(uint64_t handle, EngineCallStatus* status);
#define PELLIX_FFI_CALLBACK(object, Interface) \
  void register_callback_vtable_##object(const Interface##VTable* vtable);
#define PELLIX_FFI_SYNC(object, method, Ret, params, signature)                     \
  Ret engine_fn_method_##object##_##method(uint64_t self PELLIX_FFI_UNPAREN params, \
                                           EngineCallStatus* status);               \
  uint16_t engine_checksum_method_##object##_##method(void);
#define PELLIX_FFI_ASYNC(object, method, kind, params, signature)                           \
  uint64_t engine_fn_method_##object##_##method(uint64_t self PELLIX_FFI_UNPAREN params); \
  uint16_t engine_checksum_method_##object##_##method(void);
#include "pellix_ffi_contract.def"
#undef PELLIX_FFI_OBJECT
#undef PELLIX_FFI_CALLBACK
#undef PELLIX_FFI_SYNC
#undef PELLIX_FFI_ASYNC

#ifdef __cplusplus
}
#endif

#endif /* PELLIX_FFI_H */
