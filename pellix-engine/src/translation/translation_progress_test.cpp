/*
 * Feeds updates to the three progress adapters and compares what reaches a Recorder that stands in
 * as their inner sink. spans() supplies the common layout of three spans in two blocks, and text()
 * and piece() build the updates. The cases cover answers that are cut off or malformed, closing
 * and reset, the joining of spans, blocks and parts, and the size limit. Adapters and recorders
 * are built anew for each case, because a closed adapter does not open again.
 */
#include "translation/translation_progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pellix::translation::progress {
namespace {

using Update = ProgressUpdate;

// Keeps every update it is given, as (block id or "", text) pairs; signals show as "<ready>".
class Recorder : public GenerationProgressSink {
 public:
  std::optional<std::string> session_id() const override { return "session-1"; }
  bool will_send() const override { return true; }
  void update(ProgressUpdate update) override {
    if (auto* piece = std::get_if<Update::Translation>(&update.value)) {
      seen.emplace_back(piece->block_id, piece->text);
    } else if (auto* text = std::get_if<Update::Text>(&update.value)) {
      seen.emplace_back("", text->text);
    } else if (auto* summary = std::get_if<Update::Summary>(&update.value)) {
      seen.emplace_back("", summary->text);
    } else {
      // Updates that are neither a translation, a text nor a summary are recorded as "<signal>",
      // whichever kind they are.
      seen.emplace_back("<signal>", "");
    }
  }
  std::vector<std::pair<std::string, std::string>> seen;
};

// Two blocks: b1 of two spans, b2 of one.
std::vector<TranslationSource> spans() {
  // The list order decides how texts are joined, so s1 comes before s2 within b1. The 5 of s2 is
  // the length of "Hello", the text before it in the block.
  return {{"s1", "b1", 0, "Hello"}, {"s2", "b1", 5, " world"}, {"s3", "b2", 0, "Bye"}};
}

Update text(std::string value) { return Update{Update::Text{std::move(value)}}; }
Update piece(std::string id, std::string value) {
  return Update{Update::Translation{std::move(id), std::move(value)}};
}

TEST(AlignedProgressTest, PublishesEachBlockOfAGrowingAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::pair<std::string, std::string>> published;
  };
  // An empty expectation has two causes. The incomplete id merely gives no entry yet, while the
  // last four answers are refused and close the reader; of the repeated key not even the first
  // text is published. In the third case s2 arrives before s1, yet the block follows the order of
  // the spans.
  const Case kCases[] = {
      {"a partial first text", R"({"translations":[{"id":"s1","text":"Bon)", {{"b1", "Bon"}}},
      {"an id not yet complete", R"({"translations":[{"id":"s)", {}},
      {"spans of one block joined in order",
       R"({"translations":[{"id":"s2","text":" monde"},{"id":"s1","text":"Bonjour"},{"id":"s3","text":"Salut"}]})",
       {{"b1", "Bonjour monde"}, {"b2", "Salut"}}},
      {"escapes decoded", R"({"translations":[{"id":"s3","text":"a\"b\u00e9\n"}]})", {{"b2", "a\"b\xc3\xa9\n"}}},
      {"prose instead of JSON", "Here is the translation", {}},
      {"a repeated text key", R"({"translations":[{"id":"s1","text":"a","text":"b"}]})", {}},
      {"an id of no span", R"({"translations":[{"id":"s9","text":"x"}]})", {}},
      {"an unknown key", R"({"translations":[{"id":"s1","note":"x"}]})", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    AlignedProgress reader(spans(), recorder);
    reader.update(text(c.answer));
    EXPECT_EQ(recorder->seen, c.published);
  }
}

TEST(AlignedProgressTest, AnUnreadableAnswerClosesTheReaderForTheRestOfTheCall) {
  auto recorder = std::make_shared<Recorder>();
  AlignedProgress reader(spans(), recorder);
  // The first character is not an opening brace, so this closes the reader. The well-formed answer
  // and the signal after it would both be recorded otherwise.
  reader.update(text("Sure! {"));
  reader.update(text(R"({"translations":[{"id":"s1","text":"late"}]})"));
  reader.update(Update{Update::Ready{}});
  EXPECT_TRUE(recorder->seen.empty());
}

