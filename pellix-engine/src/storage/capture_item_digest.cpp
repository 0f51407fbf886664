/*
 * Pulls a handful of top-level fields out of a stored item body with simdjson's DOM parser,
 * without building the record. The first reader is strict: a wrongly typed text field makes the
 * whole digest none. The second is lenient and leaves just that field empty. Both hand back views
 * into the parser's own buffers, so the next parse with the same parser ends them.
 */
#include "storage/capture_item_digest.h"

#include <simdjson.h>

#include "records/enum_traits.h"

namespace pellix::capture::store {

std::optional<CaptureItemDigest> digest_capture_item(simdjson::dom::parser& parser,
                                                     std::string_view body) {
  simdjson::dom::object object;
  if (parser.parse(body.data(), body.size()).get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  // Kept apart from the digest, whose plain view could not tell a missing id from an empty one.
  std::optional<std::string_view> id;
  CaptureItemDigest digest;
  auto text_of = [](simdjson::dom::element value) -> std::optional<std::string_view> {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
  };
  for (const auto field : object) {
    if (field.key == "id") {
      id = text_of(field.value);
      if (!id) return std::nullopt;
    } else if (field.key == "parent_id" && !field.value.is_null()) {
      // A null parent is passed over by the condition above, so a value that is not text here,
      // such as 5, refuses the body.
      digest.parent_id = text_of(field.value);
      if (!digest.parent_id) return std::nullopt;
    } else if (field.key == "state") {
      auto state = text_of(field.value);
      if (!state) return std::nullopt;
      digest.state = *state;
    } else if (field.key == "media_error") {
      // The value's type does not matter: a number counts as an error as much as a text does.
      digest.has_media_error = !field.value.is_null();
    }
  }
  if (!id) return std::nullopt;
  digest.id = *id;
  return digest;
}

namespace {

// None both for a value that is not text and for a name the enum does not know.
template <class E>
std::optional<E> digest_settling_enum(simdjson::dom::element value) {
  std::string_view text;
  E read{};
  if (value.get_string().get(text) != simdjson::SUCCESS || !records::try_from_name(text, read)) {
    return std::nullopt;
  }
  return read;
}

}  // namespace

std::optional<CaptureItemSettling> digest_capture_settling(simdjson::dom::parser& parser,
                                                           std::string_view body) {
  simdjson::dom::object object;
  if (parser.parse(body.data(), body.size()).get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  CaptureItemSettling digest;
  // A key given twice counts as its last spelling, as the whole reader takes it or refuses the
  // body (a refused body is never recovered either way).
  for (const auto field : object) {
    std::string_view text;
    std::uint64_t count = 0;
    if (field.key == "id") {
      digest.id = field.value.get_string().get(text) == simdjson::SUCCESS
                      ? std::optional<std::string_view>(text)
                      : std::nullopt;
    } else if (field.key == "kind") {
      digest.kind = digest_settling_enum<records::CaptureKind>(field.value);
    } else if (field.key == "state") {
      digest.state = digest_settling_enum<records::ScreenState>(field.value);
    } else if (field.key == "retention") {
      digest.retention = digest_settling_enum<records::RetentionState>(field.value);
    } else if (field.key == "media_retention") {
      digest.media_retention = digest_settling_enum<records::MediaRetentionState>(field.value);
    } else if (field.key == "parent_id") {
      // A parent of another type, such as a number, leaves both flags false, just as a missing key
      // does.
      digest.parent_null = field.value.is_null();
      digest.has_parent = field.value.is_string();
    } else if (field.key == "duration_ns") {
      // A negative or fractional number is no uint64 and reads as none: -1 and 1.5 both do.
      digest.duration_ns = field.value.get_uint64().get(count) == simdjson::SUCCESS
                               ? std::optional<std::uint64_t>(count)
                               : std::nullopt;
    } else if (field.key == "error") {
      digest.error = field.value.get_string().get(text) == simdjson::SUCCESS
                         ? std::optional<std::string_view>(text)
                         : std::nullopt;
    }
  }
  return digest;
}

}  // namespace pellix::capture::store
