// The server operations of the web transport: method, path and body of each request, and the
// converter that turns its reply into the promise's value.

#include "rpc/RpcInstanceWeb.h"

#include "rpc/ResultConverters.h"
#include "rpc/RpcLogging.h"

#include <QBuffer>
#include <QImageReader>
#include <QJsonArray>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Larger screenshots are not decoded: a small reply must not make a huge image.
constexpr qint64 maxScreenshotPixels = qint64(1) << 25;

// The body of most session and share requests; callers that need more keys insert them into this
// object.
QJsonObject idBody(const QString& id) {
    return QJsonObject{{QStringLiteral("id"), id}};
}

// Each member becomes {"name", "role"}. An empty vector gives an empty array, so the update still
// sends the key with an empty list.
QJsonArray memberArray(const QVector<ShareMember>& members) {
    QJsonArray array;
    for (const ShareMember& m : members)
        array.append(QJsonObject{{QStringLiteral("name"), m.name}, {QStringLiteral("role"), m.role}});
    return array;
}

} // namespace

// Every request goes through here. The promise is labelled with the request's full URL, and its
// signals are connected before reportInitiated runs.
template <typename T, typename Handle>
RpcPromise<T>* RpcInstanceWeb::track(QNetworkReply* reply, Handle handle) {
    // The promise's parent is this instance, so the promise goes when the instance does.
    auto* promise = new RpcPromise<T>(reply->request().url().toString(), this);
    // Deleting the promise ends a request still running.
    reply->setParent(promise);
    // If this instance has been destroyed by the time the reply finishes, self.data() gives null
    // and handle receives a null instance.
    QPointer<RpcInstanceWeb> self(this);
    const RpcPromiseRef<T> ref(promise);
    // The promise is the connection's context, so deleting the promise disconnects the handler and
    // it never runs for that reply.
    connect(reply, &QNetworkReply::finished, promise,
            [self, ref, reply, handle] { handle(self.data(), ref, reply); });
    reportInitiated(this, promise);
    return promise;
}

// Sends a JSON request and decodes the reply into its "result" and "error" parts; convert turns
// those into the promise's value or failure.
template <typename T, typename Convert>
RpcPromise<T>* RpcInstanceWeb::call(const QString& path, const QJsonObject& body, bool useGet,
                                    Convert convert, RequestKind kind) {
    return track<T>(sendToPath(path, body, useGet, kind), [convert](RpcInstanceWeb* instance,
                                                                    const RpcPromiseRef<T>& promise,
                                                                    QNetworkReply* reply) {
        // A key missing from the decoded object reaches convert as an undefined QJsonValue.
        const QJsonObject pair = decodeReply(reply);
        convert(instance, promise, pair.value(QLatin1String("result")), pair.value(QLatin1String("error")));
    });
}

// With a key, the body carries the key and no client info. Without one, client info is added
// instead. For example, connectShare passes an empty key and gets {"id"} plus client info.
QJsonObject RpcInstanceWeb::connectRequest(const QString& id, const QString& key) const {
    QJsonObject body = idBody(id);
    if (!key.isEmpty())
        body.insert(QStringLiteral("key"), key);
    else
        addClientInfo(body);
    return body;
}

// Posts any body to any path and hands the reply's result to resolveTokenObject.
RpcPromise<QJsonObject>* RpcInstanceWeb::postJson(const QJsonObject& body, const QString& path) {
    return call<QJsonObject>(path, body, false, &RpcInstanceWeb::resolveTokenObject);
}

RpcPromise<QJsonObject>* RpcInstanceWeb::sshAuth(const QJsonObject& body) {
    return postJson(body, QStringLiteral("/v3/api/auth/ssh"));
}

RpcPromise<QVariantMap>* RpcInstanceWeb::sshAuthConfig() {
    return call<QVariantMap>(QStringLiteral("/v3/api/auth/ssh/config"), QJsonObject(), false,
                             &resolveVariantMap);
}

// Uses track directly rather than call, because signOutReply works on the raw reply and not on a
// decoded result/error pair.
RpcPromise<void>* RpcInstanceWeb::logout() {
    return track<void>(
        sendToPath(QStringLiteral("/v3/api/user/logout"), QJsonObject(), false, RequestKind::SignOut),
        &RpcInstanceWeb::signOutReply);
}

RpcPromise<QVariantMap>* RpcInstanceWeb::userMe() {
    return call<QVariantMap>(QStringLiteral("/v3/api/user/me"), QJsonObject(), false, &resolveVariantMap);
}

RpcPromise<QList<Session>>* RpcInstanceWeb::sessionList() {
    return call<QList<Session>>(QStringLiteral("/v3/api/session/list"), QJsonObject(), false,
                                &resolveSessionList);
}

