// The server operations as ssh requests: method, params and the converter of each answer.

#include "rpc/ResultConverters.h"
#include "rpc/RpcInstanceSsh.h"

#include "rpc/LocalForwarder.h"
#include "rpc/RpcLogging.h"
#include "sessions/ViewerLaunchers.h"
#include "sessions/ViewerRegistry.h"
#include "signin/SshProcess.h"
#include "viewer/engine/RdpInstance.h"

#include <QJsonArray>
#include <QNetworkProxy>
#include <QPointer>

#include <memory>

namespace {

// Builds the params {"id": id} that most session, bookmark and share requests send.
QJsonObject idParams(const QString& id) {
    return QJsonObject{{QStringLiteral("id"), id}};
}

// Each member becomes {"name", "role"} in the given order; an empty vector gives an empty array,
// which is still sent.
QJsonArray membersToJson(const QVector<ShareMember>& members) {
    QJsonArray array;
    for (const ShareMember& m : members)
        array.append(QJsonObject{{QStringLiteral("name"), m.name}, {QStringLiteral("role"), m.role}});
    return array;
}

// Takes the object by value, so the caller's data is untouched; an "id" already in it is
// overwritten, so the argument always wins.
QJsonObject withId(QJsonObject data, const QString& id) {
    data.insert(QStringLiteral("id"), id);
    return data;
}

} // namespace

// The request is written before its completion is filed under the returned id; this works because
// a request that cannot be written fails later from the event loop, when the entry already exists.
// The promise is a child of this instance, and the completion holds only a guarded pointer to it,
// so resolve gets a null instance once this instance is gone.
template <typename T, typename Resolve>
RpcPromise<T>* RpcInstanceSsh::send(const QString& method, const QJsonObject& params, Resolve resolve) {
    const QString id = writeRequest(method, params);
    auto* promise = new RpcPromise<T>(method, this);
    const RpcPromiseRef<T> ref(promise);
    const QPointer<RpcInstance> self(this);
    pendingRequests.insert(id, [self, ref, resolve](const QJsonValue& result, const QJsonValue& error) {
        resolve(self.data(), ref, result, error);
    });
    reportInitiated(this, ref);
    return ref.get();
}

// Every answer goes to resolveConnectInfo together with fallbackId; the session and share connects
// pass their id, while start and shortcut pass an empty string.
RpcPromise<ConnectInfo>* RpcInstanceSsh::sendConnect(const QString& method, const QJsonObject& params,
                                                     const QString& fallbackId) {
    return send<ConnectInfo>(method, params,
                             [fallbackId](RpcInstance* instance, const RpcPromiseRef<ConnectInfo>& promise,
                                          const QJsonValue& result, const QJsonValue& error) {
                                 resolveConnectInfo(instance, promise, result, error, fallbackId);
                             });
}

// addClientInfo is given a whole request holding the params under "params", and only that member
// is read back, so anything it adds outside "params" is not sent.
QJsonObject RpcInstanceSsh::withClientInfo(QJsonObject params) const {
    QJsonObject request{{QStringLiteral("params"), params}};
    addClientInfo(request);
    return request.value(QLatin1String("params")).toObject();
}

// An empty key picks the client-information form, so connectShareNoLogin with an empty key sends
// the same params as connectShare.
QJsonObject RpcInstanceSsh::connectRequest(const QString& id, const QString& key) const {
    // Either the key or the client information, never both.
    if (key.isEmpty())
        return withClientInfo(idParams(id));
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("key"), key}};
}

// Sends no request; the promise returned is null.
RpcPromise<void>* RpcInstanceSsh::logout() {
    return nullptr;
}

namespace {

// One opener for the whole program, held in a function-local static made on first use; it stays
// empty until setWebViewOpener is called.
RpcInstanceSsh::TunnelViewOpener& tunnelViewOpener() {
    static RpcInstanceSsh::TunnelViewOpener opener;
    return opener;
}

} // namespace

// Replaces the opener for every instance; an empty function makes openWebView return null again.
void RpcInstanceSsh::setWebViewOpener(TunnelViewOpener opener) {
    tunnelViewOpener() = std::move(opener);
}

