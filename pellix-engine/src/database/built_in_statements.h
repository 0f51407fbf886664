#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/db_error.h"
#include "database/sqlite.h"
#include "records/capture_enums.h"
#include "records/transcription_records.h"

// Statements of the capture, analysis and planning stores whose full text lives with the
// database layer. Each runs on the library connection while the calling store operation holds
// its mutex, and returns the database failure for the caller to report as Storage.
namespace pellix::database {

// Creates the one 'save' row of capture_settings or replaces its body with the behaviour's JSON
// string; returns the number of rows changed.
DbResult<std::uint64_t> store_save_behavior(Connection& conn, records::SaveBehavior behavior);

// The body of one screen document; a missing one is "Query returned no rows".
DbResult<std::string> screen_document_body(Connection& conn, std::string_view document_id);

// Segments of a run whose text is not blank. SQLite's trim() strips spaces only, so a text of
// tabs or line breaks counts as not blank.
DbResult<std::uint64_t> count_nonblank_segments(Connection& conn, std::string_view run_id);

// Whether some plan of the owner lists an "ocr_document" or "transcript" output made by one of
// the two jobs.
DbResult<bool> owner_output_from_jobs(Connection& conn, std::string_view owner_id,
                                      std::string_view first_job_id,
                                      std::string_view second_job_id);

// Whether the run still has an open (not complete) source of this kind for this transcriber
// request; a segment is stored for a run only then.
bool has_open_source(std::span<const records::TranscriptionSource> sources,
                     records::AudioSource source, std::string_view request_id);

}  // namespace pellix::database
