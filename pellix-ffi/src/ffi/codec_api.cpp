// The audio and video codec interfaces called by handle from the UI side. The handle is always
// wrapped as the proxy, so such a call goes back to the UI side's own object through its table
// and returns its answer unchanged.

#include "ffi/codec_proxies.h"
#include "ffi/engine_object.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
namespace wire = pellix::wire;
namespace media = pellix::media;
namespace runtime = pellix::runtime;

namespace {

template <class T, class E, class Lower>
Outcome callback_outcome(std::expected<T, E>& result, Lower&& lower) {
  if (!result) return std::unexpected(CallError::declared(to_wire(result.error())));
  if constexpr (std::is_void_v<T>) {
    return Lowered{};
  } else {
    return std::forward<Lower>(lower)(*result);
  }
}

// The completion that settles a future from a codec answer.
template <class T, class E, class Lower>
runtime::Completion<std::expected<T, E>> settle_with(Resolver resolver, Lower lower) {
  return settling<std::expected<T, E>>(
      resolver, [resolver, lower = std::move(lower)](std::expected<T, E> result) {
        resolver.resolve(callback_outcome(result, lower));
      });
}

wire::FfiEncodedFragment to_wire_fragment(media::EncodedFragment f) {
  return {f.sequence, f.initialization, f.end_frame, std::move(f.bytes)};
}
wire::FfiVideoFragment to_wire_fragment(media::VideoFragment f) {
  return {f.sequence, f.initialization, f.end_ns, std::move(f.bytes)};
}

template <class Fragment>
Lowered lowered_fragments(std::vector<Fragment>& fragments) {
  std::vector<decltype(to_wire_fragment(std::declval<Fragment>()))> out;
  out.reserve(fragments.size());
  for (auto& f : fragments) out.push_back(to_wire_fragment(std::move(f)));
  return lowered_value(out);
}

using CodecE = pellix::core::CodecError;
using VideoE = pellix::core::AnalysisError;

const auto kFragmentsAudio = [](std::vector<media::EncodedFragment>& f) {
  return lowered_fragments(f);
};
const auto kFragmentsVideo = [](std::vector<media::VideoFragment>& f) {
  return lowered_fragments(f);
};
const auto kBits = [](std::uint64_t& v) { return lowered_bits(v); };
const auto kVoid = [](auto&&...) { return Lowered{}; };

}  // namespace

extern "C" {

// --- ForeignAudioCodec -------------------------------------------------------------------------

uint64_t engine_fn_method_foreignaudiocodec_start_stream(uint64_t self, EngineBuffer config) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(config);
    auto codec = std::make_shared<AudioCodecProxy>(self);
    auto value = as_value<wire::FfiEncoderConfig>(bytes, "config");
    if (!value) return std::unexpected(std::move(value.error()));
    return [codec, value = from_wire(std::move(*value))](Resolver r) mutable {
      codec->start_stream(std::move(value), settle_with<void, CodecE>(std::move(r), kVoid));
    };
  });
}

uint64_t engine_fn_method_foreignaudiocodec_append(uint64_t self, EngineBuffer request_id,
                                                   EngineBuffer pcm_f32_le) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(request_id);
    Taken pcm_bytes = take_buffer(pcm_f32_le);
    auto codec = std::make_shared<AudioCodecProxy>(self);
    auto id = as_string(id_bytes, "request_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto pcm = as_value<wire::Bytes>(pcm_bytes, "pcm_f32_le");
    if (!pcm) return std::unexpected(std::move(pcm.error()));
    return [codec, id = std::move(*id), pcm = std::move(*pcm)](Resolver r) mutable {
      codec->append(std::move(id), std::move(pcm), settle_with<void, CodecE>(std::move(r), kVoid));
    };
  });
}

uint64_t engine_fn_method_foreignaudiocodec_take_fragments(uint64_t self,
                                                           EngineBuffer request_id) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(request_id);
    auto codec = std::make_shared<AudioCodecProxy>(self);
    auto id = as_string(id_bytes, "request_id");
    if (!id) return std::unexpected(std::move(id.error()));
    return [codec, id = std::move(*id)](Resolver r) mutable {
      codec->take_fragments(std::move(id), settle_with<std::vector<media::EncodedFragment>, CodecE>(
                                               std::move(r), kFragmentsAudio));
    };
  });
}

uint64_t engine_fn_method_foreignaudiocodec_finish(uint64_t self, EngineBuffer request_id) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(request_id);
    auto codec = std::make_shared<AudioCodecProxy>(self);
    auto id = as_string(id_bytes, "request_id");
    if (!id) return std::unexpected(std::move(id.error()));
    return [codec, id = std::move(*id)](Resolver r) mutable {
      codec->finish(std::move(id), settle_with<std::vector<media::EncodedFragment>, CodecE>(
                                       std::move(r), kFragmentsAudio));
    };
  });
}