// Builds a loopback forwarder to the service's host and port through the tunnel, points a copy of
// the service address at it and lets the installed opener make the view. The service port defaults
// to 80 for http and 443 for any other scheme, so a service without a port on https is reached on
// 443.
QWebEngineView* RpcInstanceSsh::openWebView(const QString& path, const ServiceInfo& service) {
    const TunnelViewOpener& opener = tunnelViewOpener();
    if (!opener) {
        qCWarning(lcRpc) << "No web view is available in this program";
        return nullptr;
    }
    // The service is reached only through the ssh login's SOCKS5 forward: a loopback forwarder relays
    // the page's connections there. ssh binds the forward on 127.0.0.1; "localhost" might also
    // reach another program's listener on ::1.
    auto forwarder = std::make_unique<LocalForwarder>(
        QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), tunnelPort(), QString(), QString()),
        service.url.host(QUrl::FullyDecoded),
        static_cast<quint16>(service.url.port(service.url.scheme() == QLatin1String("http") ? 80 : 443)));
    // On failure the message is logged, null is returned and the unique_ptr deletes the forwarder.
    if (!forwarder->listen()) {
        appendLog(tr("No local port could be opened for the web page \"%1\"").arg(path));
        return nullptr;
    }
    QUrl page = service.url;
    page.setHost(QStringLiteral("127.0.0.1"));
    page.setPort(forwarder->port());
    // In decoded mode a "%" in the path is taken literally and encoded, not read as an escape.
    page.setPath(path, QUrl::DecodedMode);
    // Credentials in the service address are not carried into the page address; the token is
    // passed to the opener separately.
    page.setUserName(QString());
    page.setPassword(QString());
    // The forwarder and every relayed connection end with the view.
    QWebEngineView* view = opener(page, service.token, forwarder.get());
    // Ownership passes to the view only when one was made; otherwise the forwarder is deleted on
    // return.
    if (view)
        forwarder.release();
    return view;
}

RpcPromise<QVariantMap>* RpcInstanceSsh::userMe() {
    return send<QVariantMap>(QStringLiteral("/v3/api/user/me"), {}, resolveVariantMap);
}

RpcPromise<QList<Session>>* RpcInstanceSsh::sessionList() {
    return send<QList<Session>>(QStringLiteral("/v3/api/session/list"), {}, resolveSessionList);
}

RpcPromise<QList<Session>>* RpcInstanceSsh::sharedSessionList() {
    return send<QList<Session>>(QStringLiteral("/v3/api/session/list-shared"), {}, resolveSessionList);
}

RpcPromise<QVariantMap>* RpcInstanceSsh::sessionParams(const QString& id) {
    return send<QVariantMap>(QStringLiteral("/v3/api/session/params"), idParams(id), resolveVariantMap);
}

RpcPromise<QVariantMap>* RpcInstanceSsh::sessionParamsForms() {
    return send<QVariantMap>(QStringLiteral("/v3/api/session/params-form/list"), {}, resolveVariantMap);
}

// For example, key "id" with value "x" and id "s1" sends only {"id": "s1"}; the value is dropped.
RpcPromise<QVariantMap>* RpcInstanceSsh::setSessionParam(const QString& id, const QString& key,
                                                         const QString& value) {
    QJsonObject params;
    params.insert(key, value);
    // The session named by the argument, even when the key is "id", as on the web side.
    params.insert(QStringLiteral("id"), id);
    return send<QVariantMap>(QStringLiteral("/v3/api/session/params"), params, resolveVariantMap);
}

// An "id" among the values is replaced by the argument before the map is sent.
RpcPromise<QVariantMap>* RpcInstanceSsh::setSessionParams(const QString& id, const QVariantMap& values) {
    return send<QVariantMap>(QStringLiteral("/v3/api/session/params"),
                             withId(QJsonObject::fromVariantMap(values), id), resolveVariantMap);
}

// Width and height go as JSON numbers beside the session id.
RpcPromise<QImage>* RpcInstanceSsh::screenshot(const QString& id, int width, int height) {
    const QJsonObject params{
        {QStringLiteral("id"), id}, {QStringLiteral("width"), width}, {QStringLiteral("height"), height}};
    return send<QImage>(QStringLiteral("/v3/api/session/screenshot"), params, resolveImage);
}

