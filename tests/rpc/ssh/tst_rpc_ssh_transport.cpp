// The ssh transport against the test server command behind a real sshd: the stream, answers by id,
// notifications, standard error, every way the channel ends, and the end of the instance.

#include "../../ClosedPort.h"
#include "../../SshConfigProbe.h"
#include "SshRpcFixture.h"

#include "rpc/RpcLogging.h"
#include "sessions/ViewerRegistry.h"
#include "signin/SshProcess.h"

#include <QApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace {

// A JSON-RPC 2.0 message with a method and no id, so the client takes it as a push from the server
// and not as the answer to a request.
QJsonObject notification(const QString& method, const QJsonValue& params) {
    return QJsonObject{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

// The smallest server script: it sets the behaviour of one method, keyed by its API path, and
// leaves the others at the test server's default.
QJsonObject scriptFor(const QString& method, const QJsonValue& entry) {
    return QJsonObject{{"methods", QJsonObject{{method, entry}}}};
}

// Notifications appear as visible top-level message boxes rather than blocking dialogs, so tests
// find and count them here.
QList<QMessageBox*> openBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes << box;
    }
    return boxes;
}

// Runs after every test, so a box left open by one test is not counted by the next.
void closeBoxes() {
    for (QMessageBox* box : openBoxes())
        box->close();
}

// Collects what the velnor.rpc category prints.
QStringList* g_rpcMessages = nullptr;
// The handler that was in place before collectRpcMessages was installed; messages from other
// categories go on to it, so their output is not lost.
QtMessageHandler g_previousHandler = nullptr;

// The category name must match exactly, so messages from other categories are never collected.
void collectRpcMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (g_rpcMessages && context.category && QByteArray(context.category) == "velnor.rpc")
        g_rpcMessages->append(message);
    else if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

class TestRpcSshTransport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void stream_data();
    void stream();
    void answersById_data();
    void answersById();
    void notifications_data();
    void notifications();
    void notificationBoxIsPlainAndDoesNotBlock();
    void notificationFloodShowsOneBoxAtATime();
    void standardError_data();
    void standardError();
    void partialStandardErrorWaitsForItsNewline();
    void endlessStandardErrorLineIsTakenAsALine_data();
    void endlessStandardErrorLineIsTakenAsALine();
    void endings_data();
    void endings();
    void requestsAfterTheEndFailLater();
    void startFailureReportedLater();
    void tunnelPortTakenBeforeSshBindsIt();
    void protocolErrorEndsTheSessionOnce_data();
    void protocolErrorEndsTheSessionOnce();
    void retryFromAFailureHandlerSurvives();
    void deletionFailsTakenPromisesAndEndsSsh();
    void tunnelOutlivesTheInstanceForItsUsers();
    void debugOutputRedactsSecrets();
    void signInSecretsStayOutOfDebugOutput();
    void serverAddress_data();
    void serverAddress();

private:
    // Built on the heap so a test can destroy the instance at a chosen moment and watch what its
    // end does to promises and to ssh.
    std::unique_ptr<RpcInstanceSsh> make(const SshLaunchSettings& settings);
    bool waitReady(RpcInstanceSsh& instance);

    // Runs the sshd and the scripted server command; settings() points launch settings at them,
    // and recorded() lists the requests the server has received.
    SshRpcFixture m_fixture;
};

void TestRpcSshTransport::initTestCase() {
    // Debug output stays off by default; the redaction tests switch it on only around the one
    // request they inspect.
    QLoggingCategory::setFilterRules("velnor.rpc.debug=false");
    QString error;
    QVERIFY2(m_fixture.start(&error), qPrintable(error));
}

void TestRpcSshTransport::init() {
    // Cleared before every test so that an askpass helper or agent from the runner's environment
    // cannot change how ssh behaves.
    qunsetenv("SSH_ASKPASS");
    qunsetenv("SSH_AUTH_SOCK");
}

void TestRpcSshTransport::cleanup() {
    closeBoxes();
}

std::unique_ptr<RpcInstanceSsh> TestRpcSshTransport::make(const SshLaunchSettings& settings) {
    return std::make_unique<RpcInstanceSsh>(settings);
}

// Both spies exist before the wait starts, so neither signal can be missed. The wait ends on
// whichever comes first, and only a single ready counts as success. On failure, the instance's log
// and the finished arguments are printed.
bool TestRpcSshTransport::waitReady(RpcInstanceSsh& instance) {
    QSignalSpy ready(&instance, &RpcInstance::ready);
    QSignalSpy finished(&instance, &RpcInstance::finished);
    (void)QTest::qWaitFor([&] { return ready.count() > 0 || finished.count() > 0; },
                          SshRpcFixture::timeoutMs);
    if (ready.count() == 0)
        qWarning() << "not ready:" << instance.log() << finished;
    return ready.count() == 1;
}

// Each script shapes how the server writes: chatter before the marker line, greeting frames right
// after it, and answers split at byte offsets with delays between the parts. The first row's
// chatter holds a netstring-framed JSON-RPC object ahead of the marker, which must not be read as
// a message. splitAt -1 holds back the closing comma, so the reader must wait for it before taking
// the frame.
void TestRpcSshTransport::stream_data() {
    QTest::addColumn<QJsonObject>("script");
    const QJsonArray update{
        notification("session-update", QJsonObject{{"session", QJsonObject{{"id", "early"}}}})};
    QTest::newRow("chatter that looks like the protocol comes first")
        << QJsonObject{{"chatter", "5:hello,{\"jsonrpc\":\"2.0\",\"id\":\"x\"}\n---- BEGIN Velnor ----\n"},
                       {"greeting", update}};
    QTest::newRow("marker and first frame in one write")
        << QJsonObject{{"chatter", ""}, {"greeting", update}};
    QTest::newRow("an answer whose comma comes later") << QJsonObject{
        {"greeting", update},
        {"methods",
         QJsonObject{{"/v3/api/user/me", QJsonObject{{"splitAt", QJsonArray{-1}}, {"splitDelayMs", 400}}}}}};
    QTest::newRow("an answer in pieces") << QJsonObject{
        {"greeting", update},
        {"methods", QJsonObject{{"/v3/api/user/me",
                                 QJsonObject{{"splitAt", QJsonArray{1, 3, 20}}, {"splitDelayMs", 150}}}}}};
}

