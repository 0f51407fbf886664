// The screen's text recognizer as the application installs it: only the binding and the bridge.
// The adapter is called through the engine's by-handle export (requests decoded, answers encoded,
// failures kept, hostile providers survived), and a screenshot stored through the engine client
// is read by Tesseract through the recognizer callback as AI work.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings/callback_interface.h"
#include "bindings/engine_call.h"
#include "bindings/engine_future.h"
#include "bindings/interface_check.h"
#include "bridge/engine_client.h"
#include "bridge/testing/progress_log.h"
#include "platform/documents/document_test_support.h"
#include "platform/documents/native_visual.h"
#include "platform/media/native_codecs.h"

namespace pellix::bridge::visual_road {
namespace {

using Json = nlohmann::json;
using Answer = std::expected<std::string, bindings::CallFailure<wire::FfiAnalysisError>>;
using VoidAnswer = std::expected<void, bindings::CallFailure<wire::FfiAnalysisError>>;

// A recognizer scripted per test: it records requests, and either answers at once with
// `blocks` or `failure`, or keeps the completion for the test to answer (or never answer).
class ScriptedRecognizer final : public TextRecognizer {
 public:
  // recognize reads the blocks and the failure after it has released the mutex, so a test sets
  // them only while no recognition is running.
  std::vector<TextBlock> blocks;
  // When set, it is answered instead of the blocks, and it stays set for later calls until the
  // test replaces it.
  std::optional<AnalysisFailure> failure;
  // Takes precedence over both answers: a held call uses neither the blocks nor the failure.
  bool hold = false;

  // The request is recorded before anything is answered, so a test that has the answer also finds
  // the request. The mutex is released before the completion runs, because the completion is
  // foreign code that could lead back into this object, and a std::mutex cannot be locked again by
  // the thread that holds it.
  void recognize(OcrRequest request, VisualDone<std::vector<TextBlock>> done) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    if (hold) {
      held_.push_back(std::move(done));
      return;
    }
    lock.unlock();
    if (failure) return done(std::unexpected(*failure));
    done(blocks);
  }
  // Acknowledges the cancel and records its id, but leaves held recognitions held; a test that
  // wants them ended must answer or drop them itself.
  void cancel(std::string request_id, VisualDone<void> done) override {
    std::unique_lock lock(mutex_);
    cancelled_.push_back(std::move(request_id));
    lock.unlock();
    done({});
  }
  // Returns a copy made under the mutex, so a test can look at it while another thread adds
  // requests.
  std::vector<OcrRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // Hands the completions over to the caller, who then answers them outside the mutex or destroys
  // them unanswered. Their order is the order in which the recognitions arrived.
  std::vector<VisualDone<std::vector<TextBlock>>> take_held() {
    std::lock_guard lock(mutex_);
    return std::move(held_);
  }

 private:
  std::mutex mutex_;
  std::vector<OcrRequest> requests_;
  std::vector<std::string> cancelled_;
  std::vector<VisualDone<std::vector<TextBlock>>> held_;
};

// Wraps the provider in a fresh adapter and returns the handle that the engine's exports take.
// Several handles may share one provider, so what the provider recorded adds up over a test's
// calls.
std::uint64_t lowered(std::shared_ptr<TextRecognizer> provider) {
  return bindings::lower_callback<bindings::ForeignTextRecognizer>(
      std::make_shared<TextRecognizerAdapter>(std::move(provider)));
}

// One recognition through the engine's by-handle export, its answer handed to `answered`.
void recognize_async(std::shared_ptr<TextRecognizer> provider, std::string request,
                     std::function<void(Answer)> answered) {
  // The starting lambda captures this function's parameters by reference, so this relies on
  // call_async running it before it returns.
  bindings::call_async<std::string, wire::FfiAnalysisError>(
      [&] {
        // Moves the provider out of the parameter, so the lambda is good for one run.
        return engine_fn_method_foreigntextrecognizer_recognize(lowered(std::move(provider)),
                                                                bindings::lower_string(request));
      },
      std::move(answered));
}

// Waits for the answer on the calling thread, which also keeps the promise alive for the callback
// that refers to it. A std::promise takes one value, so a second answer would throw from
// set_value.
Answer recognize(std::shared_ptr<TextRecognizer> provider, std::string request) {
  std::promise<Answer> answer;
  recognize_async(std::move(provider), std::move(request),
                  [&](Answer result) { answer.set_value(std::move(result)); });
  return answer.get_future().get();
}

// Null for a success and also for a failure that is not the interface's declared error. A test
// that finds a non-null pointer has therefore shown both that the call failed and that the engine
// read the error the adapter sent.
const wire::FfiAnalysisError* callback_error(const Answer& answer) {
  return answer ? nullptr : answer.error().declared();
}

// A valid request with a different number in each numeric field, 2, 3 and 4000, so that swapped
// fields would show in the comparison. The explicit null for media_path reads as no path.
constexpr const char* kRequest =
    R"({"request_id":"ocr-1","frame":{"item_id":"item-1","epoch":2,"sequence":3,)"
    R"("time_ns":4000,"handle":"frame-9"},"media_path":null})";

class TextRecognizerAdapterTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test framework skip the test body, so no export is called
  // when the interface check does not pass.
  void SetUp() override { ASSERT_EQ(bindings::interface_check(), bindings::InterfaceCheck::kOk); }
};

