#pragma once
// The stored text form of JSON documents: one line of pure ASCII with ", " and ": " separators,
// members in document order and numbers with the fewest digits that read back as the same double.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

using Json = nlohmann::ordered_json;

// Serialises `value` in the stored text form. Throws vesk::Error for a non-finite number.
std::string to_text(const Json& value);

// The shortest decimal form of a double that reads back as the same value, laid out in fixed
// notation for 0.0001 <= |x| < 1e16 and in exponent notation otherwise ("1e-05", "1e+16").
std::string number_text(double value);

// Stored documents need a few levels (the state's records sit three deep) and stay far below a
// megabyte for hours of edits; the limits keep a crafted one from exhausting the stack (parsing,
// copying and writing a document recurse) or the memory.
constexpr int MAX_JSON_DEPTH = 64;
constexpr std::size_t MAX_JSON_BYTES = std::size_t(64) << 20;

// Parses any well-formed JSON text (UTF-8) of at most MAX_JSON_BYTES whose arrays and objects
// nest at most MAX_JSON_DEPTH deep. Throws vesk::Error with the parser's text otherwise.
Json parse_json(std::string_view text);

// True for a JSON integer (written without fraction or exponent); booleans are not numbers.
bool is_integer(const Json& value);

} // namespace vesk
