#pragma once

// The engine's object handles. A handle names a slot of one process-wide table and the slot's
// generation: (generation << 32) | (index << 1), so it is even and never 0. The slot counts the
// references the UI side holds; a handle whose slot was freed, reused or never issued is
// refused, not dereferenced, and a handle of the wrong kind of object is refused too.
//
// Every call that takes an object holds its own shared reference for as long as it runs, so the
// UI side's last free during a call only ends the object after the call.

#include <cstdint>
#include <memory>

namespace pellix::ffi {

enum class ObjectKind : std::uint8_t {
  kEngineHandle,
  kSubscription,
  kFuture,
  kAudioCodec,
  kVideoCodec,
  kTextRecognizer,
  kTranslator,
  kGenerationProgress,
  kManualDocumentProvider,
  kTranscriber,
  kSummarizer,
  kApiKeyCredentialStore,
  kGoCredentialStore,
  kModelImageProvider,
};

class Object {
 public:
  explicit Object(ObjectKind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ObjectKind kind() const { return kind_; }

 private:
  ObjectKind kind_;
};

// A new handle owning one reference to `object`.
std::uint64_t insert_object(std::shared_ptr<Object> object);

// A shared reference to the object of a live handle of that kind, or null. The handle's own
// references are not touched.
std::shared_ptr<Object> borrow_object(std::uint64_t handle, ObjectKind kind);

// One more reference; false for a handle that is not live or of another kind. An overflowing
// count stops the process.
bool clone_object(std::uint64_t handle, ObjectKind kind);

// One reference less; the slot is emptied with the last one (the object itself ends with its
// last shared reference). False for a handle that is not live or of another kind.
bool release_object(std::uint64_t handle, ObjectKind kind);

// The object of a handle whose reference the caller hands over: borrowed, then released.
std::shared_ptr<Object> consume_object(std::uint64_t handle, ObjectKind kind);

// The object of a handle whose reference the caller hands over, used in place for as long as
// this value lives (one synchronous call): the handed-over reference and one the use takes keep
// the slot, and so the object, until the use ends and gives both back. No shared reference is
// made. Empty when the handle is not live or of another kind.
class ConsumedObject {
 public:
  ConsumedObject(std::uint64_t handle, ObjectKind kind);
  ~ConsumedObject();
  ConsumedObject(const ConsumedObject&) = delete;
  ConsumedObject& operator=(const ConsumedObject&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  Object* get() const { return object_; }

 private:
  std::uint64_t handle_;
  void* slot_ = nullptr;
  Object* object_ = nullptr;
};

template <class T>
std::shared_ptr<T> borrow_as(std::uint64_t handle, ObjectKind kind) {
  return std::static_pointer_cast<T>(borrow_object(handle, kind));
}
template <class T>
std::shared_ptr<T> consume_as(std::uint64_t handle, ObjectKind kind) {
  return std::static_pointer_cast<T>(consume_object(handle, kind));
}

// Handles with at least one reference; for leak tests.
std::size_t live_object_count();

}  // namespace pellix::ffi
