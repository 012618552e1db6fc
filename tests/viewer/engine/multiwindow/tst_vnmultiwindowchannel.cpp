#include "MultiWindowSession.h"
#include "TestImages.h"

#include "viewer/widgets/RdpMapping.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QScreen>
#include <QThread>
#include <QtTest>

#include <atomic>

#include <algorithm>
#include <functional>

using DisplaySim::WindowUpdate;

Q_DECLARE_METATYPE(DisplaySim::WindowUpdate)

class TestVnMultiWindowChannel : public QObject {
    Q_OBJECT

private slots:
    void opensWithCapabilitiesAndMonitorLayout();
    void stopWithABacklog();
    void capabilitiesComeFirst_data();
    void capabilitiesComeFirst();
    void monitorLayoutSizes_data();
    void monitorLayoutSizes();
    void desktopMillimetres_data();
    void desktopMillimetres();
    void creationRules_data();
    void creationRules();
    void windowPlacedByWindowManagerReportsWhereItLanded();
    void appliesFieldsOfLaterUpdates();
    void iconsAreDecodedWithinBounds();
    void desktopSyncDeletesUnseenWindows();
    void zOrderBecomesTheStacking();
    void zOrdersWaitAsOne();
    void ownerChangesMoveTheChild();
    void childOutlivesItsFormerOwner();
    void deleteDetachesChildren();
    void activationFromTheServer();
    void activationSenders();
    void clickedWindowActivatedOnceThePopupGoes_data();
    void clickedWindowActivatedOnceThePopupGoes();
    void ownerCirclesAreRefused_data();
    void ownerCirclesAreRefused();
    void windowTableIsCapped();
    void stateAtCreationIsNotSentBack_data();
    void stateAtCreationIsNotSentBack();
    void burstEndsAsOneByOne_data();
    void burstEndsAsOneByOne();
};

void TestVnMultiWindowChannel::opensWithCapabilitiesAndMonitorLayout() {
    MultiWindowSession s;
    QVERIFY(s.start());
    QCOMPARE(s.server.record().channelRequests.value(0), QString("multiwindow"));
    QCOMPARE(s.windows.record().capabilities.value(0), QList<QByteArray>{});

    // The server's capabilities are answered with the layout of the local screens.
    s.windows.clearRecord();
    s.windows.sendCapabilities({QByteArray("x")});
    QTRY_VERIFY_WITH_TIMEOUT(!s.windows.record().monitorLayouts.isEmpty(), 10000);
    QList<QRect> expected;
    for (QScreen* screen : QGuiApplication::screens())
        expected << mapRectToServer(screen->availableGeometry(), true, 1.0);
    QCOMPARE(s.windows.record().monitorLayouts.last(), expected);
    QVERIFY(s.windows.record().malformed.isEmpty());
}

// Pop-ups created and deleted pile up while the GUI thread is busy; stopping the session then drops
// them instead of waiting for them.
void TestVnMultiWindowChannel::stopWithABacklog() {
    MultiWindowSession s;
    QVERIFY(s.start());
    constexpr quint32 Pairs = 1500;
    for (quint32 id = 1; id <= Pairs; ++id) {
        s.windows.sendUpdate(id, DisplaySim::WindowUpdate::created(10, 10, 50, 50, 0, 9));
        s.windows.sendDelete(id);
    }
    // Busy, as a GUI thread is while it restacks: nothing is taken meanwhile.
    QDeadlineTimer deadline(10000);
    while (s.master->handoff()->waitingSteps() < int(2 * Pairs) && !deadline.hasExpired())
        QThread::msleep(1);
    QVERIFY(s.master->handoff()->waitingSteps() >= int(2 * Pairs));
    QElapsedTimer stopping;
    stopping.start();
    s.master.reset();
    // A bound for a hang: the network thread's own stop bound is 10 s.
    QVERIFY2(stopping.elapsed() < 5000,
             qPrintable(QStringLiteral("stopping took %1 ms").arg(stopping.elapsed())));
}

void TestVnMultiWindowChannel::capabilitiesComeFirst_data() {
    QTest::addColumn<bool>("holdOpening");
    // The screens' layout is queued on the GUI thread when the channel is made, on the network thread,
    // just before that thread tells the session the channel is open; the session then sends the
    // capabilities. Held, the network thread tells of the opening only once the GUI thread has carried
    // out everything the making of the channel queued; otherwise the machine's load decides.
    QTest::newRow("opening told late") << true;
    for (int i = 1; i <= 20; ++i)
        QTest::addRow("opening %d", i) << false;
}

// The channel's first message is the capabilities with an empty list, the monitor layout next.
void TestVnMultiWindowChannel::capabilitiesComeFirst() {
    QFETCH(bool, holdOpening);
    MultiWindowSession s;
    QVERIFY(s.start([holdOpening](RdpMaster& master) {
        if (!holdOpening)
            return;
        // Runs on the network thread before the session hears of the opening.
        QObject::connect(
            master.connection(), &VnServerConnection::channelOpened, master.connection(),
            [&master](const QString& name) {
                if (name != QLatin1String("multiwindow"))
                    return;
                auto carriedOut = std::make_shared<QAtomicInt>(0);
                // Queued after what the making of the channel queued, and timed after what that set going.
                QMetaObject::invokeMethod(
                    &master, [carriedOut] { QTimer::singleShot(0, qApp, [carriedOut] { *carriedOut = 1; }); },
                    Qt::QueuedConnection);
                QDeadlineTimer deadline(5000);
                while (!*carriedOut && !deadline.hasExpired())
                    QThread::msleep(1);
            },
            Qt::DirectConnection);
    }));
    QTRY_VERIFY_WITH_TIMEOUT(s.windows.record().messageIds.size() >= 2, 10000);
    QCOMPARE(s.windows.record().messageIds.mid(0, 2), (QList<quint8>{0, 11}));
    QCOMPARE(s.windows.record().capabilities.value(0), QList<QByteArray>{});
}

