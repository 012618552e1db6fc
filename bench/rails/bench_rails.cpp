// What one server stacking order costs the rail windows: 20 and 60 rails of a session under a real
// window manager (icewm on a private Xvfb), each round a z-order from the display-server simulator that
// reverses them, carried out and awaited as the program does (restack, the window manager's events, the
// restack reports that follow).
//
// Per round, on Qt's own connection to the X server: the XQueryTree and XSync calls, the Xlib round
// trips (every call that waits for the server's reply, XSync and XQueryTree among them) and all requests
// sent (the connection's sequence numbers, Qt's own requests included: painting the exposed windows is
// part of a restack). On the GUI thread: the longest single event delivery (the longest the windows did
// not answer) and the sum of all deliveries, in ms; the time until the windows stood in the new order;
// and the restack and raise reports that went back to the server. Figures are medians over the rounds.
//
// The calls are counted by this program's own XSync, XQueryTree and _XReply, which stand before
// libX11's (the program exports them) and hand each call on.
//
// Then a hostile server: the display-server simulator (as a program of its own, so that it sends as fast
// as the session reads) shows 30 rails and floods the session for one second, then disconnects. Rows:
// z-orders (random orders of the rails, with unknown and repeated ids), window updates, windows
// created and deleted in turn, windows created and deleted with a few alive at once (churn), pop-ups
// owned by the rails created and deleted in turn, and desktop syncs that leave one rail out in turn.
// Per flood: the messages the session received per second, the restacks it
// carried out (its "### Stacking order" debug lines), the longest the GUI thread left a posted event
// waiting (a probe posts one every 10 ms), the longest single event delivery, the most memory the process
// held, and the time from the Disconnect until the session ended (capped at 120 s).
//
// Then surface floods, each once the desktop's first frame is acknowledged: a desktop session of
// 1920x1080 whose server creates and destroys surfaces (outside frames, and inside and between frames)
// or resizes the desktop again and again (outside frames, and one resize a frame) for three seconds as
// fast as the session reads, then disconnects; and a server that sends frames of four PNG tiles as large
// as the desktop (4096x4096, as much as one update may decode; 8192x8192, more than that; and 16384x16384,
// more than the surfaces may take). Per flood: the
// messages the session received per second, the longest the GUI thread left a posted event waiting
// from when the desktop window was shown, the most memory the process held, the time from the
// Disconnect (from the session's start when it ends on its own first) until the session ended, and how
// it ended.
//
// Options: --rounds=N (default: VELNOR_BENCH_ROUNDS, else 7); arguments of the form --benchmark_* are
// ignored.

#include "BenchSupport.h"

#include "MultiWindowSession.h"
#include "ProcessProbe.h"
#include "XvfbServer.h"

#include "platform/viewer/ViewerPlatform.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSettings>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QX11Info>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>

using bench::loadAverage;
using bench::median;
using ProcessProbe::monotonicMs;

namespace {

struct Counts {
    long queryTree = 0;
    long sync = 0;
    long replies = 0;
};

Display* counted = nullptr; // Qt's connection while a round runs
Counts counts;

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int XSync(Display* display, Bool discard) {
    static const auto next = real<int (*)(Display*, Bool)>("XSync");
    if (display && display == counted)
        ++counts.sync;
    return next(display, discard);
}

Status XQueryTree(Display* display, Window window, Window* root, Window* parent, Window** children,
                  unsigned int* count) {
    static const auto next =
        real<Status (*)(Display*, Window, Window*, Window*, Window**, unsigned int*)>("XQueryTree");
    if (display && display == counted)
        ++counts.queryTree;
    return next(display, window, root, parent, children, count);
}

// Xlib's wait for a reply (its own header is not needed for handing the call on).
Status _XReply(Display* display, void* reply, int extra, Bool discard) {
    static const auto next = real<Status (*)(Display*, void*, int, Bool)>("_XReply");
    if (display && display == counted)
        ++counts.replies;
    return next(display, reply, extra, discard);
}

} // extern "C"

