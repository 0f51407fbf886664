/*
 * Brings a picked file into the library as an attachment of a manual input, and later keeps or
 * deletes that copy. import_file stores a temporary attachment row, runs a job and waits for it;
 * the job copies and hashes the file, has the provider split it into pages, recognizes pages
 * without text, and stores the pages with the finished row. settle_retention or resolve_retention
 * then decides the fate of the copy, and removal_pass queues jobs that take marked copies through
 * removing to discarded. The stored rows are the shared state: the import and removal jobs read
 * them again under the admission lock, since a decision can change while a job runs.
 */
#include "manual/manual_import.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/unique_fd.h"
#include "core/text/utf8.h"
#include "inference/generation_dispatch.h"
#include "jobs/run_blocking.h"
#include "media/media_files.h"
#include "manual/manual_state.h"
#include "storage/capture_store.h"
#include "storage/manual_store.h"
#include "storage/store_steps.h"

namespace pellix::manual {
namespace {

using engine::EngineError;
using engine::EngineState;
using records::ManualAttachment;
using records::MediaRetentionState;

// Also the answer when the copy was marked for removal during the import, so callers see both
// cases as a cancelled import.
EngineError ai_cancelled() { return EngineError::Analysis{core::AnalysisError::cancelled()}; }

// Covers the whole way out, from the mark to the deleted copy. run_import drops its result for a
// row in one of these states.
bool going_away(MediaRetentionState retention) {
  return retention == MediaRetentionState::discard_pending ||
         retention == MediaRetentionState::removing || retention == MediaRetentionState::discarded;
}

using Fd = base::UniqueFd;

// Syncing a file does not promise that its name in the folder survives a crash, so
// copy_import_file calls this once the copy is closed.
ManualResult<void> sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    return std::unexpected(engine::storage_failure_from_errno(errno));
  }
  return {};
}

// Removes a file or a whole folder; a path that is not there is no failure.
ManualResult<void> remove_path(const std::filesystem::path& path) {
  std::error_code error;
  // Looks at a link itself and not at its target, so a dangling link still counts as present and
  // is removed without being followed.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return {};
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(engine::storage_failure(error));
  return {};
}

// The failure's text on the attachment, unless its copy is on its way out.
void record_failure(EngineState& engine, const std::string& attachment_id,
                    const EngineError& error) {
  // The row is read afresh under the lock instead of being taken from the job's request, because a
  // retention decision may have changed it while the import ran.
  std::lock_guard admission(engine.manual_state().admission());
  auto attachment = store::manual_attachment(*engine.storage(), attachment_id);
  if (!attachment || attachment->media_retention == MediaRetentionState::discard_pending ||
      attachment->media_retention == MediaRetentionState::removing ||
      attachment->media_retention == MediaRetentionState::discarded) {
    // The removal job skips rows that carry an error, so a text written here would hold up the
    // removal.
    return;
  }
  // A failed save is let go: import_document_job still answers with the import's own error.
  attachment->error = error.text();
  (void)store::save_manual_attachment(*engine.storage(), *attachment);
}

