/*
 * Drives an RdpInstance, the wrapper around one session controller, through its life against the
 * in-process simulated server. It covers property values with no session, start and end, a refused
 * connection, repeated quits, a quit from inside a window's handler, an end during a large decode,
 * and the default handlers' panels. Sessions start through startOn, which fixes the user,
 * password, proxy and geometry, so tests differ only in URL, connect map and title. Each test gets
 * a fresh PrivateSettings object from init; withoutSession checks that it stays empty.
 */
#include "ControllerFixture.h"
#include "SimServer.h"
#include "SimDecodingEnd.h"
#include "SimSurfaceFlood.h"
#include "viewer/engine/RdpInstance.h"
#include "viewer/engine/RdpMaster.h"
#include "viewer/widgets/RdpWidget.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using namespace ControllerTest;
using namespace DisplaySim;

namespace {

// Returns a local port that had a listener a moment ago; the QTcpServer is destroyed on return, so
// nothing listens there and neverConnected can expect its connection attempt to fail and finish
// within its wait.
quint16 refusedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort(); // closed again when the server goes
}

// The connect map carries keys such as SessionId, RealHost and NetworkTypes, which
// sessionStartAndEnd reads back; an empty map leaves the instance's defaults in place.
void startOn(RdpInstance& instance, const QUrl& url, const QVariantMap& connectInfo = {},
             const QString& title = QStringLiteral("Title")) {
    instance.start(QNetworkRequest(url), QNetworkProxy(QNetworkProxy::NoProxy), QStringLiteral("tester"),
                   QStringLiteral("secret"), QStringLiteral("640x480"), title, false, connectInfo);
}

} // namespace

class TestRdpInstance : public QObject {
    Q_OBJECT

private slots:
    // QSettings objects built with no arguments use these names, so every preference read or
    // written below lands in this test program's own scope.
    void initTestCase() {
        QCoreApplication::setOrganizationName(QStringLiteral("VelnorTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_rdpinstance"));
    }

    // A store that fails isValid fails the test here, before any preference is read or written.
    void init() {
        settings = std::make_unique<PrivateSettings>();
        QVERIFY(settings->isValid());
    }

    void cleanup() { settings.reset(); }

    // Each row gives a property, the value an idle instance reports, and a value to write; an
    // invalid `written` means that property is only read.
    void withoutSession_data() {
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QVariant>("written"); // a write that must change nothing

        QTest::newRow("running") << QByteArray("running") << QVariant(false) << QVariant();
        QTest::newRow("DPI") << QByteArray("DPI") << QVariant(96) << QVariant(120);
        QTest::newRow("bigBlockMinimumSize")
            << QByteArray("bigBlockMinimumSize") << QVariant(256) << QVariant(64);
        QTest::newRow("smallBlockImageFormat")
            << QByteArray("smallBlockImageFormat") << QVariant::fromValue(uchar(2))
            << QVariant::fromValue(uchar(4));
        QTest::newRow("bigBlockImageFormat")
            << QByteArray("bigBlockImageFormat") << QVariant::fromValue(uchar(2))
            << QVariant::fromValue(uchar(4));
        QTest::newRow("adjustsAutomatically")
            << QByteArray("adjustsAutomatically") << QVariant(true) << QVariant(false);
        QTest::newRow("scalingFactor") << QByteArray("scalingFactor") << QVariant(0.0) << QVariant(2.0);
        QTest::newRow("compressionLevel") << QByteArray("compressionLevel") << QVariant(0) << QVariant(3);
        QTest::newRow("framePerSecond") << QByteArray("framePerSecond") << QVariant(0) << QVariant(10);
        QTest::newRow("capturesKeys") << QByteArray("capturesKeys") << QVariant(false) << QVariant(true);
        QTest::newRow("highQualityUpgrades")
            << QByteArray("highQualityUpgrades") << QVariant(false) << QVariant(true);
        QTest::newRow("networkTypes") << QByteArray("networkTypes") << QVariant(QJsonArray()) << QVariant();
        QTest::newRow("windowTitle") << QByteArray("windowTitle") << QVariant(QString()) << QVariant();
        QTest::newRow("cursorPos") << QByteArray("cursorPos") << QVariant(QPoint()) << QVariant();
    }

