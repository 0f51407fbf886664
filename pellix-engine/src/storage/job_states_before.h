#pragma once

// Takes a library back to the revision before the AI jobs' states had a table of their own (the
// indexes of waiting and unreadable plans and of deleted inputs, which came later, go first;
// kBackToBeforeQueuePlacesSql runs before it): the state table, its triggers and the summary
// jobs' view that reads it go, the state column that read each job's state out of its body and
// its two indexes come back, exactly as that revision built them. For the tests and benchmarks of
// the step up from there. Jobs whose state was written without their bodies (`body_behind`) are
// taken back as their bodies say.

#include <string_view>

namespace pellix::storage::testing {

// Takes a library back to the revision before the job state rows kept their places in the AI
// queue (the jobs' creation times and the items' kinds kept beside their bodies, and the index
// of the kinds the listing walks, which came later, go first: their triggers, indexes and
// columns): the triggers that keep the places, the view they read, the indexes and the columns
// go.
inline constexpr std::string_view kBackToBeforeQueuePlacesSql = R"sql(
DROP INDEX capture_items_listing;
DROP INDEX capture_items_kinds;
DROP INDEX analysis_jobs_owner;
CREATE INDEX analysis_jobs_owner ON analysis_jobs(owner_id,work_type,sequence);
DROP TRIGGER capture_items_kind_insert;
DROP TRIGGER capture_items_kind_update;
ALTER TABLE capture_items DROP COLUMN checked_kind;
DROP TRIGGER analysis_job_states_insert;
DROP TRIGGER analysis_job_states_update;
CREATE TRIGGER analysis_job_states_insert AFTER INSERT ON analysis_jobs BEGIN INSERT INTO analysis_job_states(sequence, work_type, owner_id, state) VALUES(NEW.sequence, NEW.work_type, NEW.owner_id, CASE WHEN json_valid(NEW.body) THEN CASE WHEN json_type(NEW.body, '$.job') IS NOT NULL THEN json_extract(NEW.body, '$.job.state') ELSE json_extract(NEW.body, '$.state') END END); END;
CREATE TRIGGER analysis_job_states_update AFTER UPDATE OF body ON analysis_jobs BEGIN UPDATE analysis_job_states SET state = CASE WHEN json_valid(NEW.body) THEN CASE WHEN json_type(NEW.body, '$.job') IS NOT NULL THEN json_extract(NEW.body, '$.job.state') ELSE json_extract(NEW.body, '$.state') END END, body_behind = 0 WHERE sequence = NEW.sequence; END;
ALTER TABLE analysis_job_states DROP COLUMN created_at_ms;
DROP TRIGGER analysis_job_queue_job_delete;
DROP TRIGGER analysis_job_queue_job_update;
DROP TRIGGER analysis_job_queue_member_insert;
DROP TRIGGER analysis_job_queue_member_delete;
DROP TRIGGER analysis_job_queue_member_update;
DROP TRIGGER analysis_job_queue_plan_insert;
DROP TRIGGER analysis_job_queue_plan_delete;
DROP TRIGGER analysis_job_queue_plan_update;
DROP TRIGGER analysis_job_queue_recording_insert;
DROP TRIGGER analysis_job_queue_recording_delete;
DROP TRIGGER analysis_job_queue_recording_update;
DROP VIEW analysis_job_queue_places;
DROP INDEX analysis_job_states_queued_alone;
DROP INDEX analysis_job_states_waiting_plan;
DROP INDEX analysis_job_states_running_plan;
DROP TRIGGER analysis_job_queue_state_insert;
ALTER TABLE analysis_job_states DROP COLUMN alone;
ALTER TABLE analysis_job_states DROP COLUMN plans;
ALTER TABLE analysis_job_states DROP COLUMN plan_id;
DELETE FROM pellix_migrations WHERE revision >= 18;
PRAGMA user_version = 17;
)sql";

inline constexpr std::string_view kBackToBeforeJobStatesSql = R"sql(
DROP INDEX manual_inputs_deleted;
DROP INDEX analysis_plans_not_live;
DROP INDEX analysis_plans_unreadable;
DROP TRIGGER analysis_job_states_insert;
DROP TRIGGER analysis_job_states_update;
DROP TRIGGER analysis_job_states_delete;
DROP TABLE analysis_job_states;
DROP VIEW summary_jobs;
CREATE VIEW summary_jobs AS SELECT sequence AS rowid, id, owner_id AS recording_id, body FROM analysis_jobs WHERE work_type = 'audio_summary';
CREATE TRIGGER summary_jobs_insert INSTEAD OF INSERT ON summary_jobs BEGIN INSERT INTO analysis_jobs(id, owner_id, work_type, body) VALUES(NEW.id, NEW.recording_id, 'audio_summary', NEW.body); END;
CREATE TRIGGER summary_jobs_update INSTEAD OF UPDATE ON summary_jobs BEGIN UPDATE analysis_jobs SET body = NEW.body WHERE id = OLD.id AND work_type = 'audio_summary'; END;
CREATE TRIGGER summary_jobs_delete INSTEAD OF DELETE ON summary_jobs BEGIN DELETE FROM analysis_job_outputs WHERE job_id = OLD.id; DELETE FROM analysis_dependencies WHERE job_id = OLD.id OR dependency_id = OLD.id; DELETE FROM analysis_plan_jobs WHERE job_id = OLD.id; DELETE FROM analysis_jobs WHERE id = OLD.id AND work_type = 'audio_summary'; END;
ALTER TABLE analysis_jobs ADD COLUMN state TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(body) THEN CASE WHEN json_type(body, '$.job') IS NOT NULL THEN json_extract(body, '$.job.state') ELSE json_extract(body, '$.state') END END) VIRTUAL;
CREATE INDEX analysis_jobs_state ON analysis_jobs(state, work_type);
CREATE INDEX analysis_jobs_open ON analysis_jobs(work_type, state, owner_id, id) WHERE state IS NULL OR state NOT IN ('Cancelled','Succeeded');
DELETE FROM pellix_migrations WHERE revision >= 14;
PRAGMA user_version = 13;
)sql";

}  // namespace pellix::storage::testing