RpcPromise<QVariantMap>* RpcInstanceSsh::serverList() {
    return send<QVariantMap>(QStringLiteral("/v3/api/session/servers/list"), {}, resolveVariantMap);
}

RpcPromise<QVariantMap>* RpcInstanceSsh::sessionLog(const QString& id, const QString& log) {
    return send<QVariantMap>(QStringLiteral("/v3/api/session/log"),
                             QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("log"), log}},
                             resolveVariantMap);
}

// The caller's params are copied, and any "auth" or "schedule" in them is overwritten before the
// client information is added; the fallback id is empty.
RpcPromise<ConnectInfo>* RpcInstanceSsh::startSession(const QJsonObject& params) {
    QJsonObject request = params;
    request.insert(QStringLiteral("auth"), QJsonObject{{QStringLiteral("usePK"), true}});
    request.insert(QStringLiteral("schedule"), true);
    return sendConnect(QStringLiteral("/v3/api/session/start"), withClientInfo(request), QString());
}

// The request goes out exactly as given, without auth, schedule or client information, and the
// answer is handed over as a raw object.
RpcPromise<QJsonObject>* RpcInstanceSsh::startSessionRaw(const QJsonObject& request) {
    return send<QJsonObject>(QStringLiteral("/v3/api/session/start"), request, resolveJsonObject);
}

RpcPromise<ConnectInfo>* RpcInstanceSsh::connectSession(const QString& id) {
    return sendConnect(QStringLiteral("/v3/api/session/connect"), connectRequest(id, QString()), id);
}

// The flag only chooses between the exec and exec-bg methods; params are sent unchanged.
RpcPromise<QVariantMap>* RpcInstanceSsh::exec(const QJsonObject& params, bool background) {
    const QString method =
        background ? QStringLiteral("/v3/api/session/exec-bg") : QStringLiteral("/v3/api/session/exec");
    return send<QVariantMap>(method, params, resolveVariantMap);
}

RpcPromise<void>* RpcInstanceSsh::disconnectSession(const QString& id) {
    return send<void>(QStringLiteral("/v3/api/session/disconnect"), idParams(id), resolveVoid);
}

RpcPromise<void>* RpcInstanceSsh::purgeSession(const QString& id) {
    return send<void>(QStringLiteral("/v3/api/session/purge"), idParams(id), resolveVoid);
}

RpcPromise<void>* RpcInstanceSsh::terminateSession(const QString& id) {
    return send<void>(QStringLiteral("/v3/api/session/terminate"), idParams(id), resolveVoid);
}

// The bookmark id is sent as "id", always with client information and never with a key.
RpcPromise<ConnectInfo>* RpcInstanceSsh::connectShortcut(const QString& bookmarkId) {
    return sendConnect(QStringLiteral("/v3/api/session/connect/shortcut"),
                       withClientInfo(idParams(bookmarkId)), QString());
}

RpcPromise<QList<Bookmark>>* RpcInstanceSsh::bookmarkList() {
    return send<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/list"), {}, resolveBookmarkList);
}

RpcPromise<QList<Bookmark>>* RpcInstanceSsh::editBookmark(const Bookmark& bookmark) {
    const QJsonObject params{{QStringLiteral("id"), bookmark.id()},
                             {QStringLiteral("name"), bookmark.name()},
                             {QStringLiteral("command"), bookmark.command()},
                             {QStringLiteral("geometry"), bookmark.geometry()}};
    return send<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/edit"), params, resolveBookmarkList);
}

RpcPromise<QList<Bookmark>>* RpcInstanceSsh::deleteBookmark(const QString& id) {
    return send<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/delete"), idParams(id),
                                 resolveBookmarkList);
}

RpcPromise<QList<Bookmark>>* RpcInstanceSsh::favoriteBookmark(const QString& id) {
    return send<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/favorite"), idParams(id),
                                 resolveBookmarkList);
}

RpcPromise<QList<Bookmark>>* RpcInstanceSsh::unfavoriteBookmark(const QString& id) {
    return send<QList<Bookmark>>(QStringLiteral("/v3/api/bookmark/unfavorite"), idParams(id),
                                 resolveBookmarkList);
}

RpcPromise<SharingData>* RpcInstanceSsh::loadSharing(const QString& id) {
    return send<SharingData>(QStringLiteral("/v3/api/share/load"), idParams(id), resolveSharingData);
}