    void withoutSession() {
        QFETCH(QByteArray, property);
        QFETCH(QVariant, value);
        QFETCH(QVariant, written);
        RdpInstance instance;
        QCOMPARE(instance.property(property.constData()), value);
        // With no session the write has nothing to reach, so the property must still report the
        // row's idle value afterwards.
        if (written.isValid()) {
            instance.setProperty(property.constData(), written);
            QCOMPARE(instance.property(property.constData()), value);
        }
        QVERIFY(!instance.wasConnected());
        QCOMPARE(instance.clientMe(), RdpClient());
        QVERIFY(instance.supportedCodecs().isEmpty());
        instance.resizeDesktop(QSize(10, 10)); // nothing to forward to
        // Nothing read or written above may leave a preference behind.
        QVERIFY(settings->allKeys().isEmpty());
    }

    // Walks one instance through start, an ignored second start, connection, forwarded setters, a
    // server Disconnect and a restart; the running spy counts 1 after the start and 2 after the
    // end.
    void sessionStartAndEnd() {
        Server sim(simOptions());
        QVERIFY(sim.listen());
        RdpInstance instance;
        QSignalSpy running(&instance, &RdpInstance::runningChanged);
        QSignalSpy connected(&instance, &RdpInstance::connectedChanged);
        QSignalSpy finished(&instance, &RdpInstance::finished);
        startOn(instance, sim.url(), {{"SessionId", "s-42"}, {"RealHost", "the-host"}},
                QStringLiteral("Desk"));
        // runningChanged fires inside start itself, before any network traffic, so no wait is
        // needed.
        QCOMPARE(running.count(), 1);
        QVERIFY(instance.running());
        QCOMPARE(instance.sessionId(), QStringLiteral("s-42"));
        QCOMPARE(instance.master()->realHost(), QStringLiteral("the-host"));
        QCOMPARE(instance.windowTitle(), QStringLiteral("Desk"));
        // A connect map without "NetworkTypes" leaves the list with only the custom entry.
        QCOMPARE(instance.networkTypes(), (QJsonArray{QJsonObject{{"name", "Custom"}}}));

        // A second start while running is ignored.
        RdpMaster* first = instance.master();
        // A second start to a different URL while running must leave the first controller in place
        // and emit no further running change.
        startOn(instance, QUrl(QStringLiteral("ws://127.0.0.1:1/")));
        QCOMPARE(instance.master(), first);
        QCOMPARE(running.count(), 1);

        // connectedChanged comes only after the main sequence has started, hence the session wait
        // and then QTRY.
        QVERIFY(awaitSessionReady(sim));
        QTRY_COMPARE(connected.count(), 1);
        QVERIFY(instance.wasConnected());

        // Forwarded changes, including those of settings that no Settings message carries.
        QSignalSpy compression(&instance, &RdpInstance::compressionLevelChanged);
        QSignalSpy commandKey(&instance, &RdpInstance::sendCommandKeyChanged);
        // Both setters emit their change signals synchronously, so the counts are exact right
        // after the calls.
        instance.setCompressionLevel(2);
        instance.setSendCommandKey(true);
        QCOMPARE(compression.count(), 1);
        QCOMPARE(instance.compressionLevel(), 2);
        QCOMPARE(commandKey.count(), 1);
        QVERIFY(instance.sendCommandKey());

        // The Disconnect's text and level come back unchanged as finishMessage "Bye" and
        // finishLevel 9.
        sim.sendDisconnect(QStringLiteral("Bye"), quint8(9));
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!instance.running());
        QCOMPARE(running.count(), 2);
        QCOMPARE(instance.finishLevel(), uchar(9));
        QCOMPARE(instance.finishMessage(), QStringLiteral("Bye"));
        // Once not running, the title reads empty while lastWindowTitle keeps "Desk" from the
        // session that ended.
        QCOMPARE(instance.windowTitle(), QString());
        QCOMPARE(instance.lastWindowTitle(), QStringLiteral("Desk"));
        QVERIFY(instance.wasConnected()); // kept after the session dropped
        // The restart below reuses the same simulator, so it must first have seen the old
        // connection close.
        QVERIFY(sim.awaitClientGone());

