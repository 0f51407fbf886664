// The embedded migration catalogue. Every byte of each text, comments included, is pinned by
// its registered SHA-256: editing a registered text makes every library refuse to open
// ("Invalid embedded migration catalogue"). Add a new entry instead.

#include <array>

#include "database/migration.h"

namespace pellix::database {
namespace {

// Supplies the ordered SQL steps that turn an empty database into the current library schema, and
// hands them to callers as one read-only view. The texts are compile-time constants that the
// catalogue at the end pairs with a revision, an id and two fingerprints. No SQL runs here. Steps
// build on the ones before them: revision 14 copies a column that revision 9 adds, and revision 19
// replaces triggers that revision 14 creates, so they must run in ascending order without gaps.
// Some steps change table structure, some rewrite stored JSON, and several do both.
constexpr std::string_view kInitial = R"sql(-- The initial schema; a new library starts here.
-- Rows keep their record as JSON in `body` (`snapshot` for recordings and runs); the few
-- columns copied out of it exist so SQL can filter, order and join. No foreign keys: links are
-- plain id columns that the stores keep consistent. Soft deletion is a 0/1 `deleted` flag.
CREATE TABLE recordings (id TEXT PRIMARY KEY, snapshot TEXT NOT NULL, revision INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);
CREATE TABLE journal (recording_id TEXT NOT NULL, start INTEGER NOT NULL, end INTEGER NOT NULL, path TEXT NOT NULL, PRIMARY KEY(recording_id,start));
CREATE TABLE runs (id TEXT PRIMARY KEY, recording_id TEXT NOT NULL, start INTEGER NOT NULL, snapshot TEXT NOT NULL);
CREATE TABLE fragments (run_id TEXT NOT NULL, kind TEXT NOT NULL, sequence INTEGER NOT NULL, offset INTEGER NOT NULL, length INTEGER NOT NULL, checksum INTEGER NOT NULL, PRIMARY KEY(run_id,kind,sequence));
CREATE TABLE ai_settings (id TEXT PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE transcript_segments (run_id TEXT NOT NULL, source INTEGER NOT NULL, id TEXT NOT NULL, start INTEGER NOT NULL, end INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY(run_id,source,id));
CREATE TABLE transcripts (id TEXT PRIMARY KEY, recording_id TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE summary_nodes (job_id TEXT NOT NULL, node_key TEXT NOT NULL, input TEXT NOT NULL, output TEXT NOT NULL, PRIMARY KEY(job_id,node_key));
CREATE TABLE summaries (id TEXT PRIMARY KEY, recording_id TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE summary_templates (id TEXT PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE capture_settings (id TEXT PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE capture_items (id TEXT PRIMARY KEY, body TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);
CREATE TABLE screen_documents (id TEXT PRIMARY KEY, item_id TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE screen_results (id TEXT PRIMARY KEY, item_id TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE video_fragments (item_id TEXT NOT NULL, sequence INTEGER NOT NULL, initialization INTEGER NOT NULL, path TEXT NOT NULL, bytes INTEGER NOT NULL, checksum INTEGER NOT NULL, end_ns INTEGER NOT NULL, PRIMARY KEY(item_id,sequence));
CREATE TABLE screen_translation_cache (item_id TEXT NOT NULL, language TEXT NOT NULL, fingerprint TEXT NOT NULL, source TEXT NOT NULL, target TEXT NOT NULL, PRIMARY KEY(item_id,language,fingerprint,source));
-- Every analysis job in creation order; `sequence` is that order.
CREATE TABLE analysis_jobs (sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, owner_id TEXT NOT NULL, work_type TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE analysis_sources (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE analysis_plans (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE analysis_cancelled_outputs (plan_id TEXT NOT NULL, contract TEXT NOT NULL, PRIMARY KEY(plan_id,contract));
CREATE TABLE analysis_plan_jobs (plan_id TEXT NOT NULL, job_id TEXT NOT NULL, PRIMARY KEY(plan_id,job_id));
CREATE TABLE analysis_dependencies (job_id TEXT NOT NULL, dependency_id TEXT NOT NULL, PRIMARY KEY(job_id,dependency_id));
CREATE TABLE analysis_job_outputs (job_id TEXT NOT NULL, artifact_id TEXT NOT NULL, contract TEXT NOT NULL, PRIMARY KEY(job_id,contract));
-- The migration history; only the migration runner writes it.
CREATE TABLE pellix_migrations (revision INTEGER PRIMARY KEY, id TEXT NOT NULL, sha256 TEXT NOT NULL, applied_at_ms INTEGER NOT NULL);
CREATE INDEX transcript_order ON transcript_segments(run_id,start,source,id);
CREATE INDEX screen_documents_owner ON screen_documents(item_id);
CREATE INDEX screen_results_owner ON screen_results(item_id);
CREATE INDEX analysis_jobs_owner ON analysis_jobs(owner_id,work_type,sequence);
CREATE INDEX analysis_sources_owner ON analysis_sources(owner_id);
CREATE INDEX analysis_plans_owner ON analysis_plans(owner_id);
CREATE UNIQUE INDEX analysis_jobs_id ON analysis_jobs(id);
CREATE UNIQUE INDEX pellix_migrations_id ON pellix_migrations(id);
-- Compatibility views: the transcription, audio-summary and visual-job stores keep their own
-- column names over the one jobs table; writes go through INSTEAD OF triggers.
CREATE VIEW transcription_runs AS SELECT sequence AS rowid, id, owner_id AS recording_id, body FROM analysis_jobs WHERE work_type = 'transcription';
CREATE TRIGGER transcription_runs_insert INSTEAD OF INSERT ON transcription_runs BEGIN INSERT INTO analysis_jobs(id, owner_id, work_type, body) VALUES(NEW.id, NEW.recording_id, 'transcription', NEW.body); END;
CREATE TRIGGER transcription_runs_update INSTEAD OF UPDATE ON transcription_runs BEGIN UPDATE analysis_jobs SET body = NEW.body WHERE id = OLD.id AND work_type = 'transcription'; END;
CREATE TRIGGER transcription_runs_delete INSTEAD OF DELETE ON transcription_runs BEGIN DELETE FROM analysis_job_outputs WHERE job_id = OLD.id; DELETE FROM analysis_dependencies WHERE job_id = OLD.id OR dependency_id = OLD.id; DELETE FROM analysis_plan_jobs WHERE job_id = OLD.id; DELETE FROM analysis_jobs WHERE id = OLD.id AND work_type = 'transcription'; END;
CREATE VIEW summary_jobs AS SELECT sequence AS rowid, id, owner_id AS recording_id, body FROM analysis_jobs WHERE work_type = 'audio_summary';
CREATE TRIGGER summary_jobs_insert INSTEAD OF INSERT ON summary_jobs BEGIN INSERT INTO analysis_jobs(id, owner_id, work_type, body) VALUES(NEW.id, NEW.recording_id, 'audio_summary', NEW.body); END;
CREATE TRIGGER summary_jobs_update INSTEAD OF UPDATE ON summary_jobs BEGIN UPDATE analysis_jobs SET body = NEW.body WHERE id = OLD.id AND work_type = 'audio_summary'; END;
CREATE TRIGGER summary_jobs_delete INSTEAD OF DELETE ON summary_jobs BEGIN DELETE FROM analysis_job_outputs WHERE job_id = OLD.id; DELETE FROM analysis_dependencies WHERE job_id = OLD.id OR dependency_id = OLD.id; DELETE FROM analysis_plan_jobs WHERE job_id = OLD.id; DELETE FROM analysis_jobs WHERE id = OLD.id AND work_type = 'audio_summary'; END;
CREATE VIEW visual_jobs AS SELECT sequence AS rowid, id, owner_id AS item_id, body FROM analysis_jobs WHERE work_type = 'visual';
CREATE TRIGGER visual_jobs_insert INSTEAD OF INSERT ON visual_jobs BEGIN INSERT INTO analysis_jobs(id, owner_id, work_type, body) VALUES(NEW.id, NEW.item_id, 'visual', NEW.body); END;
CREATE TRIGGER visual_jobs_update INSTEAD OF UPDATE ON visual_jobs BEGIN UPDATE analysis_jobs SET body = NEW.body WHERE id = OLD.id AND work_type = 'visual'; END;
CREATE TRIGGER visual_jobs_delete INSTEAD OF DELETE ON visual_jobs BEGIN DELETE FROM analysis_job_outputs WHERE job_id = OLD.id; DELETE FROM analysis_dependencies WHERE job_id = OLD.id OR dependency_id = OLD.id; DELETE FROM analysis_plan_jobs WHERE job_id = OLD.id; DELETE FROM analysis_jobs WHERE id = OLD.id AND work_type = 'visual'; END;
)sql";

// json_type yields NULL for an absent path, so the 'object' tests skip rows without a selection
// rather than giving them one. For example, `{"inference":{"model":"m"}}` in a summary gains
// `"speed":"standard"`, while a body with `"speed":"fast"` is unchanged. The plan update takes its
// array apart with json_each and builds it again. The json() calls make the elements and the
// supported speeds nest as JSON, since plain text would be stored as quoted strings. Sorting the
// key as an integer puts element 10 after element 2, and an empty array stays empty.
constexpr std::string_view kAddInferenceSpeed =
    R"sql(-- Every stored inference selection without a speed gets "standard", the only speed the first
-- release asked for. These are fixed history, independent of today's defaults, model lists and
-- prompts; json_insert never replaces a speed that is already there.
UPDATE ai_settings SET body = json_insert(body, '$.summary_inference.speed', 'standard') WHERE json_type(body, '$.summary_inference') = 'object';
UPDATE capture_items SET body = json_insert(body, '$.settings.translation_inference.speed', 'standard') WHERE json_type(body, '$.settings.translation_inference') = 'object';
UPDATE capture_items SET body = json_insert(body, '$.settings.summary_inference.speed', 'standard') WHERE json_type(body, '$.settings.summary_inference') = 'object';
UPDATE analysis_jobs SET body = json_insert(body, '$.job.inference.speed', 'standard') WHERE work_type IN ('audio_summary', 'visual') AND json_type(body, '$.job.inference') = 'object';
UPDATE summaries SET body = json_insert(body, '$.inference.speed', 'standard') WHERE json_type(body, '$.inference') = 'object';
UPDATE screen_results SET body = json_insert(body, '$.inference.speed', 'standard') WHERE json_type(body, '$.inference') = 'object';
-- Every plan job's executor offered only "standard"; the jobs keep their order.
UPDATE analysis_plans SET body = json_set(body, '$.jobs', json((SELECT json_group_array(json(updated_job)) FROM (SELECT json_insert(value, '$.executor.selection.speed', 'standard', '$.executor.model.supported_speeds', json('["standard"]')) AS updated_job FROM json_each(analysis_plans.body, '$.jobs') ORDER BY CAST(key AS INTEGER))))) WHERE json_type(body, '$.jobs') = 'array';
)sql";

// A recording and its capture item share one id, which is how the first statement finds the
// retention state. The right-hand sides of an UPDATE read the old row, so the `revision` column
// and the revision inside the snapshot stay equal: a recording at 4 ends with 5 in both. Capture
// items have no such column, so theirs is counted up from the body. json_extract returns NULL both
// for a missing error and for a JSON null, so COALESCE fills in the code in either case. Neither
// statement changes `media_retention`, the field both of them test.
constexpr std::string_view kReconcileDiscardedRecordings =
    R"sql(-- Recordings and capture items still marked unfinished although their media was already fenced
-- for removal ("removing" or "discarded") become failed with "media_recovery_discarded" unless
-- they already carry an error; their revision goes up by one. Retention decisions, completed
-- results, saved inputs and soft-deleted rows are left alone.
UPDATE recordings SET snapshot = json_set(snapshot, '$.state', 'Failed', '$.revision', revision + 1, '$.error', COALESCE(json_extract(snapshot, '$.error'), 'media_recovery_discarded')), revision = revision + 1 WHERE deleted = 0 AND json_extract(snapshot, '$.state') IN ('Recording', 'Finalizing', 'NeedsRecovery') AND EXISTS (SELECT 1 FROM capture_items AS c WHERE c.id = recordings.id AND c.deleted = 0 AND json_extract(c.body, '$.media_retention') IN ('removing', 'discarded'));
UPDATE capture_items SET body = json_set(body, '$.state', 'Failed', '$.revision', json_extract(body, '$.revision') + 1, '$.error', COALESCE(json_extract(body, '$.error'), 'media_recovery_discarded')) WHERE deleted = 0 AND json_extract(body, '$.media_retention') IN ('removing', 'discarded') AND json_extract(body, '$.state') IN ('Capturing', 'Finalizing', 'NeedsRecovery');
)sql";

// An item that the previous step turned into 'Failed' is counted up a second time here:
// 'Capturing' at revision 4 becomes 'Failed' at 5, then 'failed' at 6, whereas 'capturing' at 4
// goes straight to 'failed' at 5. The error set in the previous step survives, because COALESCE
// prefers what is already there. The target spelling 'failed' is not in the list of states, so
// rows that already have it keep their revision. Recordings are not touched and keep their
// 'Failed'.
constexpr std::string_view kNormalizeDiscardedCaptureStates =
    R"sql(-- Capture items write their states in snake case, whatever recordings do. This completes the
-- capture-side repair of the previous revision (whose registered text stays as it is) for both
-- spellings of the state names and for the "Failed" it wrote.
UPDATE capture_items SET body = json_set(body, '$.state', 'failed', '$.revision', json_extract(body, '$.revision') + 1, '$.error', COALESCE(json_extract(body, '$.error'), 'media_recovery_discarded')) WHERE deleted = 0 AND json_extract(body, '$.media_retention') IN ('removing', 'discarded') AND json_extract(body, '$.state') IN ('capturing', 'finalizing', 'needs_recovery', 'Capturing', 'Finalizing', 'NeedsRecovery', 'Failed');
)sql";

// `json_type(...) IS NULL` is true only when the member is absent; a member holding JSON null has
// the type 'null' and counts as present. That lets an explicit null mean "no translation" and be
// told apart from a body that never had the member. A visual job lacking `translation` gets both
// members set to null, and a plan job that already has a translation passes through the CASE
// unchanged. The options are wrapped in json() so that they are stored as an object and not as a
// string. This is the first step after the initial one to change the table structure.
constexpr std::string_view kTranslationPolicy =
    R"sql(-- Translation styles. Translation preferences shape future requests only: items with settings
-- but no translation options get the historical default options, existing visual jobs keep
-- their old route (no translation), and plan jobs without a translation snapshot say so
-- explicitly. Nothing is rebuilt from today's defaults.
CREATE TABLE `translation_styles` (`id` text NULL, `body` text NOT NULL, PRIMARY KEY (`id`));
UPDATE capture_items SET body = json_set(body, '$.settings.translation_options', json('{"style_id":"standard","wording":"natural","english_variant":"unspecified"}')) WHERE json_type(body, '$.settings') = 'object' AND json_type(body, '$.settings.translation_options') IS NULL;
UPDATE analysis_jobs SET body = json_set(body, '$.translation', json('null'), '$.translation_input', json('null')) WHERE work_type = 'visual' AND json_type(body, '$.translation') IS NULL;
UPDATE analysis_plans SET body = json_set(body, '$.jobs', json((SELECT json_group_array(json(CASE WHEN json_type(value, '$.translation') IS NULL THEN json_set(value, '$.translation', json('null')) ELSE value END)) FROM json_each(analysis_plans.body, '$.jobs')))) WHERE json_type(body, '$.jobs') = 'array';
)sql";

// Unlike the translation step before it, this one does not test whether the member exists:
// `summary` and `snapshot` are set to null even where a value is present. json_remove leaves a
// body without `nodes` as it is, so visual jobs of both shapes go through the same statement. The
// views created at the start read neither dropped table, so they need no change. Plans whose
// `jobs` is not an array are skipped, and in the others each element is rebuilt with the new
// member and wrapped in json() to remain an object.
constexpr std::string_view kCoreAnalysisUsecases =
    R"sql(-- Completed artifacts stay as history, but generated intermediate text is no longer reused:
-- the screen translation cache and the summary nodes go, visual jobs lose their nodes and get
-- an empty summary, historical summary jobs get an explicitly empty snapshot (keeping the
-- contract they were created with; nothing is inferred from today's catalogue or settings),
-- and every plan job gets an empty summary.
DROP TABLE screen_translation_cache;
DROP TABLE summary_nodes;
UPDATE analysis_jobs SET body = json_set(json_remove(body, '$.nodes'), '$.summary', json('null')) WHERE work_type = 'visual';
UPDATE analysis_jobs SET body = json_set(body, '$.snapshot', json('null')) WHERE work_type = 'audio_summary';
UPDATE analysis_plans SET body = json_set(body, '$.jobs', json((SELECT json_group_array(json(json_set(value, '$.summary', json('null')))) FROM json_each(analysis_plans.body, '$.jobs')))) WHERE json_type(body, '$.jobs') = 'array';
)sql";

// These tables follow the pattern of the initial schema: the record is JSON in `body`, the columns
// beside it serve lookups, and `owner_id` is a plain id without a foreign key, so removing an
// owner removes nothing else by itself. The unique index on attachment and page allows one row per
// page of an attachment; a second insert for the same pair fails. It also serves lookups by
// attachment, as that column comes first. SQLite accepts NULL in a text primary key, so a writer
// has to supply the id.
constexpr std::string_view kManualInput =
    R"sql(-- Manual inputs with their attachments, revisions, pages and results.
CREATE TABLE `manual_inputs` (`id` text NULL, `body` text NOT NULL, `deleted` integer NOT NULL DEFAULT 0, PRIMARY KEY (`id`));
CREATE TABLE `manual_attachments` (`id` text NULL, `owner_id` text NOT NULL, `body` text NOT NULL, PRIMARY KEY (`id`));
CREATE INDEX `manual_attachments_owner` ON `manual_attachments` (`owner_id`);
CREATE TABLE `manual_revisions` (`id` text NULL, `owner_id` text NOT NULL, `body` text NOT NULL, PRIMARY KEY (`id`));
CREATE INDEX `manual_revisions_owner` ON `manual_revisions` (`owner_id`);
CREATE TABLE `manual_pages` (`id` text NULL, `owner_id` text NOT NULL, `attachment_id` text NOT NULL, `page` integer NOT NULL, `body` text NOT NULL, PRIMARY KEY (`id`));
CREATE UNIQUE INDEX `manual_pages_source` ON `manual_pages` (`attachment_id`, `page`);
CREATE TABLE `manual_results` (`id` text NULL, `owner_id` text NOT NULL, `body` text NOT NULL, PRIMARY KEY (`id`));
CREATE INDEX `manual_results_owner` ON `manual_results` (`owner_id`);
)sql";

// SQLite accepts an added NOT NULL column only with a default that is not NULL. The default is
// itself a JSON object with both members present, so a reader can parse an old row just like a new
// one. Adding the column does not rewrite the existing rows: they take the default from the table
// definition until they are next written. The draft context therefore stands beside `body` and is
// not a member of it.
constexpr std::string_view kManualDraftContext =
    R"sql(-- Every manual input gets a draft context; existing rows get the empty one.
ALTER TABLE `manual_inputs` ADD COLUMN `draft_context` text NOT NULL DEFAULT '{"hint":"","additional_instruction":""}';
)sql";

// ALTER TABLE can add a generated column only as VIRTUAL, so the value is computed on reading and
// stored in the index alone. The CASE tests json_valid first because json_type raises an error on
// malformed text. A body `{"job":{"state":"Queued"}}` gives 'Queued', `{"state":"Running"}` gives
// 'Running', and text that is not JSON gives NULL. Revision 14 later replaces this column with a
// table, but its copy reads the states from here, so this step is still needed when a new database
// is built.
constexpr std::string_view kAnalysisJobState =
    R"sql(-- Every AI job's state as a column of its own, read from the body as the stores read it (the
-- body's `job` member when it has one, else the body itself) and kept in step with the body by
-- SQLite, indexed with the work type: the queue's counts and scans read the index instead of
-- parsing every body. A body that is not JSON has no state here and is left to the readers that
-- report it.
ALTER TABLE analysis_jobs ADD COLUMN state TEXT GENERATED ALWAYS AS (CASE WHEN json_valid(body) THEN CASE WHEN json_type(body, '$.job') IS NOT NULL THEN json_extract(body, '$.job.state') ELSE json_extract(body, '$.state') END END) VIRTUAL;
CREATE INDEX analysis_jobs_state ON analysis_jobs(state, work_type);
)sql";

// Both tables have composite primary keys that start with the other column: (plan_id, job_id) and
// (job_id, dependency_id). SQLite can search such a key by its leading column, which leaves a
// search by `job_id` in the first table or by `dependency_id` in the second without help. The
// delete triggers of the job views do both searches for each job they remove. The queue view of
// revision 18 also relies on the first index, since it looks up the plans of a job by `job_id`.
constexpr std::string_view kJobLinkIndexes =
    R"sql(-- The links between jobs and plans, and between jobs and what they wait for, looked up from the
-- job's side: whether a job belongs to a plan, and which jobs wait for one being removed. Without
-- these each lookup reads the whole table, and a pass over many jobs reads it once per job.
CREATE INDEX analysis_plan_jobs_job ON analysis_plan_jobs(job_id);
CREATE INDEX analysis_dependencies_dependency ON analysis_dependencies(dependency_id);
)sql";

// SQLite uses a partial index only when the query's own WHERE implies the index's condition, so
// readers have to repeat these conditions in matching form. `state IS NULL` is spelled out because
// NULL NOT IN (...) is not true and would leave unreadable jobs out. Any state other than
// 'Cancelled' and 'Succeeded' keeps a job in the index. For capture items, ELSE 1 keeps bodies
// that are not JSON, and IS NOT 'text' catches a missing id, which `<>` would not. A live item
// with a text id, null parent, null media error and state 'completed' is left out.
constexpr std::string_view kOpenRecoveryIndexes =
    R"sql(-- What the open looks for, found through indexes instead of by reading every row: the AI jobs
-- of one work type that are not over, with their states, owners and ids (a job of the recovery
-- is then checked against its owner, its plan and the newer jobs of its owner without reading
-- its row; a job leaves the index when it ends, so a library of finished work keeps it small),
-- the deleted recordings and capture items left to purge, and the live capture items the open
-- reads (linked to a parent, with a media error, still capturing or finalizing, or with a body
-- that is not a readable item).
CREATE INDEX analysis_jobs_open ON analysis_jobs(work_type, state, owner_id, id) WHERE state IS NULL OR state NOT IN ('Cancelled','Succeeded');
CREATE INDEX recordings_deleted ON recordings(id) WHERE deleted=1;
CREATE INDEX capture_items_deleted ON capture_items(id) WHERE deleted=1;
CREATE INDEX capture_items_open ON capture_items(id) WHERE deleted=0 AND CASE WHEN json_valid(body) THEN json_type(body)<>'object' OR json_type(body,'$.id') IS NOT 'text' OR json_type(body,'$.parent_id')<>'null' OR json_type(body,'$.media_error')<>'null' OR json_type(body,'$.state')<>'text' OR json_extract(body,'$.state') IN ('capturing','finalizing') ELSE 1 END;
)sql";

// The index holds ids alone, and SQLite tests the condition again on each write of a row, so an
// item enters or leaves as its body changes. An item with `"parent_id":null` and
// `"media_retention":"removing"` is in; it drops out once the retention becomes 'discarded' or the
// row is marked deleted. A missing parent counts like a null one, as json_extract returns NULL for
// both. CASE guards json_extract, which raises an error on malformed text. ELSE 0 is the opposite
// choice to `capture_items_open`, which does list unreadable bodies.
constexpr std::string_view kMediaRemovalIndex =
    R"sql(-- The top-level live items whose media are to be removed (a discard pending or under way),
-- found by the capture work loop's first pass through an index instead of by reading every item's
-- body. A body that is not JSON names no removal.
CREATE INDEX capture_items_removals ON capture_items(id) WHERE deleted=0 AND CASE WHEN json_valid(body) THEN json_extract(body,'$.parent_id') IS NULL AND json_extract(body,'$.media_retention') IN ('discard_pending','removing') ELSE 0 END;
)sql";

// This has the same form as the removal index, with one retention value in place of two. As an
// item has a single `media_retention`, it can be in this index or in `capture_items_removals`, but
// not in both. Recording the answer rewrites the body, which takes the item out in the same
// statement without extra bookkeeping. A child item, one with a parent id, is not listed even if
// its own retention is 'awaiting_decision'. A query has to carry the whole condition, CASE
// included, for SQLite to choose this index.
constexpr std::string_view kUndecidedCapturesIndex =
    R"sql(-- The top-level live items awaiting the user's keep-or-discard answer, which a quit asks about,
-- found through an index instead of by reading every item's body. A body that is not JSON awaits
-- no answer.
CREATE INDEX capture_items_undecided ON capture_items(id) WHERE deleted=0 AND CASE WHEN json_valid(body) THEN json_extract(body,'$.parent_id') IS NULL AND json_extract(body,'$.media_retention')='awaiting_decision' ELSE 0 END;
)sql";