// The spy is attached before waitReady so the greeting's notification, which arrives right behind
// the marker, is counted. Waiting on the second request is enough, because answers come in order.
void TestRpcSshTransport::stream() {
    QFETCH(QJsonObject, script);
    const auto instance = make(m_fixture.settings(script));
    QSignalSpy updated(instance.get(), &RpcInstance::sessionUpdated);
    QVERIFY(waitReady(*instance));
    const auto me = watch(instance->userMe());
    const auto list = watch(instance->sessionList());
    QTRY_VERIFY_WITH_TIMEOUT(list->count > 0, SshRpcFixture::timeoutMs);
    QCOMPARE(me->count, 1);
    QVERIFY(me->ok);
    QVERIFY(list->ok);
    // The notification behind the marker, and nothing from the chatter.
    QCOMPARE(updated.count(), 1);
    QCOMPARE(updated[0][0].value<Session>().id(), QString("early"));
}

// Answers are matched to requests by string id. The "id" key replaces the answer's id, "duplicate"
// sends the answer twice, and "noReply" sends none. An "error" that is not an object fails with
// name "unknown". When an answer to a void operation has both result and error, the error decides.
void TestRpcSshTransport::answersById_data() {
    QTest::addColumn<QJsonValue>("entry");
    QTest::addColumn<bool>("voidOperation");
    QTest::addColumn<QString>("expect");
    QTest::newRow("string id") << QJsonValue(QJsonObject{}) << false << "ok";
    QTest::newRow("numeric id is no answer") << QJsonValue(QJsonObject{{"id", 7}}) << false << "pending";
    QTest::newRow("unknown id is dropped")
        << QJsonValue(QJsonObject{{"id", "someone-else"}}) << false << "pending";
    QTest::newRow("duplicate answer is ignored")
        << QJsonValue(QJsonObject{{"duplicate", true}}) << false << "ok";
    QTest::newRow("error object") << QJsonValue(QJsonObject{
                                         {"error", QJsonObject{{"name", "denied"}, {"message", "No"}}}})
                                  << false << "failed:denied:No";
    QTest::newRow("error that is not an object") << QJsonValue(QJsonObject{{"error", "boom"}}) << false
                                                 << "failed:unknown:Unrecognized response from the server";
    QTest::newRow("result and error, void operation")
        << QJsonValue(QJsonObject{{"result", QJsonObject{}},
                                  {"error", QJsonObject{{"name", "denied"}, {"message", "No"}}}})
        << true << "failed:denied:No";
    QTest::newRow("no answer") << QJsonValue(QJsonObject{{"noReply", true}}) << false << "pending";
}

void TestRpcSshTransport::answersById() {
    QFETCH(QJsonValue, entry);
    QFETCH(bool, voidOperation);
    QFETCH(QString, expect);
    const QString method = voidOperation ? "/v3/api/session/disconnect" : "/v3/api/user/me";
    const auto instance = make(m_fixture.settings(scriptFor(method, entry)));
    QVERIFY(waitReady(*instance));
    // The cast gives both branches of the conditional one type, so one watch() call takes either
    // promise.
    const auto first = watch(voidOperation ? static_cast<RpcPromiseBase*>(instance->disconnectSession("s1"))
                                           : instance->userMe());
    // Answers come in order: once the second is in, the first one's answer has been read.
    const auto second = watch(instance->sessionList());
    QTRY_VERIFY_WITH_TIMEOUT(second->count > 0, SshRpcFixture::timeoutMs);
    QVERIFY(second->ok);
    if (expect == "pending") {
        QCOMPARE(first->count, 0);
    } else {
        QCOMPARE(first->count, 1);
        QCOMPARE(first->ok, expect == "ok");
        if (!first->ok)
            QCOMPARE("failed:" + first->name + ":" + first->message, expect);
    }
}

// boxIcon is the expected QMessageBox icon, or -1 for no box. The rows map levels as follows: 1 is
// Critical, 2 is Warning, 3 is Information, a missing level is Warning, and a level too large for
// any integer is Information. An empty message shows no box. A session that is not an object, and
// a frame with neither method nor string id, are ignored.
void TestRpcSshTransport::notifications_data() {
    QTest::addColumn<QJsonArray>("greeting");
    QTest::addColumn<int>("updates");
    QTest::addColumn<int>("deletes");
    QTest::addColumn<int>("boxIcon");
    const QJsonObject session{{"session", QJsonObject{{"id", "s9"}}}};
    QTest::newRow("session-update") << QJsonArray{notification("session-update", session)} << 1 << 0 << -1;
    QTest::newRow("session-delete") << QJsonArray{notification("session-delete", session)} << 0 << 1 << -1;
    QTest::newRow("session that is not an object")
        << QJsonArray{notification("session-update", QJsonObject{{"session", "s9"}}),
                      notification("session-delete", QJsonObject{{"session", QJsonArray{}}}),
                      notification("session-update", "not params")}
        << 0 << 0 << -1;
    QTest::newRow("notify level 1") << QJsonArray{notification("notify",
                                                               QJsonObject{{"level", 1}, {"message", "m"}})}
                                    << 0 << 0 << int(QMessageBox::Critical);
    QTest::newRow("notify level 2") << QJsonArray{notification("notify",
                                                               QJsonObject{{"level", 2}, {"message", "m"}})}
                                    << 0 << 0 << int(QMessageBox::Warning);
    QTest::newRow("notify level 3") << QJsonArray{notification("notify",
                                                               QJsonObject{{"level", 3}, {"message", "m"}})}
                                    << 0 << 0 << int(QMessageBox::Information);
    QTest::newRow("notify without a level")
        << QJsonArray{notification("notify", QJsonObject{{"message", "m"}})} << 0 << 0
        << int(QMessageBox::Warning);
    QTest::newRow("notify with a level beyond any integer")
        << QJsonArray{notification("notify", QJsonObject{{"level", 1e300}, {"message", "m"}})} << 0 << 0
        << int(QMessageBox::Information);
    QTest::newRow("notify with an empty message")
        << QJsonArray{notification("notify", QJsonObject{{"level", 1}, {"message", ""}})} << 0 << 0 << -1;
    QTest::newRow("unknown method") << QJsonArray{notification("whatever", QJsonObject{})} << 0 << 0 << -1;
    QTest::newRow("neither method nor string id")
        << QJsonArray{QJsonObject{{"jsonrpc", "2.0"}, {"id", 3}}, QJsonObject{{"result", 1}}} << 0 << 0 << -1;
    // Frames that are not JSON, or are JSON but not an object, are skipped; the session continues,
    // and the notification after them is still delivered.
    QTest::newRow("not JSON, not an object")
        << QJsonArray{"7:garbage,", "2:[],", notification("session-update", session)} << 1 << 0 << -1;
}

