// The 3D mouse: the per-session coalescer, the process's report window, and a session forwarding the
// device to the simulator only while it has the keyboard focus.

#include "../controller/ControllerFixture.h"
#include "SimMagellan.h"
#include "SimServer.h"
#include "platform/magellan/MagellanReportSource.h"
#include "platform/viewer/FakeViewerPlatform.h"
#include "viewer/engine/MagellanMonitor.h"
#include "viewer/engine/MagellanWindow.h"
#include "viewer/engine/RdpMaster.h"
#include "viewer/engine/VnMagellanChannel.h"
#include "viewer/widgets/RdpWidget.h"

#include <QDeadlineTimer>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>

namespace {

// Reports are accepted only with this vendor id: the report source drops the same report sent
// under 0x1234 in windowDecodesReports, and every accepted report in this file uses kVendor.
constexpr quint32 kVendor = 0x046D;

// Everything a monitor emits, in order: "move x y z rx ry rz period" or "keys k".
class MonitorLog : public QObject {
public:
    // Connects to both monitor signals and writes each emission into `lines` as one string, so a
    // test compares the whole sequence in order with a single QCOMPARE.
    explicit MonitorLog(MagellanMonitor& monitor) {
        connect(&monitor, &MagellanMonitor::gotMove, this,
                [this](short x, short y, short z, short rx, short ry, short rz, ulong period) {
                    lines << QStringLiteral("move %1 %2 %3 %4 %5 %6 %7")
                                 .arg(x)
                                 .arg(y)
                                 .arg(z)
                                 .arg(rx)
                                 .arg(ry)
                                 .arg(rz)
                                 .arg(period);
                });
        connect(&monitor, &MagellanMonitor::gotKeys, this,
                [this](ulong keys) { lines << QStringLiteral("keys %1").arg(keys); });
    }
    QStringList lines;
};

// The timer does not fire by itself within a test: pending motion goes out only when the test says.
constexpr int kLongQuantum = 600000;

// Moves only the x axis. The default period of 10 is why most expected strings in this file end in
// " 10".
void moveX(MagellanMonitor& m, short x, ulong period = 10) {
    m.handleMove(x, 0, 0, 0, 0, 0, period);
}

// Makes the protected nativeEvent public, so windowReadsRawInput can call it directly with a fake
// message instead of going through the window system.
class RawInputWindow : public MagellanWindow {
public:
    using MagellanWindow::nativeEvent;
};

} // namespace

class TestVnMagellan : public QObject {
    Q_OBJECT
private slots:
    // The first motion is emitted at once and starts the quantum timer. Later motions are summed,
    // axis by axis and period too, until the timer fires.
    void firstMotionAtOnceTheRestOnTheQuantum() {
        MagellanMonitor monitor;
        // The default quantum is 50 ms; the long quantum keeps the real timer from firing during
        // the checks.
        QCOMPARE(monitor.interval(), 50);
        monitor.setInterval(kLongQuantum);
        MonitorLog log(monitor);
        monitor.handleMove(1, 2, 3, 4, 5, 6, 10);
        QCOMPARE(log.lines, QStringList{"move 1 2 3 4 5 6 10"});
        // The timer starts with the first emission, so the two motions below are held back, not
        // emitted.
        QVERIFY(monitor.isTimerRunning());
        monitor.handleMove(1, 0, 0, 0, 0, -1, 10);
        monitor.handleMove(2, 0, 0, 0, 0, -1, 5);
        QCOMPARE(log.lines.size(), 1);
        monitor.sendValues(); // what the quantum timer does
        // The two held motions are summed: x 1+2=3, rz -1+-1=-2, period 10+5=15.
        QCOMPARE(log.lines, (QStringList{"move 1 2 3 4 5 6 10", "move 3 0 0 0 0 -2 15"}));

        // The real timer.
        MagellanMonitor quick;
        // A short 20 ms quantum, so the real timer fires while QTRY polls.
        quick.setInterval(20);
        MonitorLog quickLog(quick);
        moveX(quick, 7, 3);
        moveX(quick, 8, 10);
        QCOMPARE(quickLog.lines, QStringList{"move 7 0 0 0 0 0 3"});
        // The second motion reaches the log only when the 20 ms timer fires.
        QTRY_COMPARE_WITH_TIMEOUT(quickLog.lines.size(), 2, 10000);
        QCOMPARE(quickLog.lines.at(1), QStringLiteral("move 8 0 0 0 0 0 10"));
        // Nothing pending when the timer fires: the next motion goes out at once again.
        QTRY_VERIFY_WITH_TIMEOUT(!quick.isTimerRunning(), 10000);
        // The timer has stopped with nothing pending, so this motion is emitted without waiting
        // and makes the third line.
        moveX(quick, 9, 1);
        QCOMPARE(quickLog.lines.size(), 3);
    }