// The order matters: the states are copied while the generated column still exists, and both
// indexes that use it go before the column, since SQLite refuses to drop an indexed one. Dropping
// the view also drops its triggers, so all three are created again. A writer that changes a state
// without the body must set `body_behind` to 1. If the row then says 'Cancelled' and the body
// 'Queued', `summary_jobs` returns a body with 'Cancelled', and saving that body sets the mark
// back to 0. The other two views return the stored body as it is.
constexpr std::string_view kJobStatesTable =
    R"sql(-- Every AI job's state moves out of its body into a narrow table of its own, one row per job
-- keyed by the job's sequence, and that row is the job's state from now on: a settlement of
-- thousands of jobs at once (the open cancelling the jobs newer ones superseded) writes these
-- small rows, not every job's record. Triggers keep the table in step with the jobs: a new job
-- and every rewritten body set the state the body names (a whole body is written with the state
-- its writer read, so it is the job's state again), a removed job takes its row along.
-- `body_behind` is 1 while the state was written without the body, whose state is then an older
-- one; the summary jobs' view puts the row's state into the body it returns. A body that is not
-- JSON has no state here, as before, and its row is still listed for the readers that report it.
-- Only the jobs not over are indexed by state: the readers by state look for those, a settled job
-- is found by its sequence, and settling thousands at once updates that one index alone.
CREATE TABLE analysis_job_states (sequence INTEGER PRIMARY KEY, work_type TEXT NOT NULL, owner_id TEXT NOT NULL, state TEXT, body_behind INTEGER NOT NULL DEFAULT 0);
INSERT INTO analysis_job_states(sequence, work_type, owner_id, state) SELECT sequence, work_type, owner_id, state FROM analysis_jobs;
DROP INDEX analysis_jobs_open;
DROP INDEX analysis_jobs_state;
ALTER TABLE analysis_jobs DROP COLUMN state;
CREATE INDEX analysis_job_states_open ON analysis_job_states(work_type, state, owner_id) WHERE state IS NULL OR state NOT IN ('Cancelled','Succeeded');
CREATE TRIGGER analysis_job_states_insert AFTER INSERT ON analysis_jobs BEGIN INSERT INTO analysis_job_states(sequence, work_type, owner_id, state) VALUES(NEW.sequence, NEW.work_type, NEW.owner_id, CASE WHEN json_valid(NEW.body) THEN CASE WHEN json_type(NEW.body, '$.job') IS NOT NULL THEN json_extract(NEW.body, '$.job.state') ELSE json_extract(NEW.body, '$.state') END END); END;
CREATE TRIGGER analysis_job_states_update AFTER UPDATE OF body ON analysis_jobs BEGIN UPDATE analysis_job_states SET state = CASE WHEN json_valid(NEW.body) THEN CASE WHEN json_type(NEW.body, '$.job') IS NOT NULL THEN json_extract(NEW.body, '$.job.state') ELSE json_extract(NEW.body, '$.state') END END, body_behind = 0 WHERE sequence = NEW.sequence; END;
CREATE TRIGGER analysis_job_states_delete AFTER DELETE ON analysis_jobs BEGIN DELETE FROM analysis_job_states WHERE sequence = OLD.sequence; END;
DROP VIEW summary_jobs;
CREATE VIEW summary_jobs AS SELECT j.sequence AS rowid, j.id, j.owner_id AS recording_id, CASE WHEN s.body_behind THEN json_set(j.body, '$.job.state', s.state) ELSE j.body END AS body FROM analysis_jobs j LEFT JOIN analysis_job_states s ON s.sequence = j.sequence WHERE j.work_type = 'audio_summary';
CREATE TRIGGER summary_jobs_insert INSTEAD OF INSERT ON summary_jobs BEGIN INSERT INTO analysis_jobs(id, owner_id, work_type, body) VALUES(NEW.id, NEW.recording_id, 'audio_summary', NEW.body); END;
CREATE TRIGGER summary_jobs_update INSTEAD OF UPDATE ON summary_jobs BEGIN UPDATE analysis_jobs SET body = NEW.body WHERE id = OLD.id AND work_type = 'audio_summary'; END;
CREATE TRIGGER summary_jobs_delete INSTEAD OF DELETE ON summary_jobs BEGIN DELETE FROM analysis_job_outputs WHERE job_id = OLD.id; DELETE FROM analysis_dependencies WHERE job_id = OLD.id OR dependency_id = OLD.id; DELETE FROM analysis_plan_jobs WHERE job_id = OLD.id; DELETE FROM analysis_jobs WHERE id = OLD.id AND work_type = 'audio_summary'; END;
)sql";

