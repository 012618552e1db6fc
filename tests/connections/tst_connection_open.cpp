// Opening connections over the real transports: the sign-in starts the session page; a failure
// reaches the page's failed signal with the log.

#include "../ClosedPort.h"
#include "../rpc/ssh/SshRpcFixture.h"

#include "connections/SshConnection.h"
#include "connections/SshConnectionWidget.h"
#include "sessions/SessionListWidget.h"
#include "sessions/SessionModel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <csignal>

namespace {} // namespace

class TestConnectionOpen : public QObject {
    Q_OBJECT
private slots:
    // Clearing SSH_ASKPASS and SSH_AUTH_SOCK keeps ssh away from any askpass program or agent in
    // the environment, so sign-in has only what the fixture's settings give it; a fixture that
    // fails to start fails the whole run.
    void initTestCase() {
        QLoggingCategory::setFilterRules("velnor.rpc.debug=false");
        registerSessionMetaTypes();
        QString error;
        QVERIFY2(m_fixture.start(&error), qPrintable(error));
        qunsetenv("SSH_ASKPASS");
        qunsetenv("SSH_AUTH_SOCK");
    }

    void sshSignInStartsThePage() {
        SshConnection connection;
        QJsonObject json = SshRpcFixture::connectionJson(m_fixture.settings());
        json.insert("name", "Lab");
        connection.fromJson(json);
        // The page comes back in a QPointer so the test can see it delete itself after close,
        // which the final wait relies on.
        QPointer<QWidget> page = connection.open(nullptr);
        auto* sessions = qobject_cast<SessionListWidget*>(page.data());
        QVERIFY(sessions);
        QCOMPARE(page->objectName(), QStringLiteral("SessionListWidget"));
        QVERIFY(page->windowTitle().startsWith(QStringLiteral("Lab (ssh://")));
        QSignalSpy begin(sessions, &SessionListWidget::begin);
        // The begin signal marks a finished sign-in; only after it does the page talk to the
        // server.
        QVERIFY(begin.wait(SshRpcFixture::timeoutMs));
        // The page asks the server for its sessions.
        QTRY_VERIFY_WITH_TIMEOUT(!m_fixture.recorded().isEmpty(), SshRpcFixture::timeoutMs);
        page->close();
        QTRY_VERIFY_WITH_TIMEOUT(page.isNull(), 10000);
    }

    void sshFailureReachesThePage() {
        SshLaunchSettings settings = m_fixture.settings();
        // A port from closedPort refuses the connection, so opening must end in failed rather than
        // begin.
        settings.port = closedPort();
        SshConnection connection;
        connection.fromJson(SshRpcFixture::connectionJson(settings));
        QPointer<QWidget> page = connection.open(nullptr);
        // The old-style SIGNAL form is used because the page is held only as a QWidget.
        QSignalSpy failed(page.data(), SIGNAL(failed(QString, QString, QString)));
        QVERIFY(failed.wait(SshRpcFixture::timeoutMs));
        // Index 2 is the third QString of failed, which must carry text even for a refused
        // connection.
        QVERIFY(!failed.first().at(2).toString().isEmpty());
        // The page may already be gone after failing, hence the check before closing it.
        if (page)
            page->close();
    }

    // The sshd harness as a program, as a user tries an ssh connection by hand: the settings it prints,
    // typed into the ssh editor, open a page that lists the test interface's sessions. An interrupt
    // stops it, and its keys and configuration go.
    void harnessProgramSettingsOpenThePage() {
        QProcess harness;
        harness.start(QDir(QCoreApplication::applicationDirPath()).filePath("velnor-sshd-harness"),
                      QStringList());
        QVERIFY2(harness.waitForStarted(10000), qPrintable(harness.errorString()));
        QMap<QString, QString> printed;
        const QDeadlineTimer deadline(SshRpcFixture::timeoutMs);
        // Lines are read until five keys arrive, the deadline passes or the harness exits; a
        // waitForReadyRead timeout just loops back to these checks.
        while (printed.size() < 5 && !deadline.hasExpired() && harness.state() == QProcess::Running) {
            if (!harness.canReadLine()) {
                harness.waitForReadyRead(1000);
                continue;
            }
            const QString line = QString::fromLocal8Bit(harness.readLine()).trimmed();
            const int colon = line.indexOf(QLatin1String(": "));
            // Each line splits at its first ": ", so "Port: 2222" gives key "Port" and value
            // "2222"; lines with no key before the colon are skipped.
            if (colon > 0)
                printed.insert(line.left(colon), line.mid(colon + 2));
        }
        // QMap keeps its keys sorted, hence the alphabetical order here.
        QCOMPARE(printed.keys(), QStringList({"Host", "Port", "Run", "SSH Options", "User"}));

        SshConnectionWidget editor{QJsonObject()};
        const QList<QPair<const char*, QString>> fields{{"HostLineEdit", "Host"},
                                                        {"UserLineEdit", "User"},
                                                        {"PortLineEdit", "Port"},
                                                        {"SciLineEdit", "Run"},
                                                        {"SshOptionsEdit", "SSH Options"}};
        for (const auto& field : fields) {
            auto* edit = editor.findChild<QLineEdit*>(field.first);
            QVERIFY2(edit, field.first);
            // Each field is cleared first so nothing the empty editor prefilled mixes with the
            // typed text.
            edit->clear();
            QTest::keyClicks(edit, printed.value(field.second));
            QCOMPARE(edit->text(), printed.value(field.second));
        }
        editor.save();
        QPointer<QWidget> page = editor.connection()->open(nullptr);
        auto* sessions = qobject_cast<SessionListWidget*>(page.data());
        QVERIFY(sessions);
        // Two rows are the sessions the test interface offers.
        QTRY_COMPARE_WITH_TIMEOUT(sessions->model()->rowCount(), 2, SshRpcFixture::timeoutMs);
        page->close();
        QTRY_VERIFY_WITH_TIMEOUT(page.isNull(), 10000);

        static const QRegularExpression knownHosts(QStringLiteral("UserKnownHostsFile=(\\S+)"));
        // The known-hosts file named in the printed options lies in the harness's own folder,
        // which must exist while it runs and be gone once it exits.
        const QString folder = QFileInfo(knownHosts.match(printed.value("SSH Options")).captured(1)).path();
        QVERIFY(QFileInfo(folder).isDir());
        // SIGINT stands in for a user's Ctrl-C; the harness must answer it with a normal exit and
        // code 0.
        QVERIFY(::kill(harness.processId(), SIGINT) == 0);
        QVERIFY(harness.waitForFinished(20000));
        QCOMPARE(harness.exitStatus(), QProcess::NormalExit);
        QCOMPARE(harness.exitCode(), 0);
        QVERIFY(!QFileInfo::exists(folder));
    }

private:
    // One fixture serves every test function and is started once in initTestCase.
    SshRpcFixture m_fixture;
};

QTEST_MAIN(TestConnectionOpen)
#include "tst_connection_open.moc"