    // Each row feeds x values through moveX and then flushes. From the rows, a sum of 10000 on an
    // axis stays pending, but a value that would push the sum past 10000 first sends what is
    // pending.
    void overflowFlushesFirst_data() {
        QTest::addColumn<QList<int>>("values"); // x values; the first goes out at once
        QTest::addColumn<QStringList>("expected");
        // 100 is emitted at once and 8900 is held. 8900+2000=10900 passes the limit, so 8900 goes
        // out alone and 2000 is held until sendValues.
        QTest::newRow("9000 pending, then 2000")
            << QList<int>{100, 8900, 2000}
            << QStringList{"move 100 0 0 0 0 0 10", "move 8900 0 0 0 0 0 10", "move 2000 0 0 0 0 0 10"};
        QTest::newRow("negative") << QList<int>{-100, -8900, -2000}
                                  << QStringList{"move -100 0 0 0 0 0 10", "move -8900 0 0 0 0 0 10",
                                                 "move -2000 0 0 0 0 0 10"};
        // 8000+2000 is exactly 10000, so both stay pending and go out summed with period 10+10=20.
        QTest::newRow("reaching the limit exactly stays pending")
            << QList<int>{100, 8000, 2000} << QStringList{"move 100 0 0 0 0 0 10", "move 10000 0 0 0 0 0 20"};
        // 30000 alone passes the limit, so the pending 5 is sent first. 30000 still fits in a
        // short.
        QTest::newRow("one value beyond the limit")
            << QList<int>{100, 5, 30000}
            << QStringList{"move 100 0 0 0 0 0 10", "move 5 0 0 0 0 0 10", "move 30000 0 0 0 0 0 10"};
        // 9000 and -9000 sum to 0 with period 20, and adding 5000 stays in range, so one motion of
        // 5000 with period 30 remains.
        QTest::newRow("opposite directions cancel")
            << QList<int>{100, 9000, -9000, 5000}
            << QStringList{"move 100 0 0 0 0 0 10", "move 5000 0 0 0 0 0 30"};
    }
    // The long quantum means only the explicit sendValues flushes what is still pending at the
    // end.
    void overflowFlushesFirst() {
        QFETCH(QList<int>, values);
        QFETCH(QStringList, expected);
        MagellanMonitor monitor;
        monitor.setInterval(kLongQuantum);
        MonitorLog log(monitor);
        for (int x : values) {
            moveX(monitor, short(x));
        }
        monitor.sendValues();
        QCOMPARE(log.lines, expected);
    }

    // The check covers every axis, rotation too.
    void overflowOnRotation() {
        // -9500 is held. Adding -600 gives -10100 on rz, which passes the limit, so -9500 is
        // flushed before -600 is held.
        MagellanMonitor monitor;
        monitor.setInterval(kLongQuantum);
        MonitorLog log(monitor);
        monitor.handleMove(1, 0, 0, 0, 0, 0, 1);
        monitor.handleMove(0, 0, 0, 0, 0, -9500, 1);
        monitor.handleMove(4, 0, 0, 0, 0, -600, 1);
        monitor.sendValues();
        QCOMPARE(log.lines,
                 (QStringList{"move 1 0 0 0 0 0 1", "move 0 0 0 0 0 -9500 1", "move 4 0 0 0 0 -600 1"}));
    }

    // Keys are emitted at once. Any pending motion is flushed before them, so motion and buttons
    // keep their order.
    void keysFlushPendingMotion() {
        MagellanMonitor monitor;
        monitor.setInterval(kLongQuantum);
        MonitorLog log(monitor);
        monitor.handleKeys(1); // nothing pending
        moveX(monitor, 1);
        moveX(monitor, 2);
        // Here motion x=2 is pending, so it goes out just ahead of "keys 5".
        monitor.handleKeys(5);
        monitor.handleKeys(0); // timer running, nothing pending
        QCOMPARE(log.lines,
                 (QStringList{"keys 1", "move 1 0 0 0 0 0 10", "move 2 0 0 0 0 0 10", "keys 5", "keys 0"}));
    }