// `sequence` is the creation order, so walking this index backwards gives the newest settled
// visual jobs first without a sort. A row with a NULL state is not in it, because NULL NOT IN
// (...) is not true; such rows are found through `analysis_job_states_open`. The two conditions
// are not exact opposites: a visual job in a state such as 'Failed' is in both indexes, while one
// in 'Succeeded' is in this one alone. A query has to name the work type and the excluded states
// for SQLite to use it.
constexpr std::string_view kSettledVisualJobsIndex =
    R"sql(-- The newest visual jobs that are over, which the AI overview lists at every start, found
-- through an index in the order it lists them instead of by reading every job's state: a library
-- of many settled summary jobs and no visual job read them all. Only visual jobs are indexed, so
-- that settling thousands of summary jobs at once (the open's cancellation of the superseded
-- ones) adds nothing to it.
CREATE INDEX analysis_job_states_settled_visual ON analysis_job_states(sequence) WHERE work_type='visual' AND state NOT IN ('Queued','Running','Cancelling');
)sql";

// json_extract turns JSON false into 0, so a plan with `"live":false` is in the first index and
// one with `"live":true` is in neither. A readable plan without the member is in neither as well,
// because NULL = 0 is not true. A body that is not JSON falls to ELSE 0 in the first index and is
// listed in the second, so a plan is never in both. Revision 18 decides whether a plan can wait
// with the same CASE expression; the two need to agree on what "not live" means.
constexpr std::string_view kWaitingPlanIndexes =
    R"sql(-- The plans that can wait in the shared AI queue (those not live), and the plans whose body is
