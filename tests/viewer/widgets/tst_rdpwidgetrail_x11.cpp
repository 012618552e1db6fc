// Rail windows on a private X server with a window manager: moves made through the window manager reach
// the server, the server's moves and stacking order reach the real windows, and owned windows are kept
// above their owner.
#include "MultiWindowSession.h"

#include "platform/viewer/ViewerPlatform.h"
#include "viewer/widgets/RdpMapping.h"

#include "X11WindowManager.h"
#include "XvfbServer.h"

#include <QAbstractNativeEventFilter>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDialog>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QResizeEvent>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

using DisplaySim::WindowUpdate;

namespace {

// A bound for waits on the X server, the window manager and the session that holds on a machine at
// load 30; a passing run never waits that long.
constexpr int settleMs = 30000;

// The window manager's client list, top to bottom.
QList<quint64> stackingOrder() {
    QList<quint64> order;
    for (ViewerPlatform::NativeWindow w : ViewerPlatform::instance()->topLevelWindows())
        order << quint64(w);
    return order;
}

quint64 handleOf(QWidget* widget) {
    return widget && widget->windowHandle() ? ViewerPlatform::instance()->nativeHandle(widget->windowHandle())
                                            : 0;
}

bool above(quint64 upper, quint64 lower) {
    const QList<quint64> order = stackingOrder();
    const int u = order.indexOf(upper);
    const int l = order.indexOf(lower);
    return u >= 0 && l >= 0 && u < l;
}

// Another program restacks `window` through the window manager, as a pager does: directly below
// `sibling`, or on top when there is none. Nothing is activated.
bool restackFromOutside(quint64 window, quint64 sibling) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XWindowChanges changes{};
    unsigned int mask = CWStackMode;
    changes.stack_mode = sibling ? Below : Above;
    if (sibling) {
        changes.sibling = Window(sibling);
        mask |= CWSibling;
    }
    const Status sent = XReconfigureWMWindow(display, Window(window), DefaultScreen(display), mask, &changes);
    XSync(display, False);
    XCloseDisplay(display);
    return sent != 0;
}

// Runs a tool as another program would, while the session goes on reading its events.
bool runAlongside(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(settleMs))
        return false;
    return QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, settleMs) &&
           process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Everything the session sent so far has reached the server once a raise of a window that does not
// exist, sent after it, has.
constexpr quint32 arrivalMarker = 0xFFFFFF01u;

bool reportsArrived(MultiWindowSession& s) {
    const int before = s.windows.record().raises.count(arrivalMarker);
    s.channel()->sendRaise(arrivalMarker);
    return QTest::qWaitFor([&s, before] { return s.windows.record().raises.count(arrivalMarker) > before; }, settleMs);
}

// The raises the session reported itself, without the markers of reportsArrived.
QList<quint32> raisesReported(MultiWindowSession& s, int from) {
    QList<quint32> raises = s.windows.record().raises.mid(from);
    raises.removeAll(arrivalMarker);
    return raises;
}

// One request of another program to the window manager: raise, lower or put directly below another
// window. Nothing is activated.
struct OutsideRestack {
    enum Kind { Raise, Lower, PutBelow } kind;
    quint32 rail;
    quint32 sibling = 0;
};

// "raise 3, lower 1, 2 below 3": requests naming rails by window id.
QList<OutsideRestack> parseRestacks(const QString& text) {
    QList<OutsideRestack> requests;
    for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList words = item.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() == 2 && words[0] == QLatin1String("raise"))
            requests << OutsideRestack{OutsideRestack::Raise, words[1].toUInt()};
        else if (words.size() == 2 && words[0] == QLatin1String("lower"))
            requests << OutsideRestack{OutsideRestack::Lower, words[1].toUInt()};
        else if (words.size() == 3 && words[1] == QLatin1String("below"))
            requests << OutsideRestack{OutsideRestack::PutBelow, words[0].toUInt(), words[2].toUInt()};
    }
    return requests;
}