// Recognizes the pages of a picture or a PDF that came without a text (a scanned page has no text
// layer), so that the editor shows their text as it shows a text page's. A page the reader
// cannot recognize stays unread for the analysis to try again; the first such failure is the
// answer. Only a cancellation fails the import.
asio::awaitable<ManualResult<std::optional<EngineError>>> read_unread_pages(
    std::shared_ptr<engine::ForeignManualDocumentProvider> documents,
    const ManualAttachment& attachment, std::string path,
    std::vector<std::optional<records::TextDocument>>& pages,
    const runtime::CancellationToken& token) {
  // Holds the first failure only. If pages 2 and 4 fail, the answer is the error of page 2, and
  // page 3 is still read in between.
  std::optional<EngineError> unread;
  if (attachment.kind != records::ManualFileKind::pdf &&
      attachment.kind != records::ManualFileKind::image) {
    co_return unread;
  }
  for (std::size_t index = 0; index < pages.size(); ++index) {
    if (pages[index]) continue;
    if (token.is_cancelled()) co_return std::unexpected(ai_cancelled());
    // The provider counts pages from 1: index 0 of attachment "a" becomes page 1 with the request
    // id "a:1". The suffix keeps this id apart from the inspection's, which is the bare attachment
    // id, so a cancel names exactly one call.
    const auto number = static_cast<std::uint32_t>(index + 1);
    records::ManualPageRequest request{attachment.id + ":" + std::to_string(number),
                                       path,
                                       attachment.kind,
                                       number,
                                       true,
                                       std::nullopt,
                                       0,
                                       std::nullopt};
    auto call = inference::start_foreign<std::optional<records::TextDocument>>(
        [&](engine::AnalysisCompletion<std::optional<records::TextDocument>> done) {
          documents->read_page(request, std::move(done));
        });
    // The cancel closure owns its copies of the provider pointer and the id, so it does not depend
    // on this iteration's request still being there.
    auto racing = inference::race_cancellation(
        call, token,
        inference::foreign_cancel(
            [documents, id = request.request_id](engine::AnalysisCompletion<void> done) {
              documents->cancel(id, std::move(done));
            }));
    auto answer = co_await std::move(racing);
    if (!answer && answer.error().is(core::AnalysisError::Kind::Cancelled)) {
      co_return std::unexpected(ai_cancelled());
    }
    if (!answer) {
      if (!unread) unread = EngineError::Analysis{std::move(answer.error())};
      continue;
    }
    // An answer without a text is not a failure: the page stays empty and no error is noted for
    // it.
    if (*answer) pages[index] = std::move(**answer);
  }
  co_return unread;
}

