#include "rpc/RpcInstanceWeb.h"
#include "sessions/ViewerLaunchers.h"

#include "rpc/ResultConverters.h"
#include "rpc/RpcLogging.h"
#include "rpc/WebRequestGuards.h"
#include "viewer/engine/constants/ViewerConstants.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace {

const char tooLargeProperty[] = "velnorReplyTooLarge";
const char signOutProperty[] = "velnorSignOut";
const char certificateDeclinedProperty[] = "velnorCertificateDeclined";

int& logoutTimeoutMs() {
    static int ms = RpcInstanceWeb::defaultLogoutTimeout;
    return ms;
}

qint64& maxReplyBytesValue() {
    static qint64 bytes = RpcInstanceWeb::defaultMaxReplyBytes;
    return bytes;
}

RpcInstanceWeb::WebViewOpener& webViewOpener() {
    static RpcInstanceWeb::WebViewOpener opener;
    return opener;
}

void clearKeepAlive();

// Disposed instances waiting for their logout; shared by every web instance of the process.
QVector<QSharedPointer<RpcInstance>>& disposalKeepAlive() {
    static QVector<QSharedPointer<RpcInstance>> list;
    static bool cleanupInstalled = false;
    if (!cleanupInstalled) {
        // Whatever still waits goes with the application object, not after it.
        qAddPostRoutine(clearKeepAlive);
        cleanupInstalled = true;
    }
    return list;
}

void clearKeepAlive() {
    disposalKeepAlive().clear();
}

// The number of replies of a manager that are still there.
const char liveRepliesProperty[] = "velnorLiveReplies";

QSharedPointer<QNetworkAccessManager> newNetwork() {
    return QSharedPointer<QNetworkAccessManager>(new QNetworkAccessManager, &QObject::deleteLater);
}

// A manager that keeps the cookies of another: the server sees one client, whichever manager sends.
QSharedPointer<QNetworkAccessManager> newNetworkSharingCookies(const QSharedPointer<QNetworkAccessManager>& with) {
    QSharedPointer<QNetworkAccessManager> network = newNetwork();
    QNetworkCookieJar* jar = with->cookieJar();
    network->setCookieJar(jar);
    // The jar stays with the manager that made it, which stays until this one is gone.
    jar->setParent(with.data());
    QObject::connect(network.data(), &QObject::destroyed, [with] {});
    return network;
}

int liveReplies(const QNetworkAccessManager* network) {
    return network->property(liveRepliesProperty).toInt();
}

// Counts the reply against its manager until the reply is gone.
void countReply(QNetworkAccessManager* network, QNetworkReply* reply) {
    network->setProperty(liveRepliesProperty, liveReplies(network) + 1);
    QObject::connect(reply, &QObject::destroyed, network,
                     [network] { network->setProperty(liveRepliesProperty, liveReplies(network) - 1); });
}

QJsonObject failure(const QString& name, const QString& message) {
    return QJsonObject{{QStringLiteral("result"), QJsonValue()},
                       {QStringLiteral("error"),
                        QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("message"), message}}}};
}

} // namespace

RpcInstanceWeb::RpcInstanceWeb(const QUrl& baseUrl, bool ignoreSslErrors, bool disableDirectMode,
                               QObject* parent)
    : RpcInstance(parent)
    , m_baseUrl(baseUrl)
    , m_trust(new CertificateTrust(ignoreSslErrors))
    , m_disableDirectMode(disableDirectMode)
    , m_network(newNetwork()) {}

RpcInstanceWeb::~RpcInstanceWeb() {
    m_events.reset();
}

void RpcInstanceWeb::setWebViewOpener(WebViewOpener opener) {
    webViewOpener() = std::move(opener);
}

void RpcInstanceWeb::setLogoutTimeout(int ms) {
    logoutTimeoutMs() = ms;
}

int RpcInstanceWeb::logoutTimeout() {
    return logoutTimeoutMs();
}

int RpcInstanceWeb::requestTimeout() {
    return VnConstants::millisecondsFromEnvironment("VELNOR_REQUEST_TIMEOUT_MS", defaultRequestTimeout,
                                                    maxRequestTimeout);
}

