#include "storage/capture_item_digest.h"

#include <simdjson.h>

namespace pellix::capture::store {

std::optional<CaptureItemDigest> digest_capture_item(simdjson::dom::parser& parser,
                                                     std::string_view body) {
  simdjson::dom::object object;
  if (parser.parse(body.data(), body.size()).get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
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
      digest.parent_id = text_of(field.value);
      if (!digest.parent_id) return std::nullopt;
    } else if (field.key == "state") {
      auto state = text_of(field.value);
      if (!state) return std::nullopt;
      digest.state = *state;
    } else if (field.key == "media_error") {
      digest.has_media_error = !field.value.is_null();
    }
  }
  if (!id) return std::nullopt;
  digest.id = *id;
  return digest;
}

}  // namespace pellix::capture::store
