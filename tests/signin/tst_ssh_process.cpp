/*
 * Tests SshProcess, which starts ssh with a claimed local tunnel port, a local prompt server and
 * an environment that points ssh's askpass helper at the murrow binary built beside the tests.
 * Most cases start ssh for a host under the reserved .invalid name in configuration-printing mode,
 * so ssh ends by itself without a network, and then read back the settings it resolved through
 * resolvedConfig. Other cases cover how arguments are built and how hosts that look like options
 * are refused. They also cover how tunnel ports are claimed and released across instances, and how
 * prompt-server failures are reported. The last group drives the netstring exchange that carries a
 * prompt from murrow to the questioned signal and an answer back.
 */
#include "../SshConfigProbe.h"
#include "signin/SshProcess.h"

#include "platform/system/SystemRandom.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

namespace {

// A configuration print of a host that does not exist.
SshLaunchSettings printConfig() {
    // The .invalid name never resolves, so no test reaches a real host; callers change port, user,
    // options or host on the copy they get.
    SshLaunchSettings s;
    s.host = "example.invalid";
    return printingConfig(s);
}

// initTestCase checks that this file exists, and the environment tests expect SSH_ASKPASS to equal
// this exact path.
QString murrowPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath("murrow");
}

// Frames a payload as length, colon, bytes, comma, the format the prompt server reads and writes;
// "one" becomes 3:one, and an empty payload becomes 0:,. The length is QByteArray::size, so it
// counts bytes, not characters.
QByteArray netstring(const QByteArray& payload) {
    return QByteArray::number(payload.size()) + ':' + payload + ',';
}

// Random source that reports failure without filling the buffer; installed with
// platform::setRandomSource so that generating the prompt server's cookie fails.
bool failingSource(void*, std::size_t) {
    return false;
}

// Restores an environment variable when the test ends, however it ends.
class EnvGuard {
public:
    // Records whether the variable was set as well as its value, because an unset variable and one
    // set to an empty value are restored differently. Only the pointer is kept, so the name must
    // outlive the guard; every caller passes a string literal.
    explicit EnvGuard(const char* name)
        : m_name(name)
        , m_set(qEnvironmentVariableIsSet(name))
        , m_value(qgetenv(name)) {}
    // Runs at scope exit, including the early return of a failed QCOMPARE, so later test functions
    // start from the environment the process had.
    ~EnvGuard() {
        if (m_set)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_set;
    QByteArray m_value;
};

} // namespace

// Each private slot is a Qt Test case run in declaration order; a slot ending in _data supplies
// the rows for the slot of the same name without it.
class TestSshProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void arguments_data();
    void arguments();
    void plinkIsNotRunHere();
    void hostCannotInjectOptions_data();
    void hostCannotInjectOptions();
    void environment();
    void presetAskPassIsReplaced();
    void randomFailureStartsNoPromptServer();
    void listenFailureStartsNoPromptServer();
    void tunnelPortsAreNeverShared();
    void noFreeTunnelPort();
    void secondStartChangesNothing();
    void closeReleases();
    void exitReleasesPort();
    void promptThroughMurrow();
    void promptsAreServedOneAtATime();
    void answersOnlyWhatWasAsked();
    void badRequestClosesOnlyThatConnection_data();
    void badRequestClosesOnlyThatConnection();
    void answerWithoutConnection();
};

void TestSshProcess::initTestCase() {
    // QSignalSpy can only store arguments of registered metatypes; without this the errorOccurred
    // spies below could not hold the ProcessError values read back with value<>().
    qRegisterMetaType<QProcess::ProcessError>();
    // Several tests start murrow by this path or compare SSH_ASKPASS with it, so a missing binary
    // stops the whole run here.
    QVERIFY2(QFile::exists(murrowPath()), "murrow is built beside the tests");
}

void TestSshProcess::arguments_data() {
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("expectPort");
    QTest::addColumn<QString>("expectUser");
    QTest::newRow("port and user") << quint16(2222) << "bob" << QStringList{"-G"} << "2222"
                                   << "bob";
    // Port 0 leaves -p out, and the printed configuration then shows ssh's default port 22; an
    // empty user leaves -l out.
    QTest::newRow("port 0, no user") << quint16(0) << "" << QStringList{"-G"} << "22"
                                     << "";
    // Empty strings in the option list must be dropped, not passed to ssh as empty arguments.
    QTest::newRow("empty options dropped") << quint16(2200) << "ann" << QStringList{"", "-G", ""} << "2200"
                                           << "ann";
}