void TestVnMultiWindowChannel::monitorLayoutSizes_data() {
    QTest::addColumn<int>("dpi");
    QTest::addColumn<double>("factor");
    QTest::newRow("server dpi: pixels only") << -1 << 1.0;
    QTest::newRow("dpi 96") << 96 << 1.0;
    QTest::newRow("dpi 96 at half size") << 96 << 2.0;
    QTest::newRow("screens' own dpi") << 0 << 1.0;
}

void TestVnMultiWindowChannel::monitorLayoutSizes() {
    QFETCH(int, dpi);
    QFETCH(double, factor);
    MultiWindowSession s;
    QVERIFY(s.start());
    s.master->setScalingFactor(factor);
    s.master->setDpi(dpi);
    s.windows.clearRecord();
    const int settingsBefore = s.server.record().clientSettings.size();
    s.channel()->sendMonitorLayout();
    QTRY_VERIFY_WITH_TIMEOUT(!s.windows.record().monitorLayouts.isEmpty(), 10000);

    QRect bounds;
    int dpiX = 0;
    int dpiY = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        bounds |= mapRectToServer(screen->availableGeometry(), true, factor);
        dpiX = qMax(dpiX, int(screen->physicalDotsPerInchX()));
        dpiY = qMax(dpiY, int(screen->physicalDotsPerInchY()));
    }
    if (dpi > 0)
        dpiX = dpiY = dpi;
    const int width = bounds.right() + 1;
    const int height = bounds.bottom() + 1;
    const QByteArray expected = dpi < 0 ? DisplaySim::Entry::geometry(quint16(width), quint16(height))
                                        : DisplaySim::Entry::geometry(quint16(width), quint16(height),
                                                                      quint32(width * 254 / (dpiX * 10)),
                                                                      quint32(height * 254 / (dpiY * 10)));
    // Layouts sent before the settings changed may still be on their way: the last one counts.
    QTRY_VERIFY_WITH_TIMEOUT(s.server.record().clientSettings.size() > settingsBefore, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(s.server.record().clientSettings.last(), QList<QByteArray>{expected}, 10000);
}

void TestVnMultiWindowChannel::desktopMillimetres_data() {
    QTest::addColumn<QSize>("pixels");
    QTest::addColumn<int>("dpiX");
    QTest::addColumn<int>("dpiY");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("96 dpi") << QSize(1920, 1080) << 96 << 96 << QSize(508, 285);
    QTest::newRow("no screen knows its size") << QSize(1920, 1080) << 0 << 0 << QSize(508, 285);
    QTest::newRow("one axis unknown") << QSize(1920, 1080) << 192 << 0 << QSize(254, 285);
    QTest::newRow("empty desktop") << QSize(0, 0) << 96 << 96 << QSize(0, 0);
}

void TestVnMultiWindowChannel::desktopMillimetres() {
    QFETCH(QSize, pixels);
    QFETCH(int, dpiX);
    QFETCH(int, dpiY);
    QFETCH(QSize, expected);
    QCOMPARE(VnMultiWindowChannel::desktopMillimetres(pixels, dpiX, dpiY), expected);
}

void TestVnMultiWindowChannel::creationRules_data() {
    QTest::addColumn<WindowUpdate>("update");
    QTest::addColumn<bool>("created");

    QTest::newRow("kind, state, position and size") << WindowUpdate::created(100, 100, 320, 200) << true;
    QTest::newRow("without its size")
        << WindowUpdate().setWindowFlags(1).setShowState(0).setPosition(100, 100) << false;
    QTest::newRow("without its kind")
        << WindowUpdate().setShowState(0).setPosition(100, 100).setSize(320, 200) << false;
    QTest::newRow("without a place") << WindowUpdate::created(-1, -1, 320, 200) << false;
    QTest::newRow("full update missing a field")
        << WindowUpdate().full().setTitle("t").setPosition(10, 10).setSize(5, 5) << false;
}

void TestVnMultiWindowChannel::creationRules() {
    QFETCH(WindowUpdate, update);
    QFETCH(bool, created);
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    QVERIFY(s.update(7, update));
    QCOMPARE(s.channel()->windows().contains(7), created);
    QCOMPARE(s.rail(7) != nullptr, created);
    // Later fields for a window that was never created change nothing.
    QVERIFY(s.update(7, WindowUpdate().setTitle("late").setIcons({})));
    QCOMPARE(s.rail(7) != nullptr, created);
    if (created) {
        QCOMPARE(s.rail(7)->serverGeometry(), QRect(100, 100, 320, 200));
        QVERIFY(s.rail(7)->isVisible());
    }
}

void TestVnMultiWindowChannel::windowPlacedByWindowManagerReportsWhereItLanded() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    s.windows.clearRecord();
    QVERIFY(s.update(3, WindowUpdate::created(0, 0, 300, 150).setTitle("placed")));
    RdpWidgetRail* r = s.rail(3);
    QVERIFY(r);
    QCOMPARE(r->size(), QSize(300, 150));
    QTRY_VERIFY_WITH_TIMEOUT(!s.windows.record().moves.isEmpty(), 10000);
    const auto move = s.windows.record().moves.first();
    QCOMPARE(move.window, 3u);
    QCOMPARE(move.rect, mapRectToServer(r->geometry(), true, 1.0));
}

void TestVnMultiWindowChannel::appliesFieldsOfLaterUpdates() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    QVERIFY(s.update(5, WindowUpdate::created(50, 60, 200, 100).setTitle("first")));
    RdpWidgetRail* r = s.rail(5);
    QVERIFY(r);
    QCOMPARE(r->windowTitle(), QString("first"));

    QVERIFY(s.update(5, WindowUpdate().setTitle("Ünïcode title")));
    QCOMPARE(r->windowTitle(), QString("Ünïcode title"));
    QVERIFY(s.update(5, WindowUpdate().setPosition(70, 80).setSize(210, 110)));
    QCOMPARE(s.channel()->windows().value(5).geometry, QRect(70, 80, 210, 110));
    QTRY_COMPARE(r->geometry(), QRect(70, 80, 210, 110));

    // A full update: absent fields take their defaults.
    QVERIFY(s.update(5, WindowUpdate().full().setPosition(70, 80).setSize(210, 110)));
    QCOMPARE(r->windowTitle(), QString("Window"));
    QCOMPARE(s.channel()->windows().value(5).showState, 0);

    QVERIFY(s.update(5, WindowUpdate().setSurface(0).setOrigin(3, 4)));
    QCOMPARE(r->surfaceOrigin(), QPoint(3, 4));
}