TEST_F(TextRecognizerAdapterTest, RequestsDecodeAndBlocksAnswerAsABareArray) {
  auto provider = std::make_shared<ScriptedRecognizer>();
  // No text found: the engine reads the two characters [].
  auto empty = recognize(provider, kRequest);
  ASSERT_TRUE(empty) << empty.error().text();
  // Compared as exact text, which tells an empty array from null or an empty string.
  EXPECT_EQ(*empty, "[]");
  ASSERT_EQ(provider->requests().size(), 1U);
  EXPECT_EQ(provider->requests()[0],
            (OcrRequest{"ocr-1", {"item-1", 2, 3, 4000, "frame-9"}, std::nullopt}));

  provider->blocks = {TextBlock{
      "b-1", "Budget", {0.1, 0.2, 0.3, 0.4}, 0.9, RecognitionLanguage::english, std::nullopt}};
  auto found = recognize(provider, R"({"request_id":"ocr-2","frame":{"item_id":"i","epoch":0,)"
                                   R"("sequence":0,"time_ns":0,"handle":"h"},)"
                                   R"("media_path":"/lib/captures/i/image.png"})");
  ASSERT_TRUE(found) << found.error().text();
  // Compared as parsed JSON, so key order and spacing do not matter. The block's last field is
  // nullopt and adds no key; a null in its place would make the two sides differ.
  EXPECT_EQ(Json::parse(*found), Json::parse(R"([{"id":"b-1","text":"Budget",
      "rect":{"x":0.1,"y":0.2,"width":0.3,"height":0.4},"confidence":0.9,"language":"English"}])"));
  EXPECT_EQ(provider->requests()[1].media_path, "/lib/captures/i/image.png");
  // What the adapter writes, the bridge reads back unchanged.
  EXPECT_EQ(decode_text_blocks(*found).value(), provider->blocks);

  // Requests that do not decode fail as Failed before the provider hears of them.
  for (const char* bad : {R"({"request_id":"x","media_path":null})",
                          R"({"request_id":"x","frame":{"item_id":"i","epoch":-1,"sequence":0,)"
                          R"("time_ns":0,"handle":"h"}})",
                          "[]", "not json"}) {
    // The four inputs fail at different depths: a missing frame, a negative number where an
    // unsigned one is read, an array where an object is expected, and text that is not JSON.
    SCOPED_TRACE(bad);
    const auto refused = recognize(provider, bad);
    ASSERT_NE(callback_error(refused), nullptr);
    EXPECT_EQ(callback_error(refused)->kind, wire::FfiAnalysisError::Kind::Failed);
    EXPECT_FALSE(callback_error(refused)->message.empty());
  }
  // Still the two requests that decoded: each of the four refused ones would have added one here.
  EXPECT_EQ(provider->requests().size(), 2U);
}

TEST_F(TextRecognizerAdapterTest, ProviderFailuresKeepTheirKind) {
  // Pairs what the provider reports with what the engine must receive. Two cases have an empty
  // message, which must arrive empty and not be filled with a default text.
  struct Case {
    AnalysisFailure failure;
    wire::FfiAnalysisError expected;
  };
  const Case kCases[] = {
      {{AnalysisFailure::Kind::unavailable, "no data"},
       {wire::FfiAnalysisError::Kind::Unavailable, "no data"}},
      {{AnalysisFailure::Kind::failed, "not decoded"},
       {wire::FfiAnalysisError::Kind::Failed, "not decoded"}},
      {{AnalysisFailure::Kind::cancelled, ""}, {wire::FfiAnalysisError::Kind::Cancelled, ""}},
      {{AnalysisFailure::Kind::context_limit, ""},
       {wire::FfiAnalysisError::Kind::ContextLimit, ""}},
  };
  auto provider = std::make_shared<ScriptedRecognizer>();
  for (const Case& c : kCases) {
    // One provider serves all the cases; each round replaces the failure left by the round before.
    provider->failure = c.failure;
    const auto failed = recognize(provider, kRequest);
    ASSERT_NE(callback_error(failed), nullptr);
    EXPECT_EQ(callback_error(failed)->kind, c.expected.kind);
    EXPECT_EQ(callback_error(failed)->message, c.expected.message);
  }
  // The provider's failure is still set to the last case here, but the scripted cancel does not
  // consult it, so the cancel succeeds while a recognition would fail.
  std::promise<VoidAnswer> cancel;
  bindings::call_async<void, wire::FfiAnalysisError>(
      [&] {
        return engine_fn_method_foreigntextrecognizer_cancel(lowered(provider),
                                                             bindings::lower_string("ocr-7"));
      },
      [&](VoidAnswer result) { cancel.set_value(std::move(result)); });
  EXPECT_TRUE(cancel.get_future().get());
  EXPECT_EQ(provider->cancelled(), std::vector<std::string>{"ocr-7"});
}

