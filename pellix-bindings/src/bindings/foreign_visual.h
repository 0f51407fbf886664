#pragma once

// The text recognizer and translator interfaces as the UI side implements them, and the
// generation progress object through which a translator reports its progress to the engine.
// Requests and answers are JSON texts the implementation reads and writes itself; every method
// answers through its Reply, from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bindings/callback_reply.h"
#include "pellix/wire/records.h"

namespace pellix::bindings {

// An engine object lent with one request: the UI side holds its handle until it drops this.
class FfiGenerationProgress {
 public:
  explicit FfiGenerationProgress(std::uint64_t handle) : handle_(handle) {}
  ~FfiGenerationProgress();
  FfiGenerationProgress(const FfiGenerationProgress&) = delete;
  FfiGenerationProgress& operator=(const FfiGenerationProgress&) = delete;

  void ready();
  // The whole text so far.
  void summary(std::string_view text);
  // The whole translation so far of one block.
  void translation(std::string_view block_id, std::string_view text);

 private:
  std::uint64_t clone_handle() const;
  const std::uint64_t handle_;
};

class ForeignTextRecognizer {
 public:
  static constexpr const char* kName = "ForeignTextRecognizer";
  template <class T>
  using R = Reply<T, wire::FfiAnalysisError>;

  virtual ~ForeignTextRecognizer() = default;
  virtual void recognize(std::string request_json, R<std::string> reply) = 0;
  virtual void cancel(std::string request_id, R<void> reply) = 0;
};

class ForeignTranslator {
 public:
  static constexpr const char* kName = "ForeignTranslator";
  template <class T>
  using R = Reply<T, wire::FfiAnalysisError>;

  virtual ~ForeignTranslator() = default;
  virtual void translate(std::string request_json, R<std::string> reply) = 0;
  virtual void translate_with_progress(std::string request_json,
                                       std::shared_ptr<FfiGenerationProgress> progress,
                                       R<std::string> reply) = 0;
  virtual void cancel(std::string request_id, R<void> reply) = 0;
};

}  // namespace pellix::bindings
