#pragma once

// The audio and video codec interfaces as the UI side implements them. The engine reaches an
// object through its handle and the interface's table; every method answers through its Reply,
// from any thread, and may see the engine stop waiting through the Reply's stop token.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/callback_reply.h"
#include "pellix/wire/records.h"

namespace pellix::bindings {

using wire::FfiAssemblyRequest;
using wire::FfiEncodedFragment;
using wire::FfiEncoderConfig;
using wire::FfiVideoAssembly;
using wire::FfiVideoConfiguration;
using wire::FfiVideoFragment;

class ForeignAudioCodec {
 public:
  static constexpr const char* kName = "ForeignAudioCodec";
  template <class T>
  using R = Reply<T, FfiCodecError>;

  virtual ~ForeignAudioCodec() = default;
  virtual void start_stream(FfiEncoderConfig config, R<void> reply) = 0;
  virtual void append(std::string request_id, wire::Bytes pcm_f32_le, R<void> reply) = 0;
  virtual void take_fragments(std::string request_id,
                              R<std::vector<FfiEncodedFragment>> reply) = 0;
  virtual void finish(std::string request_id, R<std::vector<FfiEncodedFragment>> reply) = 0;
  virtual void cancel(std::string request_id, R<void> reply) = 0;
  virtual void inspect(std::string path, R<std::uint64_t> reply) = 0;
  virtual void assemble(FfiAssemblyRequest request, R<void> reply) = 0;
};

class ForeignVideoCodec {
 public:
  static constexpr const char* kName = "ForeignVideoCodec";
  template <class T>
  using R = Reply<T, FfiAnalysisError>;

  virtual ~ForeignVideoCodec() = default;
  virtual void start_stream(FfiVideoConfiguration config, R<void> reply) = 0;
  virtual void take_fragments(std::string request_id, R<std::vector<FfiVideoFragment>> reply) = 0;
  virtual void finish(std::string request_id, std::uint64_t duration_ns,
                      R<std::vector<FfiVideoFragment>> reply) = 0;
  virtual void cancel(std::string request_id, R<void> reply) = 0;
  virtual void inspect(std::string path, R<std::uint64_t> reply) = 0;
  virtual void assemble(FfiVideoAssembly request, R<void> reply) = 0;
};

}  // namespace pellix::bindings
