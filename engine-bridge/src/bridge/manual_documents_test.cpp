// The document road from the engine to the application's reader: the adapter's requests and
// answers in the JSON the engine writes and reads, reached by handle through the binding as the
// engine reaches it, and the application's real reader installed on a real engine that imports a
// PDF through it.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings/callback_interface.h"
#include "bindings/engine_future.h"
#include "bridge/document_adapter.h"
#include "bridge/engine_client.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/native_documents.h"
#include "platform/media/native_codecs.h"

namespace pellix::bridge::document_road {
namespace {

using Json = nlohmann::json;
using Answer = std::expected<std::string, bindings::CallFailure<wire::FfiAnalysisError>>;

// A provider that records the requests it was given and answers from the test's script.
class RecordingDocuments final : public ManualDocumentProvider {
 public:
  // When set, inspect fails with it. read_page and cancel never look at it, so they still answer
  // normally while it is set.
  std::optional<AnalysisFailure> failure;
  ManualInspectResult pages;
  // Handed out as it stands by read_page. While it is empty the page counts as one without text,
  // which the engine must see as null.
  std::optional<TextDocument> page;

  void inspect(ManualInspectRequest request, DocumentDone<ManualInspectResult> done) override {
    // The lock covers only the recording of the request and is given up before done runs. A
    // completion that leads back into this provider, for instance by calling inspected(), would
    // otherwise meet a mutex its own thread already holds.
    std::unique_lock lock(mutex_);
    inspected_.push_back(request);
    lock.unlock();
    if (failure) return done(std::unexpected(*failure));
    done(pages);
  }
  void read_page(ManualPageRequest request,
                 DocumentDone<std::optional<TextDocument>> done) override {
    std::unique_lock lock(mutex_);
    read_.push_back(request);
    lock.unlock();
    done(page);
  }
  void cancel(std::string request_id, DocumentDone<void> done) override {
    std::unique_lock lock(mutex_);
    cancelled_.push_back(request_id);
    lock.unlock();
    done({});
  }
  // Returns a copy made under the lock, so a test can compare it at leisure even if another
  // request is recorded meanwhile.
  std::vector<ManualInspectRequest> inspected() {
    std::lock_guard lock(mutex_);
    return inspected_;
  }
  std::vector<ManualPageRequest> read() {
    std::lock_guard lock(mutex_);
    return read_;
  }
  std::vector<std::string> cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  // Guards the three lists below. The scripted answers above are not under it, so a test changes
  // them only between calls, after the previous answer has arrived.
  std::mutex mutex_;
  std::vector<ManualInspectRequest> inspected_;
  std::vector<ManualPageRequest> read_;
  std::vector<std::string> cancelled_;
};

// One call of the engine's by-handle export on the adapter, waited for: the answer's text or the
// callback error the engine would see.
Answer call_adapter(std::shared_ptr<ManualDocumentProvider> provider,
                    std::uint64_t (*method)(std::uint64_t, EngineBuffer), std::string argument) {
  // The completion holds this promise by reference, so the function has to wait for the answer
  // before it returns; leaving earlier would destroy the promise under the callback.
  std::promise<Answer> answered;
  bindings::call_async<std::string, wire::FfiAnalysisError>(
      [&] {
        // Each call wraps the provider in a new adapter and passes it on as a new handle. What
        // carries over from one call to the next is therefore the provider's state, not the
        // adapter's.
        return method(bindings::lower_callback<bindings::ForeignManualDocumentProvider>(
                          std::make_shared<ManualDocumentAdapter>(std::move(provider))),
                      bindings::lower_string(argument));
      },
      [&](Answer result) { answered.set_value(std::move(result)); });
  return answered.get_future().get();
}

Answer inspect(std::shared_ptr<ManualDocumentProvider> provider, std::string request) {
  return call_adapter(std::move(provider), &engine_fn_method_foreignmanualdocumentprovider_inspect,
                      std::move(request));
}
Answer read_page(std::shared_ptr<ManualDocumentProvider> provider, std::string request) {
  return call_adapter(std::move(provider),
                      &engine_fn_method_foreignmanualdocumentprovider_read_page,
                      std::move(request));
}

// A successful answer gives null, which is why the tests assert on the pointer before they read
// its kind or message.
const wire::FfiAnalysisError* callback_error(const Answer& answer) {
  return answer ? nullptr : answer.error().declared();
}

// The two blocks cover both shapes: the first has a language, evidence and a trailing line break,
// the second has neither optional value and a default rectangle. The second must therefore encode
// with a rectangle of zeros and without language keys.
TextDocument document() {
  TextBlock block{"line-0", "Hello\n", {1, 2, 3, 4}, 0.5, RecognitionLanguage::english,
                  LanguageEvidence{{{"en", 0.9}}, {{"en", 0.8}, {"ja", 0.1}}}};
  return {"page-1", {block, TextBlock{"line-1", "world", {}, 1, std::nullopt, std::nullopt}}};
}

// One provider serves all the steps of this test, so its recorded requests and scripted answers
// carry over from step to step and the order of the steps matters.
TEST(ManualDocumentAdapter, RequestsDecodeAndAnswersEncodeAsTheEngineWritesAndReadsThem) {
  auto provider = std::make_shared<RecordingDocuments>();
  provider->pages.pages = {document(), std::nullopt};
  auto answer = inspect(provider, R"({"request_id":"a-1","path":"/in/a b.pdf","kind":"pdf"})");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on an
  // answer that holds a value.
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(provider->inspected(),
            (std::vector<ManualInspectRequest>{{"a-1", "/in/a b.pdf", ManualFileKind::pdf}}));
  // The page without text stays null in its place; absent block values are left out.
  EXPECT_EQ(Json::parse(*answer), Json::parse(R"({"pages":[{"id":"page-1","blocks":[
      {"id":"line-0","text":"Hello\n","rect":{"x":1.0,"y":2.0,"width":3.0,"height":4.0},
       "confidence":0.5,"language":"English","language_evidence":{
         "candidates":[{"language":"en","confidence":0.9}],
         "document_candidates":[{"language":"en","confidence":0.8},
                                {"language":"ja","confidence":0.1}]}},
      {"id":"line-1","text":"world","rect":{"x":0.0,"y":0.0,"width":0.0,"height":0.0},
       "confidence":1.0}]},null]})"));
  EXPECT_EQ(document().plain_text(), "Hello\nworld");

  // Requests that do not decode fail as Failed before the provider hears of them.
  for (const char* bad : {R"({"request_id":"a-2","path":"/in/a.pdf"})",
                          R"({"request_id":"a-2","path":"/in/a.pdf","kind":"PDF"})", "not json"}) {
    SCOPED_TRACE(bad);
    // In turn, the kind is missing, the kind has the wrong letter case, and the text is not JSON
    // at all.
    const auto refused = inspect(provider, bad);
    ASSERT_NE(callback_error(refused), nullptr);
    EXPECT_EQ(callback_error(refused)->kind, wire::FfiAnalysisError::Kind::Failed);
    EXPECT_FALSE(callback_error(refused)->message.empty());
  }
  // The one request is still the good one from the start of the test; a higher count would mean
  // that a bad request had reached the provider.
  EXPECT_EQ(provider->inspected().size(), 1U);

  // A page: optional values absent or null read as none, a zero bound stays a bound; no text
  // answers the literal null.
  auto page = read_page(provider, R"({"request_id":"p-1","path":"/in/a.png","kind":"image",)"
                                  R"("page":1,"recognize":true,"maximum_bytes":70})");
  ASSERT_TRUE(page) << page.error().text();
  // The scripted page has not been set yet, so the first read finds no text.
  EXPECT_EQ(*page, "null");
  provider->page = document();
  page = read_page(provider, R"({"request_id":"p-2","path":"/in/a.png","kind":"image","page":2,)"
                             R"("recognize":false,"output_path":"/out/2.png","maximum_bytes":70,)"
                             R"("max_dimension":0})");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(Json::parse(*page)["id"], "page-1");
  const auto read = provider->read();
  ASSERT_EQ(read.size(), 2U);
  // output_path and max_dimension were left out of the first request and must arrive as nullopt,
  // not as an empty string or zero.
  EXPECT_EQ(read[0], (ManualPageRequest{"p-1", "/in/a.png", ManualFileKind::image, 1, true,
                                        std::nullopt, 70, std::nullopt}));
  EXPECT_EQ(read[1].output_path, "/out/2.png");
  // An empty optional does not equal 0U, so this fails if the given zero were taken for a missing
  // bound.
  EXPECT_EQ(read[1].max_dimension, 0U);

  // The provider's failures keep their kind; a cancel passes its id on unchanged.
  struct Case {
    AnalysisFailure failure;
    wire::FfiAnalysisError expected;
  };
  const Case kCases[] = {
      {{AnalysisFailure::Kind::unavailable, "no model"},
       {wire::FfiAnalysisError::Kind::Unavailable, "no model"}},
      {{AnalysisFailure::Kind::failed, "broken file"},
       {wire::FfiAnalysisError::Kind::Failed, "broken file"}},
      {{AnalysisFailure::Kind::cancelled, ""}, {wire::FfiAnalysisError::Kind::Cancelled, ""}},
  };
  for (const Case& c : kCases) {
    // Stays set after the loop, so any later inspect on this provider would fail too. The cancel
    // below is not affected, since cancel ignores it.
    provider->failure = c.failure;
    const auto failed = inspect(provider, R"({"request_id":"a-3","path":"/a","kind":"text"})");
    ASSERT_NE(callback_error(failed), nullptr);
    EXPECT_EQ(callback_error(failed)->kind, c.expected.kind);
    EXPECT_EQ(callback_error(failed)->message, c.expected.message);
  }
  // A cancel has no value to return, while call_adapter is tied to string answers, so the call and
  // the wait are written out here with void.
  std::promise<std::expected<void, bindings::CallFailure<wire::FfiAnalysisError>>> cancel;
  bindings::call_async<void, wire::FfiAnalysisError>(
      [&] {
        return engine_fn_method_foreignmanualdocumentprovider_cancel(
            bindings::lower_callback<bindings::ForeignManualDocumentProvider>(
                std::make_shared<ManualDocumentAdapter>(provider)),
            bindings::lower_string("a-1"));
      },
      [&](auto result) { cancel.set_value(std::move(result)); });
  EXPECT_TRUE(cancel.get_future().get());
  EXPECT_EQ(provider->cancelled(), std::vector<std::string>{"a-1"});
}

