#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::manual {

// One titled Markdown section of a manual result ("## " heading, blank line, body). The heading
// is kept on one line whatever the title holds, so a title can never start a new block.
std::string source_part(std::string_view title, bool numbered, std::uint32_t number,
                        std::string_view body);

}  // namespace pellix::manual