void TestVnMultiWindowChannel::iconsAreDecodedWithinBounds() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    QVERIFY(s.update(5, WindowUpdate::created(50, 60, 200, 100)));
    // A PNG header claiming a huge image (its data never decodes) and garbage add nothing.
    QByteArray huge = pngBytes(QSize(16, 16));
    huge.replace(16, 8, QByteArray::fromHex("0000fff00000fff0"));
    QVERIFY(s.update(5, WindowUpdate().setIcons({pngBytes(QSize(32, 32)), huge, "not a png"})));
    const QIcon icon = s.rail(5)->windowIcon();
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(32, 32)});

    // However many icons an update carries, only the first few are decoded.
    QList<QByteArray> many;
    for (int side = 1; side <= VnMultiWindowChannel::MaxIcons + 4; ++side)
        many << pngBytes(QSize(side, side));
    QVERIFY(s.update(5, WindowUpdate().setIcons(many)));
    QCOMPARE(s.rail(5)->windowIcon().availableSizes().size(), VnMultiWindowChannel::MaxIcons);
}

void TestVnMultiWindowChannel::desktopSyncDeletesUnseenWindows() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    for (quint32 id : {1u, 2u, 3u})
        QVERIFY(s.update(id, WindowUpdate::created(qint16(20 * id), 20, 100, 100)));
    QPointer<RdpWidgetRail> gone = s.rail(3);

    s.windows.sendDesktopSync(true);
    s.windows.sendUpdate(1, WindowUpdate().setTitle("a"));
    s.windows.sendUpdate(2, WindowUpdate().setTitle("b"));
    s.windows.sendDesktopSync(false);
    QVERIFY(s.syncPoint());

    QCOMPARE(s.channel()->windows().keys().size(), 2);
    QVERIFY(!s.channel()->windows().contains(3));
    QVERIFY(s.rail(1) && s.rail(2) && !s.rail(3));
    QTRY_VERIFY(gone.isNull());
    QVERIFY(!s.channel()->isSyncing());
}

void TestVnMultiWindowChannel::zOrderBecomesTheStacking() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    for (quint32 id : {10u, 11u, 12u})
        QVERIFY(s.update(id, WindowUpdate::created(qint16(10 * id), 40, 100, 100)));
    s.windows.sendZOrder({10, 99, 11, 12});
    QVERIFY(s.syncPoint());
    QCOMPARE(s.channel()->stacking(), (QList<quint32>{12, 11, 10}));
    QVERIFY(!s.channel()->isRestacking());

    s.windows.sendDelete(11);
    QVERIFY(s.syncPoint());
    QCOMPARE(s.channel()->stacking(), (QList<quint32>{12, 10}));
}

// Whole stacking orders that come while the GUI thread is busy wait as one, the newest; one that came
// before another message still comes before it.
void TestVnMultiWindowChannel::zOrdersWaitAsOne() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    for (quint32 id : {10u, 11u, 12u})
        QVERIFY(s.update(id, WindowUpdate::created(qint16(10 * id), 40, 100, 100)));
    std::atomic<int> orders{0};
    const auto counting = connect(
        s.channel(), &VnMultiWindowChannel::zOrder, s.channel(), [&orders] { ++orders; }, Qt::DirectConnection);
    const int waitingBefore = s.master->handoff()->waitingSteps();
    constexpr int Orders = 3000;
    for (int i = 0; i < Orders; ++i)
        s.windows.sendZOrder(i % 2 ? QList<quint32>{10, 11, 12} : QList<quint32>{12, 11, 10});
    s.windows.sendUpdate(13, WindowUpdate::created(10, 10, 50, 50));
    s.windows.sendZOrder({13, 12, 11, 10}); // bottom to top: 10 on top, below it the window just made
    // Busy, as a GUI thread is while it restacks: nothing is taken meanwhile.
    QDeadlineTimer deadline(10000);
    while (orders < Orders + 1 && !deadline.hasExpired())
        QThread::msleep(1);
    QCOMPARE(int(orders), Orders + 1);
    disconnect(counting);
    // The flood, the new window, and the order after it.
    const int waiting = s.master->handoff()->waitingSteps() - waitingBefore;
    QVERIFY2(waiting >= 3 && waiting < 10, qPrintable(QStringLiteral("%1 steps wait").arg(waiting)));
    QVERIFY(s.syncPoint());
    QCOMPARE(s.channel()->stacking(), (QList<quint32>{10, 11, 12, 13}));
}

