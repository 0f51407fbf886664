/*
 * Joins the built-in translation styles supplied by `policy` with the user's rows in
 * `translation_styles`. `policy` decides which ids are built in; saving and deleting refuse those
 * before reaching the database, and resolving asks `policy` before the table. A save prepares the
 * record first, then reads the old version and writes the new one within a single hold of the
 * connection.
 */
#include "storage/translation_style_store.h"

#include <limits>

#include "core/text/utf8.h"
#include "core/translation/policy.h"
#include "storage/store_steps.h"

namespace pellix::translation::store {
namespace {

using engine::EngineError;
using records::TranslationStyle;

constexpr std::string_view kListSql = "SELECT body FROM translation_styles ORDER BY rowid";
constexpr std::string_view kLoadSql = "SELECT body FROM translation_styles WHERE id=?1";
// Updating in place keeps the rowid, and with it the style's position in the list.
constexpr std::string_view kSaveSql =
    "INSERT INTO translation_styles(id,body) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET "
    "body=excluded.body";
constexpr std::string_view kDeleteSql = "DELETE FROM translation_styles WHERE id=?1";

// An id counts as built in exactly when `policy` has an instruction for it.
bool is_builtin(std::string_view id) { return policy::body(id).has_value(); }

EngineError builtin_readonly() {
  return EngineError::InvalidInput{std::string(kBuiltinReadonlyText)};
}

using storage::failure;

}  // namespace

StoreResult<std::vector<TranslationStyle>> list_styles(Storage& storage) {
  std::vector<TranslationStyle> styles = policy::styles();
  auto stored = storage.with_connection([&](database::Connection& conn) {
    return storage::query_records<TranslationStyle>(conn, kListSql, {});
  });
  if (!stored) return failure(stored);
  for (auto& style : *stored) styles.push_back(std::move(style));
  return styles;
}

StoreResult<TranslationStyle> save_style(Storage& storage, const std::optional<std::string>& id,
                                         std::string_view name, std::string_view body) {
  // The particular validation failure is dropped; callers get the same text for a bad name and a
  // bad body.
  if (auto valid = policy::validate_custom(name, body); !valid) {
    return std::unexpected(EngineError::InvalidInput{std::string(policy::kStyleInvalidNameOrBody)});
  }
  TranslationStyle style;
  style.name = std::string(text::trim(name));
  style.description = std::string(kCustomDescription);
  style.is_builtin = false;
  // Fixed for every user style; the caller has no say in the languages.
  style.languages = {records::RecognitionLanguage::Japanese, records::RecognitionLanguage::English};
  style.body = std::string(body);
  // An existing style gets its version later, once its stored row has been read.
  if (id) {
    if (is_builtin(*id)) return std::unexpected(builtin_readonly());
    style.id = *id;
  } else {
    auto uuid = storage::new_id();
    if (!uuid) return failure(uuid);
    style.id = std::string(kCustomIdPrefix) + *uuid;
    style.version = 1;
  }
  // Reading the version and writing its successor share one hold of the connection, so two saves
  // through it cannot both build on the same version.
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<TranslationStyle> {
    if (id) {
      auto text = storage::store_value_if_any<std::string>(conn, kLoadSql, {*id});
      if (!text) return failure(text);
      if (!*text) return std::unexpected(EngineError::NotFound{std::string(kStyleNotFoundText)});
      auto previous = storage::read_record<TranslationStyle>(**text);
      if (!previous) return failure(previous);
      // The version is an unsigned 64-bit number, so adding one to its maximum would wrap to 0 and
      // the version would fall instead of rise.
      if (previous->version == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(EngineError::InvalidState{std::string(kVersionExhaustedText)});
      }
      // Only the version carries over from the stored record, 4 becoming 5; the other fields come
      // from this call.
      style.version = previous->version + 1;
    }
    auto written = storage::record_text(style);
    if (!written) return failure(written);
    if (auto done = storage::store_execute(conn, kSaveSql, {style.id, *written}); !done) {
      return failure(done);
    }
    return style;
  });
}

StoreResult<void> delete_style(Storage& storage, std::string_view id) {
  if (is_builtin(id)) return std::unexpected(builtin_readonly());
  return storage.with_connection(
      [&](database::Connection& conn) { return storage::store_execute(conn, kDeleteSql, {id}); });
}

StoreResult<ResolvedStyle> resolve_style(Storage& storage, std::string_view id) {
  // Built-ins are answered without the database.
  if (auto instruction = policy::body(id)) {
    for (auto& style : policy::styles()) {
      if (style.id == id) return ResolvedStyle{std::move(style), std::string(*instruction)};
    }
  }
  auto style =
      storage.with_connection([&](database::Connection& conn) -> StoreResult<TranslationStyle> {
        auto text = storage::store_value_if_any<std::string>(conn, kLoadSql, {id});
        if (!text) return failure(text);
        if (!*text) return std::unexpected(EngineError::NotFound{std::string(kStyleNotFoundText)});
        return storage::read_record<TranslationStyle>(**text);
      });
  if (!style) return failure(style);
  // A stored style without a body has no instruction to give, so it is an error here, not an empty
  // instruction.
  if (!style->body)
    return std::unexpected(EngineError::InvalidState{std::string(kBodyMissingText)});
  // Copied, because the style moved into the result keeps its own body.
  std::string instruction = *style->body;
  return ResolvedStyle{std::move(*style), std::move(instruction)};
}

}  // namespace pellix::translation::store
