#pragma once

// The media files of a screen capture in <data>/captures/<id>: the screenshot "image.png", the
// encoded video fragments "video-<20-digit sequence>.m4s" with one `video_fragments` row each,
// and "video-prefix.mp4", rebuilt from the valid leading fragments after an interruption.
//
// Every file is written under its staging name (".partial" for the extension), flushed, renamed
// into place and its folder flushed; a row describes a file only after that, so a crash leaves
// at most a staging file, never a row without its file. A removal decided while a file was being
// written is seen under the owner lock right before the rename: the write fails and only the
// staging file remains, for the removal to take with the folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "storage/capture_store.h"
#include "media/media_registry.h"
#include "records/capture_records.h"

namespace pellix::capture::store {

inline constexpr std::string_view kImageName = "image.png";
inline constexpr std::string_view kVideoPrefixName = "video-prefix.mp4";

inline constexpr std::string_view kInvalidPngText = "Invalid PNG image";
inline constexpr std::string_view kImageAlreadyStoredText = "Screenshot already has an image";
inline constexpr std::string_view kInvalidFragmentSizeText = "Invalid video fragment size";
inline constexpr std::string_view kOutOfOrderFragmentText = "Out-of-order video fragment";
inline constexpr std::string_view kVideoInputClosedText = "Video input closed";
inline constexpr std::string_view kInputStillOpenText = "Capture input is still open";
inline constexpr std::string_view kNoRecoverableVideoText = "No recoverable video";

inline constexpr std::size_t kMinPngBytes = 8;
inline constexpr std::size_t kMaxPngBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxVideoFragmentBytes = 32 * 1024 * 1024;

// One encoded piece of a capture's video, as the video codec delivers it.
struct VideoFragment {
  std::uint64_t sequence = 0;
  bool initialization = false;
  std::uint64_t end_ns = 0;
  std::string bytes;
};

// "video-" + the sequence zero-padded to 20 digits + ".m4s" inside the item's folder.
std::filesystem::path video_fragment_path(const std::filesystem::path& media_dir,
                                          std::uint64_t sequence);

// Stores the PNG (a whole file of at most 64 MiB: the signature, then checksummed chunks from
// the header to the end chunk, else InvalidInput "Invalid PNG image") byte for byte as
// image.png and returns its path as text. A screenshot has one image: the same bytes again
// return the path and write nothing, other bytes are InvalidState "Screenshot already has an
// image". The item is not edited (edits::set_image_path).
StoreResult<std::string> store_image(Storage& storage, std::string_view item_id,
                                     std::string_view png);

// Appends the next fragment of a capturing or finalizing item: its sequence must be the next
// one, only sequence 0 is the initialization fragment, and its end time never goes back.
StoreResult<void> append_video_fragment(Storage& storage, std::string_view item_id,
                                        const VideoFragment& fragment);

// Either the claim under which the caller now assembles the item's video (the item was moved to
// "finalizing"), or the unchanged item when there is nothing to assemble. `retry` is set when
// saving again or recovering after a restart.
using FinalizeStart = std::variant<media::MediaClaim, records::CaptureItem>;
StoreResult<FinalizeStart> begin_finalizing(Storage& storage, std::string_view item_id, bool retry);

struct VideoPrefix {
  std::string path;
  std::uint64_t end_ns = 0;
};
// Writes video-prefix.mp4 from the fragments numbered 0, 1, 2, ... whose files still match
// their rows, stopping at the first gap, length or checksum mismatch; returns its path and the
// end time of its last fragment. Nothing usable is InvalidState "No recoverable video".
StoreResult<VideoPrefix> recover_video_prefix(Storage& storage, std::string_view item_id);

// Once the item is "ready" with its video published: removes the fragment files, the prefix
// and the fragment rows. Does nothing otherwise.
StoreResult<void> clear_video_fragments(Storage& storage, std::string_view item_id);

}  // namespace pellix::capture::store