-- not JSON, each in an index of its own: the full count of the queue finds a queued job's plan
-- there instead of parsing the plan's body once for every queued job of it.
CREATE INDEX analysis_plans_not_live ON analysis_plans(id) WHERE CASE WHEN json_valid(body) THEN json_extract(body,'$.live')=0 ELSE 0 END;
CREATE INDEX analysis_plans_unreadable ON analysis_plans(id) WHERE NOT json_valid(body);
)sql";

// A row enters this index when `deleted` is set to 1 and leaves it when the row is purged or the
// flag is cleared, so its size follows the pending purges. The condition has the same form as
// those of `recordings_deleted` and `capture_items_deleted`, and a query has to ask for
// `deleted=1` to benefit from it.
constexpr std::string_view kDeletedInputsIndex =
    R"sql(-- The inputs deleted and not yet purged, which every pass of the manual jobs looks for, found
-- through an index instead of by reading every input: a pass no longer grows with the library.
CREATE INDEX manual_inputs_deleted ON manual_inputs(id) WHERE deleted=1;
)sql";

// `alone` = 1 implies `plans` = 0, so a count that adds jobs alone to waiting plans does not take
// a job twice. A job in two waiting plans has `plans` = 2 and a NULL `plan_id`, so readers need
// another way to name its plans. Being the latest job is relative, so an insert also refreshes the
// one before it: if summary job 5 stands alone and job 9 arrives for the same recording, 5 drops
// to 0 and 9 may become 1. Deleting 9 refreshes 5. Body changes matter for visual jobs alone, as
// `manual` is read from there.
constexpr std::string_view kQueuePlaces =
    R"sql(-- Whether an AI job takes a place of its own in the shared queue while it is queued, and the
