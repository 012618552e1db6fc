// The session model and the screenshot cache over the ssh transport: the test server command
// behind a real sshd answers the lists and pushes session changes as notifications.

#include "../rpc/ssh/SshRpcFixture.h"

#include "sessions/ScreenShotCache.h"
#include "sessions/SessionModel.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// Column keys given to every SessionModel built in these tests.
const QStringList columns{"name", "connections", "uptime", "login"};

// A pushed session carries the command "top" while listed ones carry "xterm", so a row that came
// from a notification can be told apart from a listed row.
QJsonObject notification(const QString& method, const QString& id) {
    return QJsonObject{{"jsonrpc", "2.0"},
                       {"method", method},
                       {"params", QJsonObject{{"session", QJsonObject{{"id", id}, {"command", "top"}}}}}};
}

QJsonObject session(const QString& id) {
    return QJsonObject{{"id", id}, {"command", "xterm"}};
}

// List replies, own or shared, that the instance has received or seen fail, as its log tells them.
int settledLists(const RpcInstance& rpc) {
    // The pattern matches both the own and the shared list path, followed by a closing quote and
    // the outcome, so a waiting test can count every list request that has been answered either
    // way.
    const QStringList lines = rpc.log();
    return lines.filter(QRegularExpression(QStringLiteral("/v3/api/session/list(-shared)?\" (succeeded|failed)")))
        .size();
}

// Ids in the model's own row order; the checks rely on that order, e.g. a list answered as b, a is
// expected as a, b.
QStringList idsOf(const SessionModel& model) {
    QStringList ids;
    for (const Session& s : model.sessions())
        ids.append(s.id());
    return ids;
}

} // namespace

class TestSessionModelsSsh : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void modelFollowsListsAndNotifications();
    void listsOvertakenByNotifications_data();
    void listsOvertakenByNotifications();
    void screenshots();

private:
    // Returns null when the instance finished or timed out before becoming ready; callers must
    // QVERIFY the result.
    QSharedPointer<RpcInstance> connected(const QJsonObject& script);

    // Started once in initTestCase; every test builds its own RpcInstance from its settings with
    // its own script.
    SshRpcFixture m_fixture;
};

void TestSessionModelsSsh::initTestCase() {
    registerSessionMetaTypes();
    QLoggingCategory::setFilterRules("velnor.rpc.debug=false");
    QString error;
    // Without a running sshd nothing below can work, so the whole test case fails here and reports
    // the fixture's error text.
    QVERIFY2(m_fixture.start(&error), qPrintable(error));
}

void TestSessionModelsSsh::init() {
    // Each test starts without an inherited ssh agent socket or askpass program, so the ssh client
    // in the fixture cannot take credentials from the environment the tests run in.
    qunsetenv("SSH_ASKPASS");
    qunsetenv("SSH_AUTH_SOCK");
}

QSharedPointer<RpcInstance> TestSessionModelsSsh::connected(const QJsonObject& script) {
    QSharedPointer<RpcInstance> instance(new RpcInstanceSsh(m_fixture.settings(script)));
    QSignalSpy ready(instance.data(), &RpcInstance::ready);
    QSignalSpy finished(instance.data(), &RpcInstance::finished);
    // A finish before ready ends the wait early instead of running into the timeout, and the ready
    // count is checked again because the wait also succeeds on finish.
    if (!QTest::qWaitFor([&] { return ready.count() == 1 || finished.count() > 0; },
                         SshRpcFixture::timeoutMs) ||
        ready.count() != 1) {
        // Both the client log and the server log go to the output, since a failed connection can
        // stem from either side.
        qWarning() << "not connected:" << instance->log() << m_fixture.sshd.serverLog();
        return nullptr;
    }
    return instance;
}