// Does the job's work in a fixed order: copy, inspect, recognize, store. The attachment row is
// written only in the last step, so a failure before that leaves it as import_file saved it, and
// import_document_job then adds the error.
asio::awaitable<ManualResult<ManualAttachment>> run_import(std::shared_ptr<EngineState> shared,
                                                           jobs::request::ImportDocument request) {
  auto& engine = *shared;
  const runtime::CancellationToken token = request.cancellation.token;
  ManualAttachment attachment = request.attachment;
  if (token.is_cancelled()) co_return std::unexpected(ai_cancelled());

  auto destination = store::manual_path(*engine.storage(), attachment);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  // The lambda borrows this coroutine's locals by reference, which works because its result is
  // awaited before any of them goes out of scope.
  auto copying = jobs::run_blocking(
      engine, [&] {
        return copy_import_file(engine.storage()->file_system(), request.picked_path, *destination,
                                token);
      });
  auto copied = co_await std::move(copying);
  if (!copied) co_return std::unexpected(std::move(copied.error()));

  auto installed = provider(engine);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // The shared pointer is held to the end of the import, so the inspection and the page reads go
  // to the same provider.
  auto documents = std::move(*installed);
  // The provider gets the library's copy and not the picked path, so the pages belong to the bytes
  // that were hashed, even if the user changes the original meanwhile.
  records::ManualInspectRequest inspect{attachment.id, destination->string(), attachment.kind};
  auto call = inference::start_foreign<engine::ManualInspection>(
      [&](engine::AnalysisCompletion<engine::ManualInspection> done) {
        documents->inspect(inspect, std::move(done));
      });
  auto racing = inference::race_cancellation(
      call, token,
      inference::foreign_cancel(
          [documents, id = attachment.id](engine::AnalysisCompletion<void> done) {
            documents->cancel(id, std::move(done));
          }));
  auto answered = co_await std::move(racing);
  if (!answered) co_return std::unexpected(EngineError::Analysis{std::move(answered.error())});
  // A file the reader refuses is the file's fault, said as such on the attachment and to the
  // caller; a call that failed stays failed AI work.
  if (!*answered) co_return std::unexpected(EngineError::InvalidInput{answered->error().message});
  // A reference into the answer, which has to outlive it: read_unread_pages fills the gaps in
  // place and the storing step reads the same vector. The page count is checked first, so an
  // oversized file costs no recognition.
  auto& pages = (*answered)->pages;
  if (pages.empty() || pages.size() > kMaxPages) {
    co_return std::unexpected(invalid_input(kPageCountText));
  }
  auto reading = read_unread_pages(documents, attachment, destination->string(), pages, token);
  auto unread = co_await std::move(reading);
  // Two layers of failure: the outer one is a cancellation and ends the import, while the optional
  // inside is a page's error that goes on the row below.
  if (!unread) co_return std::unexpected(std::move(unread.error()));

  auto storing = jobs::run_blocking(engine, [&]() -> ManualResult<ManualAttachment> {
    std::lock_guard admission(engine.manual_state().admission());
    // A cancel that arrived after the last page was read still counts here, before anything is
    // stored.
    if (token.is_cancelled()) return std::unexpected(ai_cancelled());
    // The stored row is the base for the result, not the copy in the request, so a decision to
    // keep the file made during the import is not overwritten.
    auto stored = store::manual_attachment(*engine.storage(), attachment.id);
    if (!stored) return stored;
    if (going_away(stored->media_retention)) return std::unexpected(ai_cancelled());
    // Every page is checked before any is stored, and the pages are stored together with the
    // finished attachment: an import that fails or is killed leaves no half of itself behind.
    std::uint64_t total = 0;
    // The byte limit is for the file as a whole: the blocks of all pages add to one total, and
    // pages without a text add nothing.
    for (const auto& document : pages) {
      if (!document) continue;
      if (auto valid = validate_text(document->blocks); !valid) {
        return std::unexpected(valid.error());
      }
      for (const auto& block : document->blocks) total += block.text.size();
      if (total > kMaxTextBytes) return std::unexpected(invalid_input(kInvalidTextText));
    }
    // Unread pages count too: a five-page scan with two unread pages stores 5. settle_retention
    // takes a count of 0 as an import that has not finished.
    stored->pages = static_cast<std::uint32_t>(pages.size());
    // The row says why a page stays unread; the analysis tries it again.
    if (*unread) stored->error = (*unread)->text();
    // Size and digest come from the bytes that were copied, not from what the file system said
    // about the source beforehand.
    stored->bytes = copied->bytes;
    stored->checksum = copied->sha256;
    // The pages hold all a text file has to give; its copy is not needed any more.
    if (stored->kind == records::ManualFileKind::text ||
        stored->kind == records::ManualFileKind::markdown) {
      // This applies whatever the save behavior says. The removal itself is queued by the pass at
      // the end of import_file.
      stored->media_retention = MediaRetentionState::discard_pending;
    }
    if (auto saved = store::store_import(*engine.storage(), *stored, pages); !saved) {
      return std::unexpected(saved.error());
    }
    return stored;
  });
  co_return co_await std::move(storing);
}

}  // namespace

