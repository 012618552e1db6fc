// velnorcli on the X11 platform, under a real window manager (icewm) and without one, against the
// simulator program: every option of its command line reaches it as given, in both forms, although the
// toolkit takes options of its own (among them "--geometry") from the same command line; and in
// per-window mode a server that floods it does not keep it from ending; nor does a server that floods a side
// channel, which cannot make it act for the server faster than the session's pace either.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "ProcessProbe.h"
#include "X11WindowManager.h"
#include "XvfbServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <signal.h>

namespace {

// The private X server's screen; its 80 % is 1280x800.
const QSize screenSize(1600, 1000);

struct Run {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString standardError;
    // Each window of the viewer that was shown, with the last geometry the X server gave it.
    QMap<unsigned long, QRect> windows;
    // The desktop sizes the simulator was told, in order.
    QList<QSize> sizesTold;
};

using ProcessProbe::monotonicMs;

// The most memory a viewer may hold in this build, for what it may hold in a release build: under the
// sanitizer, its shadow memory and its quarantine of freed blocks (256 MB) come on top (pointer shapes and
// participant lists reach about 430 MB there, 30 rails held under a z-order flood about 580 MB).
long viewerMemoryBoundKb(int releaseBoundMb) {
#ifdef __SANITIZE_ADDRESS__
    return long(std::max(800, releaseBoundMb * 2 + 256)) * 1024;
#else
    return long(releaseBoundMb) * 1024;
#endif
}

// The longest the viewer may leave the window system's ping unanswered: a bound for a hang, not a speed
// figure. The sanitizer build takes about twice as long, painting a whole 8192x8192 surface and letting
// its threads go included.
#ifdef __SANITIZE_ADDRESS__
constexpr qint64 pingBoundMs = 6000;
#else
constexpr qint64 pingBoundMs = 3000;
#endif

} // namespace

class TestVelnorCliX11 : public QObject {
    Q_OBJECT

private:
    QString startSimulator(QProcess& sim, const QStringList& arguments) {
        QFile::remove(reportFile());
        sim.start(QStringLiteral(DISPLAY_SIM_PROGRAM),
                  QStringList{QStringLiteral("--once"), QStringLiteral("--open-channels"),
                              QStringLiteral("--report"), reportFile()} +
                      arguments);
        if (!sim.waitForStarted(10000) || !sim.waitForReadyRead(10000))
            return QString();
        return QString::fromUtf8(sim.readLine().trimmed());
    }

    // The sizes the simulator printed since the last call.
    static void readSizesTold(QProcess& sim, QList<QSize>& sizes) {
        while (sim.canReadLine()) {
            const QByteArray line = sim.readLine().trimmed();
            if (line.startsWith("size ")) {
                const QList<QByteArray> size = line.mid(5).split('x');
                sizes.append(QSize(size.value(0).toInt(), size.value(1).toInt()));
            }
        }
    }

    QString reportFile() const { return config.filePath(QStringLiteral("report.json")); }

    // Starts velnorcli with `arguments` on the private X server, with settings of its own; what it writes
    // to its standard error is collected in `errors`.
    bool startViewer(QProcess& viewer, QProcessEnvironment env, const QStringList& arguments, QByteArray& errors) {
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // No session bus, and none launched for it: the toolkit's bus thread would fork a launcher while
        // the viewer's other threads allocate, and under the sanitizer such a child can hang for ever.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + config.filePath(QStringLiteral("no-session-bus")));
        viewer.setProcessEnvironment(env);
        QObject::connect(&viewer, &QProcess::readyReadStandardError, &viewer,
                         [&viewer, &errors] { errors += viewer.readAllStandardError(); });
        viewer.start(QStringLiteral(VELNORCLI_PROGRAM), arguments);
        if (!viewer.waitForStarted(10000))
            return false;
        viewer.closeWriteChannel();
        return true;
    }

    QJsonObject report() const {
        QFile in(reportFile());
        if (!in.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(in.readAll()).object();
    }

    // Runs velnorcli on the X server, watching its windows there and the sizes the simulator (started
    // with --print-sizes) is told. When `closeWhen` is given, the viewer's window is closed as its title
    // bar's close button does once `closeWhen` holds for it and the simulator was last told its size; the
    // session then ends.
    Run runViewer(QProcess& sim, const QStringList& arguments,
                  const std::function<bool(const QRect&)>& closeWhen = {}) {
        QProcess viewer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        viewer.setProcessEnvironment(env);
        QSignalSpy finished(&viewer, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        viewer.start(QStringLiteral(VELNORCLI_PROGRAM), arguments);
        Run run;
        if (!viewer.waitForStarted(10000)) {
            run.standardError = QStringLiteral("did not start");
            return run;
        }
        viewer.closeWriteChannel();
        bool closeAsked = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            readSizesTold(sim, run.sizesTold);
            for (unsigned long window : X11Probe::windowsOf(viewer.processId())) {
                const QRect geometry = X11Probe::windowGeometry(window);
                if (geometry.isNull())
                    continue;
                run.windows[window] = geometry;
                if (closeWhen && !closeAsked && closeWhen(geometry) && !run.sizesTold.isEmpty() &&
                    run.sizesTold.last() == geometry.size())
                    closeAsked = X11Probe::askToClose(window);
            }
        });
        watch.start(20);
        // A bound for a hang: the sanitizer build on a busy machine takes a while to start and connect.
        if (!finished.wait(60000)) {
            viewer.kill();
            viewer.waitForFinished();
            run.standardError = QStringLiteral("timed out");
            return run;
        }
        run.exitCode = viewer.exitCode();
        run.status = viewer.exitStatus();
        run.standardError = QString::fromUtf8(viewer.readAllStandardError());
        return run;
    }

private slots:
    void initTestCase() {
        qRegisterMetaType<QProcess::ExitStatus>();
        QVERIFY(config.isValid());
    }

    void cleanup() { windowManager.reset(); }

    // "--geometry VALUE" and "--geometry=VALUE" alike: "rootless" shows no desktop window and asks for the
    // multi-window channel first; "fullscreen" sizes the desktop to the screen, two non-zero numbers
    // joined by "x" to themselves, and anything else to 80 % of the screen. A window manager keeps a
    // window inside the part of the screen it leaves to windows; the server is told the size the window
    // has.
    void geometry_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("assigned");
        QTest::addColumn<bool>("underWindowManager");
        QTest::addColumn<QSize>("size"); // invalid: rootless