TEST_F(TextRecognizerAdapterTest, AProviderThatNeverAnswersOrAnswersTwiceEndsTheCallOnce) {
  auto provider = std::make_shared<ScriptedRecognizer>();
  // With hold set, recognize returns without answering, so both calls below stay open until the
  // test decides their fate.
  provider->hold = true;
  std::promise<Answer> never;
  recognize_async(provider, kRequest, [&](Answer result) { never.set_value(std::move(result)); });
  std::promise<Answer> twice;
  // Atomic because the callback may run on another thread than the one that reads the count. Only
  // the first answer reaches the promise, since a further set_value would throw.
  std::atomic<int> twice_count = 0;
  recognize_async(provider, kRequest, [&](Answer result) {
    if (++twice_count == 1) twice.set_value(std::move(result));
  });
  // Taken without a wait: this relies on the engine having called recognize for both calls by the
  // time recognize_async returns. The first element belongs to the first call, the second to the
  // other.
  auto held = provider->take_held();
  ASSERT_EQ(held.size(), 2U);
  // Dropped without an answer: the call ends as a failure the engine reads, not a hang.
  { auto dropped = std::move(held[0]); }
  const auto unanswered = never.get_future().get();
  ASSERT_NE(callback_error(unanswered), nullptr);
  EXPECT_EQ(callback_error(unanswered)->kind, wire::FfiAnalysisError::Kind::Failed);
  // Searched for within the message and not compared whole, so text around it does not matter.
  EXPECT_NE(callback_error(unanswered)->message.find(bindings::kNoAnswerText), std::string::npos);
  // A second answer of the same call is ignored.
  auto completion = std::move(held[1]);
  completion(std::vector<TextBlock>{});
  const auto first = twice.get_future().get();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "[]");
  EXPECT_EQ(twice_count.load(), 1);
}

// --- The model image provider --------------------------------------------------------------

template <class T>
T answer_of(QFuture<T> future) {
  // Blocks the calling thread until the future is finished. result() returns a copy, so T must be
  // copyable; a failure of the engine travels inside T when T is an expected.
  future.waitForFinished();
  return future.result();
}

std::uint64_t lowered_images(std::shared_ptr<ModelImageProvider> provider) {
  return bindings::lower_callback<bindings::ForeignModelImageProvider>(
      std::make_shared<ModelImageProviderAdapter>(std::move(provider)));
}

// A preparation has no value to return: success is an empty expected, and the picture itself is
// found at the request's output path.
VoidAnswer prepare(std::shared_ptr<ModelImageProvider> provider, std::string request) {
  std::promise<VoidAnswer> answer;
  bindings::call_async<void, wire::FfiAnalysisError>(
      [&] {
        return engine_fn_method_foreignmodelimageprovider_prepare(
            lowered_images(std::move(provider)), bindings::lower_string(request));
      },
      [&](VoidAnswer result) { answer.set_value(std::move(result)); });
  return answer.get_future().get();
}

// The frame store's answers as the engine receives them: the declared error, or success.
std::expected<void, bindings::CallFailure<wire::FfiAnalysisError>> retain(
    std::shared_ptr<ModelImageProvider> provider, std::string owner, std::string frame) {
  // The export answers through a status argument instead of a future, so this call has its result
  // when it returns and needs no promise.
  return bindings::engine_call<wire::FfiAnalysisError>([&](EngineCallStatus* s) {
    engine_fn_method_foreignmodelimageprovider_retain_frame(lowered_images(std::move(provider)),
                                                            bindings::lower_string(owner),
                                                            bindings::lower_string(frame), s);
  });
}