void TestRpcSshTransport::notifications() {
    QFETCH(QJsonArray, greeting);
    QFETCH(int, updates);
    QFETCH(int, deletes);
    QFETCH(int, boxIcon);
    // ignoreMessage must come before the warning is printed, and the test also fails if the
    // expected warning never comes.
    if (QTest::currentDataTag() == QLatin1String("unknown method"))
        QTest::ignoreMessage(QtWarningMsg, "Unknown method whatever");
    const auto instance = make(m_fixture.settings(QJsonObject{{"greeting", greeting}}));
    QSignalSpy updated(instance.get(), &RpcInstance::sessionUpdated);
    QSignalSpy deleted(instance.get(), &RpcInstance::sessionDeleted);
    QVERIFY(waitReady(*instance));
    // The greeting has been read once an answer behind it has.
    const auto list = watch(instance->sessionList());
    QTRY_VERIFY_WITH_TIMEOUT(list->count > 0, SshRpcFixture::timeoutMs);
    QCOMPARE(updated.count(), updates);
    QCOMPARE(deleted.count(), deletes);
    if (updates)
        QCOMPARE(updated[0][0].value<Session>().id(), QString("s9"));
    if (deletes)
        QCOMPARE(deleted[0][0].value<Session>().id(), QString("s9"));
    const QList<QMessageBox*> boxes = openBoxes();
    // At most one box per row, and its title names the ssh host of the fixture.
    QCOMPARE(boxes.size(), boxIcon < 0 ? 0 : 1);
    if (boxIcon >= 0) {
        QCOMPARE(int(boxes[0]->icon()), boxIcon);
        QCOMPARE(boxes[0]->text(), QString("m"));
        QCOMPARE(boxes[0]->windowTitle(), "Velnor " + m_fixture.sshd.host());
    }
}

// Marker text must not be rendered as rich text, so the box shows it in plain form. The
// notification is sent just before the answer to userMe, and that answer still arrives while the
// box stays open, so the box does not block the event loop.
void TestRpcSshTransport::notificationBoxIsPlainAndDoesNotBlock() {
    // Markup from the server is shown as it is; answers keep coming while the box is open.
    const QString markup = "<img src=x><b>bold</b>";
    const auto instance = make(m_fixture.settings(scriptFor(
        "/v3/api/user/me",
        QJsonObject{{"before",
                     QJsonArray{notification("notify", QJsonObject{{"level", 1}, {"message", markup}})}}})));
    QVERIFY(waitReady(*instance));
    const auto me = watch(instance->userMe());
    QTRY_VERIFY_WITH_TIMEOUT(me->count > 0, SshRpcFixture::timeoutMs);
    QVERIFY(me->ok);
    const QList<QMessageBox*> boxes = openBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0]->textFormat(), Qt::PlainText);
    QCOMPARE(boxes[0]->text(), markup);
}

// 2000 frames: the first carries a 200 KiB text and the other 1999 are numbered 1 to 1999. The
// first box shows the first 64 KiB of the long text followed by a note saying it was cut, so it is
// under 65 KiB and does not end in 'x'.
void TestRpcSshTransport::notificationFloodShowsOneBoxAtATime() {
    // A server that floods the connection with notifications gets one box at a time, a few waiting
    // behind it, and the rest refused; a very long text is cut, and says so.
    const int frames = 2000;
    QJsonArray greeting;
    greeting.append(notification("notify", QJsonObject{{"level", 3}, {"message", QString(200 * 1024, 'x')}}));
    for (int i = 1; i < frames; ++i)
        greeting.append(notification("notify", QJsonObject{{"level", 2}, {"message", QString::number(i)}}));
    const auto instance = make(m_fixture.settings(QJsonObject{{"greeting", greeting}}));
    QVERIFY(waitReady(*instance));
    const auto list = watch(instance->sessionList());
    QTRY_VERIFY_WITH_TIMEOUT(list->count > 0, SshRpcFixture::timeoutMs);

    QList<QMessageBox*> boxes = openBoxes();
    QCOMPARE(boxes.size(), 1);
    const QString first = boxes[0]->text();
    QVERIFY(first.startsWith(QString(64 * 1024, 'x')));
    QVERIFY(first.size() < 65 * 1024);
    QVERIFY(!first.endsWith('x'));
    QVERIFY(first.contains(QStringLiteral("cut")));

    // Closing a box shows the next one, in order, until the few that waited are done.
    QStringList shown;
    // Each pass closes the open box and lets events run so the next queued one can appear. `i <
    // frames` bounds the loop even if boxes keep coming.
    for (int i = 0; i < frames && !(boxes = openBoxes()).isEmpty(); ++i) {
        QCOMPARE(boxes.size(), 1);
        boxes[0]->close();
        QTest::qWait(0);
        boxes = openBoxes();
        if (!boxes.isEmpty())
            shown << boxes[0]->text();
    }
    // The boxes after the first show texts 1, 2, 3… in order, no more than 16 of them. Frames
    // beyond the queue are refused and logged as "not shown".
    QVERIFY2(!shown.isEmpty() && shown.size() <= 16, qPrintable(QString::number(shown.size())));
    for (int i = 0; i < shown.size(); ++i)
        QCOMPARE(shown[i], QString::number(i + 1));
    QVERIFY(instance->log().join('\n').contains(QStringLiteral("not shown")));
}

