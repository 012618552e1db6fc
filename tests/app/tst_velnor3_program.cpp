// Velnor3 as a real process with its own data folders: the first start imports the older
// connection files into "MyConnections" and opens the manager; a launch command line that cannot be
// read says why in its box and on standard error; a failed bring-up's box closes with Return.

#include "../ClosedPort.h"
#include "Velnor3OnDisplay.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

class TestVelnor3Program : public QObject {
    Q_OBJECT
private slots:
    // Seeds one older connection file in the program's data folder, starts the program with no
    // arguments and waits for that file to be imported into MyConnections as lab.velnor; the
    // import must leave the older file where it was, which the last check proves.
    void firstStartImportsAndRuns() {
        QTemporaryDir home;
        // The data folder the program uses under the XDG_DATA_HOME set below; the older file must
        // sit in its SshConnections folder for the import to find it.
        const QString data = home.filePath("data/Halvane/Velnor3");
        QVERIFY(QDir().mkpath(data + "/SshConnections"));
        QFile older(data + "/SshConnections/lab.xml");
        QVERIFY(older.open(QIODevice::WriteOnly));
        older.write("<?xml version=\"1.0\"?><SshConnection><Name>lab</Name><Host>lab.example</Host>"
                    "<User>ann</User></SshConnection>");
        older.close();

        QProcess program;
        // The temporary home replaces the user's data and config folders, so the import sees only
        // the file written above, and the offscreen platform needs no display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(Velnor3OnDisplay::program(), QStringList());
        QVERIFY(program.waitForStarted(10000));
        // The import has happened once the converted file exists; the check retries for up to
        // ProgramWindows::ShowMs.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(data + "/MyConnections/lab.velnor"), ProgramWindows::ShowMs);
        // The manager keeps running until it is told to end.
        QVERIFY(!program.waitForFinished(1000));
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
        // The check fails if the program ended within one second of the import.
        QVERIFY(QFile::exists(data + "/SshConnections/lab.xml"));
    }

