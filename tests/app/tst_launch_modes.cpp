/*
 * Tests the command-line launches: which launch mode an argument list selects, the text and exit
 * code of a malformed ssh or web launch, the exit code when nothing answers at the target, and the
 * first-start import of older connection files. The failure tests call runSshLaunch or
 * runWebLaunch directly on the test's QApplication. A 20 ms timer, started before that call so
 * that it fires while the launch shows its box, records the modal box and closes it. Standard
 * error is redirected into a temporary file meanwhile, so the terminal text can be compared as
 * well.
 */
#include "../ClosedPort.h"

#include "app/CloseHelper.h"
#include "app/LaunchModes.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

// Standard error goes to a file while this lives, so that a test reads what the code wrote there.
class StandardErrorCapture {
public:
    // Standard error is flushed first so that text buffered before the capture does not land in
    // the file. If the temporary file cannot be opened, nothing is redirected, m_saved stays -1,
    // and written() falls back to "(not captured)".
    StandardErrorCapture() {
        std::fflush(stderr);
        if (m_file.open()) {
            // The original descriptor is kept so that restore() can put it back with dup2.
            m_saved = ::dup(STDERR_FILENO);
            ::dup2(m_file.handle(), STDERR_FILENO);
        }
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // Everything written so far; standard error is given back first.
    QByteArray written() {
        // Restoring first flushes what the code wrote into the file before it is read, and sends
        // later output to the real standard error again; a second call finds m_saved at -1 and
        // only rereads the file.
        restore();
        QFile file(m_file.fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(not captured)");
    }

private:
    void restore() {
        // -1 means nothing was redirected or it was already given back, so the destructor after
        // written() neither duplicates nor closes a descriptor twice.
        if (m_saved < 0)
            return;
        // Flushed before switching back, or text still buffered would go to the original standard
        // error instead of the file.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

// A failing QVERIFY here returns from this helper only; the failure is still recorded against the
// running test.
void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A well-formed connection file in the older XML form, used as the importable file.
const QByteArray olderSsh = "<?xml version=\"1.0\"?><SshConnection><Name>lab</Name><Host>lab.example</Host>"
                            "<User>ann</User></SshConnection>";

} // namespace

class TestLaunchModes : public QObject {
    Q_OBJECT
private slots:
    // The rows show that --ssh wins over --web in either order, that unknown options are skipped,
    // and that no mode option at all gives Manager.
    void modes_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("mode");
        QTest::newRow("none") << QStringList{"Velnor3"} << int(LaunchMode::Manager);
        QTest::newRow("ssh and web: ssh") << QStringList{"Velnor3", "--web", "--ssh"} << int(LaunchMode::Ssh);
        QTest::newRow("web") << QStringList{"Velnor3", "--web", "--url", "https://h"} << int(LaunchMode::Web);
        QTest::newRow("unknown options") << QStringList{"Velnor3", "--frobnicate", "-x", "--ssh"}
                                         << int(LaunchMode::Ssh);
        QTest::newRow("only unknown") << QStringList{"Velnor3", "--frobnicate"} << int(LaunchMode::Manager);
    }
    void modes() {
        QFETCH(QStringList, arguments);
        QFETCH(int, mode);
        QCOMPARE(int(launchModeOf(arguments)), mode);
    }

    // Each text is expected twice: on the critical box and, after the program name, on standard
    // error.
    void launchFailures_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("text");
        QTest::newRow("ssh without bid") << QStringList{"Velnor3", "--ssh", "--host", "h", "--user", "u"}
                                         << "Failed to parse a bookmark ID: the option --bid is missing";
        QTest::newRow("ssh host with a dash") << QStringList{"Velnor3", "--ssh", "--host", "-oProxyCommand=x",
                                                             "--bid", "b"}
                                              << "Failed to parse an SSH connection: the value of --host begins with "
                                                 "\"-\" or holds blanks or control characters";
        QTest::newRow("web without url") << QStringList{"Velnor3", "--web", "--bid", "b"}
                                         << "Failed to parse a Web connection: the option --url is missing";
        // A port that is not a number reads as 0 and is no reason to stop: the bookmark id is.
        QTest::newRow("ssh port not a number, no bid")
            << QStringList{"Velnor3", "--ssh", "--host", "h", "--port", "abc"}
            << "Failed to parse a bookmark ID: the option --bid is missing";
        QTest::newRow("ssh without host") << QStringList{"Velnor3", "--ssh", "--bid", "b"}
                                          << "Failed to parse an SSH connection: the option --host is missing";
        QTest::newRow("web url without host") << QStringList{"Velnor3", "--web", "--url", "https://", "--bid", "b"}
                                              << "Failed to parse a Web connection: the value of --url names no server";
        QTest::newRow("web url unreadable") << QStringList{"Velnor3", "--web", "--url", "https://[::1", "--bid", "b"}
                                            << "Failed to parse a Web connection: the value of --url names no server";
        QTest::newRow("web with an empty bid")
            << QStringList{"Velnor3", "--web", "--url", "https://h:8443/x", "--bid", ""}
            << "Failed to parse a bookmark ID: the option --bid has no value";
        // 70000 lies above the largest TCP port, 65535.
        QTest::newRow("web url port out of range")
            << QStringList{"Velnor3", "--web", "--url", "https://h:70000", "--bid", "b"}
            << "Failed to parse a Web connection: the port in the value of --url is not valid";
        QTest::newRow("web url port not a number")
            << QStringList{"Velnor3", "--web", "--url", "https://h:abc/x", "--bid", "b"}
            << "Failed to parse a Web connection: the port in the value of --url is not valid";
        QTest::newRow("web url port of an address")
            << QStringList{"Velnor3", "--web", "--url", "https://u@[::1]:-1", "--bid", "b"}
            << "Failed to parse a Web connection: the port in the value of --url is not valid";
        // An option followed at once by another option has no value; the next option is not taken
        // for one.
        QTest::newRow("ssh host followed by bid") << QStringList{"Velnor3", "--ssh", "--host", "--bid", "B"}
                                                  << "Failed to parse an SSH connection: the option --host has no value";
        QTest::newRow("web url followed by user")
            << QStringList{"Velnor3", "--web", "--url", "--user=u", "--bid", "B"}
            << "Failed to parse a Web connection: the option --url has no value";
        QTest::newRow("bid followed by an option of the other kind")
            << QStringList{"Velnor3", "--ssh", "--host", "h", "--bid", "--url", "https://h"}
            << "Failed to parse a bookmark ID: the option --bid has no value";
    }
    // No row here selects Manager, so anything not Ssh goes to runWebLaunch.
    void launchFailures() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, text);
        QString seen;
        // Starting from "unseen" makes a box that never shows fail the title compare too, not only
        // the text compare.
        QString title = QStringLiteral("unseen");
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            // Only a QMessageBox that is the active modal widget counts; it is closed with Ok so
            // the launch can go on and return.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen = box->text();
                title = box->windowTitle();
                icon = box->icon();
                box->done(QMessageBox::Ok);
            }
        });
        poll.start(20);
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        // Created right before the launch, so only what the launch writes is captured; its
        // destructor restores standard error if written() was never reached.
        StandardErrorCapture errors;
        const int code = launchModeOf(arguments) == LaunchMode::Ssh ? runSshLaunch(*app, arguments)
                                                                      : runWebLaunch(*app, arguments);
        // The same text for whoever typed the command line in a terminal, after the program's name.
        QCOMPARE(QString::fromLocal8Bit(errors.written()), QStringLiteral("tst_launch_modes: %1\n").arg(text));
        // 1 is the exit code a script sees for every row.
        QCOMPARE(code, 1);
        QCOMPARE(seen, text);
        // A critical box without a title.
        QCOMPARE(title, QString());
        QCOMPARE(icon, QMessageBox::Critical);
    }

    // A launch that ends in its failure box exits with 1, so that a script can tell; here nothing
    // listens where the connection points.
    void bringUpFailureExitsWithOne_data() {
        QTest::addColumn<QStringList>("arguments");
        // One port with no listener, shared by the ssh and the web row.
        const QString port = QString::number(closedPort());
        QTest::newRow("ssh") << QStringList{"Velnor3", "--ssh", "--host", "127.0.0.1", "--port", port,
                                            "--user", "u", "--bid", "b"};
        QTest::newRow("web") << QStringList{"Velnor3", "--web", "--url", "https://127.0.0.1:" + port,
                                            "--user", "u", "--bid", "b"};
    }
    void bringUpFailureExitsWithOne() {
        QFETCH(QStringList, arguments);
        // Without these two variables, ssh gets neither a password helper nor an agent from the
        // test's environment.
        qunsetenv("SSH_ASKPASS");
        qunsetenv("SSH_AUTH_SOCK");
        CloseHelper::instance();
        bool shown = false;
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            // The failure box is found by its object name among visible top-level widgets, since
            // it need not be a QMessageBox.
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                // The user closes the box with Return.
                if (widget->objectName() == QLatin1String("BringUpFailureBox") && widget->isVisible()) {
                    shown = true;
                    QTest::keyClick(widget, Qt::Key_Return);
                }
            }
        });
        poll.start(20);
        // If the launch is still running its event loop after 60 s, exit(99) ends it, so the test
        // fails on the exit code instead of hanging.
        QTimer safety;
        safety.setSingleShot(true);
        connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        safety.start(60000);
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        const int code = launchModeOf(arguments) == LaunchMode::Ssh ? runSshLaunch(*app, arguments)
                                                                      : runWebLaunch(*app, arguments);
        // Both the box and the exit code are checked: exit code 1 alone would not prove the user
        // saw the failure.
        QVERIFY(shown);
        QCOMPARE(code, 1);
    }

    void firstStart_data() {
        // kept tells whether MyConnections exists after the import, imported how many files it
        // holds.
        QTest::addColumn<QByteArray>("olderFile");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<int>("imported");
        QTest::newRow("no older files") << QByteArray() << true << 0;
        QTest::newRow("one good file") << olderSsh << true << 1;
        // A truncated file imports nothing and leaves no MyConnections folder behind.
        QTest::newRow("only a bad file") << QByteArray("<SshConnection><Host>h</Hos") << false << 0;
    }
    void firstStart() {
        QFETCH(QByteArray, olderFile);
        QFETCH(bool, kept);
        QFETCH(int, imported);
        QTemporaryDir data;
        // The "no older files" row writes nothing, so there is no SshConnections folder at all.
        if (!olderFile.isEmpty()) {
            QVERIFY(QDir(data.path()).mkpath("SshConnections"));
            write(data.filePath("SshConnections/lab.xml"), olderFile);
        }
        // Reads the data folder's SshConnections and writes what it converts into MyConnections.
        firstStartImport(data.path());
        const QDir mine(data.filePath("MyConnections"));
        QCOMPARE(mine.exists(), kept);
        QCOMPARE(int(mine.entryList(QDir::Files).size()), imported);
        // A second start with the folder in place imports nothing more.
        if (kept) {
            firstStartImport(data.path());
            QCOMPARE(int(mine.entryList(QDir::Files).size()), imported);
        } else {
            // Retried at the next start, once the file is readable.
            write(data.filePath("SshConnections/lab.xml"), olderSsh);
            firstStartImport(data.path());
            QCOMPARE(int(mine.entryList(QDir::Files).size()), 1);
        }
    }
};

// A full QApplication is needed, since the launches take it by reference through a qobject_cast to
// QApplication.
QTEST_MAIN(TestLaunchModes)
#include "tst_launch_modes.moc"
