// Velnor3 as a real process in its launch modes: it signs in over ssh (sshd with the test server
// interface) or over https (the HTTPS test server's staged sign-in), asks for one bookmark's session,
// shows it from the display simulator in the built-in viewer, and ends with 0 when the viewer ends;
// a viewer that never reaches its session ends it with 1.

#include "../ClosedPort.h"
#include "ProgramWindows.h"
#include "SshdHarness.h"
#include "TestCertificate.h"
#include "XvfbServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace {

constexpr int processTimeoutMs = 90000;

QString program(const QString& name) {
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

// A peer program that prints its URL on its first line.
bool startPeer(QProcess& process, const QString& name, const QStringList& arguments, QUrl* url) {
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program(name), arguments);
    if (!process.waitForStarted(10000))
        return false;
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(20000))
            return false;
    }
    *url = QUrl(QString::fromUtf8(process.readLine()).trimmed());
    return url->isValid();
}

// The simulator ends the session quietly (a level that shows no box) after two frames and then
// writes what the client sent.
QStringList simArguments(const QString& report, const QString& password) {
    return {"--transport", "ws", "--password", password, "--desktop", "--end-after-acks", "2",
            "--end-level", "9", "--report", report, "--once"};
}

QJsonObject readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

QProcessEnvironment launchEnvironment(const QTemporaryDir& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("SSH_ASKPASS");
    env.remove("SSH_AUTH_SOCK");
    return env;
}

