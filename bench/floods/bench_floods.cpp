// What a hostile display server costs the viewer program: the display-server simulator floods one kind
// of message as fast as the viewer reads for --flood-ms (default 2000), then disconnects. velnorcli runs
// its desktop window (800x600) on a private Xvfb without a window manager, as a user runs it.
//
// Rows: control messages (settings with every tag or the geometry alone, pointer shapes with positions or
// positions alone, network detection, channel closes, the 3D-mouse channel's capabilities); URL requests
// (with "vn-url" offered again before each, or once), notifications (likewise), lists of 300 participants
// (each list all new people), requests of a type the viewer does not serve, and clipboard format lists;
// surfaces of the desktop's size created and destroyed, and the desktop resized, outside frames and in
// them; PNG images of the desktop's size (small on the wire, 256 MB each decoded) on an 8192x8192 desktop,
// and a legitimate busy session of four 3840x2160 surfaces each repainted whole in every frame (paced by
// the frame acknowledgements). Per flood: the messages the viewer took
// per second; the longest the viewer left a window manager's ping (_NET_WM_PING, one at a time every
// 50 ms) unanswered from the flood's start to the Disconnect, which is how far its GUI thread fell behind;
// the longest it left one unanswered from the flood's start until it ended (the Disconnect's aftermath
// included); the most memory it held (its VmHWM); the time from the Disconnect until it ended (it is
// stopped at 60 s: "+"); its exit code (0 for the server's Disconnect, 3 for an error); the browser launches (a stand-in for
// the desktop's URL opener counts them); the notification boxes it showed; and the clipboard data requests
// it sent. Figures are medians over the rounds.
//
// Rows of a server that stops reading what the viewer sends (clipboard-unread: a 1 MiB text planted on the
// viewer's clipboard, then asked for 1000 times a second; frames-unread: empty frames whose
// acknowledgements are not read), over a transport (kind@ws, kind@tcp): the flood lasts --unread-ms
// (default 60000) unless the viewer ends the session first; "end after ms" counts from the flood's start.
//
// Options: --rounds=N (default: VELNOR_BENCH_ROUNDS, else 7), --flood-ms=N, --unread-ms=N, --kinds=a,b,...
// (simulator flood names, each with ":WxH" for the simulator's desktop size when it needs one and "@ws" or
// "@tcp" for a transport; default: every kind above), --viewer=PATH (another build of velnorcli, e.g. the one before a
// change); arguments of the form --benchmark_* are ignored.

#include "BenchSupport.h"

#include "ProcessProbe.h"
#include "X11WindowManager.h"
#include "XvfbServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using bench::loadAverage;
using bench::median;

namespace {

constexpr qint64 EndCapMs = 60000;
const QString BoxTitle = QStringLiteral("Velnor Notice");

using ProcessProbe::monotonicMs;

struct FloodRun {
    double perSecond = 0;
    double longestPingMs = 0;
    double longestPingToEndMs = 0;
    long peakKb = 0;
    double endMs = -1; // -1: stopped at the cap
    int exitCode = -1;
    int launches = 0;
    int boxes = 0;
    int requests = -1; // clipboard data requests; -1 for the other kinds
};

class Flood {
public:
    Flood(const QString& viewer, const QString& kind, int floodMs, const QString& configDir,
          const ProcessProbe::UrlOpenerStandIn& opener)
        : m_viewerProgram(viewer)
        , m_kind(kind.section(QLatin1Char('@'), 0, 0).section(QLatin1Char(':'), 0, 0))
        , m_desktop(kind.section(QLatin1Char('@'), 0, 0).section(QLatin1Char(':'), 1))
        , m_transport(kind.section(QLatin1Char('@'), 1))
        , m_unread(m_kind.endsWith(QLatin1String("-unread")))
        , m_floodMs(floodMs)
        , m_configDir(configDir)
        , m_opener(opener) {}