QString RpcInstanceWeb::timedOutText(const QNetworkReply* reply) {
    const RequestDeadline* deadline = RequestDeadline::of(reply);
    if (!deadline || !deadline->expired())
        return QString();
    const int seconds = std::max(1, (deadline->bound() + 999) / 1000);
    if (deadline->answerBegun()) {
        if (seconds == 1)
            return tr("The server did not finish its answer within 1 second.");
        return tr("The server did not finish its answer within %1 seconds.").arg(seconds);
    }
    if (seconds == 1)
        return tr("The server did not answer within 1 second.");
    return tr("The server did not answer within %1 seconds.").arg(seconds);
}

void RpcInstanceWeb::setMaxReplyBytes(qint64 bytes) {
    maxReplyBytesValue() = bytes;
}

qint64 RpcInstanceWeb::maxReplyBytes() {
    return maxReplyBytesValue();
}

QNetworkReply* RpcInstanceWeb::sendToPath(const QString& path, const QJsonObject& body, bool useGet,
                                          RequestKind kind) {
    QUrl url = m_baseUrl;
    url.setPath(path, QUrl::DecodedMode);
    return sendRequest(url, body, useGet, kind);
}

QNetworkReply* RpcInstanceWeb::sendRequest(const QUrl& url, const QJsonObject& body, bool useGet,
                                           RequestKind kind) {
    QNetworkRequest request(url);
    followSafeRedirects(request);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const bool carriesToken = !m_authToken.isEmpty();
    if (carriesToken)
        request.setRawHeader("X-VELNOR-TOKEN", m_authToken.toUtf8());
    if (m_trust->acceptsAll()) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        request.setSslConfiguration(tls);
    }
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    qCDebug(lcRpc).noquote() << redactedUrl(url);
    qCDebug(lcRpc).noquote() << redactedJson(body);

    const QSharedPointer<QNetworkAccessManager> network = networkFor(kind);
    QNetworkReply* reply = useGet ? network->get(request) : network->post(request, json);
    countReply(network.data(), reply);
    // A server that never answers, or trickles its answer, fails the request instead of holding it
    // for ever; the sign-out must not hold up quitting, so its bound is shorter.
    new RequestDeadline(reply,
                        kind == RequestKind::ServerWork ? BoundScope::UntilSent : BoundScope::WholeRequest,
                        kind == RequestKind::SignOut ? logoutTimeout() : requestTimeout());
    if (kind == RequestKind::SignOut)
        reply->setProperty(signOutProperty, true);
    // Before sign-in there is no token, but the body may hold the password: it stays with its server.
    watchRedirects(reply, carriesToken || !useGet);
    connect(reply, &QNetworkReply::sslErrors, this,
            [this, reply](const QList<QSslError>& errors) { handleSslErrors(reply, errors); });
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > maxReplyBytes() && !reply->property(tooLargeProperty).toBool()) {
            reply->setProperty(tooLargeProperty, true);
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    return reply;
}

QSharedPointer<QNetworkAccessManager> RpcInstanceWeb::networkFor(RequestKind kind) {
    if (kind == RequestKind::Quick)
        return m_network;
    if (kind == RequestKind::SignOut) {
        if (!m_signOutNetwork)
            m_signOutNetwork = newNetworkSharingCookies(m_network);
        return m_signOutNetwork;
    }
    for (const QSharedPointer<QNetworkAccessManager>& network : qAsConst(m_waitNetworks)) {
        if (liveReplies(network.data()) < connectionsPerManager)
            return network;
    }
    m_waitNetworks.append(newNetworkSharingCookies(m_network));
    return m_waitNetworks.constLast();
}

QSharedPointer<QNetworkAccessManager> RpcInstanceWeb::networkOf(const QNetworkReply* reply) const {
    const QNetworkAccessManager* manager = reply->manager();
    if (m_signOutNetwork.data() == manager)
        return m_signOutNetwork;
    for (const QSharedPointer<QNetworkAccessManager>& network : m_waitNetworks) {
        if (network.data() == manager)
            return network;
    }
    return m_network;
}