void TestVnMultiWindowChannel::ownerChangesMoveTheChild() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    QVERIFY(s.update(1, WindowUpdate::created(10, 10, 200, 200)));
    QVERIFY(s.update(2, WindowUpdate::created(300, 10, 200, 200)));
    // A tool window (kind 11) owned by 1 lives inside its owner's rail.
    QVERIFY(s.update(3, WindowUpdate::created(40, 40, 50, 50, 0, Qt::Tool).setOwner(1)));
    const auto& table = s.channel()->windows();
    QCOMPARE(table.value(1).children, QList<quint32>{3});
    QCOMPARE(s.rail(3)->parentWidget(), s.rail(1));

    QVERIFY(s.update(3, WindowUpdate().setOwner(2)));
    QCOMPARE(table.value(1).children, QList<quint32>{});
    QCOMPARE(table.value(2).children, QList<quint32>{3});
    QCOMPARE(table.value(3).owner, 2u);
    QCOMPARE(s.rail(3)->parentWidget(), s.rail(2));
    QVERIFY(s.rail(3)->isVisible());

    QVERIFY(s.update(3, WindowUpdate().setOwner(1)));
    QCOMPARE(table.value(1).children, QList<quint32>{3});
    QCOMPARE(table.value(2).children, QList<quint32>{});
    QCOMPARE(s.rail(3)->parentWidget(), s.rail(1));

    // An owner that the window itself owns would make a circle: it is refused, the window keeps its owner.
    QVERIFY(s.update(6, WindowUpdate::created(45, 45, 20, 20, 0, Qt::Tool).setOwner(3)));
    QCOMPARE(s.rail(6)->parentWidget(), s.rail(3));
    QVERIFY(s.update(3, WindowUpdate().setOwner(6)));
    QCOMPARE(table.value(3).owner, 1u);
    QCOMPARE(s.rail(3)->parentWidget(), s.rail(1));
    QCOMPARE(s.rail(6)->parentWidget(), s.rail(3));
    QCOMPARE(table.value(6).children, QList<quint32>{});

    // A normal window keeps no parent; the window manager keeps it above its owner instead.
    QVERIFY(s.update(4, WindowUpdate::created(60, 60, 50, 50).setOwner(1)));
    QCOMPARE(s.rail(4)->parentWidget(), nullptr);
    QVERIFY(s.rail(4)->windowHandle());
    QCOMPARE(s.rail(4)->windowHandle()->transientParent(), s.rail(1)->windowHandle());
    QCOMPARE(table.value(1).children, (QList<quint32>{3, 4}));
    QCOMPARE(table.value(3).children, QList<quint32>{6});
}

void TestVnMultiWindowChannel::childOutlivesItsFormerOwner() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    QVERIFY(s.update(1, WindowUpdate::created(10, 10, 200, 200)));
    QVERIFY(s.update(2, WindowUpdate::created(300, 10, 200, 200)));
    QVERIFY(s.update(3, WindowUpdate::created(40, 40, 50, 50, 0, Qt::Tool).setOwner(1)));
    QVERIFY(s.update(3, WindowUpdate().setOwner(2)));
    QPointer<RdpWidgetRail> child = s.rail(3);
    QPointer<RdpWidgetRail> former = s.rail(1);

    s.windows.sendDelete(1);
    QVERIFY(s.syncPoint());
    QTRY_VERIFY(former.isNull());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(child);
    QCOMPARE(s.rail(3), child.data());
}

void TestVnMultiWindowChannel::deleteDetachesChildren() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    QVERIFY(s.update(1, WindowUpdate::created(10, 10, 200, 200)));
    QVERIFY(s.update(3, WindowUpdate::created(40, 40, 50, 50, 0, Qt::Tool).setOwner(1)));
    QPointer<RdpWidgetRail> child = s.rail(3);
    s.windows.sendDelete(1);
    s.windows.sendDelete(77); // unknown: ignored
    QVERIFY(s.syncPoint());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(child);
    QCOMPARE(child->parentWidget(), nullptr);
    QCOMPARE(s.channel()->windows().value(3).owner, 0u);
    QVERIFY(child->isVisible());
}

void TestVnMultiWindowChannel::activationFromTheServer() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    QVERIFY(s.update(1, WindowUpdate::created(10, 10, 200, 200)));
    QVERIFY(s.update(2, WindowUpdate::created(300, 10, 200, 200)));
    s.windows.sendActivate(2);
    s.windows.sendActivate(55); // unknown: ignored
    QVERIFY(s.syncPoint());
    QCOMPARE(s.channel()->activeWindow(), 2u);
    s.windows.sendDelete(2);
    QVERIFY(s.syncPoint());
    QCOMPARE(s.channel()->activeWindow(), 0u);
}

void TestVnMultiWindowChannel::clickedWindowActivatedOnceThePopupGoes_data() {
    QTest::addColumn<quint32>("kind");
    QTest::addColumn<bool>("shownFirst"); // or made and deleted at once, in one burst
    QTest::addColumn<bool>("activated");
    QTest::newRow("pop-up") << quint32(Qt::Popup) << true << true;
    QTest::newRow("pop-up never shown") << quint32(Qt::Popup) << false << true;
    QTest::newRow("tool window") << quint32(Qt::Tool) << true << false;
}

// The user clicked window 2 while a pop-up of the session was open: once the server deletes the pop-up,
// window 2 is activated. Another window's deletion leaves the click waiting.
void TestVnMultiWindowChannel::clickedWindowActivatedOnceThePopupGoes() {
    QFETCH(quint32, kind);
    QFETCH(bool, shownFirst);
    QFETCH(bool, activated);
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    QVERIFY(s.update(1, WindowUpdate::created(10, 10, 200, 200).setTitle("one")));
    QVERIFY(s.update(2, WindowUpdate::created(300, 10, 200, 200).setTitle("two")));
    s.rail(1)->activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(s.rail(1)->isActiveWindow(), 10000);
    s.windows.sendUpdate(3, WindowUpdate::created(20, 20, 50, 50, 0, kind).setOwner(1));
    if (shownFirst) {
        QVERIFY(s.syncPoint());
        QVERIFY(s.rail(3));
    }
    // As the pop-up's rail does when the user clicks outside it, on window 2.
    s.channel()->setPendingActivation(2);
    s.windows.sendDelete(3);
    QVERIFY(s.syncPoint());
    QVERIFY(!s.rail(3));
    if (activated) {
        QTRY_VERIFY_WITH_TIMEOUT(s.rail(2)->isActiveWindow(), 10000);
        QCOMPARE(s.channel()->pendingActivation(), 0u);
    } else {
        QCOMPARE(s.channel()->pendingActivation(), 2u);
        QVERIFY(!s.rail(2)->isActiveWindow());
    }
}