namespace {

// Times every event delivery on the GUI thread while a round runs.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        if (!timing || depth > 0) {
            ++depth;
            const bool handled = QApplication::notify(receiver, event);
            --depth;
            return handled;
        }
        ++depth;
        QElapsedTimer timer;
        timer.start();
        const bool handled = QApplication::notify(receiver, event);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        --depth;
        longestMs = std::max(longestMs, ms);
        busyMs += ms;
        return handled;
    }

    bool timing = false;
    int depth = 0;
    double longestMs = 0;
    double busyMs = 0;
};

// The window manager's stacking list, top to bottom, read on a connection of its own so that the
// reading is not counted.
QList<quint64> stackingOrder(Display* own) {
    QList<quint64> order;
    const Atom stacking = XInternAtom(own, "_NET_CLIENT_LIST_STACKING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(own, DefaultRootWindow(own), stacking, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &rest, &data) == Success &&
        data) {
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = count; i-- > 0;)
            order << quint64(windows[i]);
        XFree(data);
    }
    return order;
}

bool windowManagerRunning(Display* own) {
    const Atom check = XInternAtom(own, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    bool running = false;
    if (XGetWindowProperty(own, DefaultRootWindow(own), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &rest, &data) == Success &&
        data) {
        running = count == 1;
        XFree(data);
    }
    return running;
}

// The rails' native windows in `topToBottom` order of ids, as they lie now (their order in the
// window manager's list).
bool railsStandIn(Display* own, const QList<quint64>& handlesTopToBottom) {
    const QList<quint64> order = stackingOrder(own);
    int last = -1;
    for (quint64 handle : handlesTopToBottom) {
        const int at = order.indexOf(handle);
        if (at <= last)
            return false;
        last = at;
    }
    return true;
}

// The next request's sequence number once everything before it has been answered.
unsigned long nextRequest(Display* display) {
    XSync(display, False);
    return XNextRequest(display);
}

struct Round {
    Counts counts;
    long requests = 0;
    double longestMs = 0;
    double busyMs = 0;
    double settledMs = 0;
    int reports = 0;
};

constexpr quint32 arrivalMarker = 0xFFFFFF01u;

int reportsSoFar(MultiWindowSession& s) {
    const auto& record = s.windows.record();
    return int(record.restacks.size() + record.raises.size() - record.raises.count(arrivalMarker));
}

// Everything the session sent so far has reached the simulator once a raise sent after it has.
bool reportsArrived(MultiWindowSession& s) {
    const int markers = s.windows.record().raises.count(arrivalMarker);
    s.channel()->sendRaise(arrivalMarker);
    return QTest::qWaitFor([&] { return s.windows.record().raises.count(arrivalMarker) > markers; }, 10000);
}

// Runs `rounds` reversals of `railCount` rails; false when the session or the windows did not come.
bool measure(TimedApplication& app, Display* own, int railCount, int rounds, std::vector<Round>& results) {
    MultiWindowSession s;
    if (!s.start())
        return false;
    s.watchRaises();
    QList<quint64> handles; // by id - 1
    for (int i = 0; i < railCount; ++i) {
        const quint32 id = quint32(i + 1);
        const auto x = qint16(10 + (i % 10) * 90);
        const auto y = qint16(10 + (i / 10) * 110);
        if (!s.update(id, DisplaySim::WindowUpdate::created(x, y, 80, 60)))
            return false;
    }
    for (int i = 0; i < railCount; ++i) {
        RdpWidgetRail* rail = s.rail(quint32(i + 1));
        if (!rail || !QTest::qWaitForWindowExposed(rail, 10000))
            return false;
        handles << quint64(ViewerPlatform::instance()->nativeHandle(rail->windowHandle()));
    }
    QList<quint32> bottomToTop;
    for (int i = 0; i < railCount; ++i)
        bottomToTop << quint32(i + 1);
    const auto wanted = [&](const QList<quint32>& order) {
        QList<quint64> topToBottom;
        for (auto it = order.crbegin(); it != order.crend(); ++it)
            topToBottom << handles.at(int(*it) - 1);
        return topToBottom;
    };
    s.windows.sendZOrder(bottomToTop);
    if (!QTest::qWaitFor([&] { return railsStandIn(own, wanted(bottomToTop)); }, 20000))
        return false;
    // Anything held after the first order has ended and been told.
    QTest::qWait(RdpWidgetRail::RestackWaitMs + 500);
    if (!reportsArrived(s))
        return false;

    Display* display = QX11Info::display();
    for (int r = 0; r < rounds; ++r) {
        std::reverse(bottomToTop.begin(), bottomToTop.end());
        const QList<quint64> target = wanted(bottomToTop);
        Round round;
        const int reportsBefore = reportsSoFar(s);
        const unsigned long first = nextRequest(display);
        counts = {};
        counted = display;
        app.longestMs = 0;
        app.busyMs = 0;
        app.timing = true;
        QElapsedTimer timer;
        timer.start();
        s.windows.sendZOrder(bottomToTop);
        if (!QTest::qWaitFor([&] { return railsStandIn(own, target); }, 30000))
            return false;
        round.settledMs = double(timer.nsecsElapsed()) / 1e6;
        // The hold after a server order ends, and whatever it tells is told.
        QTest::qWait(RdpWidgetRail::RestackWaitMs + 500);
        app.timing = false;
        counted = nullptr;
        round.counts = counts;
        round.requests = long(nextRequest(display) - first) - 1; // less this XSync's own request
        round.longestMs = app.longestMs;
        round.busyMs = app.busyMs;
        if (!reportsArrived(s))
            return false;
        round.reports = reportsSoFar(s) - reportsBefore;
        results.push_back(round);
    }
    return true;
}

// ---- floods ------------------------------------------------------------------------------------------

std::atomic<int> stackingLines{0};
QtMessageHandler previousHandler = nullptr;

void countStacking(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.startsWith(QLatin1String("### Stacking order"))) {
        ++stackingLines;
        return;
    }
    if (type != QtDebugMsg && previousHandler)
        previousHandler(type, context, text);
}