void TestRpcSshTransport::standardError_data() {
    QTest::addColumn<bool>("debugLogging");
    QTest::newRow("normal: lines and banners") << false;
    QTest::newRow("debug logging: lines only") << true;
}

// Without debug logging, each standard error line goes to the log and to the banner signal, and
// the banner keeps the lines together in order. With debug logging, the lines go only to the log,
// along with ssh's own debug1 lines.
void TestRpcSshTransport::standardError() {
    QFETCH(bool, debugLogging);
    SshLaunchSettings settings =
        m_fixture.settings(QJsonObject{{"stderr", QJsonArray{"first line", "second line"}}});
    settings.debugLogging = debugLogging;
    const auto instance = make(settings);
    QStringList banners;
    connect(instance.get(), &RpcInstance::banner, this, [&](const QString& text) { banners << text; });
    QVERIFY(waitReady(*instance));
    QTRY_VERIFY_WITH_TIMEOUT(instance->log().contains("second line"), SshRpcFixture::timeoutMs);
    QVERIFY(instance->log().contains("first line"));
    if (debugLogging) {
        QVERIFY(banners.isEmpty());
        // ssh's own debug lines are logged as well.
        QVERIFY(instance->log().filter("debug1:").size() > 0);
    } else {
        QVERIFY(banners.join('\n').contains("first line\nsecond line"));
    }
}

// The first answer writes "half " with no newline and the second writes "done" with one. The
// partial text is held until its newline and logged as one line. QStringList::contains compares
// whole entries, so the checks ask for a line that is exactly "half done" and for none that is
// exactly "half".
void TestRpcSshTransport::partialStandardErrorWaitsForItsNewline() {
    const QJsonArray entries{QJsonObject{{"stderr", "half "}}, QJsonObject{{"stderr", QJsonArray{"done"}}}};
    const auto instance = make(m_fixture.settings(scriptFor("/v3/api/user/me", entries)));
    QStringList banners;
    connect(instance.get(), &RpcInstance::banner, this, [&](const QString& text) { banners << text; });
    QVERIFY(waitReady(*instance));
    const auto first = watch(instance->userMe());
    QTRY_VERIFY_WITH_TIMEOUT(first->count > 0, SshRpcFixture::timeoutMs);
    const auto second = watch(instance->userMe());
    QTRY_VERIFY_WITH_TIMEOUT(instance->log().contains("half done"), SshRpcFixture::timeoutMs);
    QVERIFY(!instance->log().contains("half"));
    QVERIFY(banners.contains("half done"));
}

void TestRpcSshTransport::endlessStandardErrorLineIsTakenAsALine_data() {
    QTest::addColumn<bool>("debugLogging");
    QTest::newRow("normal") << false;
    QTest::newRow("debug logging") << true;
}

// A line that never ends is not held without bound: past 1 MiB it is logged as it is.
void TestRpcSshTransport::endlessStandardErrorLineIsTakenAsALine() {
    QFETCH(bool, debugLogging);
    // 1 MiB + 4096 bytes of 'y' and no newline. Past the 1 MiB bound the buffered text is logged
    // as a line on its own, so a log entry starting with 1024 y's appears, and the request is
    // still answered.
    const QString flood(1024 * 1024 + 4096, QLatin1Char('y'));
    const QJsonArray entries{QJsonObject{{"stderr", flood}}};
    SshLaunchSettings settings = m_fixture.settings(scriptFor("/v3/api/user/me", entries));
    settings.debugLogging = debugLogging;
    const auto instance = make(settings);
    QVERIFY(waitReady(*instance));
    const auto request = watch(instance->userMe());
    QTRY_VERIFY_WITH_TIMEOUT(request->count > 0, SshRpcFixture::timeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!instance->log().filter(QRegularExpression("^y{1024}")).isEmpty(),
                             SshRpcFixture::timeoutMs);
}

// host, port and run replace the fixture's values only when non-empty or non-zero. extraArgs go to
// the server command; "--stderr" writes text to standard error and "--exit-before-marker" exits
// with the given code before the marker. reason and details are the expected arguments of
// finished. The texts match only in their exact letter case, so the lower-case row falls to the
// generic exit-code message. When the log holds both an authentication text and an unknown-host
// text, the authentication one is reported.
void TestRpcSshTransport::endings_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("run");
    QTest::addColumn<QString>("extraArgs");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("details");

    QTest::newRow("connection refused")
        << "127.0.0.1" << int(closedPort()) << QString() << QString() << "SSH Connection Failed"
        << "Unable to connect to the host \"127.0.0.1\". The host may be down.";
    QTest::newRow("unknown host") << "no-such-host.invalid" << 0 << QString() << QString()
                                  << "SSH Connection Failed"
                                  << "The host \"no-such-host.invalid\" was not recognized. Make sure the "
                                     "hostname is correct.";
    QTest::newRow("command not found")
        << QString() << 0 << "velnor-no-such-command" << QString() << "SSH Connection Failed"
        << "Unable to run Velnor interface script velnor-no-such-command. Check that Velnor is properly "
           "installed on your server.";
    QTest::newRow("command path that does not exist")
        << QString() << 0 << "/nonexistent/velnor-protocol" << QString() << "SSH Connection Failed"
        << "Unable to run Velnor interface script /nonexistent/velnor-protocol. Check that Velnor is "
           "properly "
           "installed on your server.";
    QTest::newRow("authentication failure")
        << QString() << 0 << QString()
        << "--stderr 'Received disconnect: Too many authentication failures\n' --exit-before-marker 255"
        << "SSH Connection Failed"
        << "Unable to authenticate the user.";
    QTest::newRow("authentication wins over an unknown host (row order)")
        << QString() << 0 << QString()
        << "--stderr 'Could not resolve hostname x\nNo more authentication methods to try\n' "
           "--exit-before-marker 255"
        << "SSH Connection Failed"
        << "Unable to authenticate the user.";
    QTest::newRow("texts in other letter case match nothing")
        << QString() << 0 << QString()
        << "--stderr 'too many authentication failures\ncould not resolve hostname\n' --exit-before-marker 9"
        << "SSH Connection Failed"
        << "SSH exited with error code 9.";
    // The shell names the program the default command execs; each shell has its own words.
    QTest::newRow("exec of a command that does not exist")
        << QString() << 0 << "exec velnor-no-such-command" << QString() << "SSH Connection Failed"
        << "Unable to run Velnor interface script velnor-no-such-command. Check that Velnor is properly "
           "installed on your server.";
    // One row per shell: its not-found text, filled with the fixture's command name, must yield
    // the missing-script message naming that same command.
    const QString missing = QStringLiteral(
        "Unable to run Velnor interface script %1. Check that Velnor is properly installed on your server.");
    const QString command = SshRpcFixture::command();
    for (const auto& [name, text] :
         {std::pair{"dash", QStringLiteral("sh: 1: %1: not found")},
          std::pair{"bash exec", QStringLiteral("bash: line 1: exec: %1: not found")},
          std::pair{"zsh", QStringLiteral("zsh:1: command not found: %1")},
          std::pair{"tcsh", QStringLiteral("%1: Command not found.")}}) {
        QTest::addRow("not found, as %s says it", name)
            << QString() << 0 << QString()
            << QStringLiteral("--stderr '%1\n' --exit-before-marker 127").arg(text.arg(command))
            << "SSH Connection Failed" << missing.arg(command);
    }
    // Once the marker has been read, an exit is a closed connection with empty details, whatever
    // ssh printed.
    QTest::newRow("exit after the marker: the log is not consulted")
        << QString() << 0 << QString() << "--stderr 'Connection refused\n'"
        << "SSH Connection Closed" << QString();
}

