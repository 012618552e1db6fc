#include "sessions/ViewerLaunchers.h"

#include "../ClosedPort.h"
#include "rpc/RpcInstanceWeb.h"
#include "sessions/SessionConnectOp.h"

#include "app/CloseHelper.h"
#include "rpc/CertificateTrust.h"
#include "sessions/ConnectionContext.h"
#include "sessions/ViewerRegistry.h"
#include "viewer/engine/RdpInstance.h"

#include "SimServer.h"
#include "SimDecodingEnd.h"
#include "SimSurfaceFlood.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPointer>
#include <QTcpServer>
#include <QTest>

namespace {

ConnectInfo reply(const char* json) {
    // Single quotes keep the JSON readable.
    return ConnectInfo::fromJson(QJsonDocument::fromJson(QByteArray(json).replace('\'', '"')).object());
}

QStringList takeErrorBoxes() {
    QStringList texts;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            texts.append(box->text());
            box->close();
        }
    }
    return texts;
}

} // namespace

class TestViewerLaunchers : public QObject {
    Q_OBJECT
private slots:
    // A viewer that cannot reach its endpoint ends unconnected, tells the user, and leaves the
    // registry and the quit policy.
    void unreachableEndpointEndsCleanly_data() {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QByteArray>("json");
        const QByteArray port = QByteArray::number(closedPort());
        QTest::newRow("ssh, ports 0, empty password") << false << QByteArray("{'id':'s1'}");
        QTest::newRow("ssh, refusing port")
            << false << QByteArray("{'id':'s1','password':'pw','webSocketPort':" + port + "}");
        QTest::newRow("web, unknown scheme then refusing relay")
            << true << QByteArray("{'id':'s1','urls':['ftp://127.0.0.1/x']}");
    }
    void unreachableEndpointEndsCleanly() {
        QFETCH(bool, web);
        QFETCH(QByteArray, json);
        ConnectionContext context;
        context.userInfo.insert("displayName", "Ann");
        const ConnectInfo info = reply(json.constData());
        CertificateTrust trust;
        const QUrl baseUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort()));
        // The web launch takes its server from the base URL; the ssh launch is told its server.
        const QString server = web ? viewerServerOfUrl(baseUrl) : QStringLiteral("ssh://127.0.0.1:22");
        QPointer<RdpInstance> viewer = web ? launchViewerWeb(&context, info, "n", {}, baseUrl, false, &trust)
                                           : launchViewerSsh(&context, info, "n", {}, closedPort(), server);
        QVERIFY(viewer);
        QCOMPARE(findViewer(server, "s1"), viewer.data());
        QVERIFY(CloseHelper::instance()->trackedObjects().contains(viewer.data()));

        QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), 30000);
        QCOMPARE(findViewer(server, "s1"), nullptr);
        QVERIFY(CloseHelper::instance()->trackedObjects().isEmpty());
        const QStringList boxes = takeErrorBoxes();
        QVERIFY(!boxes.isEmpty());
        QVERIFY2(boxes.first().contains("There was a problem connecting to the session."),
                 qPrintable(boxes.first()));
    }

    // The manager's viewer shares its GUI thread: a session that ends while it decodes an image of 256 MB
    // (small on the wire) leaves the manager's event loop turning (its timer keeps firing until the
    // viewer has let go of its connection) instead of waiting for the decode.
    void endWhileDecoding() {
        // A bound for a hang of the GUI thread, not a speed figure: the decode takes seconds at load.
        constexpr qint64 stallBoundMs = 1000;
        constexpr quint16 side = 8192;
        const QByteArray image = DisplaySim::SurfaceFlood::uniformPng(QSize(side, side));
        DisplaySim::ServerOptions options;
        options.autoOpenChannels = true;
        DisplaySim::Server sim(options);
        QVERIFY(sim.listen());
        ConnectionContext context;
        context.userInfo.insert("displayName", "Ann");
        CertificateTrust trust;
        // The relay through the server's own address; the simulator takes any path.
        const QUrl baseUrl(QStringLiteral("http://127.0.0.1:%1").arg(sim.port()));
        QPointer<RdpInstance> viewer =
            launchViewerWeb(&context, reply("{'id':'s1','password':'pw'}"), "n", {}, baseUrl, true, &trust);
        QVERIFY(viewer);
        QVERIFY(sim.awaitMainSequence(20000));
        QVERIFY(DisplaySim::sendImagesToDecode(sim, side, image));
        // Well into the first image.
        QTest::qWait(300);
        const DisplaySim::EventLoopStallWatch stalls;
        sim.sendDisconnect(QStringLiteral("Bye"), quint8(9));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), 30000);
        QVERIFY(sim.awaitClientGone(30000));
        const qint64 longestStallMs = stalls.longestMs();
        takeErrorBoxes();
        qInfo("the GUI thread's longest stall during the end: %lld ms", longestStallMs);
        QVERIFY2(longestStallMs <= stallBoundMs, qPrintable(QStringLiteral("%1 ms").arg(longestStallMs)));
    }

    // The connect operation goes through the transport's launch and gives the viewer its default
    // reactions.
    void connectOperationStartsTheViewer() {
        QSharedPointer<RpcInstance> web(
            new RpcInstanceWeb(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort())), false, true, nullptr));
        auto context = QSharedPointer<ConnectionContext>::create();
        SessionConnectOp op(web, context);
        QPointer<RdpInstance> started;
        connect(&op, &SessionConnectOp::sessionStarting, this, [&](RdpInstance* instance) { started = instance; });
        op.begin(reply("{'id':'s1','params':{'name':'Desk'}}"), QString(), QString(), QJsonArray());
        QVERIFY(started);
        QVERIFY(started->findChild<RdpDefaultHandlers*>());
        QCOMPARE(findViewer(viewerServerOf(web.data()), "s1"), started.data());
        QTRY_VERIFY_WITH_TIMEOUT(started.isNull(), 30000);
        QCOMPARE(findViewer(viewerServerOf(web.data()), "s1"), nullptr);
        takeErrorBoxes();
    }
};

QTEST_MAIN(TestViewerLaunchers)
#include "tst_viewer_launchers.moc"