-- plans that can wait in the queue it belongs to, kept in the job's state row beside its state:
-- the full count of the queue reads indexes of those rows instead of looking up, for every queued
-- job, its newer jobs, its plans, their bodies and its recording. A job takes a place alone when
-- it is a manual screen-image job in no plan that can wait (not live, body JSON), or a
-- recording's latest transcription or summary in no plan at all whose recording is not deleted.
-- `plans` counts the plans that can wait the job is in, and `plan_id` names it when it is one.
-- The state is no part of these facts, so that settling thousands of jobs at once still writes
-- their states alone. Triggers keep the facts in step with every write that changes them (a job
-- added, removed or rewritten, a plan's members, a plan's body, a recording added, removed or
-- deleted), and every trigger reads them from `analysis_job_queue_places`: one definition. A new
-- job's facts are set when its state row comes, whichever trigger of its insert runs first.
-- The indexes test the facts before the state, so that settling jobs that take no place (the
-- thousands a first open cancels) costs no more than before.
ALTER TABLE analysis_job_states ADD COLUMN alone INTEGER NOT NULL DEFAULT 0;
ALTER TABLE analysis_job_states ADD COLUMN plans INTEGER NOT NULL DEFAULT 0;
ALTER TABLE analysis_job_states ADD COLUMN plan_id TEXT;
CREATE VIEW analysis_job_queue_places AS SELECT sequence, CASE WHEN work_type = 'visual' THEN CASE WHEN manual AND plans = 0 THEN 1 ELSE 0 END WHEN work_type IN ('transcription', 'audio_summary') THEN CASE WHEN NOT EXISTS(SELECT 1 FROM analysis_jobs n WHERE n.owner_id = f.owner_id AND n.work_type = f.work_type AND n.sequence > f.sequence) AND NOT EXISTS(SELECT 1 FROM analysis_plan_jobs a WHERE a.job_id = f.id) AND EXISTS(SELECT 1 FROM recordings r WHERE r.id = f.owner_id AND r.deleted = 0) THEN 1 ELSE 0 END ELSE 0 END AS alone, plans, CASE WHEN plans = 1 THEN (SELECT w.plan_id FROM analysis_plan_jobs w JOIN analysis_plans p ON p.id = w.plan_id WHERE w.job_id = f.id AND CASE WHEN json_valid(p.body) THEN json_extract(p.body, '$.live') = 0 ELSE 0 END) END AS plan_id FROM (SELECT j.sequence, j.id, j.owner_id, j.work_type, CASE WHEN j.work_type = 'visual' AND json_valid(j.body) THEN json_extract(j.body, '$.manual') = 1 ELSE 0 END AS manual, (SELECT COUNT(*) FROM analysis_plan_jobs w JOIN analysis_plans p ON p.id = w.plan_id WHERE w.job_id = j.id AND CASE WHEN json_valid(p.body) THEN json_extract(p.body, '$.live') = 0 ELSE 0 END) AS plans FROM analysis_jobs j) f;
UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence;
CREATE TRIGGER analysis_job_queue_state_insert AFTER INSERT ON analysis_job_states BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (NEW.sequence, (SELECT MAX(sequence) FROM analysis_jobs WHERE owner_id = NEW.owner_id AND work_type = NEW.work_type AND sequence < NEW.sequence)); END;
CREATE TRIGGER analysis_job_queue_job_delete AFTER DELETE ON analysis_jobs WHEN OLD.work_type IN ('transcription', 'audio_summary') BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence = (SELECT MAX(sequence) FROM analysis_jobs WHERE owner_id = OLD.owner_id AND work_type = OLD.work_type); END;
CREATE TRIGGER analysis_job_queue_job_update AFTER UPDATE OF body ON analysis_jobs WHEN NEW.work_type = 'visual' BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence = NEW.sequence; END;
CREATE TRIGGER analysis_job_queue_member_insert AFTER INSERT ON analysis_plan_jobs BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (SELECT sequence FROM analysis_jobs WHERE id = NEW.job_id); END;
CREATE TRIGGER analysis_job_queue_member_delete AFTER DELETE ON analysis_plan_jobs BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (SELECT sequence FROM analysis_jobs WHERE id = OLD.job_id); END;
CREATE TRIGGER analysis_job_queue_member_update AFTER UPDATE ON analysis_plan_jobs BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (SELECT sequence FROM analysis_jobs WHERE id IN (OLD.job_id, NEW.job_id)); END;
CREATE TRIGGER analysis_job_queue_plan_insert AFTER INSERT ON analysis_plans BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (SELECT j.sequence FROM analysis_plan_jobs w JOIN analysis_jobs j ON j.id = w.job_id WHERE w.plan_id = NEW.id); END;
CREATE TRIGGER analysis_job_queue_plan_delete AFTER DELETE ON analysis_plans BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (SELECT j.sequence FROM analysis_plan_jobs w JOIN analysis_jobs j ON j.id = w.job_id WHERE w.plan_id = OLD.id); END;
CREATE TRIGGER analysis_job_queue_plan_update AFTER UPDATE OF id, body ON analysis_plans BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (SELECT j.sequence FROM analysis_plan_jobs w JOIN analysis_jobs j ON j.id = w.job_id WHERE w.plan_id IN (OLD.id, NEW.id)); END;
CREATE TRIGGER analysis_job_queue_recording_insert AFTER INSERT ON recordings BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (SELECT MAX(sequence) FROM analysis_jobs WHERE owner_id = NEW.id AND work_type IN ('transcription', 'audio_summary') GROUP BY work_type); END;
CREATE TRIGGER analysis_job_queue_recording_delete AFTER DELETE ON recordings BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (SELECT MAX(sequence) FROM analysis_jobs WHERE owner_id = OLD.id AND work_type IN ('transcription', 'audio_summary') GROUP BY work_type); END;
CREATE TRIGGER analysis_job_queue_recording_update AFTER UPDATE OF id, deleted ON recordings WHEN OLD.id IS NOT NEW.id OR OLD.deleted IS NOT NEW.deleted BEGIN UPDATE analysis_job_states SET alone = f.alone, plans = f.plans, plan_id = f.plan_id FROM analysis_job_queue_places f WHERE f.sequence = analysis_job_states.sequence AND analysis_job_states.sequence IN (SELECT MAX(sequence) FROM analysis_jobs WHERE owner_id IN (OLD.id, NEW.id) AND work_type IN ('transcription', 'audio_summary') GROUP BY owner_id, work_type); END;
CREATE INDEX analysis_job_states_queued_alone ON analysis_job_states(work_type, state, alone) WHERE alone = 1 AND state = 'Queued';
CREATE INDEX analysis_job_states_waiting_plan ON analysis_job_states(plan_id, state, plans) WHERE plans > 0 AND state IN ('Queued', 'WaitingForRecording', 'CatchingUp');
CREATE INDEX analysis_job_states_running_plan ON analysis_job_states(plan_id, state, plans) WHERE plans > 0 AND state IN ('Running', 'Cancelling');
)sql";