void TestSessionModelsSsh::modelFollowsListsAndNotifications() {
    // A rename is answered, then followed by pushes: c new, a gone, an unknown deletion.
    const QJsonArray pushes{notification("session-update", "c"), notification("session-delete", "a"),
                            notification("session-delete", "zz")};
    // The list answers b, a; the shared list answers in a rows object; the rename of a session
    // ("params") replies with an empty result and then sends the three pushes.
    const QJsonObject script{
        {"methods",
         QJsonObject{
             {"/v3/api/session/list", QJsonObject{{"result", QJsonArray{session("b"), session("a")}}}},
             {"/v3/api/session/list-shared",
              QJsonObject{{"result", QJsonObject{{"rows", QJsonArray{session("x")}}}}}},
             {"/v3/api/session/params", QJsonObject{{"result", QJsonObject()}, {"after", pushes}}}}}};
    const QSharedPointer<RpcInstance> rpc = connected(script);
    QVERIFY(rpc);
    SessionModel model(columns, rpc, nullptr);
    // The tester checks the model's consistency at each change and reports any break as a QtTest
    // failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.startUpdating();
    QTRY_COMPARE_WITH_TIMEOUT(idsOf(model), (QStringList{"a", "b"}), SshRpcFixture::timeoutMs);

    // Must be registered before the push for zz can arrive, otherwise the warning is not ignored.
    QTest::ignoreMessage(QtWarningMsg, "Attempted delete of unknown session zz");
    // Row 1 is b. The pushes then add c and remove a, giving b, c, so b now sits at row 0 and
    // shows the new name.
    QVERIFY(model.setData(model.index(1, 0), QStringLiteral("Work")));
    QTRY_COMPARE_WITH_TIMEOUT(idsOf(model), (QStringList{"b", "c"}), SshRpcFixture::timeoutMs);
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("Work"));
    QCOMPARE(model.pollTimer()->interval(), SessionModel::pollIntervalAfterPush);

    // Shared sessions: the same pushes change nothing.
    model.setShared(true);
    // Asks for the shared list at once instead of waiting for the next poll.
    model.forceUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(idsOf(model), QStringList{"x"}, SshRpcFixture::timeoutMs);
    QSignalSpy deleted(rpc.data(), &RpcInstance::sessionDeleted);
    QVERIFY(model.setData(model.index(0, 0), QStringLiteral("Shared")));
    // Two deletions (a and zz) prove the pushes arrived; the shared rows still hold only x, so
    // own-session pushes are not applied while the model shows the shared list.
    QTRY_COMPARE_WITH_TIMEOUT(deleted.size(), 2, SshRpcFixture::timeoutMs);
    QCOMPARE(idsOf(model), QStringList{"x"});
}

// How the page asks for lists in a case.
enum class Asking { Start, StartAndForce, SharedThenOwn };
// Needed so that Asking can be a QTest data column.
Q_DECLARE_METATYPE(Asking)

void TestSessionModelsSsh::listsOvertakenByNotifications_data() {
    QTest::addColumn<QJsonObject>("methods");
    QTest::addColumn<Asking>("asking");
    QTest::addColumn<int>("lists");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("warning");

    // In the first row, z is updated and b deleted before the list a, b, c arrives. b is not yet
    // in the model, so its deletion is unknown and logs the warning, yet the later list does not
    // bring b back: the result is a, c, z.
    const QString list = QStringLiteral("/v3/api/session/list");
    const QJsonArray ab{session("a"), session("b")};
    // Each list answer comes behind notifications the server sent after it had made the list.
    QTest::newRow("first list")
        << QJsonObject{{list, QJsonObject{{"before", QJsonArray{notification("session-update", "z"),
                                                                notification("session-delete", "b")}},
                                          {"result", QJsonArray{session("a"), session("b"), session("c")}}}}}
        << Asking::Start << 1 << QStringList{"a", "c", "z"}
        << QStringLiteral("Attempted delete of unknown session b");
    // The list method gets an array with one answer per call. Only the first answer is preceded by
    // z, and the second list must not drop z.
    QTest::newRow("two lists in flight")
        << QJsonObject{{list, QJsonArray{QJsonObject{{"before", QJsonArray{notification("session-update", "z")}},
                                                     {"result", ab}},
                                         QJsonObject{{"result", ab}}}}}
        << Asking::StartAndForce << 2 << QStringList{"a", "b", "z"} << QString();
    // The first answer is held back for 1000 ms, so the second list fails first after pushing z.
    // The delayed a, b then arrives and z is still kept.
    QTest::newRow("the later of two lists fails")
        << QJsonObject{{list, QJsonArray{QJsonObject{{"delayMs", 1000}, {"result", ab}},
                                         QJsonObject{{"before", QJsonArray{notification("session-update", "z")}},
                                                     {"error", QJsonObject{{"name", "busy"}, {"message", "Busy"}}}}}}}
        << Asking::StartAndForce << 2 << QStringList{"a", "b", "z"} << QString();
    // Two lists settle: the shared list, then the own list after the switch. z arrives ahead of
    // the own list.
    QTest::newRow("back from the shared list")
        << QJsonObject{{list, QJsonObject{{"before", QJsonArray{notification("session-update", "z")}},
                                          {"result", QJsonArray{session("a")}}}},
                       {"/v3/api/session/list-shared", QJsonObject{{"result", QJsonArray{session("x")}}}}}
        << Asking::SharedThenOwn << 2 << QStringList{"a", "z"} << QString();
}