void RpcInstanceWeb::signOutReply(RpcInstance* instance, const RpcPromiseRef<void>& promise,
                                  QNetworkReply* reply) {
    // Not sent at all: say so where a disposed instance's own log is no longer seen.
    const QString host = reply->request().url().host();
    if (reply->property(certificateDeclinedProperty).toBool())
        qCWarning(lcRpc).noquote()
            << QStringLiteral(
                   "The sign-out was not sent to %1: its certificate is not one this connection accepted.")
                   .arg(host);
    else if (reply->error() == QNetworkReply::SslHandshakeFailedError)
        qCWarning(lcRpc).noquote()
            << QStringLiteral("The sign-out was not sent to %1: %2").arg(host, reply->errorString());
    const QJsonObject pair = decodeReply(reply);
    resolveVoid(instance, promise, pair.value(QLatin1String("result")), pair.value(QLatin1String("error")));
}

QJsonObject RpcInstanceWeb::decodeReply(QNetworkReply* reply) {
    const QUrl refused = refusedRedirect(reply);
    if (!refused.isEmpty()) {
        return failure(
            QStringLiteral("http"),
            tr("The server sent the request on to %1, which was not followed.").arg(redactedUrl(refused)));
    }
    if (reply->property(tooLargeProperty).toBool())
        return failure(QStringLiteral("http"),
                       tr("The server's reply is larger than %1 bytes.").arg(maxReplyBytes()));
    const QString timedOut = timedOutText(reply);
    if (!timedOut.isEmpty())
        return failure(QStringLiteral("http"), timedOut);
    if (reply->error() != QNetworkReply::NoError) {
        QString name = QStringLiteral("http");
        if (reply->error() == QNetworkReply::ContentAccessDenied)
            name = QStringLiteral("denied");
        else if (reply->error() == QNetworkReply::ContentNotFoundError)
            name = QStringLiteral("not_found");
        return failure(name, reply->errorString());
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) {
        QString reason =
            QString::fromUtf8(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
        if (reason.isEmpty())
            reason = tr("The server answered with status %1.").arg(status);
        return failure(QStringLiteral("http"), reason);
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &error);
    qCDebug(lcRpc).noquote() << (document.isArray() ? redactedJson(document.array())
                                                    : redactedJson(document.object()))
                             << error.errorString();
    if (document.isObject())
        return document.object();
    if (error.error != QJsonParseError::NoError)
        return failure(QStringLiteral("format"), error.errorString());
    return failure(QStringLiteral("format"), tr("The server's reply is not a JSON object."));
}

void RpcInstanceWeb::handleSslErrors(QNetworkReply* reply, const QList<QSslError>& errors) {
    if (m_trust->accepts(errors)) {
        reply->ignoreSslErrors(errors);
        return;
    }
    // The sign-out, and whatever still runs once the instance is disposed or its page or window has
    // been closed, asks nobody: the token goes only over a certificate accepted for this connection,
    // and otherwise not at all. A question now would hold up quitting.
    if (m_disposed || reply->property(signOutProperty).toBool() || !someoneToAsk()) {
        reply->setProperty(certificateDeclinedProperty, true);
        return;
    }
    // The user refused this certificate: the reply fails with its TLS error, unasked.
    if (m_trust->refuses(errors))
        return;
    // The question runs a nested event loop, in which the promise that owns the reply, or this
    // instance, may go. The reply is kept apart from its owner meanwhile: Qt is still inside the
    // reply's own signal and must find it alive when the question returns.
    QPointer<RpcInstanceWeb> self(this);
    QPointer<QNetworkReply> guard(reply);
    QPointer<QObject> owner = reply->parent();
    const QSharedPointer<QNetworkAccessManager> network = networkOf(reply);
    reply->setParent(nullptr);
    // The time the user takes to answer is not the server's.
    RequestDeadline* deadline = RequestDeadline::of(reply);
    if (deadline)
        deadline->pause();
    // A reply that ends meanwhile is deleted only once the question is over.
    disconnect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    const bool accepted = confirmUntrustedCertificate(reply, errors);
    // The answer holds for the connection, also when the request that asked has gone meanwhile.
    if (self) {
        if (accepted)
            m_trust->accept(errors);
        else
            m_trust->refuse(errors);
    }
    if (!guard)
        return;
    if (deadline)
        deadline->resume();
    if (reply->isFinished())
        reply->deleteLater(); // from the event loop, after Qt has left the reply's signal
    else
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    if (!owner || !self) {
        // Nobody waits for the answer any more. The reply goes with its manager, which outlives it
        // and is deleted later, outside the reply's own signal, if the instance has gone.
        reply->setParent(network.data());
        return;
    }
    reply->setParent(owner);
    if (accepted)
        reply->ignoreSslErrors(errors);
}

void RpcInstanceWeb::setQuestionOwner(QWidget* page) {
    if (m_page)
        m_page->removeEventFilter(this);
    m_page = page;
    m_hasPage = page != nullptr;
    m_pageClosed = false;
    if (page)
        page->installEventFilter(this);
}

bool RpcInstanceWeb::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == m_page.data())
        m_pageClosed = true;
    return RpcInstance::eventFilter(watched, event);
}

