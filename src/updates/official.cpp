// The official channel: the build-time host and key, trusted addresses and HTTPS requests whose
// every redirect hop is checked before it is followed.

#include "updates/updates.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#ifndef VESK_UPDATE_HOST
#error "VESK_UPDATE_HOST must name the official update host"
#endif
#ifndef VESK_UPDATE_KEY
#error "VESK_UPDATE_KEY must hold the feed's public key"
#endif

namespace vesk {

const char* const UPDATE_HOST = VESK_UPDATE_HOST;
const char* const ORIGIN = "https://" VESK_UPDATE_HOST;
const char* const RELEASES_PAGE =
    "https://" VESK_UPDATE_HOST "/aplicacoes/vesk-vorovera/#atualizacoes";
const char* const FEED_URL =
    "https://" VESK_UPDATE_HOST "/downloads/apps/vesk-vorovera/updates.json";
const char* const PUBLIC_KEY = VESK_UPDATE_KEY;

namespace {

const char* const ADDRESS_MESSAGE = "O endereço da atualização não pertence ao canal oficial.";
const char* const TRUSTED_PATH = "/downloads/apps/vesk-vorovera/";

// The parts of an address as a generic URI splitter sees them, without any normalisation: the
// host must match letter for letter.
bool is_trusted(const QString& url) {
    // Whitespace, controls and non-ASCII have no place in an address the publisher writes, and
    // clients disagree on how to clean them up.
    for (const QChar c : url)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            return false;
    const qsizetype colon = url.indexOf(u':');
    if (colon < 0 || url.left(colon).toLower() != u"https")
        return false;
    QString rest = url.mid(colon + 1);
    if (!rest.startsWith(u"//"))
        return false;
    rest = rest.mid(2);
    qsizetype end = rest.size();
    for (const char16_t stop : {u'/', u'?', u'#'}) {
        const qsizetype at = rest.indexOf(stop);
        if (at >= 0 && at < end)
            end = at;
    }
    if (rest.left(end) != QLatin1String(UPDATE_HOST))
        return false;
    rest = rest.mid(end);
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) {
        if (hash + 1 != rest.size())
            return false;
        rest.truncate(hash);
    }
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        if (question + 1 != rest.size())
            return false;
        rest.truncate(question);
    }
    if (!rest.startsWith(QLatin1String(TRUSTED_PATH)) || rest.contains(u'%'))
        return false;
    for (const QString& segment : rest.split(u'/'))
        if (segment == u"." || segment == u"..")
            return false;
    return true;
}

} // namespace

QString trusted_url(const QString& url) {
    if (!is_trusted(url))
        throw ValidationError(ADDRESS_MESSAGE);
    return url;
}

// The redirect policy. Each hop's target is resolved against the current address and checked by
// trusted_url before any request goes to it. The client follows hops itself (Qt's
// ManualRedirectPolicy) because Qt 6.4's own following with UserVerifiedRedirectPolicy sends a
// second hop's request more than once and reports stale headers for it.
struct OfficialRedirect {
    // The statuses Qt follows by itself (its deprecated 305 aside) and its default chain limit.
    static constexpr int MAX_HOPS = 50;

    static bool is_redirect(int status) {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    // The address to go to next; raises the address ValidationError for an untrusted one.
    static QUrl target(const QUrl& current, const QByteArray& location) {
        const QString text = QString::fromUtf8(location);
        const QUrl reference(text);
        // An absolute target is judged as written, a relative one once resolved.
        const QString next = reference.isRelative()
                                 ? current.resolved(reference).toString(QUrl::FullyEncoded)
                                 : text;
        return QUrl(trusted_url(next));
    }
};

struct OfficialResponse::State {
    // Declared before the reply so that the reply goes first.
    std::unique_ptr<QNetworkAccessManager> manager = std::make_unique<QNetworkAccessManager>();
    std::unique_ptr<QNetworkReply> reply;
    QEventLoop loop;
    bool headers = false; // the status line and headers of `reply` are in

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { end_reply(); }

