// velnorcli run as its own process against the simulator program (and, for the tunnel port, the SOCKS5
// relay on loopback): its command line, exit codes, password from standard input and one session.

#include "HttpsServer.h"
#include "Socks5Server.h"
#include "platform/system/UserInfo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <QStandardPaths>

#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Defaults of -1 and CrashExit make a viewer that never started, or was killed, fail every
// NormalExit check.
struct Run {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString standardError;
    QString standardOutput;
};

// The listener is closed when it leaves scope, so the returned loopback port is expected to refuse
// connections.
quint16 refusedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// The settings the viewer pushes when its main sequence starts, with first-session values, as the
// simulator records them (hex of each entry).
QJsonArray firstSessionPush() {
    // The entries are kept exactly as the simulator reports them and compared as strings.
    const char* entries[] = {"0301",     "04050000",           "0703", "0803", "0940004000", "051e0000",
                             "06020000", "010904000004000000", "0a01"};
    QJsonArray push;
    for (const char* entry : entries) {
        // Each entry becomes its own one-element array, matching one pushed message per entry in
        // the report.
        push.append(QJsonArray{QString::fromLatin1(entry)});
    }
    return push;
}

} // namespace

class TestVelnorCli : public QObject {
    Q_OBJECT

private:
    // Runs velnorcli with the arguments and standard input, the event loop turning meanwhile.
    // `prefix` runs the viewer through another program (its arguments first); `environment` changes
    // the environment (an empty value removes the variable).
    Run runViewer(const QStringList& arguments, const QByteArray& input = QByteArray(),
                  bool closeInput = true, const QStringList& prefix = QStringList(),
                  const QMap<QString, QString>& environment = {}) {
        QProcess viewer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The configuration home points at the test's own temporary folder, and the offscreen
        // platform lets the viewer run without a display.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (auto it = environment.begin(); it != environment.end(); ++it) {
            // An empty value removes the variable, which is how loginNameWithoutDatabaseEntry
            // leaves USER unset.
            if (it.value().isEmpty()) {
                env.remove(it.key());
            } else {
                env.insert(it.key(), it.value());
            }
        }
        viewer.setProcessEnvironment(env);
        // The spy is made before start, so a viewer that exits at once is still seen.
        QSignalSpy finished(&viewer, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
        if (prefix.isEmpty()) {
            viewer.start(QStringLiteral(VELNORCLI_PROGRAM), arguments);
        } else {
            // The first prefix element is the program. Its remaining arguments come before the
            // viewer's path, which is followed by the viewer's own arguments.
            viewer.start(prefix.first(),
                         prefix.mid(1) + QStringList{QStringLiteral(VELNORCLI_PROGRAM)} + arguments);
        }
        Run run;
        // A start failure or timeout is reported through standardError, with the default exit code
        // and status left in place.
        if (!viewer.waitForStarted(10000)) {
            run.standardError = QStringLiteral("did not start");
            return run;
        }
        if (!input.isEmpty()) {
            viewer.write(input);
        }
        if (closeInput) {
            // Closing standard input gives end of file to a viewer that reads a password from it.
            // commandLineErrors leaves it open instead.
            viewer.closeWriteChannel();
        }
        // After 30 seconds the viewer is killed and waited for, so no process outlives the test.
        if (!finished.wait(30000)) {
            viewer.kill();
            viewer.waitForFinished();
            run.standardError = QStringLiteral("timed out");
            return run;
        }
        run.exitCode = viewer.exitCode();
        run.status = viewer.exitStatus();
        run.standardError = QString::fromUtf8(viewer.readAllStandardError());
        run.standardOutput = QString::fromUtf8(viewer.readAllStandardOutput());
        return run;
    }

    // Starts the simulator program for one client; returns its URL, empty on failure.
    QString startSimulator(QProcess& sim, const QStringList& arguments, const QString& reportFile) {
        // Separate channels keep the simulator's standard error out of the line read for the URL.
        sim.setProcessChannelMode(QProcess::SeparateChannels);
        sim.start(QStringLiteral(DISPLAY_SIM_PROGRAM),
                  QStringList{QStringLiteral("--once"), QStringLiteral("--open-channels"),
                              QStringLiteral("--report"), reportFile} +
                      arguments);
        // The simulator is expected to print its URL as its first line. If it does not start or
        // print within 10 seconds, the empty string tells the caller it failed.
        if (!sim.waitForStarted(10000) || !sim.waitForReadyRead(10000)) {
            return QString();
        }
        return QString::fromUtf8(sim.readLine().trimmed());
    }