// The process has ended, or ends within timeoutMs (waitForFinished alone fails once it has ended).
bool ends(QProcess& process, int timeoutMs) {
    return process.state() == QProcess::NotRunning || process.waitForFinished(timeoutMs);
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The criteria of the program's windows titled exactly title (all of them when title is empty).
QStringList windowsTitled(const QProcess& program, const QString& title) {
    return {"--pid", QString::number(program.processId()), "--name",
            title.isEmpty() ? QStringLiteral(".*") : QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')};
}

// The user answers the program's window titled title (the newest window when title is empty) with
// keys, again if the first ones came before the window took keys; true once that window has gone.
bool answerWindow(const ProgramWindows& windows, const QProcess& program, const QString& title, const QStringList& keys) {
    const QList<QByteArray> found = windows.find(windowsTitled(program, title), ProgramWindows::ShowMs, &program);
    if (found.isEmpty())
        return false;
    const QByteArray window = found.last();
    return windows.keyUntil(window, keys, [&] { return windows.gone(window, windowsTitled(program, QString())); });
}

QString quoted(const QString& text) {
    QString inner = text;
    return QLatin1Char('\'') + inner.replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
}

} // namespace

class TestVelnor3Launch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QString missing;
        if (!SshdHarness::toolsAvailable(&missing))
            QSKIP(qPrintable(missing + " is not installed"));
        QString error;
        QVERIFY2(m_sshd.start(&error), qPrintable(error));
    }

    void sshLaunchShowsTheBookmarkSession() {
        QTemporaryDir home;
        QProcess sim;
        QUrl display;
        const QString report = home.filePath("report.json");
        QVERIFY(startPeer(sim, "velnor-display-sim", simArguments(report, "pw"), &display));

        // The interface answers the bookmark's connect with the simulator's endpoint.
        const QJsonObject reply{{"stage", "success"}, {"id", "s42"}, {"password", "pw"},
                                {"geometry", "800x600"}, {"windowMode", "desktop"},
                                {"webSocketPort", display.port()}, {"uri", display.path()},
                                {"params", QJsonObject{{"name", "Bookmarked"}}}};
        const QJsonObject script{
            {"methods", QJsonObject{{"/v3/api/session/connect/shortcut", QJsonObject{{"result", reply}}}}}};
        QFile scriptFile(home.filePath("script.json"));
        QVERIFY(scriptFile.open(QIODevice::WriteOnly));
        scriptFile.write(QJsonDocument(script).toJson());
        scriptFile.close();
        const QString record = home.filePath("record.jsonl");

        // The program runs the system's ssh from the PATH; this one trusts exactly the test server.
        QVERIFY(QDir().mkpath(home.filePath("bin")));
        QFile wrapper(home.filePath("bin/ssh"));
        QVERIFY(wrapper.open(QIODevice::WriteOnly));
        QStringList options;
        for (const QString& option : m_sshd.clientOptions())
            options << quoted(option);
        wrapper.write(QStringLiteral("#!/bin/sh\nexec /usr/bin/ssh %1 \"$@\"\n").arg(options.join(' ')).toUtf8());
        wrapper.close();
        QVERIFY(wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QProcess velnor;
        QProcessEnvironment env = launchEnvironment(home);
        env.insert("PATH", home.filePath("bin") + QLatin1Char(':') + env.value("PATH"));
        velnor.setProcessEnvironment(env);
        const QString command = QStringLiteral("%1 --script %2 --record %3")
                                    .arg(program("velnor-test-server-interface"), scriptFile.fileName(), record);
        velnor.start(program("Velnor3"), {"--ssh", "--host", m_sshd.host(), "--port", QString::number(m_sshd.port()),
                                          "--user", m_sshd.user(), "--sci", command, "--bid", "b42"});
        QVERIFY(velnor.waitForStarted(10000));
        QVERIFY2(velnor.waitForFinished(processTimeoutMs), velnor.readAllStandardError().constData());
        QCOMPARE(velnor.exitStatus(), QProcess::NormalExit);
        QCOMPARE(velnor.exitCode(), 0);

        // The viewer signed in to the simulator's session as the connection's user.
        QVERIFY(sim.waitForFinished(10000));
        const QJsonObject sent = readJson(report);
        QCOMPARE(sent.value("displayName").toString(), m_sshd.user());
        QVERIFY(sent.value("gotSecurity").toBool());
        QCOMPARE(sent.value("passwordHex").toString(), QString::fromLatin1(QByteArray("pw").toHex()));
        QFile requests(record);
        QVERIFY(requests.open(QIODevice::ReadOnly));
        QVERIFY(requests.readAll().contains("\"id\":\"b42\""));
    }

    void webLaunchShowsTheBookmarkSession() {
        QTemporaryDir home;
        QProcess sim;
        QUrl display;
        const QString report = home.filePath("report.json");
        QVERIFY(startPeer(sim, "velnor-display-sim", simArguments(report, "session-password"), &display));
        QProcess server;
        QUrl url;
        QVERIFY(startPeer(server, "velnor-https-server",
                          {"--sign-in-steps", "", "--shortcut-display", display.toString(), "--shortcut-name", "Web"},
                          &url));

        QProcess velnor;
        velnor.setProcessEnvironment(launchEnvironment(home));
        velnor.start(program("Velnor3"), {"--web", "--url", url.toString(), "--user", "tester", "--issl",
                                          "--bid", "b43"});
        QVERIFY(velnor.waitForStarted(10000));
        QVERIFY2(velnor.waitForFinished(processTimeoutMs), velnor.readAllStandardError().constData());
        QCOMPARE(velnor.exitStatus(), QProcess::NormalExit);
        QCOMPARE(velnor.exitCode(), 0);

        QVERIFY(sim.waitForFinished(10000));
        const QJsonObject sent = readJson(report);
        QCOMPARE(sent.value("displayName").toString(), QStringLiteral("tester"));
        QVERIFY(sent.value("gotSecurity").toBool());
        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        // One request line per request: the bookmark's connect carries its id.
        const QByteArray log = server.readAllStandardError();
        bool asked = false;
        for (const QByteArray& line : log.split('\n'))
            asked = asked || (line.startsWith("POST /v3/api/bookmark/shortcut ") && line.contains("\"id\":\"b43\""));
        QVERIFY2(asked, log.constData());
    }

    // Over https with a certificate nobody vouches for, and a launch that does not ignore certificate
    // errors: the user answers "Your connection is not private." by hand. Once accepted, the viewer
    // reaches the session with that certificate, through the server's relay or at the direct
    // endpoint; a direct endpoint with another certificate is still refused. A refusal at the prompt
    // (Escape, or Return, which takes the safe choice) is asked once and lets nothing reach the
    // server.
    void webLaunchCertificateAnsweredByHand_data() {
        QTest::addColumn<QString>("endpoint");    // "relay", "direct" or "other certificate"
        QTest::addColumn<QStringList>("answer"); // the keys the user presses at the question
        QTest::addColumn<bool>("shown");
        // From the default button, Tab reaches Ignore.
        const QStringList ignore{"Tab", "space"};
        QTest::newRow("relay, accepted") << "relay" << ignore << true;
        QTest::newRow("direct, accepted") << "direct" << ignore << true;
        QTest::newRow("direct with another certificate, accepted") << "other certificate" << ignore << false;
        QTest::newRow("relay, refused with Escape") << "relay" << QStringList{"Escape"} << false;
        QTest::newRow("relay, refused with Return") << "relay" << QStringList{"Return"} << false;
    }
    void webLaunchCertificateAnsweredByHand() {
        QFETCH(QString, endpoint);
        QFETCH(QStringList, answer);
        QFETCH(bool, shown);
        const bool accepted = answer.contains(QStringLiteral("space"));
        if (m_display.displayName().isEmpty()) {
            const QString failure = m_display.start();
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool is not installed");
        QTemporaryDir home;
        const TestCertificatePem pem = makeTestCertificate(QStringLiteral("/CN=127.0.0.1/O=velnor3-launch"));
        QVERIFY2(pem.error.isEmpty(), qPrintable(pem.error));
        const QString cert = home.filePath("cert.pem");
        const QString key = home.filePath("key.pem");
        QVERIFY(writeFile(cert, pem.certificatePem) && writeFile(key, pem.keyPem));

        // The direct endpoint shows the server's own certificate, or one of its own.
        QProcess sim;
        QUrl display;
        const QString report = home.filePath("report.json");
        QStringList simArgs = simArguments(report, "session-password");
        if (endpoint != QLatin1String("relay"))
            simArgs[1] = QStringLiteral("wss");
        if (endpoint == QLatin1String("direct"))
            simArgs << "--cert" << cert << "--key" << key;
        QVERIFY(startPeer(sim, "velnor-display-sim", simArgs, &display));

        QStringList serverArgs{"--sign-in-steps", "", "--cert", cert, "--key", key};
        if (endpoint == QLatin1String("relay"))
            serverArgs << "--relay" << display.toString(); // the reply names no direct endpoint
        else
            serverArgs << "--shortcut-display" << display.toString();
        QProcess server;
        QUrl url;
        QVERIFY(startPeer(server, "velnor-https-server", serverArgs, &url));

        QProcess velnor;
        QProcessEnvironment env = launchEnvironment(home);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", m_display.displayName());
        // Each endpoint the viewer gives up on is logged with why.
        env.insert("QT_LOGGING_RULES", "velnor.connection.debug=true");
        velnor.setProcessEnvironment(env);
        velnor.start(program("Velnor3"), {"--web", "--url", url.toString(), "--user", "tester", "--bid", "b44"});
        QVERIFY(velnor.waitForStarted(10000));
        // The question's title is the application's name.
        const ProgramWindows windows(m_display.displayName());
        QVERIFY2(answerWindow(windows, velnor, "Velnor", answer), "no certificate question");

        if (shown) {
            QVERIFY2(ends(velnor, processTimeoutMs), velnor.readAllStandardError().constData());
            QCOMPARE(velnor.exitStatus(), QProcess::NormalExit);
            QCOMPARE(velnor.exitCode(), 0);
            QVERIFY(ends(sim, 10000));
            const QJsonObject sent = readJson(report);
            QVERIFY2(sent.value("gotSecurity").toBool(), velnor.readAllStandardError().constData());
            QCOMPARE(sent.value("displayName").toString(), QStringLiteral("tester"));
            const QJsonObject upgrade = sent.value("upgrades").toArray().first().toObject();
            // The relay names the session; the direct endpoint is the session's own.
            QCOMPARE(upgrade.value("query").toString(),
                     endpoint == QLatin1String("relay") ? QStringLiteral("id=shortcut-1") : QString());
            QCOMPARE(upgrade.value("token").toString(), QStringLiteral("token-of-the-test-server"));
        } else {
            QByteArray errors;
            if (endpoint == QLatin1String("other certificate")) {
                // The viewer refused the endpoint's certificate.
                QTRY_VERIFY_WITH_TIMEOUT((errors += velnor.readAllStandardError()).contains("Candidate failed"),
                                         processTimeoutMs);
            }
            // The program says it could not go on; the user closes what it shows, which is never the
            // question again.
            for (int i = 0; i < 6 && !ends(velnor, 1000); ++i) {
                bool listed = false;
                const bool askedAgain = !windows.shown(windowsTitled(velnor, "Velnor"), &listed).isEmpty();
                QVERIFY2(velnor.state() == QProcess::NotRunning || (listed && !askedAgain),
                         "the certificate was asked about again");
                answerWindow(windows, velnor, QString(), {"Escape"});
            }
            QVERIFY2(ends(velnor, processTimeoutMs), errors.constData());
            errors += velnor.readAllStandardError();
            QCOMPARE(velnor.exitStatus(), QProcess::NormalExit);
            if (endpoint == QLatin1String("other certificate"))
                QVERIFY2(QRegularExpression("Candidate failed: wss://127\\.0\\.0\\.1:\\d+/\\S* .*self-signed")
                             .match(QString::fromUtf8(errors))
                             .hasMatch(),
                         errors.constData());
            // No session reached the simulator.
            QVERIFY(!QFile::exists(report));
            QVERIFY(sim.state() == QProcess::Running);
            sim.kill();
            sim.waitForFinished(5000);
        }
        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        const QByteArray log = server.readAllStandardError();
        if (accepted)
            QVERIFY2(log.contains("POST /v3/api/bookmark/shortcut "), log.constData());
        else
            QVERIFY2(!log.contains("POST ") && !log.contains("GET "), log.constData());
    }

    // A viewer that never reaches its session is a failed launch: once the user has closed its box
    // ("There was a problem connecting to the session.", or the server's refusal) the program exits
    // with 1. A session that was shown and then ended keeps the exit code of an ended session.
    void viewerEndExitCode_data() {
        QTest::addColumn<QString>("simPassword"); // empty: nothing listens at the session's endpoint
        QTest::addColumn<QStringList>("simEnd");
        QTest::addColumn<QString>("boxTitle");
        QTest::addColumn<int>("exitCode");
        // The server takes the viewer's connection and refuses its password.
        QTest::newRow("wrong session password")
            << "not-the-session-password" << QStringList() << "Velnor Disconnected" << 1;
        QTest::newRow("unreachable endpoint") << QString() << QStringList() << "Velnor Error" << 1;
        QTest::newRow("shown, then ended with a message")
            << "session-password"
            << QStringList{"--end-after-acks", "2", "--end-level", "1", "--end-reason", "Closed by the server"}
            << "Velnor Disconnected" << 0;
    }
    void viewerEndExitCode() {
        QFETCH(QString, simPassword);
        QFETCH(QStringList, simEnd);
        QFETCH(QString, boxTitle);
        QFETCH(int, exitCode);
        if (m_display.displayName().isEmpty()) {
            const QString failure = m_display.start();
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
        }
        QVERIFY2(!ProgramWindows::xdotool().isEmpty(), "xdotool is not installed; the set-up installs it");
        const ProgramWindows windows(m_display.displayName());

        QTemporaryDir home;
        QProcess sim;
        QUrl display;
        if (simPassword.isEmpty()) {
            display = QUrl(QStringLiteral("ws://127.0.0.1:%1/client/protocol").arg(closedPort()));
        } else {
            QVERIFY(startPeer(sim, "velnor-display-sim",
                              QStringList{"--transport", "ws", "--password", simPassword, "--desktop", "--once"} + simEnd,
                              &display));
        }
        QProcess server;
        QUrl url;
        QVERIFY(startPeer(server, "velnor-https-server", {"--sign-in-steps", "", "--shortcut-display", display.toString()},
                          &url));

        QProcess velnor;
        QProcessEnvironment env = launchEnvironment(home);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", m_display.displayName());
        velnor.setProcessEnvironment(env);
        velnor.start(program("Velnor3"), {"--web", "--url", url.toString(), "--user", "tester", "--issl", "--bid", "b44"});
        QVERIFY(velnor.waitForStarted(10000));
        const QList<QByteArray> box =
            windows.find({"--pid", QString::number(velnor.processId()), "--name", boxTitle}, processTimeoutMs, &velnor);
        QVERIFY2(!box.isEmpty(), velnor.readAllStandardError().constData());
        // The box waits for the user.
        QVERIFY(velnor.state() == QProcess::Running && !velnor.waitForFinished(200));
        QVERIFY2(windows.returnUntilEnd(velnor), velnor.readAllStandardError().constData());
        QCOMPARE(velnor.exitStatus(), QProcess::NormalExit);
        QCOMPARE(velnor.exitCode(), exitCode);
        for (QProcess* peer : {&server, &sim}) {
            if (peer->state() != QProcess::NotRunning) {
                peer->terminate();
                QVERIFY(peer->waitForFinished(10000));
            }
        }
    }

private:
    XvfbServer m_display;
    SshdHarness m_sshd;
};

QTEST_GUILESS_MAIN(TestVelnor3Launch)
#include "tst_velnor3_launch.moc"
