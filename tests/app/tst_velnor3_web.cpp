// Velnor3's manager as a real process with its own data folders, against the HTTPS test server: run
// as root, it shows the server's web pages and goes on; a certificate nothing vouches for is asked
// about once, and a refusal sends nothing.

#include "HttpsServer.h"
#include "Velnor3OnDisplay.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <unistd.h>

namespace {

// The https connection "web" of user tester to 127.0.0.1, with `fields` on top, in the program's
// connections folder under `home`.
bool writeConnection(const QTemporaryDir& home, const QJsonObject& fields) {
    const QString folder = home.filePath("data/Halvane/Velnor3/MyConnections");
    QJsonObject connection{{"type", "https"}, {"name", "web"}, {"host", "127.0.0.1"}, {"user", "tester"}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        connection.insert(it.key(), it.value());
    QFile file(folder + "/web.velnor");
    return QDir().mkpath(folder) && file.open(QIODevice::WriteOnly) &&
           file.write(QJsonDocument(connection).toJson()) > 0;
}

} // namespace

class TestVelnor3Web : public QObject {
    Q_OBJECT
private slots:
    // Run as root without the sandbox settings of the tests, the manager signs in through the
    // server's OpenID Connect page and shows the form a session start is answered with, and goes on:
    // the web engine refuses its sandbox to root and would end the whole program at the first page.
    void webPagesAsRoot() {
        if (geteuid() != 0)
            QSKIP("the web engine refuses its sandbox only to root");
        const QString display = m_velnor3.start();
        QVERIFY2(display.isEmpty(), qPrintable(display));
        HttpsPeer::Server server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        const QByteArray token = server.token();
        server.route(
            "GET", "/auth/oidc",
            [token](const HttpsPeer::Request&) {
                HttpsPeer::Response page = HttpsPeer::Response::page("signed in");
                page.header("Set-Cookie", "__session-vn3-token=" + token + "; Path=/");
                return page;
            },
            false);
        server.route("POST", "/v3/api/session/start", [](const HttpsPeer::Request&) {
            return HttpsPeer::Response::result(QJsonObject{{"stage", "schedule"}, {"scheduleResult", "Scheduled"}});
        });
        server.script("POST", "/v3/api/session/start",
                      HttpsPeer::Response::result(QJsonObject{
                          {"stage", "form"},
                          {"form", QJsonObject{{"id", "f1"}, {"name", "More"}, {"html", "<input name=\"answer\" value=\"42\">"}}}}));

        QTemporaryDir home;
        QVERIFY(writeConnection(home, QJsonObject{{"port", server.port()},
                                                  {"authMethod", "OpenID Connect"},
                                                  {"ignoreSslErrors", true}}));

        QProcess program;
        QProcessEnvironment env = m_velnor3.environment(home);
        // The program's own choice, not the one of the tests; the GPU is not there under Xvfb.
        env.remove("QTWEBENGINE_DISABLE_SANDBOX");
        env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const ProgramWindows windows(m_velnor3.displayName());
        const QByteArray main = startManager(program, windows);
        QVERIFY(!main.isEmpty());
        const QString pid = QString::number(program.processId());

        // Return opens the connection: its sign-in page hands over the token, and the session list
        // is asked for with it. The list may not hold the connection yet when the window first shows.
        QVERIFY(windows.keyUntil(main, {"Return"}, [&] {
            return !server.requests("/auth/oidc").isEmpty() || program.state() != QProcess::Running;
        }));
        const auto signedIn = [&server, token] {
            for (const HttpsPeer::Request& request : server.requests("/v3/api/session/list"))
                if (request.header("X-VELNOR-TOKEN") == token)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(signedIn() || program.state() == QProcess::NotRunning, ProgramWindows::ShowMs);
        QVERIFY2(program.state() == QProcess::Running, "the program ended at the sign-in page");
        QCOMPARE(server.requests("/auth/oidc").size(), 1);

        // The server's message of the day comes in a box that holds the keys until it is closed.
        QVERIFY2(closeMessageOfTheDay(windows, program), "no message of the day");

        // A new session, answered with a form; the form's OK sends the start again with its field.
        // The session page may not take the key yet when the list has been asked for.
        bool listed = false;
        const QList<QByteArray> before = windows.shown({"--pid", pid}, &listed);
        QVERIFY(listed && before.contains(main));
        QByteArray start;
        QVERIFY2(windows.keyUntil(main, {"ctrl+n"},
                                  [&] { return !(start = windows.findNew({"--pid", pid}, before, 0)).isEmpty(); }),
                 "no start dialog");
        QVERIFY(windows.type(start, "xterm"));
        QVERIFY2(windows.keyUntil(start, {"Return"}, [&server] { return !server.requests("/v3/api/session/start").isEmpty(); }),
                 "no start request");
        const QList<QByteArray> form = windows.find({"--pid", pid, "--name", "^More$"}, ProgramWindows::ShowMs, &program);
        QVERIFY(!form.isEmpty());
        // OK sits in the page's lower right corner; the page may still be loading at the first click.
        QVERIFY2(windows.clickUntil(form.first(), QPoint(600, 441),
                                    [&server] { return server.requests("/v3/api/session/start").size() >= 2; }),
                 "the form's OK sent nothing");
        QCOMPARE(server.requests("/v3/api/session/start").size(), 2);
        QVERIFY2(program.state() == QProcess::Running, "the program ended at the form");
        const QJsonObject again = server.requests("/v3/api/session/start").at(1).json();
        QCOMPARE(again.value("params").toObject().value("answer").toString(), QStringLiteral("42"));

        program.terminate();
        QVERIFY(program.waitForFinished(20000));
    }

    // A connection that does not ignore certificate errors, against a server whose certificate
    // nothing vouches for: the user is asked once. A refusal (Escape, or Return, which takes the safe
    // choice) shows the failure page and nothing reaches the server, neither when that tab closes nor
    // when the program quits. A certificate accepted at the question signs in, and closing the tab
    // still signs out.
    void certificateQuestionInTheManager_data() {
        QTest::addColumn<QStringList>("answer"); // the keys the user presses at the question
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("serverArgs");
        const QStringList noSteps{"--sign-in-steps", ""};
        QTest::newRow("Escape refuses") << QStringList{"Escape"} << false << noSteps;
        QTest::newRow("Return refuses") << QStringList{"Return"} << false << noSteps;
        // From the default button, Tab reaches Ignore.
        QTest::newRow("Ignore accepts") << QStringList{"Tab", "space"} << true << noSteps;
        // The test server as a user starts it, without sign-in steps: signed in at once, as a real
        // server answers that.
        QTest::newRow("Ignore accepts, server's default sign-in") << QStringList{"Tab", "space"} << true
                                                                  << QStringList();
    }
    void certificateQuestionInTheManager() {
        QFETCH(QStringList, answer);
        QFETCH(bool, accepted);
        QFETCH(QStringList, serverArgs);
        const QString display = m_velnor3.start();
        QVERIFY2(display.isEmpty(), qPrintable(display));
        QProcess server;
        server.start(QDir(QCoreApplication::applicationDirPath()).filePath("velnor-https-server"), serverArgs);
        QVERIFY(server.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 20000);
        const QUrl url(QString::fromUtf8(server.readLine()).trimmed());
        QVERIFY(url.port() > 0);
        // One line per request the server received.
        QByteArray requests;
        const auto received = [&server, &requests](const QByteArray& line) {
            requests += server.readAllStandardError();
            return requests.contains('\n' + line) || requests.startsWith(line);
        };

        QTemporaryDir home;
        QVERIFY(writeConnection(home, QJsonObject{{"port", url.port()}}));

        QProcess program;
        program.setProcessEnvironment(m_velnor3.environment(home));
        const ProgramWindows windows(m_velnor3.displayName());
        const QByteArray main = startManager(program, windows);
        QVERIFY(!main.isEmpty());
        const QString pid = QString::number(program.processId());
        // The question is titled with the application's name, as the main window is.
        QList<QByteArray> asked;
        const auto newQuestion = [&] { return windows.findNew({"--pid", pid, "--name", "^Velnor$"}, QList<QByteArray>{main} + asked, 0); };
        // A question that came is refused and counted.
        const auto refuseQuestions = [&] {
            for (QByteArray again = newQuestion(); !again.isEmpty(); again = newQuestion()) {
                asked << again;
                windows.key(again, {"Escape"});
            }
        };

        // Return opens the connection; the list may not hold it yet when the window first shows.
        QByteArray question;
        QVERIFY2(windows.keyUntil(main, {"Return"}, [&] { return !(question = newQuestion()).isEmpty(); }),
                 "no certificate question");
        asked << question;
        // The question may show before it takes keys.
        QVERIFY2(windows.keyUntil(question, answer,
                                  [&] { return windows.gone(question, {"--pid", pid}); }),
                 "the question stays");
        if (accepted) {
            QTRY_VERIFY_WITH_TIMEOUT(received("POST /v3/api/session/list "), ProgramWindows::ShowMs);
            QVERIFY2(closeMessageOfTheDay(windows, program), "no message of the day");
        }

        // Close the tab, then quit.
        refuseQuestions();
        QVERIFY(windows.key(main, {"ctrl+w"}));
        if (accepted)
            QTRY_VERIFY_WITH_TIMEOUT(received("POST /v3/api/user/logout "), ProgramWindows::ShowMs);
        QVERIFY2(windows.keyUntil(main, {"ctrl+q"},
                                  [&] {
                                      refuseQuestions();
                                      return program.state() == QProcess::NotRunning;
                                  }),
                 "the program did not quit");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(asked.size(), 1);

        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        requests += server.readAllStandardError();
        if (accepted) {
            QCOMPARE(requests.count("POST /v3/api/user/logout "), 1);
        } else {
            // Nothing was sent with the refused certificate.
            QVERIFY2(!requests.contains("POST ") && !requests.contains("GET "), requests.constData());
        }
    }

private:
    // Starts the manager (with the environment set on `program`) and answers its main window once it
    // shows; empty when the program does not start or the window does not show.
    static QByteArray startManager(QProcess& program, const ProgramWindows& windows) {
        program.start(Velnor3OnDisplay::program(), QStringList());
        if (!program.waitForStarted(10000))
            return {};
        return windows.find({"--pid", QString::number(program.processId()), "--name", "^Velnor$"}, ProgramWindows::ShowMs, &program)
            .value(0);
    }

    // Waits for the box of the server's message of the day and closes it with Return, as the user does
    // before going on; false when none shows or it stays.
    static bool closeMessageOfTheDay(const ProgramWindows& windows, const QProcess& program) {
        const QStringList criteria{"--pid", QString::number(program.processId()), "--name", "^Message of the day$"};
        const QList<QByteArray> box = windows.find(criteria, ProgramWindows::ShowMs, &program);
        return !box.isEmpty() && windows.keyUntil(box.first(), {"Return"}, [&] { return windows.gone(box.first(), criteria); });
    }

    Velnor3OnDisplay m_velnor3;
};

QTEST_GUILESS_MAIN(TestVelnor3Web)
#include "tst_velnor3_web.moc"