// Copies the source into a new file and hashes the same bytes on the way, then syncs the file,
// closes it and syncs its folder before it answers. The destination must not exist: with O_EXCL
// and O_NOFOLLOW an existing file or link there is refused and not written through.
ManualResult<CopiedFile> copy_import_file(media::FileSystem& fs,
                                          const std::filesystem::path& source,
                                          const std::filesystem::path& destination,
                                          const runtime::CancellationToken& token) {
  // Non-blocking, so that a FIFO or a device cannot hold the open; only regular files pass.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (in.get() < 0) return std::unexpected(engine::storage_failure_from_errno(errno));
  // Asked of the open descriptor and not of the path, so the checks hold for the very file that is
  // read, even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(in.get(), &info) != 0)
    return std::unexpected(engine::storage_failure_from_errno(errno));
  // A file of exactly kMaxImportBytes passes and one byte more is refused. Folders, pipes and
  // devices get the same answer.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxImportBytes) {
    return std::unexpected(invalid_input(kFileTooLargeText));
  }
  if (auto made = media_files::create_dirs(fs, destination.parent_path()); !made) {
    return std::unexpected(made.error());
  }
  // The copy is the library's own file: a write the system refuses there is the library's to
  // say, while a refused read of the picked file stays the system's.
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                media_files::kFileMode));
  if (out.get() < 0) return std::unexpected(engine::library_failure_from_errno(errno));

  // The deleter frees the digest context on every early return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(EngineError::Storage{"SHA-256 is unavailable"});
  }
  std::vector<char> chunk(kCopyChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    // Checked once per chunk, so a cancel during a large copy waits for one chunk at most.
    if (token.is_cancelled()) return std::unexpected(ai_cancelled());
    ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
    if (got < 0) {
      // A signal can interrupt the read, and EAGAIN is possible because the file was opened
      // non-blocking. Both go back to the top of the loop, past the cancellation check.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(engine::storage_failure_from_errno(errno));
    }
    if (got == 0) break;
    // Counted before the chunk is written, so the copy does not grow past the limit.
    total += static_cast<std::uint64_t>(got);
    // The file may grow while it is copied.
    if (total > kMaxImportBytes) return std::unexpected(invalid_input(kFileTooLargeText));
    // A write may take less than it was given: of 1000 bytes it may accept 600, and the next turn
    // then writes the remaining 400 from offset 600.
    for (ssize_t written = 0; written < got;) {
      ssize_t n =
          ::write(out.get(), chunk.data() + written, static_cast<std::size_t>(got - written));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(engine::library_failure_from_errno(errno));
      }
      written += n;
    }
    EVP_DigestUpdate(digest.get(), chunk.data(), static_cast<std::size_t>(got));
  }
  if (::fsync(out.get()) != 0) return std::unexpected(engine::library_failure_from_errno(errno));
  // Closed by hand because close can still report a failed write, which a destructor could not
  // pass on. release gives up the descriptor first, so it is not closed twice.
  if (::close(out.release()) != 0)
    return std::unexpected(engine::library_failure_from_errno(errno));
  if (auto synced = sync_folder(destination.parent_path()); !synced) {
    return std::unexpected(synced.error());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), sum.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  CopiedFile copied{total, {}};
  // SHA-256 gives 32 bytes, so the text has 64 digits, high half first: the byte 0xAF becomes
  // "af".
  for (unsigned int i = 0; i < length; ++i) {
    copied.sha256 += kHex[sum[i] >> 4];
    copied.sha256 += kHex[sum[i] & 0xF];
  }
  return copied;
}

// Turns a missing provider into an "unavailable" analysis error. Each import asks twice: before
// its row is made, so that nothing is stored in vain, and again in the job that uses the provider.
ManualResult<std::shared_ptr<engine::ForeignManualDocumentProvider>> provider(EngineState& engine) {
  auto installed = engine.manual_state().provider();
  if (!installed) {
    return std::unexpected(EngineError::Analysis{
        core::AnalysisError::unavailable(std::string(kProviderUnavailableText))});
  }
  return installed;
}

