#pragma once
// Feeds as a publisher makes them: an Ed25519 key held by the test, a payload and its envelope.

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

struct evp_pkey_st;

namespace vesk::test {

class FeedKey {
public:
    // A fresh key, or the one whose 32-byte seed is given in hexadecimal.
    static FeedKey generate();
    static FeedKey from_seed(const QByteArray& hex);

    QByteArray public_hex() const;
    QByteArray sign(const QByteArray& message) const;

private:
    std::shared_ptr<evp_pkey_st> key_;
};

QByteArray sha256_hex(const QByteArray& bytes);

// A package of `size` bytes of a fixed pattern, and its record for the feed.
QByteArray package_bytes(qint64 size);
nlohmann::json package_record(const QString& url, const QByteArray& bytes);

// A valid payload: releases 1.0.0, 1.2.0 and 1.10.0 with "windows-x64" and "linux-x64"
// packages below ORIGIN.
nlohmann::json sample_payload();

// The envelope of `payload`, signed over its canonical text as a publisher writes it (nlohmann's
// compact dump: sorted members, no whitespace, the same escapes). `indent` >= 0 lays the
// envelope out over lines.
QByteArray signed_feed(const nlohmann::json& payload, const FeedKey& key, int indent = -1);

// An envelope whose payload is the given text, signed over `signed_text`.
QByteArray envelope(const std::string& payload_text, const QByteArray& signed_text,
                    const FeedKey& key);

} // namespace vesk::test
