// The signed feed: versions, the canonical form, signature verification and field validation.

#include "updates/updates.h"

#include <QStringDecoder>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>

namespace vesk {

namespace {

using Json = nlohmann::json;

// write_canonical throws this message itself instead of Refused, because canonical can also be
// called outside decode_feed, where nothing would translate a Refused.
const char* const FEED_MESSAGE =
    "Não foi possível validar a assinatura ou os dados da atualização.";

constexpr std::size_t MAX_RELEASES = 200;
constexpr std::size_t MAX_NOTES = 40;
// Counted in code points, not bytes, so accented text gets the same allowance as plain ASCII.
constexpr std::size_t MAX_NOTE_CHARS = 1000;
// Valid feeds nest six levels deep. The limit keeps the recursive canonical writer off the end
// of the stack for hostile input, which could nest 130000 levels within the size cap.
constexpr int MAX_DEPTH = 32;

// Any refusal inside decode_feed; replaced there by the one feed message.
struct Refused {};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A whole JSON integer that fits in 64 signed bits; booleans and floating numbers are not.
std::optional<std::int64_t> whole(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Past this bound the cast below would give a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

void write_string(std::string_view text, std::string& out) {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // Plain char may be signed, which would make UTF-8 bytes from 0x80 up negative and thus
        // less than 0x20. As unsigned they take the last branch and are copied raw.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += HEX[u >> 4];
                out += HEX[u & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Appends the one text form that signatures are made over: sorted keys and no whitespace. {"b":1,
// "a":[true, null]} becomes {"a":[true,null],"b":1}. The outermost value has depth 0, and each
// container passes depth + 1 to what it holds.
void write_canonical(const Json& value, std::string& out, int depth) {
    if (depth > MAX_DEPTH)
        throw ValidationError(FEED_MESSAGE);
    switch (value.type()) {
    case Json::value_t::object: {
        // object_t is a std::map over std::string: byte order, which for UTF-8 is code point
        // order (UTF-16 order would differ above U+FFFF).
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            if (!first)
                out += ',';
            first = false;
            write_string(key, out);
            out += ':';
            write_canonical(member, out, depth + 1);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out += ',';
            first = false;
            write_canonical(item, out, depth + 1);
        }
        out += ']';
        return;
    }
    case Json::value_t::string:
        write_string(value.get_ref<const std::string&>(), out);
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // cases occur in parsed feeds.
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
        out += "null";
        return;
    // A fraction can be written in several ways (1.5, 1.50, 15e-1), so it has no place in a form
    // that must match byte for byte. Leaving the switch leads to the throw.
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    throw ValidationError(FEED_MESSAGE);
}

// Parses JSON refusing duplicate keys (a second value for a key would be covered by nobody's
// signature) and nesting beyond MAX_DEPTH.
Json parse_strict(const QByteArray& raw) {
    // One set of seen keys for each object still open, innermost last. The same key may therefore
    // appear at different levels: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused.
    std::vector<std::set<std::string>> keys;
    const Json::parser_callback_t check = [&keys](int depth, Json::parse_event_t event,
                                                  Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            // The outermost container starts at depth 0, so 32 nested containers pass and the 33rd
            // is refused before the parser goes into it.
            if (depth >= MAX_DEPTH)
                throw Refused{};
            keys.emplace_back();
            break;
        case Json::parse_event_t::array_start:
            if (depth >= MAX_DEPTH)
                throw Refused{};
            break;
        case Json::parse_event_t::object_end:
            keys.pop_back();
            break;
        case Json::parse_event_t::key:
            // Arrays push no set, but a key event only occurs directly inside an object, so the
            // last set belongs to the object being read.
            if (!keys.back().insert(parsed.get<std::string>()).second)
                throw Refused{};
            break;
        default:
            break;
        }
        // Returning false would silently drop the value from the result; refusals are thrown
        // instead.
        return true;
    };
    // The parser takes a NUL byte for the end of its input and would never read what follows;
    // no JSON text holds one, so anything after the envelope but whitespace stays malformed.
    if (raw.contains('\0'))
        throw Refused{};
    // Malformed text throws the library's own exception here, which decode_feed turns into the
    // feed message.
    return Json::parse(raw.constData(), raw.constData() + raw.size(), check);
}

// Standard Base64 with exact "=" padding; nothing outside the alphabet, whitespace included.
QByteArray strict_base64(std::string_view text) {
    static const std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0)
        throw Refused{};
    std::size_t padding = 0;
    // At most two "=" are taken as padding. Any other one stays in the range the loop reads and is
    // refused there, as it is not in the alphabet.
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    QByteArray out;
    out.reserve(static_cast<qsizetype>(text.size() / 4 * 3));
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const std::size_t value = ALPHABET.find(text[i]);
        if (value == std::string_view::npos)
            throw Refused{};
        // Each digit adds six bits, so four digits fill the 24 bits that are written out as three
        // bytes.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>((bits >> 16) & 0xFF);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // With a length divisible by 4 and at most two "=", the tail has 0, 2 or 3 digits, never 1.
    // "TWE=" leaves three digits, 18 bits with the value 79236: shifted by 10 they give 77 (M),
    // and by 2, cut to a byte, 97 (a).
    if (count == 3) {
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
    } else if (count == 2) {
        out += static_cast<char>((bits >> 4) & 0xFF);
    }
    return out;
}

// QByteArray::fromHex skips characters that are not hexadecimal, so length and digits are checked
// beforehand. That way the result is exactly 32 bytes, the size of a raw Ed25519 public key.
QByteArray strict_hex(const QByteArray& text) {
    if (text.size() != 64)
        throw Refused{};
    for (const char c : text)
        if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F'))
            throw Refused{};
    return QByteArray::fromHex(text);
}

bool ed25519_valid(const QByteArray& key, const QByteArray& signature, const QByteArray& message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.constData()),
                                    static_cast<std::size_t>(key.size())),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The chain stops at the first failure, so a null key or context never reaches the verify
    // calls. Ed25519 does its own hashing, hence the null digest. EVP_DigestVerify can return
    // negative values on errors, which would count as true without the comparison with 1.
    const bool valid =
        pkey && ctx &&
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                         static_cast<std::size_t>(signature.size()),
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<std::size_t>(message.size())) == 1;
    // A failed call leaves entries in OpenSSL's error queue for this thread, where later OpenSSL
    // code could take them for its own.
    ERR_clear_error();
    return valid;
}

// Returns a reference into `object`, so the caller must keep the parsed document alive while using
// the result.
const Json& member(const Json& object, const char* key) {
    if (!object.is_object())
        throw Refused{};
    const auto it = object.find(key);
    if (it == object.end())
        throw Refused{};
    return *it;
}

const std::string& text(const Json& value) {
    if (!value.is_string())
        throw Refused{};
    return value.get_ref<const std::string&>();
}

// The text exactly as signed. QString::fromUtf8 drops a leading byte order mark, which would
// let "\uFEFFhttps://…" be checked as an address that nobody signed.
QString exact(const std::string& utf8) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

QString qtext(const Json& value) {
    return exact(text(value));
}

bool is_date(const std::string& value) {
    // The length test also makes the fixed indexes below valid. What passes is pure ASCII, which
    // makes the fromLatin1 conversion in read_release exact.
    if (value.size() != 10 || value[4] != '-' || value[7] != '-')
        return false;
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_digit(value[i]))
            return false;
    return true;
}

