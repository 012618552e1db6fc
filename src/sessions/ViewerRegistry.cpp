/*
 * Keeps a process-wide list of open viewers, each under a normalized server string and a session
 * id. Registering appends an entry and hooks the viewer's finished and destroyed signals to remove
 * it, so a lookup finds only viewers still running. viewerServerOfUrl gives every spelling of one
 * server address the same key.
 */
#include "sessions/ViewerRegistry.h"

#include "rpc/RpcInstance.h"
#include "viewer/engine/RdpInstance.h"

#include <QList>
#include <QUrl>

namespace {

struct Entry {
    QString server;
    QString id;
    RdpInstance* instance;
    // All three fields are compared, so unregistering one viewer leaves the others under the same
    // server and id.
    bool operator==(const Entry& other) const {
        return server == other.server && id == other.id && instance == other.instance;
    }
};

QList<Entry>& entries() {
    static QList<Entry> list;
    return list;
}

// -1 for an unknown scheme leaves the port unset when no port is given.
int defaultPort(const QString& scheme) {
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return 443;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        return 80;
    if (scheme == QLatin1String("ssh"))
        return 22;
    return -1;
}

} // namespace

void registerViewer(const QString& server, const QString& id, RdpInstance* instance) {
    if (!instance)
        return;
    entries().append(Entry{server, id, instance});
    // A viewer that finishes and is later destroyed unregisters twice; the second removeAll finds
    // nothing and returns 0.
    QObject::connect(instance, &RdpInstance::finished,
                     [server, id, instance] { unregisterViewer(server, id, instance); });
    // A viewer destroyed without finishing must not be found afterwards either.
    QObject::connect(instance, &QObject::destroyed,
                     [server, id, instance] { unregisterViewer(server, id, instance); });
}

RdpInstance* findViewer(const QString& server, const QString& id) {
    const QList<Entry>& list = entries();
    // Scanning from the end returns the newest of several viewers under one server and id.
    for (int i = list.size() - 1; i >= 0; --i) {
        if (list.at(i).server == server && list.at(i).id == id)
            return list.at(i).instance;
    }
    return nullptr;
}

int unregisterViewer(const QString& server, const QString& id, RdpInstance* instance) {
    return entries().removeAll(Entry{server, id, instance});
}

QString viewerServerOfUrl(const QUrl& url) {
    if (!url.isValid() || url.isEmpty())
        return QString();
    QUrl server;
    const QString scheme = url.scheme().toLower();
    server.setScheme(scheme);
    server.setHost(url.host());
    server.setPort(url.port(defaultPort(scheme)));
    QString path = url.path();
    // Every trailing slash goes, so "/app//" becomes "/app" and a bare "/" becomes an empty path.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    server.setPath(path);
    return server.toString(QUrl::FullyEncoded);
}

QString viewerServerOf(const RpcInstance* rpc) {
    return rpc ? viewerServerOfUrl(rpc->serverUrl()) : QString();
}