void TestRpcSshTransport::endings() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, run);
    QFETCH(QString, extraArgs);
    QFETCH(QString, reason);
    QFETCH(QString, details);
    // The server exits with code 0 right after answering its first request.
    SshLaunchSettings settings =
        m_fixture.settings(QJsonObject{{"exitAfter", QJsonObject{{"request", 1}, {"code", 0}}}}, extraArgs);
    if (!host.isEmpty())
        settings.host = host;
    if (port != 0)
        settings.port = quint16(port);
    if (!run.isEmpty())
        settings.run = run;
    const auto instance = make(settings);
    QSignalSpy finished(instance.get(), &RpcInstance::finished);
    // One request in flight; after the marker it is the one the server answers and then exits on.
    const auto pending = watch(instance->userMe());
    QVERIFY(finished.wait(SshRpcFixture::timeoutMs));
    QCOMPARE(finished[0][0].toString(), reason);
    QVERIFY2(finished[0][1].toString() == details,
             qPrintable(finished[0][1].toString() + "\n" + instance->log().join('\n')));
    QTRY_COMPARE(pending->count, 1);
    if (reason == "SSH Connection Failed") {
        QCOMPARE(pending->name, QString("ssh_crashed"));
        QCOMPARE(pending->message, details);
    } else {
        QVERIFY(pending->ok);
    }
    // However the channel ends, finished is emitted exactly once.
    QCOMPARE(finished.count(), 1);
}

void TestRpcSshTransport::requestsAfterTheEndFailLater() {
    const auto instance =
        make(m_fixture.settings(QJsonObject{{"exitAfter", QJsonObject{{"request", 1}, {"code", 0}}}}));
    QSignalSpy finished(instance.get(), &RpcInstance::finished);
    QVERIFY(waitReady(*instance));
    instance->userMe();
    QVERIFY(finished.wait(SshRpcFixture::timeoutMs));
    // After the end a request does not settle inside the call, so count is still 0 here. It fails
    // later with "ssh_channel", which lets a caller connect to it first.
    const auto late = watch(instance->sessionList());
    QCOMPARE(late->count, 0);
    QTRY_COMPARE(late->count, 1);
    QCOMPARE(late->name, QString("ssh_channel"));
    QCOMPARE(late->message, QString("Channel failed"));
    // The process ended by itself: its tunnel port is free again.
    QCOMPARE(instance->tunnelPort(), ushort(0));
}

void TestRpcSshTransport::startFailureReportedLater() {
    SshLaunchSettings settings = m_fixture.settings();
    // A host starting with "-" would be read by ssh as an option, here one that sets a proxy
    // command; it is refused before ssh is started.
    settings.host = "-oProxyCommand=false";
    const auto instance = make(settings);
    // Nothing is reported inside the constructor: the caller connects first.
    QSignalSpy finished(instance.get(), &RpcInstance::finished);
    // The spy is attached only after the constructor has returned and still sees the failure, so
    // the failure is reported asynchronously.
    const auto request = watch(instance->userMe());
    QCOMPARE(request->count, 0);
    QVERIFY(finished.wait(SshRpcFixture::timeoutMs));
    // ssh never ran: the reason says what is wrong, not that it crashed.
    QCOMPARE(finished[0][0].toString(), QString("SSH Destination Not Valid"));
    QVERIFY(finished[0][1].toString().contains("must not begin with \"-\""));
    QTRY_COMPARE(request->count, 1);
    QCOMPARE(request->name, QString("ssh_failed"));
    QVERIFY(request->message.contains("must not begin with \"-\""));
    // Later requests fail the same way, after the call has returned.
    const auto later = watch(instance->sessionList());
    QCOMPARE(later->count, 0);
    QTRY_COMPARE(later->count, 1);
    QCOMPARE(later->name, QString("ssh_failed"));
}

