/*
 * Runs short fixed statements on the library connection, with values bound as parameters, and
 * hands database failures back as they come. has_open_source is the exception: it needs no
 * connection and scans the sources the caller passes in.
 */
#include "database/built_in_statements.h"

#include <algorithm>

#include "records/codec.h"

namespace pellix::database {

DbResult<std::uint64_t> store_save_behavior(Connection& conn, records::SaveBehavior behavior) {
  // Only the body is replaced, so the table never holds a second 'save' row.
  return conn.execute(
      "INSERT INTO capture_settings VALUES('save',?1) ON CONFLICT(id) DO UPDATE SET "
      "body=excluded.body",
      {records::write_json(behavior)});
}

DbResult<std::string> screen_document_body(Connection& conn, std::string_view document_id) {
  return conn.query_value<std::string>("SELECT body FROM screen_documents WHERE id=?1",
                                       {document_id});
}

DbResult<std::uint64_t> count_nonblank_segments(Connection& conn, std::string_view run_id) {
  return conn.query_value<std::uint64_t>(
      "SELECT count(*) FROM transcript_segments WHERE run_id=?1 AND trim(text)!=''", {run_id});
}

// json_each yields one row per element of the plan's outputs, so contract and job id must match on
// the same element; a plan without outputs yields no rows and so cannot make the answer true.
DbResult<bool> owner_output_from_jobs(Connection& conn, std::string_view owner_id,
                                      std::string_view first_job_id,
                                      std::string_view second_job_id) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM analysis_plans p, json_each(p.body,'$.outputs') output WHERE "
      "p.owner_id=?1 AND json_extract(output.value,'$.contract') IN "
      "('ocr_document','transcript') AND json_extract(output.value,'$.job_id') IN (?2,?3))",
      {owner_id, first_job_id, second_job_id});
}

// Request ids are compared byte for byte, so "req" and "REQ" differ. An empty list of sources
// gives false.
bool has_open_source(std::span<const records::TranscriptionSource> sources,
                     records::AudioSource source, std::string_view request_id) {
  return std::any_of(sources.begin(), sources.end(), [&](const auto& candidate) {
    return candidate.source == source && candidate.request_id == request_id && !candidate.complete;
  });
}

}  // namespace pellix::database