// The server lists its sessions and then notifies changes that the list does not hold, but the
// notifications arrive first: the list still fills the rows, under the changes.
void TestSessionModelsSsh::listsOvertakenByNotifications() {
    QFETCH(QJsonObject, methods);
    QFETCH(Asking, asking);
    QFETCH(int, lists);
    QFETCH(QStringList, ids);
    QFETCH(QString, warning);
    const QSharedPointer<RpcInstance> rpc = connected(QJsonObject{{"methods", methods}});
    QVERIFY(rpc);
    SessionModel model(columns, rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    // The rows each time a change of them is complete, as a view shows them.
    QList<QStringList> shown;
    // Records the rows each time the model reports a completed update, to check the states in
    // between as well as the final one.
    connect(&model, &SessionModel::sessionsUpdated, &model, [&] { shown.append(idsOf(model)); });
    if (asking == Asking::SharedThenOwn) {
        model.setShared(true);
        model.startUpdating();
        QTRY_COMPARE_WITH_TIMEOUT(idsOf(model), QStringList{"x"}, SshRpcFixture::timeoutMs);
        model.setShared(false);
        model.forceUpdate();
    } else {
        model.startUpdating();
        if (asking == Asking::StartAndForce)
            model.forceUpdate();
    }
    // Waits until exactly the expected number of list requests have settled, then for the settle
    // timer to stop, before reading the rows.
    QTRY_COMPARE_WITH_TIMEOUT(settledLists(*rpc), lists, SshRpcFixture::timeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), SshRpcFixture::timeoutMs);
    QCOMPARE(idsOf(model), ids);
    // In every row of the data table, z comes last and comes only from a push, so its command must
    // still be "top" and not be replaced by a listed value.
    QCOMPARE(model.sessions().constLast().command(), QStringLiteral("top"));
    // The shared row left from before the switch never shows beside an own notification: that
    // waits for the own list.
    for (const QStringList& at : qAsConst(shown))
        if (at.contains("x"))
            QVERIFY2(at == QStringList{"x"}, qPrintable(at.join(QLatin1Char(' '))));
}

void TestSessionModelsSsh::screenshots() {
    // The screenshot method answers three calls in order: an empty success, an error and no reply
    // at all.
    const QJsonObject script{
        {"methods",
         QJsonObject{
             {"/v3/api/session/screenshot",
              QJsonArray{QJsonObject(),
                         QJsonObject{{"error", QJsonObject{{"name", "denied"}, {"message", "No screen"}}}},
                         QJsonObject{{"noReply", true}}}}}}};
    const QSharedPointer<RpcInstance> rpc = connected(script);
    QVERIFY(rpc);
    ScreenShotCache cache(rpc);
    // Short pacing and a one-second answer timeout let the unanswered request for c fail well
    // within the fixture's timeout.
    cache.loader()->pacingTimer()->setInterval(20);
    cache.loader()->setAnswerTimeout(1000);
    QSignalSpy updated(&cache, &ScreenShotCache::updatedScreenShot);
    QSignalSpy failed(cache.loader(), &ScreenShotLoader::failed);
    for (const char* id : {"a", "b", "c"})
        cache.screenShot(QString::fromLatin1(id));
    // b (error) and c (no answer) both fail, and a alone produces an update.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 2, SshRpcFixture::timeoutMs);
    QCOMPARE(updated.size(), 1);
    QCOMPARE(updated.at(0).at(0).toString(), QStringLiteral("a"));
    // The stored picture for a has the loader's request size.
    QCOMPARE(cache.screenShot("a").size(), ScreenShotLoader::requestSize);
    QVERIFY(cache.screenShot("b").isNull());
    const QStringList lines = rpc->log().filter("Failed to get a screen shot for session");
    QCOMPARE(lines, (QStringList{"Failed to get a screen shot for session b: No screen",
                                 "Failed to get a screen shot for session c: no answer"}));
}

QTEST_MAIN(TestSessionModelsSsh)
#include "tst_session_models_ssh.moc"