    bool run(FloodRun& run) {
        m_opener.forget();
        QStringList simArguments{"--once", "--open-channels", "--flood", m_kind, "--flood-ms", QString::number(m_floodMs)};
        if (!m_desktop.isEmpty())
            simArguments << "--geometry" << m_desktop;
        if (!m_transport.isEmpty())
            simArguments << "--transport" << m_transport;
        if (m_unread)
            simArguments << "--read-pace" << "0";
        m_sim.start(QStringLiteral(DISPLAY_SIM_PROGRAM), simArguments);
        if (!m_sim.waitForStarted(10000) || !m_sim.waitForReadyRead(10000))
            return false;
        const QString url = QString::fromUtf8(m_sim.readLine().trimmed());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_configDir);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_opener.install(env);
        m_viewer.setProcessEnvironment(env);
        m_viewer.setStandardErrorFile(QProcess::nullDevice());
        m_viewer.start(m_viewerProgram,
                       {"--url", url, "--user", "x", "--password", "pw", "--geometry", "800x600"});
        if (!m_viewer.waitForStarted(10000) || m_simLines.take("ready", 30000).isEmpty())
            return false;
        unsigned long desktop = 0;
        if (!QTest::qWaitFor(
                [&] {
                    for (unsigned long window : X11Probe::windowsOf(m_viewer.processId()))
                        if (!X11Probe::windowGeometry(window).isNull() && X11Probe::windowName(window) != BoxTitle)
                            desktop = window;
                    return desktop != 0;
                },
                30000))
            return false;

        const qint64 pid = m_viewer.processId();
        long peakKb = 0;
        QSet<unsigned long> boxes;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            peakKb = std::max(peakKb, ProcessProbe::peakMemoryKb(pid));
            for (unsigned long window : X11Probe::windowsOf(pid))
                if (X11Probe::windowName(window) == BoxTitle && !X11Probe::windowGeometry(window).isNull())
                    boxes.insert(window);
        });
        watch.start(20);
        auto pinger = std::make_unique<X11Probe::Pinger>(desktop);
        m_sim.write("flood\n");
        if (m_unread) {
            // The viewer ends the session itself, or the server's Disconnect after the flood does.
            const qint64 floodStartedAt = monotonicMs();
            const bool ended = QTest::qWaitFor([this] { return m_viewer.state() == QProcess::NotRunning; },
                                               m_floodMs + int(EndCapMs));
            run.longestPingMs = double(pinger->longestMs());
            run.longestPingToEndMs = run.longestPingMs;
            pinger.reset();
            watch.stop();
            if (ended) {
                run.endMs = double(monotonicMs() - floodStartedAt);
                run.exitCode = m_viewer.exitStatus() == QProcess::NormalExit ? m_viewer.exitCode() : -1;
            }
            run.peakKb = peakKb;
            stopViewer();
            return true;
        }
        const QByteArray flooded = m_simLines.take("flooded", m_floodMs + 180000);
        const QByteArray disconnected = m_simLines.take("disconnected", 180000);
        run.longestPingMs = double(pinger->longestMs());
        if (flooded.isEmpty() || disconnected.isEmpty())
            return false;
        const qint64 disconnectedAt = disconnected.mid(13).toLongLong();
        const bool ended = m_viewer.state() == QProcess::NotRunning ||
                           m_viewer.waitForFinished(int(std::max<qint64>(1, disconnectedAt + EndCapMs - monotonicMs())));
        if (ended) {
            run.endMs = double(monotonicMs() - disconnectedAt);
            run.exitCode = m_viewer.exitStatus() == QProcess::NormalExit ? m_viewer.exitCode() : -1;
        }
        run.longestPingToEndMs = double(pinger->longestMs());
        pinger.reset();
        watch.stop();
        run.perSecond = flooded.mid(8).toDouble() * 1000 / m_floodMs;
        run.peakKb = peakKb;
        run.boxes = boxes.size();
        run.launches = m_opener.launches();
        stopViewer();
        if (m_kind == QLatin1String("clipboard-formats")) {
            const QByteArray replies = m_simLines.take("replies", 20000);
            run.requests = replies.isEmpty() ? -1 : replies.mid(8).toInt();
        }
        return true;
    }

    ~Flood() {
        stopViewer();
        m_sim.kill();
        m_sim.waitForFinished(5000);
    }

private:
    void stopViewer() {
        if (m_viewer.state() != QProcess::NotRunning) {
            m_viewer.kill();
            m_viewer.waitForFinished(10000);
        }
    }

    const QString m_viewerProgram;
    const QString m_kind;
    const QString m_desktop; // the simulator's desktop size, or empty for its default
    const QString m_transport; // empty: the simulator's default
    const bool m_unread;
    const int m_floodMs;
    const QString m_configDir;
    const ProcessProbe::UrlOpenerStandIn& m_opener;
    QProcess m_sim;
    ProcessProbe::OutputLines m_simLines{m_sim};
    QProcess m_viewer;
};

} // namespace