void TestVnMultiWindowChannel::activationSenders() {
    MultiWindowSession s;
    QVERIFY(s.start());
    VnMultiWindowChannel* c = s.channel();
    s.windows.clearRecord();
    c->sendActivation(4, true);
    QCOMPARE(c->activeWindow(), 4u);
    c->sendActivation(5, false); // another window: the active one stays
    QCOMPARE(c->activeWindow(), 4u);
    c->sendActivation(4, false);
    QCOMPARE(c->activeWindow(), 0u);
    c->setRestacking(true);
    c->sendRaise(4); // the local restack's own moves are not reported
    c->sendRestack(4, 5);
    c->setRestacking(false);
    c->sendRaise(6);
    c->sendRestack(6, 4);
    c->sendSyscommand(6, 2);
    c->sendMove(6, QRect(-8, 5, 100, 50));
    QTRY_COMPARE_WITH_TIMEOUT(s.windows.record().moves.size(), 1, 10000);
    const auto& r = s.windows.record();
    QCOMPARE(r.activations, QList<quint32>{4});
    QCOMPARE(r.deactivations, (QList<quint32>{5, 4}));
    QCOMPARE(r.raises, QList<quint32>{6});
    QCOMPARE(r.restacks.size(), 1);
    QCOMPARE(r.restacks[0].window, 6u);
    QCOMPARE(r.restacks[0].sibling, 4u);
    QCOMPARE(r.syscommands.size(), 1);
    QCOMPARE(r.syscommands[0].command, quint16(2));
    QCOMPARE(r.moves[0].rect, QRect(-8, 5, 100, 50));
}

void TestVnMultiWindowChannel::ownerCirclesAreRefused_data() {
    QTest::addColumn<quint32>("kind");
    QTest::newRow("normal") << quint32(Qt::Window);
    QTest::newRow("dialog") << quint32(Qt::Dialog);
    QTest::newRow("tool") << quint32(Qt::Tool);
}

void TestVnMultiWindowChannel::ownerCirclesAreRefused() {
    QFETCH(quint32, kind);
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    const auto& table = s.channel()->windows();
    QVERIFY(s.update(1, WindowUpdate::created(10, 10, 200, 200, 0, kind)));
    QVERIFY(s.update(2, WindowUpdate::created(40, 40, 100, 100, 0, kind).setOwner(1)));
    // Through the owner field of an update, of itself, and of a window created owned by its own child.
    QVERIFY(s.update(1, WindowUpdate().setOwner(2)));
    QVERIFY(s.update(2, WindowUpdate().setOwner(2)));
    QVERIFY(s.update(7, WindowUpdate::created(60, 60, 50, 50, 0, kind).setOwner(7)));
    QCOMPARE(table.value(1).owner, 0u);
    QCOMPARE(table.value(2).owner, 1u);
    QCOMPARE(table.value(7).owner, 0u);
    QCOMPARE(table.value(1).children, QList<quint32>{2});
    QCOMPARE(table.value(2).children, QList<quint32>{});
    // A window that names a not yet known owner, which is then created owned by it.
    QVERIFY(s.update(8, WindowUpdate::created(70, 70, 50, 50, 0, kind).setOwner(9)));
    QVERIFY(s.update(9, WindowUpdate::created(80, 80, 50, 50, 0, kind).setOwner(8)));
    QCOMPARE(table.value(9).owner, 0u);
    QCOMPARE(table.value(8).owner, 9u);
}

void TestVnMultiWindowChannel::windowTableIsCapped() {
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    const quint32 cap = VnMultiWindowChannel::MaxWindows;
    for (quint32 id = 1; id <= cap + 1; ++id)
        s.windows.sendUpdate(id, WindowUpdate::created(qint16(id % 100), qint16(id / 4), 8, 8));
    QVERIFY(s.syncPoint());
    QCOMPARE(quint32(s.channel()->windows().size()), cap);
    QVERIFY(s.rail(cap));
    QVERIFY(!s.rail(cap + 1));
    // Room again once the server deletes one.
    s.windows.sendDelete(1);
    QVERIFY(s.update(cap + 2, WindowUpdate::created(5, 5, 8, 8)));
    QVERIFY(s.rail(cap + 2));
    QCOMPARE(quint32(s.channel()->windows().size()), cap);
}

void TestVnMultiWindowChannel::stateAtCreationIsNotSentBack_data() {
    QTest::addColumn<int>("showState");
    QTest::newRow("minimized") << 1;
    QTest::newRow("maximized") << 2;
}

void TestVnMultiWindowChannel::stateAtCreationIsNotSentBack() {
    QFETCH(int, showState);
    MultiWindowSession s;
    QVERIFY(s.start());
    s.watchRaises();
    s.windows.clearRecord();
    QVERIFY(s.update(4, WindowUpdate::created(30, 30, 300, 200, quint8(showState)).setTitle("made so")));
    QVERIFY(s.rail(4));
    QCOMPARE(s.rail(4)->serverShowState(), showState);
    // Anything the creation sent reached the server before this raise does.
    s.channel()->sendRaise(99);
    QTRY_VERIFY_WITH_TIMEOUT(s.windows.record().raises.contains(99u), 10000);
    QCOMPARE(s.windows.record().syscommands.size(), 0);
}