void TestSshProcess::arguments() {
    QFETCH(quint16, port);
    QFETCH(QString, user);
    QFETCH(QStringList, options);
    QFETCH(QString, expectPort);
    QFETCH(QString, expectUser);
    SshLaunchSettings s = printConfig();
    s.port = port;
    s.user = user;
    s.sshOptions = options;
    s.run = "exec velnor-protocol";
    SshProcess p;
    p.start(s);
    QVERIFY(p.waitForStarted(5000));
    const QStringList args = p.arguments();
    // An option is present exactly when its value is set: a nonzero port, a nonempty user.
    QCOMPARE(args.contains("-p"), port != 0);
    QCOMPARE(args.contains("-l"), !user.isEmpty());
    QVERIFY(!args.contains(""));
    // Everything after -- is fixed: the host, then the whole remote command as a single argument,
    // so neither can be read as an ssh option.
    QCOMPARE(args.mid(args.indexOf("--")), (QStringList{"--", "example.invalid", "exec velnor-protocol"}));
    // Read now: the port goes back once ssh has ended.
    const quint16 tunnelPort = p.tunnelPort();

    // The user is compared in lower case below, so only its spelling, not its case, is checked.
    const QMap<QString, QString> config = resolvedConfig(p);
    QCOMPARE(config.value("hostname"), QString("example.invalid"));
    QCOMPARE(config.value("port"), expectPort);
    if (!user.isEmpty())
        QCOMPARE(config.value("user").toLower(), expectUser);
    // The dynamic forward must be bound to loopback at the port read above, and
    // ExitOnForwardFailure makes ssh stop if that port cannot be bound.
    QCOMPARE(config.value("dynamicforward"), QString("[127.0.0.1]:%1").arg(tunnelPort));
    QCOMPARE(config.value("exitonforwardfailure"), QString("yes"));
    // The claimed port lies in the half-open range from firstProbedTunnelPort up to, but not
    // including, lastProbedTunnelPort.
    QVERIFY(tunnelPort >= SshProcess::firstProbedTunnelPort() && tunnelPort < SshProcess::lastProbedTunnelPort());
}

void TestSshProcess::plinkIsNotRunHere() {
    // Connection files from another system ask for plink.exe, which this platform does not have.
    SshLaunchSettings s = printConfig();
    // With usePlink set, ssh must still be the program, the plink options must be left out, and
    // the port and host must still apply.
    s.usePlink = true;
    s.plinkOptions = QStringList{"-batch"};
    s.port = 2200;
    SshProcess p;
    p.start(s);
    QVERIFY(p.waitForStarted(5000));
    QCOMPARE(p.program(), QStringLiteral("ssh"));
    QVERIFY(!p.arguments().contains("-batch"));
    const QMap<QString, QString> config = resolvedConfig(p);
    QCOMPARE(config.value("hostname"), QString("example.invalid"));
    QCOMPARE(config.value("port"), QString("2200"));
}

void TestSshProcess::hostCannotInjectOptions_data() {
    QTest::addColumn<QString>("host");
    QTest::newRow("proxy command") << "-oProxyCommand=touch MARKER";
    QTest::newRow("bare dash") << "-";
    QTest::newRow("double dash") << "--";
}

// Every row's host begins with a dash, which ssh would take as an option. If the first row got
// through, ssh would run a command that creates the marker file, so the marker's absence shows
// nothing was run.
void TestSshProcess::hostCannotInjectOptions() {
    QFETCH(QString, host);
    QTemporaryDir dir;
    const QString marker = dir.filePath("injected");
    SshLaunchSettings s = printConfig();
    s.host = QString(host).replace("MARKER", marker);
    SshProcess p;
    QSignalSpy errors(&p, &QProcess::errorOccurred);
    p.start(s);
    // Known at once, reported once the caller can listen.
    QCOMPARE(p.lastError(), QProcess::FailedToStart);
    // The error is known inside start but not emitted there; a spy connected before start sees it
    // only once the event loop runs, which QTRY_COMPARE does.
    QCOMPARE(errors.count(), 0);
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors[0][0].value<QProcess::ProcessError>(), QProcess::FailedToStart);
    QVERIFY2(p.errorString().contains("must not begin with \"-\""), qPrintable(p.errorString()));
    QCOMPARE(p.state(), QProcess::NotRunning);
    // A refused start claims no tunnel port.
    QCOMPARE(p.tunnelPort(), quint16(0));
    QVERIFY(!QFile::exists(marker));
}

