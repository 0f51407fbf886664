/*
 * Stores an item's screenshot or its video fragments on disk and keeps one database row per
 * fragment, so that a video can be rebuilt from whatever was stored whole. New media is checked,
 * written under a staging name and renamed into place; a fragment's row is added only after that.
 * Fragments must arrive in sequence while the item is capturing or finalizing. Finalizing moves
 * the item's state on and hands out a claim, recovery joins the intact leading fragments into one
 * prefix file, and clearing removes fragments and prefix once the item is ready with a video. A
 * target's file lock is taken before the item's owner lock wherever both are held.
 */
#include "storage/screen_media.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "media/checksum.h"
#include "media/media_files.h"

namespace pellix::capture::store {
namespace {

using records::CaptureItem;
using records::MediaRetentionState;
using records::ScreenState;

// An aggregate without GROUP BY gives exactly one row, and COALESCE turns its nulls into zeros, so
// an item with no fragments yields 0 and 0 instead of an empty result.
constexpr std::string_view kNextFragmentSql =
    "SELECT COALESCE(MAX(sequence)+1,0),COALESCE(MAX(end_ns),0) FROM video_fragments WHERE "
    "item_id=?1";
// Names no columns, so the values must be bound in the table's own column order; a change to that
// table has to be matched here and in append_video_fragment.
constexpr std::string_view kInsertFragmentSql = "INSERT INTO video_fragments VALUES(?1,?2,?3,?4,?5,?6,?7)";
// The order matters: recovery counts along the rows and stops at the first sequence that doesn't
// match its count.
constexpr std::string_view kLoadFragmentsSql =
    "SELECT sequence,bytes,checksum,end_ns FROM video_fragments WHERE item_id=?1 ORDER BY sequence";
constexpr std::string_view kFragmentSequencesSql =
    "SELECT sequence FROM video_fragments WHERE item_id=?1";
constexpr std::string_view kDeleteFragmentsSql = "DELETE FROM video_fragments WHERE item_id=?1";

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

engine::EngineError invalid_state(std::string_view text) {
  return engine::EngineError::InvalidState{std::string(text)};
}
engine::EngineError invalid_input(std::string_view text) {
  return engine::EngineError::InvalidInput{std::string(text)};
}

// The caller must have checked that four bytes exist from `at` on. The bytes 00 00 01 02 give 258.
std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Plain char may be signed; without the cast a byte of 0x80 or more would be sign-extended and
  // overwrite the higher bits already gathered.
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A whole PNG file: the signature, then chunks each whole with a matching checksum, the header
// first, image data somewhere, and the end chunk last with nothing after it. The pixels are not
// decoded; a file cut short or damaged in transit is caught here.
bool is_png(std::string_view bytes) {
  if (bytes.size() < kMinPngBytes || bytes.size() > kMaxPngBytes) return false;
  for (std::size_t i = 0; i < kPngSignature.size(); ++i) {
    // The cast is needed because the first signature byte, 0x89, would compare as a negative
    // number where char is signed.
    if (static_cast<unsigned char>(bytes[i]) != kPngSignature[i]) return false;
  }
  constexpr std::uint32_t kMaxChunkLength = 0x7fff'ffff;
  constexpr std::size_t kHeaderLength = 13;
  bool image_data = false;
  // `at` stands at the start of a chunk: four bytes of length, four of type, the data, then four
  // of checksum. The header chunk at 8 has its data at 16 and its checksum at 29, so the next
  // chunk starts at 33.
  for (std::size_t at = kPngSignature.size(); at < bytes.size();) {
    // Twelve bytes is a chunk with no data. This must come before the next size check, whose
    // subtraction would otherwise wrap around.
    if (bytes.size() - at < 12) return false;
    const std::uint32_t length = big_endian_u32(bytes, at);
    // The length is compared with what remains rather than added to `at`, so a huge claimed length
    // cannot overflow the sum.
    if (length > kMaxChunkLength || bytes.size() - at - 12 < length) return false;
    const std::string_view type = bytes.substr(at + 4, 4);
    for (const char c : type) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    // The checksum covers the type and the data but not the length field.
    const std::string_view covered = bytes.substr(at + 4, 4 + std::size_t{length});
    if (media::crc32_of(covered) != big_endian_u32(bytes, at + 8 + length)) return false;
    const bool first = at == kPngSignature.size();
    // Refuses both a file that doesn't start with the header chunk and one that has a second
    // header later on.
    if (first != (type == "IHDR")) return false;
    // The first eight data bytes of the header are width and height, and neither may be zero.
    if (first && (length != kHeaderLength || big_endian_u32(bytes, at + 8) == 0 ||
                  big_endian_u32(bytes, at + 12) == 0)) {
      return false;
    }
    if (type == "IDAT") image_data = true;
    at += 12 + std::size_t{length};
    // `at` has already moved past this chunk, so equality with the size means nothing follows the
    // end chunk.
    if (type == "IEND") return length == 0 && image_data && at == bytes.size();
  }
  // The chunks ran out exactly at the end of the file without an end chunk.
  return false;
}

// Only the extension changes, so the staged file lies in the same folder as its target:
// video-00000000000000000007.m4s is staged as video-00000000000000000007.partial. Both callers
// hold the target's file lock, which keeps two writers of one target off the same staging file.
std::filesystem::path staging_of(std::filesystem::path final_path) {
  return final_path.replace_extension("partial");
}

// Writes the bytes durably under the staging name; then, under the owner lock, refuses with
// `discarded_text` when the media is being removed, or renames the file into place. The rename
// flushes the folder, so the file is there to stay before any row names it. On success the
// owner lock is handed back still held, for the row that describes the file.
StoreResult<std::unique_lock<std::mutex>> write_then_publish(
    Storage& storage, std::string_view item_id, const std::filesystem::path& final_path,
    std::string_view bytes, std::string_view discarded_text) {
  const auto staging = staging_of(final_path);
  if (auto written = media_files::write_durably(storage.file_system(), staging, bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Taken only after the bytes are written, so others waiting for this item's owner lock don't
  // wait for that write. The item is read after locking because its retention may have changed
  // meanwhile.
  std::unique_lock owner_held(*storage.media_registry()->owner_lock(item_id));
  auto current = item(storage, item_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (media_is_going(current->media_retention)) return std::unexpected(invalid_state(discarded_text));
  auto moved = media_files::rename_synced_durably(storage.file_system(), staging, final_path);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return owner_held;
}

}  // namespace

// Twenty digits hold the largest 64-bit sequence, so names sort in sequence order, and the 30
// characters fit the buffer. The path depends on folder and sequence alone, which lets recovery
// and clearing find files without a stored path.
std::filesystem::path video_fragment_path(const std::filesystem::path& media_dir,
                                          std::uint64_t sequence) {
  char name[48];
  std::snprintf(name, sizeof name, "video-%020llu.m4s", static_cast<unsigned long long>(sequence));
  return media_dir / name;
}

StoreResult<std::string> store_image(Storage& storage, std::string_view item_id,
                                     std::string_view png) {
  if (!is_png(png)) return std::unexpected(invalid_input(kInvalidPngText));
  // The claim isn't read again; it is kept as a local so that it lasts until the call returns.
  auto claim = begin_media_write(storage, item_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto dir = media_dir(storage, item_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto target = *dir / kImageName;
  auto file_lock = storage.media_registry()->file_lock(target);
  std::lock_guard file_held(*file_lock);
  // A screenshot has one image: the same one stored again changes nothing (a retried call, or
  // one whose path a crash kept off the item), any other is refused.
  auto stored = storage.file_system().exists(target);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto existing = storage.file_system().read_file(target, kMaxPngBytes);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // The comparison is byte for byte, so the same picture encoded differently counts as another
    // image. A read that yields no content is refused as well.
    if (!*existing || **existing != png) {
      return std::unexpected(invalid_state(kImageAlreadyStoredText));
    }
    return path_text(target);
  }
  auto published = write_then_publish(storage, item_id, target, png, kMediaDiscardedText);
  if (!published) return std::unexpected(std::move(published.error()));
  return path_text(target);
}

// Accepts exactly the next fragment. The target's file lock is held until the row is in, so of two
// calls with the same sequence the later one sees the earlier one's row and is refused as out of
// order.
StoreResult<void> append_video_fragment(Storage& storage, std::string_view item_id,
                                        const VideoFragment& fragment) {
  if (fragment.bytes.empty() || fragment.bytes.size() > kMaxVideoFragmentBytes) {
    return std::unexpected(invalid_input(kInvalidFragmentSizeText));
  }
  auto claim = begin_media_write(storage, item_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto dir = media_dir(storage, item_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto target = video_fragment_path(*dir, fragment.sequence);
  auto file_lock = storage.media_registry()->file_lock(target);
  std::lock_guard file_held(*file_lock);

  using Next = std::tuple<std::uint64_t, std::uint64_t, CaptureItem>;
  // The expected sequence comes from the rows, not from the files: a file whose row was never
  // inserted doesn't advance the count, and the same sequence is still the one expected.
  auto next = storage.with_connection([&](database::Connection& conn) -> StoreResult<Next> {
    auto row = storage::stored(conn.query_row(kNextFragmentSql, {item_id}, [](const database::Row& r) {
      return r.get_all<std::uint64_t, std::uint64_t>();
    }));
    if (!row) return std::unexpected(std::move(row.error()));
    auto current = load_item(conn, item_id);
    if (!current) return std::unexpected(std::move(current.error()));
    return Next{std::get<0>(*row), std::get<1>(*row), std::move(*current)};
  });
  if (!next) return std::unexpected(std::move(next.error()));
  const auto& [expected_sequence, last_end_ns, current] = *next;
  if (current.state != ScreenState::capturing && current.state != ScreenState::finalizing) {
    return std::unexpected(invalid_state(kVideoInputClosedText));
  }
  // With fragments 0 to 2 stored and a latest end of 3000, only sequence 3 passes, not marked as
  // initialization and ending at 3000 or later. With none stored, it must be sequence 0 and marked
  // as initialization.
  if (fragment.sequence != expected_sequence ||
      fragment.initialization != (expected_sequence == 0) || fragment.end_ns < last_end_ns) {
    return std::unexpected(invalid_input(kOutOfOrderFragmentText));
  }
  const std::uint32_t checksum = media::crc32_of(fragment.bytes);
  auto owner_held =
      write_then_publish(storage, item_id, target, fragment.bytes, kVideoInputClosedText);
  if (!owner_held) return std::unexpected(std::move(owner_held.error()));
  // The owner lock is still held here, so begin_finalizing, which takes the same lock, cannot run
  // between the rename and the row. Size and checksum are stored for recovery to test the file
  // against.
  return storage.with_connection([&](database::Connection& conn) {
    return storage::store_execute(
        conn, kInsertFragmentSql,
        {item_id, fragment.sequence, fragment.initialization ? 1 : 0, path_text(target),
         static_cast<std::uint64_t>(fragment.bytes.size()), checksum, fragment.end_ns});
  });
}

// Gives back either the item unchanged, when there is nothing to finalize, or a claim for the
// caller to finalize under. The owner lock is held from the retention check until the claim is
// made, so no other holder of it acts in between.
StoreResult<FinalizeStart> begin_finalizing(Storage& storage, std::string_view item_id,
                                            bool retry) {
  auto dir = media_dir(storage, item_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto owner_lock = storage.media_registry()->owner_lock(item_id);
  std::lock_guard held(*owner_lock);
  auto current = item(storage, item_id);
  if (!current) return std::unexpected(std::move(current.error()));
  const auto retention = current->media_retention;
  // A pending discard stops only a retry; a first finalize still goes ahead.
  if (media_is_going(retention) || (retry && retention == MediaRetentionState::discard_pending)) {
    return std::unexpected(invalid_state(kMediaDiscardedText));
  }
  const ScreenState state = current->state;
  // A first call goes on from capturing or finalizing, and in any other state returns the item as
  // it is. A retry is refused while capturing; in the remaining states it goes on, except for a
  // ready item whose media file exists.
  if (!retry) {
    if (state != ScreenState::capturing && state != ScreenState::finalizing) {
      return FinalizeStart(std::move(*current));
    }
  } else if (state == ScreenState::capturing) {
    return std::unexpected(invalid_state(kInputStillOpenText));
  } else if (state == ScreenState::ready) {
    // The video is preferred over the image. A ready item with neither path, or whose file is
    // gone, falls through and is finalized again.
    const auto& media = current->video_path ? current->video_path : current->image_path;
    if (media) {
      auto there = storage.file_system().exists(*media);
      if (!there) return std::unexpected(std::move(there.error()));
      if (*there) return FinalizeStart(std::move(*current));
    }
  }
  // The item is loaded again within the same connection call as the write, so the change is
  // applied to the row as it stands now. The revision rises even if the item was already
  // finalizing.
  auto stored = storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto fresh = load_item(conn, item_id);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    fresh->state = ScreenState::finalizing;
    fresh->revision += 1;
    return write_item(conn, *fresh);
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return FinalizeStart(storage.media_registry()->claim(item_id));
}

// Rebuilds the longest intact run of fragments from sequence 0 into the prefix file. A gap or a
// damaged fragment ends the run without an error, while a failed read or write fails the call.
StoreResult<VideoPrefix> recover_video_prefix(Storage& storage, std::string_view item_id) {
  auto claim = begin_media_write(storage, item_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto dir = media_dir(storage, item_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  using Row = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t>;
  auto rows = storage.with_connection([&](database::Connection& conn) -> StoreResult<std::vector<Row>> {
    if (auto live = load_item(conn, item_id); !live) return std::unexpected(std::move(live.error()));
    return storage::query_columns<std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t>(
        conn, kLoadFragmentsSql, {item_id});
  });
  if (!rows) return std::unexpected(std::move(rows.error()));

  auto& fs = storage.file_system();
  const auto prefix = *dir / kVideoPrefixName;
  auto file_lock = storage.media_registry()->file_lock(prefix);
  std::lock_guard file_held(*file_lock);
  if (auto created = media_files::create_empty_durably(fs, prefix); !created) {
    return std::unexpected(std::move(created.error()));
  }
  std::uint64_t written = 0;
  std::uint64_t end_ns = 0;
  std::uint64_t appended = 0;
  for (const auto& [sequence, bytes, checksum, row_end_ns] : *rows) {
    // `appended` is also the next sequence wanted: rows 0, 1 and 3 stop at 3, leaving a prefix of
    // two fragments.
    if (sequence != appended) break;
    // The file is found by its sequence in the item's own folder, never by a stored path, so
    // a row can only ever name a fragment of this item.
    auto data = fs.read_file(video_fragment_path(*dir, sequence), kMaxVideoFragmentBytes);
    if (!data) return std::unexpected(std::move(data.error()));
    if (!*data || (*data)->size() != bytes || media::crc32_of(**data) != checksum) break;
    // `written` is the offset at which the fragment goes: sizes 100 and 250 are put at 0 and 100,
    // and leave it at 350.
    if (auto tail = media_files::replace_tail_durably(fs, prefix, written, **data); !tail) {
      return std::unexpected(std::move(tail.error()));
    }
    written += bytes;
    end_ns = row_end_ns;
    ++appended;
  }
  // An end time of zero also counts as nothing recoverable, as when the run consists of just an
  // initialization fragment that ends at 0.
  if (appended == 0 || end_ns == 0) return std::unexpected(invalid_state(kNoRecoverableVideoText));
  return VideoPrefix{path_text(prefix), end_ns};
}

StoreResult<void> clear_video_fragments(Storage& storage, std::string_view item_id) {
  auto claim = begin_media_write(storage, item_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto current = item(storage, item_id);
  if (!current) return std::unexpected(std::move(current.error()));
  // Until the item is ready with a video, the fragments may still be needed for recovery, so the
  // call succeeds without removing anything.
  if (current->state != ScreenState::ready || !current->video_path) return {};
  auto dir = media_dir(storage, item_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto sequences = storage.with_connection([&](database::Connection& conn) {
    return storage::query_columns<std::uint64_t>(conn, kFragmentSequencesSql, {item_id});
  });
  if (!sequences) return std::unexpected(std::move(sequences.error()));
  std::vector<std::filesystem::path> files;
  for (std::uint64_t sequence : *sequences) files.push_back(video_fragment_path(*dir, sequence));
  files.push_back(*dir / kVideoPrefixName);
  // Files go before rows. If a removal fails, the rows remain and a later call finds the same
  // names again; files already gone are no obstacle to it. Each file's lock, the one its writer
  // takes, is held just for that file.
  for (const auto& file : files) {
    auto file_lock = storage.media_registry()->file_lock(file);
    std::lock_guard held(*file_lock);
    if (auto removed = media_files::remove_file_if_exists(storage.file_system(), file); !removed) {
      return removed;
    }
  }
  if (auto deleted = storage.with_connection([&](database::Connection& conn) {
        return storage::store_execute(conn, kDeleteFragmentsSql, {item_id});
      });
      !deleted) {
    return deleted;
  }
  // Syncing the folder comes last, so that it covers the removal of all the files above.
  return media_files::sync_path(storage.file_system(), *dir);
}

}  // namespace pellix::capture::store