    // The launch modes name what is missing, on standard error as well as in the failure box, and
    // exit with 1 once the user has closed the box.
    void launchCommandLineFailures_data() {
        // Each row pairs a launch command line with the exact text expected on standard error.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("ssh without host") << QStringList{"--ssh", "--bid", "B"}
                                          << "Failed to parse an SSH connection: the option --host is missing";
        QTest::newRow("ssh with an empty host") << QStringList{"--ssh", "--host", "", "--bid", "B"}
                                                << "Failed to parse an SSH connection: the option --host has no value";
        QTest::newRow("web without url") << QStringList{"--web", "--bid", "B"}
                                         << "Failed to parse a Web connection: the option --url is missing";
        QTest::newRow("ssh without bid") << QStringList{"--ssh", "--host", "h"}
                                         << "Failed to parse a bookmark ID: the option --bid is missing";
        QTest::newRow("web with an empty bid") << QStringList{"--web", "--url", "https://h", "--bid", ""}
                                               << "Failed to parse a bookmark ID: the option --bid has no value";
        // 70000 is beyond the highest TCP port, 65535, so the port is refused though it is a
        // number.
        QTest::newRow("web url port out of range")
            << QStringList{"--web", "--url", "https://h:70000", "--bid", "B"}
            << "Failed to parse a Web connection: the port in the value of --url is not valid";
        QTest::newRow("web url port not a number") << QStringList{"--web", "--url", "https://h:abc", "--bid", "B"}
                                                   << "Failed to parse a Web connection: the port in the value of --url is not valid";
        // An option name right after --host is not taken as its value, so the host counts as given
        // with no value rather than as "--bid".
        QTest::newRow("ssh host followed by bid") << QStringList{"--ssh", "--host", "--bid", "B"}
                                                  << "Failed to parse an SSH connection: the option --host has no value";
    }
    void launchCommandLineFailures() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        // start() gives an empty text on success and the reason otherwise, which QVERIFY2 prints.
        const QString display = m_velnor3.start();
        QVERIFY2(display.isEmpty(), qPrintable(display));
        QTemporaryDir home;
        QProcess program;
        program.setProcessEnvironment(m_velnor3.environment(home));
        program.start(Velnor3OnDisplay::program(), arguments);
        QVERIFY(program.waitForStarted(10000));
        QByteArray errors;
        // readAllStandardError drains what it returns, so each read is appended to errors and the
        // search runs over everything seen so far until the message appears or ShowMs passes.
        QTRY_VERIFY_WITH_TIMEOUT((errors += program.readAllStandardError()).contains(message.toUtf8()),
                                 ProgramWindows::ShowMs);
        // The box waits for the user, who closes it with Return.
        QVERIFY(program.state() == QProcess::Running && !program.waitForFinished(200));
        const ProgramWindows windows(m_velnor3.displayName());
        // Any window of the program's process counts, with no title filter, and the newest one
        // found is taken as the box.
        const QList<QByteArray> box = windows.find({"--pid", QString::number(program.processId())},
                                                   ProgramWindows::ShowMs, &program);
        QVERIFY2(!box.isEmpty(), errors.constData());
        // Return is sent again until the process has ended; a box that ignores it makes keyUntil
        // return false and the test prints the collected errors.
        QVERIFY2(windows.keyUntil(box.last(), {"Return"}, [&program] { return program.state() == QProcess::NotRunning; }),
                 errors.constData());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
    }

    // The failure box of a bring-up closes with Return, and the program then exits with 1: here
    // nothing listens where the connection points.
    void bringUpFailureBoxClosesWithReturn() {
        const QString display = m_velnor3.start();
        QVERIFY2(display.isEmpty(), qPrintable(display));
        QTemporaryDir home;
        QProcess program;
        program.setProcessEnvironment(m_velnor3.environment(home));
        // Nothing listens on closedPort(), so the web sign-in cannot reach its server and the
        // bring-up fails before any session.
        program.start(Velnor3OnDisplay::program(), {"--web", "--url", QStringLiteral("https://127.0.0.1:%1").arg(closedPort()), "--user", "u", "--bid", "B"});
        QVERIFY(program.waitForStarted(10000));
        const ProgramWindows windows(m_velnor3.displayName());
        // The failure box is the window of this process titled "Velnor Error".
        const QList<QByteArray> box = windows.find(
            {"--pid", QString::number(program.processId()), "--name", "Velnor Error"}, ProgramWindows::ShowMs, &program);
        QVERIFY2(!box.isEmpty(), program.readAllStandardError().constData());
        // The program must end after Return closes the box, and the exit code must then be 1.
        QVERIFY2(windows.keyUntil(box.first(), {"Return"}, [&program] { return program.state() == QProcess::NotRunning; }),
                 "Return did not close the box");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
    }

    // File > Connections Folder hands the folder to the desktop's opener found on PATH; where there is
    // none, a box says so instead of nothing showing at all.
    void connectionsFolderOpener_data() {
        QTest::addColumn<bool>("opener");
        QTest::newRow("no opener on PATH") << false;
        QTest::newRow("an opener on PATH") << true;
    }
    void connectionsFolderOpener() {
        QFETCH(bool, opener);
        const QString display = m_velnor3.start();
        QVERIFY2(display.isEmpty(), qPrintable(display));
        QTemporaryDir home;
        QTemporaryDir bin;
        const QString opened = home.filePath("opened");
        if (opener) {
            QFile script(bin.filePath("xdg-open"));
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.part' && /bin/mv '%1.part' '%1'\n")
                             .arg(opened)
                             .toUtf8());
            script.close();
            QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
        }
        QProcessEnvironment env = m_velnor3.environment(home);
        env.insert("PATH", bin.path());
        env.remove("XDG_CURRENT_DESKTOP");
        env.remove("BROWSER");
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(Velnor3OnDisplay::program(), QStringList());
        QVERIFY(program.waitForStarted(10000));
        const QString pid = QString::number(program.processId());
        const ProgramWindows windows(m_velnor3.displayName());
        // Anchored so only the window titled exactly "Velnor" matches, not the program's other
        // windows.
        const QList<QByteArray> main =
            windows.find({"--pid", pid, "--name", "^Velnor$"}, ProgramWindows::ShowMs, &program);
        QVERIFY(!main.isEmpty());

        // The File menu, the first of the menu bar, and in it the third entry that takes the keys.
        QByteArray menu;
        // Clicks near the top-left corner of the main window, where the menu bar's first menu is,
        // until a window of the process that is not among main appears; that window is kept as
        // menu for the check that it closes.
        QVERIFY2(windows.clickUntil(main.first(), QPoint(20, 10),
                                    [&] { return !(menu = windows.findNew({"--pid", pid}, main, 0)).isEmpty(); }),
                 "the File menu does not open");
        // The keys go to the focused window, which is the menu just opened.
        QVERIFY(windows.pressOnFocus({"Down", "Down", "Down", "Return"}));
        // The folder the program is expected to hand over, inside the data folder of the temporary
        // home.
        const QString folder = home.filePath("data/Halvane/Velnor3/MyConnections");
        if (opener) {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(opened), ProgramWindows::ShowMs);
            QFile file(opened);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(QUrl(QString::fromUtf8(file.readAll()).trimmed()), QUrl::fromLocalFile(folder));
            // Nothing but the main window.
            QTRY_VERIFY_WITH_TIMEOUT(windows.gone(menu, {"--pid", pid}), ProgramWindows::ShowMs);
            // No box was opened when the opener succeeded: the process shows exactly the main
            // window found above.
            QCOMPARE(windows.shown({"--pid", pid}), main);
        } else {
            // Without an opener the program shows a box titled exactly "Connections Folder", which
            // Return must close.
            const QList<QByteArray> box =
                windows.find({"--pid", pid, "--name", "^Connections Folder$"}, ProgramWindows::ShowMs, &program);
            QVERIFY2(!box.isEmpty(), "no box tells that the folder could not be opened");
            QVERIFY2(windows.keyUntil(box.first(), {"Return"},
                                      [&] { return windows.gone(box.first(), {"--pid", pid}); }),
                     "Return did not close the box");
        }
        // The manager keeps running after either case, so it is ended here.
        program.terminate();
        QVERIFY(program.waitForFinished(10000));
    }

private:
    // Provides the display and the environment the window tests start the program with.
    Velnor3OnDisplay m_velnor3;
};

QTEST_GUILESS_MAIN(TestVelnor3Program)
#include "tst_velnor3_program.moc"