void TestSshProcess::environment() {
    EnvGuard askPass("SSH_ASKPASS");
    EnvGuard display("DISPLAY");
    EnvGuard server("HALVANE_MURROW_SERVER");
    qunsetenv("SSH_ASKPASS");
    qunsetenv("DISPLAY");
    // A server name left over in the parent's environment must be replaced by this instance's own.
    qputenv("HALVANE_MURROW_SERVER", "stale");
    SshProcess p;
    p.start(printConfig());
    const QProcessEnvironment env = p.processEnvironment();
    QCOMPARE(env.value("SSH_ASKPASS"), murrowPath());
    QCOMPARE(env.value("SSH_ASKPASS_REQUIRE"), QString("force"));
    QVERIFY(!p.promptServerName().isEmpty());
    QCOMPARE(env.value("HALVANE_MURROW_SERVER"), p.promptServerName());
    QVERIFY(QFileInfo(p.promptServerName()).fileName().startsWith("murrow-"));
    // The 7 counts the "murrow-" prefix, so the part after it must be exactly 32 characters long.
    QCOMPARE(QFileInfo(p.promptServerName()).fileName().size(), 7 + 32);
    // DISPLAY was unset above, and the child still gets ":0".
    QCOMPARE(env.value("DISPLAY"), QString(":0"));
    // The prompt server is open to this user only.
    const QFileDevice::Permissions perms = QFile::permissions(p.promptServerName());
    // No group or other read or write bit may be set on the socket file.
    QCOMPARE(perms & (QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup |
                      QFileDevice::WriteGroup),
             QFileDevice::Permissions());
    // Lets ssh end before p goes out of scope; the outcome is not checked because nothing it
    // prints is needed here.
    p.waitForFinished(10000);
}

// The environment's own password helper, its setting and a stale server name are replaced; the
// rest of the environment is passed on as it is.
void TestSshProcess::presetAskPassIsReplaced() {
    EnvGuard askPass("SSH_ASKPASS");
    EnvGuard server("HALVANE_MURROW_SERVER");
    EnvGuard require("SSH_ASKPASS_REQUIRE");
    EnvGuard user("VELNOR_TEST_USER_SETTING");
    qputenv("SSH_ASKPASS", "/usr/bin/other-askpass");
    qputenv("HALVANE_MURROW_SERVER", "stale");
    qputenv("SSH_ASKPASS_REQUIRE", "never");
    qputenv("VELNOR_TEST_USER_SETTING", "a=b c");
    // Taken after this test's own changes but before start, so apart from the replaced entries it
    // holds exactly what the child should inherit, including the setting with a space and an
    // equals sign.
    QProcessEnvironment expected = QProcessEnvironment::systemEnvironment();
    SshProcess p;
    p.start(printConfig());
    const QProcessEnvironment env = p.processEnvironment();
    QCOMPARE(env.value("SSH_ASKPASS"), murrowPath());
    QCOMPARE(env.value("SSH_ASKPASS_REQUIRE"), QString("force"));
    QVERIFY(!p.promptServerName().isEmpty());
    QCOMPARE(env.value("HALVANE_MURROW_SERVER"), p.promptServerName());
    expected.insert("SSH_ASKPASS", murrowPath());
    expected.insert("SSH_ASKPASS_REQUIRE", "force");
    expected.insert("HALVANE_MURROW_SERVER", p.promptServerName());
    // DISPLAY is added only when missing; a value already there is expected to pass through
    // unchanged.
    if (!expected.contains("DISPLAY"))
        expected.insert("DISPLAY", ":0");
    QStringList seen = env.toStringList();
    QStringList wanted = expected.toStringList();
    // Sorting makes the comparison independent of the order in which toStringList returns entries.
    seen.sort();
    wanted.sort();
    QCOMPARE(seen, wanted);
    p.waitForFinished(10000);
}

