// What a hostile display server costs the viewer program: velnorcli (a desktop session, 1024x768) on a
// private X server without a window manager, against the display-server simulator program, which floods
// it with one kind of message for a while as fast as it reads and then disconnects.
//
// Per kind, medians over the rounds: the messages the viewer read per second (the simulator sends only
// as fast as the viewer reads); the longest the viewer left a window manager's ping (_NET_WM_PING, one
// out at a time, from the flood's start to the Disconnect) waiting, which is how far its GUI thread fell
// behind; the most memory the viewer held (its VmHWM); the time from the Disconnect until the viewer
// ended (capped at 120 s: "+"); and its exit code (0 for the server's Disconnect, 3 for an error).
//
// Options: --rounds=N (default: VELNOR_BENCH_ROUNDS, else 7), --flood-ms=N (default 5000),
// --kinds=a,b,... (simulator flood names; default: every control-channel kind); arguments of the form
// --benchmark_* are ignored.

#include "BenchSupport.h"

#include "ProcessProbe.h"
#include "X11WindowManager.h"
#include "XvfbServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using bench::loadAverage;
using bench::median;
using ProcessProbe::awaitLine;
using ProcessProbe::monotonicMs;
using ProcessProbe::peakMemoryKb;

namespace {

constexpr qint64 endCapMs = 120000;

struct FloodRun {
    double perSecond = 0;
    double longestPingMs = 0;
    long peakKb = 0;
    double endMs = -1; // -1: not within the cap
    int exitCode = -1;
};

bool flood(const QString& kind, int floodMs, FloodRun& run) {
    QTemporaryDir config;
    QProcess sim;
    sim.start(QStringLiteral(DISPLAY_SIM_PROGRAM),
              {"--once", "--open-channels", "--flood", kind, "--flood-ms", QString::number(floodMs)});
    if (!sim.waitForStarted(10000) || !sim.waitForReadyRead(10000))
        return false;
    const QString url = QString::fromUtf8(sim.readLine().trimmed());
    QProcess viewer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    viewer.setProcessEnvironment(env);
    viewer.setStandardOutputFile(QProcess::nullDevice());
    viewer.setStandardErrorFile(QProcess::nullDevice());
    viewer.start(QStringLiteral(VELNORCLI_PROGRAM),
                 {"--url", url, "--user", "x", "--password", "pw", "--geometry", "1024x768"});
    const auto cleanUp = [&] {
        viewer.kill();
        viewer.waitForFinished(5000);
        sim.kill();
        sim.waitForFinished(5000);
    };
    if (!viewer.waitForStarted(10000) || awaitLine(sim, "ready", 30000).isEmpty()) {
        cleanUp();
        return false;
    }
    unsigned long window = 0;
    if (!QTest::qWaitFor(
            [&] {
                for (unsigned long w : X11Probe::windowsOf(viewer.processId()))
                    if (!X11Probe::windowGeometry(w).isNull())
                        window = w;
                return window != 0;
            },
            30000)) {
        cleanUp();
        return false;
    }
    const qint64 pid = viewer.processId();
    X11Probe::PingProbe ping(window);
    long peak = 0;
    const auto watch = [&] {
        ping.tick();
        peak = std::max(peak, peakMemoryKb(pid));
    };
    sim.write("flood\n");
    const QByteArray flooded = awaitLine(sim, "flooded", floodMs + 180000, watch);
    const QByteArray disconnected = awaitLine(sim, "disconnected", 10000, watch);
    if (flooded.isEmpty() || disconnected.isEmpty()) {
        cleanUp();
        return false;
    }
    run.longestPingMs = double(ping.longestWaitMs());
    const qint64 disconnectedAt = disconnected.mid(13).toLongLong();
    while (viewer.state() != QProcess::NotRunning && monotonicMs() - disconnectedAt < endCapMs) {
        peak = std::max(peak, peakMemoryKb(pid));
        viewer.waitForFinished(10);
    }
    if (viewer.state() == QProcess::NotRunning) {
        run.endMs = double(monotonicMs() - disconnectedAt);
        run.exitCode = viewer.exitStatus() == QProcess::NormalExit ? viewer.exitCode() : -1;
    }
    run.perSecond = flooded.mid(8).toDouble() * 1000.0 / floodMs;
    run.peakKb = peak;
    cleanUp();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int floodMs = 5000;
    std::vector<std::string> kinds{"settings", "geometry",       "pointers",
                                   "positions", "network-detect", "channel-closes"};
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--flood-ms=", 11) == 0) {
            floodMs = std::max(100, std::atoi(argv[i] + 11));
        } else if (std::strncmp(argv[i], "--kinds=", 8) == 0) {
            kinds.clear();
            for (const QString& kind : QString::fromLocal8Bit(argv[i] + 8).split(',', Qt::SkipEmptyParts))
                kinds.push_back(kind.toStdString());
        } else {
            rest.push_back(argv[i]);
        }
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
    std::printf("load average at start: %s\n", loadAverage().c_str());
    std::printf("velnorcli, a %d ms flood as fast as it reads, then a Disconnect; %d rounds, medians\n\n",
                floodMs, rounds);
    std::printf("%-16s %11s %16s %8s %13s %5s\n", "flood", "received/s", "longest ping ms", "peak MB",
                "end after ms", "exit");
    int status = 0;
    for (const std::string& kind : kinds) {
        std::vector<double> perSecond, ping, peak, end, exits;
        bool capped = false;
        for (int r = 0; r < rounds; ++r) {
            FloodRun run;
            if (!flood(QString::fromStdString(kind), floodMs, run)) {
                std::fprintf(stderr, "%s: the session or its window did not come in time\n", kind.c_str());
                status = 1;
                continue;
            }
            perSecond.push_back(run.perSecond);
            ping.push_back(run.longestPingMs);
            peak.push_back(double(run.peakKb) / 1024);
            capped = capped || run.endMs < 0;
            end.push_back(run.endMs < 0 ? double(endCapMs) : run.endMs);
            exits.push_back(run.exitCode);
        }
        std::printf("%-16s %11.0f %16.0f %8.0f %12.0f%s %5.0f\n", kind.c_str(), median(perSecond),
                    median(ping), median(peak), median(end), capped ? "+" : " ", median(exits));
        std::fflush(stdout);
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    return status;
}
