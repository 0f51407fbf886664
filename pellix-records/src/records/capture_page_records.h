#pragma once

// A listing of the library's capture items page by page, each item reduced to a list row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/capture_enums.h"
#include "records/codec.h"

namespace pellix::records {

// The key a listed audio item carries after its record's own keys while files of its recording
// are gone from the library: a list of where each was looked for. It is no field of
// `CaptureItem` (whose readers pass over it) and is never stored: only the listing writes it.
inline constexpr std::string_view kListedMissingFilesKey = "missing_files";

// One page of the library's capture items as a list shows them, without what only their detail
// needs (settings, paths, history): newest stored first, only the kinds asked for, none that
// belongs to another item. `next` continues the listing after this page; none when it ended.
struct CaptureItemPageRequest {
  std::vector<CaptureKind> kinds;
  std::uint64_t limit = 0;
  std::optional<std::string> cursor;
  bool operator==(const CaptureItemPageRequest&) const = default;
};
PELLIX_RECORD(CaptureItemPageRequest,
              field("kinds", &CaptureItemPageRequest::kinds),
              field("limit", &CaptureItemPageRequest::limit),
              field("cursor", &CaptureItemPageRequest::cursor))

struct CaptureItemSummary {
  std::string id;
  CaptureKind kind{};
  std::string title;
  std::uint64_t created_at_ms = 0;
  RetentionState retention{};
  MediaRetentionState media_retention = MediaRetentionState::temporary;
  ScreenState state{};
  std::uint64_t duration_ns = 0;
  std::optional<std::vector<std::string>> missing_files;
  bool operator==(const CaptureItemSummary&) const = default;
};
PELLIX_RECORD(CaptureItemSummary,
              field("id", &CaptureItemSummary::id),
              field("kind", &CaptureItemSummary::kind),
              field("title", &CaptureItemSummary::title),
              field("created_at_ms", &CaptureItemSummary::created_at_ms),
              field("retention", &CaptureItemSummary::retention),
              field("media_retention", &CaptureItemSummary::media_retention),
              field("state", &CaptureItemSummary::state),
              field("duration_ns", &CaptureItemSummary::duration_ns),
              field("missing_files", &CaptureItemSummary::missing_files).may_omit().skip_if_absent())

struct CaptureItemPage {
  std::vector<CaptureItemSummary> items;
  std::optional<std::string> next;
  bool operator==(const CaptureItemPage&) const = default;
};
PELLIX_RECORD(CaptureItemPage,
              field("items", &CaptureItemPage::items),
              field("next", &CaptureItemPage::next))

}  // namespace pellix::records