void TestSshProcess::randomFailureStartsNoPromptServer() {
    EnvGuard askPass("SSH_ASKPASS");
    EnvGuard server("HALVANE_MURROW_SERVER");
    qunsetenv("SSH_ASKPASS");
    qunsetenv("HALVANE_MURROW_SERVER");
    SshProcess p;
    QSignalSpy failed(&p, &SshProcess::promptServerFailed);
    // The failing source is installed only around start and cleared right after, so only cookie
    // generation during this start is affected.
    platform::setRandomSource(failingSource);
    p.start(printConfig());
    platform::setRandomSource(nullptr);
    // As with start errors, the failure is signalled later from the event loop, not during start.
    QCOMPARE(failed.count(), 0);
    QTRY_COMPARE(failed.count(), 1);
    QVERIFY(failed[0][0].toString().contains("Generating cookie failed"));
    // Without a cookie there is no server, so neither SSH_ASKPASS nor the server name may reach
    // ssh's environment.
    QVERIFY(p.promptServerName().isEmpty());
    QVERIFY(!p.processEnvironment().contains("SSH_ASKPASS"));
    QVERIFY(!p.processEnvironment().contains("HALVANE_MURROW_SERVER"));
    // ssh itself still runs: keys or an agent may need no prompt.
    QVERIFY(p.waitForStarted(5000));
    p.waitForFinished(10000);
}

void TestSshProcess::listenFailureStartsNoPromptServer() {
    EnvGuard askPass("SSH_ASKPASS");
    EnvGuard tmp("TMPDIR");
    qunsetenv("SSH_ASKPASS");
    // The socket goes into the temporary directory; one whose path is too long for a socket
    // address makes listen fail, even for root.
    QTemporaryDir base;
    QString longDir = base.path();
    // Appends segments of 21 characters, a slash and 20 letters, until the path is at least 120
    // characters long; a base of 40 characters grows to 61, 82, 103 and then 124.
    while (longDir.size() < 120)
        longDir += "/" + QString(20, 'd');
    QVERIFY(QDir().mkpath(longDir));
    // encodeName turns the path into the bytes the file system expects.
    qputenv("TMPDIR", QFile::encodeName(longDir));
    SshProcess p;
    QSignalSpy failed(&p, &SshProcess::promptServerFailed);
    p.start(printConfig());
    QCOMPARE(failed.count(), 0);
    QTRY_COMPARE(failed.count(), 1);
    QVERIFY(p.promptServerName().isEmpty());
    QVERIFY(!p.processEnvironment().contains("SSH_ASKPASS"));
    QVERIFY(!p.processEnvironment().contains("HALVANE_MURROW_SERVER"));
    p.waitForFinished(10000);
}

void TestSshProcess::tunnelPortsAreNeverShared() {
    // ssh -G binds nothing, so a probe alone would hand both the same port.
    SshProcess a;
    SshProcess b;
    a.start(printConfig());
    b.start(printConfig());
    QVERIFY(a.tunnelPort() != 0);
    QVERIFY(b.tunnelPort() != 0);
    // Both starts happen while the first still holds its port, so the second must skip a port that
    // is claimed but not yet bound.
    QVERIFY(a.tunnelPort() != b.tunnelPort());
    a.waitForFinished(10000);
    b.waitForFinished(10000);
}

void TestSshProcess::noFreeTunnelPort() {
    // Claim every port of the range with processes that fail at once (no ssh on this PATH).
    SshLaunchSettings claim;
    claim.host = "example.invalid";
    std::vector<std::unique_ptr<SshProcess>> holders;
    {
        // The empty directory and the PATH guard end with this block, so PATH is restored before p
        // starts and its ssh can be found.
        QTemporaryDir emptyPath;
        EnvGuard path("PATH");
        qputenv("PATH", QFile::encodeName(emptyPath.path()));
        for (int i = SshProcess::firstProbedTunnelPort(); i < SshProcess::lastProbedTunnelPort(); ++i) {
            holders.push_back(std::make_unique<SshProcess>());
            holders.back()->start(claim);
            holders.back()->waitForStarted(5000);
            if (holders.back()->tunnelPort() == 0)
                break;
        }
    }
    SshProcess p;
    QSignalSpy errors(&p, &QProcess::errorOccurred);
    p.start(printConfig());
    QCOMPARE(errors.count(), 0);
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors[0][0].value<QProcess::ProcessError>(), QProcess::FailedToStart);
    // The comparison is exact, including the trailing newline.
    QCOMPARE(p.errorString(), QString("Failed to find an open port for tunneling\n"));
    QCOMPARE(p.state(), QProcess::NotRunning);

    // One released port is enough again.
    holders.front()->close();
    p.start(printConfig());
    QVERIFY2(p.waitForStarted(5000), qPrintable(p.errorString()));
    QVERIFY(p.tunnelPort() != 0);
    p.waitForFinished(10000);
}