    // A file that cannot be opened or does not hold a JSON object gives an empty object, which the
    // callers' isEmpty checks catch.
    static QJsonObject readReport(const QString& file) {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(in.readAll()).object();
    }

private slots:
    // QSignalSpy needs ExitStatus registered to record the finished signal's arguments.
    void initTestCase() { qRegisterMetaType<QProcess::ExitStatus>(); }

    void commandLineErrors_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");

        // A missing URL exits with 2 and no message. A parse error exits with 1 and quotes the
        // offending argument.
        QTest::newRow("no url") << QStringList{} << 2 << "";
        QTest::newRow("only a user") << QStringList{"--user", "x"} << 2 << "";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 1 << "bogus";
        QTest::newRow("no help option") << QStringList{"--help"} << 1 << "help";
        QTest::newRow("url without value") << QStringList{"--url"} << 1 << "url";
        QTest::newRow("url without value after an unknown option")
            << QStringList{"--bogus", "--url"} << 1 << "'--url'";
        // After "--", "--url" is no longer an option, so this counts as no URL and gives 2.
        QTest::newRow("url after the end of the options")
            << QStringList{"--", "--url", "ws://127.0.0.1:1/"} << 2 << "";
        // Each invalid --tport value is quoted in the message, the empty one included.
        QTest::newRow("tport not a number")
            << QStringList{"--url", "ws://127.0.0.1:1/", "--tport", "abc"} << 1 << "\"abc\"";
        QTest::newRow("tport above 65535")
            << QStringList{"--url", "ws://127.0.0.1:1/", "--tport", "70000"} << 1 << "\"70000\"";
        QTest::newRow("tport negative")
            << QStringList{"--url", "ws://127.0.0.1:1/", "--tport", "-1"} << 1 << "\"-1\"";
        QTest::newRow("tport empty") << QStringList{"--url", "ws://127.0.0.1:1/", "--tport", ""} << 1
                                     << "\"\"";
    }

    void commandLineErrors() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        // Standard input stays open: none of these may wait for a password.
        const Run run = runViewer(arguments, QByteArray(), false);
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.exitCode, exitCode);
        // Every error row prints the help on standard output, which is recognised by its
        // --geometry option.
        QVERIFY2(run.standardOutput.contains(QLatin1String("--geometry")), "the help is shown");
        QVERIFY2(run.standardError.contains(message), qPrintable(run.standardError));
    }

    void sessions_data() {
        QTest::addColumn<QStringList>("simulator");
        QTest::addColumn<QStringList>("viewer"); // "URL" is replaced by the simulator's URL
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("throughProxy");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");     // on standard error; empty: nothing
        QTest::addColumn<QString>("displayName"); // empty: the login name
        QTest::addColumn<QByteArray>("password"); // empty: not checked
        QTest::addColumn<QJsonArray>("channels"); // empty: not checked

        const QJsonArray channels{"clipboard", "magellan", "diagnostics", "clientcomm"};
        const QStringList rfx7Desktop{"--desktop", "--codec", "2", "--fps", "50", "--end-after-acks", "5"};

        QTest::newRow("ws, password on standard input")
            << (rfx7Desktop + QStringList{"--password", "secret"})
            << QStringList{"--url", "URL", "--user", "alice", "--sessionId", "s1"} << QByteArray("secret")
            << false << 0 << ""
            << "alice" << QByteArray("secret") << channels;
        QTest::newRow("tcp, password on the command line")
            << (rfx7Desktop + QStringList{"--transport", "tcp", "--password", "pw"})
            << QStringList{"--url", "URL", "--user", "bob", "--password", "pw"} << QByteArray() << false << 0
            << ""
            << "bob" << QByteArray("pw") << channels;
        // The password column is empty here, so the password is not checked for this row.
        QTest::newRow("through the SOCKS5 tunnel port")
            << (rfx7Desktop + QStringList{"--password", "secret"})
            << QStringList{"--url", "URL", "--user", "carol"} << QByteArray("secret") << true << 0 << ""
            << "carol" << QByteArray() << channels;
        // With a rootless geometry, multiwindow is requested before the other channels.
        QTest::newRow("rootless asks for multiwindow first")
            << (rfx7Desktop + QStringList{"--ask-password"})
            << QStringList{"--url", "URL", "--user", "h", "--geometry", "rootless"} << QByteArray("x")
            << false << 0 << ""
            << "h" << QByteArray("x")
            << QJsonArray{"multiwindow", "clipboard", "magellan", "diagnostics", "clientcomm"};
        QTest::newRow("trailing newline kept")
            << QStringList{"--ask-password", "--end-after-acks", "1", "--desktop"}
            << QStringList{"--url", "URL", "--user", "d"} << QByteArray("secret\n") << false << 0 << ""
            << "d" << QByteArray("secret\n") << QJsonArray();
        // Five thousand bytes on standard input reach the simulator as only the first 4128.
        QTest::newRow("5000 characters give 4128")
            << QStringList{"--ask-password", "--end-after-acks", "1", "--desktop"}
            << QStringList{"--url", "URL", "--user", "e"} << QByteArray(5000, 'p') << false << 0 << ""
            << "e" << QByteArray(4128, 'p') << QJsonArray();
        // No --user is given, and the empty display name column means the report must hold the
        // login name.
        QTest::newRow("login name by default")
            << QStringList{"--ask-password", "--end-after-acks", "1", "--desktop"}
            << QStringList{"--url", "URL"} << QByteArray("x") << false << 0 << ""
            << "" << QByteArray() << QJsonArray();
        // A rejected password exits with 3 and reports the failure on standard error.
        QTest::newRow("wrong password")
            << QStringList{"--password", "right"} << QStringList{"--url", "URL", "--user", "f"}
            << QByteArray("wrong") << false << 3 << "Authentication failed"
            << "f" << QByteArray("wrong") << QJsonArray();
        QTest::newRow("server ends with a fault level")
            << QStringList{"--ask-password", "--desktop", "--end-after-acks", "2",
                           "--end-level",    "4",         "--end-reason",     "Server stopped"}
            << QStringList{"--url", "URL", "--user", "g"} << QByteArray("x") << false << 3 << "Server stopped"
            << "g" << QByteArray() << QJsonArray();
    }

    void sessions() {
        QFETCH(QStringList, simulator);
        QFETCH(QStringList, viewer);
        QFETCH(QByteArray, input);
        QFETCH(bool, throughProxy);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(QString, displayName);
        QFETCH(QByteArray, password);
        QFETCH(QJsonArray, channels);

        const QString reportFile = config.filePath(QStringLiteral("report.json"));
        // The old report is removed, so a stale file from an earlier row cannot satisfy the
        // checks.
        QFile::remove(reportFile);
        QProcess sim;
        const QString url = startSimulator(sim, simulator, reportFile);
        QVERIFY(!url.isEmpty());

        Socks5::Server socks;
        QStringList arguments = viewer;
        // replaceInStrings swaps "URL" inside every argument for the simulator's address.
        arguments.replaceInStrings(QStringLiteral("URL"), url);
        if (throughProxy) {
            QVERIFY(socks.listen());
            arguments << QStringLiteral("--tport") << QString::number(socks.port());
        }
        const Run run = runViewer(arguments, input);
        // The simulator, started with --once, must end once its one client has gone.
        QVERIFY2(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000),
                 "the simulator ends when its client goes");

        QCOMPARE(run.status, QProcess::NormalExit);
        QVERIFY2(run.exitCode == exitCode, qPrintable(run.standardError));
        if (message.isEmpty()) {
            // Rows without a message must print no line carrying the viewer's prefix.
            QVERIFY2(!run.standardError.contains(QLatin1String("velnorcli:")), qPrintable(run.standardError));
        } else {
            QVERIFY2(run.standardError.contains(message), qPrintable(run.standardError));
        }

        const QJsonObject report = readReport(reportFile);
        QVERIFY(!report.isEmpty());
        QCOMPARE(report.value("clientIdentity").toString(), QStringLiteral("Velnor"));
        QCOMPARE(report.value("displayName").toString(),
                 displayName.isEmpty() ? platform::loginName() : displayName);
        if (!password.isEmpty()) {
            QCOMPARE(QByteArray::fromHex(report.value("passwordHex").toString().toLatin1()), password);
        }
        if (!channels.isEmpty()) {
            QCOMPARE(report.value("channelRequests").toArray(), channels);
            // The session window adds its own desktop size (lone geometry entries) as it is shown.
            QJsonArray settings;
            for (const QJsonValue& message : report.value("settings").toArray()) {
                const QJsonArray entries = message.toArray();
                // Any message that is a single entry starting "02" is dropped, because the window
                // adds those as it is shown. All other pushes must equal the first-session list in
                // order.
                if (entries.size() != 1 || !entries.at(0).toString().startsWith(QLatin1String("02"))) {
                    settings.append(message);
                }
            }
            QCOMPARE(settings, firstSessionPush());
            QVERIFY(report.value("frameAcks").toInt() >= 5);
        }
        if (throughProxy) {
            // The relay saw exactly one connection: to the simulator's port, and successful.
            QCOMPARE(socks.connects().size(), 1);
            QCOMPARE(socks.connects().at(0).port, quint16(QUrl(url).port()));
            QVERIFY(socks.connects().at(0).succeeded);
        }
    }

    // The server's Disconnect reason reaches the terminal as one bounded line that cannot drive it.
    void hostileReason() {
        const QString reportFile = config.filePath(QStringLiteral("report.json"));
        QProcess sim;
        // The reason is 33 characters of control sequences and a forged prefixed line, plus 100000
        // 'r', for 100033 in all.
        const QString reason = QStringLiteral("\x1b]0;owned\x07\x1b[2J\rvelnorcli: forged\n") +
                               QString(100000, QLatin1Char('r'));
        const QString url = startSimulator(sim,
                                           {"--ask-password", "--desktop", "--end-after-acks", "1",
                                            "--end-level", "4", "--end-reason", reason},
                                           reportFile);
        QVERIFY(!url.isEmpty());
        const Run run = runViewer({"--url", url, "--user", "g"}, QByteArray("x"));
        sim.waitForFinished(10000);
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 3);
        // No escape or carriage-return character may reach standard error, and the line feed
        // inside the reason must not start a new line.
        QVERIFY(!run.standardError.contains(QChar(0x1b)));
        QVERIFY(!run.standardError.contains(QLatin1Char('\r')));
        const QStringList lines = run.standardError.split(QLatin1Char('\n'));
        QStringList ours;
        for (const QString& line : lines) {
            if (line.startsWith(QLatin1String("velnorcli: ")))
                ours.append(line);
        }
        QCOMPARE(ours.size(), 1);
        // The control characters appear as backslash escapes, so the line reads as text.
        QVERIFY2(ours.first().startsWith(
                     QLatin1String("velnorcli: \\x1b]0;owned\\x07\\x1b[2J\\rvelnorcli: forged\\nrrr")),
                 qPrintable(ours.first().left(200)));
        // Only the first 4096 characters of the reason are kept. For 100033 characters the tail
        // reads "[... 95937 more characters cut]", and the whole line stays under 4300 characters
        // even with the escapes.
        QVERIFY(
            ours.first().endsWith(QStringLiteral(" [... %1 more characters cut]").arg(reason.size() - 4096)));
        QVERIFY(ours.first().size() < 4300);
    }

    // Without --password, a terminal on standard input is asked for one line with echo off; the
    // line's end is not part of the password.
    void passwordAtTerminal_data() {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<QByteArray>("password");
        // Either newline or carriage return ends the password, only the first line counts, and a
        // bare Enter gives an empty password.
        QTest::newRow("Enter as newline") << QByteArray("secret\n") << QByteArray("secret");
        QTest::newRow("Enter as carriage return") << QByteArray("pass word\r") << QByteArray("pass word");
        QTest::newRow("only the first line") << QByteArray("first\nsecond\n") << QByteArray("first");
        QTest::newRow("empty line") << QByteArray("\n") << QByteArray();
    }

    void passwordAtTerminal() {
        QFETCH(QByteArray, typed);
        QFETCH(QByteArray, password);

        // A pseudo-terminal stands in for the user. The viewer's standard input is the terminal
        // side, and the test types through the master.
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        auto closeMaster = qScopeGuard([master] { ::close(master); });
        QVERIFY(grantpt(master) == 0 && unlockpt(master) == 0);
        const QString terminal = QString::fromLocal8Bit(ptsname(master));
        // A second descriptor on the terminal side lets the test read its termios settings while
        // the viewer holds it.
        const int watcher = ::open(ptsname(master), O_RDWR | O_NOCTTY);
        QVERIFY(watcher >= 0);
        auto closeWatcher = qScopeGuard([watcher] { ::close(watcher); });

        const QString reportFile = config.filePath(QStringLiteral("report.json"));
        QFile::remove(reportFile);
        QProcess sim;
        const QString url =
            startSimulator(sim, {"--ask-password", "--end-after-acks", "1", "--desktop"}, reportFile);
        QVERIFY(!url.isEmpty());

        QProcess viewer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        viewer.setProcessEnvironment(env);
        viewer.setStandardInputFile(terminal);
        viewer.start(QStringLiteral(VELNORCLI_PROGRAM), {"--url", url, "--user", "t"});
        QVERIFY(viewer.waitForStarted(10000));
        QByteArray standardError;
        // Standard error is accumulated across polls, since the prompt may arrive in pieces. The
        // echo check only makes sense once the prompt is shown.
        QTRY_VERIFY_WITH_TIMEOUT((standardError += viewer.readAllStandardError()).contains("Password: "),
                                 20000);
        termios settings{};
        QVERIFY(tcgetattr(watcher, &settings) == 0);
        QVERIFY2(!(settings.c_lflag & ECHO), "typing is not echoed");

        // The whole line is written at once. The viewer must read up to the first line end and
        // ignore the rest.
        QCOMPARE(::write(master, typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
        QVERIFY(viewer.waitForFinished(30000));
        QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(viewer.exitCode(), 0);
        QVERIFY(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
        QVERIFY(tcgetattr(watcher, &settings) == 0);
        // Echo has to be restored after the viewer exits, not only turned off while it reads.
        QVERIFY2(settings.c_lflag & ECHO, "echo is back");
        const QJsonObject report = readReport(reportFile);
        QCOMPARE(QByteArray::fromHex(report.value("passwordHex").toString().toLatin1()), password);
    }

    // A user id without an entry in the user database still gives a display name.
    void loginNameWithoutDatabaseEntry_data() {
        QTest::addColumn<QString>("user"); // the USER variable; empty: not set
        QTest::addColumn<QString>("expected");
        QTest::newRow("USER") << "visitor"
                              << "visitor";
        QTest::newRow("numeric id") << ""
                                    << "54321";
        QTest::newRow("USER of 300 characters")
            << QString(300, QLatin1Char('u')) << QString(256, QLatin1Char('u'));
    }

    void loginNameWithoutDatabaseEntry() {
        QFETCH(QString, user);
        QFETCH(QString, expected);
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        // The test skips unless it runs as root, setpriv exists and the user database has no entry
        // for 54321, since it runs the viewer under that id.
        if (geteuid() != 0 || setpriv.isEmpty() || getpwuid(54321)) {
            QSKIP("needs root, setpriv and the unused user id 54321");
        }
        // The unprivileged viewer writes its settings into a folder of its own.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // The folder is handed to 54321, because the viewer runs as that user and writes its
        // settings there.
        QVERIFY(::chown(QFile::encodeName(home.path()).constData(), 54321, 54321) == 0);

        const QString reportFile = config.filePath(QStringLiteral("report.json"));
        QFile::remove(reportFile);
        QProcess sim;
        const QString url =
            startSimulator(sim, {"--ask-password", "--end-after-acks", "1", "--desktop"}, reportFile);
        QVERIFY(!url.isEmpty());
        // The viewer runs through setpriv with 54321 as real and effective user and group, and
        // with no extra groups. Home, configuration and runtime folders all point at the folder it
        // owns.
        const Run run = runViewer({"--url", url}, QByteArray("x"), true,
                                  {setpriv, "--reuid=54321", "--regid=54321", "--clear-groups"},
                                  {{"USER", user},
                                   {"XDG_CONFIG_HOME", home.path()},
                                   {"HOME", home.path()},
                                   {"XDG_RUNTIME_DIR", home.path()}});
        QVERIFY(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
        QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
        // With USER set, its value is used, cut to 256 characters when longer. With USER removed,
        // the numeric id is used.
        QCOMPARE(readReport(reportFile).value("displayName").toString(), expected);
    }

    // A server that accepts the connection and never answers, or begins the handshake and stops at some
    // step (a trickle of messages the viewer ignores changes nothing): the viewer gives up once its bound
    // for the whole handshake has passed, says why and exits with 3, over both transports, through the
    // SOCKS5 relay and with a proxy that itself stays silent. A server that answers keeps its session
    // however long it runs.
    void handshakeBound_data() {
        QTest::addColumn<QString>("transport"); // ws or tcp
        QTest::addColumn<QString>("proxy");     // none, relay (to the server) or silent
        QTest::addColumn<QString>("server");    // silent, answers, or the simulator's --stall step
        QTest::addColumn<int>("trickleMs");     // the stalled simulator's --trickle-ms
        // An empty message means the session must end with exit code 0. Otherwise the viewer must
        // exit with 3.
        QTest::addColumn<QString>("message");   // on standard error; empty: exit code 0

        const QString direct = QStringLiteral("did not answer within 2 seconds.");
        // %1 is filled with the proxy port before matching.
        const QString proxied = QStringLiteral("did not answer through the SOCKS proxy at localhost:%1 within 2 seconds.");
        const QString started = QStringLiteral("did not complete the session's start within 2 seconds.");
        QTest::newRow("ws") << "ws" << "none" << "silent" << 0 << direct;
        QTest::newRow("tcp") << "tcp" << "none" << "silent" << 0 << direct;
        QTest::newRow("ws through the SOCKS5 relay") << "ws" << "relay" << "silent" << 0 << proxied;
        QTest::newRow("tcp through the SOCKS5 relay") << "tcp" << "relay" << "silent" << 0 << proxied;
        QTest::newRow("silent SOCKS5 proxy, ws") << "ws" << "silent" << "silent" << 0 << proxied;
        QTest::newRow("silent SOCKS5 proxy, tcp") << "tcp" << "silent" << "silent" << 0 << proxied;
        QTest::newRow("ws, silent once the upgrade is answered") << "ws" << "none" << "open" << 0 << direct;
        for (const char* transport : {"ws", "tcp"}) {
            // Each generated row is named "<transport>, <what>" and already holds the transport
            // column, so the call sites add only the other four columns.
            const auto row = [transport](const char* what) -> QTestData& {
                return QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(transport, what))) << transport;
            };
            row("silent after Identity") << "none" << "identity" << 0 << started;
            row("silent after Identity and Capabilities") << "none" << "capabilities" << 0 << started;
            row("half a Settings") << "none" << "half-settings" << 0 << started;
            row("ignored messages from the start") << "none" << "open" << 300 << started;
            row("ignored messages after Capabilities") << "none" << "capabilities" << 300 << started;
        }
        QTest::newRow("tcp through the SOCKS5 relay, silent after Identity")
            << "tcp" << "relay" << "identity" << 0 << started;
        QTest::newRow("answering server, session longer than the bound")
            << "ws" << "none" << "answers" << 0 << "";
        QTest::newRow("answering server over tcp through the relay")
            << "tcp" << "relay" << "answers" << 0 << "";
    }

    void handshakeBound() {
        QFETCH(QString, transport);
        QFETCH(QString, proxy);
        QFETCH(QString, server);
        QFETCH(int, trickleMs);
        QFETCH(QString, message);

        // Accepts every connection and never says a word.
        QTcpServer silent;
        // The listener is both the silent server and, in the silent-proxy rows, the silent SOCKS5
        // proxy.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QString url = transport == QLatin1String("ws")
                          ? QStringLiteral("ws://127.0.0.1:%1/client/protocol").arg(silent.serverPort())
                          : QStringLiteral("velnor://127.0.0.1:%1").arg(silent.serverPort());
        const QString reportFile = config.filePath(QStringLiteral("report.json"));
        QFile::remove(reportFile);
        QProcess sim;
        const QStringList transportOption =
            transport == QLatin1String("tcp") ? QStringList{"--transport", "tcp"} : QStringList{};
        if (server == QLatin1String("answers")) {
            // Frames a second apart: the session outlasts the bound.
            const QStringList options{"--ask-password", "--desktop", "--fps", "1", "--end-after-acks", "4"};
            url = startSimulator(sim, options + transportOption, reportFile);
            QVERIFY(!url.isEmpty());
        } else if (server != QLatin1String("silent")) {
            // A stalled simulator stops at the named step. It may send ignored messages every
            // trickleMs milliseconds, where 0 means none.
            const QStringList options{"--once", "--stall", server, "--trickle-ms", QString::number(trickleMs)};
            sim.start(QStringLiteral(DISPLAY_SIM_PROGRAM), options + transportOption);
            QVERIFY(sim.waitForStarted(10000) && sim.waitForReadyRead(10000));
            url = QString::fromUtf8(sim.readLine().trimmed());
            QVERIFY(!url.isEmpty());
        }
        QStringList arguments{"--url", url, "--user", "s"};
        Socks5::Server socks;
        quint16 proxyPort = 0;
        if (proxy == QLatin1String("relay")) {
            QVERIFY(socks.listen());
            proxyPort = socks.port();
        } else if (proxy == QLatin1String("silent")) {
            proxyPort = silent.serverPort();
        }
        // A port of 0 means no proxy, and then no --tport is passed.
        if (proxyPort != 0)
            arguments << "--tport" << QString::number(proxyPort);

        // The handshake bound is set to 2000 ms, so every message names 2 seconds.
        const Run run = runViewer(arguments, QByteArray("pw"), true, {},
                                  {{QStringLiteral("VELNOR_HANDSHAKE_TIMEOUT_MS"), QStringLiteral("2000")}});
        QCOMPARE(run.status, QProcess::NormalExit);
        if (server == QLatin1String("answers")) {
            QVERIFY(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000));
            QVERIFY2(run.exitCode == 0, qPrintable(run.standardError));
            QVERIFY(readReport(reportFile).value("frameAcks").toInt() >= 4);
            return;
        }
        QVERIFY2(run.exitCode == 3, qPrintable(run.standardError));
        const QString expected = message.contains(QLatin1String("%1")) ? message.arg(proxyPort) : message;
        // The message starts with the server's URL with its path removed, so both ws and velnor
        // URLs are matched.
        const QString at = QStringLiteral("The server at %1 ").arg(QUrl(url).adjusted(QUrl::RemovePath).toString());
        QVERIFY2(run.standardError.contains(QStringLiteral("velnorcli: ") + at), qPrintable(run.standardError));
        QVERIFY2(run.standardError.contains(expected), qPrintable(run.standardError));
        // Either the silent listener has an accepted connection waiting, or the stalled simulator
        // ended because the viewer left.
        if (server == QLatin1String("silent"))
            QVERIFY2(silent.hasPendingConnections(), "the connection was accepted");
        else
            QVERIFY2(sim.state() == QProcess::NotRunning || sim.waitForFinished(10000), "the viewer left");
        // Through the relay there was exactly one connection, to the port of the server's URL.
        if (proxy == QLatin1String("relay")) {
            QCOMPARE(socks.connects().size(), 1);
            QCOMPARE(socks.connects().at(0).port, QUrl(url).port());
        }
    }

    // A server that refuses the WebSocket upgrade (the server's relay, asked without the token) is
    // reported in the system's words, with the HTTP status.
    void refusedUpgrade() {
        HttpsPeer::Server server;
        QVERIFY(server.start(HttpsPeer::Server::Http));
        // The HTTP server forwards the upgrade path to a port that refuses connections.
        server.relayTo(QStringLiteral("/client/protocol"), QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(refusedPort())));
        const Run run = runViewer({QStringLiteral("--url"),
                                   QStringLiteral("ws://127.0.0.1:%1/client/protocol").arg(server.port())},
                                  QByteArray("pw"));
        QCOMPARE(run.status, QProcess::NormalExit);
        QVERIFY2(run.exitCode == 3, qPrintable(run.standardError));
        // The refusal is reported with its HTTP status in the viewer's own words. No text naming
        // the socket class may leak to standard error.
        QVERIFY2(run.standardError.contains(
                     QLatin1String("velnorcli: The server refused the session (HTTP 403 Forbidden).")),
                 qPrintable(run.standardError));
        QVERIFY2(!run.standardError.contains(QLatin1String("QWebSocket")), qPrintable(run.standardError));
        // The upgrade was requested once, with no retry.
        QCOMPARE(server.requests(QStringLiteral("/client/protocol")).size(), 1);
    }

    void connectionRefused() {
        // A refused connection ends with exit code 3 and a line carrying the viewer's prefix.
        const Run run = runViewer(
            {QStringLiteral("--url"), QStringLiteral("ws://127.0.0.1:%1/client/protocol").arg(refusedPort())},
            QByteArray("pw"));
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 3);
        QVERIFY2(run.standardError.contains(QLatin1String("velnorcli: ")), qPrintable(run.standardError));
    }

private:
    // One temporary folder serves all tests: it is the viewer's configuration home and holds the
    // simulator's report file.
    QTemporaryDir config;
};

QTEST_GUILESS_MAIN(TestVelnorCli)
#include "tst_velnorcli.moc"
