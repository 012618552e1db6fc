/*
 * Builds what a viewer needs from a session's connect reply: the launch parameters, the endpoint
 * and SOCKS5 proxy at the local end of an ssh tunnel, and the ordered web endpoint requests with
 * their token header and TLS settings. Each function reads the ConnectInfo on its own and keeps no
 * state. webViewerRequests builds its relay URL from the server's base URL and applies the token
 * and trust rules to every candidate.
 */
#include "rpc/ViewerLaunch.h"

#include "rpc/CertificateTrust.h"
#include "rpc/RpcLogging.h"
#include "viewer/engine/EndpointTrust.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QUrlQuery>

ViewerLaunchParams viewerLaunchParams(const QVariantMap& hostInfo, const QVariantMap& userInfo,
                                      const ConnectInfo& info, const QString& name,
                                      const QJsonArray& networkTypes, const QString& emptyGeometry) {
    ViewerLaunchParams p;
    p.connectMap.insert(QStringLiteral("SessionId"), info.id());
    p.connectMap.insert(QStringLiteral("RealHost"), hostInfo.value(QStringLiteral("hostname")));
    p.connectMap.insert(QStringLiteral("NetworkTypes"), networkTypes);
    // A "name" param in the reply takes precedence over the name argument.
    const QString paramName = info.param(QStringLiteral("name")).toString();
    p.sessionName = paramName.isEmpty() ? name : paramName;
    // Rootless mode overrides any geometry the reply gives.
    if (info.windowMode() == QLatin1String("rootless"))
        p.geometry = QStringLiteral("rootless");
    else
        p.geometry = info.geometry().isEmpty() ? emptyGeometry : info.geometry();
    p.displayName = userInfo.value(QStringLiteral("displayName")).toString();
    p.password = info.password();
    // Reads the "windowMode" param, not info.windowMode() checked above.
    p.fullScreen = info.param(QStringLiteral("windowMode")).toString() == QLatin1String("fullscreen");
    return p;
}

QUrl sshViewerUrl(const ConnectInfo& info) {
    // A non-zero TCP port wins over the WebSocket path. For example, TCP port 4000 gives
    // localhost:4000 on the custom scheme.
    if (info.tcpPort() != 0)
        return QUrl(QStringLiteral("velnor://localhost:%1").arg(info.tcpPort()));
    QString path = info.uri();
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    return QUrl(QStringLiteral("ws://localhost:%1%2").arg(info.webSocketPort()).arg(path));
}

QNetworkProxy sshViewerProxy(quint16 tunnelPort) {
    // The proxy has no user name or password.
    return QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("localhost"), tunnelPort, QString(),
                         QString());
}

namespace {

QUrl relayUrl(const QUrl& baseUrl, const QString& id) {
    QUrl url = baseUrl;
    if (url.scheme() == QLatin1String("http"))
        url.setScheme(QStringLiteral("ws"));
    else if (url.scheme() == QLatin1String("https"))
        url.setScheme(QStringLiteral("wss"));
    url.setPath(QStringLiteral("/client/protocol"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("id"), id);
    url.setQuery(query);
    url.setFragment(QString());
    return url;
}

// 0.0.0.0 or ::, which a server may report as where it listens, but which name no host to reach.
bool isUnspecifiedAddress(const QUrl& url) {
    // A host name that is not an IP address gives a null QHostAddress, which matches neither
    // constant, so named hosts are kept.
    const QHostAddress address(url.host());
    return address.isEqual(QHostAddress::AnyIPv4, QHostAddress::ConvertV4MappedToIPv4) ||
           address.isEqual(QHostAddress::AnyIPv6, QHostAddress::StrictConversion);
}

// The token goes only where it is encrypted, or where the user chose plain http for the connection.
bool mayCarryToken(const QUrl& url, const QUrl& baseUrl) {
    return url.scheme() == QLatin1String("wss") ||
           (url.scheme() == QLatin1String("ws") && baseUrl.scheme() == QLatin1String("http"));
}

} // namespace

QList<QNetworkRequest> webViewerRequests(const ConnectInfo& info, const QUrl& baseUrl, bool disableDirectMode,
                                         const CertificateTrust* trust) {
    QList<QUrl> urls;
    // With direct mode off, the relay is the only candidate.
    if (!disableDirectMode) {
        for (const QString& text : info.urls()) {
            const QUrl url(text);
            if (isUnspecifiedAddress(url)) {
                qCWarning(lcRpc).noquote()
                    << "Session address" << url.toString(QUrl::RemoveUserInfo) << "skipped: it names no host";
                continue;
            }
            urls.append(url);
        }
    }
    // The relay through the server itself, always tried last, carries the token like every request
    // to the server.
    const QUrl relay = relayUrl(baseUrl, info.id());
    urls.append(relay);

    QByteArray token = info.param(QStringLiteral("AuthToken")).toString().toUtf8();
    if (token.isNull())
        token = QByteArray(""); // a null value would drop the header instead of sending it empty
    const bool ignoreSslErrors = info.param(QStringLiteral("IgnoreSslErrors")).toBool();
    QList<QNetworkRequest> requests;
    for (const QUrl& url : urls) {
        QNetworkRequest request(url);
        // The relay gets the token whatever its scheme, including a base-URL scheme that is
        // neither http nor https.
        if (url == relay || mayCarryToken(url, baseUrl))
            request.setRawHeader("X-VELNOR-TOKEN", token);
        // Without the param or without a trust object, the request keeps Qt's default TLS
        // configuration. acceptsAll is checked first, so it takes precedence over a list of
        // accepted errors.
        if (ignoreSslErrors && trust) {
            if (trust->acceptsAll()) {
                QSslConfiguration tls = request.sslConfiguration();
                // The user set this connection to ignore certificate errors.
                tls.setPeerVerifyMode(QSslSocket::VerifyNone);
                request.setSslConfiguration(tls);
            } else if (trust->acceptsAny()) {
                // Only the errors the user accepted for this server, each on its own certificate.
                request.setAttribute(acceptedSslErrorsAttribute,
                                     QVariant::fromValue(trust->acceptedErrors()));
            }
        }
        requests.append(request);
    }
    return requests;
}
