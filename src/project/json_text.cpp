/*
 * Turns JSON values into stored text and reads such text back under fixed limits. Writing is one
 * recursive walk: to_text owns the output string, write_value appends to it, and strings and
 * doubles go through write_string and number_text. Reading checks for NUL, size and depth in turn
 * before the recursive library parser sees the text. Failures on both paths leave as Error with a
 * message in Portuguese.
 */
#include "project/json_text.h"

#include "project/errors.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vesk {

namespace {

const char HEX[] = "0123456789abcdef";

void escape_unit(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HEX[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes read as U+FFFD so that the output stays ASCII.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    int extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
        ++i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A missing or wrong continuation byte consumes the lead byte alone, so what follows is
    // decoded afresh: 0xC3 followed by 'A' gives U+FFFD and then 'A', and the letter is not lost.
    for (int k = 1; k <= extra; ++k) {
        if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    i += std::size_t(extra) + 1;
    // Indexed by the number of continuation bytes: the least code point that needs that length.
    // The bytes 0xC0 0x80 decode to 0, below 0x80, and read as one U+FFFD for the pair, because i
    // has already moved past the whole sequence.
    static const char32_t shortest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < shortest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    return cp;
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (cp >= 0x20 && cp <= 0x7E) {
                out += char(cp);
            } else if (cp > 0xFFFF) {
                const char32_t v = cp - 0x10000;
                escape_unit(out, 0xD800 + unsigned(v >> 10));
                escape_unit(out, 0xDC00 + unsigned(v & 0x3FF));
            } else {
                escape_unit(out, unsigned(cp));
            }
        }
    }
    out += '"';
}

// Appends to the shared string and calls itself once per nesting level, so stack use follows the
// document's depth. If number_text throws, out is left half written; to_text then drops it with
// the exception.
void write_value(std::string& out, const Json& v) {
    switch (v.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            write_string(out, it.key());
            out += ": ";
            write_value(out, it.value());
        }
        out += '}';
        break;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first)
                out += ", ";
            first = false;
            write_value(out, e);
        }
        out += ']';
        break;
    }
    case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>());
        break;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
    // Kept apart from the signed case because values above the int64_t maximum would come out
    // negative there.
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
    case Json::value_t::number_float:
        out += number_text(v.get<double>());
        break;
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
        out += "null";
        break;
    }
}

// The first byte at which `text` opens an array or object deeper than MAX_JSON_DEPTH, or npos;
// brackets inside strings do not count. A scan, not a recursion, so any depth is safe to read.
std::size_t too_deep_at(std::string_view text) {
    // Closing brackets are not matched with their openers. A stray one takes the depth below zero,
    // but the parser stops at that same bracket, so nesting after it is never entered.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string. A backslash at the
            // very end moves i past the size, which ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH)
                return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::string_view::npos;
}

} // namespace

std::string number_text(double x) {
    if (!std::isfinite(x))
        throw Error("O documento do projeto contém um número não finito e não pode ser gravado.");
    // Zero falls below the fixed range and would otherwise get an exponent. Both zeros compare
    // equal to 0, so signbit is what keeps them apart.
    if (x == 0)
        return std::signbit(x) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then our own layout.
    char buf[64];
    // The longest shortest-form double takes 24 characters, such as -1.7976931348623157e+308, so
    // the buffer cannot run out and the error code needs no check.
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const bool negative = sci[0] == '-';
    if (negative)
        sci.erase(0, 1);
    // Splits 1.25e+02 into the digits 125 and the exponent 2. From here the point belongs after
    // the first digit, moved by the exponent.
    const auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    const int exponent = std::atoi(sci.c_str() + e + 1);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());

    std::string out;
    if (negative)
        out.push_back('-');
    const double mag = std::fabs(x);
    const std::size_t n = digits.size();
    if (mag >= 1e-4 && mag < 1e16) {
        if (exponent >= 0) {
            // Digits before the point. 1500 has digits 15 and exponent 3, so whole is 4 and two
            // zeros are added; 12.5 has digits 125 and whole 2, which cuts them into 12 and 5.
            const auto whole = std::size_t(exponent) + 1;
            if (n <= whole) {
                out.append(digits);
                out.append(whole - n, '0');
                // Without the fraction the parser would read the number back as an integer, and
                // is_integer would change its answer.
                out.append(".0");
            } else {
                out.append(digits, 0, whole);
                out.push_back('.');
                out.append(digits, whole, std::string::npos);
            }
        } else {
            out.append("0.");
            // One zero fewer than the exponent's size, as "0." already stands for one place:
            // 0.00125 has exponent -3 and gets two.
            out.append(std::size_t(-exponent - 1), '0');
            out.append(digits);
        }
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        const int a = std::abs(exponent);
        if (a < 10)
            out.push_back('0');
        out.append(std::to_string(a));
    }
    return out;
}

std::string to_text(const Json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

Json parse_json(std::string_view text) {
    // The parser takes a NUL byte for the end of its input, so whatever follows one would be
    // accepted unread.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw Error("Texto JSON inválido (posição " + std::to_string(nul + 1) + ").");
    // Comes before the depth scan, which may walk the whole text. A text of exactly MAX_JSON_BYTES
    // passes.
    if (text.size() > MAX_JSON_BYTES)
        throw Error("Texto JSON grande demais.");
    if (const auto deep = too_deep_at(text); deep != std::string_view::npos)
        throw Error("Texto JSON aninhado demais (posição " + std::to_string(deep + 1) + ").");
    // The parser counts bytes from one already, so e.byte goes out as it is, unlike the two
    // offsets above. The second handler takes other library errors, such as the out_of_range for a
    // number like 1e999.
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        // The parser's own text is English; the position is what helps.
        throw Error("Texto JSON inválido (posição " + std::to_string(e.byte) + ").");
    } catch (const Json::exception&) {
        throw Error("Texto JSON inválido.");
    }
}

bool is_integer(const Json& value) {
    // The library answers true for signed and unsigned storage alike, so no second test is needed.
    return value.is_number_integer();
}

} // namespace vesk
