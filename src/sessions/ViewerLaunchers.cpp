/*
 * Starts the built-in viewer for a connect reply, either through an ssh tunnel or straight against
 * a web server. Both launches share one order of steps: prepare creates the viewer, ties its
 * deletion and its end report to its finished signal, adds it to CloseHelper and registers it;
 * paramsFor then builds the launch values from the connection context; only then is the viewer
 * started. The two launches differ in the server key, the default geometry, the proxy and how many
 * requests the viewer is given.
 */
#include "sessions/ViewerLaunchers.h"

#include "app/CloseHelper.h"
#include "rpc/ViewerLaunch.h"
#include "sessions/ConnectionContext.h"
#include "sessions/ViewerEndReport.h"
#include "sessions/ViewerRegistry.h"
#include "viewer/engine/RdpInstance.h"

#include <QDebug>

namespace {

RdpInstance* prepare(const QString& server, const ConnectInfo& info, void (*report)(RdpInstance*)) {
    auto* instance = new RdpInstance;
    // deleteLater only posts the deletion, so the report connected next still gets a live instance
    // when finished fires.
    QObject::connect(instance, &RdpInstance::finished, instance, &QObject::deleteLater, Qt::DirectConnection);
    QObject::connect(instance, &RdpInstance::finished, [instance, report] { report(instance); });
    CloseHelper::instance()->addObject(instance);
    registerViewer(server, info.id(), instance);
    return instance;
}

ViewerLaunchParams paramsFor(const ConnectionContext* context, const ConnectInfo& info, const QString& name,
                             const QJsonArray& networkTypes, const QString& emptyGeometry) {
    // Without a context, the host and user maps are empty.
    return viewerLaunchParams(context ? context->hostInfo : QVariantMap(),
                              context ? context->userInfo : QVariantMap(), info, name, networkTypes,
                              emptyGeometry);
}

} // namespace

RdpInstance* launchViewerSsh(const ConnectionContext* context, const ConnectInfo& info, const QString& name,
                             const QJsonArray& networkTypes, quint16 tunnelPort, const QString& server) {
    RdpInstance* instance = prepare(server, info, &reportViewerFinishedSsh);
    // The ssh launch passes an empty default geometry; the web launch passes 1024x768.
    const ViewerLaunchParams p = paramsFor(context, info, name, networkTypes, QString());
    const QUrl url = sshViewerUrl(info);
    qDebug() << "Viewer endpoint" << url << p.connectMap;
    instance->start(QNetworkRequest(url), sshViewerProxy(tunnelPort), p.displayName, p.password, p.geometry,
                    p.sessionName, p.fullScreen, p.connectMap);
    return instance;
}

RdpInstance* launchViewerWeb(const ConnectionContext* context, const ConnectInfo& info, const QString& name,
                             const QJsonArray& networkTypes, const QUrl& baseUrl, bool disableDirectMode,
                             const CertificateTrust* trust) {
    RdpInstance* instance = prepare(viewerServerOfUrl(baseUrl), info, &reportViewerFinishedWeb);
    const ViewerLaunchParams p = paramsFor(context, info, name, networkTypes, QStringLiteral("1024x768"));
    const QList<QNetworkRequest> requests = webViewerRequests(info, baseUrl, disableDirectMode, trust);
    for (const QNetworkRequest& request : requests)
        qDebug() << "Viewer endpoint" << request.url() << p.connectMap;
    // The web launch uses the application's default proxy; the ssh launch goes through the proxy
    // for the local tunnel port.
    instance->startWithRequests(requests, QNetworkProxy(QNetworkProxy::DefaultProxy), p.displayName,
                                p.password, p.geometry, p.sessionName, p.fullScreen, p.connectMap);
    return instance;
}