// Works in three parts: under the admission lock it checks the request, stores the row and
// registers the work; then it runs the job and waits; at the end it settles the work and looks for
// copies to remove.
asio::awaitable<ManualResult<ManualAttachment>> import_file(std::shared_ptr<EngineState> shared,
                                                            std::string input_id, std::string name,
                                                            records::ManualFileKind kind,
                                                            std::string source_path) {
  auto& engine = *shared;
  auto starting = jobs::run_blocking(engine, [&]() -> ManualResult<jobs::request::ImportDocument> {
    // Held from the checks to the registration. Two imports at once therefore cannot both take the
    // last free attachment place, and install_provider cannot swap the provider in between.
    std::lock_guard admission(engine.manual_state().admission());
    if (auto open = check_open(engine); !open) return std::unexpected(open.error());
    if (auto installed = provider(engine); !installed) return std::unexpected(installed.error());
    auto input = store::manual_input(*engine.storage(), input_id);
    if (!input) return std::unexpected(input.error());
    const std::uint64_t name_length = text::char_count(name);
    // There must be room for one more attachment: an input that already holds kMaxAttachments is
    // refused. The path has to be absolute.
    if (input->attachments.size() >= kMaxAttachments || name_length == 0 ||
        name_length > kMaxNameCharacters || !source_path.starts_with('/')) {
      return std::unexpected(invalid_input(kInvalidImportText));
    }
    auto behavior = capture::store::save_behavior(*engine.storage());
    if (!behavior) return std::unexpected(behavior.error());
    auto id = storage::new_id();
    if (!id) return std::unexpected(std::move(id.error()));
    ManualAttachment attachment;
    attachment.id = std::move(*id);
    attachment.owner_id = input_id;
    attachment.name = name;
    attachment.kind = kind;
    // The setting is copied into the row, so a later change of it does not alter what
    // settle_retention does with this attachment.
    attachment.save_behavior = *behavior;
    attachment.media_retention = MediaRetentionState::temporary;
    // The row is stored before the input takes it up, so that the input does not name an
    // attachment that has no row.
    if (auto saved = store::save_manual_attachment(*engine.storage(), attachment); !saved) {
      return std::unexpected(saved.error());
    }
    if (auto appended =
            store::append_attachment(*engine.storage(), input_id, std::nullopt, attachment);
        !appended) {
      return std::unexpected(appended.error());
    }
    jobs::request::ImportDocument request{attachment, input_id, source_path, {}};
    // The flag marks the work as an import; cancel_imports passes the same value.
    engine.manual_state().add_work(attachment.id, {input_id, true, request.cancellation});
    return request;
  });
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The id and the sender are taken out now because the request is moved into the job below.
  const std::string attachment_id = started->attachment.id;
  jobs::SettleSender settled = started->cancellation.settled;
  // While the import runs the input's media counts as written: no removal starts under it.
  media::MediaClaim writer = engine.media()->claim(input_id);
  changed(engine, input_id);

  auto running = engine.jobs()->run(std::move(*started));
  jobs::JobResult result = co_await std::move(running);

  // Sent on success and failure alike, since the job is over either way.
  settled.send(true);
  // The job drops the same entry at its own end; doing it here as well covers a run that answered
  // without reaching the job's body.
  engine.manual_state().remove_work(attachment_id);
  { media::MediaClaim released = std::move(writer); }
  changed(engine, input_id);
  // Has to come after the claim is released, because the pass leaves out a claimed input. In the
  // other order, the copy of a text file just imported would stay until some later pass.
  removal_pass(engine);
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (auto* attachment = jobs::output_if<ManualAttachment>(*result)) {
    co_return std::move(*attachment);
  }
  co_return std::unexpected(EngineError::InvalidState{std::string(kNoAttachmentText)});
}

void cancel_imports(EngineState& engine, std::string_view input_id) {
  (void)engine.manual_state().cancel_work(input_id, true);
}

// Applies the user's choice for one copy. A discarded copy refuses both choices, and one whose
// removal is pending or under way refuses only to be saved.
asio::awaitable<ManualResult<void>> resolve_retention(std::shared_ptr<EngineState> shared,
                                                      std::string input_id,
                                                      std::string attachment_id, bool save,
                                                      bool remember) {
  auto& engine = *shared;
  auto deciding = jobs::run_blocking(engine, [&]() -> ManualResult<void> {
    std::lock_guard admission(engine.manual_state().admission());
    if (auto open = check_open(engine); !open) return open;
    auto attachment = store::manual_attachment(*engine.storage(), attachment_id);
    if (!attachment) return std::unexpected(attachment.error());
    if (attachment->owner_id != input_id)
      return std::unexpected(invalid_input(kInvalidAttachmentText));
    if (attachment->media_retention == MediaRetentionState::discarded) {
      return std::unexpected(EngineError::InvalidState{std::string(kSourceUnavailableText)});
    }
    if (save) {
      if (attachment->media_retention == MediaRetentionState::discard_pending ||
          attachment->media_retention == MediaRetentionState::removing) {
        return std::unexpected(EngineError::InvalidState{std::string(kRemovalStartedText)});
      }
      attachment->media_retention = MediaRetentionState::saved;
    } else {
      attachment->media_retention = MediaRetentionState::discard_pending;
    }
    // The removal job skips rows with an error, so clearing it is what lets a failed removal run
    // again: discarding a second time acts as a retry.
    attachment->error.reset();
    if (auto saved = store::save_manual_attachment(*engine.storage(), *attachment); !saved) {
      return saved;
    }
    // Changes the setting for later imports only; attachments that already exist keep the behavior
    // stored in their rows.
    if (remember) {
      auto behavior = save ? records::SaveBehavior::save : records::SaveBehavior::discard;
      if (auto stored = capture::store::set_save_behavior(*engine.storage(), behavior); !stored) {
        return stored;
      }
    }
    changed(engine, input_id);
    return {};
  });
  auto decided = co_await std::move(deciding);
  if (decided) removal_pass(engine);
  co_return decided;
}

