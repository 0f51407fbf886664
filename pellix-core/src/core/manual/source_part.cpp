#include "core/manual/source_part.h"

namespace pellix::manual {

std::string source_part(std::string_view title, bool numbered, std::uint32_t number,
                        std::string_view body) {
  std::string out = "## ";
  out.reserve(out.size() + title.size() + body.size() + 16);
  // Each break character becomes its own space (CR LF gives two); nothing is trimmed, so the
  // heading keeps the title's length.
  for (const char c : title) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  if (numbered) {
    out += " \u00B7 ";
    out += std::to_string(number);
  }
  out += "\n\n";
  out += body;
  return out;
}

}  // namespace pellix::manual