// Another program takes the probed port before ssh binds it (ssh binds only once signed in): ssh
// starts again on another free port of the block, and what was sent meanwhile is not lost.
void TestRpcSshTransport::tunnelPortTakenBeforeSshBindsIt() {
    // Some ports of the block are held as well, as other programs' tunnels would.
    std::vector<std::unique_ptr<QTcpServer>> held;
    // Every tenth port of the probed block is held if it is free, so the restart must also pass
    // over ports taken by other programs.
    for (int p = SshProcess::firstProbedTunnelPort(); p < SshProcess::lastProbedTunnelPort(); p += 10) {
        auto server = std::make_unique<QTcpServer>();
        if (server->listen(QHostAddress::LocalHost, quint16(p)))
            held.push_back(std::move(server));
    }
    const auto instance = make(m_fixture.settings());
    const quint16 first = instance->tunnelPort();
    QVERIFY(first != 0);
    QTcpServer taker;
    // The port the instance chose is taken before ssh, which binds only once signed in, can bind
    // it; this forces the restart on another port.
    QVERIFY(taker.listen(QHostAddress::LocalHost, first));
    QSignalSpy finished(instance.get(), &RpcInstance::finished);
    // Sent before the restart; it must be carried over to the new ssh and answered, with no
    // finished signal between.
    const auto early = watch(instance->userMe());

    QVERIFY2(waitReady(*instance), qPrintable(instance->log().join('\n')));
    const quint16 port = instance->tunnelPort();
    QVERIFY(port != first);
    QVERIFY(port != 0);
    QTRY_COMPARE_WITH_TIMEOUT(early->count, 1, SshRpcFixture::timeoutMs);
    QVERIFY(early->ok);
    QCOMPARE(finished.count(), 0);
    // The new port is ssh's own SOCKS listener.
    QTcpSocket socks;
    socks.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socks.waitForConnected(5000));
}

// The "raw" key makes the server write these bytes as the answer to user/me, framing and all. The
// first row's length is not a number.
void TestRpcSshTransport::protocolErrorEndsTheSessionOnce_data() {
    QTest::addColumn<QString>("raw");
    QTest::newRow("length that is no number") << "x:broken,12:more bytes,";
    // Refused from the length alone, as the web transport refuses such replies; nothing is awaited.
    QTest::newRow("length over the cap") << QString::number(RpcInstanceSsh::maxMessageBytes + 1) + ":{";
}

// The session list never gets an answer, so it is still pending when the bad frame arrives and
// must fail with the same "protocol" name as the broken request.
void TestRpcSshTransport::protocolErrorEndsTheSessionOnce() {
    QFETCH(QString, raw);
    QJsonObject script{{"methods", QJsonObject{{"/v3/api/session/list", QJsonObject{{"noReply", true}}},
                                               {"/v3/api/user/me", QJsonObject{{"raw", raw}}}}}};
    const auto instance = make(m_fixture.settings(script));
    QSignalSpy finished(instance.get(), &RpcInstance::finished);
    QVERIFY(waitReady(*instance));
    SshProcess* process = instance->process();
    const auto waiting = watch(instance->sessionList());
    const auto broken = watch(instance->userMe());
    QVERIFY(finished.wait(SshRpcFixture::timeoutMs));
    QCOMPARE(finished[0][0].toString(), QString("Protocol error"));
    QCOMPARE(finished[0][1].toString(), QString("Incorrect NetString from server"));
    QCOMPARE(waiting->name, QString("protocol"));
    QCOMPARE(broken->name, QString("protocol"));
    QCOMPARE(broken->message, QString("Incorrect NetString from server"));
    // ssh is closed and its end reports nothing more.
    QTRY_COMPARE_WITH_TIMEOUT(process->state(), QProcess::NotRunning, SshRpcFixture::timeoutMs);
    // Lets any queued signal from ssh's exit run, so a second finished would show in the count.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
    const auto later = watch(instance->userMe());
    QTRY_COMPARE(later->count, 1);
    QCOMPARE(later->name, QString("ssh_channel"));
}

void TestRpcSshTransport::retryFromAFailureHandlerSurvives() {
    // The list request is never answered, and the server exits after its second request, so both
    // pending list requests fail when ssh ends.
    const auto instance = make(m_fixture.settings(
        QJsonObject{{"methods", QJsonObject{{"/v3/api/session/list", QJsonObject{{"noReply", true}}}}},
                    {"exitAfter", QJsonObject{{"request", 2}, {"code", 0}}}}));
    QVERIFY(waitReady(*instance));
    std::shared_ptr<Outcome> retry;
    const auto first = watch(instance->sessionList());
    RpcPromiseBase* second = instance->sessionList();
    // The retry is issued from inside the failure handler of a pending request while pending
    // requests are being failed; it must be failed later and on its own, with "ssh_channel", not
    // with that batch.
    connect(second, &RpcPromiseBase::failed, this, [&] { retry = watch(instance->sessionList()); });
    QTRY_VERIFY_WITH_TIMEOUT(retry && retry->count == 1, SshRpcFixture::timeoutMs);
    QCOMPARE(first->name, QString("ssh_crashed"));
    // Failed once, later, for its own reason: not swept up with the requests that were pending.
    QCOMPARE(retry->name, QString("ssh_channel"));
}

void TestRpcSshTransport::deletionFailsTakenPromisesAndEndsSsh() {
    // The command ignores the end of its input for a minute: ssh must still go.
    auto instance = make(m_fixture.settings(QJsonObject{
        {"lingerMs", 60000}, {"methods", QJsonObject{{"/v3/api/user/me", QJsonObject{{"noReply", true}}}}}}));
    QVERIFY(waitReady(*instance));
    const qint64 pid = instance->process()->processId();
    QVERIFY(pid > 0);
    RpcPromiseBase* taken = instance->userMe();
    RpcPromiseBase* kept = instance->userMe();
    // kept stays a child of the instance and is destroyed with it. taken, no longer its child,
    // outlives the instance and must be failed with "deleted" afterwards, not inside reset().
    taken->setParent(nullptr);
    const auto outcome = watch(taken);
    QSignalSpy keptGone(kept, &QObject::destroyed);
    // Let both requests reach the server, so that only the deletion can settle them.
    QTRY_COMPARE_WITH_TIMEOUT(m_fixture.recorded().size(), 2, SshRpcFixture::timeoutMs);
    instance.reset();
    QCOMPARE(keptGone.count(), 1);
    QCOMPARE(outcome->count, 0);
    QTRY_COMPARE(outcome->count, 1);
    QCOMPARE(outcome->name, QString("deleted"));
    QCOMPARE(outcome->message, QString("Channel deleted"));
    delete taken;
    // Signal 0 only checks whether the process exists; a non-zero result means ssh is gone.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(pid), 0) != 0, SshRpcFixture::timeoutMs);
}