namespace {

// One server message, with what it says for a failure's text.
struct Message {
    QString text;
    std::function<void(DisplaySim::MultiWindowPeer&)> send;
};
using Burst = QList<Message>;

QString describe(const WindowUpdate& u) {
    using namespace DisplaySim::MultiWindowField;
    QStringList parts;
    if (u.flags & 1)
        parts << "full";
    if ((u.flags & 6) == 6)
        parts << "modal";
    if (u.fields & Owner)
        parts << QString("owner %1").arg(u.owner);
    if (u.fields & WindowFlags)
        parts << QString("kind %1").arg(u.windowFlags);
    if (u.fields & ShowState)
        parts << QString("state %1").arg(u.showState);
    if (u.fields & Title)
        parts << QString("title \"%1\"").arg(u.title);
    if (u.fields & Position)
        parts << QString("at %1,%2").arg(u.x).arg(u.y);
    if (u.fields & Size)
        parts << QString("size %1x%2").arg(u.width).arg(u.height);
    if (u.fields & SurfaceId)
        parts << QString("surface %1").arg(u.surfaceId);
    if (u.fields & SurfaceOrigin)
        parts << QString("origin %1,%2").arg(u.originX).arg(u.originY);
    if (u.fields & Icons)
        parts << QString("%1 icons").arg(u.icons.size());
    return parts.join(' ');
}

Message update(quint32 id, const WindowUpdate& u) {
    return {QString("update %1: %2").arg(id).arg(describe(u)),
            [id, u](DisplaySim::MultiWindowPeer& w) { w.sendUpdate(id, u); }};
}
Message deleted(quint32 id) {
    return {QString("delete %1").arg(id), [id](DisplaySim::MultiWindowPeer& w) { w.sendDelete(id); }};
}
Message raised(quint32 id) {
    return {QString("raise %1").arg(id), [id](DisplaySim::MultiWindowPeer& w) { w.sendRaise(id); }};
}
Message activated(quint32 id) {
    return {QString("activate %1").arg(id), [id](DisplaySim::MultiWindowPeer& w) { w.sendActivate(id); }};
}
Message zOrder(const QList<quint32>& bottomToTop) {
    QStringList ids;
    for (quint32 id : bottomToTop)
        ids << QString::number(id);
    return {"z-order " + ids.join(' '),
            [bottomToTop](DisplaySim::MultiWindowPeer& w) { w.sendZOrder(bottomToTop); }};
}
Message sync(bool on) {
    return {QString("desktop sync %1").arg(on ? 1 : 0),
            [on](DisplaySim::MultiWindowPeer& w) { w.sendDesktopSync(on); }};
}

// Windows 1, 2 and 3, side by side.
Burst threeWindows() {
    Burst messages;
    for (quint32 id : {1u, 2u, 3u})
        messages << update(
            id, WindowUpdate::created(qint16(40 * id), 50, 100, 80).setTitle(QString("w%1").arg(id)));
    return messages;
}

// Messages about windows 1 to 6 (1, 2 and 3 exist before the burst): updates of every field, show
// states among them, updates that create a window (now and then one without a place or without a field
// that creation needs), deletions, activations, raises, z-orders and desktop syncs.
Burst randomBurst(QRandomGenerator& random) {
    const auto pick = [&random](int n) { return int(random.bounded(n)); };
    const auto chance = [&pick](int percent) { return pick(100) < percent; };
    const auto anyId = [&pick] { return quint32(1 + pick(6)); };
    const auto showState = [&pick] {
        static const quint8 states[] = {0, 1, 2, 4, 0, 2};
        return states[pick(6)];
    };
    const auto place = [&] { return qint16(chance(20) ? 0 : pick(400)); };
    Burst burst;
    const int length = 1 + pick(12);
    for (int i = 0; i < length; ++i) {
        const int kind = pick(100);
        const quint32 id = anyId();
        if (kind < 55) {
            WindowUpdate u;
            if (chance(30)) {
                static const quint32 kinds[] = {Qt::Window, Qt::Popup, Qt::Tool, Qt::Dialog, 0};
                u = WindowUpdate::created(place(), place(), quint16(20 + pick(200)), quint16(20 + pick(200)),
                                          showState(), kinds[pick(5)]);
                if (chance(5))
                    u.setPosition(-1, -1);
                if (chance(10))
                    u.fields &= ~quint32(pick(2) ? DisplaySim::MultiWindowField::WindowFlags
                                                 : DisplaySim::MultiWindowField::Size);
                if (chance(20))
                    u.modal();
            }
            if (chance(30))
                u.setOwner(chance(25) ? 0 : anyId());
            if (chance(40))
                u.setShowState(showState());
            if (chance(30))
                u.setTitle(QString("t%1").arg(pick(100)));
            if (chance(30)) {
                const int which = pick(3);
                if (which != 1)
                    u.setPosition(place(), place());
                if (which != 2)
                    u.setSize(quint16(20 + pick(200)), quint16(20 + pick(200)));
            }
            if (chance(20))
                u.setSurface(quint32(pick(3)));
            if (chance(20))
                u.setOrigin(qint16(pick(50)), qint16(pick(50)));
            if (chance(5))
                u.setIcons({pngBytes(QSize(16, 16) * (1 + pick(2)))});
            if (chance(10))
                u.full();
            burst << update(id, u);
        } else if (kind < 68) {
            burst << deleted(id);
        } else if (kind < 75) {
            burst << activated(id);
        } else if (kind < 82) {
            burst << raised(id);
        } else if (kind < 92) {
            QList<quint32> order;
            for (quint32 w = 1; w <= 6; ++w)
                if (chance(70))
                    order.insert(pick(order.size() + 1), w);
            if (chance(20))
                order.insert(pick(order.size() + 1), 99);
            burst << zOrder(order);
        } else {
            burst << sync(chance(50));
        }
    }
    return burst;
}

// Minimized from maximized, Qt keeps the maximized state to go back to; a minimized window counts as
// minimized only.
int windowState(const QWidget* w) {
    const Qt::WindowStates states = w->windowState() & ~Qt::WindowActive;
    return int(states & Qt::WindowMinimized ? Qt::WindowMinimized : states);
}

// What the channel and its rails hold, as text.
QString state(MultiWindowSession& s) {
    QStringList lines;
    const auto& table = s.channel()->windows();
    QList<quint32> ids = table.keys();
    std::sort(ids.begin(), ids.end());
    for (quint32 id : ids) {
        const auto& w = table.value(id);
        QList<quint32> children = w.children;
        std::sort(children.begin(), children.end());
        QString line = QString("%1 owner %2 geometry %3,%4 %5x%6 state %7 children")
                           .arg(id)
                           .arg(w.owner)
                           .arg(w.geometry.x())
                           .arg(w.geometry.y())
                           .arg(w.geometry.width())
                           .arg(w.geometry.height())
                           .arg(w.showState);
        for (quint32 c : children)
            line += QString(" %1").arg(c);
        if (RdpWidgetRail* r = s.rail(id)) {
            const auto* parent = qobject_cast<RdpWidget*>(r->parentWidget());
            QStringList icons;
            for (const QSize& size : r->windowIcon().availableSizes())
                icons << QString("%1x%2").arg(size.width()).arg(size.height());
            line += QString(" | title %1 surface %2 at %3,%4 server %5,%6 %7x%8 state %9 parent %10")
                        .arg(r->windowTitle())
                        .arg(r->surfaceId())
                        .arg(r->surfaceOrigin().x())
                        .arg(r->surfaceOrigin().y())
                        .arg(r->serverGeometry().x())
                        .arg(r->serverGeometry().y())
                        .arg(r->serverGeometry().width())
                        .arg(r->serverGeometry().height())
                        .arg(r->serverShowState())
                        .arg(parent ? parent->windowId() : 0);
            // Qt closes a pop-up when another window takes the focus, which the window system's timing
            // decides.
            line += QString(" shown %1 window state %2 modality %3 icons %4")
                        .arg(isPopupWindow(r) ? QString("-") : QString::number(r->isVisible()))
                        .arg(windowState(r))
                        .arg(int(r->windowModality()))
                        .arg(icons.join(' '));
        }
        lines << line;
    }
    QStringList stacking;
    for (quint32 id : s.channel()->stacking())
        stacking << QString::number(id);
    lines << "stacking " + stacking.join(' ');
    // What the server was asked to do with its windows. The active window is left out: the window
    // system's own activations, which follow the server's with a delay, set it too; and so are moves,
    // which tell where a window landed that the burst may never have shown.
    QStringList commands;
    for (const auto& c : s.windows.record().syscommands)
        commands << QString("%1:%2").arg(c.window).arg(c.command);
    lines << "system commands " + commands.join(' ');
    return lines.join('\n');
}

constexpr quint32 MarkerId = 0xFFFFFF01u;

// Everything sent so far has been applied, what the window system made of it has been seen, and what
// the rails told the server of that has reached it.
bool settle(MultiWindowSession& s) {
    if (!s.syncPoint())
        return false;
    // A rail that the window system resized (maximized, say) tells the server and holds the server's
    // state back for a while; the hold ends here as it does when its time is up, until none is left.
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        bool held = false;
        for (quint32 id : s.master->widgetList()->windowIds()) {
            RdpWidgetRail* r = s.rail(id);
            if (r && r->serverStateTimer()->isActive()) {
                held = true;
                r->serverStateTimer()->stop();
                r->syncServerState();
            }
        }
        if (!held)
            break;
    }
    const int markers = s.windows.record().raises.count(MarkerId);
    s.channel()->sendRaise(MarkerId);
    return MultiWindowSession::waitFor([&] { return s.windows.record().raises.count(MarkerId) > markers; },
                                       10000);
}