// Unlike strict_hex, this accepts lowercase digits only.
bool is_sha256(const std::string& value) {
    if (value.size() != 64)
        return false;
    for (const char c : value)
        if (!is_digit(c) && !(c >= 'a' && c <= 'f'))
            return false;
    return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character counts
// once: "ação" has 6 bytes and gives 4.
std::size_t code_points(const std::string& utf8) {
    std::size_t n = 0;
    for (const char c : utf8)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

Package read_package(const std::string& platform, const Json& record) {
    Package package;
    package.url = trusted_url(qtext(member(record, "url")));
    if (platform == "windows-x64" && !package.url.endsWith(QLatin1String(".exe")))
        throw Refused{};
    const std::string& sha256 = text(member(record, "sha256"));
    if (!is_sha256(sha256))
        throw Refused{};
    package.sha256 = QString::fromLatin1(sha256);
    // whole yields nothing for a fraction, boolean or text, so these are refused together with
    // sizes outside 1 to MAX_PACKAGE.
    const std::optional<std::int64_t> size = whole(member(record, "size"));
    if (!size || *size < 1 || *size > MAX_PACKAGE)
        throw Refused{};
    package.size = *size;
    return package;
}

Release read_release(const Json& record) {
    Release release;
    release.version = qtext(member(record, "version"));
    // Called only for its exception; the numbers are dropped. Thanks to this, latest_release can
    // parse the version of each decoded release without failing.
    version_tuple(release.version);
    const std::string& date = text(member(record, "date"));
    if (!is_date(date))
        throw Refused{};
    release.date = QString::fromLatin1(date);
    const Json& notes = member(record, "notes");
    if (!notes.is_array() || notes.empty() || notes.size() > MAX_NOTES)
        throw Refused{};
    for (const Json& note : notes) {
        if (code_points(text(note)) > MAX_NOTE_CHARS)
            throw Refused{};
        release.notes.append(qtext(note));
    }
    const Json& platforms = member(record, "platforms");
    if (!platforms.is_object())
        throw Refused{};
    // An empty object passes: such a release is decoded, but latest_release never picks it because
    // it has no package for the platform asked for.
    for (const auto& [name, package] : platforms.items())
        release.platforms.emplace(exact(name), read_package(name, package));
    return release;
}

std::vector<Release> decode_checked(const QByteArray& raw, const QByteArray& key) {
    const Json envelope = parse_strict(raw);
    const Json& payload = member(envelope, "payload");
    if (!payload.is_object())
        throw Refused{};
    // The signature is checked over the payload written out again by canonical, not over the
    // received bytes, so key order and spacing in `raw` do not matter. This must stay ahead of the
    // reads below, so that no field is interpreted before the signature holds.
    const QByteArray signature = strict_base64(text(member(envelope, "signature")));
    if (!ed25519_valid(strict_hex(key), signature, canonical(payload)))
        throw Refused{};

    const std::optional<std::int64_t> schema = whole(member(payload, "schema"));
    // An empty optional also differs from 1, so a schema that is not a whole number is refused
    // here too.
    if (schema != 1)
        throw Refused{};
    const Json& releases = member(payload, "releases");
    if (!releases.is_array() || releases.size() > MAX_RELEASES)
        throw Refused{};
    std::vector<Release> out;
    out.reserve(releases.size());
    for (const Json& record : releases)
        out.push_back(read_release(record));
    return out;
}

} // namespace

// Accepts three dot-separated numbers of one to six digits without leading zeros: "1.10.0" gives
// 1, 10, 0, while "1.02.0" and "1.2" throw. Comparing numbers rather than text ranks 1.10.0 above
// 1.9.0.
VersionTuple version_tuple(const QString& value) {
    const QStringList parts = value.split(QLatin1Char('.'));
    VersionTuple out{};
    bool valid = parts.size() == 3;
    for (qsizetype i = 0; valid && i < 3; ++i) {
        const QString& part = parts[i];
        // The size is tested before part[0] is read, so an empty part, as in "1..2", is never
        // indexed. Six digits reach at most 999999, which fits an int.
        valid = part.size() >= 1 && part.size() <= 6 && (part.size() == 1 || part[0] != u'0');
        // A plain range test, since QChar::isDigit would also accept digits of other scripts.
        for (const QChar c : part)
            valid = valid && c >= u'0' && c <= u'9';
        if (valid)
            out[static_cast<std::size_t>(i)] = part.toInt();
    }
    if (!valid)
        throw ValidationError("Versão de atualização inválida.");
    return out;
}

QByteArray canonical(const nlohmann::json& payload) {
    std::string out;
    write_canonical(payload, out, 0);
    return QByteArray::fromStdString(out);
}

// The size limit is applied before any parsing and outside the try, so this error keeps its own
// message.
std::vector<Release> decode_feed(const QByteArray& raw, const QByteArray& key) {
    if (raw.size() > MAX_FEED)
        throw ValidationError("Lista de atualizações muito grande.");
    try {
        return decode_checked(raw, key);
    } catch (...) {
        // One message for every refusal, so the feed's content is never reported piecemeal.
        throw ValidationError(FEED_MESSAGE);
    }
}

std::optional<Release> latest_release(const std::vector<Release>& releases, const QString& current,
                                      const QString& platform) {
    const VersionTuple floor = version_tuple(current);
    const Release* best = nullptr;
    VersionTuple best_version{};
    for (const Release& release : releases) {
        const VersionTuple version = version_tuple(release.version);
        if (version <= floor || !release.platforms.count(platform))
            continue;
        // The strict comparison keeps the first of two releases with the same version.
        if (!best || version > best_version) {
            best = &release;
            best_version = version;
        }
    }
    if (!best)
        return std::nullopt;
    // `best` points into the caller's vector, so the release is copied out.
    return *best;
}

} // namespace vesk