// Existing rows are filled before the triggers take over. SQLite cannot alter a trigger, so the
// two from revision 14 are dropped and created again with the time added; the delete trigger
// stays. The test for the time stands in the backfill and in both triggers and must be the same in
// each. For row 'a', a body with id 'a' and `"created_at_ms":1700` gives 1700, while id 'b', -1 or
// 1.5 gives NULL. The kind triggers write `checked_kind` and fire on `body`, so they do not set
// themselves off again.
constexpr std::string_view kJobOverviewColumns =
    R"sql(-- The AI overview sorts every recording's latest jobs by their state and creation time and
-- names each owner's source class by its capture item's kind; it read all of that out of every
-- job's and every item's JSON. Each job's creation time is now kept beside its state and each
-- item's kind in a column of its own, written by triggers from the body in the same statement as
-- the body, so that no writer can leave them behind. Each is NULL where the body has not the
-- shape its readers expect (not JSON, a job naming another id than its row's, a time that is not
-- a whole number, an item whose title or kind is not text): the overview then reads that body
-- itself, as it always did. The owners' index of the jobs holds each job's id too, and an index
-- holds each item's kind with whether it was deleted: the overview's read of every recording
-- walks indexes alone, not the pages of every job's and every item's body.
ALTER TABLE analysis_job_states ADD COLUMN created_at_ms INTEGER;
UPDATE analysis_job_states SET created_at_ms = (SELECT CASE WHEN json_valid(j.body) THEN CASE WHEN json_type(j.body, '$.job') IS NOT NULL THEN CASE WHEN json_type(j.body, '$.job.created_at_ms') = 'integer' AND json_extract(j.body, '$.job.created_at_ms') >= 0 AND json_extract(j.body, '$.job.id') IS j.id THEN json_extract(j.body, '$.job.created_at_ms') END ELSE CASE WHEN json_type(j.body, '$.created_at_ms') = 'integer' AND json_extract(j.body, '$.created_at_ms') >= 0 AND json_extract(j.body, '$.id') IS j.id THEN json_extract(j.body, '$.created_at_ms') END END END FROM analysis_jobs j WHERE j.sequence = analysis_job_states.sequence);
DROP TRIGGER analysis_job_states_insert;
DROP TRIGGER analysis_job_states_update;
CREATE TRIGGER analysis_job_states_insert AFTER INSERT ON analysis_jobs BEGIN INSERT INTO analysis_job_states(sequence, work_type, owner_id, state, created_at_ms) VALUES(NEW.sequence, NEW.work_type, NEW.owner_id, CASE WHEN json_valid(NEW.body) THEN CASE WHEN json_type(NEW.body, '$.job') IS NOT NULL THEN json_extract(NEW.body, '$.job.state') ELSE json_extract(NEW.body, '$.state') END END, CASE WHEN json_valid(NEW.body) THEN CASE WHEN json_type(NEW.body, '$.job') IS NOT NULL THEN CASE WHEN json_type(NEW.body, '$.job.created_at_ms') = 'integer' AND json_extract(NEW.body, '$.job.created_at_ms') >= 0 AND json_extract(NEW.body, '$.job.id') IS NEW.id THEN json_extract(NEW.body, '$.job.created_at_ms') END ELSE CASE WHEN json_type(NEW.body, '$.created_at_ms') = 'integer' AND json_extract(NEW.body, '$.created_at_ms') >= 0 AND json_extract(NEW.body, '$.id') IS NEW.id THEN json_extract(NEW.body, '$.created_at_ms') END END END); END;
CREATE TRIGGER analysis_job_states_update AFTER UPDATE OF body ON analysis_jobs BEGIN UPDATE analysis_job_states SET state = CASE WHEN json_valid(NEW.body) THEN CASE WHEN json_type(NEW.body, '$.job') IS NOT NULL THEN json_extract(NEW.body, '$.job.state') ELSE json_extract(NEW.body, '$.state') END END, created_at_ms = CASE WHEN json_valid(NEW.body) THEN CASE WHEN json_type(NEW.body, '$.job') IS NOT NULL THEN CASE WHEN json_type(NEW.body, '$.job.created_at_ms') = 'integer' AND json_extract(NEW.body, '$.job.created_at_ms') >= 0 AND json_extract(NEW.body, '$.job.id') IS NEW.id THEN json_extract(NEW.body, '$.job.created_at_ms') END ELSE CASE WHEN json_type(NEW.body, '$.created_at_ms') = 'integer' AND json_extract(NEW.body, '$.created_at_ms') >= 0 AND json_extract(NEW.body, '$.id') IS NEW.id THEN json_extract(NEW.body, '$.created_at_ms') END END END, body_behind = 0 WHERE sequence = NEW.sequence; END;
ALTER TABLE capture_items ADD COLUMN checked_kind TEXT;
UPDATE capture_items SET checked_kind = CASE WHEN json_valid(body) AND json_type(body, '$.title') = 'text' AND json_type(body, '$.kind') = 'text' THEN json_extract(body, '$.kind') END;
CREATE TRIGGER capture_items_kind_insert AFTER INSERT ON capture_items BEGIN UPDATE capture_items SET checked_kind = CASE WHEN json_valid(NEW.body) AND json_type(NEW.body, '$.title') = 'text' AND json_type(NEW.body, '$.kind') = 'text' THEN json_extract(NEW.body, '$.kind') END WHERE rowid = NEW.rowid; END;
CREATE TRIGGER capture_items_kind_update AFTER UPDATE OF body ON capture_items BEGIN UPDATE capture_items SET checked_kind = CASE WHEN json_valid(NEW.body) AND json_type(NEW.body, '$.title') = 'text' AND json_type(NEW.body, '$.kind') = 'text' THEN json_extract(NEW.body, '$.kind') END WHERE rowid = NEW.rowid; END;
DROP INDEX analysis_jobs_owner;
CREATE INDEX analysis_jobs_owner ON analysis_jobs(owner_id, work_type, sequence, id);
CREATE INDEX capture_items_kinds ON capture_items(id, deleted, checked_kind);
)sql";