TEST_F(TextRecognizerAdapterTest,
       TheApplicationsModelImagesPrepareSavedPicturesAndRefuseGoneFrames) {
  platform::documents::testing::TempDir dir;
  // The picture is 1600 pixels wide, twice the bound requested below, so preparing it has to
  // shrink it.
  const std::string picture = dir.file("shot.png");
  ASSERT_TRUE(
      platform::documents::testing::write_text_png(picture, 1600, 400, {{"Budget", 40, 200, 64}}));
  auto images = platform::documents::make_native_model_image_provider();

  // A frame of saved media, bounded to 800 pixels: a PNG no wider than that at the output path.
  const std::string output = dir.file("for model.png");
  auto prepared = prepare(images, R"({"request_id":"img-1","frame":{"item_id":"i","epoch":0,)"
                                  R"("sequence":1,"time_ns":0,"handle":"saved-media"},)"
                                  R"("media_path":")" +
                                      picture + R"(","output_path":")" + output +
                                      R"(","maximum_bytes":5000000,"max_dimension":800})");
  ASSERT_TRUE(prepared) << prepared.error().text();
  std::ifstream written(output, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // A PNG begins with an 8-byte signature, then the first chunk's 4-byte length and 4-byte type,
  // and then the width and the height at 4 bytes each. The width is thus at offset 16, and the
  // header fields read here end well within 24 bytes.
  ASSERT_GT(bytes.size(), 24U);
  // The signature's first byte is not a letter; the next three spell the format's name.
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  // PNG stores the width with its highest byte first: 800 is the bytes 0, 0, 3 and 32, and 3 * 256
  // + 32 gives 800. The casts keep a byte of 128 or more from becoming negative where char is
  // signed.
  const auto width = (static_cast<unsigned char>(bytes[16]) << 24) |
                     (static_cast<unsigned char>(bytes[17]) << 16) |
                     (static_cast<unsigned char>(bytes[18]) << 8) |
                     static_cast<unsigned char>(bytes[19]);
  // Exactly the bound, which shows that the picture was scaled to fit and not made smaller than
  // needed.
  EXPECT_EQ(width, 800U);

  // A request that does not decode never reaches the provider; a live frame no store holds is
  // refused as the engine's own provider refuses it.
  const auto refused = prepare(images, R"({"request_id":"img-2","output_path":"/x.png"})");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().declared(), nullptr);
  EXPECT_EQ(refused.error().declared()->kind, wire::FfiAnalysisError::Kind::Failed);
  const auto gone = retain(images, "item-1", "frame-1");
  ASSERT_FALSE(gone);
  ASSERT_NE(gone.error().declared(), nullptr);
  EXPECT_EQ(gone.error().declared()->message, "source_input_unavailable");
  // Releasing a handle that could not be retained still succeeds, since releasing has no failure
  // to report.
  EXPECT_TRUE(bindings::engine_call<wire::FfiAnalysisError>([&](EngineCallStatus* s) {
    engine_fn_method_foreignmodelimageprovider_release_frame(lowered_images(images),
                                                             bindings::lower_string("frame-1"), s);
  }));

  // Installed through the engine client, twice: the second replaces the first.
  auto created = EngineClient::create(
      dir.path / "library", platform::media::make_native_audio_codec(), AppEnvironment::dev);
  ASSERT_TRUE(created) << created.error().message();
  auto client = std::move(*created);
  ASSERT_TRUE(answer_of(client->install_model_image_provider(images)));
  ASSERT_TRUE(answer_of(client->install_model_image_provider(images)));
  // Waited for while the client still exists. Locals are destroyed in reverse order, so the client
  // goes before the temporary directory that holds its library.
  client->shutdown().waitForFinished();
}

// --- The translator --------------------------------------------------------------------------

// A translator scripted per test: each block comes back as "ja:" and its text, naming its source
// text as the on-device translator does. With progress it
// reports readiness and each block's partial text first, and may keep the answer for the test.
class ScriptedTranslator final : public Translator {
 public:
  // Answered in place of blocks, after any progress has been reported, so a failing call can still
  // leave partial texts behind.
  std::optional<AnalysisFailure> failure;
  // Checked before the failure: a held translation is ended by release, with blocks, or by cancel.
  bool hold = false;

  void translate_with_progress(TranslationRequest request,
                               std::shared_ptr<GenerationProgressSink> progress,
                               VisualDone<std::vector<TranslatedBlock>> done) override {
    // All progress is reported before the answer is given. One block "Hello" gives the readiness,
    // then "partial Hello", then the answer "ja:Hello".
    progress->ready();
    for (const auto& block : request.blocks) progress->translation(block.id, "partial " + block.text);
    answer(std::move(request), true, std::move(done));
  }
  void translate(TranslationRequest request, VisualDone<std::vector<TranslatedBlock>> done) override {
    answer(std::move(request), false, std::move(done));
  }
  // Ends the held translation as cancelled first and then acknowledges the cancel itself; with
  // nothing held only the acknowledgement is left. The id is not compared, as there is a single
  // place for a held translation.
  void cancel(std::string, VisualDone<void> done) override {
    if (auto held = take_held()) (*held)(std::unexpected(AnalysisFailure{AnalysisFailure::Kind::cancelled, "cancelled"}));
    done({});
  }
  std::vector<std::pair<TranslationRequest, bool>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Answers the held translation of `request` with its blocks.
  void release() {
    // Takes the most recent request, so the held translation must be the last one that arrived. A
    // held completion implies a recorded request, because answer records before it holds, so the
    // request is present whenever it is used below.
    std::optional<TranslationRequest> request;
    {
      std::lock_guard lock(mutex_);
      if (!requests_.empty()) request = requests_.back().first;
    }
    if (auto held = take_held()) (*held)(translated(*request));
  }

