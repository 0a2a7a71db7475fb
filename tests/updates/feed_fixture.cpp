/*
 * Builds signed update feeds in memory for the tests, using OpenSSL for Ed25519 and SHA-256 and
 * nlohmann's JSON for the text. A FeedKey holds a generated or seeded key and signs raw bytes. The
 * sample payload takes its hashes and sizes from generated package bytes, and the envelope
 * builders attach a base64 signature to a payload. A failure to make a key, read its public half
 * or sign throws std::runtime_error.
 */
#include "feed_fixture.h"

#include "updates/updates.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vesk::test {

namespace {

// Takes ownership of a key fresh from OpenSSL and turns its null result into an exception. The
// deleter travels with the shared_ptr, so copies of a FeedKey share one key, freed with the last
// of them.
std::shared_ptr<evp_pkey_st> owned(EVP_PKEY* key) {
    if (!key)
        throw std::runtime_error("Ed25519 key not made");
    return std::shared_ptr<evp_pkey_st>(key, &EVP_PKEY_free);
}

} // namespace

FeedKey FeedKey::generate() {
    FeedKey key;
    key.key_ = owned(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return key;
}

FeedKey FeedKey::from_seed(const QByteArray& hex) {
    const QByteArray seed = QByteArray::fromHex(hex);
    FeedKey key;
    // Ed25519 takes exactly 32 raw bytes here; for another length OpenSSL returns null and owned()
    // throws.
    key.key_ = owned(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.constData()),
        static_cast<std::size_t>(seed.size())));
    return key;
}

QByteArray FeedKey::public_hex() const {
    unsigned char raw[32];
    // Goes in as the buffer's capacity and comes back as the bytes written; 32 bytes become 64
    // lower-case hexadecimal digits.
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &size) != 1)
        throw std::runtime_error("no public key");
    return QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(size)).toHex();
}

QByteArray FeedKey::sign(const QByteArray& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    // The digest arguments stay null because Ed25519 does its own hashing, and the message has to
    // go through one EVP_DigestSign call.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<std::size_t>(message.size())) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(size));
}

QByteArray sha256_hex(const QByteArray& bytes) {
    unsigned char digest[32];
    unsigned int size = sizeof digest;
    EVP_Digest(bytes.constData(), static_cast<std::size_t>(bytes.size()), digest, &size,
               EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(size)).toHex();
}

QByteArray package_bytes(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    // The multiplier alone would repeat every 256 bytes; i / 997 shifts the pattern by one after
    // each 997 bytes. Bytes 0, 1 and 2 are 0, 131 and 6 (262 & 0xFF).
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 997) & 0xFF);
    return bytes;
}

nlohmann::json package_record(const QString& url, const QByteArray& bytes) {
    return {{"url", url.toStdString()},
            {"sha256", sha256_hex(bytes).toStdString()},
            {"size", bytes.size()}};
}

// Tests address these releases by index, so their order matters.
nlohmann::json sample_payload() {
    const std::string base = std::string(ORIGIN) + "/downloads/apps/vesk-vorovera/";
    auto release = [&](const std::string& version) {
        const QByteArray bytes = package_bytes(1000);
        return nlohmann::json{
            {"version", version},
            {"date", "2026-03-01"},
            {"notes", {"Correções de estabilidade.", "Gravação mais rápida."}},
            {"platforms",
             {{"windows-x64",
               package_record(QString::fromStdString(base + "vesk-vorovera-" + version + ".exe"),
                              bytes)},
              {"linux-x64", package_record(QString::fromStdString(base + "vesk-vorovera-" +
                                                                  version + ".AppImage"),
                                           bytes)}}}};
    };
    return {{"schema", 1},
            {"releases", {release("1.0.0"), release("1.2.0"), release("1.10.0")}},
            {"channel", "estável"}};
}

QByteArray signed_feed(const nlohmann::json& payload, const FeedKey& key, int indent) {
    // The signature covers the compact dump whatever `indent` is, so an indented envelope verifies
    // only after its payload is brought back to that form.
    const QByteArray signature = key.sign(QByteArray::fromStdString(payload.dump()));
    const nlohmann::json feed = {{"payload", payload},
                                 {"signature", signature.toBase64().toStdString()}};
    return QByteArray::fromStdString(feed.dump(indent));
}

// Pastes the text in without parsing it, so duplicate keys or invalid UTF-8 survive into the feed.
QByteArray envelope(const std::string& payload_text, const QByteArray& signed_text,
                    const FeedKey& key) {
    return QByteArray::fromStdString("{\"payload\":" + payload_text + ",\"signature\":\"" +
                                     key.sign(signed_text).toBase64().toStdString() + "\"}");
}

} // namespace vesk::test
