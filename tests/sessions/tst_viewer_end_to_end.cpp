// A connect reply from a real server interface starts the built-in viewer, which reaches the display
// simulator: over the web transport on wss (direct URL, then the base-URL relay form), and over ssh
// through the real dynamic forward of the ssh login. The manager's own connect reaches it with a
// server certificate the user accepted by hand.

#include "../rpc/ssh/SshRpcFixture.h"
#include "../CertificateAnswer.h"
#include "../ClosedPort.h"

#include "HttpsServer.h"
#include "SimServer.h"
#include "SshAuthFlow.h"
#include "TestCertificate.h"
#include "app/CloseHelper.h"
#include "app/MainWindow.h"
#include "connections/ConnectionWindow.h"
#include "rpc/RpcInstanceWeb.h"
#include "sessions/ConnectionContext.h"
#include "sessions/SessionActions.h"
#include "sessions/SessionConnectOp.h"
#include "sessions/SessionJoin.h"
#include "connections/HttpsConnection.h"
#include "sessions/SessionListWidget.h"
#include "sessions/SessionModel.h"
#include "sessions/ViewerRegistry.h"
#include "viewer/engine/RdpInstance.h"

#include <QApplication>
#include <QFile>
#include <QListView>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>

namespace {

void closeBoxes() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(widget))
            widget->deleteLater();
}

DisplaySim::ServerOptions simOptions(DisplaySim::Transport transport) {
    DisplaySim::ServerOptions options;
    options.transport = transport;
    options.capabilities << DisplaySim::Entry::password();
    options.expectedPassword = QByteArray("session-secret");
    return options;
}

// The user opens an https connection to the test server as "tester" from the window's Connections
// tab; the page it shows, or null.
SessionListWidget* openLabPage(MainWindow& window, quint16 port) {
    window.openConnectionList();
    auto* list = qobject_cast<ConnectionWindow*>(window.tabWidget()->currentWidget());
    if (!list)
        return nullptr;
    list->runConnection(QJsonObject{{"type", "https"},
                                    {"name", "Lab"},
                                    {"host", "127.0.0.1"},
                                    {"port", port},
                                    {"user", "tester"}},
                        false);
    return qobject_cast<SessionListWidget*>(window.tabWidget()->currentWidget());
}

} // namespace

class TestViewerEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QLoggingCategory::setFilterRules("velnor.rpc.debug=false");
        m_pem = makeTestCertificate(QStringLiteral("/CN=127.0.0.1/O=viewer-end-to-end"));
        QVERIFY2(m_pem.error.isEmpty(), qPrintable(m_pem.error));
        // The simulator's certificate is trusted like a proper one would be.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(QSslCertificate(m_pem.certificatePem, QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(tls);
        // A visible window keeps the quit policy from ending the test's event loops when a viewer ends.
        m_keeper.show();
    }

    void cleanup() { closeBoxes(); }

    void web_data() {
        QTest::addColumn<bool>("directMode");
        QTest::addColumn<bool>("directReachable");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::newRow("direct URL first") << true << true << "/direct" << "";
        QTest::newRow("relay after a dead direct URL") << true << false << "/client/protocol" << "id=42";
        QTest::newRow("direct mode off") << false << true << "/client/protocol" << "id=42";
    }

    // The simulator sees the password, the display name and the token on the URL it should.
    void web() {
        QFETCH(bool, directMode);
        QFETCH(bool, directReachable);
        QFETCH(QString, path);
        QFETCH(QString, query);
        DisplaySim::ServerOptions options = simOptions(DisplaySim::Transport::SecureWebSocket);
        options.certificatePem = m_pem.certificatePem;
        options.keyPem = m_pem.keyPem;
        DisplaySim::Server sim(options);
        QVERIFY2(sim.listen(), qPrintable(sim.errorString()));

        // The simulator stands in for the server's relay too: the base URL is its address.
        const QUrl base(QStringLiteral("https://127.0.0.1:%1/some/path?x=1").arg(sim.port()));
        QSharedPointer<RpcInstance> rpc(new RpcInstanceWeb(base, false, !directMode, nullptr));
        auto context = QSharedPointer<ConnectionContext>::create();
        context->userInfo.insert("displayName", "Ann");
        const quint16 directPort = directReachable ? sim.port() : closedPort();
        ConnectInfo info = ConnectInfo::fromJson(QJsonObject{
            {"id", "42"},
            {"password", "session-secret"},
            {"urls", QJsonArray{QStringLiteral("wss://127.0.0.1:%1/direct").arg(directPort)}},
            {"params", QJsonObject{{"name", "Desk"}, {"AuthToken", "token-42"}}}});
        SessionConnectOp op(rpc, context);
        QPointer<RdpInstance> viewer;
        connect(&op, &SessionConnectOp::sessionStarting, this, [&](RdpInstance* started) { viewer = started; });
        op.begin(info, QString(), QString(), QJsonArray());
        QVERIFY(viewer);
        QCOMPARE(findViewer(viewerServerOf(rpc.data()), "42"), viewer.data());
        QVERIFY(CloseHelper::instance()->trackedObjects().contains(viewer.data()));
        QVERIFY(sim.awaitMainSequence(20000));

        QCOMPARE(sim.record().password, QByteArray("session-secret"));
        QCOMPARE(sim.record().displayName, QStringLiteral("Ann"));
        QCOMPARE(sim.upgrades().size(), 1);
        QCOMPARE(sim.upgrades().first().path, path);
        QCOMPARE(sim.upgrades().first().query, query);
        QCOMPARE(sim.upgrades().first().token, QByteArray("token-42"));
        QTRY_VERIFY(viewer->connected());

        // The server ends the session: the viewer goes and leaves the registry.
        sim.sendDisconnect(QStringLiteral("Session ended"), quint8(2));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), 20000);
        QCOMPARE(findViewer(viewerServerOf(rpc.data()), "42"), nullptr);
        QVERIFY(CloseHelper::instance()->trackedObjects().isEmpty());
    }

    // Over ssh: the connect reply names the simulator's port on the server side; the viewer reaches it
    // through the ssh login's dynamic forward, and the reply's uri gains its leading "/".
    void ssh() {
        QString error;
        if (!m_fixture.sshd.isRunning() && !m_fixture.start(&error))
            QFAIL(qPrintable(error));
        qunsetenv("SSH_ASKPASS");
        qunsetenv("SSH_AUTH_SOCK");
        DisplaySim::Server sim(simOptions(DisplaySim::Transport::WebSocket));
        QVERIFY2(sim.listen(), qPrintable(sim.errorString()));
        const QJsonObject reply{{"id", "s-ssh"},
                                {"password", "session-secret"},
                                {"webSocketPort", sim.port()},
                                {"uri", "client/protocol"},
                                {"params", QJsonObject{{"name", "Over ssh"}}}};
        const QJsonObject script{
            {"methods", QJsonObject{{"/v3/api/session/connect", QJsonObject{{"result", reply}}}}}};
        QSharedPointer<RpcInstance> rpc(new RpcInstanceSsh(m_fixture.settings(script)));
        QSignalSpy ready(rpc.data(), &RpcInstance::ready);
        QSignalSpy finished(rpc.data(), &RpcInstance::finished);
        (void)QTest::qWaitFor([&] { return ready.count() == 1 || finished.count() > 0; }, SshRpcFixture::timeoutMs);
        QVERIFY2(ready.count() == 1,
                 qPrintable(rpc->log().join('\n') + QLatin1Char('\n') + m_fixture.sshd.serverLog()));

        RpcPromise<ConnectInfo>* promise = rpc->connectSession("s-ssh");
        QSignalSpy succeeded(promise, &RpcPromiseBase::succeeded);
        QVERIFY(succeeded.wait(SshRpcFixture::timeoutMs));
        auto context = QSharedPointer<ConnectionContext>::create();
        context->userInfo.insert("displayName", "Bo");
        SessionConnectOp op(rpc, context);
        QPointer<RdpInstance> viewer;
        connect(&op, &SessionConnectOp::sessionStarting, this, [&](RdpInstance* started) { viewer = started; });
        op.begin(promise->value, QString(), QString(), QJsonArray());
        QVERIFY(viewer);
        QCOMPARE(viewer->windowTitle(), QStringLiteral("Over ssh"));
        QVERIFY(sim.awaitMainSequence(SshRpcFixture::timeoutMs));
        QCOMPARE(sim.record().password, QByteArray("session-secret"));
        QCOMPARE(sim.record().displayName, QStringLiteral("Bo"));
        QCOMPARE(sim.upgrades().first().path, QStringLiteral("/client/protocol"));

        viewer->quit();
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), 20000);
        QCOMPARE(findViewer(viewerServerOf(rpc.data()), "s-ssh"), nullptr);
    }

    // A refusing endpoint: the viewer ends unconnected with its error box, and nothing stays behind.
    // A relay that refuses the session (no token) is told in the system's words, with the HTTP status.
    void refusedEndpoint_data() {
        QTest::addColumn<bool>("relayRefuses");
        QTest::addColumn<QString>("message"); // in the box; empty: not checked
        QTest::newRow("closed port") << false << QString();
        QTest::newRow("relay refuses the session")
            << true << QStringLiteral("There was a problem connecting to the session.<br><br>"
                                      "The server refused the session (HTTP 403 Forbidden).<br>");
    }
    void refusedEndpoint() {
        QFETCH(bool, relayRefuses);
        QFETCH(QString, message);
        HttpsPeer::Server server;
        QVERIFY(server.start(HttpsPeer::Server::Http));
        server.relayTo("/client/protocol", QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(closedPort())));
        const QUrl base = relayRefuses ? server.url() : QUrl(QStringLiteral("https://127.0.0.1:%1").arg(closedPort()));
        QSharedPointer<RpcInstance> rpc(new RpcInstanceWeb(base, false, true, nullptr));
        SessionConnectOp op(rpc, QSharedPointer<ConnectionContext>::create());
        QPointer<RdpInstance> viewer;
        connect(&op, &SessionConnectOp::sessionStarting, this, [&](RdpInstance* started) { viewer = started; });
        op.begin(ConnectInfo::fromJson(QJsonObject{{"id", "dead"}, {"webSocketPort", 0}}), QString(), QString(),
                 QJsonArray());
        QVERIFY(viewer);
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), 20000);
        QCOMPARE(findViewer(viewerServerOf(rpc.data()), "dead"), nullptr);
        const QWidgetList widgets = QApplication::topLevelWidgets();
        QVERIFY(std::any_of(widgets.begin(), widgets.end(),
                            [](QWidget* w) { return qobject_cast<QMessageBox*>(w) && w->isVisible(); }));
        if (message.isEmpty())
            return;
        QStringList texts;
        for (QWidget* w : widgets)
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                texts << box->text();
        QVERIFY2(std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.startsWith(message); }),
                 qPrintable(texts.join('\n')));
        QCOMPARE(server.requests("/client/protocol").size(), 1);
    }

    // The manager's connection does not ignore certificate errors; the user accepts the server's
    // certificate by hand at sign-in, then connects to a session of the list with Return. The viewer
    // reaches the session with that certificate, through the server's relay or at the direct
    // endpoint.
    // A viewer started from a guest link belongs to the server the link names: the page of the same
    // server, signed in as a user, offers its Settings for the session, as for a viewer it started.
    void managerPageFindsTheViewerOfAGuestLinkJoin() {
        QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
        QCoreApplication::setOrganizationName("Halvane");
        QCoreApplication::setApplicationName("Velnor");
        DisplaySim::Server sim(simOptions(DisplaySim::Transport::WebSocket));
        QVERIFY2(sim.listen(), qPrintable(sim.errorString()));
        HttpsPeer::Server server;
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        server.setSessions(QJsonArray{QJsonObject{{"id", "s-link"},
                                                  {"windowMode", "desktop"},
                                                  {"clientCount", 1},
                                                  {"started", "2026-01-01T10:00:00Z"},
                                                  {"params", QJsonObject{{"name", "Desk"}}}}});
        server.relayTo("/client/protocol", sim.url(), false);
        server.route("POST", "/v3/api/nologin/share/connect", [](const HttpsPeer::Request&) {
            return HttpsPeer::Response::result(QJsonObject{{"id", "s-link"}, {"password", "session-secret"}});
        }, false);

        CertificateAnswer answer(CertificateAnswer::ClickIgnore);
        MainWindow window(qApp, home.filePath("user"), home.filePath("system"));
        window.show();
        SessionListWidget* page = openLabPage(window, server.port());
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->model()->rowCount(), 1, 20000);
        QTRY_VERIFY(!QApplication::activeModalWidget());
        const Session session = page->model()->index(0, 0).data(SessionModel::SessionRole).value<Session>();
        const int viewerBits = SessionAction::Settings | SessionAction::RestoreWindows | SessionAction::Diagnostics;
        QCOMPARE(page->enabledSessionActions(session, nullptr, 0x7fff, true) & viewerBits, 0);

        // The guest link's server, as the join dialog reads it: no user.
        HttpsConnection link;
        link.setHost("127.0.0.1");
        link.setPort(server.port());
        joinSharedSession(link, "s-link", "key", QString());
        QVERIFY(sim.awaitMainSequence(20000));
        QCOMPARE(page->enabledSessionActions(session, nullptr, 0x7fff, true) & viewerBits, viewerBits);

        QPointer<RdpInstance> viewer = findViewer(viewerServerOf(page->rpc().data()), "s-link");
        QVERIFY(viewer);
        viewer->quit();
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), 20000);
        page->close();
    }

    // A direct endpoint that accepts the connection and never answers is given up after the
    // handshake bound, and the relay after it takes the session.
    void managerConnectAfterCertificateAcceptedByHand_data() {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("silentDirectFirst");
        QTest::newRow("relay") << false << false;
        QTest::newRow("direct") << true << false;
        QTest::newRow("relay after a silent direct endpoint") << false << true;
    }
    void managerConnectAfterCertificateAcceptedByHand() {
        QFETCH(bool, direct);
        QFETCH(bool, silentDirectFirst);
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        if (silentDirectFirst)
            qputenv("VELNOR_HANDSHAKE_TIMEOUT_MS", "3000");
        auto restoreBound = qScopeGuard([] { qunsetenv("VELNOR_HANDSHAKE_TIMEOUT_MS"); });
        QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath("config")));
        QCoreApplication::setOrganizationName("Halvane");
        QCoreApplication::setApplicationName("Velnor");
        // Not the certificate the test trusts by default: nothing on this machine vouches for it.
        const HttpsPeer::Certificate certificate = HttpsPeer::selfSignedCertificate("accepted by hand");
        QVERIFY2(!certificate.isNull(), qPrintable(certificate.error));
        DisplaySim::ServerOptions options = simOptions(direct ? DisplaySim::Transport::SecureWebSocket
                                                              : DisplaySim::Transport::WebSocket);
        options.certificatePem = certificate.certificate.toPem();
        options.keyPem = certificate.key.toPem();
        DisplaySim::Server sim(options);
        QVERIFY2(sim.listen(), qPrintable(sim.errorString()));

        HttpsPeer::Server server;
        server.setCertificate(certificate);
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        server.setSessions(QJsonArray{QJsonObject{{"id", "s-hand"},
                                                  {"windowMode", "desktop"},
                                                  {"started", "2026-01-01T10:00:00Z"},
                                                  {"params", QJsonObject{{"name", "Desk"}}}}});
        QJsonObject reply{{"id", "s-hand"}, {"password", "session-secret"}};
        if (direct)
            reply.insert("urls", QJsonArray{sim.url().toString()});
        else
            server.relayTo("/client/protocol", sim.url());
        if (silentDirectFirst)
            reply.insert("urls", QJsonArray{QStringLiteral("ws://127.0.0.1:%1/direct").arg(silent.serverPort())});
        server.route("POST", "/v3/api/session/connect",
                     [reply](const HttpsPeer::Request&) { return HttpsPeer::Response::result(reply); });

        CertificateAnswer answer(CertificateAnswer::ClickIgnore);
        MainWindow window(qApp, home.filePath("user"), home.filePath("system"));
        window.show();
        SessionListWidget* page = openLabPage(window, server.port());
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->model()->rowCount(), 1, 20000);
        QCOMPARE(answer.asked, 1);
        QTRY_VERIFY(!QApplication::activeModalWidget());

        // The accessors share their names with the page's slots; a const page picks the accessor.
        const SessionListWidget* shown = page;
        QAbstractItemView* view = shown->listView();
        if (!view->isVisible())
            view = shown->gridView();
        QApplication::setActiveWindow(&window);
        QTRY_COMPARE(QApplication::activeWindow(), &window);
        view->setFocus();
        view->setCurrentIndex(view->model()->index(0, 0));
        QTest::keyClick(view, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(server.requests("/v3/api/session/connect").size(), 1, 20000);
        QVERIFY(sim.awaitMainSequence(20000));
        QPointer<RdpInstance> viewer = findViewer(viewerServerOf(page->rpc().data()), "s-hand");
        QVERIFY(viewer);
        QCOMPARE(sim.record().password, QByteArray("session-secret"));
        QCOMPARE(sim.upgrades().size(), 1);
        // The relay names the session; the direct endpoint is the session's own.
        QCOMPARE(sim.upgrades().first().query, direct ? QString() : QStringLiteral("id=s-hand"));
        QCOMPARE(sim.upgrades().first().token, server.token());
        QTRY_VERIFY(viewer->connected());
        QCOMPARE(answer.asked, 1);
        QCOMPARE(silent.hasPendingConnections(), silentDirectFirst);

        viewer->quit();
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), 20000);
        page->close();
    }

private:
    TestCertificatePem m_pem;
    QWidget m_keeper;
    SshRpcFixture m_fixture;
};

QTEST_MAIN(TestViewerEndToEnd)
#include "tst_viewer_end_to_end.moc"