// Sends the requests back to back on one connection, as a pager moving several windows does.
bool restackFromOutside(const QList<OutsideRestack>& requests, const QHash<quint32, quint64>& handles) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool sent = true;
    for (const OutsideRestack& r : requests) {
        XWindowChanges changes{};
        unsigned int mask = CWStackMode;
        changes.stack_mode = r.kind == OutsideRestack::Raise ? Above : Below;
        if (r.kind == OutsideRestack::PutBelow) {
            changes.sibling = Window(handles.value(r.sibling));
            mask |= CWSibling;
        }
        sent = XReconfigureWMWindow(display, Window(handles.value(r.rail)), DefaultScreen(display), mask,
                                    &changes) != 0 &&
               sent;
        XFlush(display);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

// The session's rails as they lie, top to bottom, by window id.
QList<quint32> localOrder(const QHash<quint32, quint64>& handles) {
    QList<quint32> order;
    for (quint64 w : stackingOrder()) {
        const quint32 id = handles.key(w, 0);
        if (id)
            order << id;
    }
    return order;
}

// The order the server has after `order` (top to bottom) and the raises and restacks it was sent from
// report `from` on.
QList<quint32> serverOrder(MultiWindowSession& s, QList<quint32> order, int from) {
    for (const auto& r : s.windows.record().stacking.mid(from)) {
        if (!order.contains(r.window) || (r.sibling && !order.contains(r.sibling)))
            continue;
        order.removeAll(r.window);
        order.insert(r.sibling ? order.indexOf(r.sibling) + 1 : 0, r.window);
    }
    return order;
}

// The window manager places and activates new windows in its own time, the last one shown on top, and
// the session tells the server where they came to lie. Once `lastShown` is active and the server has been
// told the order the rails lie in, nothing from their showing is still to come.
bool railsSettled(MultiWindowSession& s, quint32 lastShown) {
    QHash<quint32, quint64> handles;
    for (quint32 id : s.master->widgetList()->windowIds())
        handles.insert(id, handleOf(s.rail(id)));
    const auto told = [&] {
        const QList<quint32> local = localOrder(handles);
        QList<quint32> known;
        for (quint32 id : s.channel()->stacking())
            if (local.contains(id))
                known << id;
        return local.size() == handles.size() && known == local;
    };
    return QTest::qWaitFor([&] { return s.rail(lastShown)->isActiveWindow() && told(); }, settleMs) &&
           reportsArrived(s);
}

// Three rails side by side, each shown and settled, with their native windows in creation order.
bool showThreeRails(MultiWindowSession& s, quint64& a, quint64& b, quint64& c) {
    for (quint32 id : {1u, 2u, 3u})
        if (!s.update(id, WindowUpdate::created(qint16(50 + 60 * id), 100, 200, 150)) ||
            !QTest::qWaitForWindowExposed(s.rail(id), settleMs))
            return false;
    a = handleOf(s.rail(1));
    b = handleOf(s.rail(2));
    c = handleOf(s.rail(3));
    return railsSettled(s, 3);
}

// Two rails side by side, shown in order and settled: 2 on top.
bool showTwoRails(MultiWindowSession& s, quint64& a, quint64& b) {
    for (quint32 id : {1u, 2u})
        if (!s.update(id, WindowUpdate::created(qint16(100 * id), 100, 200, 150)) ||
            !QTest::qWaitForWindowExposed(s.rail(id), settleMs))
            return false;
    a = handleOf(s.rail(1));
    b = handleOf(s.rail(2));
    return railsSettled(s, 2);
}

quint64 transientFor(quint64 window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    Window owner = 0;
    if (!XGetTransientForHint(display, Window(window), &owner))
        owner = 0;
    XCloseDisplay(display);
    return owner;
}

// The window manager's frame of `window`: the child of the root that holds it.
quint64 frameOf(quint64 window) {
    X11Probe::Connection c;
    Window current = Window(window);
    for (int depth = 0; c.display && current && depth < 32; ++depth) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(c.display, current, &root, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        if (parent == root)
            return current;
        current = parent;
    }
    return 0;
}

// Waits for another program's doing while this one's event loop stands still.
template <typename Condition>
bool waitOutsideEventLoop(Condition condition) {
    QDeadlineTimer deadline(settleMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// Runs `act` once, after the first configure event of `frame` has been read, and before anything that
// reading queued (filters installed last see events first, and `act` is queued before the session's
// reading runs).
class ConfigureWatch : public QAbstractNativeEventFilter {
public:
    ConfigureWatch(quint64 frame, std::function<void()> act)
        : m_frame(frame)
        , m_act(std::move(act)) {
        if (m_frame)
            QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~ConfigureWatch() override {
        if (m_frame)
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (!seen && type == "xcb_generic_event_t" && event->response_type == XCB_CONFIGURE_NOTIFY &&
            reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window == m_frame) {
            seen = true;
            QMetaObject::invokeMethod(QCoreApplication::instance(), m_act, Qt::QueuedConnection);
        }
        return false;
    }
    bool seen = false;

private:
    const quint64 m_frame;
    const std::function<void()> m_act;
};

class ResizeWatch : public QObject {
public:
    QSize largest;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && qobject_cast<RdpWidgetRail*>(watched))
            largest = largest.expandedTo(static_cast<QResizeEvent*>(event)->size());
        return false;
    }
};

} // namespace

class TestRdpWidgetRailX11 : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QLoggingCategory::setFilterRules(QStringLiteral("velnor.*.debug=false"));
        xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (xdotool.isEmpty())
            QFAIL("xdotool is not installed; the set-up installs it");
        // A small window manager that honours restacking below a given sibling.
        const QString failure = windowManager.start();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void cleanupTestCase() { windowManager.stop(); }

    void windowManagerMovesReachTheServer() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        QVERIFY(s.update(5, WindowUpdate::created(100, 120, 300, 200).setTitle("moved")));
        RdpWidgetRail* r = s.rail(5);
        QVERIFY(r);
        QVERIFY(QTest::qWaitForWindowExposed(r, settleMs));
        QTRY_COMPARE_WITH_TIMEOUT(r->geometry().topLeft(), QPoint(100, 120), settleMs);
        s.windows.clearRecord();

        // Moved by another program, through the window manager.
        QVERIFY(QProcess::execute(xdotool, {QStringLiteral("windowmove"), QString::number(handleOf(r)),
                                            QStringLiteral("400"), QStringLiteral("300")}) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(r->geometry().topLeft() != QPoint(100, 120), settleMs);
        const QRect landed = mapRectToServer(r->geometry(), true, 1.0);
        QTRY_VERIFY_WITH_TIMEOUT(
            !s.windows.record().moves.isEmpty() && s.windows.record().moves.last().rect == landed, settleMs);
        QCOMPARE(s.windows.record().moves.last().window, 5u);
        QCOMPARE(landed.size(), QSize(300, 200));
    }

    void serverMovesTheWindow() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        QVERIFY(s.update(5, WindowUpdate::created(100, 120, 300, 200)));
        RdpWidgetRail* r = s.rail(5);
        QVERIFY(QTest::qWaitForWindowExposed(r, settleMs));
        QVERIFY(s.update(5, WindowUpdate().setPosition(250, 260).setSize(320, 180)));
        QTRY_COMPARE_WITH_TIMEOUT(r->geometry(), QRect(250, 260, 320, 180), settleMs);
    }

    void serverStackingOrderReachesTheWindows() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        quint64 a = 0, b = 0, c = 0;
        QVERIFY(showThreeRails(s, a, b, c));
        QVERIFY(stackingOrder().contains(a) && stackingOrder().contains(b) && stackingOrder().contains(c));
        const int raisesBefore = s.windows.record().raises.size();
        const int restacksBefore = s.windows.record().restacks.size();

        s.windows.sendZOrder({3, 2, 1}); // bottom to top: 1 on top
        QVERIFY(s.syncPoint());
        QTRY_VERIFY_WITH_TIMEOUT(above(a, b) && above(b, c), settleMs);

        s.windows.sendZOrder({1, 2, 3});
        QVERIFY(s.syncPoint());
        QTRY_VERIFY_WITH_TIMEOUT(above(c, b) && above(b, a), settleMs);
        QCOMPARE(s.channel()->stacking(), (QList<quint32>{3, 2, 1}));

        s.windows.sendRaise(1);
        QTRY_VERIFY_WITH_TIMEOUT(above(a, c), settleMs);

        // None of the server's own moves came back: a local raise after them is the first report.
        QVERIFY(runAlongside(xdotool, {QStringLiteral("windowraise"), QString::number(b)}));
        QTRY_VERIFY_WITH_TIMEOUT(above(b, a), settleMs);
        QTRY_VERIFY_WITH_TIMEOUT(s.windows.record().raises.size() > raisesBefore, settleMs);
        QVERIFY(reportsArrived(s)); // a late echo would be in by now
        QCOMPARE(raisesReported(s, raisesBefore), QList<quint32>{2});
        QCOMPARE(s.windows.record().restacks.size(), restacksBefore);
    }

    void activatingARailTellsTheServer() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        QVERIFY(s.update(1, WindowUpdate::created(100, 100, 200, 150)));
        QVERIFY(s.update(2, WindowUpdate::created(500, 100, 200, 150)));
        QVERIFY(QTest::qWaitForWindowExposed(s.rail(1), settleMs));
        QVERIFY(QTest::qWaitForWindowExposed(s.rail(2), settleMs));
        QVERIFY(railsSettled(s, 2));
        s.windows.clearRecord();
        QVERIFY(QProcess::execute(
                    xdotool, {QStringLiteral("windowactivate"), QString::number(handleOf(s.rail(1)))}) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(s.windows.record().activations.contains(1u), settleMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            s.windows.record().raises.contains(1u) || !s.windows.record().restacks.isEmpty(), settleMs);
        QCOMPARE(s.channel()->activeWindow(), 1u);
    }

    // Windows restacked by the user or another program, without being activated, tell the server where
    // they now lie: once per change, and only the window that moved.
    void restackedWithoutActivation() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        quint64 a = 0, b = 0, c = 0;
        QVERIFY(showThreeRails(s, a, b, c));
        s.windows.sendZOrder({1, 2, 3}); // 3 on top
        QVERIFY(s.syncPoint());
        QTRY_VERIFY_WITH_TIMEOUT(above(c, b) && above(b, a), settleMs);
        QVERIFY(reportsArrived(s));
        const int raisesBefore = s.windows.record().raises.size();
        const int restacksBefore = s.windows.record().restacks.size();
        const int activationsBefore = s.windows.record().activations.size();
        const auto restacks = [&] {
            QStringList seen;
            for (const auto& r : s.windows.record().restacks.mid(restacksBefore))
                seen << QStringLiteral("%1 below %2").arg(r.window).arg(r.sibling);
            return seen;
        };

        // Raised by a tool, as a user would.
        QVERIFY(runAlongside(xdotool, {QStringLiteral("windowraise"), QString::number(a)}));
        QTRY_VERIFY_WITH_TIMEOUT(above(a, c), settleMs);
        QTRY_COMPARE_WITH_TIMEOUT(s.windows.record().raises.mid(raisesBefore), QList<quint32>{1}, settleMs);

        // Put below another rail by another program.
        QVERIFY(restackFromOutside(a, b));
        QTRY_VERIFY_WITH_TIMEOUT(above(b, a), settleMs);
        QTRY_COMPARE_WITH_TIMEOUT(restacks(), QStringList{"1 below 2"}, settleMs);
        QVERIFY(restackFromOutside(c, a));
        QTRY_VERIFY_WITH_TIMEOUT(above(a, c), settleMs);
        QTRY_COMPARE_WITH_TIMEOUT(restacks(), (QStringList{"1 below 2", "3 below 1"}), settleMs);

        // Raised by another program; the reports above were not repeated meanwhile.
        QVERIFY(restackFromOutside(c, 0));
        QTRY_VERIFY_WITH_TIMEOUT(above(c, b), settleMs);
        QTRY_COMPARE_WITH_TIMEOUT(s.windows.record().raises.mid(raisesBefore), (QList<quint32>{1, 3}), settleMs);
        QVERIFY(reportsArrived(s)); // a late repeat would be in by now
        QCOMPARE(raisesReported(s, raisesBefore), (QList<quint32>{1, 3}));
        QCOMPARE(restacks(), (QStringList{"1 below 2", "3 below 1"}));
        QCOMPARE(s.windows.record().activations.size(), activationsBefore);
    }

    // A window of another program between two rails is not the server's: a rail put below it goes below
    // the rail above that window. The other program may act as the server's order lands, before the
    // session has read the window system's word on that order: the window lies elsewhere by the time
    // that word is read, and is told as it lies.
    void restackedBelowAnotherProgramsWindow_data() {
        QTest::addColumn<bool>("asTheOrderLands");
        QTest::newRow("after the server's order") << false;
        QTest::newRow("as the server's order lands") << true;
    }

    void restackedBelowAnotherProgramsWindow() {
        QFETCH(bool, asTheOrderLands);
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        quint64 a = 0, b = 0;
        QVERIFY(showTwoRails(s, a, b));
        // Closing the connection takes the window with it.
        const std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(nullptr), XCloseDisplay);
        Display* other = connection.get();
        QVERIFY(other);
        const Window foreign =
            XCreateSimpleWindow(other, DefaultRootWindow(other), 300, 300, 100, 100, 0, 0, 0);
        XMapWindow(other, foreign);
        XSync(other, False);
        QTRY_VERIFY_WITH_TIMEOUT(stackingOrder().contains(quint64(foreign)), settleMs);
        QVERIFY(QTest::qWaitFor([&] { return frameOf(a) != 0; }, settleMs));

        // Another program puts the other window below b, then a below that window.
        bool outsideMovesDone = false;
        const auto moveFromOutside = [&] {
            outsideMovesDone = restackFromOutside(quint64(foreign), b) &&
                               waitOutsideEventLoop([&] { return above(b, quint64(foreign)); }) &&
                               restackFromOutside(a, quint64(foreign)) &&
                               waitOutsideEventLoop([&] { return above(quint64(foreign), a); });
        };
        // Either as the window system's word that a moved for the server's order comes in, or once the
        // session has told the server all it had to tell.
        ConfigureWatch landing(asTheOrderLands ? frameOf(a) : 0, moveFromOutside);
        int restacksBefore = s.windows.record().restacks.size();
        int raisesBefore = s.windows.record().raises.size();
        s.windows.sendZOrder({2, 1}); // 1 on top
        QVERIFY(s.syncPoint());
        if (asTheOrderLands) {
            QTRY_VERIFY_WITH_TIMEOUT(landing.seen, settleMs);
            QVERIFY(outsideMovesDone);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(above(a, b), settleMs);
            QVERIFY(reportsArrived(s));
            restacksBefore = s.windows.record().restacks.size();
            raisesBefore = s.windows.record().raises.size();
            moveFromOutside();
            QVERIFY(outsideMovesDone);
        }

        QTRY_COMPARE_WITH_TIMEOUT(s.windows.record().restacks.size(), restacksBefore + 1, settleMs);
        QVERIFY(reportsArrived(s)); // a late repeat would be in by now
        QCOMPARE(s.windows.record().restacks.size(), restacksBefore + 1);
        QCOMPARE(s.windows.record().restacks.last().window, 1u);
        QCOMPARE(s.windows.record().restacks.last().sibling, 2u);
        QCOMPARE(raisesReported(s, raisesBefore), QList<quint32>{});
        QVERIFY(above(b, quint64(foreign)) && above(quint64(foreign), a));
    }

    // Another program raises a rail just as the server's order put another one above it, before the
    // session has read the window system's word on that order: the rail that moved is told, not the one
    // the server placed.
    void railRaisedAsTheServersOrderLands() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        quint64 a = 0, b = 0;
        QVERIFY(showTwoRails(s, a, b));
        QVERIFY(above(b, a));
        QVERIFY(QTest::qWaitFor([&] { return frameOf(a) != 0; }, settleMs));
        bool raised = false;
        ConfigureWatch landing(frameOf(a), [&] {
            raised = restackFromOutside(b, 0) && waitOutsideEventLoop([&] { return above(b, a); });
        });
        const int restacksBefore = s.windows.record().restacks.size();
        const int raisesBefore = s.windows.record().raises.size();

        s.windows.sendZOrder({2, 1}); // 1 on top
        QVERIFY(s.syncPoint());
        QTRY_VERIFY_WITH_TIMEOUT(landing.seen, settleMs);
        QVERIFY(raised);
        QTRY_COMPARE_WITH_TIMEOUT(raisesReported(s, raisesBefore), QList<quint32>{2}, settleMs);
        QVERIFY(reportsArrived(s)); // a late report would be in by now
        QCOMPARE(raisesReported(s, raisesBefore), QList<quint32>{2});
        QCOMPARE(s.windows.record().restacks.size(), restacksBefore);
        QVERIFY(above(b, a));
    }

    // Rails moved by another program a few milliseconds apart, none activated: the server ends up with the
    // order the windows have, whatever it had the moved windows next to before.
    void restackedTogether_data() {
        QTest::addColumn<QString>("requests");
        QTest::addColumn<QList<quint32>>("expected"); // top to bottom, from 1, 2, 3
        QTest::newRow("raised together") << "raise 3, raise 2" << QList<quint32>{2, 3, 1};
        QTest::newRow("lowered together") << "lower 2, lower 1" << QList<quint32>{3, 2, 1};
        QTest::newRow("three rotated") << "raise 1, raise 3, raise 2" << QList<quint32>{2, 3, 1};
        QTest::newRow("put below together") << "1 below 3, 2 below 1" << QList<quint32>{3, 1, 2};
    }

    void restackedTogether() {
        QFETCH(QString, requests);
        QFETCH(QList<quint32>, expected);
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        quint64 a = 0, b = 0, c = 0;
        QVERIFY(showThreeRails(s, a, b, c));
        const QHash<quint32, quint64> handles{{1, a}, {2, b}, {3, c}};
        const int from = s.windows.record().stacking.size();
        s.windows.sendZOrder({3, 2, 1}); // 1 on top
        QVERIFY(s.syncPoint());
        const QList<quint32> start{1, 2, 3};
        QTRY_COMPARE_WITH_TIMEOUT(localOrder(handles), start, settleMs);
        QVERIFY(reportsArrived(s));
        QCOMPARE(serverOrder(s, start, from), start);
        const int activationsBefore = s.windows.record().activations.size();

        QVERIFY(restackFromOutside(parseRestacks(requests), handles));
        QTRY_COMPARE_WITH_TIMEOUT(localOrder(handles), expected, settleMs);
        QTRY_COMPARE_WITH_TIMEOUT(serverOrder(s, start, from), expected, settleMs);
        // A late report would be in by now, and must not have taken anything back.
        QTest::qWait(RdpWidgetRail::RestackWaitMs);
        QVERIFY(reportsArrived(s));
        QCOMPARE(serverOrder(s, start, from), expected);
        QCOMPARE(localOrder(handles), expected);
        QCOMPARE(s.windows.record().activations.size(), activationsBefore);

        // The server answers with its whole order, which is the windows' own: nothing comes back.
        const int reports = s.windows.record().stacking.size();
        QList<quint32> bottomToTop = expected;
        std::reverse(bottomToTop.begin(), bottomToTop.end());
        s.windows.sendZOrder(bottomToTop);
        QVERIFY(s.syncPoint());
        QTest::qWait(RdpWidgetRail::RestackWaitMs);
        QVERIFY(reportsArrived(s));
        QCOMPARE(s.windows.record().stacking.size(), reports + 1); // the marker of reportsArrived only
        QCOMPARE(localOrder(handles), expected);
    }

    // The window manager keeps an owned window above its owner whatever the server's order says. Once the
    // hold after that order ends, the server is told the order the windows really have, once.
    void refusedOrderIsToldAfterTheHold() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        QVERIFY(s.update(1, WindowUpdate::created(100, 100, 400, 300).setTitle("owner")));
        QVERIFY(s.update(2, WindowUpdate::created(150, 150, 200, 100).setOwner(1).setTitle("owned")));
        QVERIFY(QTest::qWaitForWindowExposed(s.rail(1), settleMs));
        QVERIFY(QTest::qWaitForWindowExposed(s.rail(2), settleMs));
        const QHash<quint32, quint64> handles{{1, handleOf(s.rail(1))}, {2, handleOf(s.rail(2))}};
        QTRY_COMPARE_WITH_TIMEOUT(transientFor(handles[2]), handles[1], settleMs);
        QTRY_COMPARE_WITH_TIMEOUT(localOrder(handles), (QList<quint32>{2, 1}), settleMs);
        QVERIFY(railsSettled(s, 2));
        const int from = s.windows.record().stacking.size();

        s.windows.sendZOrder({2, 1}); // the owner on top
        QVERIFY(s.syncPoint());
        QTRY_COMPARE_WITH_TIMEOUT(serverOrder(s, {1, 2}, from), (QList<quint32>{2, 1}), settleMs);
        QCOMPARE(localOrder(handles), (QList<quint32>{2, 1}));
        QTest::qWait(RdpWidgetRail::RestackWaitMs);
        QVERIFY(reportsArrived(s));
        QCOMPARE(s.windows.record().stacking.size(), from + 2); // the report, and the marker of reportsArrived
        QCOMPARE(serverOrder(s, {1, 2}, from), (QList<quint32>{2, 1}));
    }

    // A server that answers the report of the refused order with its order again is not told the same
    // again: the window manager refuses it again and nothing changed. Once the server has sent another
    // order meanwhile, the refused one is told again, once.
    void refusedOrderIsToldOnce() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        QVERIFY(s.update(1, WindowUpdate::created(100, 100, 400, 300).setTitle("owner")));
        QVERIFY(s.update(2, WindowUpdate::created(150, 150, 200, 100).setOwner(1).setTitle("owned")));
        QVERIFY(QTest::qWaitForWindowExposed(s.rail(1), settleMs));
        QVERIFY(QTest::qWaitForWindowExposed(s.rail(2), settleMs));
        const QHash<quint32, quint64> handles{{1, handleOf(s.rail(1))}, {2, handleOf(s.rail(2))}};
        QTRY_COMPARE_WITH_TIMEOUT(transientFor(handles[2]), handles[1], settleMs);
        QTRY_COMPARE_WITH_TIMEOUT(localOrder(handles), (QList<quint32>{2, 1}), settleMs);
        QVERIFY(railsSettled(s, 2));
        s.windows.setInsistOnOrder(true);
        const auto reported = [&s](int from) {
            int reports = 0;
            for (const auto& r : s.windows.record().stacking.mid(from))
                reports += r.window != arrivalMarker;
            return reports;
        };

        for (const char* round : {"first", "after another order"}) {
            const int from = s.windows.record().stacking.size();
            const int orders = s.windows.ordersSent();
            s.windows.sendZOrder({2, 1}); // the owner on top: refused
            QVERIFY(s.syncPoint());
            QTRY_VERIFY2_WITH_TIMEOUT(reported(from) == 1, round, settleMs);
            // Answered with the same order, refused again: a repeat would be in after a few holds.
            QTest::qWait(3 * RdpWidgetRail::RestackWaitMs + 500);
            QVERIFY(reportsArrived(s));
            QVERIFY2(reported(from) == 1, qPrintable(QStringLiteral("%1: %2 reports").arg(round).arg(reported(from))));
            QCOMPARE(s.windows.ordersSent(), orders + 2);
            QCOMPARE(localOrder(handles), (QList<quint32>{2, 1}));

            // An order the window manager carries out: nothing to tell.
            const int before = s.windows.record().stacking.size();
            s.windows.sendZOrder({1, 2});
            QVERIFY(s.syncPoint());
            QTest::qWait(RdpWidgetRail::RestackWaitMs + 500);
            QVERIFY(reportsArrived(s));
            QCOMPARE(reported(before), 0);
        }
    }

    void ownedWindowStaysAboveItsOwner() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        QVERIFY(s.update(1, WindowUpdate::created(100, 100, 400, 300).setTitle("owner")));
        QVERIFY(s.update(2, WindowUpdate::created(150, 150, 200, 100).setOwner(1).setTitle("owned")));
        QVERIFY(QTest::qWaitForWindowExposed(s.rail(2), settleMs));
        const quint64 owner = handleOf(s.rail(1));
        const quint64 owned = handleOf(s.rail(2));
        QTRY_COMPARE_WITH_TIMEOUT(transientFor(owned), owner, settleMs);
        QVERIFY(railsSettled(s, 2));

        QVERIFY(QProcess::execute(xdotool, {QStringLiteral("windowactivate"), QString::number(owner)}) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(s.rail(1)->isActiveWindow(), settleMs);
        QTRY_VERIFY_WITH_TIMEOUT(above(owned, owner), settleMs);
    }

    // Owner ids that close a circle are refused for normal windows too, whose owners are transient
    // parents: a modal window or an application-modal box shown after the circle must not hang.
    void ownerCircleThenModalWindow() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        QVERIFY(s.update(1, WindowUpdate::created(100, 100, 300, 200).setTitle("one")));
        QVERIFY(s.update(2, WindowUpdate::created(150, 150, 200, 150).setOwner(1).setTitle("two")));
        QVERIFY(s.update(1, WindowUpdate().setOwner(2)));
        QVERIFY(s.update(3, WindowUpdate::created(200, 200, 150, 100).setOwner(1).modal().setTitle("three")));
        QVERIFY(QTest::qWaitForWindowExposed(s.rail(3), settleMs));
        QCOMPARE(s.channel()->windows().value(1).owner, 0u);
        QCOMPARE(s.rail(3)->windowModality(), Qt::WindowModal);

        QDialog box;
        box.setWindowModality(Qt::ApplicationModal);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box, settleMs));
        box.close();
        QVERIFY(s.syncPoint());
    }

    // A title or icons beyond what one X request holds would break the connection to the X server.
    void titlesAndIconsThatXHolds() {
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        QVERIFY(s.update(1, WindowUpdate::created(100, 100, 300, 200)));
        RdpWidgetRail* r = s.rail(1);
        QVERIFY(QTest::qWaitForWindowExposed(r, settleMs));

        QVERIFY(s.update(1, WindowUpdate().setTitle(QString(20 * 1000 * 1000, QLatin1Char('t')))));
        QCOMPARE(r->windowTitle(), QString(VnMultiWindowChannel::MaxTitleLength, QLatin1Char('t')));

        QImage image(1000, 1000, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        QVERIFY(s.update(1, WindowUpdate().setIcons({png, png, png, png, png})));
        qint64 bytes = 0;
        for (const QSize& size : r->windowIcon().availableSizes())
            bytes += qint64(size.width()) * size.height() * 4;
        QVERIFY(bytes > 0);
        QVERIFY2(bytes <= VnMultiWindowChannel::MaxIconBytes, qPrintable(QString::number(bytes)));

        // The X connection still answers.
        QVERIFY(s.update(2, WindowUpdate::created(300, 300, 100, 100).setTitle("after")));
        QVERIFY(QTest::qWaitForWindowExposed(s.rail(2), settleMs));
    }

    void railSizeWithinTheDesktop_data() {
        QTest::addColumn<double>("factor");
        QTest::addColumn<int>("side");
        QTest::newRow("30000 at 1x") << 1.0 << 30000;
        QTest::newRow("40000 at 1x") << 1.0 << 40000;
        QTest::newRow("65535 zoomed out") << 2.0 << 65535;
        QTest::newRow("3000 zoomed in") << 0.5 << 3000;
    }

    void railSizeWithinTheDesktop() {
        QFETCH(double, factor);
        QFETCH(int, side);
        MultiWindowSession s;
        QVERIFY(s.start());
        s.watchRaises();
        s.master->setScalingFactor(factor);
        // Every size the rail takes, also those the window manager corrects later.
        ResizeWatch watch;
        qApp->installEventFilter(&watch);
        QVERIFY(s.update(1, WindowUpdate::created(10, 10, quint16(side), quint16(side))));
        RdpWidgetRail* r = s.rail(1);
        QVERIFY(r);
        QVERIFY(QTest::qWaitForWindowExposed(r, settleMs));
        // A later report of the same size is held to the desktop as well.
        QVERIFY(s.update(1, WindowUpdate().setPosition(20, 20).setSize(quint16(side), quint16(side - 1))));
        r->repaint();
        QVERIFY(s.syncPoint());
        qApp->removeEventFilter(&watch);
        const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
        QVERIFY(watch.largest.isValid());
        QVERIFY2(watch.largest.width() <= desktop.width() && watch.largest.height() <= desktop.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(watch.largest.width()).arg(watch.largest.height())));
    }

private:
    IceWm windowManager;
    QString xdotool;
};

int main(int argc, char** argv) {
    return runTestUnderXvfb<TestRdpWidgetRailX11>(argc, argv);
}

#include "tst_rdpwidgetrail_x11.moc"
