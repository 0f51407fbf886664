// The audio and video codec interfaces called by handle from the UI side. The handle is always
// wrapped as the proxy, so such a call goes back to the UI side's own object through its table
// and returns its answer unchanged.

#include <tuple>
#include <type_traits>
#include <utility>

#include "ffi/codec_proxies.h"
#include "ffi/engine_methods.h"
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

const auto kFragmentsAudio = [](std::vector<media::EncodedFragment>& f) {
  return lowered_fragments(f);
};
const auto kFragmentsVideo = [](std::vector<media::VideoFragment>& f) {
  return lowered_fragments(f);
};
const auto kBits = [](std::uint64_t& v) { return lowered_bits(v); };
const auto kVoid = [](auto&&...) { return Lowered{}; };

// A binding record handed to the codec as the engine's value (its from_wire).
template <class T>
struct EngineRecordArg {
  EngineBuffer buffer;
  std::string_view name;
};
template <class T>
struct HeldEngineRecord {
  using Value = decltype(from_wire(std::declval<T>()));
  Taken taken;
  std::string_view name;
  CallResult<Value> convert() {
    auto value = as_value<T>(taken, name);
    if (!value) return std::unexpected(std::move(value.error()));
    return from_wire(std::move(*value));
  }
};
template <class T>
HeldEngineRecord<T> hold(EngineRecordArg<T> a) {
  return {take_buffer(a.buffer), a.name};
}

// The completion a codec method takes, made to settle the future through `lower`.
template <class Completion>
struct Settling;
template <class T, class E>
struct Settling<runtime::Completion<std::expected<T, E>>> {
  template <class Lower>
  static auto with(Resolver resolver, Lower lower) {
    return settle_with<T, E>(std::move(resolver), std::move(lower));
  }
};

// The one shape of every codec method called by handle: every buffer is taken first, the handle
// wrapped as the proxy, the arguments converted in declaration order (the first failure names
// its argument), and at the first poll `method` is called on the proxy with them and a completion
// that settles the future with the answer `lower` makes.
template <class Proxy, class... P, class Lower, class... A>
std::uint64_t codec_method(FutureKind kind, std::uint64_t self, void (Proxy::*method)(P...),
                           Lower lower, A... args) noexcept {
  using Completion = std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>;
  return async_method(kind, [&]() -> CallResult<FutureObject::Work> {
    auto held = std::tuple{hold(args)...};
    auto codec = std::make_shared<Proxy>(self);
    auto values = convert_all(held);
    if (!values) return std::unexpected(std::move(values.error()));
    return [codec, method, lower, values = std::move(*values)](Resolver r) mutable {
      std::apply(
          [&](auto&... v) {
            ((*codec).*method)(std::move(v)..., Settling<Completion>::with(std::move(r), lower));
          },
          values);
    };
  });
}

}  // namespace

extern "C" {

// --- ForeignAudioCodec -------------------------------------------------------------------------

uint64_t engine_fn_method_foreignaudiocodec_start_stream(uint64_t self, EngineBuffer config) {
  return codec_method(FutureKind::void_, self, &AudioCodecProxy::start_stream, kVoid,
                      EngineRecordArg<wire::FfiEncoderConfig>{config, "config"});
}

uint64_t engine_fn_method_foreignaudiocodec_append(uint64_t self, EngineBuffer request_id,
                                                   EngineBuffer pcm_f32_le) {
  return codec_method(FutureKind::void_, self, &AudioCodecProxy::append, kVoid,
                      StringArg{request_id, "request_id"},
                      RecordArg<wire::Bytes>{pcm_f32_le, "pcm_f32_le"});
}

uint64_t engine_fn_method_foreignaudiocodec_take_fragments(uint64_t self,
                                                           EngineBuffer request_id) {
  return codec_method(FutureKind::buffer, self, &AudioCodecProxy::take_fragments,
                      kFragmentsAudio, StringArg{request_id, "request_id"});
}

uint64_t engine_fn_method_foreignaudiocodec_finish(uint64_t self, EngineBuffer request_id) {
  return codec_method(FutureKind::buffer, self, &AudioCodecProxy::finish, kFragmentsAudio,
                      StringArg{request_id, "request_id"});
}

uint64_t engine_fn_method_foreignaudiocodec_cancel(uint64_t self, EngineBuffer request_id) {
  return codec_method(FutureKind::void_, self, &AudioCodecProxy::cancel, kVoid,
                      StringArg{request_id, "request_id"});
}

uint64_t engine_fn_method_foreignaudiocodec_inspect(uint64_t self, EngineBuffer path) {
  return codec_method(FutureKind::u64, self, &AudioCodecProxy::inspect, kBits,
                      StringArg{path, "path"});
}

uint64_t engine_fn_method_foreignaudiocodec_assemble(uint64_t self, EngineBuffer request) {
  return codec_method(FutureKind::void_, self, &AudioCodecProxy::assemble, kVoid,
                      EngineRecordArg<wire::FfiAssemblyRequest>{request, "request"});
}

// --- ForeignVideoCodec -------------------------------------------------------------------------

uint64_t engine_fn_method_foreignvideocodec_start_stream(uint64_t self, EngineBuffer config) {
  return codec_method(FutureKind::void_, self, &VideoCodecProxy::start_stream, kVoid,
                      EngineRecordArg<wire::FfiVideoConfiguration>{config, "config"});
}

uint64_t engine_fn_method_foreignvideocodec_take_fragments(uint64_t self,
                                                           EngineBuffer request_id) {
  return codec_method(FutureKind::buffer, self, &VideoCodecProxy::take_fragments,
                      kFragmentsVideo, StringArg{request_id, "request_id"});
}

uint64_t engine_fn_method_foreignvideocodec_finish(uint64_t self, EngineBuffer request_id,
                                                   uint64_t duration_ns) {
  return codec_method(FutureKind::buffer, self, &VideoCodecProxy::finish, kFragmentsVideo,
                      StringArg{request_id, "request_id"}, U64Arg{duration_ns});
}

uint64_t engine_fn_method_foreignvideocodec_cancel(uint64_t self, EngineBuffer request_id) {
  return codec_method(FutureKind::void_, self, &VideoCodecProxy::cancel, kVoid,
                      StringArg{request_id, "request_id"});
}

uint64_t engine_fn_method_foreignvideocodec_inspect(uint64_t self, EngineBuffer path) {
  return codec_method(FutureKind::u64, self, &VideoCodecProxy::inspect, kBits,
                      StringArg{path, "path"});
}

uint64_t engine_fn_method_foreignvideocodec_assemble(uint64_t self, EngineBuffer request) {
  return codec_method(FutureKind::void_, self, &VideoCodecProxy::assemble, kVoid,
                      EngineRecordArg<wire::FfiVideoAssembly>{request, "request"});
}

}  // extern "C"
