#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::records {

// Pieces of the compact record form: no whitespace anywhere, every value appended to one
// growing buffer.

// A JSON string: quote and backslash escaped, \b \t \n \f \r for those control characters,
// \u00xx (lower-case hex) for the other control characters; everything else, the slash and
// non-ASCII included, copied as is.
void append_json_string(std::string& out, std::string_view text);

// A finite double in its shortest round-trip form: plain notation for decimal exponents -5..15
// (always with a fraction, "250.0", "0.00001"), scientific otherwise ("1.5e-7"). The writer puts
// a "+" into positive exponents ("1e+16"); read messages do not ("1e16").
void append_shortest_f64(std::string& out, double value, bool plus_in_exponent);

// A record's floating-point value: null when it is not finite.
void append_json_f64(std::string& out, double value);

void append_json_u64(std::string& out, std::uint64_t value);
void append_json_i64(std::string& out, std::int64_t value);

}  // namespace pellix::records