// Blocks the calling thread until the future has finished. The future has to end with a result,
// because result() has nothing to return for one that was cancelled before it got any.
template <class T>
T answer_of(QFuture<T> future) {
  future.waitForFinished();
  return future.result();
}

TEST(NativeManualDocuments, TheApplicationsReaderImportsAPdfAndReadsItsPageAgain) {
  // Declared first and so destroyed last, after the client that keeps its library inside it.
  platform::documents::testing::TempDir dir;
  auto created = EngineClient::create(
      dir.path / "library", platform::media::make_native_audio_codec(), AppEnvironment::dev);
  ASSERT_TRUE(created) << created.error().message();
  auto client = std::move(*created);
  auto reader = platform::documents::make_native_manual_document_provider();
  // Installed twice while nothing reads: the second replaces the first.
  ASSERT_TRUE(answer_of(client->install_manual_document_provider(reader)));
  ASSERT_TRUE(answer_of(client->install_manual_document_provider(reader)));

  auto input = answer_of(client->create_manual_input());
  ASSERT_TRUE(input) << input.error().message();
  // The name contains a space, so the import also shows that such a path and name come through
  // unchanged.
  const std::string pdf = dir.file("two pages.pdf");
  platform::documents::testing::write_bytes(
      pdf, platform::documents::testing::plain_pdf_bytes({.pages = 2, .text = "Plain page"}));
  auto attachment =
      answer_of(client->import_manual_file(input->id, "two pages.pdf", ManualFileKind::pdf, pdf));
  ASSERT_TRUE(attachment) << attachment.error().message();
  EXPECT_EQ(attachment->pages, 2U);
  EXPECT_EQ(attachment->kind, ManualFileKind::pdf);
  EXPECT_EQ(attachment->name, "two pages.pdf");
  auto snapshot = answer_of(client->manual_snapshot(input->id));
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  ASSERT_EQ(snapshot->pages.size(), 2U);
  // Page numbers count from 1, so the entry at index 1 is page 2.
  EXPECT_EQ(snapshot->pages[1].number, 2U);
  // The PDF was made with the text "Plain page" only; the number comes from the page. Finding
  // "Plain page 2" here shows that the second entry holds the second page's own text.
  EXPECT_NE(snapshot->pages[1].document.plain_text().find("Plain page 2"), std::string::npos)
      << snapshot->pages[1].document.plain_text();

  // The page read again with recognition, as the engine's manual worker asks for it.
  auto page = read_page(reader, R"({"request_id":"again","path":")" + pdf +
                                    R"(","kind":"pdf","page":1,"recognize":true,)"
                                    R"("output_path":null,"maximum_bytes":1000000})");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_NE(*page, "null");
  EXPECT_NE(page->find("Plain"), std::string::npos) << *page;
  // Waited for, so that the shutdown has finished before the client and then the library's
  // directory are destroyed.
  client->shutdown().waitForFinished();
}

}  // namespace
}  // namespace pellix::bridge::document_road
