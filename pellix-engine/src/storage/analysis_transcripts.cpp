/*
 * Stores recognized speech as transcript segments, serves them in pages, and publishes a finished
 * run as a transcript version. Segments arrive one event at a time through save_segment, which
 * accepts them only while the run and the matching source are still open. Once every source is
 * complete, publish_transcript counts the segments, creates the version and marks the run
 * Succeeded as one unit. Pages are read by run id, so they can be requested before publication
 * too.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "core/text/utf8.h"
#include "runtime/wall_clock.h"
#include "storage/analysis_bodies.h"
#include "storage/analysis_job_rows.h"

namespace pellix::analysis::store {
namespace {

// Saving the same run, source and id again overwrites the times and text, so a repeated event does
// not add a second row.
constexpr std::string_view kSaveSegmentSql =
    "INSERT INTO transcript_segments(run_id,source,id,start,end,text) VALUES(?1,?2,?3,?4,?5,?6) "
    "ON CONFLICT(run_id,source,id) DO UPDATE SET "
    "start=excluded.start,end=excluded.end,text=excluded.text";
constexpr std::string_view kClearSegmentsSql =
    "DELETE FROM transcript_segments WHERE run_id=?1 AND source=?2";
// Uses the same blank-text filter as the page query, so the total matches the rows that paging can
// reach. SQLite's trim removes only spaces, so a text holding just a tab still counts.
constexpr std::string_view kCountSegmentsSql =
    "SELECT count(*) FROM transcript_segments WHERE run_id=?1 AND trim(text)!=''";
// Source and id break ties between equal start times, giving each row a fixed place so pages
// neither repeat nor skip rows while the data is unchanged. Ids compare as text, so "r:10" sorts
// before "r:9".
constexpr std::string_view kPageSql =
    "SELECT id,source,start,end,text FROM transcript_segments WHERE run_id=?1 AND "
    "trim(text)!='' ORDER BY start,source,id LIMIT ?2 OFFSET ?3";

// These numbers are stored in the table and mapped back in transcript_page, so both places must
// change together.
int source_number(AudioSource source) { return source == AudioSource::Microphone ? 0 : 1; }

}  // namespace

StoreResult<bool> save_segment(storage::Storage& storage, std::string_view run_id,
                               std::string_view request_id, AudioSource source,
                               const RecognitionEvent& event) {
  // Bad input is refused before the database is touched. Equal start and end frames are allowed,
  // and the text limit counts bytes, not characters.
  if (event.end_frame < event.start_frame || event.text.size() > kMaxSegmentTextBytes ||
      !records::is_valid_utf8(event.text)) {
    return std::unexpected(EngineError::InvalidInput{std::string(kInvalidTranscriptionResultText)});
  }
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<bool> {
    auto run = load_body<records::TranscriptionRun>(conn, kRunsTable, run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    auto alive = recording_alive(conn, run->recording_id);
    if (!alive) return std::unexpected(std::move(alive.error()));
    // From here on, false means the event is no longer wanted, while errors are kept for invalid
    // input and storage failures.
    if (!*alive) return false;
    if (run->state == State::Cancelling || run->state == State::Cancelled ||
        run->state == State::Interrupted) {
      return false;
    }
    // The request id must match as well as the source, so events from a request the run does not
    // recognize are dropped, as are events after the source completed.
    const auto* entry = matching_source(*run, source, request_id);
    if (entry == nullptr || entry->complete) return false;
    // Drafts live in memory only.
    if (!event.is_final) return true;
    // The id joins request and sequence, for example "r1:7". Resending sequence 7 updates that
    // row, while another request's sequence 7 gets its own.
    const std::string id = std::string(request_id) + ":" + std::to_string(event.sequence);
    if (auto written = storage::store_execute(conn, kSaveSegmentSql,
                                              {run_id, source_number(source), id,
                                               event.start_frame, event.end_frame, event.text});
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    return true;
  });
}

StoreResult<void> clear_segments(storage::Storage& storage, std::string_view run_id,
                                 AudioSource source) {
  return storage.with_connection([&](database::Connection& conn) {
    // Removes one source's rows and leaves the other source of the run in place. The run itself is
    // neither loaded nor checked.
    return storage::store_execute(conn, kClearSegmentsSql, {run_id, source_number(source)});
  });
}

StoreResult<TranscriptPage> transcript_page(storage::Storage& storage, std::string_view run_id,
                                            std::uint64_t offset, std::uint64_t limit) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<TranscriptPage> {
    auto run = load_body<records::TranscriptionRun>(conn, kRunsTable, run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    if (auto alive = require_alive(conn, run->recording_id); !alive) {
      return std::unexpected(std::move(alive.error()));
    }
    auto total = storage::store_value<std::uint64_t>(conn, kCountSegmentsSql, {run_id});
    if (!total) return std::unexpected(std::move(total.error()));
    // A limit of 0 still reads one row, and larger requests are cut to kMaxPageLimit.
    const std::uint64_t effective = limit == 0 ? 1 : std::min(limit, kMaxPageLimit);
    // SQLite's OFFSET is signed; an offset past every row reads no row either way.
    const std::uint64_t bounded_offset =
        std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max());
    auto rows = storage::query_list(
        conn, kPageSql, {run_id, effective, bounded_offset},
        [](const database::Row& row) -> StoreResult<TranscriptSegment> {
          auto columns = storage::read_columns<std::string, std::int64_t, std::uint64_t,
                                               std::uint64_t, std::string>(row);
          if (!columns) return std::unexpected(std::move(columns.error()));
          auto& [id, source, start, end, text] = *columns;
          // Values outside 0 to 255 fail the whole page. Within the range, 0 is the microphone and
          // anything else is read as system audio.
          if (source < 0 || source > 255) {
            return std::unexpected(EngineError::Storage{"Invalid segment source " +
                                                        std::to_string(source)});
          }
          return TranscriptSegment{std::move(id),
                                   source == 0 ? AudioSource::Microphone : AudioSource::SystemAudio,
                                   start, end, std::move(text), true};
        });
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Returns the offset as the caller sent it, not the bounded one used in the query.
    return TranscriptPage{std::string(run_id), std::move(*rows), {}, offset, *total};
  });
}

StoreResult<std::optional<records::TranscriptVersion>> publish_transcript(
    storage::Storage& storage, std::string_view run_id) {
  using Result = StoreResult<std::optional<records::TranscriptVersion>>;
  return storage.with_connection([&](database::Connection& conn) -> Result {
    auto run = load_body<records::TranscriptionRun>(conn, kRunsTable, run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    auto alive = recording_alive(conn, run->recording_id);
    if (!alive) return std::unexpected(std::move(alive.error()));
    // any_of is false for an empty list, so a run without sources counts as complete here.
    const bool incomplete = std::any_of(run->sources.begin(), run->sources.end(),
                                        [](const auto& source) { return !source.complete; });
    // An empty optional means there is nothing to publish now, which is not an error. A run that
    // already Succeeded should end here too, provided stopping_or_done covers that state.
    if (!*alive || stopping_or_done(run->state) || incomplete) return std::nullopt;
    auto count = storage::store_value<std::uint64_t>(conn, kCountSegmentsSql, {run_id});
    if (!count) return std::unexpected(std::move(count.error()));
    records::TranscriptVersion version{fresh_id(), run->id, run->recording_id, run->language,
                                       runtime::unix_ms(), *count, std::string(kSpeechProviderId)};
    // A savepoint works both inside an open transaction and on its own, where it starts one.
    if (auto begun = storage::store_execute(conn, "SAVEPOINT publish_transcript", {}); !begun) {
      return std::unexpected(std::move(begun.error()));
    }
    run->state = State::Succeeded;
    run->error.reset();
    StoreResult<void> steps = insert_body(conn, kTranscriptsTable, version.id, run->recording_id,
                                          version);
    // Each step runs only if the one before succeeded, so steps holds the first failure.
    if (steps) steps = update_body(conn, kRunsTable, run->id, *run);
    if (steps) {
      steps = record_job_output(conn, run->id, version.id, records::ArtifactContract::transcript);
    }
    if (!steps) {
      // ROLLBACK TO undoes the writes but leaves the savepoint on the stack, so RELEASE must
      // follow. If this cleanup fails, its error is returned in place of the original one.
      auto rolled = storage::stored(
          conn.execute_batch("ROLLBACK TO publish_transcript; RELEASE publish_transcript"));
      if (!rolled) return std::unexpected(std::move(rolled.error()));
      return std::unexpected(std::move(steps.error()));
    }
    // When the savepoint is the outermost one, this release is the commit, so the version is
    // returned only after it succeeds.
    if (auto released = storage::store_execute(conn, "RELEASE publish_transcript", {});
        !released) {
      return std::unexpected(std::move(released.error()));
    }
    return std::optional<records::TranscriptVersion>(std::move(version));
  });
}

StoreResult<records::TranscriptVersion> load_transcript(storage::Storage& storage,
                                                        std::string_view transcript_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return load_body<records::TranscriptVersion>(conn, kTranscriptsTable, transcript_id);
  });
}

std::optional<std::string> bound_transcript_id(const records::SummaryJob& job) {
  const auto* producer =
      job.input ? std::get_if<records::InputBinding::JobOutput>(&job.input->value) : nullptr;
  // While the input is another job's output, transcript_id may hold that job's id as a
  // placeholder. With both set to "run-1" no transcript is bound yet. After
  // bind_summary_transcript the input is an artifact, and the real id is returned.
  if (producer != nullptr && job.transcript_id == producer->job_id) return std::nullopt;
  return job.transcript_id;
}

}  // namespace pellix::analysis::store
