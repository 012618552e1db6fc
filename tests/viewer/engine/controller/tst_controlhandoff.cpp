// The control channel's messages (settings, pointers, channel and codec reports, frame ends) reach the
// GUI thread through the session's hand-off. A server that floods the session (the simulator program,
// which sends as fast as the session reads) never keeps the session's end waiting behind a backlog, and
// what waits for the GUI thread stays within the hand-off's bound: past it the session ends with the
// hand-off's message.

#include "ControllerFixture.h"
#include "ProcessProbe.h"
#include "SimProgram.h"
#include "SimServer.h"
#include "viewer/engine/RdpMaster.h"
#include "viewer/engine/VnHandoff.h"
#include "viewer/widgets/RdpBasic.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ControllerTest;
using namespace DisplaySim;

namespace {

using ProcessProbe::monotonicMs;

// Holds the GUI thread (no event is delivered) until `done` holds or the time is up.
bool holdGuiThreadUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace

class TestControlHandoff : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QCoreApplication::setOrganizationName(QStringLiteral("VelnorTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_controlhandoff"));
    }

    void init() {
        settings = std::make_unique<PrivateSettings>();
        QVERIFY(settings->isValid());
    }

    void cleanup() { settings.reset(); }

    // While the GUI thread is held, the server floods the session and then disconnects. Once the GUI
    // thread runs again the session ends at once: nothing of the flood waits before the end.
    void disconnectBehindABacklog_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("messages");
        QTest::newRow("settings with every tag") << QStringLiteral("settings") << 3000;
        QTest::newRow("pointer shapes and positions") << QStringLiteral("pointers") << 500;
    }

    void disconnectBehindABacklog() {
        QFETCH(QString, kind);
        QFETCH(int, messages);
        SimProgram sim(floodArguments(kind, {"--flood-ms", "60000", "--flood-count", QString::number(messages)}));
        QVERIFY(sim.url().isValid());
        auto master = startMaster(sim.url());
        QSignalSpy finished(master.get(), &RdpMaster::finished);
        QVERIFY(!sim.awaitLine(QStringLiteral("ready"), 20000).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(master->connected() && master->inMainSequence(), 20000);
        QSignalSpy compression(master.get(), &RdpMaster::compressionLevelChanged);
        QSignalSpy cursors(master->basic(), &RdpBasic::currentCursorChanged);

        sim.command("flood");
        QVERIFY(!sim.awaitLineHoldingEvents(QStringLiteral("disconnected"), 60000).isEmpty());
        // The session's end has reached the GUI thread's queue once the connection has ended.
        QVERIFY(holdGuiThreadUntil([&] { return master->handoff()->isClosed(); }, 20000));
        QVERIFY(!master->handoff()->overflowed());

        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("Session ended"));
        QCOMPARE(compression.count(), 0);
        QCOMPARE(cursors.count(), 0);
    }

    // While the GUI thread is held, the server sends more pointer shapes than may wait for it: the
    // connection ends the session by itself (the server sees it go while the GUI thread is still held),
    // and once the GUI thread runs again the session ends with the hand-off's message. (Settings cannot
    // pile up: only their newest values wait.)
    void overflowEndsTheSession() {
        SimProgram sim(floodArguments(QStringLiteral("pointers"),
                                      {"--flood-ms", "60000", "--flood-count",
                                       QString::number(5 * VnHandoff::MaxSteps), "--after-flood", "hold"}));
        QVERIFY(sim.url().isValid());
        auto master = startMaster(sim.url());
        QSignalSpy finished(master.get(), &RdpMaster::finished);
        QVERIFY(!sim.awaitLine(QStringLiteral("ready"), 20000).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(master->connected() && master->inMainSequence(), 20000);

        sim.command("flood");
        QVERIFY(holdGuiThreadUntil([&] { return master->handoff()->isClosed(); }, 60000));
        QVERIFY(master->handoff()->overflowed());
        QVERIFY2(sim.waitForFinished(20000), "the server sees the session go");

        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished.at(0).at(0).toString(), VnHandoff::overflowText());
        QCOMPARE(finished.at(0).at(1).value<uchar>(), uchar(4));
    }

    // Settings with every tag in a burst that the GUI thread cannot follow one by one: the session ends
    // with the newest value of each, remembers those, and changes far fewer times than values came.
    void settingsBurstEndsAtTheNewestValues() {
        Server sim(simOptions());
        QVERIFY(sim.listen());
        auto master = ControllerTest::startMaster(sim);
        QVERIFY(awaitSessionReady(sim));
        QSignalSpy compression(master.get(), &RdpMaster::compressionLevelChanged);
        constexpr int burst = 5000;
        for (int n = 0; n < burst; ++n) {
            sim.sendSettings({Entry::keyboard(0x400u + quint32(n % 9), 4), Entry::automaticAdjust(n % 2 == 0),
                              Entry::triple(SettingTag::Compression, quint8(n % 8), 0, 7),
                              Entry::triple(SettingTag::FrameRate, quint8(1 + n % 60), 1, 60),
                              Entry::triple(SettingTag::FrameWindow, quint8(1 + n % 60), 1, 60),
                              Entry::codec(SettingTag::SmallBlockImageFormat, quint8(2 + n % 6)),
                              Entry::codec(SettingTag::BigBlockImageFormat, quint8(2 + n % 6)),
                              Entry::bigBlockMinimumSize(quint16(64 + n % 900), 64),
                              Entry::highQualityUpgrades(n % 3 == 0)});
        }
        sim.sendSettings({Entry::keyboard(0x407, 4), Entry::automaticAdjust(false),
                          Entry::triple(SettingTag::Compression, 6, 0, 7),
                          Entry::triple(SettingTag::FrameRate, 45, 1, 60),
                          Entry::triple(SettingTag::FrameWindow, 7, 1, 60),
                          Entry::codec(SettingTag::SmallBlockImageFormat, 4),
                          Entry::codec(SettingTag::BigBlockImageFormat, 6),
                          Entry::bigBlockMinimumSize(321, 64), Entry::highQualityUpgrades(false)});
        QTRY_VERIFY_WITH_TIMEOUT(master->bigBlockMinimumSize() == 321 && master->compressionLevel() == 6,
                                 20000);
        QCOMPARE(master->keyboardLayout(), quint32(0x407));
        QCOMPARE(master->adjustsAutomatically(), false);
        QCOMPARE(master->framePerSecond(), 45);
        QCOMPARE(master->frameWindowSize(), 7);
        QCOMPARE(master->smallBlockImageFormat(), uchar(4));
        QCOMPARE(master->bigBlockImageFormat(), uchar(6));
        QCOMPARE(master->highQualityUpgrades(), false);
        QVERIFY2(compression.count() < burst / 2, qPrintable(QString::number(compression.count())));
        const auto remembered = [](const char* key) {
            return QSettings().value(QStringLiteral("RdpServerPreferences/host.example/%1").arg(key)).toInt();
        };
        QTRY_COMPARE_WITH_TIMEOUT(remembered("BigBlockMinimumSize"), 321, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(remembered("Compression"), 6, 10000);
        QCOMPARE(remembered("FPSLimit"), 45);
        QCOMPARE(remembered("FrameAcknowledgeWindow"), 7);
        QCOMPARE(remembered("SmallBlockImageFormat"), 4);
        QCOMPARE(remembered("BigBlockImageFormat"), 6);
    }

    // Preferences wait for the session's next write of them; a session that goes first writes them as it
    // goes.
    void preferencesWrittenAsTheSessionGoes() {
        Server sim(simOptions());
        QVERIFY(sim.listen());
        auto master = ControllerTest::startMaster(sim);
        QVERIFY(awaitSessionReady(sim));
        master->setCompressionLevel(2);
        master->setCapturesKeys(false);
        master->setCompressionLevel(3);
        master.reset();
        QSettings settings;
        QCOMPARE(settings.value(QStringLiteral("RdpServerPreferences/host.example/Compression")).toInt(), 3);
        QCOMPARE(settings.value(QStringLiteral("RdpGlobalPreferences/CaptureKeys")).toBool(), false);
    }

    // The server floods the session for a while, as fast as the session reads, and disconnects; the GUI
    // thread keeps up, and the session ends within a few seconds of the Disconnect.
    void floodThenDisconnect_data() {
        QTest::addColumn<QString>("kind");
        for (const char* kind :
             {"settings", "geometry", "pointers", "positions", "network-detect", "channel-closes"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    void floodThenDisconnect() {
        QFETCH(QString, kind);
        // A bound for a hang, not a speed figure: the machine is shared.
        constexpr qint64 endBoundMs = 5000;
        SimProgram sim(floodArguments(kind, {"--flood-ms", "1500"}));
        QVERIFY(sim.url().isValid());
        auto master = startMaster(sim.url());
        bool ended = false;
        qint64 endedAt = 0;
        connect(master.get(), &RdpMaster::finished, this, [&] {
            ended = true;
            endedAt = monotonicMs();
        });
        QVERIFY(!sim.awaitLine(QStringLiteral("ready"), 20000).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(master->connected() && master->inMainSequence(), 20000);
        sim.command("flood");
        const QString disconnected = sim.awaitLine(QStringLiteral("disconnected"), 60000);
        QVERIFY(!disconnected.isEmpty());
        const qint64 disconnectedAt = disconnected.mid(13).toLongLong();
        QVERIFY(QTest::qWaitFor([&] { return ended || monotonicMs() > disconnectedAt + 30000; }, 60000));
        QVERIFY2(ended && endedAt - disconnectedAt <= endBoundMs,
                 qPrintable(QStringLiteral("the session ended %1 ms after the Disconnect")
                                .arg(ended ? endedAt - disconnectedAt : -1)));
    }

    // Network detection needs nothing of the GUI thread: while it is busy every measurement of a flood is
    // answered, and nothing of the flood waits for it.
    void networkDetectionAnsweredWhileTheGuiThreadIsBusy() {
        SimProgram sim(floodArguments(QStringLiteral("network-detect"), {"--flood-ms", "500", "--after-flood", "hold"}));
        QVERIFY(sim.url().isValid());
        auto master = startMaster(sim.url());
        QSignalSpy finished(master.get(), &RdpMaster::finished);
        QVERIFY(!sim.awaitLine(QStringLiteral("ready"), 20000).isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(master->connected() && master->inMainSequence() &&
                                     master->handoff()->waitingSteps() == 0,
                                 20000);
        const int mostBefore = master->handoff()->mostWaitingSteps();

        // From here until every measurement is answered this thread does not return to its event loop.
        sim.command("flood");
        const QString flooded = sim.awaitLineHoldingEvents(QStringLiteral("flooded"), 30000);
        QVERIFY(!flooded.isEmpty());
        const int measurements = flooded.section(' ', 1).toInt() / 2; // a Begin and an End each
        QVERIFY(measurements > 100);
        int results = 0;
        QDeadlineTimer deadline(30000);
        while (results < measurements && !deadline.hasExpired()) {
            sim.command("results");
            results = sim.awaitLineHoldingEvents(QStringLiteral("results"), 10000).section(' ', 1).toInt();
        }
        QCOMPARE(results, measurements);
        // A few steps of the session's start may still come in (channels opening); none per measurement.
        const int waiting = master->handoff()->mostWaitingSteps() - mostBefore;
        QVERIFY2(waiting <= 5, qPrintable(QStringLiteral("%1 more steps waited").arg(waiting)));
        sim.command("end");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("Session ended"));
    }

    // Surface 0 resized, or surfaces created and destroyed, frame after frame while the GUI thread is busy:
    // the frames are applied and acknowledged meanwhile, and what the windows are still to be told of waits
    // as the newest state of each surface, a few changes however many frames came. Once the GUI thread
    // runs the windows see the newest size, and of the surfaces only those still there.
    void surfaceFloodWaitsAsTheNewest_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("resized in frames") << QStringLiteral("resize-framed");
        QTest::newRow("created and destroyed in frames") << QStringLiteral("create-destroy-framed");
    }

    void surfaceFloodWaitsAsTheNewest() {
        QFETCH(QString, kind);
        SimProgram sim(floodArguments(kind, {"--flood-ms", "1000", "--after-flood", "hold", "--geometry", "1280x720"}));
        QVERIFY(sim.url().isValid());
        auto master = startMaster(sim.url());
        QSignalSpy finished(master.get(), &RdpMaster::finished);
        QVERIFY(!sim.awaitLine(QStringLiteral("ready"), 20000).isEmpty());
        // The first frame (surface 0) has reached the windows.
        QTRY_VERIFY_WITH_TIMEOUT(master->waitingSurfaceChanges() == 0 && master->handoff()->waitingSteps() == 0,
                                 20000);
        QSignalSpy attached(master.get(), &RdpMaster::surfaceAttached);
        QSignalSpy detached(master.get(), &RdpMaster::surfaceDetached);
        QSignalSpy sizes(master.get(), &RdpMaster::surfaceSizeChanged);

        // From here until every frame of the flood is acknowledged this thread does not return to its event
        // loop.
        sim.command("flood");
        QVERIFY(!sim.awaitLineHoldingEvents(QStringLiteral("flooded"), 30000).isEmpty());
        QStringList acked;
        QDeadlineTimer deadline(30000);
        do {
            sim.command("acked");
            acked = sim.awaitLineHoldingEvents(QStringLiteral("acked"), 10000).split(' ');
        } while (acked.size() == 5 && acked.at(1) != acked.at(2) && !deadline.hasExpired());
        QCOMPARE(acked.size(), 5);
        QCOMPARE(acked.at(1), acked.at(2));
        const int frames = acked.at(2).toInt();
        QVERIFY(frames > 20);
        const int waiting = master->waitingSurfaceChanges();
        QVERIFY2(waiting <= 3, qPrintable(QStringLiteral("%1 changes wait after %2 frames").arg(waiting).arg(frames)));

        QTRY_VERIFY_WITH_TIMEOUT(master->waitingSurfaceChanges() == 0 && master->handoff()->waitingSteps() == 0,
                                 20000);
        if (kind == QLatin1String("resize-framed")) {
            QVERIFY(!sizes.isEmpty());
            QCOMPARE(sizes.constLast().at(0).toInt(), 0);
            const QSize newest = sizes.constLast().at(1).toSize();
            QCOMPARE(QStringLiteral("%1x%2").arg(newest.width()).arg(newest.height()), acked.at(3));
            QVERIFY2(sizes.count() <= 3, qPrintable(QString::number(sizes.count())));
        } else {
            // The surfaces the windows were told of, and of those the ones left.
            QSet<int> living;
            for (const QList<QVariant>& a : attached)
                living.insert(a.at(0).toInt());
            for (const QList<QVariant>& d : detached)
                living.remove(d.at(0).toInt());
            QCOMPARE(living, QSet<int>{acked.at(4).toInt()});
            QVERIFY2(attached.count() + detached.count() <= 3,
                     qPrintable(QStringLiteral("%1 attached, %2 detached").arg(attached.count()).arg(detached.count())));
        }
        sim.command("end");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("Session ended"));
    }

private:
    // The simulator program's arguments for a flood of `kind`, which starts on the command "flood".
    static QStringList floodArguments(const QString& kind, const QStringList& more) {
        return QStringList{QStringLiteral("--password"), QStringLiteral("secret"), QStringLiteral("--flood"), kind} +
               more;
    }

    static std::unique_ptr<RdpMaster> startMaster(const QUrl& url) {
        return std::make_unique<RdpMaster>(
            QList<QNetworkRequest>{QNetworkRequest(url)}, QNetworkProxy(QNetworkProxy::NoProxy),
            QStringLiteral("tester"), QStringLiteral("secret"), QStringLiteral("1024x768"),
            QStringLiteral("Session"), false, QStringLiteral("session-1"), QStringLiteral("host.example"));
    }

    std::unique_ptr<PrivateSettings> settings;
};

QTEST_MAIN(TestControlHandoff)
#include "tst_controlhandoff.moc"