bool RpcInstanceWeb::someoneToAsk() const {
    if (!m_hasPage)
        return true;
    if (!m_page || m_pageClosed)
        return false;
    // A window that was shown and is hidden again has been closed; one never shown yet (a page not
    // yet placed in its window) has not.
    const QWidget* window = m_page->window();
    return window->isVisible() || !window->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

bool RpcInstanceWeb::confirmUntrustedCertificate(QNetworkReply* reply, const QList<QSslError>& errors) {
    const QUrl url = reply->request().url();
    if (m_question) {
        // A copy: the instance, and with it its own copy, may go while the question is open.
        const CertificateQuestion question = m_question;
        return question(url, errors);
    }
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(),
                    tr("Your connection is not private."), QMessageBox::Abort | QMessageBox::Ignore);
    box.setInformativeText(tr("The server could not prove that it is %1.").arg(url.host()));
    QStringList texts;
    for (const QSslError& e : errors)
        texts.append(e.errorString());
    box.setDetailedText(texts.join(QLatin1Char('\n')));
    // Return and Escape take the safe choice; accepting takes a deliberate choice of Ignore.
    box.setDefaultButton(QMessageBox::Abort);
    box.setEscapeButton(QMessageBox::Abort);
    return box.exec() == QMessageBox::Ignore;
}

void RpcInstanceWeb::resolveTokenObject(RpcInstance* instance, const RpcPromiseRef<QJsonObject>& promise,
                                        const QJsonValue& result, const QJsonValue& error) {
    if (!result.isObject()) {
        rejectWithError(instance, promise, error);
        return;
    }
    const QJsonObject object = result.toObject();
    const QJsonValue token = object.value(QLatin1String("token"));
    auto* web = qobject_cast<RpcInstanceWeb*>(instance);
    if (web && token.isString()) {
        web->m_authToken = token.toString();
        web->startEvents();
    }
    reportSucceeded(instance, promise, object);
}

void RpcInstanceWeb::startEvents() {
    QUrl url = m_baseUrl;
    url.setPath(QStringLiteral("/sse/my-sessions"));
    QSharedPointer<ServerSentEvents> events(new ServerSentEvents(m_trust->acceptsAll(), this));
    events->setCertificateTrust(m_trust);
    m_events = events; // the previous stream, if any, goes here
    connect(events.data(), &ServerSentEvents::received, this, &RpcInstanceWeb::handleSessionEvent);
    connect(events.data(), &ServerSentEvents::reconnected, this, &RpcInstanceWeb::refreshSessions);
    events->open(url, m_authToken);
}

void RpcInstanceWeb::refreshSessions() {
    // One list request at a time: a stream that is reopened faster than the server answers would
    // otherwise queue requests without end. The answer on its way may predate this reopen, so one
    // more request follows it.
    if (m_refresh) {
        m_refreshAgain = true;
        return;
    }
    m_refreshAgain = false;
    RpcPromise<QList<Session>>* promise = sessionList();
    promise->setParent(this);
    m_refresh = promise;
    m_eventsDuringRefresh.clear();
    connect(promise, &RpcPromiseBase::succeeded, promise, &QObject::deleteLater);
    connect(promise, &RpcPromiseBase::failed, promise, &QObject::deleteLater);
    connect(promise, &RpcPromiseBase::succeeded, this, [this, promise] {
        emit sessionsUpdated(withChanges(promise->value, std::exchange(m_eventsDuringRefresh, {})));
    });
    const auto settled = [this] {
        m_refresh = nullptr;
        m_eventsDuringRefresh.clear();
        if (m_refreshAgain)
            refreshSessions();
    };
    connect(promise, &RpcPromiseBase::succeeded, this, settled);
    connect(promise, &RpcPromiseBase::failed, this, settled);
}