// Shares the converter with sessionList; only the path differs.
RpcPromise<QList<Session>>* RpcInstanceWeb::sharedSessionList() {
    return call<QList<Session>>(QStringLiteral("/v3/api/session/list-shared"), QJsonObject(), false,
                                &resolveSessionList);
}

RpcPromise<QVariantMap>* RpcInstanceWeb::sessionParams(const QString& id) {
    return call<QVariantMap>(QStringLiteral("/v3/api/session/params"), idBody(id), false, &resolveVariantMap);
}

RpcPromise<QVariantMap>* RpcInstanceWeb::sessionParamsForms() {
    return call<QVariantMap>(QStringLiteral("/v3/api/session/params-form/list"), QJsonObject(), false,
                             &resolveVariantMap);
}

// The key is inserted first and "id" after it, so a key named "id" is overwritten. For example,
// key "id" with value "x" sends only {"id": id}.
RpcPromise<QVariantMap>* RpcInstanceWeb::setSessionParam(const QString& id, const QString& key,
                                                         const QString& value) {
    QJsonObject body{{key, value}};
    body.insert(QStringLiteral("id"), id);
    return call<QVariantMap>(QStringLiteral("/v3/api/session/params"), body, false, &resolveVariantMap);
}

RpcPromise<QVariantMap>* RpcInstanceWeb::setSessionParams(const QString& id, const QVariantMap& params) {
    // Any "id" entry in params is replaced by the id argument on the next line.
    QJsonObject body = QJsonObject::fromVariantMap(params);
    body.insert(QStringLiteral("id"), id);
    return call<QVariantMap>(QStringLiteral("/v3/api/session/params"), body, false, &resolveVariantMap);
}

// Handles the raw image bytes of a screenshot reply rather than JSON, so it has no decodeReply
// step.
void RpcInstanceWeb::screenshotReply(RpcInstance* instance, const RpcPromiseRef<QImage>& promise,
                                     QNetworkReply* reply) {
    if (reply->error() != QNetworkReply::NoError) {
        // A failure with no HTTP status, such as a refused connection, gives 0 here, which is
        // reported as the code "0".
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A reason phrase came with an answer that may have been cut short by the bound.
        QString message = timedOutText(reply);
        if (message.isEmpty())
            message =
                QString::fromUtf8(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
        if (message.isEmpty())
            message = reply->errorString();
        reportFailed(instance, promise, QString::number(status), message, QVariantMap());
        return;
    }
    // The buffer reads from bytes, so both must outlive the reader; all three are locals used only
    // before returning.
    QByteArray bytes = reply->readAll();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image;
    // size() reads only the image header, so the pixel bound is checked before memory for the
    // pixels is allocated. The product is taken in 64 bits to avoid int overflow. For example,
    // 8192×4096 = 33,554,432 = 1<<25 is decoded, while 8192×4097 is not.
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() <= maxScreenshotPixels)
        image = reader.read();
    qCDebug(lcRpc) << "Screenshot" << image.size();
    // The promise succeeds even when the image stays null, for an unreadable format or an
    // oversized image alike, so receivers must check for a null image.
    reportSucceeded(instance, promise, image);
}

RpcPromise<QImage>* RpcInstanceWeb::screenshot(const QString& id, int width, int height) {
    Q_UNUSED(width)
    Q_UNUSED(height)
    QUrl url = m_baseUrl;
    // DecodedMode takes the id as literal path text, so a '%' in it is encoded rather than read as
    // an escape.
    url.setPath(QStringLiteral("/session/screenshot/") + id, QUrl::DecodedMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("size"), QStringLiteral("md"));
    // Replaces any query the base URL had, leaving only size=md.
    url.setQuery(query);
    return track<QImage>(sendRequest(url, QJsonObject(), true), &RpcInstanceWeb::screenshotReply);
}

RpcPromise<QVariantMap>* RpcInstanceWeb::serverList() {
    return call<QVariantMap>(QStringLiteral("/v3/api/session/servers/list"), QJsonObject(), false,
                             &resolveVariantMap);
}

RpcPromise<QVariantMap>* RpcInstanceWeb::sessionLog(const QString& id, const QString& log) {
    const QJsonObject body{{QStringLiteral("id"), id}, {QStringLiteral("log"), log}};
    return call<QVariantMap>(QStringLiteral("/v3/api/session/log"), body, false, &resolveVariantMap);
}