uint64_t engine_fn_method_foreignaudiocodec_cancel(uint64_t self, EngineBuffer request_id) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(request_id);
    auto codec = std::make_shared<AudioCodecProxy>(self);
    auto id = as_string(id_bytes, "request_id");
    if (!id) return std::unexpected(std::move(id.error()));
    return [codec, id = std::move(*id)](Resolver r) mutable {
      codec->cancel(std::move(id), settle_with<void, CodecE>(std::move(r), kVoid));
    };
  });
}

uint64_t engine_fn_method_foreignaudiocodec_inspect(uint64_t self, EngineBuffer path) {
  return async_method(FutureKind::u64, [&]() -> CallResult<FutureObject::Work> {
    Taken path_bytes = take_buffer(path);
    auto codec = std::make_shared<AudioCodecProxy>(self);
    auto file = as_string(path_bytes, "path");
    if (!file) return std::unexpected(std::move(file.error()));
    return [codec, file = std::move(*file)](Resolver r) mutable {
      codec->inspect(std::move(file), settle_with<std::uint64_t, CodecE>(std::move(r), kBits));
    };
  });
}

uint64_t engine_fn_method_foreignaudiocodec_assemble(uint64_t self, EngineBuffer request) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(request);
    auto codec = std::make_shared<AudioCodecProxy>(self);
    auto value = as_value<wire::FfiAssemblyRequest>(bytes, "request");
    if (!value) return std::unexpected(std::move(value.error()));
    return [codec, value = from_wire(std::move(*value))](Resolver r) mutable {
      codec->assemble(std::move(value), settle_with<void, CodecE>(std::move(r), kVoid));
    };
  });
}

// --- ForeignVideoCodec -------------------------------------------------------------------------

uint64_t engine_fn_method_foreignvideocodec_start_stream(uint64_t self, EngineBuffer config) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(config);
    auto codec = std::make_shared<VideoCodecProxy>(self);
    auto value = as_value<wire::FfiVideoConfiguration>(bytes, "config");
    if (!value) return std::unexpected(std::move(value.error()));
    return [codec, value = from_wire(std::move(*value))](Resolver r) mutable {
      codec->start_stream(std::move(value), settle_with<void, VideoE>(std::move(r), kVoid));
    };
  });
}

uint64_t engine_fn_method_foreignvideocodec_take_fragments(uint64_t self,
                                                           EngineBuffer request_id) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(request_id);
    auto codec = std::make_shared<VideoCodecProxy>(self);
    auto id = as_string(id_bytes, "request_id");
    if (!id) return std::unexpected(std::move(id.error()));
    return [codec, id = std::move(*id)](Resolver r) mutable {
      codec->take_fragments(std::move(id), settle_with<std::vector<media::VideoFragment>, VideoE>(
                                               std::move(r), kFragmentsVideo));
    };
  });
}

uint64_t engine_fn_method_foreignvideocodec_finish(uint64_t self, EngineBuffer request_id,
                                                   uint64_t duration_ns) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(request_id);
    auto codec = std::make_shared<VideoCodecProxy>(self);
    auto id = as_string(id_bytes, "request_id");
    if (!id) return std::unexpected(std::move(id.error()));
    return [codec, id = std::move(*id), duration_ns](Resolver r) mutable {
      codec->finish(std::move(id), duration_ns,
                    settle_with<std::vector<media::VideoFragment>, VideoE>(std::move(r),
                                                                           kFragmentsVideo));
    };
  });
}

uint64_t engine_fn_method_foreignvideocodec_cancel(uint64_t self, EngineBuffer request_id) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(request_id);
    auto codec = std::make_shared<VideoCodecProxy>(self);
    auto id = as_string(id_bytes, "request_id");
    if (!id) return std::unexpected(std::move(id.error()));
    return [codec, id = std::move(*id)](Resolver r) mutable {
      codec->cancel(std::move(id), settle_with<void, VideoE>(std::move(r), kVoid));
    };
  });
}

uint64_t engine_fn_method_foreignvideocodec_inspect(uint64_t self, EngineBuffer path) {
  return async_method(FutureKind::u64, [&]() -> CallResult<FutureObject::Work> {
    Taken path_bytes = take_buffer(path);
    auto codec = std::make_shared<VideoCodecProxy>(self);
    auto file = as_string(path_bytes, "path");
    if (!file) return std::unexpected(std::move(file.error()));
    return [codec, file = std::move(*file)](Resolver r) mutable {
      codec->inspect(std::move(file), settle_with<std::uint64_t, VideoE>(std::move(r), kBits));
    };
  });
}

uint64_t engine_fn_method_foreignvideocodec_assemble(uint64_t self, EngineBuffer request) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken bytes = take_buffer(request);
    auto codec = std::make_shared<VideoCodecProxy>(self);
    auto value = as_value<wire::FfiVideoAssembly>(bytes, "request");
    if (!value) return std::unexpected(std::move(value.error()));
    return [codec, value = from_wire(std::move(*value))](Resolver r) mutable {
      codec->assemble(std::move(value), settle_with<void, VideoE>(std::move(r), kVoid));
    };
  });
}

}  // extern "C"
