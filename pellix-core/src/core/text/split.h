#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::text {

// Cuts a text into pieces of at most `limit` characters along sentence ends (a line feed, "!",
// ".", "?", "。", "！", "？", each belonging to the sentence it ends). Sentences are packed
// greedily; a sentence longer than the limit is cut into runs of exactly `limit` characters whose
// remainder stays open for the following sentences. The pieces concatenated give back the text
// byte for byte; an empty text gives no pieces. A limit of 0 is taken as 1.
std::vector<std::string> split(std::string_view text, std::uint64_t limit);

}  // namespace pellix::text