namespace {

// resolveConnectInfo with the id to use when the reply names none.
auto connectInfoFor(const QString& fallbackId) {
    // Captures the fallback id by value, so it outlives the caller's string.
    return [fallbackId](RpcInstance* instance, const RpcPromiseRef<ConnectInfo>& promise,
                        const QJsonValue& result, const QJsonValue& error) {
        resolveConnectInfo(instance, promise, result, error, fallbackId);
    };
}

} // namespace

RpcPromise<ConnectInfo>* RpcInstanceWeb::startSession(const QJsonObject& params) {
    // The copy is changed, not the caller's params. insert replaces any "auth" or "schedule" the
    // caller gave.
    QJsonObject body = params;
    body.insert(QStringLiteral("auth"), QJsonObject{{QStringLiteral("usePK"), true}});
    body.insert(QStringLiteral("schedule"), true);
    addClientInfo(body);
    return call<ConnectInfo>(QStringLiteral("/v3/api/session/start"), body, false, connectInfoFor(QString()),
                             RequestKind::ServerWork);
}

// Sends the request unchanged, with no auth, schedule or client info added, and returns the raw
// result object.
RpcPromise<QJsonObject>* RpcInstanceWeb::startSessionRaw(const QJsonObject& request) {
    return call<QJsonObject>(QStringLiteral("/v3/api/session/start"), request, false,
                             &RpcInstanceWeb::resolveTokenObject, RequestKind::ServerWork);
}

RpcPromise<ConnectInfo>* RpcInstanceWeb::connectSession(const QString& id) {
    return call<ConnectInfo>(QStringLiteral("/v3/api/session/connect"), connectRequest(id, QString()), false,
                             connectInfoFor(id), RequestKind::ServerWork);
}

RpcPromise<QVariantMap>* RpcInstanceWeb::exec(const QJsonObject& params, bool background) {
    // A run in the background answers with its process id at once; one in the foreground answers
    // when the command has ended.
    if (background)
        return call<QVariantMap>(QStringLiteral("/v3/api/session/exec-bg"), params, false,
                                 &resolveVariantMap);
    return call<QVariantMap>(QStringLiteral("/v3/api/session/exec"), params, false, &resolveVariantMap,
                             RequestKind::ServerWork);
}

RpcPromise<void>* RpcInstanceWeb::disconnectSession(const QString& id) {
    return call<void>(QStringLiteral("/v3/api/session/disconnect"), idBody(id), false, &resolveVoid);
}

RpcPromise<void>* RpcInstanceWeb::purgeSession(const QString& id) {
    return call<void>(QStringLiteral("/v3/api/session/purge"), idBody(id), false, &resolveVoid);
}

RpcPromise<void>* RpcInstanceWeb::terminateSession(const QString& id) {
    return call<void>(QStringLiteral("/v3/api/session/terminate"), idBody(id), false, &resolveVoid);
}

// No fallback id is given, because bookmarkId names a bookmark and not the session the reply
// describes.
RpcPromise<ConnectInfo>* RpcInstanceWeb::connectShortcut(const QString& bookmarkId) {
    QJsonObject body = idBody(bookmarkId);
    addClientInfo(body);
    return call<ConnectInfo>(QStringLiteral("/v3/api/bookmark/shortcut"), body, false,
                             connectInfoFor(QString()), RequestKind::ServerWork);
}

RpcPromise<QList<Bookmark>>* RpcInstanceWeb::bookmarkList() {
    // The only request here that passes true for useGet. Edit, delete, favorite and unfavorite
    // also resolve to the whole bookmark list.
    return call<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/list"), QJsonObject(), true,
                                 &resolveBookmarkList);
}

RpcPromise<QList<Bookmark>>* RpcInstanceWeb::editBookmark(const Bookmark& bookmark) {
    const QJsonObject body{{QStringLiteral("id"), bookmark.id()},
                           {QStringLiteral("name"), bookmark.name()},
                           {QStringLiteral("command"), bookmark.command()},
                           {QStringLiteral("geometry"), bookmark.geometry()}};
    return call<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/edit"), body, false, &resolveBookmarkList);
}

RpcPromise<QList<Bookmark>>* RpcInstanceWeb::deleteBookmark(const QString& id) {
    return call<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/delete"), idBody(id), false,
                                 &resolveBookmarkList);
}

RpcPromise<QList<Bookmark>>* RpcInstanceWeb::favoriteBookmark(const QString& id) {
    return call<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/favorite"), idBody(id), false,
                                 &resolveBookmarkList);
}

RpcPromise<QList<Bookmark>>* RpcInstanceWeb::unfavoriteBookmark(const QString& id) {
    return call<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/unfavorite"), idBody(id), false,
                                 &resolveBookmarkList);
}