// Only the users list is sent with the id; shareWithGroups sends the groups list to the same
// method.
RpcPromise<void>* RpcInstanceSsh::shareWithUsers(const QString& id, const QVector<ShareMember>& users) {
    return send<void>(
        QStringLiteral("/v3/api/share/update"),
        QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("users"), membersToJson(users)}},
        resolveVoid);
}

RpcPromise<void>* RpcInstanceSsh::shareWithGroups(const QString& id, const QVector<ShareMember>& groups) {
    return send<void>(
        QStringLiteral("/v3/api/share/update"),
        QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("groups"), membersToJson(groups)}},
        resolveVoid);
}

// An empty key clears the visibility to an empty string, and any other key makes it "public"; the
// role is always "lobby" and the key is sent even when empty.
RpcPromise<void>* RpcInstanceSsh::sharePublic(const QString& id, const QString& sharingKey) {
    const QJsonObject publicSettings{
        {QStringLiteral("role"), QStringLiteral("lobby")},
        {QStringLiteral("visibility"), sharingKey.isEmpty() ? QString() : QStringLiteral("public")}};
    return send<void>(QStringLiteral("/v3/api/share/update"),
                      QJsonObject{{QStringLiteral("id"), id},
                                  {QStringLiteral("sharingKey"), sharingKey},
                                  {QStringLiteral("public"), publicSettings}},
                      resolveVoid);
}

RpcPromise<ConnectInfo>* RpcInstanceSsh::connectShare(const QString& id) {
    return sendConnect(QStringLiteral("/v3/api/share/connect"), connectRequest(id, QString()), id);
}

RpcPromise<ConnectInfo>* RpcInstanceSsh::connectShareNoLogin(const QString& id, const QString& key) {
    return sendConnect(QStringLiteral("/v3/api/nologin/share/connect"), connectRequest(id, key), id);
}

// Same method and params as connectShare, because connectRequest with an empty key also yields the
// id with client information.
RpcPromise<ConnectInfo>* RpcInstanceSsh::connectShareById(const QString& id) {
    return sendConnect(QStringLiteral("/v3/api/share/connect"), withClientInfo(idParams(id)), id);
}

// Same request as loadSharing, but the answer is returned as a plain map instead of SharingData.
RpcPromise<QVariantMap>* RpcInstanceSsh::loadShareRaw(const QString& id) {
    return send<QVariantMap>(QStringLiteral("/v3/api/share/load"), idParams(id), resolveVariantMap);
}

// The id argument overrides any "id" in data; removeShare and updateShare build their params the
// same way.
RpcPromise<void>* RpcInstanceSsh::saveShare(const QString& id, const QJsonObject& data) {
    return send<void>(QStringLiteral("/v3/api/share/save"), withId(data, id), resolveVoid);
}

RpcPromise<void>* RpcInstanceSsh::removeShare(const QString& id, const QJsonObject& data) {
    return send<void>(QStringLiteral("/v3/api/share/remove"), withId(data, id), resolveVoid);
}

RpcPromise<void>* RpcInstanceSsh::updateShare(const QString& id, const QJsonObject& data) {
    return send<void>(QStringLiteral("/v3/api/share/update"), withId(data, id), resolveVoid);
}

// Sends empty params; resolveServiceInfo converts the answer that openWebView later uses for its
// address and token.
RpcPromise<ServiceInfo>* RpcInstanceSsh::serviceInfo() {
    return send<ServiceInfo>(QStringLiteral("/v3/api/user/service"), {}, resolveServiceInfo);
}

RdpInstance* RpcInstanceSsh::launchViewer(ConnectionContext* context, const ConnectInfo& reply,
                                          const QString& text, const QString& name,
                                          const QJsonArray& networkTypes) {
    // The text is not used by the ssh transport.
    Q_UNUSED(text)
    // The viewer reaches the session through the ssh process's dynamic forward, which stays for it
    // also when this instance goes first.
    RdpInstance* viewer =
        launchViewerSsh(context, reply, name, networkTypes, tunnelPort(), viewerServerOf(this));
    // When no viewer is made, or the process is already gone, no tunnel is held.
    if (viewer && m_process)
        m_process->holdTunnel(viewer);
    return viewer;
}