    // A motion with every axis at zero emits nothing and does not start the timer.
    void allZeroMotionIsDropped() {
        MagellanMonitor monitor;
        monitor.setInterval(kLongQuantum);
        MonitorLog log(monitor);
        monitor.handleMove(0, 0, 0, 0, 0, 0, 500);
        QVERIFY(log.lines.isEmpty());
        QVERIFY(!monitor.isTimerRunning());
        // The next motion carries its own period of 7, not 500+7.
        moveX(monitor, 3, 7); // the dropped period is not carried
        QCOMPARE(log.lines, QStringList{"move 3 0 0 0 0 0 7"});
    }

    // Disabling the monitor sends what is pending and stops the timer, so no motion is lost or
    // delivered late.
    void disablingFlushes() {
        MagellanMonitor monitor;
        monitor.setInterval(kLongQuantum);
        MonitorLog log(monitor);
        monitor.enable(true);
        moveX(monitor, 1);
        moveX(monitor, 2);
        monitor.enable(false);
        QCOMPARE(log.lines, (QStringList{"move 1 0 0 0 0 0 10", "move 2 0 0 0 0 0 10"}));
        QVERIFY(!monitor.isTimerRunning());
        QVERIFY(!monitor.isEnabled());
    }

    // The process's window turns reports of the accepted vendor into motion and buttons.
    void windowDecodesReports() {
        // The shared report window exists only after some event processing, so the test waits for
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(MagellanWindow::instance(), 10000);
        MagellanWindow* window = MagellanWindow::instance();
        // The window only receives reports and is never shown.
        QVERIFY(!window->isVisible());
        QSignalSpy moves(window, &MagellanWindow::gotMove);
        QSignalSpy keys(window, &MagellanWindow::gotKeys);
        MagellanReportSource* source = MagellanReportSource::instance();

        // None of these three reports should emit anything: the vendor does not match, or the
        // report is too short for its kind.
        source->inject(0x1234, QByteArray::fromHex("01 0100 0200 0300")); // another vendor
        source->inject(kVendor, QByteArray::fromHex("01 0100 0200 03"));  // too short
        source->inject(kVendor, QByteArray::fromHex("03"));               // no button bytes
        QCOMPARE(moves.count(), 0);
        QCOMPARE(keys.count(), 0);

        source->inject(kVendor, QByteArray::fromHex("01 0100 0200 0300"));
        QCOMPARE(moves.count(), 1);
        const QList<QVariant> m = moves.takeFirst();
        // The test expects exactly these six axis values from this report, each read as an
        // unsigned short.
        QCOMPARE(m.at(0).value<ushort>(), ushort(1));
        QCOMPARE(m.at(1).value<ushort>(), ushort(0xFFFD));
        QCOMPARE(m.at(2).value<ushort>(), ushort(0xFFFE));
        for (int i = 3; i < 6; ++i) {
            QCOMPARE(m.at(i).value<ushort>(), ushort(0));
        }
        source->inject(kVendor, QByteArray::fromHex("03 0600"));
        QCOMPARE(keys.count(), 1);
        QCOMPARE(keys.first().first().value<ulong>(), 6ul);
    }

    // Where the window system delivers raw input, the window registers for it and reads its reports
    // from native events, leaving other devices' events to the default handling.
    void windowReadsRawInput() {
        // The fake platform records every platform call in `calls` and serves `rawReports`.
        // ScopedPlatform installs it only for this scope.
        ViewerPlatform::FakeViewerPlatform platform;
        ViewerPlatform::ScopedPlatform scoped(&platform);
        RawInputWindow window;
        // Creating the native window is what triggers the registration, which is logged with the
        // window handle.
        window.create();
        const ViewerPlatform::NativeWindow handle = window.winId();
        QVERIFY2(platform.calls.contains(QStringLiteral("registerMultiAxisInput %1").arg(handle)),
                 qPrintable(platform.calls.join(", ")));
        QVERIFY(!window.isVisible());

        QSignalSpy moves(&window, &MagellanWindow::gotMove);
        // Each nativeEvent call below takes the next fake report from this list.
        platform.rawReports = {{0x1234, QByteArray::fromHex("03 01")},
                               {kVendor, QByteArray::fromHex("02 0100 0200 0300")}};
        long result = -1;
        // A report from another vendor is left to the default handling: the call returns false and
        // leaves `result` unchanged.
        QVERIFY(!window.nativeEvent("windows_generic_MSG", nullptr, &result));
        QCOMPARE(result, -1L);
        QCOMPARE(moves.count(), 0);
        // The kVendor report is handled: the call returns true with result 0 and emits one move.
        QVERIFY(window.nativeEvent("windows_generic_MSG", nullptr, &result));
        QCOMPARE(result, 0L);
        QCOMPARE(moves.count(), 1);
        QCOMPARE(moves.first().at(3).value<ushort>(), ushort(1));
        // Not a raw input event at all.
        QVERIFY(!window.nativeEvent("windows_generic_MSG", nullptr, &result));
    }