 private:
  static std::vector<TranslatedBlock> translated(const TranslationRequest& request) {
    std::vector<TranslatedBlock> blocks;
    for (const auto& block : request.blocks) {
      // The block's own id comes back, so the receiver can match each translation to the block it
      // sent.
      blocks.push_back({block.id, block.text, "ja:" + block.text});
    }
    return blocks;
  }
  void answer(TranslationRequest request, bool with_progress,
              VisualDone<std::vector<TranslatedBlock>> done) {
    // Both entry points end here and differ in the flag they record, which lets a test tell which
    // one the adapter used.
    std::unique_lock lock(mutex_);
    requests_.emplace_back(request, with_progress);
    if (hold) {
      // There is room for one completion: holding a second would destroy the first unanswered, so
      // a test holds one translation at a time.
      held_ = std::move(done);
      return;
    }
    // Released before the completion runs, as in the scripted recognizer, so foreign code never
    // runs under the mutex here.
    lock.unlock();
    if (failure) return done(std::unexpected(*failure));
    done(translated(request));
  }
  std::optional<VisualDone<std::vector<TranslatedBlock>>> take_held() {
    std::lock_guard lock(mutex_);
    if (!held_) return std::nullopt;
    auto held = std::move(held_);
    // A moved-from move_only_function has an unspecified state. Clearing it makes the emptiness
    // check above reliable, so a completion is handed out once.
    held_ = nullptr;
    return held;
  }

  std::mutex mutex_;
  std::vector<std::pair<TranslationRequest, bool>> requests_;
  VisualDone<std::vector<TranslatedBlock>> held_;
};

// Goes through the export without progress, so the provider sees translate and not
// translate_with_progress.
Answer translate(std::shared_ptr<Translator> provider, std::string request) {
  std::promise<Answer> answer;
  bindings::call_async<std::string, wire::FfiAnalysisError>(
      [&] {
        return engine_fn_method_foreigntranslator_translate(
            bindings::lower_callback<bindings::ForeignTranslator>(
                std::make_shared<VisualTranslatorAdapter>(std::move(provider))),
            bindings::lower_string(request));
      },
      [&](Answer result) { answer.set_value(std::move(result)); });
  return answer.get_future().get();
}

TEST_F(TextRecognizerAdapterTest, TranslationRequestsDecodeAndBlocksAnswerAsABareArray) {
  auto translator = std::make_shared<ScriptedTranslator>();
  // The engine's names, and a language in lower case, read alike.
  const auto answered = translate(
      translator,
      R"({"request_id":"tr-1","target_language":"japanese","blocks":[{"id":"b1","text":"Hello",)"
      R"("rect":{"x":0.1,"y":0.2,"width":0.3,"height":0.1},"confidence":0.9,"language":"English"}],)"
      R"("resolved_languages":[{"block_id":"b1","language":"English","passthrough":false}]})");
  ASSERT_TRUE(answered) << answered.error().text();
  // Compared as exact text: nlohmann::json keeps object keys sorted, so block_id, source_text and
  // text come in this order whatever order they were set in.
  EXPECT_EQ(*answered, R"([{"block_id":"b1","source_text":"Hello","text":"ja:Hello"}])");
  const auto requests = translator->requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& [request, with_progress] = requests.front();
  // False shows that the plain call did not take the path with progress.
  EXPECT_FALSE(with_progress);
  EXPECT_EQ(request.request_id, "tr-1");
  EXPECT_EQ(request.target_language, RecognitionLanguage::japanese);
  ASSERT_EQ(request.blocks.size(), 1U);
  EXPECT_EQ(request.blocks[0].language, RecognitionLanguage::english);
  EXPECT_EQ(request.resolved_languages,
            (std::vector<TranslationLanguage>{{"b1", RecognitionLanguage::english, false}}));

  // A request that does not decode never reaches the translator; its failures keep their kind.
  const auto malformed = translate(translator, R"({"request_id":"tr-2","target_language":"en"})");
  ASSERT_NE(callback_error(malformed), nullptr);
  EXPECT_EQ(callback_error(malformed)->kind, wire::FfiAnalysisError::Kind::Failed);
  // Still the first request alone, although the malformed one carried an id of its own.
  EXPECT_EQ(translator->requests().size(), 1U);
  translator->failure = AnalysisFailure{AnalysisFailure::Kind::unavailable, "no language pair"};
  const auto refused = translate(
      translator, R"({"request_id":"tr-3","target_language":"English","blocks":[]})");
  // An empty list of blocks is a valid request: it decodes and reaches the translator, and what
  // comes back is the translator's failure.
  ASSERT_NE(callback_error(refused), nullptr);
  EXPECT_EQ(callback_error(refused)->kind, wire::FfiAnalysisError::Kind::Unavailable);
  EXPECT_EQ(callback_error(refused)->message, "no language pair");
}

