/*
 * Answers HTTPS requests on the loopback interface with replies that a test registers by path, and
 * logs each request it parses. All socket work happens inside Core on a dedicated thread, which
 * the constructor starts. Calls to listen() and the destructor run on that thread through blocking
 * queued calls, while routes, requests and the connection count are shared under one mutex. A
 * connection flows from accept(), which gathers bytes up to the blank line, to answer(), which
 * logs the request, picks the reply and writes it. A test calls listen() first, then route(), and
 * reads requests() afterwards.
 */
#include "loopback_server.h"

#include <QHostAddress>
#include <QMap>
#include <QMutex>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <stdexcept>

namespace vesk::test {

namespace {

template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Throws out of TestAuthority::make, and so out of the LoopbackServer constructor, before the
// server thread is started.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// The value uses OpenSSL's configuration syntax. "hash" is computed from the certificate's public
// key and "keyid" is read from the issuer, so both must be in place before the call. X509_add_ext
// stores a copy, hence the free at the end.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate: extensions must be added before X509_sign, since the signature
// covers them. A null issuer makes it self-issued.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day from now, so a small clock difference does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-issued certificate copies its own subject, so the subject must be filled in by this
    // point.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    return cert;
}

QByteArray pem(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer; QByteArray copies the bytes before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

} // namespace

Reply Reply::redirect(const QByteArray& location, int status) {
    Reply reply;
    reply.status = status;
    reply.reason = "Found";
    reply.headers = {{"Location", location}};
    return reply;
}

QList<QByteArray> Request::values(const QByteArray& name) const {
    QList<QByteArray> out;
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            out.append(value);
    return out;
}

// The CA comes first because the server certificate takes its issuer name and key identifier from
// it. The CA's private key is dropped on return, so nothing further can be signed with it.
TestAuthority TestAuthority::make(const QByteArray& host) {
    const Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Key server_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(ca_key && server_key, "EC keys");

    Cert ca = make_certificate(ca_key.get(), "Autoridade de teste", nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's length, not 1, hence the comparison with zero.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    Cert server = make_certificate(server_key.get(), host.constData(), ca.get(), 2);
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_subject_alt_name, ("DNS:" + host).constData());
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    TestAuthority out;
    out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    out.certificate_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    out.key_pem = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

// Lives on the server thread; the test thread reaches it through the mutex-guarded fields and
// blocking queued calls.
struct LoopbackServer::Core : QObject {
    QThread thread;
    // Made once during construction and only read afterwards, which lets authority() read it
    // without the mutex.
    TestAuthority tls = TestAuthority::make("localhost");
    QSslServer* server = nullptr; // owned by the server thread

    mutable QMutex mutex;
    QMap<QByteArray, Reply> routes;
    QList<Request> requests;
    int connections = 0;

    void start_listening(bool& ok, QString& error) {
        // Created here rather than with the Core so that it belongs to the server thread. The two
        // references point into the caller's stack and stay valid because the caller blocks.
        server = new QSslServer;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(tls.certificate_pem));
        config.setPrivateKey(QSslKey(tls.key_pem, QSsl::Ec));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(config);
        // Counted when the handshake starts, so a client that then rejects the certificate is
        // counted as well.
        connect(server, &QSslServer::startedEncryptionHandshake, server, [this] {
            QMutexLocker lock(&mutex);
            ++connections;
        });
        connect(server, &QTcpServer::pendingConnectionAvailable, server, [this] { accept(); });
        ok = server->listen(QHostAddress::LocalHost, 443);
        if (!ok)
            error = server->errorString();
    }

    // Runs on the server thread; hands the core back to `home` so that it can be destroyed there.
    void stop(QThread* home) {
        delete server; // its sockets are its children
        server = nullptr;
        // An object can be pushed to another thread only from the thread it lives in, so this
        // cannot be done by the destructor itself.
        moveToThread(home);
    }

    void accept() {
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            // A request head may arrive in several pieces, so each socket has its own buffer,
            // freed when the socket is destroyed.
            auto* buffer = new QByteArray;
            connect(socket, &QObject::destroyed, socket, [buffer] { delete buffer; });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end >= 0) {
                    const QByteArray head = buffer->left(end);
                    buffer->clear();
                    answer(socket, head);
                }
            });
        }
    }

    void answer(QTcpSocket* socket, const QByteArray& head) {
        Request request;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            // Splits at the first colon: "Host: localhost:443" gives "Host" and "localhost:443".
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        Reply reply;
        {
            // The request is logged before a reply is written, so a client that has its answer
            // will find its request in requests().
            QMutexLocker lock(&mutex);
            requests.append(request);
            // The query is left out of the lookup but kept in the log: "/a?x=1" is served by the
            // route "/a".
            const qsizetype query = request.target.indexOf('?');
            const QByteArray path = query < 0 ? request.target : request.target.left(query);
            if (routes.contains(path)) {
                reply = routes.value(path);
            } else {
                reply.status = 404;
                reply.reason = "Not Found";
                reply.body = "no route";
            }
        }
        // The socket stays open, so the client waits until it gives up or the server is deleted.
        if (reply.silent)
            return;
        // An announced length larger than the body makes the download look cut short when the
        // connection closes.
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason +
                         "\r\nContent-Length: " +
                         QByteArray::number(reply.content_length.value_or(reply.body.size())) +
                         "\r\nConnection: close\r\n";
        for (const auto& [name, value] : reply.headers)
            out += name + ": " + value + "\r\n";
        out += "\r\n" + reply.body;
        socket->write(out);
        if (!reply.stall)
            socket->disconnectFromHost();
    }
};

LoopbackServer::LoopbackServer() : core_(std::make_unique<Core>()) {
    core_->moveToThread(&core_->thread);
    core_->thread.start();
}

LoopbackServer::~LoopbackServer() {
    QThread* home = QThread::currentThread();
    // Blocks until the sockets are gone and the core is back on this thread. The thread must then
    // finish before core_ is destroyed, because destroying a running QThread aborts the program.
    QMetaObject::invokeMethod(
        core_.get(), [this, home] { core_->stop(home); }, Qt::BlockingQueuedConnection);
    core_->thread.quit();
    core_->thread.wait();
}

bool LoopbackServer::listen(QString& error) {
    bool ok = false;
    QMetaObject::invokeMethod(
        core_.get(), [&] { core_->start_listening(ok, error); }, Qt::BlockingQueuedConnection);
    return ok;
}

QSslCertificate LoopbackServer::authority() const {
    return QSslCertificate(core_->tls.ca_pem);
}

void LoopbackServer::route(const QByteArray& path, const Reply& reply) {
    QMutexLocker lock(&core_->mutex);
    core_->routes.insert(path, reply);
}

void LoopbackServer::reset() {
    QMutexLocker lock(&core_->mutex);
    core_->routes.clear();
    core_->requests.clear();
    core_->connections = 0;
}

QList<Request> LoopbackServer::requests() const {
    QMutexLocker lock(&core_->mutex);
    return core_->requests;
}

int LoopbackServer::connections() const {
    QMutexLocker lock(&core_->mutex);
    return core_->connections;
}

} // namespace vesk::test