ManualResult<void> install_provider(
    EngineState& engine, std::shared_ptr<engine::ForeignManualDocumentProvider> documents) {
  // Declared outside the locked block so that, if this is the last reference, the old provider is
  // destroyed after the admission lock is released and its destructor cannot run under it.
  std::shared_ptr<engine::ForeignManualDocumentProvider> previous;
  {
    std::lock_guard admission(engine.manual_state().admission());
    if (auto open = check_open(engine); !open) return open;
    // Registered work may be using the current provider, so the change is refused until that work
    // is gone.
    if (engine.manual_state().has_work()) {
      return std::unexpected(EngineError::InvalidState{std::string(kWorkActiveText)});
    }
    previous = engine.manual_state().set_provider(std::move(documents));
  }
  return {};
}

// Applies each attachment's save behavior once the input has no unsettled job left, since a job
// may still need the file. It can be called repeatedly: rows already decided are left alone, and
// after a failure midway the next call takes up the rest.
ManualResult<void> settle_retention(EngineState& engine, std::string_view input_id) {
  if (engine.is_closed()) return {};
  auto unsettled = store::holds_unsettled_job(*engine.storage(), input_id);
  if (!unsettled) return std::unexpected(unsettled.error());
  if (*unsettled) return {};
  auto named = store::revision_attachment_ids(*engine.storage(), input_id);
  if (!named) return std::unexpected(named.error());
  auto attachments = store::manual_attachments(*engine.storage(), input_id);
  if (!attachments) return std::unexpected(attachments.error());
  for (auto& attachment : *attachments) {
    // Skips attachments that no revision names, imports that have not stored their pages, and
    // copies whose fate is already decided.
    if (!named->contains(attachment.id) || attachment.pages == 0 ||
        attachment.media_retention != MediaRetentionState::temporary) {
      continue;
    }
    switch (attachment.save_behavior) {
      case records::SaveBehavior::save:
        attachment.media_retention = MediaRetentionState::saved;
        break;
      case records::SaveBehavior::discard:
        // Only a mark: the file is deleted by a job that removal_pass queues.
        attachment.media_retention = MediaRetentionState::discard_pending;
        break;
      case records::SaveBehavior::ask:
        // The copy stays in place until resolve_retention brings the answer.
        attachment.media_retention = MediaRetentionState::awaiting_decision;
        break;
    }
    if (auto saved = store::save_manual_attachment(*engine.storage(), attachment); !saved) {
      return saved;
    }
  }
  return {};
}

// Queues a removal job for each input that is deleted or has copies marked for removal. A list the
// store cannot give counts as empty here, which leaves its inputs to a later pass.
void removal_pass(EngineState& engine) {
  auto deleted = store::deleted_input_ids(*engine.storage());
  auto pending = store::inputs_with_pending_removals(*engine.storage());
  std::vector<std::string> candidates = deleted ? std::move(*deleted) : std::vector<std::string>();
  if (pending) candidates.insert(candidates.end(), pending->begin(), pending->end());
  for (const std::string& owner : candidates) {
    if (!engine.manual_state().begin_removal(owner)) continue;
    const std::string keys[] = {owner};
    // The tests run in this order, so a job is submitted only for an input that nobody has claimed
    // or leased.
    if (engine.media()->is_claimed(owner) || engine.media()->any_leased(keys) ||
        !engine.jobs()->submit(jobs::request::RemoveManualMedia{owner})) {
      // Withdraws the mark set by begin_removal. The false says that the removal did not fail but
      // was put off, so a later pass can take the input up again.
      engine.manual_state().end_removal(owner, false);
    }
  }
}