int main(int argc, char** argv) {
    int floodMs = 2000;
    std::vector<std::string> kinds{"settings",     "geometry",     "pointers",      "positions",
                                   "network-detect", "channel-closes", "magellan",    "urls",
                                   "urls-offered", "notifications", "notifications-offered", "participants",
                                   "unknown-type", "clipboard-formats", "resize", "resize-framed",
                                   "create-destroy", "create-destroy-framed", "png-zeros-paced:8192x8192",
                                   "four-screens:3840x2160", "clipboard-unread@ws", "clipboard-unread@tcp",
                                   "frames-unread@ws", "frames-unread@tcp"};
    int unreadMs = 60000;
    QString viewer = QStringLiteral(VELNORCLI_PROGRAM);
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--flood-ms=", 11) == 0)
            floodMs = std::max(100, std::atoi(argv[i] + 11));
        else if (std::strncmp(argv[i], "--unread-ms=", 12) == 0)
            unreadMs = std::max(100, std::atoi(argv[i] + 12));
        else if (std::strncmp(argv[i], "--kinds=", 8) == 0) {
            kinds.clear();
            for (const QString& kind : QString::fromLocal8Bit(argv[i] + 8).split(',', Qt::SkipEmptyParts))
                kinds.push_back(kind.toStdString());
        } else if (std::strncmp(argv[i], "--viewer=", 9) == 0)
            viewer = QString::fromLocal8Bit(argv[i] + 9);
        else
            rest.push_back(argv[i]);
    }
    const int rounds = bench::roundsFromCommandLine(int(rest.size()), rest.data());
    if (rounds < 0)
        return 2;
    XvfbServer server;
    const QString failure = server.start();
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(failure));
        return 1;
    }
    qputenv("DISPLAY", server.displayName().toLatin1());
    // The X server starts afresh whenever its last client goes; this one stays until the end.
    const X11Probe::Connection keepsTheServer;
    QCoreApplication app(argc, argv);
    QTemporaryDir config;
    // The desktop's URL opener, as the toolkit finds it on the path: here it only counts.
    const ProcessProbe::UrlOpenerStandIn opener;
    if (!opener.isValid())
        return 1;
    std::printf("load average at start: %s\n", loadAverage().c_str());
    std::printf("\nvelnorcli, a %d ms flood as fast as it reads, then a Disconnect; %d rounds, medians\n\n", floodMs,
                rounds);
    std::printf("%-22s %11s %16s %12s %8s %13s %5s %9s %6s %9s\n", "flood", "received/s", "longest ping ms",
                "to end ms", "peak MB", "end after ms", "exit", "launches", "boxes", "requests");
    int status = 0;
    for (const std::string& name : kinds) {
        const char* kind = name.c_str();
        std::vector<double> perSecond, ping, pingToEnd, peak, end, exits, launched, boxes, requests;
        bool capped = false;
        for (int r = 0; r < rounds; ++r) {
            FloodRun run;
            const bool unread = name.find("-unread") != std::string::npos;
            Flood flood(viewer, QString::fromLatin1(kind), unread ? unreadMs : floodMs, config.path(), opener);
            if (!flood.run(run)) {
                std::fprintf(stderr, "%s: the session did not come in time\n", kind);
                status = 1;
                continue;
            }
            perSecond.push_back(run.perSecond);
            ping.push_back(run.longestPingMs);
            pingToEnd.push_back(run.longestPingToEndMs);
            peak.push_back(double(run.peakKb) / 1024);
            capped = capped || run.endMs < 0;
            end.push_back(run.endMs < 0 ? double(EndCapMs) : run.endMs);
            exits.push_back(run.exitCode);
            launched.push_back(run.launches);
            boxes.push_back(run.boxes);
            requests.push_back(run.requests);
        }
        const std::string requestText =
            median(requests) < 0 ? std::string("-") : std::to_string(int(median(requests)));
        std::printf("%-22s %11.0f %16.0f %12.0f %8.0f %12.0f%s %5.0f %9.0f %6.0f %9s\n", kind, median(perSecond),
                    median(ping), median(pingToEnd), median(peak), median(end), capped ? "+" : " ", median(exits), median(launched),
                    median(boxes), requestText.c_str());
        std::fflush(stdout);
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    return status;
}