// The casts to BLOB make positions count bytes. In `{"id":"a1","kind":"audio"` the prefix takes
// bytes 1 to 7 and the separator `","kind":"` starts at 10, so the id is the 10 - 8 = 2 bytes from
// 8, and the kind starts at 10 + 10 = 20. The compared lengths 6, 9 and 7 include the closing
// quote, so `audiox` does not pass for `audio`. A query must spell the same expression to use the
// index, and a new kind gives NULL here until a later migration replaces it.
constexpr std::string_view kListingKinds =
    R"sql(-- A page of the list of some kinds of capture item walked every row newer than its items and
-- read each one's body to learn its kind: the screen section's first page behind ten thousand
-- recordings copied out ten thousand bodies. An index now holds each item's kind as its writer
-- spells every body (`{"id":"...","kind":"..."` within the first 128 bytes, with neither text
-- escaped, the kind a name this build knows), worked out by SQLite from the body's bytes as the
-- listing looks at them, beside whether the item was deleted, in row order within each: a page
-- walks only the live items of the kinds it asks for. The kind is NULL for a body spelt any other
-- way, whatever the row holds: a page walks those too and looks at their bodies as before, so
-- that a damaged or odd row is listed or reported as it always was. An index of an expression,
-- not a column: the table's other queries are planned as they were.
CREATE INDEX capture_items_listing ON capture_items((CASE WHEN substr(CAST(body AS BLOB), 1, 7) = CAST('{"id":"' AS BLOB) AND instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) > 7 AND instr(substr(CAST(body AS BLOB), 8, instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) - 8), CAST('"' AS BLOB)) = 0 AND instr(substr(CAST(body AS BLOB), 8, instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) - 8), CAST('\' AS BLOB)) = 0 THEN CASE WHEN substr(CAST(body AS BLOB), instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) + 10, 6) = CAST('audio"' AS BLOB) THEN 'audio' WHEN substr(CAST(body AS BLOB), instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) + 10, 9) = CAST('snapshot"' AS BLOB) THEN 'snapshot' WHEN substr(CAST(body AS BLOB), instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) + 10, 7) = CAST('screen"' AS BLOB) THEN 'screen' END END), deleted);
)sql";

// Structure fingerprint shared by revisions 1 to 4. Revisions 2, 3 and 4 only update rows and
// create, alter or drop nothing, so the structure after each is still that of the initial schema.
// From revision 5 on, each entry changes the structure and has a fingerprint of its own. A future
// step that only rewrites rows would repeat the fingerprint of the entry before it.
constexpr std::string_view kSchemaRevision1 =
    "bc56e5074151b9576a50188671fe1b42bfd637c1f02b033f9cd0f2c675791e6c";