    // Runs the calling thread's events until `done` holds. Every signal that can change the
    // answer quits the loop; none is delivered outside exec(), so no wake-up is lost. The poll
    // notices an interruption requested from another thread, which sends no signal here.
    template <typename Done> void wait(Done done) {
        QTimer poll;
        poll.setInterval(INTERRUPT_POLL_MS);
        QObject::connect(&poll, &QTimer::timeout, &loop, &QEventLoop::quit);
        poll.start();
        while (!done()) {
            if (QThread::currentThread()->isInterruptionRequested()) {
                end_reply();
                throw Cancelled();
            }
            loop.exec();
        }
    }

    int status() const {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    // Sends one GET and waits for its status line and headers.
    void get(const QUrl& url) {
        QNetworkRequest request(url);
        request.setRawHeader("User-Agent", QByteArray("VESK-Vorovera/") + VERSION);
        request.setRawHeader("Cache-Control", "no-cache");
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        // Restarted by every received byte: bounds the connection and each wait for data.
        request.setTransferTimeout(NETWORK_TIMEOUT_MS);
        headers = false;
        reply.reset(manager->get(request));
        // Qt stops reading from the socket while this much is unread: memory stays bounded
        // however large the package is.
        reply->setReadBufferSize(DOWNLOAD_BLOCK);
        QNetworkReply* r = reply.get();
        QObject::connect(r, &QNetworkReply::metaDataChanged, &loop, [this] {
            headers = status() >= 200;
            loop.quit();
        });
        QObject::connect(r, &QNetworkReply::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        wait([this] { return headers || reply->isFinished(); });
        if (reply->error() != QNetworkReply::NoError || status() >= 400)
            fail();
    }

    void end_reply() {
        if (!reply)
            return;
        // Disconnect first: abort() emits finished, and nobody waits any more.
        QObject::disconnect(reply.get(), nullptr, nullptr, nullptr);
        if (!reply->isFinished())
            reply->abort();
        reply.reset();
    }

    [[noreturn]] void fail() const {
        const int code = status();
        if (code >= 400) {
            QString text = QString::number(code);
            const QString reason =
                reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            if (!reason.isEmpty())
                text += u' ' + reason;
            throw Error(QStringLiteral("O servidor de atualizações respondeu com o erro HTTP %1.")
                            .arg(text));
        }
        // Nothing but the transfer time-out aborts a reply that end_reply() has not ended.
        if (reply->error() == QNetworkReply::OperationCanceledError ||
            reply->error() == QNetworkReply::TimeoutError)
            throw Error(QStringLiteral("O servidor de atualizações não respondeu em %1 segundos.")
                            .arg(NETWORK_TIMEOUT_MS / 1000));
        throw Error(reply->errorString());
    }
};

OfficialResponse::OfficialResponse(std::unique_ptr<State> state) : d_(std::move(state)) {}
OfficialResponse::OfficialResponse(OfficialResponse&&) noexcept = default;
OfficialResponse& OfficialResponse::operator=(OfficialResponse&&) noexcept = default;
OfficialResponse::~OfficialResponse() {
    close();
}

int OfficialResponse::status() const {
    return d_ && d_->reply ? d_->status() : 0;
}

QByteArray OfficialResponse::read(std::int64_t max) {
    if (!d_ || !d_->reply)
        throw Error("read after close");
    State& s = *d_;
    s.wait([&s] { return s.reply->bytesAvailable() > 0 || s.reply->isFinished(); });
    if (s.reply->error() != QNetworkReply::NoError)
        s.fail();
    return s.reply->read(max);
}

void OfficialResponse::close() {
    if (!d_)
        return;
    d_->end_reply();
    d_->manager.reset();
}

OfficialResponse open_official(const QString& url) {
    QUrl current(trusted_url(url));
    auto state = std::make_unique<OfficialResponse::State>();
    for (int hop = 0;; ++hop) {
        state->get(current);
        const QByteArray location = state->reply->rawHeader("Location");
        if (!OfficialRedirect::is_redirect(state->status()) || location.isEmpty())
            return OfficialResponse(std::move(state));
        if (hop == OfficialRedirect::MAX_HOPS)
            throw Error(QStringLiteral("O servidor de atualizações redirecionou %1 vezes.")
                            .arg(OfficialRedirect::MAX_HOPS));
        current = OfficialRedirect::target(current, location);
        state->end_reply();
    }
}

} // namespace vesk