// Viewers that reach their sessions through the tunnel keep ssh after the instance has gone; what the
// server's command still sends meanwhile is dropped, and ssh ends once the last of them has gone,
// also when the command ignores the end of its input.
void TestRpcSshTransport::tunnelOutlivesTheInstanceForItsUsers() {
    // The answer to user/me is delayed by 500 ms and followed by 50 session-update pushes, so it
    // all arrives after the instance has been destroyed.
    QJsonArray pushes;
    for (int i = 0; i < 50; ++i)
        pushes.append(notification(
            "session-update", QJsonObject{{"session", QJsonObject{{"id", QStringLiteral("s%1").arg(i)}}}}));
    auto instance = make(m_fixture.settings(QJsonObject{
        {"lingerMs", 60000},
        {"methods",
         QJsonObject{{"/v3/api/user/me",
                      QJsonObject{{"delayMs", 500}, {"result", QJsonObject()}, {"after", pushes}}}}}}));
    QVERIFY(waitReady(*instance));
    QPointer<SshProcess> ssh = instance->process();
    const qint64 pid = ssh->processId();
    QVERIFY(pid > 0);
    auto first = std::make_unique<QObject>();
    auto second = std::make_unique<QObject>();
    // Each holder keeps the tunnel, and so ssh, alive until the holder is destroyed;
    // tunnelReleased tells when the last one has gone.
    ssh->holdTunnel(first.get());
    ssh->holdTunnel(second.get());
    QSignalSpy released(ssh.data(), &SshProcess::tunnelReleased);

    // Answered, and followed by notifications, only after the instance has gone.
    instance->userMe();
    QTRY_COMPARE_WITH_TIMEOUT(m_fixture.recorded().size(), 1, SshRpcFixture::timeoutMs);
    QSignalSpy output(ssh.data(), &QProcess::readyReadStandardOutput);
    instance.reset();
    // Nobody is left to answer ssh's questions.
    QVERIFY(ssh->promptServerName().isEmpty());
    // ssh still produces output after the instance has gone; it is read and dropped, not left
    // buffered.
    QVERIFY(output.wait(SshRpcFixture::timeoutMs));
    QCOMPARE(ssh->bytesAvailable(), 0);

    first.reset();
    // Past the time in which ssh, told to end, would have been ended by force.
    QTest::qWait(2 * RpcInstanceSsh::processGraceMs + 1000);
    QVERIFY(ssh);
    QCOMPARE(::kill(pid_t(pid), 0), 0);
    QCOMPARE(ssh->bytesAvailable(), 0);
    QCOMPARE(released.count(), 0);

    second.reset();
    // The release is reported at once when the last holder goes; the process and its SshProcess
    // object then go as well.
    QCOMPARE(released.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(pid), 0) != 0, SshRpcFixture::timeoutMs);
    QTRY_VERIFY(ssh.isNull());
}

void TestRpcSshTransport::debugOutputRedactsSecrets() {
    const auto instance = make(m_fixture.settings(scriptFor(
        "/v3/api/session/params", QJsonObject{{"result", QJsonObject{{"token", "server-secret"}}}})));
    QVERIFY(waitReady(*instance));
    QStringList messages;
    g_rpcMessages = &messages;
    // The handler and the debug rule are in place only around this one request, and both are
    // undone before any check, so a failing check cannot leave them installed.
    g_previousHandler = qInstallMessageHandler(collectRpcMessages);
    QLoggingCategory::setFilterRules("velnor.rpc.debug=true");
    const auto set = watch(instance->setSessionParam("s1", "password", "hunter2"));
    QTRY_VERIFY_WITH_TIMEOUT(set->count > 0, SshRpcFixture::timeoutMs);
    QLoggingCategory::setFilterRules("velnor.rpc.debug=false");
    qInstallMessageHandler(g_previousHandler);
    g_rpcMessages = nullptr;
    QVERIFY(set->ok);
    const QString all = messages.join('\n');
    QVERIFY2(all.contains("/v3/api/session/params"), qPrintable(all));
    // The path is logged, but the sent password and the token in the reply appear only as "***".
    QVERIFY2(!all.contains("hunter2") && !all.contains("server-secret"), qPrintable(all));
    QVERIFY(all.contains("\"password\":\"***\""));
    QVERIFY(all.contains("\"token\":\"***\""));
}

// Every key that carries a secret in the staged sign-in's requests and replies, over ssh.
void TestRpcSshTransport::signInSecretsStayOutOfDebugOutput() {
    // Each key is put into both the request and the reply, so each must appear exactly twice in
    // the debug output. For example "token" has one redacted entry for "MyS3cretPassw0rd-token"
    // and one for "MyS3cretReply-token". No secret value may appear.
    const QStringList keys{"authtoken", "password", "answer", "publicKey", "signature", "signData", "token"};
    QJsonObject request{{"stage", "keyboard-interactive"}}, reply{{"stage", "sign"}};
    for (const QString& key : keys) {
        request.insert(key, "MyS3cretPassw0rd-" + key);
        reply.insert(key, "MyS3cretReply-" + key);
    }
    const auto instance =
        make(m_fixture.settings(scriptFor("/v3/api/session/start", QJsonObject{{"result", reply}})));
    QVERIFY(waitReady(*instance));
    QStringList messages;
    g_rpcMessages = &messages;
    g_previousHandler = qInstallMessageHandler(collectRpcMessages);
    QLoggingCategory::setFilterRules("velnor.rpc.debug=true");
    const auto start = watch(instance->startSessionRaw(request));
    QTRY_VERIFY_WITH_TIMEOUT(start->count > 0, SshRpcFixture::timeoutMs);
    QLoggingCategory::setFilterRules("velnor.rpc.debug=false");
    qInstallMessageHandler(g_previousHandler);
    g_rpcMessages = nullptr;
    QVERIFY(start->ok);
    const QString all = messages.join('\n');
    QVERIFY2(all.contains("\"stage\":\"sign\""), qPrintable(all));
    for (const QString& key : keys)
        QVERIFY2(all.count("\"" + key + "\":") == 2, qPrintable(key + '\n' + all));
    QVERIFY2(!all.contains("MyS3cret"), qPrintable(all));
}