// Entries stand in the order they are applied, and each revision is its position plus one:
// `kCatalogue[4]` is revision 5. A new step goes at the end with the next number, the same number
// padded to six digits in its id, the hash of its text and the fingerprint of the resulting
// structure. The hashed bytes start with the `--` right after the opening `R"sql(` and include the
// line break before the closing `)sql"`. C++ comments outside the literals are not part of any
// text and may change freely. The array's size is deduced from the entries, so no count needs
// updating.
constexpr std::array kCatalogue = {
    Migration{1, "000001_initial",
              "170d2e880b0c9840c12af76697d5cdcc4f30bab846b339d37100e98d2c3ee12f", kInitial,
              kSchemaRevision1},
    Migration{2, "000002_add_inference_speed",
              "42c06fd534291c260fff808c5b7c381c0b1fcbf80c9b48fb0c952a73b80d8936",
              kAddInferenceSpeed, kSchemaRevision1},
    Migration{3, "000003_reconcile_discarded_recordings",
              "ec6eed539d8be487c9892c9a9d83db9f61d376924d9f58cbdecb80b4a8006dfc",
              kReconcileDiscardedRecordings, kSchemaRevision1},
    Migration{4, "000004_normalize_discarded_capture_states",
              "f0e4b2a487976ad268e3d61a81a9c84f41a750764367a96ae1a5edbbd9b53937",
              kNormalizeDiscardedCaptureStates, kSchemaRevision1},
    Migration{5, "000005_translation_policy",
              "75c483945b882cd3d6e86f9df5d3c8464c21d9e936c0174496911a86ec0ddef1",
              kTranslationPolicy,
              "22532fe8235b70bf0d155abfcbe633303d1dc61fcaf5934b701defd62224ed3f"},
    Migration{6, "000006_core_analysis_usecases",
              "78183629415751d0783c1330e60178eb19f718bf9d2afc5442556ed937a6c823",
              kCoreAnalysisUsecases,
              "0f51bf45491264dcc71881c782764b0b707fac65fe2e6117f9ae8185e29071ce"},
    Migration{7, "000007_manual_input",
              "71b76071bfe4d308313c2cab43b470540ebd9fc783bdd74128fb142ff9339ea5", kManualInput,
              "f93673269aa20098d8e45ddff16400608591b56ce6c11138175d153c4532ae2f"},
    Migration{8, "000008_manual_draft_context",
              "08dc71db4e69cf00ac70296fe3e8e77711a34fea03f6a697f7641da26435d5b4",
              kManualDraftContext,
              "72bf46a60aa6de480563d3dde7aa1bbd09cc5f5d7df613fc5c59d774ad9dd567"},
    Migration{9, "000009_analysis_job_state",
              "d3967673c2f2de4fbac3752eed2721251d21ebe63515b8479df5f665a36cd6dc",
              kAnalysisJobState,
              "f6916cf0e82131f492708056327b395a58faec756d2a53e33ed27402968ef9a4"},
    Migration{10, "000010_job_link_indexes",
              "eec0f092a0d238e349a2dc4df86eaa33d716af834c67d764e2e2d42da4b95cf0",
              kJobLinkIndexes,
              "721a7d5341690320da1f7cd091f6703f7e4ec3edb05aad7779c21baa773190ad"},
    Migration{11, "000011_open_recovery_indexes",
              "75d97f9643483ed8c1677aeb7a3a14b8f876d54e89001b39af45b1665023ebe3",
              kOpenRecoveryIndexes,
              "f82c5142dfb2fd45c13ebf9577a4e44040fc2ca70e688b64044279b178516bed"},
    Migration{12, "000012_media_removal_index",
              "e5d11d56e803a3a7e85aeb38851d380cc247ccd2fdc01787c5c822528e2558c3",
              kMediaRemovalIndex,
              "fd16dc3a29672839e6460e79c6ce47109a4b175298ca31bf68f906816b9f7801"},
    Migration{13, "000013_undecided_captures_index",
              "6d98b7475b6beb6b6c226d42f3bb14c4fea026836d4c1f1e12c979afb16a3fd6",
              kUndecidedCapturesIndex,
              "823f6afa1504f27558e6866744731f7f88cface8afc88ca4005adcb09c83d8f5"},
    Migration{14, "000014_job_states_table",
              "79415f23a25a90e2b04686f4b1fbb306dfa28faf36de905512b056d176b3999e", kJobStatesTable,
              "b01320e8931c8f588f5754d680640c8e75ea3843e1e1e49cad8ee3af5966ecf1"},
    Migration{15, "000015_settled_visual_jobs_index",
              "aaa763da13db1f90b48e5fae20569bbbed5bb0343d55cb93f378f7ea209bb800",
              kSettledVisualJobsIndex,
              "49c98f54b3244b7e1bf2beb311850ff43726926f3f8cb11f8e90e41648976826"},
    Migration{16, "000016_waiting_plan_indexes",
              "0568655ab7fbe16d8ee63bbec89c3029099f09c26fca232f4a2b608075c8b6b5",
              kWaitingPlanIndexes,
              "362b959e133e12078efd278ae48fe6509768093d43ba62ea19f63b767c7d6114"},
    Migration{17, "000017_deleted_inputs_index",
              "8a3af06e9fb4fcba9265171a92b4c3e26f58f309b8fa4590ff5e7effc9a62f1a",
              kDeletedInputsIndex,
              "b92a273efaabfbcdf25f13567447a4a8030118d8a545a46e30a03993f0b2dfeb"},
    Migration{18, "000018_queue_places",
              "292717568eef1f5b2653289e5ba8c25870e24ed0bf80fefb1941409de834062a",
              kQueuePlaces,
              "8baeb7bbce75ff8ed24faea5f7b8e35b1c38b772f85e9538e1b2c1a9cd89c06f"},
    Migration{19, "000019_job_overview_columns",
              "3bc2c2725e95a3c3647417b3fdf4a0336f90992387e5e3b480db9b209a730319",
              kJobOverviewColumns,
              "3fa4c017bf091ef5a52f7b6e60629582aff4d49627201b5644e2bea1eb2c2589"},
    Migration{20, "000020_listing_kinds",
              "709e79cd1afcff105d2ce0ab61cdcf2dfaf762ecdd842ae6a4c0591a1d5f5015",
              kListingKinds,
              "b14bc6270c4b49d228cac5dd459677ffcaabd96e04845d988e034d6af0133ac9"},
};

}  // namespace

// Returns a view of the constant array without copying it. The array and the literals its entries
// point to live as long as the program, so a caller may keep the span or any text taken from it,
// and concurrent reads need no lock. The last element, revision 20, is the newest step. Nothing is
// hashed or compared here: the entries are handed out as written, and checking the texts against
// their registered SHA-256 is left to the caller.
std::span<const Migration> migrations() { return kCatalogue; }

}  // namespace pellix::database
