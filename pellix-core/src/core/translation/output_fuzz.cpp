// libFuzzer target over the readers of translation answers, the text a model sends back. The
// first byte picks the reader (low two bits) and how many of the fixed sources were asked for
// (next two bits); the rest is the answer. Besides "no crash, leak, overflow or hang":
//   - an accepted answer gives one text per source, non-blank wherever the source has text;
//   - an object answer whose entries are all objects reads the same through the strict aligned
//     reader and the lenient one, whenever the strict one accepts it;
//   - native blocks come back in the order of the blocks that were sent, each one of them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/utf8.h"
#include "core/translation/output.h"
#include "core/translation/translation_source.h"
#include "records/codec.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"

namespace {

using pellix::translation::TranslationSource;
namespace output = pellix::translation::output;
namespace records = pellix::records;
namespace text = pellix::text;

[[noreturn]] void fail(const char* what, std::string_view answer) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(answer.size()), answer.data());
  std::abort();
}

// Ids repeat on purpose: a source listed twice is answered by one entry.
const std::vector<TranslationSource> kAllSources = {
    {"1", "b1", 0, "Hello"}, {"2", "b1", 6, " \n"}, {"3", "b2", 0, "世界"}, {"1", "b1", 0, "Hello"}};

std::vector<TranslationSource> first_sources(std::size_t count) {
  return {kAllSources.begin(), kAllSources.begin() + static_cast<std::ptrdiff_t>(count)};
}

void check_texts(const std::vector<std::string>& texts,
                 const std::vector<TranslationSource>& sources, std::string_view answer) {
  if (texts.size() != sources.size()) fail("one text per source", answer);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!text::is_blank(sources[i].text) && text::is_blank(texts[i])) {
      fail("a source with text was answered by a blank", answer);
    }
  }
}

// True when the answer is an object whose "translations" entries are all objects: the one
// shape both readers understand alike.
bool plain_object_answer(std::string_view answer) {
  const auto value = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto list = value.find("translations");
  if (list == value.end() || !list->is_array()) return false;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return false;
  }
  return true;
}

void check_aligned(std::string_view answer, const std::vector<TranslationSource>& sources) {
  const auto strict = output::aligned(answer, sources);
  if (!strict) return;
  check_texts(*strict, sources, answer);
  if (!plain_object_answer(answer)) return;
  const auto lenient = output::validate_translations(answer, sources);
  if (!lenient) fail("the strict reader accepted what the lenient one refuses", answer);
  if (*lenient != *strict) fail("the two readers disagree", answer);
}

void check_lenient(std::string_view answer, const std::vector<TranslationSource>& sources) {
  const auto lenient = output::validate_translations(answer, sources);
  if (lenient) check_texts(*lenient, sources, answer);
}

void check_native(std::string_view answer, std::size_t count) {
  const std::vector<records::TextBlock> all = {
      {.id = "b1", .text = "Hello"}, {.id = "b2", .text = "  "}, {.id = "b3", .text = "世界"}};
  const std::vector<records::TextBlock> sent(all.begin(),
                                             all.begin() + static_cast<std::ptrdiff_t>(count % 4));
  auto blocks = records::read_json<std::vector<records::TranslatedBlock>>(answer);
  if (!blocks) return;
  const auto ordered = output::native(std::move(*blocks), sent);
  if (!ordered) return;
  if (ordered->size() != sent.size()) fail("one block per block sent", answer);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& block = (*ordered)[i];
    if (block.block_id != sent[i].id || block.source_text != sent[i].text) {
      fail("native blocks out of order", answer);
    }
    if (!text::is_blank(sent[i].text) && !output::plain(block.text)) {
      fail("a block with text was answered by a blank", answer);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t count = (data[0] >> 2) % (kAllSources.size() + 1);
  const auto sources = first_sources(count);
  switch (data[0] & 3) {
    case 0:
      check_aligned(answer, sources);
      break;
    case 1:
      check_lenient(answer, sources);
      break;
    default:
      check_native(answer, count);
      break;
  }
  return 0;
}