// The server an ssh connection's viewers belong to. A host written user@host is taken as ssh takes
// it: the host follows the last "@", and the part before it is the login unless the connection
// names one (which ssh is given with -l and which wins). The server is the same whoever logs in.
void TestRpcSshTransport::serverAddress_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    // Whether ssh refuses the destination; then nothing starts and the rest is not looked at.
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("addressUser");
    QTest::addColumn<QString>("addressHost");
    QTest::addColumn<QString>("server");
    const auto row = [](const char* name, const QString& host, int port, const QString& user,
                        const QString& addressUser, const QString& addressHost, const QString& server) {
        QTest::newRow(name) << host << port << user << false << addressUser << addressHost << server;
    };
    const auto refused = [](const char* name, const QString& host) {
        QTest::newRow(name) << host << 22 << QString() << true << QString() << QString() << QString();
    };
    row("host", "a.example", 22, "", "", "a.example", "ssh://a.example:22");
    row("host and user", "a.example", 22, "me", "me", "a.example", "ssh://a.example:22");
    row("user@host", "me@a.example", 22, "", "me", "a.example", "ssh://a.example:22");
    row("user@host, user given too", "other@a.example", 22, "me", "me", "a.example", "ssh://a.example:22");
    row("a@b@host", "a@b@a.example", 2222, "", "a@b", "a.example", "ssh://a.example:2222");
    row("user@host, upper case", "me@A.Example", 0, "", "me", "a.example", "ssh://a.example:22");
    row("IPv6 literal", "::1", 2222, "", "", "::1", "ssh://[::1]:2222");
    row("user@IPv6 literal", "me@fe80::1", 22, "", "me", "fe80::1", "ssh://[fe80::1]:22");
    row("user@IPv4", "me@127.0.0.1", 22, "", "me", "127.0.0.1", "ssh://127.0.0.1:22");
    // The address form: its port wins over the default port, the connection's own port and user
    // over its.
    row("address", "ssh://me@a.example:2222", 22, "", "me", "a.example", "ssh://a.example:2222");
    row("address, port 0", "ssh://me@a.example:2222", 0, "", "me", "a.example", "ssh://a.example:2222");
    row("address, another port given", "ssh://me@a.example:2222", 2200, "", "me", "a.example",
        "ssh://a.example:2200");
    row("address, user given", "ssh://me@a.example:2222", 22, "other", "other", "a.example",
        "ssh://a.example:2222");
    row("address without user and port", "ssh://a.example", 22, "", "", "a.example", "ssh://a.example:22");
    row("address without port, port 0", "ssh://me@a.example/", 0, "", "me", "a.example",
        "ssh://a.example:22");
    row("address with parameters", "ssh://me;fingerprint=x@a.example:2222", 22, "", "me", "a.example",
        "ssh://a.example:2222");
    row("address with an encoded user", "ssh://m%40e+x@a.example", 22, "", "m@e x", "a.example",
        "ssh://a.example:22");
    row("address of an IPv4 host", "ssh://me@127.0.0.1:2222", 22, "", "me", "127.0.0.1",
        "ssh://127.0.0.1:2222");
    row("address, upper-case host", "ssh://me@A.Example:2222", 22, "", "me", "a.example",
        "ssh://a.example:2222");
    refused("empty user part", "@a.example");
    refused("address, empty user", "ssh://@a.example");
    refused("address, no host", "ssh://me@");
    refused("address, port zero", "ssh://a.example:0");
    refused("address, port out of range", "ssh://a.example:65536");
    refused("address, port not a number", "ssh://a.example:port");
    refused("address with a path", "ssh://a.example/home");
    refused("address of an IPv6 host", "ssh://me@[::1]:2222");
    refused("address, a@b@host", "ssh://a@b@a.example");
    refused("address, bad encoding", "ssh://m%4@a.example");
}

// Each spelling of a destination: the server address and the open-viewer registry's key that it
// gives, and where the real ssh client, given the process's arguments, would log in.
void TestRpcSshTransport::serverAddress() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(bool, refused);
    SshLaunchSettings settings;
    settings.host = host;
    settings.port = quint16(port);
    settings.user = user;
    SshProcess ssh;
    // printingConfig has ssh print the settings it would use rather than connect. A refused
    // destination makes start fail with FailedToStart and an error naming the host.
    ssh.start(printingConfig(settings));
    if (refused) {
        QCOMPARE(ssh.lastError(), QProcess::FailedToStart);
        QVERIFY2(ssh.errorString().contains(QStringLiteral("The host name \"%1\" is not valid: ").arg(host)),
                 qPrintable(ssh.errorString()));
        return;
    }
    // The URL carries the decoded login and the lower-cased host; viewerServerOfUrl drops the
    // user, so every login to one host and port gives the same registry key.
    const QUrl address = RpcInstanceSsh::serverUrlOf(settings);
    QCOMPARE(address.scheme(), QStringLiteral("ssh"));
    QTEST(address.userName(QUrl::FullyDecoded), "addressUser");
    QTEST(address.host(QUrl::FullyDecoded), "addressHost");
    QTEST(viewerServerOfUrl(address), "server");

    // Cross-checks against ssh itself: host and port must agree, and the user only when the
    // address names one, since ssh otherwise falls back to its own default login.
    const QMap<QString, QString> config = resolvedConfig(ssh);
    QVERIFY2(!config.isEmpty(), qPrintable(ssh.readAllStandardError()));
    QCOMPARE(config.value("hostname"), address.host(QUrl::FullyDecoded));
    QCOMPARE(config.value("port").toInt(), address.port(22));
    if (!address.userName().isEmpty())
        QCOMPARE(config.value("user"), address.userName(QUrl::FullyDecoded));
}

// A full QApplication, since the notification tests create and inspect message boxes.
QTEST_MAIN(TestRpcSshTransport)
#include "tst_rpc_ssh_transport.moc"
