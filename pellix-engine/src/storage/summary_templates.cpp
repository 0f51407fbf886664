/*
 * Serves summary templates from two sources: a constant table compiled into the engine and the
 * rows of `summary_templates`, whose `body` column holds each record as text. Lookups by id try
 * the constants first, and saving or deleting refuses their ids before touching the database, so a
 * stored row never stands in for a built-in. A save runs validation, then the lookup for an
 * existing id, then one upsert. A deletion also repairs the settings that named the template, as
 * one transaction.
 */
#include "storage/summary_templates.h"

#include <array>

#include "core/text/utf8.h"
#include "database/sqlite.h"
#include "records/transcription_records.h"
#include "runtime/uuid.h"

namespace pellix::analysis::store {
namespace {

using engine::EngineError;

// The views point at string literals, which lets the whole table be constexpr. The prompt stays
// out of the record made from an entry; `template_prompt` hands it over beside the record.
struct Builtin {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view prompt;
};

// The order here is the order callers list them in. An entry with the id `kGeneralTemplateId` must
// remain, because `delete_template` writes that id into settings rows.
constexpr std::array<Builtin, 3> kBuiltins{{
    {"general", "汎用", "概要と主要なポイントを整理します",
     "Summarize the material with an overview and its main points, using Markdown."},
    {"meeting", "会議", "議題・決定事項・未決事項・明示されたアクションを整理します",
     "Organize the material into agenda, key points, decisions, unresolved issues, and "
     "explicitly stated actions. Include an owner or deadline only if explicitly stated. Omit "
     "empty sections. Use Markdown."},
    {"speech", "スピーチ", "主題・論旨の流れ・主要な主張・結論を整理します",
     "Summarize the main theme, flow of reasoning, major claims, and conclusion, using "
     "Markdown."},
}};

constexpr std::string_view kListSql = "SELECT body FROM summary_templates ORDER BY rowid";
constexpr std::string_view kLoadSql = "SELECT body FROM summary_templates WHERE id=?1";
// The conflict branch updates the row in place, so it keeps its rowid and an edited template keeps
// its position in `kListSql`. A replace would delete and reinsert the row, moving it to the end.
constexpr std::string_view kSaveSql =
    "INSERT INTO summary_templates(id,body) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET "
    "body=excluded.body";
constexpr std::string_view kDeleteSql = "DELETE FROM summary_templates WHERE id=?1";
// The chosen template sits inside the serialized body, so every row is read and the matching is
// done in code.
constexpr std::string_view kTemplateSettingsSql = "SELECT id,body FROM ai_settings";
constexpr std::string_view kUpdateSettingsSql = "UPDATE ai_settings SET body=?2 WHERE id=?1";

// Built-ins are always version 1 and carry no body.
records::SummaryTemplate builtin_record(const Builtin& builtin) {
  return records::SummaryTemplate{std::string(builtin.id), std::string(builtin.name),
                                  std::string(builtin.description), true, 1, std::nullopt};
}

EngineError invalid(std::string_view text) { return EngineError::InvalidInput{std::string(text)}; }

}  // namespace

// Compares exact bytes: "general" is built in, "General" is not.
bool is_builtin_template(std::string_view id) {
  for (const auto& builtin : kBuiltins) {
    if (builtin.id == id) return true;
  }
  return false;
}

std::vector<records::SummaryTemplate> builtin_templates() {
  std::vector<records::SummaryTemplate> list;
  for (const auto& builtin : kBuiltins) list.push_back(builtin_record(builtin));
  return list;
}

StoreResult<std::vector<records::SummaryTemplate>> templates(storage::Storage& storage) {
  auto stored = storage.with_connection([](database::Connection& conn) {
    return storage::query_records<records::SummaryTemplate>(conn, kListSql, {});
  });
  // A failed query fails the whole list; the built-ins are not returned alone.
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto list = builtin_templates();
  list.insert(list.end(), std::make_move_iterator(stored->begin()),
              std::make_move_iterator(stored->end()));
  return list;
}

StoreResult<TemplatePrompt> template_prompt(storage::Storage& storage, std::string_view id) {
  for (const auto& builtin : kBuiltins) {
    if (builtin.id == id) return TemplatePrompt{builtin_record(builtin), std::string(builtin.prompt)};
  }
  auto stored = storage.with_connection([&](database::Connection& conn) {
    return storage::store_value_if_any<std::string>(conn, kLoadSql, {id});
  });
  // Two layers to unwrap: the outer result fails on a database error, the inner optional is empty
  // when no row has the id.
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(EngineError::NotFound{std::string(id)});
  auto record = storage::read_record<records::SummaryTemplate>(**stored);
  if (!record) return std::unexpected(std::move(record.error()));
  // Copied out before the record is moved on the next line. A stored record with no body gives an
  // empty prompt, not an error.
  std::string prompt = record->body.value_or(std::string());
  return TemplatePrompt{std::move(*record), std::move(prompt)};
}

// Both limits are inclusive: a name of 100 characters passes, one of 101 fails. The name is
// measured as given, before `save_template` trims it, so surrounding spaces count too.
StoreResult<void> validate_template(std::string_view name, std::string_view body) {
  if (text::is_blank(name) || text::is_blank(body) ||
      text::char_count(name) > kMaxTemplateNameChars ||
      text::char_count(body) > kMaxTemplateBodyChars) {
    return std::unexpected(invalid(kInvalidTemplateText));
  }
  return {};
}

StoreResult<records::SummaryTemplate> save_template(storage::Storage& storage,
                                                    std::optional<std::string_view> id,
                                                    std::string_view name, std::string_view body) {
  if (auto valid = validate_template(name, body); !valid) return std::unexpected(valid.error());
  records::SummaryTemplate saved;
  if (id) {
    // Must come before the lookup, which would find the built-in and let a row be written under
    // its id.
    if (is_builtin_template(*id)) return std::unexpected(invalid(kBuiltinTemplateChangeText));
    // Supplies the version to raise, 3 becoming 4, and turns an unknown id into NotFound, so a
    // caller cannot create a template under an id of its own choosing.
    auto existing = template_prompt(storage, *id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    saved.id = std::string(*id);
    saved.version = existing->record.version + 1;
  } else {
    auto fresh = runtime::random_uuid();
    if (!fresh) return std::unexpected(EngineError::Storage{"No random source for a template id"});
    saved.id = std::move(*fresh);
    saved.version = 1;
  }
  saved.name = std::string(text::trim(name));
  saved.description = std::string(kUserTemplateDescription);
  saved.is_builtin = false;
  saved.body = std::string(body);
  // Serialized before the connection is taken, so a record that cannot be written as text leaves
  // the table untouched.
  auto body_text = storage::record_text(saved);
  if (!body_text) return std::unexpected(std::move(body_text.error()));
  auto written = storage.with_connection([&](database::Connection& conn) {
    return storage::store_execute(conn, kSaveSql, {saved.id, *body_text});
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return saved;
}

StoreResult<std::vector<std::string>> delete_template(storage::Storage& storage,
                                                      std::string_view id) {
  using Rewritten = std::vector<std::string>;
  if (is_builtin_template(id)) return std::unexpected(invalid(kBuiltinTemplateDeleteText));
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<Rewritten> {
    // Each early return below leaves the transaction uncommitted, which rolls back the deletion
    // and any settings already rewritten.
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto done = storage::store_execute(conn, kDeleteSql, {id}); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // The rows are collected in full first, so the updates in the loop do not run against a query
    // still being stepped.
    auto rows = storage::query_columns<std::string, std::string>(conn, kTemplateSettingsSql, {});
    if (!rows) return std::unexpected(std::move(rows.error()));
    Rewritten keys;
    for (const auto& [key, text] : *rows) {
      auto settings = storage::read_record<records::AnalysisSettings>(text);
      // One unreadable settings row stops the deletion, since it cannot be told whether that row
      // names the template.
      if (!settings) return std::unexpected(std::move(settings.error()));
      // Rows with another choice keep their stored text as it is. If row A names "t1" and row B
      // "general", deleting "t1" rewrites A alone and returns {A}.
      if (settings->summary_template_id != id) continue;
      settings->summary_template_id = std::string(kGeneralTemplateId);
      auto rewritten = storage::record_text(*settings);
      if (!rewritten) return std::unexpected(std::move(rewritten.error()));
      if (auto done = storage::store_execute(conn, kUpdateSettingsSql, {key, *rewritten}); !done) {
        return std::unexpected(std::move(done.error()));
      }
      keys.push_back(key);
    }
    // The keys are returned only after the commit succeeds, so a caller never hears of rewrites
    // that were rolled back.
    if (auto committed = storage::stored(tx->commit()); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return keys;
  });
}

}  // namespace pellix::analysis::store