        // The instance runs a new session afterwards; the finish state is cleared, the title kept.
        startOn(instance, sim.url(), {{"NetworkTypes", QJsonArray{QJsonObject{{"_id", "x"}}}}});
        QCOMPARE(instance.finishLevel(), uchar(0));
        QCOMPARE(instance.finishMessage(), QString());
        QCOMPARE(instance.lastWindowTitle(), QStringLiteral("Desk"));
        QCOMPARE(instance.networkTypes().size(), 2);
        // Ends the second session while the simulator is still in scope.
        instance.quit();
    }

    // A connection that never opens still emits finished, with level 11 and a non-empty message,
    // and leaves wasConnected false.
    void neverConnected() {
        RdpInstance instance;
        QSignalSpy finished(&instance, &RdpInstance::finished);
        startOn(instance, QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(refusedPort())));
        QVERIFY(finished.wait(10000));
        QVERIFY(!instance.wasConnected());
        QCOMPARE(instance.finishLevel(), uchar(11));
        QVERIFY(!instance.finishMessage().isEmpty());
    }

    // quit emits finished at once with level 255 and an empty message; a second quit changes
    // nothing, and the connection's later close must not add a second finished.
    void quitTwice() {
        Server sim(simOptions());
        QVERIFY(sim.listen());
        RdpInstance instance;
        QSignalSpy finished(&instance, &RdpInstance::finished);
        startOn(instance, sim.url());
        QVERIFY(awaitSessionReady(sim));
        QPointer<RdpMaster> master = instance.master();
        instance.quit();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(instance.finishLevel(), uchar(255));
        QCOMPARE(instance.finishMessage(), QString());
        QVERIFY(!instance.running());
        instance.quit();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(instance.finishLevel(), uchar(255));
        // The controller is deleted only once the event loop runs, so a QPointer is watched with
        // QTRY rather than checked at once.
        QTRY_VERIFY(!master);
        QVERIFY(sim.awaitClientGone());
        QCOMPARE(finished.count(), 1); // the connection's own end never arrives
    }

    // A window's own event handler ends the session (closing the desktop window asks to quit, and this
    // listener quits at once): the window and the controller go only after the handler has returned.
    void quitFromAWindowsHandler() {
        Server sim(simOptions());
        QVERIFY(sim.listen());
        RdpInstance instance;
        startOn(instance, sim.url());
        QVERIFY(awaitSessionReady(sim));
        // Window id 1 is the desktop window, which appears only after the main sequence starts,
        // hence the wait.
        QTRY_VERIFY(instance.master()->widgetList()->widget(1));
        QPointer<RdpWidget> window = instance.master()->widgetList()->widget(1);
        QPointer<RdpMaster> master = instance.master();
        bool aliveAfterQuit = false;
        // The lambda records, just after quit returns and while still inside close's handling,
        // whether the window and controller still exist.
        connect(&instance, &RdpInstance::wantsToQuit, this, [&] {
            instance.quit();
            aliveAfterQuit = !window.isNull() && !master.isNull();
        });
        // close leads to wantsToQuit before it returns, so aliveAfterQuit is already set when it
        // is checked on the next line.
        QVERIFY(window->close());
        QVERIFY(aliveAfterQuit);
        QVERIFY(!instance.running());
        // Both objects go only after the handler has returned and the event loop has run.
        QTRY_VERIFY(!window);
        QTRY_VERIFY(!master);
    }

    // The session ends while it decodes an image that is small on the wire and 256 MB decoded, by the
    // server's Disconnect or by the user's quit: the GUI thread goes on turning meanwhile (its timer keeps
    // firing until the session has let go of its connection), rather than waiting for the decode.
    void endWhileDecoding_data() {
        QTest::addColumn<bool>("serverDisconnects");
        QTest::newRow("server disconnects") << true;
        QTest::newRow("user quits") << false;
    }

    // Measures the GUI thread's longest stall while a session ends during the decode of an 8192 by
    // 8192 image: 8192 × 8192 × 4 bytes is 268,435,456 bytes, the 256 MB named above.
    void endWhileDecoding() {
        QFETCH(bool, serverDisconnects);
        // A bound for a hang of the GUI thread, not a speed figure: the decode takes seconds at load.
        constexpr qint64 stallBoundMs = 1000;
        constexpr quint16 side = 8192;
        // Static, so the large PNG is built once and shared by both data rows.
        static const QByteArray image = SurfaceFlood::uniformPng(QSize(side, side));
        Server sim(simOptions());
        QVERIFY(sim.listen());
        RdpInstance instance;
        QSignalSpy finished(&instance, &RdpInstance::finished);
        startOn(instance, sim.url());
        QVERIFY(awaitSessionReady(sim));
        QPointer<RdpMaster> master = instance.master();
        // The images are queued for decoding; the wait below lets the first decode get under way
        // before the end is triggered.
        QVERIFY(DisplaySim::sendImagesToDecode(sim, side, image));
        // Well into the first image.
        QTest::qWait(300);
        // The watch starts just before the end is triggered, so only stalls during the end are
        // measured.
        const DisplaySim::EventLoopStallWatch stalls;
        if (serverDisconnects)
            sim.sendDisconnect(QStringLiteral("Bye"), quint8(9));
        else
            instance.quit();
        // A quit has already emitted finished synchronously, while a Disconnect needs a wait; the
        // count check covers the first case.
        QVERIFY(finished.count() == 1 || finished.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(!master, 30000);
        QVERIFY(sim.awaitClientGone(30000));
        const qint64 longestStallMs = stalls.longestMs();
        qInfo("the GUI thread's longest stall during the end: %lld ms", longestStallMs);
        QVERIFY2(longestStallMs <= stallBoundMs, qPrintable(QStringLiteral("%1 ms").arg(longestStallMs)));
    }

    // Works without a session: setProperty succeeds both times, and writing the same value again
    // emits no second change signal.
    void shareEnabledIsStored() {
        RdpInstance instance;
        QSignalSpy changed(&instance, &RdpInstance::shareEnabledChanged);
        QVERIFY(instance.setProperty("shareEnabled", true));
        QVERIFY(instance.setProperty("shareEnabled", true));
        QCOMPARE(changed.count(), 1);
        QVERIFY(instance.shareEnabled());
    }

    // The handlers answer wantsToQuit with a queued quit: the instance is still running right
    // after the emit and stops once events run, with the same level 255 as a direct quit.
    void defaultHandlersQuitLater() {
        Server sim(simOptions());
        QVERIFY(sim.listen());
        RdpInstance instance;
        RdpDefaultHandlers handlers(&instance);
        startOn(instance, sim.url());
        emit instance.wantsToQuit();
        QVERIFY(instance.running()); // queued
        QTRY_VERIFY(!instance.running());
        QCOMPARE(instance.finishLevel(), uchar(255));
    }

    void onePanelOfEachKind_data() {
        QTest::addColumn<bool>("options");
        QTest::newRow("options") << true;
        QTest::newRow("sharing") << false;
    }

    // show reuses one panel per kind: it restores a minimized panel, shows a hidden one again, and
    // titles it with the session title plus " - Options" or " - Sharing". close deletes the panel
    // later, a second close with none open does nothing, and destroying the handlers takes an open
    // panel with them.
    void onePanelOfEachKind() {
        QFETCH(bool, options);
        Server sim(simOptions());
        QVERIFY(sim.listen());
        RdpInstance instance;
        auto handlers = std::make_unique<RdpDefaultHandlers>(&instance);
        startOn(instance, sim.url(), {}, QStringLiteral("Desk"));
        auto show = [&] {
            // The conditional picks which of the instance's signals to emit for the current data
            // row, so one test body serves both panel kinds.
            options ? emit instance.wantsToShowOptions() : emit instance.wantsToShowSharing();
        };
        auto close = [&] {
            options ? emit instance.wantsToCloseOptions() : emit instance.wantsToCloseSharing();
        };
        auto panel = [&] { return options ? handlers->optionsWindow() : handlers->sharingWindow(); };

        show();
        QPointer<QWidget> first = panel();
        QVERIFY(first);
        QVERIFY(first->isVisible());
        QCOMPARE(first->windowTitle(),
                 options ? QStringLiteral("Desk - Options") : QStringLiteral("Desk - Sharing"));
        first->showMinimized();
        show();
        QCOMPARE(panel(), first.data());
        QVERIFY(!first->isMinimized());
        first->hide();
        show();
        QCOMPARE(panel(), first.data());
        QVERIFY(first->isVisible());

        close();
        QTRY_VERIFY(!first);
        QVERIFY(!panel());
        close(); // nothing left to close

        show();
        QPointer<QWidget> second = panel();
        QVERIFY(second);
        handlers.reset(); // the panels close (and go) with their handlers
        QTRY_VERIFY(!second);
        instance.quit();
    }

private:
    std::unique_ptr<PrivateSettings> settings;
};

QTEST_MAIN(TestRdpInstance)
#include "tst_rdpinstance.moc"