// Native windows made for the rails of one session.
class NativeWindowCount : public QObject {
public:
    explicit NativeWindowCount(MultiWindowSession& session)
        : s(session) {
        qApp->installEventFilter(this);
    }
    ~NativeWindowCount() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::WinIdChange) {
            auto* rail = qobject_cast<RdpWidgetRail*>(watched);
            if (rail && rail->master() == s.master.get() && rail->internalWinId())
                ++count;
        }
        return false;
    }

private:
    MultiWindowSession& s;
};

// Both sessions start the burst with windows 1, 2 and 3 only, as the server made them one by one.
bool startOver(MultiWindowSession& s) {
    // A desktop sync that sees no window deletes them all.
    for (const Message& m : Burst{sync(true), sync(false)} + threeWindows())
        m.send(s.windows);
    if (!settle(s))
        return false;
    s.windows.clearRecord();
    return true;
}

} // namespace

Q_DECLARE_METATYPE(QList<Burst>)

void TestVnMultiWindowChannel::burstEndsAsOneByOne_data() {
    QTest::addColumn<QList<Burst>>("bursts"); // each after windows 1, 2 and 3, shown one by one
    // Windows made and deleted within a burst: the burst makes fewer native windows than one by one.
    QTest::addColumn<bool>("fewerWindows");
    using U = WindowUpdate;
    QTest::newRow("partial updates")
        << QList<Burst>{{update(1, U().setPosition(60, 70).setSize(90, 90)), update(2, U().setTitle("two")),
                         update(1, U().setTitle("t")), update(1, U().setSurface(3)),
                         update(1, U().setPosition(61, 71)), update(1, U().setOrigin(5, 6)),
                         update(2, U().setPosition(9, 9).setSize(50, 50)), update(1, U().setShowState(0))}}
        << false;
    QTest::newRow("full after partial")
        << QList<Burst>{{update(2, U().setTitle("gone").setSurface(4)),
                         update(2, U().full().setPosition(5, 5).setSize(60, 60)),
                         update(2, U().setOrigin(1, 2))}}
        << false;
    QTest::newRow("partial after full")
        << QList<Burst>{{update(2, U().full().setSurface(4).setTitle("full")), update(2, U().setOrigin(3, 3)),
                         update(2, U().setPosition(7, 8).setSize(70, 80))}}
        << false;
    QTest::newRow("surface then geometry")
        << QList<Burst>{{update(3, U().setSurface(6)), update(3, U().setPosition(100, 110).setSize(30, 40)),
                         update(3, U().setTitle("x")), update(3, U().setPosition(120, 130).setSize(30, 40))}}
        << false;
    QTest::newRow("owners") << QList<Burst>{{update(3, U().setOwner(1)), update(3, U().setOwner(2)),
                                             update(2, U().setOwner(3)), update(1, U().setOwner(3)),
                                             update(3, U().setOwner(0)), update(1, U().setOwner(3))}}
                            << false;
    QTest::newRow("created, deleted, created")
        << QList<Burst>{{update(7, U::created(10, 10, 50, 50).setTitle("seven")),
                         update(7, U().setTitle("7")), raised(7), activated(7), deleted(7),
                         update(7, U::created(20, 20, 60, 60).setTitle("again")), deleted(7),
                         update(7, U::created(30, 30, 70, 70)),
                         update(8, U::created(5, 5, 40, 40).setOwner(7)), deleted(8),
                         update(9, U::created(6, 6, 40, 40)), update(9, U().setOwner(7)), deleted(7)}}
        << true;
    QTest::newRow("deleted with its child")
        << QList<Burst>{{update(2, U().setOwner(1)), update(1, U().setTitle("one")), deleted(1),
                         update(2, U().setOwner(1)), update(1, U::created(15, 15, 30, 30)),
                         update(2, U().setTitle("two"))}}
        << false;
    QTest::newRow("unknown windows") << QList<Burst>{{update(40, U().setTitle("none")), raised(41),
                                                      activated(42), deleted(43),
                                                      update(44, U::created(-1, -1, 10, 10)),
                                                      update(3, U().setOwner(44))}}
                                     << false;
    QTest::newRow("desktop sync") << QList<Burst>{{sync(true), update(1, U().setTitle("seen")),
                                                   update(5, U::created(1, 1, 20, 20)), sync(false),
                                                   update(2, U::created(3, 3, 30, 30)), sync(true),
                                                   sync(true), update(2, U().setTitle("two")), sync(false),
                                                   sync(false)}}
                                  << true;
    QTest::newRow("stacking") << QList<Burst>{{zOrder({1, 2, 3}), raised(1), zOrder({3, 2, 1, 9, 2}),
                                               raised(2), activated(3), activated(1), zOrder({2, 3, 1}),
                                               raised(3), deleted(2), zOrder({1, 3}), activated(3)}}
                              << false;
    QTest::newRow("show states")
        << QList<Burst>{{update(1, U().setShowState(2)), update(1, U().setShowState(0)),
                         update(2, U().setShowState(1)), update(2, U().setShowState(2)),
                         update(3, U().setShowState(4)), update(3, U().setShowState(0))}}
        << false;
    // Hundreds of bursts from a seeded generator: the same ones on every run.
    for (quint32 seed = 1; seed <= 10; ++seed) {
        QRandomGenerator random(seed);
        QList<Burst> bursts;
        for (int i = 0; i < 30; ++i)
            bursts << randomBurst(random);
        QTest::addRow("random bursts, seed %u", seed) << bursts << true;
    }
}