void RpcInstanceWeb::handleSessionEvent(const QJsonObject& event) {
    const QString type = event.value(QLatin1String("type")).toString();
    if (type != QLatin1String("update") && type != QLatin1String("delete"))
        return;
    const QJsonDocument data =
        QJsonDocument::fromJson(event.value(QLatin1String("data")).toString().toUtf8());
    if (!data.isObject()) {
        qCWarning(lcRpc) << "Session event whose data is not a JSON object dropped";
        return;
    }
    // A busy stream may change one session many times per pass; only its latest state is told.
    const Session session = Session::fromJson(data.object());
    const QString id = session.id();
    if (id.isEmpty()) {
        qCWarning(lcRpc) << "Session event without a session id dropped";
        return;
    }
    if (m_eventOrder.isEmpty())
        QTimer::singleShot(0, this, &RpcInstanceWeb::flushSessionEvents);
    if (!m_pendingEvents.contains(id))
        m_eventOrder.append(id);
    const SessionChange change{type != QLatin1String("update"), session};
    m_pendingEvents.insert(id, change);
    if (m_refresh)
        m_eventsDuringRefresh.insert(id, change);
}

void RpcInstanceWeb::flushSessionEvents() {
    const QStringList order = std::exchange(m_eventOrder, QStringList());
    QHash<QString, SessionChange> pending = std::exchange(m_pendingEvents, {});
    const QPointer<RpcInstanceWeb> self(this);
    for (const QString& id : order) {
        const SessionChange event = pending.value(id);
        if (event.deleted)
            emit sessionDeleted(event.session);
        else
            emit sessionUpdated(event.session);
        if (!self)
            return;
    }
}

void RpcInstanceWeb::dispose(QSharedPointer<RpcInstance> self) {
    m_disposed = true;
    // Nobody listens any more; the stream would only reconnect while the logout runs.
    if (m_events)
        m_events->close();
    // Without a sign-in there is nothing to sign out of: no request goes to the server, whose
    // certificate may not even have been accepted.
    if (m_authToken.isEmpty())
        return;
    RpcPromise<void>* promise = logout();
    if (!self || self.data() != this)
        return;
    disposalKeepAlive().append(self);
    const QWeakPointer<RpcInstance> weak = self;
    self.reset();
    // Released from the event loop: the promise that signals is a child of the instance.
    const auto release = [weak] {
        QTimer::singleShot(0, QCoreApplication::instance(), [weak] {
            const QSharedPointer<RpcInstance> strong = weak.toStrongRef();
            if (strong)
                disposalKeepAlive().removeAll(strong);
        });
    };
    connect(promise, &RpcPromiseBase::succeeded, release);
    connect(promise, &RpcPromiseBase::failed, release);
}

int RpcInstanceWeb::pendingDisposals(QObject* window) {
    const QVector<QSharedPointer<RpcInstance>>& list = disposalKeepAlive();
    if (window) {
        for (const QSharedPointer<RpcInstance>& entry : list)
            connect(entry.data(), SIGNAL(destroyed()), window, SLOT(logout()), Qt::UniqueConnection);
    }
    return list.size();
}

QWebEngineView* RpcInstanceWeb::openWebView(const QString& path, const ServiceInfo& service) {
    QUrl url = service.url;
    url.setPath(path, QUrl::DecodedMode);
    url.setUserName(QString());
    const WebViewOpener& opener = webViewOpener();
    if (!opener) {
        qCWarning(lcRpc) << "No web view is available in this program";
        return nullptr;
    }
    return opener(url, service.token, m_trust);
}

RdpInstance* RpcInstanceWeb::launchViewer(ConnectionContext* context, const ConnectInfo& reply, const QString&,
                                          const QString& name, const QJsonArray& networkTypes) {
    // The viewer trusts the certificates this connection trusts, not every certificate.
    return launchViewerWeb(context, reply, name, networkTypes, m_baseUrl, m_disableDirectMode, m_trust.data());
}

void RpcInstanceWeb::addViewerParameters(ConnectInfo& reply) {
    reply.setParam(QStringLiteral("AuthToken"), m_authToken);
    // Once the user accepted the server's certificate, the viewer's endpoints take it too; which
    // certificates exactly, the viewer launch takes from this connection's trust.
    reply.setParam(QStringLiteral("IgnoreSslErrors"), m_trust->acceptsAny());
}