    // The server says again and again that it takes 3D-mouse input while the GUI thread is busy: the
    // channel is ready once, and what waits for the GUI thread is that one call, not one per message.
    void repeatedCapabilitiesWaitAsOne() {
        // Keeps the session's preferences out of the user's real settings.
        ControllerTest::PrivateSettings settings;
        DisplaySim::Server sim(ControllerTest::simOptions());
        QVERIFY(sim.listen());
        auto master = ControllerTest::startMaster(sim);
        QVERIFY(ControllerTest::awaitSessionReady(sim));
        const quint8 number = sim.channelNumber(QStringLiteral("magellan"));
        QVERIFY(number != 0);
        std::shared_ptr<VnMagellanChannel> channel;
        // The channel shows up in the connection only after the session has set it up, so the test
        // polls for it.
        QTRY_VERIFY_WITH_TIMEOUT(channel = std::dynamic_pointer_cast<VnMagellanChannel>(
                                     master->connection()->channel(QStringLiteral("magellan"))),
                                 10000);
        // The calls the channel gets on its thread.
        struct CallCounter : QObject {
            // Counts MetaCall events, which are the queued calls delivered to the channel.
            std::atomic<int> calls{0};
            bool eventFilter(QObject*, QEvent* event) override {
                calls += event->type() == QEvent::MetaCall ? 1 : 0;
                return false;
            }
        } counter;
        channel->installEventFilter(&counter);
        std::atomic<int> marks{0};
        // A direct connection runs on the network thread. The mark therefore proves that every
        // frame before the settings message has been read, while the GUI thread is still held.
        const auto marking = connect(
            master->connection(), &VnServerConnection::gotCompressionSetting, master->connection(),
            [&marks] { ++marks; }, Qt::DirectConnection);

        constexpr int Messages = 3000;
        for (int i = 0; i < Messages; ++i)
            sim.sendChannelFrame(number, DisplaySim::MagellanPeer::capabilities());
        // Behind them in the stream: the network thread has read them all once it reports this.
        sim.sendSettings({DisplaySim::Entry::triple(DisplaySim::SettingTag::Compression, 3, 0, 7)});
        // Busy: nothing is taken meanwhile.
        QDeadlineTimer deadline(20000);
        // Sleeps without running the event loop, so nothing posted to the GUI thread is delivered
        // yet.
        while (marks == 0 && !deadline.hasExpired())
            QThread::msleep(1);
        QCOMPARE(int(marks), 1);
        disconnect(marking);
        // The one queued call has not been delivered yet, so the channel is not ready.
        QVERIFY(!channel->isReady());
        QCoreApplication::sendPostedEvents(channel.get());
        QVERIFY(channel->isReady());
        // Three thousand capability frames must lead to at most one queued call on the channel.
        QVERIFY2(counter.calls <= 1, qPrintable(QStringLiteral("%1 calls for %2 messages").arg(counter.calls).arg(Messages)));
        QSignalSpy ready(channel.get(), &VnMagellanChannel::ready);
        // Capabilities arriving after the channel is ready do not emit `ready` again.
        sim.sendChannelFrame(number, DisplaySim::MagellanPeer::capabilities());
        QVERIFY(!ready.wait(300));
        channel->removeEventFilter(&counter);
    }

