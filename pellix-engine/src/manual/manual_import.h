#pragma once

// Files attached to manual inputs: the durable copy of a picked file in the input's folder, its
// pages read by the UI layer's document provider and stored, and what then happens to the copy:
// kept, offered to the user, or removed once nothing needs it.
//
// An import is refused before anything is copied when the input has 32 attachments, the name is
// not 1 to 500 characters or the path is not absolute; it fails with "manual_file_too_large"
// before any page is read when the picked file is no regular file or larger than 128 MiB, and
// with "invalid_manual_page_count" / "invalid_manual_text" when the provider reports no page,
// more than 500, or more than 4 MiB of text. A failed import keeps its attachment with the
// failure's text; pages stored before the failure stay. Pages of a picture or a PDF that came
// without text are recognized by the provider before they are stored; one it cannot recognize
// stays unread and the finished attachment carries the reason as its error.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "inference/foreign_manual_document_provider.h"
#include "jobs/job_registry.h"
#include "jobs/job_request.h"
#include "manual/manual_service.h"
#include "media/file_system.h"
#include "records/manual_records.h"
#include "service/engine_state.h"

namespace pellix::manual {

inline constexpr std::string_view kInvalidImportText = "invalid_manual_import";
inline constexpr std::string_view kFileTooLargeText = "manual_file_too_large";
inline constexpr std::string_view kPageCountText = "invalid_manual_page_count";
inline constexpr std::string_view kProviderUnavailableText = "manual_document_provider_unavailable";
inline constexpr std::string_view kWorkActiveText = "Manual work is active";
inline constexpr std::string_view kSourceUnavailableText = "source_input_unavailable";
inline constexpr std::string_view kRemovalStartedText = "media_removal_started";
inline constexpr std::string_view kNoAttachmentText = "The import gave no attachment";
inline constexpr std::uint64_t kMaxImportBytes = 134'217'728;
inline constexpr std::size_t kCopyChunkBytes = 65'536;
inline constexpr std::uint32_t kMaxPages = 500;
inline constexpr std::uint64_t kMaxNameCharacters = 500;

struct CopiedFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Copies `source` to `destination` (which must not exist yet), creating its folder through the
// library's file system, checking the token between chunks, and makes the copy and its folder
// entry durable. Like all the library's media, the copy is private to its user (0600, folders
// 0700).
ManualResult<CopiedFile> copy_import_file(media::FileSystem& fs,
                                          const std::filesystem::path& source,
                                          const std::filesystem::path& destination,
                                          const runtime::CancellationToken& token);

// The installed provider, or the AI error Unavailable "manual_document_provider_unavailable".
ManualResult<std::shared_ptr<engine::ForeignManualDocumentProvider>> provider(
    engine::EngineState& engine);

asio::awaitable<ManualResult<records::ManualAttachment>> import_file(
    std::shared_ptr<engine::EngineState> engine, std::string input_id, std::string name,
    records::ManualFileKind kind, std::string source_path);
// Cancels the input's running imports (not its analysis jobs).
void cancel_imports(engine::EngineState& engine, std::string_view input_id);
asio::awaitable<ManualResult<void>> resolve_retention(std::shared_ptr<engine::EngineState> engine,
                                                      std::string input_id,
                                                      std::string attachment_id, bool save,
                                                      bool remember);
ManualResult<void> install_provider(
    engine::EngineState& engine, std::shared_ptr<engine::ForeignManualDocumentProvider> provider);
// Once all of the input's jobs have settled, the copies that a saved revision names and that
// have pages follow the user's save behaviour.
ManualResult<void> settle_retention(engine::EngineState& engine, std::string_view input_id);
// Starts a removal job for every deleted input and every input with copies to remove, unless
// someone still writes or reads its media.
void removal_pass(engine::EngineState& engine);

// The job bodies.
asio::awaitable<jobs::JobResult> import_document_job(std::shared_ptr<engine::EngineState> engine,
                                                     jobs::request::ImportDocument request,
                                                     jobs::JobContext context);
asio::awaitable<jobs::JobResult> remove_manual_media_job(
    std::shared_ptr<engine::EngineState> engine, jobs::request::RemoveManualMedia request,
    jobs::JobContext context);

}  // namespace pellix::manual