// Messages that reach the channel together, before the GUI thread gets to any of them, end as the same
// messages do one by one, each applied before the next is sent, in a session of its own.
void TestVnMultiWindowChannel::burstEndsAsOneByOne() {
    QFETCH(QList<Burst>, bursts);
    QFETCH(bool, fewerWindows);
    MultiWindowSession oneByOne;
    MultiWindowSession together;
    QVERIFY(oneByOne.start());
    QVERIFY(together.start());
    oneByOne.watchRaises();
    together.watchRaises();
    NativeWindowCount windowsOneByOne(oneByOne);
    NativeWindowCount windowsTogether(together);
    int messages = 0;
    for (int b = 0; b < bursts.size(); ++b) {
        const Burst& burst = bursts.at(b);
        QStringList texts;
        for (const Message& m : burst)
            texts << m.text;
        const QString told =
            QString("burst %1 of %2:\n  %3\n").arg(b + 1).arg(bursts.size()).arg(texts.join("\n  "));

        QVERIFY(startOver(oneByOne));
        for (const Message& m : burst) {
            m.send(oneByOne.windows);
            QVERIFY(oneByOne.syncPoint());
        }
        QVERIFY(settle(oneByOne));

        QVERIFY(startOver(together));
        // Every message of the burst reaches the network thread while the GUI thread takes none.
        QAtomicInt arrived = 0;
        const auto count = [&arrived] { ++arrived; };
        VnMultiWindowChannel* c = together.channel();
        const QList<QMetaObject::Connection> counting{
            connect(c, &VnMultiWindowChannel::updateWindow, c, count, Qt::DirectConnection),
            connect(c, &VnMultiWindowChannel::deleteWindow, c, count, Qt::DirectConnection),
            connect(c, &VnMultiWindowChannel::raiseWindow, c, count, Qt::DirectConnection),
            connect(c, &VnMultiWindowChannel::activateWindow, c, count, Qt::DirectConnection),
            connect(c, &VnMultiWindowChannel::zOrder, c, count, Qt::DirectConnection),
            connect(c, &VnMultiWindowChannel::desktopSync, c, count, Qt::DirectConnection)};
        for (const Message& m : burst)
            m.send(together.windows);
        QDeadlineTimer deadline(10000);
        while (arrived < burst.size() && !deadline.hasExpired())
            QThread::msleep(1);
        for (const auto& connection : counting)
            disconnect(connection);
        QVERIFY2(arrived >= burst.size(), qPrintable(told));
        QVERIFY(settle(together));
        messages += burst.size();

        const QString expected = state(oneByOne);
        const QString actual = state(together);
        if (actual != expected) {
            // In full: a failure's own message is cut short.
            qInfo().noquote() << told + "-- together:\n" + actual + "\n-- one by one:\n" + expected;
            QFAIL("the burst ends otherwise than the same messages one by one");
        }
    }
    qDebug("%d messages in %d bursts; native windows made: %d one by one, %d in bursts", messages,
           int(bursts.size()), windowsOneByOne.count, windowsTogether.count);
    // The bursts were carried out as bursts, not one message at a time.
    if (fewerWindows)
        QVERIFY2(windowsTogether.count < windowsOneByOne.count,
                 qPrintable(QString("%1 native windows in bursts, %2 one by one")
                                .arg(windowsTogether.count)
                                .arg(windowsOneByOne.count)));
}

QTEST_MAIN(TestVnMultiWindowChannel)
#include "tst_vnmultiwindowchannel.moc"