asio::awaitable<jobs::JobResult> import_document_job(std::shared_ptr<EngineState> shared,
                                                     jobs::request::ImportDocument request,
                                                     jobs::JobContext) {
  auto& engine = *shared;
  // Both ids are copied because the request is moved into run_import and they are needed
  // afterwards.
  const std::string attachment_id = request.attachment.id;
  const std::string input_id = request.manual_input_id;
  auto importing = run_import(shared, std::move(request));
  auto imported = co_await std::move(importing);
  if (!imported) {
    // Awaited before the error is moved into the answer below, since the lambda reads it by
    // reference.
    auto recording = jobs::run_blocking(
        engine, [&] { record_failure(engine, attachment_id, imported.error()); });
    (void)co_await std::move(recording);
  }
  // Dropped before the notice goes out, so whoever reacts to it no longer finds the import among
  // the active work.
  engine.manual_state().remove_work(attachment_id);
  changed(engine, input_id);
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  co_return jobs::JobOutput(std::move(*imported));
}

// For a deleted input it removes the whole folder and then the stored data. Otherwise it removes
// only the marked copies, in two steps: mark them as removing under the lock, then delete each
// file and record how that went.
asio::awaitable<jobs::JobResult> remove_manual_media_job(std::shared_ptr<EngineState> shared,
                                                         jobs::request::RemoveManualMedia request,
                                                         jobs::JobContext) {
  auto& engine = *shared;
  const std::string owner = request.manual_input_id;
  auto removing = jobs::run_blocking(engine, [&]() -> ManualResult<void> {
    auto deleted = store::manual_deleted(*engine.storage(), owner);
    if (!deleted) return std::unexpected(deleted.error());
    auto directory = store::manual_directory(*engine.storage(), owner);
    if (!directory) return std::unexpected(directory.error());
    if (*deleted) {
      // Files go before rows. If the process dies in between, the input is still stored as deleted
      // and a later pass repeats the work; a folder already gone counts as removed.
      if (auto removed = remove_path(*directory); !removed) return removed;
      return store::erase_manual(*engine.storage(), owner);
    }
    std::vector<ManualAttachment> marked;
    {
      std::lock_guard admission(engine.manual_state().admission());
      auto attachments = store::manual_attachments(*engine.storage(), owner);
      if (!attachments) return std::unexpected(attachments.error());
      for (auto& attachment : *attachments) {
        // Rows already in removing are taken as well, so a removal cut short by a killed process
        // is finished. Rows with an error wait until resolve_retention clears it.
        if ((attachment.media_retention != MediaRetentionState::discard_pending &&
             attachment.media_retention != MediaRetentionState::removing) ||
            attachment.error) {
          continue;
        }
        // Stored before any file is touched; from here on resolve_retention refuses to save the
        // copy.
        attachment.media_retention = MediaRetentionState::removing;
        if (auto saved = store::save_manual_attachment(*engine.storage(), attachment); !saved) {
          return saved;
        }
        marked.push_back(std::move(attachment));
      }
    }
    // Files are deleted without the admission lock, so a slow disk does not hold up other work;
    // the lock is taken again just to store each outcome.
    for (auto& attachment : marked) {
      auto path = store::manual_path(*engine.storage(), attachment);
      ManualResult<void> removed =
          path ? remove_path(*path) : ManualResult<void>(std::unexpected(path.error()));
      std::lock_guard admission(engine.manual_state().admission());
      if (removed) {
        attachment.media_retention = MediaRetentionState::discarded;
      } else {
        // The failure stays on this attachment, which remains in removing, and the loop goes on
        // with the others. The job as a whole can still succeed.
        attachment.error = removed.error().text();
      }
      if (auto saved = store::save_manual_attachment(*engine.storage(), attachment); !saved) {
        return saved;
      }
    }
    return {};
  });
  auto removed = co_await std::move(removing);
  // Called on success and failure alike, as otherwise the input would stay marked as being
  // removed. The flag is true when the job itself failed.
  engine.manual_state().end_removal(owner, !removed);
  changed(engine, owner);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return jobs::JobOutput{};
}

}  // namespace pellix::manual
