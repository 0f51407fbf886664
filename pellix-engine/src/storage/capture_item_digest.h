#pragma once

// The few fields of a capture item body that opening a library looks at, read by a validating
// JSON parser without building the item: opening stays fast however many items the library
// holds. A body the digest does not understand is the whole reader's to judge.

#include <cstdint>
#include <optional>
#include <string_view>

#include "records/capture_enums.h"

namespace simdjson::dom {
class parser;
}  // namespace simdjson::dom

namespace pellix::capture::store {

struct CaptureItemDigest {
  std::string_view id;
  std::optional<std::string_view> parent_id;
  std::string_view state;  // empty when the body has none
  bool has_media_error = false;
};

// The live items whose bodies opening a library reads, as the condition of their index
// (capture_items_open): linked to a parent, with a media error, still capturing or finalizing,
// or with a body the digest does not understand. A query naming it word for word reads the index
// instead of every item; any other text reads the whole table.
inline constexpr std::string_view kItemsOpenReadsCondition =
    "deleted=0 AND CASE WHEN json_valid(body) THEN json_type(body)<>'object' OR "
    "json_type(body,'$.id') IS NOT 'text' OR json_type(body,'$.parent_id')<>'null' OR "
    "json_type(body,'$.media_error')<>'null' OR json_type(body,'$.state')<>'text' OR "
    "json_extract(body,'$.state') IN ('capturing','finalizing') ELSE 1 END";

// None for a body that is not a JSON object with `id`, and `parent_id` and `state` when present,
// as text. The views live as long as `parser`'s parse.
std::optional<CaptureItemDigest> digest_capture_item(simdjson::dom::parser& parser,
                                                     std::string_view body);

// The fields of an item that a restart's recovery compares to tell a settled item from one it
// has work on, as the body spells them. A field that is missing, or not of its type, reads as
// none: the caller then reads the body whole.
struct CaptureItemSettling {
  std::optional<std::string_view> id;
  std::optional<records::CaptureKind> kind;
  std::optional<records::ScreenState> state;
  std::optional<records::RetentionState> retention;
  std::optional<records::MediaRetentionState> media_retention;
  bool parent_null = false;  // `parent_id` there and null
  bool has_parent = false;   // `parent_id` a text
  std::optional<std::uint64_t> duration_ns;
  std::optional<std::string_view> error;  // none for null too
};

// None for a body that is not a JSON object. The views live as long as `parser`'s parse.
std::optional<CaptureItemSettling> digest_capture_settling(simdjson::dom::parser& parser,
                                                           std::string_view body);

}  // namespace pellix::capture::store