void TestSshProcess::secondStartChangesNothing() {
    SshProcess p;
    p.start(printConfig());
    QVERIFY(p.waitForStarted(5000));
    const quint16 port = p.tunnelPort();
    const QString server = p.promptServerName();
    const QStringList args = p.arguments();
    SshLaunchSettings other = printConfig();
    other.host = "other.invalid";
    // A start while already running is ignored: port, server name and arguments stay those of the
    // first start.
    p.start(other);
    QCOMPARE(p.tunnelPort(), port);
    QCOMPARE(p.promptServerName(), server);
    QCOMPARE(p.arguments(), args);
    p.waitForFinished(10000);
}

void TestSshProcess::closeReleases() {
    SshProcess p;
    p.start(printConfig());
    QVERIFY(p.waitForStarted(5000));
    const QString server = p.promptServerName();
    p.close();
    // close gives up both the port and the prompt server at once, without waiting for ssh to end.
    QCOMPARE(p.tunnelPort(), quint16(0));
    QVERIFY(p.promptServerName().isEmpty());
    QLocalSocket socket;
    socket.connectToServer(server);
    // The old name no longer accepts connections, so the server stopped listening when p was
    // closed.
    QVERIFY(!socket.waitForConnected(1000));
    // Closed, it can start again.
    p.start(printConfig());
    QVERIFY(p.waitForStarted(5000));
    QVERIFY(p.tunnelPort() != 0);
    p.waitForFinished(10000);
}

void TestSshProcess::exitReleasesPort() {
    // ssh -G ends by itself; nobody calls close.
    SshProcess p;
    p.start(printConfig());
    QVERIFY(p.waitForStarted(5000));
    const quint16 port = p.tunnelPort();
    QVERIFY(port != 0);
    // isTunnelPortClaimed is static and reads the claims shared by all instances, so the release
    // can be checked after p has given its port up.
    QVERIFY(SshProcess::isTunnelPortClaimed(port));
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.tunnelPort(), quint16(0));
    QVERIFY(!SshProcess::isTunnelPortClaimed(port));
}

void TestSshProcess::promptThroughMurrow() {
    EnvGuard askPass("SSH_ASKPASS");
    qunsetenv("SSH_ASKPASS");
    SshProcess p;
    p.start(printConfig());
    QSignalSpy questioned(&p, &SshProcess::questioned);

    QProcess murrow;
    // murrow gets the same environment ssh would, so it sees the server name and every other
    // setting ssh's askpass program would see.
    murrow.setProcessEnvironment(p.processEnvironment());
    // The prompt is passed as the program's argument, the way ssh calls its askpass program; the
    // non-ASCII text checks the encoding in both directions.
    murrow.start(p.processEnvironment().value("SSH_ASKPASS"), {"Passphrase für Schlüssel:"});
    QVERIFY(questioned.wait(10000));
    QCOMPARE(questioned[0][0].toString(), QString("Passphrase für Schlüssel:"));
    // Framed by UTF-8 bytes, not characters: murrow prints exactly what was sent.
    p.answer("gr€€n");
    QVERIFY(murrow.waitForFinished(10000));
    // Exit code 0 is the success case; the printed answer is compared below.
    QCOMPARE(murrow.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(murrow.readAllStandardOutput()), QString("gr€€n"));
    p.waitForFinished(10000);
}