TEST(AlignedProgressTest, SignalsPassAndProviderTranslationsDoNot) {
  auto recorder = std::make_shared<Recorder>();
  AlignedProgress reader(spans(), recorder);
  reader.update(Update{Update::Ready{}});
  // b1 is a real block, so the update is dropped for its kind and not for an unknown id.
  reader.update(piece("b1", "from the provider"));
  EXPECT_EQ(recorder->seen, (std::vector<std::pair<std::string, std::string>>{{"<signal>", ""}}));
  EXPECT_EQ(reader.session_id(), "session-1");
}

TEST(AlignedProgressTest, ResetPublishesEveryBlockEmptyOnceAndCloses) {
  auto recorder = std::make_shared<Recorder>();
  AlignedProgress reader(spans(), recorder);
  // Only b1 gets a text here, but reset empties b2 too, because it goes by the spans and not by
  // what was shown. The fuller answer after it must leave no trace.
  reader.update(text(R"({"translations":[{"id":"s1","text":"Bon)"));
  reader.reset();
  reader.update(text(R"({"translations":[{"id":"s1","text":"Bonjour"}]})"));
  EXPECT_EQ(recorder->seen, (std::vector<std::pair<std::string, std::string>>{
                                {"b1", "Bon"}, {"b1", ""}, {"b2", ""}}));
}

TEST(AlignedProgressTest, ReadsAnAnswerOfTheLimitAndDropsOneByteMore) {
  const std::string head = R"({"translations":[{"id":"s1","text":")";
  for (const std::size_t size : {kMaxProgressBytes, kMaxProgressBytes + 1}) {
    auto recorder = std::make_shared<Recorder>();
    AlignedProgress reader(spans(), recorder);
    // The head counts towards the limit, so the filler is shortened by its length and the whole
    // text has exactly size bytes. The string is never closed, which is fine because a partial
    // text is published as well.
    reader.update(text(head + std::string(size - head.size(), 'x')));
    EXPECT_EQ(recorder->seen.size(), size == kMaxProgressBytes ? 1u : 0u) << size;
  }
}

TEST(NativeProgressTest, CombinesSpanTextsIntoTheirBlocks) {
  auto recorder = std::make_shared<Recorder>();
  NativeProgress combiner(spans(), recorder, NativeOutput::kPerBlock);
  combiner.update(piece("s1", "Bonjour"));
  // Neither this unknown span nor the provider text below adds a record, and s2 between them still
  // gets through, so the adapter has stayed open.
  combiner.update(piece("s9", "not a span"));
  combiner.update(piece("s2", " monde"));
  combiner.update(text("provider text"));
  EXPECT_EQ(recorder->seen, (std::vector<std::pair<std::string, std::string>>{
                                {"b1", "Bonjour"}, {"b1", "Bonjour monde"}}));
  combiner.close();
  // s3 is a known span that would give a third record, so only the closing can hold it back.
  combiner.update(piece("s3", "Salut"));
  EXPECT_EQ(recorder->seen.size(), 2u);
}

TEST(NativeProgressTest, WholeDocumentJoinsBlocksByLinesWithinTheLimit) {
  auto recorder = std::make_shared<Recorder>();
  NativeProgress combiner(spans(), recorder, NativeOutput::kWholeDocument);
  combiner.update(piece("s3", "Salut"));
  // Although s3 came first, the text of s1 is put before it, by the order of the spans.
  combiner.update(piece("s1", "Bonjour"));
  // One span may not push the total past the limit.
  combiner.update(piece("s2", std::string(kMaxProgressBytes, 'x')));
  // With 7 and 5 bytes already held, the large piece brings the total to 128,012, so it is dropped
  // and publishes nothing.
  EXPECT_EQ(recorder->seen, (std::vector<std::pair<std::string, std::string>>{
                                {"", "Salut"}, {"", "Bonjour\nSalut"}}));
}

TEST(PrefixProgressTest, PutsTheFinishedPartsBeforeTheCurrentText) {
  struct Case {
    const char* name;
    std::string prefix;
    std::string current;
    std::vector<std::pair<std::string, std::string>> published;
  };
  // In the last case 127,999 and 1 bytes add up to the limit itself, which leaves no room for the
  // line break, so nothing is published.
  const Case kCases[] = {
      {"both", "part one", "part two", {{"", "part one\npart two"}}},
      {"no prefix", "", "part two", {{"", "part two"}}},
      {"no text yet", "part one", "", {{"", "part one"}}},
      {"at the limit", std::string(kMaxProgressBytes - 1, 'p'), "x", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    PrefixProgress prefixer(c.prefix, recorder);
    prefixer.update(text(c.current));
    EXPECT_EQ(recorder->seen, c.published);
  }
}

}  // namespace
}  // namespace pellix::translation::progress