        const QSize fallback(screenSize.width() * 8 / 10, screenSize.height() * 8 / 10);
        const struct {
            const char* value;
            QSize size;
        } rows[] = {
            {"rootless", QSize()},  {"fullscreen", screenSize}, {"1280x720", QSize(1280, 720)},
            {"1280X720", fallback}, {"1280x0", fallback},       {"1280x720x3", fallback},
            {"abc", fallback},
        };
        for (bool underWindowManager : {true, false}) {
            for (const auto& row : rows) {
                for (bool assigned : {false, true}) {
                    QTest::addRow("%s%s%s", assigned ? "--geometry=" : "--geometry ", row.value,
                                  underWindowManager ? ", icewm" : "")
                        << QString::fromLatin1(row.value) << assigned << underWindowManager << row.size;
                }
            }
        }
    }

    void geometry() {
        QFETCH(QString, value);
        QFETCH(bool, assigned);
        QFETCH(bool, underWindowManager);
        QFETCH(QSize, size);
        const bool rootless = !size.isValid();
        if (underWindowManager) {
            windowManager = std::make_unique<IceWm>();
            const QString failure = windowManager->start();
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        const QRect workArea = underWindowManager ? X11Probe::workArea() : QRect(QPoint(), screenSize);
        // The window manager fits a window that is larger than its work area into it, below its title.
        const bool fitted = underWindowManager && size == screenSize;
        const auto shown = [size, fitted, workArea](const QRect& geometry) {
            return fitted ? geometry.width() == workArea.width() && geometry.bottom() == workArea.bottom()
                          : geometry.size() == size;
        };

        QProcess sim;
        // A rootless session has no window to close: the server ends it a while after its first frames.
        const QStringList ending =
            rootless ? QStringList{"--end-after-acks", "5", "--end-delay", "1500"} : QStringList();
        const QString url = startSimulator(
            sim, QStringList{"--print-sizes", "--ask-password", "--desktop", "--fps", "50"} + ending);
        QVERIFY(!url.isEmpty());
        QStringList arguments{"--url", url, "--user", "x", "--password", "pw"};
        arguments += assigned ? QStringList{"--geometry=" + value} : QStringList{"--geometry", value};

        Run run = runViewer(sim, arguments, shown);
        QVERIFY2(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000),
                 "the simulator ends when its client goes");
        readSizesTold(sim, run.sizesTold);
        QVERIFY2(run.status == QProcess::NormalExit && run.exitCode == 0, qPrintable(run.standardError));
        const QJsonArray channels = report().value(QStringLiteral("channelRequests")).toArray();

        if (rootless) {
            QVERIFY2(run.windows.isEmpty(), "no desktop window");
            QVERIFY(!channels.isEmpty());
            QCOMPARE(channels.first().toString(), QStringLiteral("multiwindow"));
            return;
        }
        QVERIFY(!channels.contains(QStringLiteral("multiwindow")));
        QCOMPARE(run.windows.size(), 1);
        const QRect window = run.windows.first();
        QVERIFY(shown(window));
        // The server is told the window's size, and no other first (a fitted window asks for the screen's
        // before the window manager fits it).
        QVERIFY(!run.sizesTold.isEmpty());
        QCOMPARE(run.sizesTold.last(), window.size());
        for (const QSize& sent : run.sizesTold)
            QVERIFY2(sent == window.size() || (fitted && sent == screenSize),
                     qPrintable(QStringLiteral("told %1x%2").arg(sent.width()).arg(sent.height())));
    }

    // Values that the toolkit would take for options of its own (and with them the next argument) reach
    // the program as given.
    void valuesLikeToolkitOptions_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QSize>("size");

        QTest::newRow("-display, -reverse")
            << QStringList{"--user", "-display", "--password", "-reverse", "--geometry", "900x700"}
            << "-display" << QByteArray("-reverse") << QSize(900, 700);
        QTest::newRow("-name, -geometry")
            << QStringList{"--user", "-name", "--password", "-geometry", "--geometry", "900x700"} << "-name"
            << QByteArray("-geometry") << QSize(900, 700);
        QTest::newRow("-platform, -style, -title")
            << QStringList{"--sessionId", "-platform",         "--user", "-title", "--password",
                           "-style",      "--geometry=700x500"}
            << "-title" << QByteArray("-style") << QSize(700, 500);
    }

    void valuesLikeToolkitOptions() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, user);
        QFETCH(QByteArray, password);
        QFETCH(QSize, size);
        windowManager = std::make_unique<IceWm>();
        const QString failure = windowManager->start();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        QProcess sim;
        const QString url =
            startSimulator(sim, {"--print-sizes", "--ask-password", "--desktop", "--fps", "50"});
        QVERIFY(!url.isEmpty());
        Run run = runViewer(sim, QStringList{"--url", url} + arguments,
                            [size](const QRect& window) { return window.size() == size; });
        QVERIFY(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
        readSizesTold(sim, run.sizesTold);
        QVERIFY2(run.status == QProcess::NormalExit && run.exitCode == 0, qPrintable(run.standardError));
        const QJsonObject told = report();
        QCOMPARE(told.value(QStringLiteral("displayName")).toString(), user);
        QCOMPARE(QByteArray::fromHex(told.value(QStringLiteral("passwordHex")).toString().toLatin1()),
                 password);
        QCOMPARE(run.sizesTold.value(0), size);
    }

    // A server floods the per-window session over 30 windows as fast as it reads (z-orders, window
    // updates, or windows created and deleted in turn), then disconnects at once or after a while. The
    // session keeps up with the newest state instead of working through every message: held, the windows
    // end in the last order and geometry sent and the transient windows are gone; the restacks done are
    // far fewer than the orders that came; and the viewer ends within a few seconds of the Disconnect.
    void hostileFlood_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("underWindowManager");
        QTest::addColumn<bool>("hold");
        QTest::addColumn<int>("floodMs");
        for (bool underWindowManager : {false, true})
            for (const char* kind : {"zorders", "updates", "create-delete"})
                for (bool hold : {false, true})
                    QTest::addRow("%s%s%s", kind, hold ? ", held" : "", underWindowManager ? ", icewm" : "")
                        << QString::fromLatin1(kind) << underWindowManager << hold << 2000;
        // Pop-ups created and deleted, desktop syncs that delete a window and bring it back, and windows
        // created and deleted with a few alive at once.
        for (bool underWindowManager : {false, true})
            for (bool hold : {false, true})
                QTest::addRow("popups%s%s", hold ? ", held" : "", underWindowManager ? ", icewm" : "")
                    << QStringLiteral("popups") << underWindowManager << hold << 2000;
        QTest::newRow("desktop-sync") << QStringLiteral("desktop-sync") << false << false << 1000;
        QTest::newRow("desktop-sync, held, icewm") << QStringLiteral("desktop-sync") << true << true << 1000;
        QTest::newRow("churn, icewm") << QStringLiteral("churn") << true << false << 2000;
        QTest::newRow("churn, held, icewm") << QStringLiteral("churn") << true << true << 2000;
    }

    void hostileFlood() {
        QFETCH(QString, kind);
        QFETCH(bool, underWindowManager);
        QFETCH(bool, hold);
        QFETCH(int, floodMs);
        constexpr int railCount = 30;
        // Bounds for a hang and for growth, not speed or size figures: the machine is shared.
        constexpr int endBoundMs = 10000;
        const long memoryBoundKb = viewerMemoryBoundKb(512);
        if (underWindowManager) {
            windowManager = std::make_unique<IceWm>();
            const QString failure = windowManager->start();
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        QProcess sim;
        const QString url =
            startSimulator(sim, {"--rails", QString::number(railCount), "--flood", kind, "--flood-ms",
                                 QString::number(floodMs), "--after-flood", hold ? "hold" : "disconnect"});
        QVERIFY(!url.isEmpty());
        ProcessProbe::OutputLines simLines(sim);

        QProcess viewer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // One line per stacking order carried out.
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("velnor.multiwindow.debug=true"));
        QByteArray viewerErrors;
        QVERIFY(startViewer(viewer, env, {"--url", url, "--user", "x", "--password", "pw", "--geometry", "rootless"},
                            viewerErrors));
        // The most memory the viewer held, as the kernel counts it.
        const qint64 pid = viewer.processId();
        long peakKb = 0;
        QTimer memoryWatch;
        QObject::connect(&memoryWatch, &QTimer::timeout,
                         [&] { peakKb = std::max(peakKb, ProcessProbe::peakMemoryKb(pid)); });
        memoryWatch.start(50);
        const auto stop = qScopeGuard([&] {
            if (viewer.state() != QProcess::NotRunning) {
                viewer.kill();
                viewer.waitForFinished(5000);
            }
        });

        // The viewer's rails on the X server, by id, in stacking order from the top.
        const auto rails = [&viewer] {
            QList<quint32> ids;
            const QList<unsigned long> mine = X11Probe::windowsOf(viewer.processId());
            const QList<unsigned long> stacking = X11Probe::stackingFromBottom();
            for (auto it = stacking.crbegin(); it != stacking.crend(); ++it) {
                if (!mine.contains(*it) || X11Probe::windowGeometry(*it).isNull())
                    continue;
                const QString name = X11Probe::windowName(*it);
                ids << (name.startsWith(QLatin1String("rail ")) ? name.mid(5).toUInt() : 0u);
            }
            return ids;
        };
        QVERIFY(!simLines.take("windows", 30000).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rails().size(), railCount, 30000);

        sim.write("flood\n");
        const QByteArray flooded = simLines.take("flooded", 60000);
        QVERIFY2(!flooded.isEmpty(), "the flood ends");
        const int messages = flooded.mid(8).toInt();
        QVERIFY(messages > 0);
        if (hold) {
            // The viewer first works through what the flood left waiting; under the sanitizer at load 30
            // that takes far longer than on an idle machine. A viewer that never gets there fails.
            const int settleMs = 180000;
            // The order and geometries come with the flood's end, before any other line.
            QList<quint32> lastOrder; // from the top, the known windows only, each once
            QHash<quint32, QRect> lastGeometry;
            const QByteArray order = simLines.take("order", 10000);
            for (const QByteArray& line : QList<QByteArray>{order} + simLines.lines()) {
                const QStringList words = QString::fromUtf8(line).split(QLatin1Char(' '));
                if (words.first() == QLatin1String("order")) {
                    for (int i = words.size() - 1; i > 0; --i) {
                        const quint32 id = words.at(i).toUInt();
                        if (id >= 1 && id <= quint32(railCount) && !lastOrder.contains(id))
                            lastOrder << id;
                    }
                } else if (words.first() == QLatin1String("geometry") && words.size() == 6) {
                    lastGeometry.insert(words.at(1).toUInt(), QRect(words.at(2).toInt(), words.at(3).toInt(),
                                                                    words.at(4).toInt(), words.at(5).toInt()));
                }
            }
            if (kind == QLatin1String("zorders")) {
                QCOMPARE(lastOrder.size(), railCount);
                QTRY_COMPARE_WITH_TIMEOUT(rails(), lastOrder, settleMs);
            } else if (kind == QLatin1String("updates")) {
                QVERIFY(!lastGeometry.isEmpty());
                const auto geometries = [&viewer] {
                    QHash<quint32, QRect> shown;
                    for (unsigned long window : X11Probe::windowsOf(viewer.processId()))
                        shown.insert(X11Probe::windowName(window).mid(5).toUInt(),
                                     X11Probe::windowGeometry(window));
                    return shown;
                };
                const auto atLastGeometry = [&] {
                    const QHash<quint32, QRect> shown = geometries();
                    for (auto it = lastGeometry.cbegin(); it != lastGeometry.cend(); ++it)
                        if (shown.value(it.key()) != *it)
                            return false;
                    return true;
                };
                QTRY_VERIFY_WITH_TIMEOUT(atLastGeometry(), settleMs);
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(rails().size(), railCount, settleMs);
                QVERIFY(!rails().contains(0u));
            }
            sim.write("end\n");
        }
        const QByteArray disconnected = simLines.take("disconnected", 60000);
        QVERIFY2(!disconnected.isEmpty(), "the server disconnects");
        const qint64 disconnectedAt = disconnected.mid(13).toLongLong();
        QVERIFY2(viewer.state() == QProcess::NotRunning ||
                     viewer.waitForFinished(int(qMax<qint64>(
                         1, disconnectedAt + endBoundMs - monotonicMs()))),
                 qPrintable(QStringLiteral("the viewer still runs %1 ms after the Disconnect")
                                .arg(monotonicMs() - disconnectedAt)));
        memoryWatch.stop();
        viewerErrors += viewer.readAllStandardError();
        QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
        // The server ended the session as it ends any: no error.
        QVERIFY2(viewer.exitCode() == 0, qPrintable(QStringLiteral("exit %1: %2")
                                                        .arg(viewer.exitCode())
                                                        .arg(QString::fromUtf8(viewerErrors.right(400)))));
        QVERIFY2(peakKb > 0 && peakKb <= memoryBoundKb, qPrintable(QStringLiteral("peak %1 kB").arg(peakKb)));
        if (kind == QLatin1String("zorders")) {
            const int restacks = viewerErrors.count("### Stacking order");
            QVERIFY2(restacks * 10 <= messages,
                     qPrintable(QStringLiteral("%1 restacks for %2 orders").arg(restacks).arg(messages)));
        }
    }

    // A server floods a desktop session with one kind of message as fast as the viewer reads for two
    // seconds, then disconnects (or closes the connection). Control messages: settings with every tag or
    // with the geometry alone, pointer shapes mixed with positions or positions alone, network detection,
    // channel closes. Side channels: URL requests, with "vn-url" offered again before each or not;
    // notifications, likewise; lists of 300 participants; requests of a type the viewer does not serve;
    // clipboard format lists. Surfaces: created and destroyed, outside and inside frames; the desktop
    // resized; frames of four PNG tiles as large as the desktop, or of one black PNG of the desktop's size
    // (a few hundred kilobytes each), where updates sent faster than the viewer follows end the session
    // with an error instead. What a real server may send, each frame once the one before is shown: a wall
    // of screens repainted whole in one update of PNG tiles, every frame shown; two surfaces at the surface
    // limit painted whole in turn with RFX7 tiles, where flat tiles are all shown and noise, whose cache
    // entries are full, ends the session once the tile cache would pass the session's memory budget. The
    // viewer keeps within the memory the README states for a session's pictures. The viewer answers
    // the window system's pings until it ends, keeps within a memory bound, opens the browser no faster
    // than the session's pace (a stand-in for the desktop's URL opener counts), shows no more than one
    // notification box, follows the newest clipboard formats rather than every list, and ends within a few
    // seconds of the Disconnect.
    void sessionFlood_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("underWindowManager");
        // The simulator's arguments besides the flood; the most memory the viewer may hold; how the viewer
        // may end: "" without error, otherwise with exit code 3 and this error.
        QTest::addColumn<QStringList>("simArguments");
        QTest::addColumn<int>("memoryBoundMb");
        QTest::addColumn<QStringList>("endings");
        const QStringList noError{QString()};
        // These end only as the server ends them, on a slow machine too: what cannot wait for the GUI thread
        // is taken on the network thread (addresses beyond those the session keeps are refused there, an
        // offer that comes again while one waits is that one), or waits only as the newest state.
        for (const char* kind : {"settings", "geometry", "pointers", "positions", "network-detect",
                                 "channel-closes", "urls", "urls-offered", "notifications",
                                 "notifications-offered", "participants", "unknown-type", "clipboard-formats"})
            QTest::addRow("%s", kind) << QString::fromLatin1(kind) << false << QStringList() << 250 << noError;
        for (const char* kind : {"settings", "pointers", "notifications-offered", "participants"})
            QTest::addRow("%s, icewm", kind) << QString::fromLatin1(kind) << true << QStringList() << 250 << noError;
        const QStringList closed{QStringLiteral("Connection Closed")};
        for (const char* kind : {"create-destroy", "create-destroy-framed", "resize", "resize-framed"}) {
            QTest::addRow("%s", kind) << QString::fromLatin1(kind) << false
                                      << QStringList{"--geometry", "1920x1080"} << 400 << noError;
            QTest::addRow("%s, closed, tcp", kind)
                << QString::fromLatin1(kind) << false
                << QStringList{"--geometry", "1920x1080", "--transport", "tcp", "--after-flood", "close"} << 400
                << closed;
        }
        // Each update as much as the viewer decodes at once: a server that runs that far ahead of the
        // decoding is told so.
        const QString overflow = QStringLiteral("The server sent more than the viewer can follow.");
        QTest::newRow("giant-png 4096x4096, icewm")
            << QStringLiteral("giant-png") << true << QStringList{"--geometry", "4096x4096"} << 1200
            << QStringList{QString(), overflow};
        QTest::newRow("giant-png 4096x4096, closed, tcp")
            << QStringLiteral("giant-png") << false
            << QStringList{"--geometry", "4096x4096", "--transport", "tcp", "--after-flood", "close"} << 1200
            << (closed + QStringList{overflow});
        // Four images of the whole surface are decoded one after another; the next frames wait for them.
        QTest::newRow("giant-png 8192x8192")
            << QStringLiteral("giant-png") << false << QStringList{"--geometry", "8192x8192"} << 1200
            << QStringList{QString(), overflow};
        // The bound the README states for the viewer's memory.
        constexpr int statedBoundMb = 1400;
        QTest::newRow("png-zeros 8192x8192")
            << QStringLiteral("png-zeros") << false << QStringList{"--geometry", "8192x8192"} << statedBoundMb
            << QStringList{QString(), overflow};
        QTest::newRow("wall 11520x6480, icewm")
            << QStringLiteral("wall") << true << QStringList{"--geometry", "11520x6480"} << statedBoundMb << noError;
        QTest::newRow("wall 16384x8192")
            << QStringLiteral("wall") << false << QStringList{"--geometry", "16384x8192"} << statedBoundMb << noError;
        QTest::newRow("cache-flat")
            << QStringLiteral("cache-flat") << false << QStringList{"--geometry", "1024x768"} << statedBoundMb
            << noError;
        QTest::newRow("cache-noise, icewm")
            << QStringLiteral("cache-noise") << true << QStringList{"--geometry", "1024x768"} << statedBoundMb
            << QStringList{QStringLiteral("The server asked for more surface memory than the viewer allows.")};
    }

    void sessionFlood() {
        QFETCH(QString, kind);
        QFETCH(bool, underWindowManager);
        QFETCH(QStringList, simArguments);
        QFETCH(int, memoryBoundMb);
        QFETCH(QStringList, endings);
        // Bounds for a hang and for growth without end, not speed figures: the machine is shared.
        constexpr int endBoundMs = 10000;
        const long memoryBoundKb = viewerMemoryBoundKb(memoryBoundMb);
        const QString ended = simArguments.contains(QStringLiteral("close")) ? QStringLiteral("closed")
                                                                            : QStringLiteral("disconnected");
        // The session's pace for the browser: one address at once, then one per interval.
        constexpr int launchIntervalMs = 2000;
        const QString boxTitle = QStringLiteral("Velnor Notice");
        if (underWindowManager) {
            windowManager = std::make_unique<IceWm>();
            const QString failure = windowManager->start();
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        const ProcessProbe::UrlOpenerStandIn opener;
        QVERIFY(opener.isValid());

        QProcess sim;
        const QString url = startSimulator(sim, QStringList{"--flood", kind, "--flood-ms", "2000"} + simArguments);
        QVERIFY(!url.isEmpty());
        ProcessProbe::OutputLines simLines(sim);

        QProcess viewer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        opener.install(env);
        QByteArray viewerErrors;
        QVERIFY(startViewer(viewer, env, {"--url", url, "--user", "x", "--password", "pw", "--geometry", "800x600"},
                            viewerErrors));
        const auto stop = qScopeGuard([&] {
            if (viewer.state() != QProcess::NotRunning) {
                viewer.kill();
                viewer.waitForFinished(5000);
            }
        });

        QVERIFY2(!simLines.take("ready", 30000).isEmpty(), "the session comes up");
        unsigned long desktop = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (unsigned long window : X11Probe::windowsOf(viewer.processId()))
                             if (!X11Probe::windowGeometry(window).isNull() && X11Probe::windowName(window) != boxTitle)
                                 desktop = window;
                         return desktop != 0;
                     },
                     30000),
                 qPrintable(QStringLiteral("no desktop window; the viewer %1: %2")
                                .arg(viewer.state() == QProcess::NotRunning ? QStringLiteral("has ended")
                                                                            : QStringLiteral("runs"))
                                .arg(QString::fromUtf8(viewerErrors.right(600)))));

        // What the viewer shows and holds, watched while it runs.
        const qint64 pid = viewer.processId();
        long peakKb = 0;
        int mostBoxesAtOnce = 0;
        QSet<unsigned long> boxesSeen;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            peakKb = std::max(peakKb, ProcessProbe::peakMemoryKb(pid));
            int boxes = 0;
            for (unsigned long window : X11Probe::windowsOf(pid))
                if (X11Probe::windowName(window) == boxTitle && !X11Probe::windowGeometry(window).isNull()) {
                    ++boxes;
                    boxesSeen.insert(window);
                }
            mostBoxesAtOnce = std::max(mostBoxesAtOnce, boxes);
        });
        watch.start(20);
        // Read once while it surely runs: a viewer that ends its session at once may be gone before the
        // watch's first look.
        peakKb = ProcessProbe::peakMemoryKb(pid);
        auto pinger = std::make_unique<X11Probe::Pinger>(desktop);

        const qint64 floodStartedAt = monotonicMs();
        sim.write("flood\n");
        const QByteArray flooded = simLines.take("flooded", 60000);
        QVERIFY2(!flooded.isEmpty(), "the flood ends");
        const int messages = flooded.mid(8).toInt();
        // Frames a real server paces are all shown: the flood sends at least two.
        if (kind == QLatin1String("wall") || kind == QLatin1String("cache-flat"))
            QVERIFY2(messages >= 2, qPrintable(QStringLiteral("%1 frames shown").arg(messages)));
        const bool endsOnItsOwn = kind == QLatin1String("cache-noise");
        QVERIFY(messages > 0 || endsOnItsOwn);
        const QByteArray disconnected = simLines.take(ended.toUtf8(), 60000);
        QVERIFY2(!disconnected.isEmpty(), "the server disconnects");
        const qint64 disconnectedAt = disconnected.mid(ended.size() + 1).toLongLong();
        QVERIFY2(viewer.state() == QProcess::NotRunning ||
                     viewer.waitForFinished(int(qMax<qint64>(1, disconnectedAt + endBoundMs - monotonicMs()))),
                 qPrintable(QStringLiteral("the viewer still runs %1 ms after the Disconnect")
                                .arg(monotonicMs() - disconnectedAt)));
        const qint64 endedAt = monotonicMs();
        // The ping still out when the viewer went counts too.
        const qint64 longestPingMs = pinger->longestMs();
        const int pings = pinger->answered();
        pinger.reset();
        watch.stop();
        viewerErrors += viewer.readAllStandardError();
        QVERIFY2(viewer.exitStatus() == QProcess::NormalExit, viewerErrors.constData());
        if (viewer.exitCode() == 0) {
            QVERIFY2(endings.contains(QString()), "the viewer ends without the error the server's messages bring");
        } else {
            const bool expected =
                viewer.exitCode() == 3 && std::any_of(endings.cbegin(), endings.cend(), [&](const QString& error) {
                    return !error.isEmpty() && viewerErrors.contains(("velnorcli: " + error).toUtf8());
                });
            QVERIFY2(expected, qPrintable(QStringLiteral("exit %1: %2")
                                              .arg(viewer.exitCode())
                                              .arg(QString::fromUtf8(viewerErrors.right(400)))));
        }

        QVERIFY2(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000),
                 "the simulator ends when its client goes");
        // The opener runs on its own: the last one started may still be on its way.
        if (kind.startsWith(QLatin1String("urls")))
            (void)QTest::qWaitFor([&opener] { return opener.launches() > 0; }, 10000);
        const int launched = opener.launches();
        qInfo("%s: %d messages; pings: %d, the longest %lld ms; %ld MB at the most; ended %lld ms after the "
              "Disconnect; %d launches; %d boxes",
              qPrintable(kind), messages, pings, longestPingMs, peakKb / 1024, endedAt - disconnectedAt, launched,
              int(boxesSeen.size()));
        // A session that its own error ends at the flood's first message may be gone before the first ping;
        // one that the server closes has read the whole flood first.
        const bool endedByItsOwnError =
            viewer.exitCode() == 3 && !viewerErrors.contains("velnorcli: Connection Closed");
        QVERIFY2((pings > 0 || endedByItsOwnError) && longestPingMs <= pingBoundMs,
                 qPrintable(QStringLiteral("%1 pings answered, the longest after %2 ms").arg(pings).arg(longestPingMs)));
        QVERIFY2(peakKb > 0 && peakKb <= memoryBoundKb,
                 qPrintable(QStringLiteral("%1 MB at the most").arg(peakKb / 1024)));
        const int allowed = 2 + int((endedAt - floodStartedAt) / launchIntervalMs);
        QVERIFY2(launched <= allowed,
                 qPrintable(QStringLiteral("%1 browser launches; the pace allows %2").arg(launched).arg(allowed)));
        if (kind.startsWith(QLatin1String("urls")))
            QVERIFY2(launched > 0, "the first address is opened");
        QVERIFY2(mostBoxesAtOnce <= 1 && boxesSeen.size() <= 1,
                 qPrintable(QStringLiteral("%1 boxes at once, %2 in all").arg(mostBoxesAtOnce).arg(boxesSeen.size())));
        if (kind.startsWith(QLatin1String("notifications")))
            QVERIFY2(boxesSeen.size() == 1, "the first notification is shown");
        if (kind == QLatin1String("clipboard-formats")) {
            const QByteArray replies = simLines.take("replies", 10000);
            const int requests = replies.mid(8).toInt();
            // Lists that wait are taken together, so most bring no request of their own. How many
            // are taken at once depends on the machine's pace (fewer under the sanitizer), hence the margin.
            QVERIFY2(!replies.isEmpty() && requests * 2 <= messages,
                     qPrintable(QStringLiteral("%1 data requests for %2 format lists").arg(requests).arg(messages)));
        }
    }

    // A session ends at once, whatever it is decoding: a stream of PNG images that are small on the wire
    // and 256 MB each decoded (each sent once the one before is shown, so that the viewer keeps decoding
    // and never falls behind), and a legitimate busy session (four surfaces of the desktop's size, each
    // repainted whole in every frame, paced by the frame acknowledgements). The server disconnects while
    // it streams, or the user closes the window while it streams; the viewer ends soon after either,
    // and answers the window manager's pings until it has ended.
    void endsWhateverItDecodes_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("geometry");
        QTest::addColumn<bool>("userCloses");
        // How the viewer may end: "" without error, otherwise with exit code 3 and this error.
        QTest::addColumn<QStringList>("endings");
        QTest::newRow("png zeros, disconnect") << "png-zeros-paced" << "8192x8192" << false << QStringList{QString()};
        QTest::newRow("png zeros, user closes") << "png-zeros-paced" << "8192x8192" << true << QStringList{QString()};
        QTest::newRow("four 4K screens, disconnect") << "four-screens" << "3840x2160" << false << QStringList{QString()};
        QTest::newRow("four 4K screens, user closes") << "four-screens" << "3840x2160" << true << QStringList{QString()};
    }

    void endsWhateverItDecodes() {
        QFETCH(QString, kind);
        QFETCH(QString, geometry);
        QFETCH(bool, userCloses);
        QFETCH(QStringList, endings);
        // Bounds for a hang, not speed figures: the machine is shared. The sanitizer build takes about twice
        // as long to let its threads go and to leave.
        // Before the session's end let its work go, it took 10 s and more at load 20 to 37; with eight busy
        // loops beside a full run it took more than 3 s.
#ifdef __SANITIZE_ADDRESS__
        constexpr qint64 endBoundMs = 16000;
#else
        constexpr qint64 endBoundMs = 8000;
#endif
        windowManager = std::make_unique<IceWm>();
        const QString failure = windowManager->start();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        QProcess sim;
        // The user's close comes while the stream goes on; the server's Disconnect ends a 3 s stream.
        const QStringList floodFor = userCloses ? QStringList{"--flood-ms", "60000", "--after-flood", "hold"}
                                                : QStringList{"--flood-ms", "3000"};
        const QString url = startSimulator(sim, QStringList{"--flood", kind, "--geometry", geometry} + floodFor);
        QVERIFY(!url.isEmpty());
        ProcessProbe::OutputLines simLines(sim);

        QProcess viewer;
        QByteArray viewerErrors;
        QVERIFY(startViewer(viewer, QProcessEnvironment::systemEnvironment(),
                            {"--url", url, "--user", "x", "--password", "pw", "--geometry", "800x600"}, viewerErrors));
        const auto stop = qScopeGuard([&] {
            if (viewer.state() != QProcess::NotRunning) {
                viewer.kill();
                viewer.waitForFinished(5000);
            }
        });
        QVERIFY2(!simLines.take("ready", 30000).isEmpty(), "the session comes up");
        unsigned long desktop = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (unsigned long window : X11Probe::windowsOf(viewer.processId()))
                             if (!X11Probe::windowGeometry(window).isNull())
                                 desktop = window;
                         return desktop != 0;
                     },
                     30000),
                 "the desktop window is shown");
        auto pinger = std::make_unique<X11Probe::Pinger>(desktop);
        sim.write("flood\n");

        qint64 endAskedAt = 0;
        if (userCloses) {
            // Well into the stream: the viewer is decoding by then.
            QTest::qWait(2000);
            QVERIFY2(viewer.state() != QProcess::NotRunning,
                     qPrintable(QString::fromUtf8(viewerErrors.right(400))));
            endAskedAt = monotonicMs();
            QVERIFY(X11Probe::askToClose(desktop));
        } else {
            QVERIFY2(!simLines.take("flooded", 60000).isEmpty(), "the stream ends");
            const QByteArray disconnected = simLines.take("disconnected", 60000);
            QVERIFY2(!disconnected.isEmpty(), "the server disconnects");
            endAskedAt = disconnected.mid(13).toLongLong();
        }
        QVERIFY2(viewer.state() == QProcess::NotRunning ||
                     viewer.waitForFinished(int(qMax<qint64>(1, endAskedAt + endBoundMs - monotonicMs()))),
                 qPrintable(QStringLiteral("the viewer still runs %1 ms after the %2")
                                .arg(monotonicMs() - endAskedAt)
                                .arg(userCloses ? "close" : "Disconnect")));
        const qint64 endedAt = monotonicMs();
        const qint64 longestPingMs = pinger->longestMs();
        const int pings = pinger->answered();
        pinger.reset();
        if (userCloses)
            sim.write("end\n");
        viewerErrors += viewer.readAllStandardError();
        qInfo("%s: ended %lld ms after the %s; pings: %d, the longest %lld ms", QTest::currentDataTag(),
              endedAt - endAskedAt, userCloses ? "close" : "Disconnect", pings, longestPingMs);
        QVERIFY2(viewer.exitStatus() == QProcess::NormalExit, viewerErrors.constData());
        if (viewer.exitCode() == 0) {
            QVERIFY2(endings.contains(QString()), "the viewer ends without the error the server's messages bring");
        } else {
            const bool expected =
                viewer.exitCode() == 3 && std::any_of(endings.cbegin(), endings.cend(), [&](const QString& error) {
                    return !error.isEmpty() && viewerErrors.contains(("velnorcli: " + error).toUtf8());
                });
            QVERIFY2(expected, qPrintable(QStringLiteral("exit %1: %2")
                                              .arg(viewer.exitCode())
                                              .arg(QString::fromUtf8(viewerErrors.right(400)))));
        }
        QVERIFY2(pings > 0 && longestPingMs <= pingBoundMs,
                 qPrintable(QStringLiteral("%1 pings answered, the longest after %2 ms").arg(pings).arg(longestPingMs)));
        QVERIFY2(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000),
                 "the simulator ends when its client goes");
    }

    // A server that stops reading what the viewer sends: it plants a text on the viewer's clipboard and
    // then asks for it again and again, or sends empty frames whose acknowledgements it leaves unread.
    // What waits for the server stays bounded, the viewer answers the window system's pings, and a
    // server that takes nothing is left with the session ended in plain words. One that reads slowly but
    // keeps reading keeps its session, and one that reads gets every clipboard text whole.
    void serverStopsReading_data() {
        QTest::addColumn<QStringList>("simArguments");
        // The viewer's error when it ends the session itself; empty when the server's Disconnect ends it.
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("memoryBoundMb");
        const QString stopped = QStringLiteral("The server stopped reading what the viewer sends.");
        for (const char* transport : {"ws", "tcp"}) {
            QTest::addRow("clipboard, %s", transport)
                << QStringList{"--transport", transport, "--flood", "clipboard-unread", "--flood-ms", "180000",
                               "--read-pace", "0"}
                << stopped << 400;
            // Empty frames as fast as the viewer reads them: their acknowledgements wait for the server.
            QTest::addRow("frames, %s", transport)
                << QStringList{"--transport", transport, "--flood", "frames-unread", "--flood-ms", "5000",
                               "--read-pace", "0"}
                << QString() << 400;
            // About 5 MB a second: far less than the viewer answers, and yet the server keeps reading.
            QTest::addRow("clipboard, slow reader, %s", transport)
                << QStringList{"--transport", transport, "--flood", "clipboard-unread", "--flood-ms", "10000",
                               "--read-pace", "262144"}
                << QString() << 400;
            QTest::addRow("clipboard of 8 MiB, reading server, %s", transport)
                << QStringList{"--transport", transport, "--flood", "clipboard-unread", "--flood-ms", "5000",
                               "--read-pace", "-1", "--clipboard-bytes", QString::number(8 << 20),
                               "--request-rate", "5"}
                << QString() << 600;
        }
    }

    void serverStopsReading() {
        QFETCH(QStringList, simArguments);
        QFETCH(QString, ending);
        QFETCH(int, memoryBoundMb);
        // Bounds for a hang and for growth without end, not speed figures: the machine is shared.
        constexpr int endBoundMs = 10000;
        // The send budget's wait for a server that takes nothing, with room for a busy machine.
        constexpr int selfEndBoundMs = 90000;
        const long memoryBoundKb = viewerMemoryBoundKb(memoryBoundMb);
        QProcess sim;
        const QString url = startSimulator(sim, simArguments);
        QVERIFY(!url.isEmpty());
        ProcessProbe::OutputLines simLines(sim);
        QProcess viewer;
        QByteArray viewerErrors;
        QVERIFY(startViewer(viewer, QProcessEnvironment::systemEnvironment(),
                            {"--url", url, "--user", "x", "--password", "pw", "--geometry", "800x600"}, viewerErrors));
        const auto stop = qScopeGuard([&] {
            if (viewer.state() != QProcess::NotRunning) {
                viewer.kill();
                viewer.waitForFinished(5000);
            }
            if (sim.state() != QProcess::NotRunning) {
                sim.kill();
                sim.waitForFinished(5000);
            }
        });
        QVERIFY2(!simLines.take("ready", 30000).isEmpty(), "the session comes up");
        unsigned long desktop = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         for (unsigned long window : X11Probe::windowsOf(viewer.processId()))
                             if (!X11Probe::windowGeometry(window).isNull())
                                 desktop = window;
                         return desktop != 0;
                     },
                     30000),
                 "the desktop window is shown");
        const qint64 pid = viewer.processId();
        long peakKb = 0;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] { peakKb = std::max(peakKb, ProcessProbe::peakMemoryKb(pid)); });
        watch.start(20);
        auto pinger = std::make_unique<X11Probe::Pinger>(desktop);
        sim.write("flood\n");
        const bool clipboard = simArguments.contains(QStringLiteral("clipboard-unread"));
        if (clipboard)
            QVERIFY2(!simLines.take("planted", 60000).isEmpty(), "the viewer gives the planted text back whole");
        if (ending.isEmpty()) {
            const QByteArray disconnected = simLines.take("disconnected", 120000);
            QVERIFY2(!disconnected.isEmpty(), "the server disconnects");
            const qint64 disconnectedAt = disconnected.mid(13).toLongLong();
            QVERIFY2(viewer.state() == QProcess::NotRunning ||
                         viewer.waitForFinished(int(qMax<qint64>(1, disconnectedAt + endBoundMs - monotonicMs()))),
                     qPrintable(QStringLiteral("the viewer still runs %1 ms after the Disconnect")
                                    .arg(monotonicMs() - disconnectedAt)));
        } else {
            QVERIFY2(viewer.waitForFinished(selfEndBoundMs), "the viewer ends the session");
        }
        const qint64 longestPingMs = pinger->longestMs();
        const int pings = pinger->answered();
        pinger.reset();
        watch.stop();
        viewerErrors += viewer.readAllStandardError();
        QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
        if (ending.isEmpty()) {
            QVERIFY2(viewer.exitCode() == 0, qPrintable(QStringLiteral("exit %1: %2")
                                                            .arg(viewer.exitCode())
                                                            .arg(QString::fromUtf8(viewerErrors.right(400)))));
        } else {
            QCOMPARE(viewer.exitCode(), 3);
            QVERIFY2(viewerErrors.contains(("velnorcli: " + ending).toUtf8()), viewerErrors.right(400).constData());
        }
        QVERIFY2(sim.state() == QProcess::NotRunning || sim.waitForFinished(20000),
                 "the simulator ends when its client goes");
        const QStringList answers =
            clipboard ? QString::fromUtf8(simLines.take("answers", 5000)).split(QLatin1Char(' ')) : QStringList();
        qInfo("%s: pings: %d, the longest %lld ms; %ld MB at the most; answers (whole, empty): %s",
              qPrintable(simArguments.join(' ')), pings, longestPingMs, peakKb / 1024,
              qPrintable(answers.mid(1).join(' ')));
        QVERIFY2(pings > 0 && longestPingMs <= pingBoundMs,
                 qPrintable(QStringLiteral("%1 pings answered, the longest after %2 ms").arg(pings).arg(longestPingMs)));
        QVERIFY2(peakKb > 0 && peakKb <= memoryBoundKb, qPrintable(QStringLiteral("%1 MB at the most").arg(peakKb / 1024)));
        if (clipboard && ending.isEmpty()) {
            QCOMPARE(answers.size(), 3);
            QVERIFY2(answers.at(1).toInt() > 0, "a server that reads gets the text whole");
        }
    }

    // A server keeps a notification box up for good: 32 wait behind the one on screen, and each one
    // answered brings another. The user closes the session's window as its title bar's close button does,
    // and the viewer ends, with its boxes, within a bound for a hang; the server never lets go by itself.
    void userLeavesWhileTheServerRefillsNotifications_data() {
        QTest::addColumn<bool>("underWindowManager");
        QTest::newRow("no window manager") << false;
        QTest::newRow("icewm") << true;
    }

    void userLeavesWhileTheServerRefillsNotifications() {
        QFETCH(bool, underWindowManager);
        constexpr int endBoundMs = 10000;
        const QString boxTitle = QStringLiteral("Velnor Notice");
        if (underWindowManager) {
            windowManager = std::make_unique<IceWm>();
            const QString failure = windowManager->start();
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        QProcess sim;
        const QString url =
            startSimulator(sim, {"--flood", "notifications-refill", "--after-flood", "hold"});
        QVERIFY(!url.isEmpty());
        ProcessProbe::OutputLines simLines(sim);
        QProcess viewer;
        QByteArray viewerErrors;
        QVERIFY(startViewer(viewer, QProcessEnvironment::systemEnvironment(),
                            {"--url", url, "--user", "x", "--password", "pw", "--geometry", "800x600"}, viewerErrors));
        const auto stop = qScopeGuard([&] {
            for (QProcess* process : {&viewer, &sim})
                if (process->state() != QProcess::NotRunning) {
                    process->kill();
                    process->waitForFinished(5000);
                }
        });
        QVERIFY2(!simLines.take("ready", 30000).isEmpty(), "the session comes up");
        const auto shownWindow = [&viewer](const std::function<bool(const QString&)>& named) {
            for (unsigned long window : X11Probe::windowsOf(viewer.processId()))
                if (!X11Probe::windowGeometry(window).isNull() && named(X11Probe::windowName(window)))
                    return window;
            return 0ul;
        };
        unsigned long desktop = 0;
        QVERIFY(QTest::qWaitFor([&] { return (desktop = shownWindow([&](const QString& n) { return n != boxTitle; })); },
                                30000));

        sim.write("flood\n");
        QVERIFY2(!simLines.take("flooded", 30000).isEmpty(), "the notifications are sent");
        QVERIFY2(QTest::qWaitFor([&] { return shownWindow([&](const QString& n) { return n == boxTitle; }) != 0; },
                                 30000),
                 "the first notification is shown");

        QVERIFY(X11Probe::askToClose(desktop));
        const qint64 askedAt = monotonicMs();
        QVERIFY2(viewer.waitForFinished(endBoundMs),
                 qPrintable(QStringLiteral("the viewer still runs %1 ms after the user closed its window")
                                .arg(monotonicMs() - askedAt)));
        qInfo("the viewer ended %lld ms after the user closed its window", monotonicMs() - askedAt);
        viewerErrors += viewer.readAllStandardError();
        QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
        QVERIFY2(viewer.exitCode() == 0, viewerErrors.right(400).constData());
        QVERIFY2(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000),
                 "the simulator ends when its client goes");
    }

    // The X server leaves the viewer waiting while a server floods it with pointer shapes: more waits
    // for the viewer's GUI thread than it may hold, the session ends at once for the server, and the
    // viewer reports why (exit 3) as soon as the X server answers again.
    void floodPastWhatTheViewerCanFollow() {
        // An X server of its own, which this test stops.
        XvfbServer display;
        const QString failure = display.start(QSize(1024, 768));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QProcess sim;
        const QString url = startSimulator(sim, {"--flood", "pointers", "--flood-ms", "60000",
                                                 "--flood-count", "200000", "--after-flood", "hold"});
        QVERIFY(!url.isEmpty());
        ProcessProbe::OutputLines simLines(sim);
        QProcess viewer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display.displayName());
        QByteArray viewerErrors;
        QVERIFY(startViewer(viewer, env, {"--url", url, "--user", "x", "--password", "pw", "--geometry", "800x600"},
                            viewerErrors));
        const auto stop = qScopeGuard([&] {
            ::kill(pid_t(display.processId()), SIGCONT);
            if (viewer.state() != QProcess::NotRunning) {
                viewer.kill();
                viewer.waitForFinished(5000);
            }
        });
        QVERIFY(!simLines.take("ready", 30000).isEmpty());
        QVERIFY(::kill(pid_t(display.processId()), SIGSTOP) == 0);
        sim.write("flood\n");
        const QByteArray flooded = simLines.take("flooded", 60000);
        QVERIFY2(!flooded.isEmpty(), "the flood ends");
        QVERIFY2(flooded.mid(8).toInt() < 200000, "the session went before the flood's end");
        QVERIFY(::kill(pid_t(display.processId()), SIGCONT) == 0);
        QVERIFY(viewer.waitForFinished(20000));
        QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(viewer.exitCode(), 3);
        viewerErrors += viewer.readAllStandardError();
        QVERIFY2(viewerErrors.contains("The server sent more than the viewer can follow."), viewerErrors.constData());
    }

private:
    QTemporaryDir config;
    std::unique_ptr<IceWm> windowManager;
};

int main(int argc, char** argv) {
    if (listsTestCases(argc, argv)) {
        QCoreApplication app(argc, argv);
        TestVelnorCliX11 test;
        return QTest::qExec(&test, argc, argv);
    }
    // The viewer runs on the X server; this test only watches it there.
    XvfbServer server;
    const QString failure = server.start(screenSize);
    if (!failure.isEmpty()) {
        std::printf("FAIL: %s\n", qPrintable(failure));
        return 1;
    }
    qputenv("DISPLAY", server.displayName().toLatin1());
    // The X server starts afresh whenever its last client goes, refusing new ones meanwhile; this one
    // stays until the end.
    const X11Probe::Connection keepsTheServer;
    QCoreApplication app(argc, argv);
    TestVelnorCliX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_velnorcli_x11.moc"
