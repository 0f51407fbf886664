#pragma once

// Summary templates: the three built into the engine, which can be neither changed nor deleted,
// and the user's own in `summary_templates`. Deleting a user template puts "general" in every
// settings row that chose it, in the same transaction.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/summary_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::analysis::store {

using storage::StoreResult;

inline constexpr std::string_view kGeneralTemplateId = "general";
inline constexpr std::string_view kInvalidTemplateText =
    "名前は1〜100文字、本文は1〜32,000文字にしてください";
inline constexpr std::string_view kBuiltinTemplateChangeText = "組み込みプロンプトは変更できません";
inline constexpr std::string_view kBuiltinTemplateDeleteText = "組み込みプロンプトは削除できません";
inline constexpr std::string_view kUserTemplateDescription = "カスタム";
inline constexpr std::size_t kMaxTemplateNameChars = 100;
inline constexpr std::size_t kMaxTemplateBodyChars = 32000;

// A template with the task prompt a summary is made with.
struct TemplatePrompt {
  records::SummaryTemplate record;
  std::string prompt;
};

bool is_builtin_template(std::string_view id);
// "general", "meeting", "speech", in that order.
std::vector<records::SummaryTemplate> builtin_templates();
// The built-ins, then the user's templates in the order they were first saved.
StoreResult<std::vector<records::SummaryTemplate>> templates(storage::Storage& storage);
// NotFound with the id when no template has it.
StoreResult<TemplatePrompt> template_prompt(storage::Storage& storage, std::string_view id);
StoreResult<void> validate_template(std::string_view name, std::string_view body);
// Without an id a new template (version 1); with one, the next version of that user template.
StoreResult<records::SummaryTemplate> save_template(storage::Storage& storage,
                                                    std::optional<std::string_view> id,
                                                    std::string_view name, std::string_view body);
// Deletes a user template; the analysis settings that chose it choose the general template
// again. The ids of the settings rows so rewritten (recordings, and the defaults' key).
StoreResult<std::vector<std::string>> delete_template(storage::Storage& storage,
                                                      std::string_view id);

}  // namespace pellix::analysis::store
