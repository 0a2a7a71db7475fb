#pragma once
// A real HTTPS server on 127.0.0.1:443 for the update tests, running on a thread of its own with
// a certificate for "localhost" issued by a certificate authority made here. Nothing outside the
// test process trusts that authority.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>

#include <memory>
#include <optional>

namespace vesk::test {

struct Reply {
    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Announced length; the body's own when absent.
    std::optional<qint64> content_length;
    // Answer nothing at all.
    bool silent = false;
    // Keep the connection open after writing the body, sending nothing more.
    bool stall = false;

    static Reply redirect(const QByteArray& location, int status = 302);
};

struct Request {
    QByteArray method;
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers;
    // Values of the header `name` (any letter case), in order.
    QList<QByteArray> values(const QByteArray& name) const;
};

// The certificate authority and the server's certificate and key, as PEM.
struct TestAuthority {
    QByteArray ca_pem;
    QByteArray certificate_pem;
    QByteArray key_pem;
    static TestAuthority make(const QByteArray& host);
};

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Binds 127.0.0.1:443; on failure returns false with the reason in `error`.
    bool listen(QString& error);
    QSslCertificate authority() const;

    void route(const QByteArray& path, const Reply& reply);
    void reset(); // forgets routes, requests and connection counts
    QList<Request> requests() const;
    int connections() const;

    struct Core;

private:
    std::unique_ptr<Core> core_;
};

} // namespace vesk::test
