// What floods of the client-communication and clipboard channels cost a session: the display-server
// simulator (as a program of its own, so that it sends as fast as the session reads) floods one kind of
// message for --flood-ms (default 2000), then disconnects. The session runs as the viewer program runs
// it (RdpInstance, its desktop window on a private Xvfb), optionally with the sharing panel open.
//
// Rows: URL requests (with "vn-url" offered again before each, or once), notifications (likewise), lists
// of 300 participants (each list all new people; with the sharing panel open, or not), requests of a
// type the viewer does not serve, and clipboard format lists. Per flood: the messages the session took
// per second, the longest the GUI thread left a posted event waiting (a probe posts one every 10 ms:
// how far it fell behind), the most memory the process held, the time from the Disconnect until the
// session ended (capped at 60 s), the browser launches (a stand-in for the desktop's URL opener counts
// them), the notification boxes shown, and the clipboard data requests sent. Figures are medians.
//
// Options: --rounds=N (default: VELNOR_BENCH_ROUNDS, else 7); arguments of the form --benchmark_* are
// ignored.

#include "BenchSupport.h"

#include "XvfbServer.h"

#include "viewer/engine/RdpInstance.h"
#include "viewer/widgets/RdpSharingWidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

using bench::loadAverage;
using bench::median;

namespace {

// Milliseconds on the system's monotonic clock, which every process on the machine shares.
qint64 monotonicMs() {
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

long residentKb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

QByteArray awaitLine(QProcess& sim, const QByteArray& prefix, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        while (sim.canReadLine()) {
            const QByteArray line = sim.readLine().trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        QTest::qWait(5);
    }
    return {};
}

struct Row {
    const char* label;
    const char* kind;
    bool panel;
};

struct FloodRun {
    double perSecond = 0;
    double longestWaitMs = 0;
    long peakKb = 0;
    double endMs = -1; // -1: not within the cap
    int launches = 0;
    int boxes = 0;
    int requests = -1; // clipboard data requests; -1 for the other kinds
};

constexpr qint64 EndCapMs = 60000;

bool flood(const Row& row, int floodMs, const QString& launchesFile, FloodRun& run) {
    QTemporaryDir settings;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
    QFile::remove(launchesFile);
    QProcess sim;
    sim.start(QStringLiteral(DISPLAY_SIM_PROGRAM), {"--once", "--open-channels", "--flood", row.kind, "--flood-ms",
                                                    QString::number(floodMs)});
    if (!sim.waitForStarted(10000) || !sim.waitForReadyRead(10000))
        return false;
    const QUrl url(QString::fromUtf8(sim.readLine().trimmed()));
    auto instance = std::make_unique<RdpInstance>();
    bool ended = false;
    qint64 endedAt = 0;
    QObject::connect(instance.get(), &RdpInstance::runningChanged, [&](bool running) {
        if (!running && !ended) {
            ended = true;
            endedAt = monotonicMs();
        }
    });
    instance->start(QNetworkRequest(url), QNetworkProxy(QNetworkProxy::NoProxy), QStringLiteral("Bench"),
                    QString(), QStringLiteral("800x600"), QStringLiteral("Floods"), false, {});
    const auto cleanUp = [&] {
        instance.reset();
        sim.kill();
        sim.waitForFinished(5000);
    };
    if (awaitLine(sim, "ready", 20000).isEmpty()) {
        cleanUp();
        return false;
    }
    std::unique_ptr<RdpSharingWidget> panel;
    if (row.panel) {
        panel = std::make_unique<RdpSharingWidget>(instance.get());
        panel->show();
        (void)QTest::qWaitForWindowExposed(panel.get(), 10000);
    }

    // The probe: how long a posted event waits for the GUI thread, and the memory held meanwhile.
    std::atomic<bool> probing{true};
    std::atomic<long> peakKb{0};
    std::atomic<long long> longestWaitNs{0};
    QObject context;
    std::thread probe([&] {
        while (probing) {
            const auto posted = std::chrono::steady_clock::now();
            QMetaObject::invokeMethod(
                &context,
                [posted, &longestWaitNs] {
                    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - posted)
                                             .count();
                    if (ns > longestWaitNs)
                        longestWaitNs = ns;
                },
                Qt::QueuedConnection);
            peakKb = std::max(peakKb.load(), residentKb());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The boxes shown, counted as they come.
    QSet<QMessageBox*> boxes;
    QTimer boxWatch;
    QObject::connect(&boxWatch, &QTimer::timeout, [&boxes] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                boxes.insert(box);
    });
    boxWatch.start(10);

    sim.write("flood\n");
    const QByteArray flooded = awaitLine(sim, "flooded", 180000);
    const QByteArray disconnected = awaitLine(sim, "disconnected", 180000);
    if (disconnected.isEmpty()) {
        probing = false;
        probe.join();
        cleanUp();
        return false;
    }
    const qint64 disconnectedAt = disconnected.mid(13).toLongLong();
    (void)QTest::qWaitFor([&] { return ended || monotonicMs() - disconnectedAt > EndCapMs; }, int(EndCapMs + 60000));
    if (ended && endedAt - disconnectedAt <= EndCapMs)
        run.endMs = double(endedAt - disconnectedAt);
    probing = false;
    probe.join();
    boxWatch.stop();
    run.perSecond = flooded.mid(8).toDouble() * 1000 / floodMs;
    run.longestWaitMs = double(longestWaitNs) / 1e6;
    run.peakKb = peakKb;
    run.boxes = boxes.size();
    QFile launches(launchesFile);
    run.launches = launches.open(QIODevice::ReadOnly) ? int(launches.readAll().count('\n')) : 0;
    panel.reset();
    instance.reset();
    if (QByteArray(row.kind) == "clipboard-formats") {
        const QByteArray replies = awaitLine(sim, "replies", 20000);
        run.requests = replies.isEmpty() ? -1 : replies.mid(8).toInt();
    }
    cleanUp();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int floodMs = 2000;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--flood-ms=", 11) == 0)
            floodMs = std::max(100, std::atoi(argv[i] + 11));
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
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The desktop's URL opener, as the toolkit finds it on the path: here it only counts.
    QTemporaryDir bin;
    const QString launches = bin.filePath(QStringLiteral("launches"));
    {
        QFile opener(bin.filePath(QStringLiteral("xdg-open")));
        if (!opener.open(QIODevice::WriteOnly))
            return 1;
        opener.write("#!/bin/sh\necho \"$1\" >> \"$VELNOR_BENCH_LAUNCHES\"\n");
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("PATH", (bin.path() + QLatin1Char(':')).toLocal8Bit() + qgetenv("PATH"));
    qputenv("VELNOR_BENCH_LAUNCHES", launches.toLocal8Bit());
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("velnor.*.debug=false\nqt.*=false\nvelnor.*.warning=false"));
    std::printf("load average at start: %s\n", loadAverage().c_str());
    std::printf("\na %d ms flood as fast as the session reads, then a Disconnect; %d rounds, medians\n\n", floodMs,
                rounds);
    std::printf("%-28s %11s %15s %8s %13s %9s %6s %9s\n", "flood", "received/s", "longest wait ms", "peak MB",
                "end after ms", "launches", "boxes", "requests");
    const Row rows[] = {
        {"urls", "urls", false},
        {"urls, offered each time", "urls-offered", false},
        {"notifications", "notifications", false},
        {"notifications, offered each", "notifications-offered", false},
        {"participants", "participants", false},
        {"participants, panel open", "participants", true},
        {"unknown type", "unknown-type", false},
        {"clipboard formats", "clipboard-formats", false},
    };
    int status = 0;
    for (const Row& row : rows) {
        std::vector<double> perSecond, wait, peak, end, launched, boxes, requests;
        bool capped = false;
        for (int r = 0; r < rounds; ++r) {
            FloodRun run;
            if (!flood(row, floodMs, launches, run)) {
                std::fprintf(stderr, "%s: the session did not come in time\n", row.label);
                status = 1;
                continue;
            }
            perSecond.push_back(run.perSecond);
            wait.push_back(run.longestWaitMs);
            peak.push_back(double(run.peakKb) / 1024);
            capped = capped || run.endMs < 0;
            end.push_back(run.endMs < 0 ? double(EndCapMs) : run.endMs);
            launched.push_back(run.launches);
            boxes.push_back(run.boxes);
            requests.push_back(run.requests);
        }
        std::printf("%-28s %11.0f %15.1f %8.0f %12.0f%s %9.0f %6.0f %9s\n", row.label, median(perSecond),
                    median(wait), median(peak), median(end), capped ? "+" : " ", median(launched), median(boxes),
                    median(requests) < 0 ? "-" : std::to_string(int(median(requests))).c_str());
        std::fflush(stdout);
    }
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    return status;
}