struct FloodRun {
    int sent = 0;
    int received = 0;
    int restacks = 0;
    double longestWaitMs = 0;
    double longestDeliveryMs = 0;
    long peakKb = 0;
    double endMs = -1; // from the Disconnect to the end of the session; -1: not within the cap
};

// How long a posted event waits for the GUI thread (a probe posts one every 10 ms), and the most memory
// the process holds, while it lives.
class GuiProbe {
public:
    GuiProbe()
        : m_thread([this] { run(); }) {}
    ~GuiProbe() { stop(); }

    void stop() {
        m_probing = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    double longestWaitMs() const { return double(m_longestWaitNs) / 1e6; }
    long peakKb() const { return m_peakKb; }

private:
    void run() {
        while (m_probing) {
            const auto posted = std::chrono::steady_clock::now();
            QMetaObject::invokeMethod(
                &m_context,
                [posted, this] {
                    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - posted)
                                             .count();
                    if (ns > m_longestWaitNs)
                        m_longestWaitNs = ns;
                },
                Qt::QueuedConnection);
            m_peakKb = std::max(m_peakKb.load(), ProcessProbe::ownResidentKb());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    QObject m_context;
    std::atomic<bool> m_probing{true};
    std::atomic<long> m_peakKb{0};
    std::atomic<long long> m_longestWaitNs{0};
    std::thread m_thread; // last: it uses the members above
};

bool flood(TimedApplication& app, const QString& kind, FloodRun& run) {
    QTemporaryDir settings;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    QProcess sim;
    sim.start(QStringLiteral(DISPLAY_SIM_PROGRAM),
              {"--once", "--open-channels", "--rails", "30", "--flood", kind, "--flood-ms", "1000"});
    if (!sim.waitForStarted(10000) || !sim.waitForReadyRead(10000))
        return false;
    const QUrl url(QString::fromUtf8(sim.readLine().trimmed()));
    ProcessProbe::OutputLines simLines(sim);
    auto* master = new RdpMaster({QNetworkRequest(url)}, QNetworkProxy(QNetworkProxy::NoProxy),
                                 QStringLiteral("Bench"), QString(), QStringLiteral("rootless"),
                                 QStringLiteral("Rails"), false, QStringLiteral("session-1"), QString());
    bool ended = false;
    qint64 endedAt = 0;
    QObject::connect(master, &RdpMaster::finished, [&] {
        ended = true;
        endedAt = monotonicMs();
    });
    const auto cleanUp = [&] {
        delete master;
        sim.kill();
        sim.waitForFinished(5000);
    };
    if (simLines.take("windows", 20000).isEmpty() ||
        !QTest::qWaitFor([&] { return master->widgetList()->windowIds().size() >= 30; }, 20000)) {
        cleanUp();
        return false;
    }
    for (quint32 id : master->widgetList()->windowIds())
        if (auto* rail = master->widgetList()->widget(id).data())
            (void)QTest::qWaitForWindowExposed(rail, 10000);
    auto channel = multiWindowChannel(master);
    if (!channel) {
        cleanUp();
        return false;
    }
    std::atomic<int> received{0};
    const auto count = [&received] { ++received; };
    QObject::connect(channel.get(), &VnMultiWindowChannel::zOrder, channel.get(), count, Qt::DirectConnection);
    QObject::connect(channel.get(), &VnMultiWindowChannel::updateWindow, channel.get(), count,
                     Qt::DirectConnection);
    QObject::connect(channel.get(), &VnMultiWindowChannel::deleteWindow, channel.get(), count,
                     Qt::DirectConnection);
    QObject::connect(channel.get(), &VnMultiWindowChannel::desktopSync, channel.get(), count,
                     Qt::DirectConnection);
    channel.reset();

    GuiProbe probe;
    stackingLines = 0;
    app.longestMs = 0;
    app.busyMs = 0;
    app.timing = true;
    sim.write("flood\n");
    // The Disconnect follows the flood at once; the simulator tells when on the shared monotonic clock.
    const QByteArray flooded = simLines.take("flooded", 180000);
    const QByteArray disconnected = simLines.take("disconnected", 180000);
    if (disconnected.isEmpty()) {
        probe.stop();
        cleanUp();
        return false;
    }
    const qint64 disconnectedAt = disconnected.mid(13).toLongLong();
    (void)QTest::qWaitFor([&] { return ended || monotonicMs() - disconnectedAt > 120000; },
                    180000);
    if (ended && endedAt - disconnectedAt <= 120000)
        run.endMs = double(endedAt - disconnectedAt);
    app.timing = false;
    probe.stop();
    QCoreApplication::processEvents();
    run.sent = flooded.mid(8).toInt();
    run.received = received;
    run.restacks = stackingLines;
    run.longestWaitMs = probe.longestWaitMs();
    run.longestDeliveryMs = app.longestMs;
    run.peakKb = probe.peakKb();
    cleanUp();
    return true;
}

// ---- surface floods ----------------------------------------------------------------------------------

struct SurfaceFloodRun {
    int sent = 0;
    double longestWaitMs = 0;
    long peakKb = 0;
    double endMs = -1; // from the Disconnect (or the session's own error) to its end; -1: not within the cap
    QString ending;    // the session's finish message
    qint64 floodedAfterMs = 0; // from the flood's start to its last message (for paced kinds, frame)
};

// One session of the desktop, flooded by the simulator with surface messages of one kind for `floodMs`,
// then a Disconnect; or ended by the session itself on the server's first message past a budget.
bool surfaceFlood(const QString& kind, const QString& desktop, int floodMs, SurfaceFloodRun& run) {
    QTemporaryDir settings;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    QProcess sim;
    sim.start(QStringLiteral(DISPLAY_SIM_PROGRAM),
              {"--once", "--open-channels", "--geometry", desktop, "--flood", kind, "--flood-ms",
               QString::number(floodMs)});
    if (!sim.waitForStarted(10000) || !sim.waitForReadyRead(10000))
        return false;
    const QUrl url(QString::fromUtf8(sim.readLine().trimmed()));
    const qint64 startedAt = monotonicMs();
    auto* master = new RdpMaster({QNetworkRequest(url)}, QNetworkProxy(QNetworkProxy::NoProxy),
                                 QStringLiteral("Bench"), QString(), QStringLiteral("1024x768"),
                                 QStringLiteral("Surfaces"), false, QStringLiteral("session-1"), QString());
    bool ended = false;
    qint64 endedAt = 0;
    QObject::connect(master, &RdpMaster::finished, [&](const QString& message) {
        ended = true;
        endedAt = monotonicMs();
        run.ending = message;
    });
    // The flood starts once the desktop's first frame is acknowledged; the GUI thread is watched from
    // when the desktop window is shown.
    (void)QTest::qWaitFor(
        [&] {
            QWidget* desktop = master->widgetList()->widget(1).data();
            return ended || (desktop && desktop->isVisible());
        },
        20000);
    if (QWidget* desktop = master->widgetList()->widget(1).data())
        (void)QTest::qWaitForWindowExposed(desktop, 10000);
    GuiProbe probe;
    // The flood starts once the first frame is acknowledged, too.
    sim.write("flood\n");
    const qint64 floodStartedAt = monotonicMs();
    // The simulator's lines, until it has disconnected, or the session has ended first (then the flood's
    // count comes when the simulator sees the client go; a flood that never started has none).
    QByteArray flooded;
    QByteArray disconnected;
    (void)QTest::qWaitFor(
        [&] {
            while (sim.canReadLine()) {
                const QByteArray line = sim.readLine().trimmed();
                if (line.startsWith("flooded")) {
                    flooded = line;
                    run.floodedAfterMs = monotonicMs() - floodStartedAt;
                }
                else if (line.startsWith("disconnected"))
                    disconnected = line;
            }
            return !disconnected.isEmpty() ||
                   (ended && (!flooded.isEmpty() || monotonicMs() - endedAt > 2000));
        },
        floodMs + 60000);
    const qint64 disconnectedAt = disconnected.isEmpty() ? startedAt : disconnected.mid(13).toLongLong();
    (void)QTest::qWaitFor([&] { return ended || monotonicMs() - disconnectedAt > 120000; }, 180000);
    if (ended && endedAt - disconnectedAt <= 120000)
        run.endMs = double(std::max<qint64>(0, endedAt - disconnectedAt));
    probe.stop();
    delete master;
    QCoreApplication::processEvents();
    run.sent = flooded.mid(8).toInt();
    run.longestWaitMs = probe.longestWaitMs();
    run.peakKb = probe.peakKb();
    sim.kill();
    sim.waitForFinished(5000);
    return true;
}

void surfaceFloods(int rounds) {
    constexpr int floodMs = 3000;
    std::printf("\nA desktop session flooded with surface messages for %d s as fast as it reads, then a "
                "Disconnect; %d rounds, medians\n\n",
                floodMs / 1000, rounds);
    std::printf("%-22s %11s %10s %15s %8s %13s  %s\n", "flood", "desktop", "received/s", "longest wait ms",
                "peak MB", "end after ms", "ending");
    const struct {
        const char* kind;
        const char* desktop;
    } rows[] = {{"create-destroy", "1920x1080"}, {"create-destroy-framed", "1920x1080"},
                {"resize", "1920x1080"},         {"resize-framed", "1920x1080"},
                {"giant-png", "4096x4096"},      {"giant-png", "8192x8192"},
                {"giant-png", "16384x16384"},    {"png-zeros", "8192x8192"}};
    for (const auto& row : rows) {
        std::vector<double> received, wait, peak, end;
        bool capped = false;
        QString ending;
        for (int r = 0; r < rounds; ++r) {
            SurfaceFloodRun run;
            if (!surfaceFlood(QString::fromLatin1(row.kind), QString::fromLatin1(row.desktop), floodMs,
                              run)) {
                std::fprintf(stderr, "%s: the simulator did not start\n", row.kind);
                continue;
            }
            received.push_back(run.sent * 1000.0 / floodMs);
            wait.push_back(run.longestWaitMs);
            peak.push_back(double(run.peakKb) / 1024);
            capped = capped || run.endMs < 0;
            end.push_back(run.endMs < 0 ? 120000 : run.endMs);
            ending = run.ending;
        }
        std::printf("%-22s %11s %10.0f %15.1f %8.0f %12.0f%s  %s\n", row.kind, row.desktop, median(received),
                    median(wait), median(peak), median(end), capped ? "+" : " ", qPrintable(ending.left(70)));
        std::fflush(stdout);
    }
}

// A real server's largest legitimate update: the whole desktop of a wall of screens repainted in one
// update of PNG tiles, each frame sent once the one before is acknowledged.
void wallUpdates(int rounds) {
    constexpr int floodMs = 3000;
    std::printf("\nA wall-sized desktop repainted whole in one update of PNG tiles per frame, each frame once the "
                "one before is shown, for %d s; %d rounds, medians\n\n",
                floodMs / 1000, rounds);
    std::printf("%-12s %-14s %7s %15s %15s %8s %13s  %s\n", "desktop", "tiles", "frames", "ms per frame",
                "longest wait ms", "peak MB", "end after ms", "ending");
    const struct {
        const char* desktop;
        const char* tiles;
    } rows[] = {{"11520x6480", "9 of 3840x2160"}, {"16384x8192", "8 of 4096x4096"}};
    for (const auto& row : rows) {
        std::vector<double> frames, perFrame, wait, peak, end;
        bool capped = false;
        QString ending;
        for (int r = 0; r < rounds; ++r) {
            SurfaceFloodRun run;
            if (!surfaceFlood(QStringLiteral("wall"), QString::fromLatin1(row.desktop), floodMs, run)) {
                std::fprintf(stderr, "wall: the simulator did not start\n");
                continue;
            }
            frames.push_back(run.sent);
            perFrame.push_back(run.sent > 0 ? double(run.floodedAfterMs) / run.sent : -1);
            wait.push_back(run.longestWaitMs);
            peak.push_back(double(run.peakKb) / 1024);
            capped = capped || run.endMs < 0;
            end.push_back(run.endMs < 0 ? 120000 : run.endMs);
            ending = run.ending;
        }
        std::printf("%-12s %-14s %7.0f %15.0f %15.1f %8.0f %12.0f%s  %s\n", row.desktop, row.tiles, median(frames),
                    median(perFrame), median(wait), median(peak), median(end), capped ? "+" : " ",
                    qPrintable(ending.left(70)));
        std::fflush(stdout);
    }
}

void floods(TimedApplication& app, int rounds) {
    previousHandler = qInstallMessageHandler(countStacking);
    QLoggingCategory::setFilterRules(QStringLiteral("velnor.*.debug=false\nqt.*=false\n"
                                                    "velnor.multiwindow.debug=true"));
    std::printf("\n30 rails, a 1 s flood as fast as the session reads, then a Disconnect; %d rounds, "
                "medians\n\n",
                rounds);
    std::printf("%-14s %9s %10s %9s %15s %12s %8s %13s\n", "flood", "sent", "received/s", "restacks",
                "longest wait ms", "longest ms", "peak MB", "end after ms");
    for (const char* kind : {"zorders", "updates", "create-delete", "churn", "popups", "desktop-sync"}) {
        std::vector<double> sent, received, restacks, wait, longest, peak, end;
        bool capped = false;
        for (int r = 0; r < rounds; ++r) {
            FloodRun run;
            if (!flood(app, QString::fromLatin1(kind), run)) {
                std::fprintf(stderr, "%s: the session or its windows did not come in time\n", kind);
                continue;
            }
            sent.push_back(run.sent);
            received.push_back(run.received); // in one second
            restacks.push_back(run.restacks);
            wait.push_back(run.longestWaitMs);
            longest.push_back(run.longestDeliveryMs);
            peak.push_back(double(run.peakKb) / 1024);
            capped = capped || run.endMs < 0;
            end.push_back(run.endMs < 0 ? 120000 : run.endMs);
        }
        std::printf("%-14s %9.0f %10.0f %9.0f %15.1f %12.1f %8.0f %12.0f%s\n", kind, median(sent),
                    median(received), median(restacks), median(wait), median(longest), median(peak),
                    median(end), capped ? "+" : "");
        std::fflush(stdout);
    }
    qInstallMessageHandler(previousHandler);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = bench::roundsFromCommandLine(argc, argv);
    if (rounds < 0)
        return 2;
    XvfbServer server;
    const QString failure = server.start();
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(failure));
        return 1;
    }
    qputenv("DISPLAY", server.displayName().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int qtArgc = 1;
    TimedApplication app(qtArgc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("velnor.*.debug=false\nqt.*=false"));
    std::printf("load average at start: %s\n", loadAverage().c_str());

    Display* own = XOpenDisplay(nullptr);
    const QString wm = QStandardPaths::findExecutable(QStringLiteral("icewm"));
    if (!own || wm.isEmpty()) {
        std::fprintf(stderr, "needs icewm and the private X server\n");
        return 1;
    }
    // icewm with no configuration of its own.
    QTemporaryDir wmConfig;
    QProcess windowManager;
    windowManager.setProgram(wm);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ICEWM_PRIVCFG"), wmConfig.path());
    windowManager.setProcessEnvironment(env);
    windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    windowManager.start();
    if (!windowManager.waitForStarted(10000) ||
        !QTest::qWaitFor([own] { return windowManagerRunning(own); }, 20000)) {
        std::fprintf(stderr, "icewm did not start\n");
        return 1;
    }
    // VELNOR_BENCH_WALLS_ONLY=1: only the wall-sized updates.
    if (qEnvironmentVariableIntValue("VELNOR_BENCH_WALLS_ONLY") == 1) {
        wallUpdates(rounds);
        windowManager.terminate();
        if (!windowManager.waitForFinished(5000))
            windowManager.kill();
        XCloseDisplay(own);
        std::printf("load average at the end: %s\n", loadAverage().c_str());
        return 0;
    }
    std::printf("one z-order that reverses the rails, under icewm; %d rounds, medians\n\n", rounds);
    std::printf("%5s %10s %7s %12s %10s %10s %10s %11s %8s\n", "rails", "XQueryTree", "XSync", "round trips",
                "requests", "longest ms", "busy ms", "settled ms", "reports");
    int status = 0;
    for (int railCount : {20, 60}) {
        std::vector<Round> results;
        if (!measure(app, own, railCount, rounds, results)) {
            std::fprintf(stderr, "%d rails: the session or its windows did not come in time\n", railCount);
            status = 1;
            continue;
        }
        std::vector<double> queryTree, sync, replies, requests, longest, busy, settled, reports;
        for (const Round& r : results) {
            queryTree.push_back(double(r.counts.queryTree));
            sync.push_back(double(r.counts.sync));
            replies.push_back(double(r.counts.replies));
            requests.push_back(double(r.requests));
            longest.push_back(r.longestMs);
            busy.push_back(r.busyMs);
            settled.push_back(r.settledMs);
            reports.push_back(double(r.reports));
        }
        std::printf("%5d %10.0f %7.0f %12.0f %10.0f %10.1f %10.1f %11.1f %8.0f\n", railCount,
                    median(queryTree), median(sync), median(replies), median(requests), median(longest),
                    median(busy), median(settled), median(reports));
    }
    floods(app, rounds);
    surfaceFloods(rounds);
    wallUpdates(rounds);
    windowManager.terminate();
    if (!windowManager.waitForFinished(5000))
        windowManager.kill();
    XCloseDisplay(own);
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    return status;
}