RpcPromise<SharingData>* RpcInstanceWeb::loadSharing(const QString& id) {
    return call<SharingData>(QStringLiteral("/v3/api/share/load"), idBody(id), false, &resolveSharingData);
}

// The users and groups calls use the same update path; each sends only its own key next to "id".
RpcPromise<void>* RpcInstanceWeb::shareWithUsers(const QString& id, const QVector<ShareMember>& users) {
    QJsonObject body = idBody(id);
    body.insert(QStringLiteral("users"), memberArray(users));
    return call<void>(QStringLiteral("/v3/api/share/update"), body, false, &resolveVoid);
}

RpcPromise<void>* RpcInstanceWeb::shareWithGroups(const QString& id, const QVector<ShareMember>& groups) {
    QJsonObject body = idBody(id);
    body.insert(QStringLiteral("groups"), memberArray(groups));
    return call<void>(QStringLiteral("/v3/api/share/update"), body, false, &resolveVoid);
}

RpcPromise<void>* RpcInstanceWeb::sharePublic(const QString& id, const QString& sharingKey) {
    QJsonObject body = idBody(id);
    body.insert(QStringLiteral("sharingKey"), sharingKey);
    // The role is always "lobby". An empty sharingKey leaves the visibility empty; any other key
    // sets it to "public".
    body.insert(QStringLiteral("public"),
                QJsonObject{{QStringLiteral("role"), QStringLiteral("lobby")},
                            {QStringLiteral("visibility"),
                             sharingKey.isEmpty() ? QString() : QStringLiteral("public")}});
    return call<void>(QStringLiteral("/v3/api/share/update"), body, false, &resolveVoid);
}

RpcPromise<ConnectInfo>* RpcInstanceWeb::connectShare(const QString& id) {
    return call<ConnectInfo>(QStringLiteral("/v3/api/share/connect"), connectRequest(id, QString()), false,
                             connectInfoFor(id), RequestKind::ServerWork);
}

RpcPromise<ConnectInfo>* RpcInstanceWeb::connectShareNoLogin(const QString& id, const QString& key) {
    return call<ConnectInfo>(QStringLiteral("/v3/api/nologin/share/connect"), connectRequest(id, key), false,
                             connectInfoFor(id), RequestKind::ServerWork);
}

// Builds the same body that connectRequest builds with an empty key: the id plus client info.
RpcPromise<ConnectInfo>* RpcInstanceWeb::connectShareById(const QString& id) {
    QJsonObject body = idBody(id);
    addClientInfo(body);
    return call<ConnectInfo>(QStringLiteral("/v3/api/share/connect"), body, false, connectInfoFor(id),
                             RequestKind::ServerWork);
}

// Uses the same endpoint as loadSharing but returns the result as a plain map instead of
// SharingData.
RpcPromise<QVariantMap>* RpcInstanceWeb::loadShareRaw(const QString& id) {
    return call<QVariantMap>(QStringLiteral("/v3/api/share/load"), idBody(id), false, &resolveVariantMap);
}

namespace {

// data is taken by value, so the caller's object is untouched. The id argument overwrites any "id"
// already in data.
QJsonObject withId(QJsonObject data, const QString& id) {
    data.insert(QStringLiteral("id"), id);
    return data;
}

} // namespace

RpcPromise<void>* RpcInstanceWeb::saveShare(const QString& id, const QJsonObject& data) {
    return call<void>(QStringLiteral("/v3/api/share/save"), withId(data, id), false, &resolveVoid);
}

RpcPromise<void>* RpcInstanceWeb::removeShare(const QString& id, const QJsonObject& data) {
    return call<void>(QStringLiteral("/v3/api/share/remove"), withId(data, id), false, &resolveVoid);
}

RpcPromise<void>* RpcInstanceWeb::updateShare(const QString& id, const QJsonObject& data) {
    return call<void>(QStringLiteral("/v3/api/share/update"), withId(data, id), false, &resolveVoid);
}

// Sends nothing over the network. The promise settles on a later event-loop turn, so a caller can
// connect to it after this returns.
RpcPromise<ServiceInfo>* RpcInstanceWeb::serviceInfo() {
    auto* promise = new RpcPromise<ServiceInfo>(QStringLiteral("Service"), this);
    const RpcPromiseRef<ServiceInfo> ref(promise);
    // With the promise as context, deleting it before the timer fires stops the report. m_baseUrl
    // and m_authToken are read when the timer fires, not when the call is made.
    QTimer::singleShot(0, promise, [this, ref] {
        // No log line: nothing was sent.
        reportSucceeded(nullptr, ref, ServiceInfo{m_baseUrl, m_authToken});
    });
    return promise;
}