// A progress call whose provider fails, or whose request does not decode, still hands the engine
// what the sink held back before the failure itself, and nothing after it.
TEST_F(TextRecognizerAdapterTest, AFailedProgressCallFlushesItsSinkBeforeItAnswers) {
  using testing::ProgressLog;
  // Two blocks are needed so that the second partial text follows closely on the first and has to
  // wait in the sink.
  constexpr const char* kBlocks =
      R"({"request_id":"tr-1","target_language":"Japanese","blocks":[{"id":"b1","text":"Hello",)"
      R"("rect":{"x":0.1,"y":0.2,"width":0.3,"height":0.1},"confidence":0.9,"language":"English"},)"
      R"({"id":"b2","text":"World","rect":{"x":0.1,"y":0.4,"width":0.3,"height":0.1},)"
      R"("confidence":0.9,"language":"English"}],"resolved_languages":[]})";
  struct Case {
    const char* name;
    std::string request;
    // Reported into the sink before the adapter gets it: the second is held back, so a way out
    // that does not close the sink loses it.
    std::vector<std::pair<std::string, std::string>> held;
    std::vector<std::string> reported;  // what the engine holds when the failure reaches it
  };
  const Case kCases[] = {
      // The second block's text comes within the first one's interval: it is held back.
      {"the provider fails", kBlocks, {}, {"ready", "b1 partial Hello", "b2 partial World"}},
      {"the request does not decode",
       R"({"request_id":"tr-2"})",
       {{"b0", "Hi"}, {"b0", "Hi there"}},
       {"b0 Hi", "b0 Hi there"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto translator = std::make_shared<ScriptedTranslator>();
    // Set in both cases, but in the second the request fails to decode first, so the translator is
    // not asked.
    translator->failure = AnalysisFailure{AnalysisFailure::Kind::failed, "no language pair"};
    auto log = std::make_shared<ProgressLog>();
    // Weak references count the sinks made without keeping them alive, so the test can check at
    // the end that nobody holds one any more.
    auto sinks = std::make_shared<std::vector<std::weak_ptr<NativeProgressSink>>>();
    // A pointer to a pointer, so that the maker stored in the adapter fills the same slot that the
    // test empties later.
    auto kept = std::make_shared<std::shared_ptr<NativeProgressSink>>();
    // Replaces the sink over the engine's binding with one that writes to the log. Its argument is
    // ignored, which is why the call below can pass a null progress object. The case is captured
    // by reference and outlives the adapter, which is local to the round.
    VisualTranslatorAdapter adapter(translator, [log, sinks, kept, &c](auto) {
      auto sink = testing::logged_sink(log);
      // Runs while the adapter is making its sink, so before the request is decoded. Of the two
      // texts for b0, "Hi" is reported at once and "Hi there" waits until the sink is closed.
      for (const auto& [block, text] : c.held) sink->translation(block, text);
      sinks->push_back(sink);
      if (!c.held.empty()) *kept = sink;
      return sink;
    });
    // Called on the adapter directly with a reply made by hand. The log's address goes in as the
    // reply's integer handle, so the log must outlive the reply; it does, because the scripted
    // translator answers before this call returns.
    adapter.translate_with_progress(
        c.request, nullptr,
        bindings::Reply<std::string, wire::FfiAnalysisError>(
            &testing::answered_with_log, reinterpret_cast<std::uint64_t>(log.get()),
            std::stop_token{}));
    // A report that comes after the answer, through a sink someone still holds, stays out.
    if (*kept) (*kept)->translation("b0", "late");
    // Empties the inner pointer, the test's own reference to the sink. Without it the expiry check
    // below would fail in the second case.
    kept->reset();
    std::lock_guard lock(log->mutex);
    // Holds what had been reported when the answer came, so an empty value means that the call was
    // never answered.
    ASSERT_TRUE(log->at_answer);
    EXPECT_EQ(log->answer_code, 1);
    // Checks the order: a text flushed only after the answer would be missing from this copy,
    // though it would be in the full list.
    EXPECT_EQ(*log->at_answer, c.reported);
    EXPECT_EQ(log->reports, c.reported);  // nothing after the answer either
    ASSERT_EQ(sinks->size(), 1U);
    // The adapter still exists here, so this shows that neither it nor the finished completion
    // keeps a sink after the call.
    EXPECT_TRUE((*sinks)[0].expired());
  }
}

// --- The real recognizer through the engine client -----------------------------------------

// A library with one stored screenshot of a line of text, its recognizer installed.
class ScreenshotRoad : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need a function without a result. Such a failure ends
  // this function and not the calling test.
  void open(std::shared_ptr<TextRecognizer> recognizer,
            std::shared_ptr<Translator> translator = nullptr) {
    auto created = EngineClient::create(
        dir_.path / "library", platform::media::make_native_audio_codec(), AppEnvironment::dev);
    ASSERT_TRUE(created) << created.error().message();
    client_ = std::move(*created);
    // Read before the translator is moved from below, after which the pointer is null and would
    // always say no.
    const bool translating = translator != nullptr;
    ASSERT_TRUE(answer_of(
        client_->install_visual_providers(std::move(recognizer), std::move(translator), nullptr)));
    ScreenStart start;
    // With a translator the screenshot's text is translated into Japanese on the device.
    start.settings = to_json(ScreenSettings(RecognitionLanguage::japanese, translating, false,
                                            SummaryScope::current, "general"),
                             SettingsKeys::engine);
    // The same 1280 by 480 as the size given below and the picture stored afterwards.
    start.target.rect = {0, 0, 1280, 480};
    start.target.title = "Display";
    start.snapshot = true;
    start.width = 1280;
    start.height = 480;
    // The item has to exist first: the picture is stored under the id that this call returns.
    auto item = answer_of(client_->start_screen(start));
    ASSERT_TRUE(item) << item.error().message();
    ASSERT_TRUE(answer_of(client_->store_screen_image(
        item->id, platform::documents::testing::text_png_bytes(
                      1280, 480, {{"Quarterly budget meeting", 60, 200, 48}}))));
    // Read again after the picture is stored, so that item_ describes the capture as it then
    // stands; its epoch goes into the recognition request.
    auto stored = answer_of(client_->capture_item(item->id));
    ASSERT_TRUE(stored) << stored.error().message();
    item_ = *stored;
  }
  void TearDown() override {
    // Null when open failed early or the test has already let go of the client. Waiting here ends
    // the engine's work before the library's directory is removed.
    if (client_) client_->shutdown().waitForFinished();
  }
  // The screenshot's recognition, queued as AI work; the job's id.
  std::string submit_recognition() {
    // The frame carries the item's own id and epoch, and its image comes from the saved picture
    // instead of a live frame.
    auto job = answer_of(client_->submit_visual_job(
        {item_.id, AIKind::recognition, SummaryScope::current,
         ScreenFrame{item_.id, item_.epoch, 1, 0, "saved-media"}, false}));
    // EXPECT and not ASSERT, because this function returns a value. On a failure the id is empty,
    // which the caller sees as a job that never ends.
    EXPECT_TRUE(job) << job.error().message();
    if (!job) return {};
    EXPECT_EQ(job->owner_id, item_.id);
    EXPECT_EQ(job->kind, AIKind::recognition);
    EXPECT_FALSE(job->live);
    return job->id;
  }
  // The job's state once it has ended, or the last state seen within the deadline.
  std::string final_state(const std::string& job_id) {
    // Stays empty if the job never shows up in the overview, which tells a job that was not found
    // from one that is still running.
    std::string state;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      auto overview = answer_of(client_->ai_overview());
      // The error's text is returned in place of a state, so the caller's comparison fails and
      // prints the reason.
      if (!overview) return overview.error().message();
      for (const auto& j : overview->jobs) {
        if (j.id == job_id) state = records::to_name(j.state);
      }
      // The three states in which polling stops; any other is asked for again after 50
      // milliseconds, until 90 seconds have passed.
      if (state == "Succeeded" || state == "Failed" || state == "Cancelled") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state;
  }

  // Declared before the client, so it is destroyed after it and the library's directory outlives
  // its user.
  platform::documents::testing::TempDir dir_;
  std::unique_ptr<EngineClient> client_;
  CaptureItem item_;
};

TEST_F(ScreenshotRoad, AScreenshotIsRecognizedByTesseractThroughTheRecognizerCallback) {
  // No translator is given, so the settings made in open leave translation off and recognition is
  // the work under test.
  open(platform::documents::make_native_text_recognizer());
  const std::string job_id = submit_recognition();
  ASSERT_EQ(final_state(job_id), "Succeeded");

  auto snapshot = answer_of(client_->screen_snapshot(item_.id));
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // A job that succeeded without leaving a document stops here, with the whole snapshot printed as
  // the reason.
  ASSERT_TRUE(snapshot->document) << records::write_json(*snapshot);
  std::string texts;
  // The separator keeps blocks apart, so the phrase is found only if one block holds the whole
  // line; words spread over several blocks would not match.
  for (const auto& block : snapshot->document->blocks) texts += block.text + "|";
  EXPECT_NE(texts.find("Quarterly budget meeting"), std::string::npos) << texts;
}

TEST_F(ScreenshotRoad, ARecognizerThatAnswersAfterShutdownIsIgnored) {
  auto recognizer = std::make_shared<ScriptedRecognizer>();
  // Keeps the completion in the recognizer, beyond the life of the client that asked for it.
  recognizer->hold = true;
  open(recognizer);
  submit_recognition();
  // The engine asked and waits; nothing else answers it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The job runs on the engine's side after it is submitted, so the test has to wait for the
  // request to arrive.
  while (recognizer->requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(recognizer->requests().empty());
  // The screenshot is a stored picture, so the engine names its file in the request.
  EXPECT_TRUE(recognizer->requests().front().media_path.has_value());
  client_->shutdown().waitForFinished();
  // Destroys the client as well, so the answers below arrive with nobody left to receive them.
  // TearDown then finds a null pointer and does nothing.
  client_.reset();
  // There is no result to compare: the test passes if these late answers return without bringing
  // the process down.
  for (auto& done : recognizer->take_held()) done(std::vector<TextBlock>{});
}

TEST_F(ScreenshotRoad, TheOnDeviceTranslatorReportsThroughItsSinkAndAnswersWithTheBlocks) {
  // A scripted recognizer makes the translator's input known exactly, independent of how well the
  // picture is read.
  auto recognizer = std::make_shared<ScriptedRecognizer>();
  TextBlock block;
  block.id = "b1";
  block.text = "Quarterly budget";
  block.rect = {0.1, 0.4, 0.5, 0.1};
  block.confidence = 0.9;
  block.language = RecognitionLanguage::english;
  recognizer->blocks = {block};
  auto translator = std::make_shared<ScriptedTranslator>();
  // Holding the answer keeps the translation running, so its readiness and preview can be observed
  // before any result exists.
  translator->hold = true;
  open(recognizer, translator);
  // Only the recognition is submitted; the translation job follows from it because open turned
  // translation on.
  submit_recognition();

  // While the translator still works, its readiness has reached the engine through the sink.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::string job_id;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    auto overview = answer_of(client_->ai_overview());
    ASSERT_TRUE(overview) << overview.error().message();
    for (const auto& j : overview->jobs) {
      // Looked up anew in each round, since the translation job may not exist yet when the first
      // overview is read.
      if (j.kind == records::AIKind::translation) job_id = j.id;
    }
    auto latency = answer_of(client_->ai_latency());
    ASSERT_TRUE(latency) << latency.error().message();
    for (const auto& record : *latency) {
      // Latency records are kept per job, so the id has to match; another job's readiness must not
      // end the wait.
      if (record.job_id == job_id && record.provider_ready_ms) ready = true;
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ready);
  const auto requests = translator->requests();
  ASSERT_EQ(requests.size(), 1U);
  // True shows that the engine used the call with progress for this translation.
  EXPECT_TRUE(requests[0].second);
  EXPECT_EQ(requests[0].first.target_language, RecognitionLanguage::japanese);
  ASSERT_EQ(requests[0].first.blocks.size(), 1U);
  EXPECT_EQ(requests[0].first.blocks[0].text, "Quarterly budget");

  // The translator names the piece of the plan it was sent; its partial text reaches the job's
  // preview under the document's block.
  std::vector<PreviewBlock> shown;
  // Uses the deadline set above, so the 90 seconds cover all the waits of this test together and
  // not each one.
  while (std::chrono::steady_clock::now() < deadline) {
    auto progress = answer_of(client_->ai_progress(item_.id));
    ASSERT_TRUE(progress) << progress.error().message();
    for (const auto& preview : progress->previews) {
      // An item can have previews of several jobs; only the translation's is taken.
      if (preview.job_id == job_id) shown = preview.blocks;
    }
    // A block can be listed before it has any text, so the wait goes on until its text is present.
    if (!shown.empty() && shown[0].text) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(shown.size(), 1U);
  // The engine sends the translator an id of its own for the piece and maps it back, so the id in
  // the preview must differ from the one in the request.
  EXPECT_NE(shown[0].block_id, requests[0].first.blocks[0].id);
  EXPECT_EQ(shown[0].text, "partial Quarterly budget");

  // Answers with the blocks of the recorded request, under the ids the engine sent, which the
  // engine then has to match to the document again.
  translator->release();
  std::optional<records::ScreenResult> translation;
  while (!translation && std::chrono::steady_clock::now() < deadline) {
    auto snapshot = answer_of(client_->screen_snapshot(item_.id));
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    // Stays empty until the engine has stored the result, which happens some time after release
    // returns.
    translation = snapshot->translation;
    if (!translation) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(translation);
  ASSERT_EQ(translation->translations.size(), 1U);
  // The final text, without the "partial " prefix, shows that the answer and not the last progress
  // report was stored.
  EXPECT_EQ(translation->translations[0].text, "ja:Quarterly budget");
}

}  // namespace
}  // namespace pellix::bridge::visual_road