    // Only the focused session receives the device; its motion and buttons reach the server.
    void sessionForwardsWhileFocused() {
        ControllerTest::PrivateSettings settings;
        DisplaySim::Server sim(ControllerTest::simOptions());
        QVERIFY(sim.listen());
        DisplaySim::MagellanPeer peer(sim);
        auto master = ControllerTest::startMaster(sim);
        QVERIFY(ControllerTest::awaitSessionReady(sim));
        QTRY_VERIFY_WITH_TIMEOUT(MagellanWindow::instance(), 10000);
        const quint8 number = sim.channelNumber(QStringLiteral("magellan"));
        QVERIFY(number != 0);
        std::shared_ptr<VnMagellanChannel> channel;
        QTRY_VERIFY_WITH_TIMEOUT(channel = std::dynamic_pointer_cast<VnMagellanChannel>(
                                     master->connection()->channel(QStringLiteral("magellan"))),
                                 10000);
        QVERIFY(!channel->isReady());
        // The channel lives on the session's thread, not on the network thread.
        QCOMPARE(channel->thread(), master->thread());

        sim.sendChannelFrame(number, DisplaySim::MagellanPeer::capabilities());
        QTRY_VERIFY_WITH_TIMEOUT(channel->isReady(), 10000);
        MagellanMonitor* monitor = channel->monitor();
        QVERIFY(monitor);
        // The monitor's quantum follows the session's mouse quantum. 600000 % 500 is 0, so the
        // change set here is to 0.
        QCOMPARE(monitor->interval(), master->mouseQuantum());
        master->setMouseQuantum(kLongQuantum % 500);
        QCOMPARE(monitor->interval(), kLongQuantum % 500);

        // Keyboard focus in another window of the application.
        QLineEdit elsewhere;
        elsewhere.show();
        elsewhere.activateWindow();
        elsewhere.setFocus();
        // Focus moves asynchronously, so the test waits until the session reports it has lost it.
        // The monitor is then disabled.
        QTRY_VERIFY_WITH_TIMEOUT(!master->focus(), 10000);
        QVERIFY(!monitor->isEnabled());

        MagellanReportSource* source = MagellanReportSource::instance();
        const QByteArray fullMotion = QByteArray::fromHex("01 0a00 1400 1e00 2800 3200 3c00");
        source->inject(kVendor, fullMotion);
        // With focus elsewhere, nothing reaches the server within 300 ms.
        QVERIFY(peer.noEvents(300));

        // Widget 1 is the session's desktop window. Activating it gives the session focus and
        // enables the monitor.
        QPointer<RdpWidget> desktop = master->widgetList()->widget(1);
        QVERIFY(desktop);
        desktop->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(master->focus(), 10000);
        QVERIFY(monitor->isEnabled());
        source->inject(kVendor, fullMotion);
        source->inject(kVendor, QByteArray::fromHex("03 0300"));
        QVERIFY(peer.awaitEvents(2, 10000));
        const auto events = peer.events();
        QCOMPARE(events.at(0).kind, DisplaySim::MagellanPeer::Event::MoveEvent);
        // The test expects an 18-byte motion message here and a 6-byte buttons message below.
        QCOMPARE(events.at(0).bytes.size(), 18);
        const DisplaySim::MagellanPeer::Move move = events.at(0).move;
        QCOMPARE((QList<int>{move.x, move.y, move.z, move.rx, move.ry, move.rz}),
                 (QList<int>{10, -30, -20, 40, -60, -50}));
        QCOMPARE(events.at(1).kind, DisplaySim::MagellanPeer::Event::KeysEvent);
        QCOMPARE(events.at(1).bytes.size(), 6);
        QCOMPARE(events.at(1).keys, 3u);

        // Focus elsewhere: silent again; back: forwarded again.
        elsewhere.activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(!master->focus(), 10000);
        QVERIFY(!monitor->isEnabled());
        peer.clear();
        source->inject(kVendor, QByteArray::fromHex("03 0100"));
        QVERIFY(peer.noEvents(300));
        desktop->activateWindow();
        QTRY_VERIFY_WITH_TIMEOUT(master->focus(), 10000);
        source->inject(kVendor, QByteArray::fromHex("03 0100"));
        QVERIFY(peer.awaitEvents(1, 10000));
        QCOMPARE(peer.events().at(0).keys, 1u);

        // Any server message but capabilities is a protocol error.
        QSignalSpy finished(master.get(), &RdpMaster::finished);
        // The client treats a server message other than capabilities as a protocol error and ends
        // the session.
        sim.sendChannelFrame(number, QByteArray::fromHex("02 00"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("Invalid message id"));
        // `finished` carries the reason text and a code, 4 here.
        QCOMPARE(finished.at(0).at(1).value<uchar>(), uchar(4));
    }
};

// QTEST_MAIN gives the tests a full application object, which the QLineEdit and desktop-window
// checks need.
QTEST_MAIN(TestVnMagellan)
#include "tst_vnmagellan.moc"