void TestSshProcess::promptsAreServedOneAtATime() {
    SshProcess p;
    p.start(printConfig());
    QSignalSpy questioned(&p, &SshProcess::questioned);
    QLocalSocket first;
    QLocalSocket second;
    first.connectToServer(p.promptServerName());
    QVERIFY(first.waitForConnected(2000));
    first.write(netstring("one"));
    QVERIFY(questioned.wait(5000));
    second.connectToServer(p.promptServerName());
    QVERIFY(second.waitForConnected(2000));
    second.write(netstring("two"));
    second.flush();
    // The second request is written and flushed, yet no signal comes within 300 ms, because the
    // first request is still open.
    QVERIFY(!questioned.wait(300));
    QCOMPARE(questioned.count(), 1);

    QByteArray firstReply;
    QByteArray secondReply;
    p.answer("a1");
    // Reads are accumulated because the reply may arrive in pieces; "a1" comes back framed as
    // 2:a1,.
    QTRY_COMPARE((firstReply += first.readAll()), QByteArray("2:a1,"));
    // Answering alone does not move on to the waiting request while the first connection stays
    // open.
    QCOMPARE(questioned.count(), 1);
    first.disconnectFromServer();
    // Once the first connection goes away, the second connection's request is taken up.
    QTRY_COMPARE(questioned.count(), 2);
    QCOMPARE(questioned[1][0].toString(), QString("two"));
    p.answer("");
    // An empty answer is still framed, as 0:,.
    QTRY_COMPARE((secondReply += second.readAll()), QByteArray("0:,"));
    p.waitForFinished(10000);
}

void TestSshProcess::answersOnlyWhatWasAsked() {
    SshProcess p;
    p.start(printConfig());
    QSignalSpy questioned(&p, &SshProcess::questioned);
    QLocalSocket s;
    s.connectToServer(p.promptServerName());
    QVERIFY(s.waitForConnected(2000));
    // The request's terminator comes later.
    s.write("3:one");
    s.flush();
    QVERIFY(questioned.wait(5000));
    p.answer("a1");
    // A second answer has no request to go to, and the answered request is not asked again.
    p.answer("stale");
    QCOMPARE(questioned.count(), 1);

    // The comma finishes the first request and a whole second request follows in the same write;
    // it is asked only because the first was already answered.
    s.write(",3:two,");
    s.flush();
    QTRY_COMPARE(questioned.count(), 2);
    QCOMPARE(questioned[1][0].toString(), QString("two"));
    p.answer("a2");
    QByteArray replies;
    // Both replies come back on the one connection, in the order the requests were sent.
    QTRY_COMPARE((replies += s.readAll()), QByteArray("2:a1,2:a2,"));
    p.waitForFinished(10000);
}

void TestSshProcess::badRequestClosesOnlyThatConnection_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("not a length") << QByteArray("xyz:abc,");
    // 65537 is one byte over 64 KiB; the connection must close once the length is read, before any
    // prompt bytes arrive.
    QTest::newRow("prompt above 64 KiB") << QByteArray("65537:");
    // Eleven digits and no colon: the server must give up on the length field itself instead of
    // waiting for a colon.
    QTest::newRow("endless length") << QByteArray("12345678901");
}

void TestSshProcess::badRequestClosesOnlyThatConnection() {
    QFETCH(QByteArray, request);
    SshProcess p;
    p.start(printConfig());
    QSignalSpy questioned(&p, &SshProcess::questioned);
    QLocalSocket bad;
    bad.connectToServer(p.promptServerName());
    QVERIFY(bad.waitForConnected(2000));
    bad.write(request);
    bad.flush();
    // The server drops the bad connection; QTRY waits until the client side sees the disconnect.
    QTRY_COMPARE(bad.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(questioned.count(), 0);

    // The server goes on accepting, and a 64 KiB prompt is still fine.
    QLocalSocket good;
    good.connectToServer(p.promptServerName());
    QVERIFY(good.waitForConnected(2000));
    // Exactly 64 KiB, the edge just below the 65537 row, must still be asked in full.
    good.write(netstring(QByteArray(64 * 1024, 'p')));
    QVERIFY(questioned.wait(5000));
    QCOMPARE(questioned[0][0].toString().size(), 64 * 1024);
    p.waitForFinished(10000);
}

void TestSshProcess::answerWithoutConnection() {
    SshProcess p;
    // An answer given before start, and one given after start with no connection open, must have
    // no effect, and ssh must still end normally.
    p.answer("nobody asked");
    p.start(printConfig());
    p.answer("still nobody");
    QVERIFY(p.waitForFinished(10000));
}

// Runs with a QCoreApplication only, since nothing here shows a widget.
QTEST_GUILESS_MAIN(TestSshProcess)
#include "tst_ssh_process.moc"
