/*
 * Exercises RpcInstanceWeb against local HTTP and HTTPS servers from HttpsPeer. Each test starts a
 * Server and scripts or routes its answers by method and path. It then builds an instance on the
 * server's URL, runs an operation and waits for the promise with settle. Finally it checks the
 * outcome, the requests the server recorded, the instance's signals and log lines, and
 * process-wide counters. Some tests change static settings of RpcInstanceWeb or the request-bound
 * environment variable, and set them back before they end, because these outlive a single test.
 * Disposal tests give the instance to a QSharedPointer, call dispose with that pointer, then reset
 * it and watch the instance through a QPointer until it is gone.
 */
#include "HttpsServer.h"
#include "LogCapture.h"
#include "rpc/RpcInstanceWeb.h"

#include <QApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using HttpsPeer::Request;
using HttpsPeer::Response;
using HttpsPeer::Server;

// Lets Response be a column type in the QTest data tables, so rows can carry a server answer that
// QFETCH reads back.
Q_DECLARE_METATYPE(HttpsPeer::Response)

namespace {

// Upper bound in milliseconds for settle and for the QTRY waits of the tests; it is not the
// request bound the instance enforces, which RequestBound sets.
constexpr int wait = 10000;
// Path of the user call; tests count the requests the server recorded here to see what was sent.
const QString mePath = QStringLiteral("/v3/api/user/me");
// Path of the server-sent event stream the instance opens after a sign-in; a request count of zero
// here means no stream was opened.
const QString streamPath = QStringLiteral("/sse/my-sessions");
// Reply-size bound used by replyDecoding; the "body over the bound" row pads its body 4096 bytes
// past it, so the reply exceeds the bound whatever the JSON wrapper adds.
constexpr int smallReplyBound = 256 * 1024;

// Result of settle: on success only succeeded is set; on failure name and message are the first
// two arguments of failed, or name is "timeout" when neither signal came within wait.
struct Outcome {
    bool succeeded = false;
    QString name;
    QString message;
};

// Waits until the promise settles.
Outcome settle(RpcPromiseBase* promise) {
    // The spies record only signals emitted after they exist, so settle must be called before the
    // promise settles, while the event loop has not yet run.
    QSignalSpy succeeded(promise, &RpcPromiseBase::succeeded);
    QSignalSpy failed(promise, &RpcPromiseBase::failed);
    // qWaitFor spins the event loop, which is what lets the instance's network replies and timers
    // run while the test waits.
    if (!QTest::qWaitFor([&] { return !succeeded.isEmpty() || !failed.isEmpty(); }, wait))
        return Outcome{false, QStringLiteral("timeout"), QString()};
    if (!succeeded.isEmpty())
        return Outcome{true, QString(), QString()};
    // Only the first failed emission is used; its first two arguments are turned into strings.
    return Outcome{false, failed.at(0).at(0).toString(), failed.at(0).at(1).toString()};
}

// Receives the main window's quit check.
class QuitCheck : public QObject {
    Q_OBJECT
public:
    // Number of times logout was called; disposal expects exactly one even after registering the
    // window twice.
    int calls = 0;
    // -1 until logout is called; then the pending count seen at that moment, which disposal
    // expects to be 0.
    int pendingWhenCalled = -1;
public slots:
    void logout() {
        ++calls;
        // Read inside the slot, so the test can tell that the count had already fallen to zero
        // before the window was told.
        pendingWhenCalled = RpcInstanceWeb::pendingDisposals();
    }
};

} // namespace

// Each private slot is one test that QTest runs in declaration order; a slot ending in _data fills
// the rows that the slot of the same name reads with QFETCH.
class TestRpcInstanceWeb : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void replyDecoding_data();
    void replyDecoding();
    void pathReplacesTheBasePath();
    void tokenHeader();
    void signInStartsAndReplacesTheStream();
    void sessionEvents();
    void burstOfUpdatesIsMergedPerSession();
    void acceptThenCloseLeavesNothingBehind();
    void oneEventThenCloseBacksOff();
    void certificateAcceptedOnce();
    void refusedCertificateIsNotAskedAgain();
    void signOutOnlyOverAnAcceptedCertificate_data();
    void signOutOnlyOverAnAcceptedCertificate();
    void ignoringInstanceNeverAsks();
    void replyGoneDuringTheQuestion();
    void streamFollowsTheCertificateDecision();
    void redirects_data();
    void redirects();
    void signInStaysWithItsServer_data();
    void signInStaysWithItsServer();
    void disposal_data();
    void disposal();
    void disposalWithoutSignInSendsNothing();
    void requestBoundFromTheEnvironment_data();
    void requestBoundFromTheEnvironment();
    void silentServer_data();
    void silentServer();
    void serverWorkOutlastsTheRequestBound_data();
    void serverWorkOutlastsTheRequestBound();
    void serverWorkOutlivesItsInstance();
    void longWaitsLeaveRoomForQuickRequests_data();
    void longWaitsLeaveRoomForQuickRequests();
    void streamOutlastsTheRequestBound();
    void certificateQuestionOutlastsTheRequestBound_data();
    void certificateQuestionOutlastsTheRequestBound();
    void secretsStayOutOfDebugOutput();
    void signInSecretsStayOutOfDebugOutput_data();
    void signInSecretsStayOutOfDebugOutput();
};

// Registers the reply pointer and SSL error list types, so that signals carrying them can be
// queued across the event loop and recorded by spies.
void TestRpcInstanceWeb::initTestCase() {
    qRegisterMetaType<QNetworkReply*>();
    qRegisterMetaType<QList<QSslError>>();
}

// Each row pairs a server answer with the failure name the promise of userMe should report; an
// empty name means success. For example 403 gives "denied", 404 gives "not_found", and any other
// non-200 status, 204 included, gives "http".
void TestRpcInstanceWeb::replyDecoding_data() {
    QTest::addColumn<Response>("response");
    QTest::addColumn<QString>("name");
    QTest::newRow("403") << Response::raw("no", "text/plain", 403) << QStringLiteral("denied");
    QTest::newRow("404") << Response::withStatus(404) << QStringLiteral("not_found");
    QTest::newRow("500") << Response::withStatus(500) << QStringLiteral("http");
    QTest::newRow("204") << Response::withStatus(204) << QStringLiteral("http");
    // A 200 whose body is empty, a JSON array or not JSON at all is a "format" failure, not an
    // "http" one.
    QTest::newRow("200 empty body") << Response::raw(QByteArray(), "application/json")
                                    << QStringLiteral("format");
    QTest::newRow("200 []") << Response::raw("[]", "application/json") << QStringLiteral("format");
    QTest::newRow("200 not JSON") << Response::raw("<html>", "text/html") << QStringLiteral("format");
    // An error object from the server is reported under the server's own name, here "quota".
    QTest::newRow("server error object")
        << Response::error(QStringLiteral("quota"), QStringLiteral("Too many")) << QStringLiteral("quota");
    // A result of the wrong type, the number 5 where a map is wanted, gives "unknown"; that is the
    // one failure that replyDecoding allows to have an empty message.
    QTest::newRow("result of the wrong type") << Response::result(5) << QStringLiteral("unknown");
    // The server closes the connection without answering; after Qt's one resend this surfaces as
    // "http".
    QTest::newRow("connection closed") << Response::drop() << QStringLiteral("http");
    QTest::newRow("body over the bound")
        << Response::raw("{\"result\":\"" + QByteArray(smallReplyBound + 4096, 'x') + "\"}",
                         "application/json")
        << QStringLiteral("http");
    // The only row expected to succeed, so its name is empty.
    QTest::newRow("result object") << Response::result(QJsonObject{{"a", 1}}) << QString();
}

// Runs one userMe call per row against the scripted answer and checks the outcome, the promise's
// state and the last log line.
void TestRpcInstanceWeb::replyDecoding() {
    QFETCH(Response, response);
    QFETCH(QString, name);
    Server server;
    QVERIFY(server.start(Server::Http));
    // Qt sends a request again once when its connection closes without an answer.
    server.script("POST", mePath,
                  response.kind == Response::Drop ? QList<Response>{response, response}
                                                  : QList<Response>{response});
    // The second constructor argument turns on ignoreSslErrors, as ignoringInstanceNeverAsks
    // shows; the server here is plain HTTP, so it plays no part.
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    web.setAuthToken(QString::fromUtf8(server.token()));
    // The bound is static and so applies to every instance. It is set back right after settle,
    // before the comparisons, because a failing QCOMPARE returns from the test and would otherwise
    // leave the small bound in place.
    RpcInstanceWeb::setMaxReplyBytes(smallReplyBound);
    RpcPromise<QVariantMap>* promise = web.userMe();
    // The request runs asynchronously: the promise is still pending when the call returns, and
    // stops being pending once it has settled.
    QVERIFY(promise->pending);
    const Outcome outcome = settle(promise);
    RpcInstanceWeb::setMaxReplyBytes(RpcInstanceWeb::defaultMaxReplyBytes);
    QCOMPARE(outcome.succeeded, name.isEmpty());
    QCOMPARE(outcome.name, name);
    QVERIFY(!promise->pending);
    if (!name.isEmpty()) {
        // A failure carries a reason of its own, never Qt's default text for a reply without an
        // error.
        QVERIFY2(!outcome.message.isEmpty() || name == QLatin1String("unknown"), "a failure says why");
        QVERIFY(outcome.message != QLatin1String("no error occurred"));
        // The log line for a failure has this exact form. The method it names is the promise's
        // method string, which is the full request URL, as pathReplacesTheBasePath shows.
        QCOMPARE(web.log().constLast(),
                 QStringLiteral("Request to \"%1\" failed: %2").arg(promise->method, outcome.message));
    }
}

// The base URL's path is dropped, not prefixed: with base /some/base/, the list call goes to
// /v3/api/session/list on the same host and port.
void TestRpcInstanceWeb::pathReplacesTheBasePath() {
    Server server;
    QVERIFY(server.start(Server::Http));
    server.setToken(QByteArray());
    QUrl base = server.url();
    base.setPath(QStringLiteral("/some/base/"));
    RpcInstanceWeb web(base, false, false, nullptr);
    RpcPromise<QList<Session>>* promise = web.sessionList();
    QUrl expected = server.url();
    expected.setPath(QStringLiteral("/v3/api/session/list"));
    QCOMPARE(promise->method, expected.toString());
    QVERIFY(settle(promise).succeeded);
    // The path the server saw matches the promise's method, so the method string is not only a
    // label.
    QCOMPARE(server.requests().constLast().path, QStringLiteral("/v3/api/session/list"));
}

// Checks that the token header goes with each call once a token is set, and that a logout neither
// clears the token nor opens the event stream.
void TestRpcInstanceWeb::tokenHeader() {
    Server server;
    QVERIFY(server.start(Server::Http));
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    // Without a token nothing is sent, and the server refuses.
    QCOMPARE(settle(web.userMe()).name, QStringLiteral("denied"));
    // The header must be absent, not merely empty, when no token has been set.
    QVERIFY(!server.requests(mePath).at(0).headers.contains("x-velnor-token"));

    web.setAuthToken(QString::fromUtf8(server.token()));
    QVERIFY(settle(web.userMe()).succeeded);
    QVERIFY(settle(web.bookmarkList()).succeeded);
    // Index 1 is the second me request, the first one sent after setAuthToken; the header lookup
    // here uses other letter case than the check above.
    QCOMPARE(server.requests(mePath).at(1).header("X-VELNOR-TOKEN"), server.token());
    QCOMPARE(server.requests().constLast().header("X-VELNOR-TOKEN"), server.token());
    // Setting the token opens no event stream; a logout leaves it in place.
    QVERIFY(settle(web.logout()).succeeded);
    QCOMPARE(web.authToken(), QString::fromUtf8(server.token()));
    QVERIFY(!web.events());
    QCOMPARE(server.requests(streamPath).size(), 0);
}

// A successful sign-in whose result has a string token stores that token and opens the event
// stream with it. A second sign-in replaces the stream, and a token of another type leaves both
// the token and the stream as they were.
void TestRpcInstanceWeb::signInStartsAndReplacesTheStream() {
    Server server;
    QVERIFY(server.start(Server::Http));
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    RpcPromise<QJsonObject>* promise = web.sshAuth(QJsonObject{{"stage", "start"}});
    QVERIFY(settle(promise).succeeded);
    QCOMPARE(promise->value.value("token").toString(), QString::fromUtf8(server.token()));
    QCOMPARE(web.authToken(), QString::fromUtf8(server.token()));
    QVERIFY(web.events());
    // openStreams counts the stream connections the server holds open right now, not the requests
    // made.
    QTRY_COMPARE_WITH_TIMEOUT(server.openStreams(), 1, wait);
    QCOMPARE(server.requests(streamPath).at(0).header("X-VELNOR-TOKEN"), server.token());

    QPointer<ServerSentEvents> first = web.events();
    // The sign-in is recognised by its path, so a plain postJson to the sign-in path replaces the
    // stream too.
    QVERIFY(settle(web.postJson(QJsonObject(), QStringLiteral("/v3/api/auth/ssh"))).succeeded);
    QVERIFY(web.events() && web.events() != first.data());
    // The old stream object is deleted, not just closed; the QPointer turns null.
    QVERIFY(first.isNull());
    QTRY_COMPARE_WITH_TIMEOUT(server.requests(streamPath).size(), 2, wait);
    // Two stream requests but one open stream: the old connection was closed when the new one
    // opened.
    QTRY_COMPARE_WITH_TIMEOUT(server.openStreams(), 1, wait);

    // A token of another type changes nothing.
    server.script("POST", QStringLiteral("/v3/api/auth/ssh"), Response::result(QJsonObject{{"token", 5}}));
    QPointer<ServerSentEvents> second = web.events();
    QVERIFY(settle(web.sshAuth(QJsonObject())).succeeded);
    QCOMPARE(web.events(), second.data());
    QCOMPARE(web.authToken(), QString::fromUtf8(server.token()));
}

// Checks how stream events become session signals: each accepted stream fetches the full list,
// "update" and "delete" events give one signal each, and other events or data that is not a JSON
// object are dropped.
void TestRpcInstanceWeb::sessionEvents() {
    Server server;
    QVERIFY(server.start(Server::Https));
    const QJsonObject s1{{"id", "s1"}, {"command", "xterm"}};
    server.setSessions(QJsonArray{s1});
    // true ignores certificate errors, so no certificate question is needed over HTTPS.
    RpcInstanceWeb web(server.url(), true, false, nullptr);
    QSignalSpy updated(&web, &RpcInstance::sessionUpdated);
    QSignalSpy deleted(&web, &RpcInstance::sessionDeleted);
    QSignalSpy listed(&web, &RpcInstance::sessionsUpdated);
    QVERIFY(settle(web.sshAuth(QJsonObject())).succeeded);

    // Each accepted stream response refreshes the whole list.
    QTRY_COMPARE_WITH_TIMEOUT(listed.size(), 1, wait);
    QCOMPARE(listed.at(0).at(0).value<SessionList>().value(0).id(), QStringLiteral("s1"));

    // The warning is expected as well as hidden: QTest fails the test if it is never printed.
    QTest::ignoreMessage(QtWarningMsg, "Session event whose data is not a JSON object dropped");
    // A raw frame with an array as its data triggers the warning above and gives no signal.
    server.pushToStreams("event: update\ndata: [1,2]\n\n");
    // An event type other than update or delete gives no signal at all.
    server.pushEvent(QStringLiteral("other"), QJsonObject{{"id", "x"}});
    server.pushEvent(QStringLiteral("update"), QJsonObject{{"id", "s2"}, {"command", "top"}});
    server.pushEvent(QStringLiteral("delete"), s1);
    // The test relies on events being handled in the order they arrive: once the delete, pushed
    // last, has been told, the earlier events are done. A single update then shows that neither
    // the array nor the "other" event was told as one.
    QTRY_COMPARE_WITH_TIMEOUT(deleted.size(), 1, wait);
    QCOMPARE(updated.size(), 1);
    QCOMPARE(updated.at(0).at(0).value<Session>().id(), QStringLiteral("s2"));
    QCOMPARE(updated.at(0).at(0).value<Session>().command(), QStringLiteral("top"));
    QCOMPARE(deleted.at(0).at(0).value<Session>().id(), QStringLiteral("s1"));

    // The stream ends; the reopened one refreshes the list again.
    server.setSessions(QJsonArray());
    // Ending the streams makes the instance reopen one, and the reopened stream fetches the list,
    // which is now empty.
    server.endStreams();
    QTRY_COMPARE_WITH_TIMEOUT(listed.size(), 2, wait);
    QVERIFY(listed.at(1).at(0).value<SessionList>().isEmpty());
}

// A stream that pushes the same sessions over and over: each pass of the event loop tells each
// session's latest state once, in the order the sessions came.
void TestRpcInstanceWeb::burstOfUpdatesIsMergedPerSession() {
    // 3000 rounds of three sessions give 9000 update events, plus one delete for b, all sent in
    // one push.
    Server server;
    QVERIFY(server.start(Server::Https));
    RpcInstanceWeb web(server.url(), true, false, nullptr);
    QVERIFY(settle(web.sshAuth(QJsonObject())).succeeded);
    QTRY_COMPARE_WITH_TIMEOUT(server.openStreams(), 1, wait);
    QList<Session> told;
    // Records every update in order, so the last state told for each session can be rebuilt below.
    connect(&web, &RpcInstance::sessionUpdated, this, [&](const Session& s) { told << s; });
    QSignalSpy deleted(&web, &RpcInstance::sessionDeleted);

    constexpr int rounds = 3000;
    QByteArray burst;
    for (int i = 0; i < rounds; ++i) {
        for (const char* id : {"a", "b", "c"}) {
            const QJsonObject session{{"id", id}, {"command", QString::number(i)}};
            burst += "event: update\ndata: " + QJsonDocument(session).toJson(QJsonDocument::Compact) + "\n\n";
        }
    }
    burst += "event: delete\ndata: {\"id\":\"b\"}\n\n";
    server.pushToStreams(burst);
    // The large push may take long to parse, hence the longer bound here.
    QTRY_COMPARE_WITH_TIMEOUT(deleted.size(), 1, 60000);
    // An update merged into a later pass of the event loop can be told after the delete, so the
    // test waits for the final command separately.
    QTRY_VERIFY_WITH_TIMEOUT(!told.isEmpty() && told.last().command() == QString::number(rounds - 1), wait);
    // Unmerged, the updates would number 9000; fewer than 3000 shows that they were merged.
    QVERIFY2(told.size() < rounds, qPrintable(QString::number(told.size())));
    QCOMPARE(deleted.at(0).at(0).value<Session>().id(), QStringLiteral("b"));
    // The last states told: a and c with the last command; b was deleted after its last update.
    QHash<QString, QString> last;
    for (const Session& s : told)
        last.insert(s.id(), s.command());
    QCOMPARE(last.value("a"), QString::number(rounds - 1));
    QCOMPARE(last.value("c"), QString::number(rounds - 1));
}

// A server (or proxy) that accepts the stream and closes it, again and again, while its session list
// answers slowly: each reopen asks for the list, but the requests do not pile up behind each other
// (in the manager they grew by hundreds a second). A reopen while a list request runs asks for one
// more afterwards, so the last reopen's list is not lost.
void TestRpcInstanceWeb::acceptThenCloseLeavesNothingBehind() {
    // Each stream request is accepted and closed at once, while each list answer comes 100 ms
    // late, so reopens can arrive while a list request still runs.
    Server server;
    QVERIFY(server.start(Server::Http));
    const QString listPath = QStringLiteral("/v3/api/session/list");
    server.route("GET", streamPath, [](const Request&) { return Response::stream({}, true); });
    server.route("POST", listPath,
                 [&server](const Request&) { return Response::result(server.sessions()).after(100); });
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    QVERIFY(settle(web.sshAuth(QJsonObject())).succeeded);
    QVERIFY(web.events());
    QSignalSpy listed(&web, &RpcInstance::sessionsUpdated);
    // No waiting between the reopens, so that many come quickly.
    QLoggingCategory::setFilterRules(QStringLiteral("velnor.rpc.critical=false"));
    // Zero delays let the instance reopen as fast as the server closes; the critical retry
    // messages of the rpc category are silenced meanwhile, and the rules are cleared afterwards.
    web.events()->setMinimumRetryDelay(0);
    web.events()->setLongRetryDelay(0);
    // Promises are children of the instance while they run, so counting those whose method ends in
    // the list path gives the list requests in flight.
    const auto listRequests = [&web] {
        int count = 0;
        for (RpcPromiseBase* promise : web.findChildren<RpcPromiseBase*>())
            count += promise->method.endsWith(QLatin1String("/v3/api/session/list")) ? 1 : 0;
        return count;
    };
    // Highest number of list requests seen in flight at once during the reopens.
    int most = 0;
    // The comma operator updates most on every poll, and the right-hand side decides when 100
    // stream requests have been made.
    QTRY_VERIFY_WITH_TIMEOUT((most = qMax(most, listRequests()), server.requests(streamPath).size() >= 100),
                             60000);
    QLoggingCategory::setFilterRules(QString());
    QVERIFY2(most <= 1, qPrintable(QStringLiteral("%1 list requests at once").arg(most)));

    // The stream stays up from now on; the list comes for its last reopen too, and nothing is left.
    server.route("GET", streamPath, [](const Request&) { return Response::stream(); });
    QTRY_COMPARE_WITH_TIMEOUT(server.openStreams(), 1, wait);
    // With the stream steady, the list requests drain to zero.
    QTRY_COMPARE_WITH_TIMEOUT(listRequests(), 0, wait);
    const QList<Request> requests = server.requests();
    int lastOpen = -1;
    int lastList = -1;
    // Finds the index of the last stream request and of the last list request among all requests
    // in arrival order.
    for (int i = 0; i < requests.size(); ++i) {
        if (requests.at(i).path == streamPath)
            lastOpen = i;
        else if (requests.at(i).path == listPath)
            lastList = i;
    }
    // A list request after the last stream opening shows that the list for that last reopen was
    // asked for and not lost.
    QVERIFY(lastList > lastOpen);
    QVERIFY(!listed.isEmpty());
}

// A server that sends one session event on each stream and closes it: the event does not count as
// a working stream, so after three quick reopens the long delay comes, and the list requests that
// each reopen makes stop with them.
void TestRpcInstanceWeb::oneEventThenCloseBacksOff() {
    // Each stream request gets one update event for s1, after which the stream is closed.
    Server server;
    QVERIFY(server.start(Server::Https));
    const QString listPath = QStringLiteral("/v3/api/session/list");
    server.route("GET", streamPath, [](const Request&) {
        return Response::stream({"event: update\ndata: {\"id\":\"s1\",\"command\":\"xterm\"}\n\n"}, true);
    });
    RpcInstanceWeb web(server.url(), true, false, nullptr);
    QSignalSpy updated(&web, &RpcInstance::sessionUpdated);
    QVERIFY(settle(web.sshAuth(QJsonObject())).succeeded);
    QVERIFY(web.events());
    // A 20 ms quick delay and an hour-long delay, so the switch to the long delay is easy to see
    // and the test ends before another reopen.
    web.events()->setMinimumRetryDelay(20);
    web.events()->setLongRetryDelay(3600 * 1000);
    // This critical message is expected once, when the quick retries run out; QTest fails the test
    // if it does not appear.
    QTest::ignoreMessage(QtCriticalMsg, "Failed to connect, retried 3 times");
    // The pending delay reaching the long value shows that the instance has backed off.
    QTRY_COMPARE_WITH_TIMEOUT(web.events()->pendingReopenDelay(), 3600 * 1000, wait);
    // Four stream requests in all: the first opening and three quick retries, matching retryCount.
    QCOMPARE(server.requests(streamPath).size(), 4);
    QCOMPARE(web.events()->retryCount(), 3);
    QVERIFY(!updated.isEmpty());
    QCOMPARE(updated.constLast().at(0).value<Session>().id(), QStringLiteral("s1"));
    // The reopens asked for the list, one request at a time; none is asked for while the stream waits.
    const auto listInFlight = [&web] {
        for (RpcPromiseBase* promise : web.findChildren<RpcPromiseBase*>()) {
            if (promise->method.endsWith(QLatin1String("/v3/api/session/list")))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!listInFlight(), wait);
    const int lists = server.requests(listPath).size();
    // At most one list request per stream opening, four in all, and at least one.
    QVERIFY2(lists >= 1 && lists <= 4, qPrintable(QString::number(lists)));
}

namespace {

// Fake certificate prompt for the instance. It counts the questions, records the host and the
// errors of the last one, optionally runs during inside the question, and returns answer.
struct Asker {
    int questions = 0;
    // What the next question returns; tests change it between calls to accept or refuse.
    bool answer = true;
    QString host;
    QList<QSslError> errors;
    // Runs inside the question before it answers; tests use it to delete the promise or the
    // instance, or to wait, while a question is open.
    std::function<void()> during;
    RpcInstanceWeb::CertificateQuestion question() {
        // The callback captures this, so the Asker must stay where it is while the instance may
        // still call it.
        return [this](const QUrl& url, const QList<QSslError>& e) {
            ++questions;
            host = url.host();
            errors = e;
            if (during)
                during();
            return answer;
        };
    }
};

} // namespace

// Accepting a certificate once pins that certificate, so later connections need no question. A
// different certificate is asked about again, and a refusal of it fails the request with "http".
void TestRpcInstanceWeb::certificateAcceptedOnce() {
    Server server;
    QVERIFY2(server.start(Server::Https), qPrintable(server.error()));
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    web.setAuthToken(QString::fromUtf8(server.token()));
    Asker asker;
    web.setCertificateQuestion(asker.question());

    QVERIFY(settle(web.userMe()).succeeded);
    QCOMPARE(asker.questions, 1);
    // The host asked about is the server's, taken from the request URL.
    QCOMPARE(asker.host, QStringLiteral("127.0.0.1"));
    QVERIFY(web.acceptsCertificateErrors(asker.errors));
    // Exactly one digest is pinned, the one for the certificate the user accepted.
    QCOMPARE(web.certificateTrust()->pinnedDigests(), QList<QByteArray>{server.certificate().digest()});

    // Later requests, also on new connections, are accepted without asking.
    server.dropConnections();
    QVERIFY(settle(web.sessionList()).succeeded);
    QCOMPARE(asker.questions, 1);

    // Only that certificate: the server showing another one is asked about again.
    const HttpsPeer::Certificate second = HttpsPeer::selfSignedCertificate(QStringLiteral("second"));
    QVERIFY2(!second.isNull(), qPrintable(second.error));
    server.setCertificate(second);
    server.dropConnections();
    asker.answer = false;
    // The refusal makes the request fail with "http".
    QCOMPARE(settle(web.sessionList()).name, QStringLiteral("http"));
    QCOMPARE(asker.questions, 2);
    // The errors of the second certificate are not accepted, while the first one's digest stays
    // pinned.
    QVERIFY(!web.acceptsCertificateErrors(asker.errors));

    // The viewer is told that a certificate was accepted, and takes the one the user accepted; the
    // connection still does not accept every certificate.
    ConnectInfo info;
    web.addViewerParameters(info);
    QCOMPARE(info.param(QStringLiteral("IgnoreSslErrors")), QVariant(true));
    QCOMPARE(info.param(QStringLiteral("AuthToken")).toString(), QString::fromUtf8(server.token()));
    // ignoreSslErrors reports the instance's own setting and stays false although a certificate
    // was accepted.
    QVERIFY(!web.ignoreSslErrors());
}

// A refusal is remembered for that certificate: later requests fail without asking and send
// nothing. A new certificate brings a new question.
void TestRpcInstanceWeb::refusedCertificateIsNotAskedAgain() {
    Server server;
    QVERIFY(server.start(Server::Https));
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    web.setAuthToken(QString::fromUtf8(server.token()));
    Asker asker;
    asker.answer = false;
    web.setCertificateQuestion(asker.question());
    const Outcome refused = settle(web.userMe());
    QCOMPARE(refused.name, QStringLiteral("http"));
    QVERIFY(!refused.message.isEmpty());
    QCOMPARE(asker.questions, 1);
    // No request was recorded, because the refused handshake came before any HTTP request was
    // sent.
    QCOMPARE(server.requests().size(), 0);
    // Nothing accepted: the viewer takes no certificate errors either.
    ConnectInfo info;
    web.addViewerParameters(info);
    QCOMPARE(info.param(QStringLiteral("IgnoreSslErrors")), QVariant(false));

    // The refused certificate is not asked about again, and nothing is sent with it.
    asker.answer = true;
    server.dropConnections();
    const Outcome again = settle(web.sessionList());
    QCOMPARE(again.name, QStringLiteral("http"));
    QVERIFY(!again.message.isEmpty());
    QCOMPARE(asker.questions, 1);
    // The server still saw nothing: the remembered refusal stops the request before it is sent,
    // even though asker.answer is now true.
    QCOMPARE(server.requests().size(), 0);

    // Another certificate is another question.
    const HttpsPeer::Certificate second = HttpsPeer::selfSignedCertificate(QStringLiteral("second"));
    QVERIFY2(!second.isNull(), qPrintable(second.error));
    server.setCertificate(second);
    server.dropConnections();
    QVERIFY(settle(web.userMe()).succeeded);
    QCOMPARE(asker.questions, 2);
    // Only the request over the newly accepted certificate reached the server.
    QCOMPARE(server.requests(mePath).size(), 1);
}

// Signed in with an accepted certificate, the server shows another one. Whether the user refused it
// at a request or was never asked about it, the sign-out at disposal asks nothing and is not sent
// (the token would go over a certificate nobody accepted); a log line says so, and the instance is
// still released.
void TestRpcInstanceWeb::signOutOnlyOverAnAcceptedCertificate_data() {
    // Selects whether the user refuses the new certificate at a request first, or is never asked
    // about it before disposal.
    QTest::addColumn<bool>("refusedAtARequest");
    QTest::newRow("refused at a request") << true;
    QTest::newRow("never asked about") << false;
}

void TestRpcInstanceWeb::signOutOnlyOverAnAcceptedCertificate() {
    QFETCH(bool, refusedAtARequest);
    Server server;
    QVERIFY(server.start(Server::Https));
    // The shared pointer owns the instance, and dispose is given that pointer.
    QSharedPointer<RpcInstance> owner(new RpcInstanceWeb(server.url(), false, false, nullptr));
    auto* web = qobject_cast<RpcInstanceWeb*>(owner.data());
    Asker asker;
    web->setCertificateQuestion(asker.question());
    // The sign-in asks once about the first certificate and accepts it, so the instance holds a
    // token and opens its stream.
    QVERIFY(settle(web->sshAuth(QJsonObject())).succeeded);
    QCOMPARE(asker.questions, 1);
    QTRY_COMPARE_WITH_TIMEOUT(server.openStreams(), 1, wait);

    const HttpsPeer::Certificate second = HttpsPeer::selfSignedCertificate(QStringLiteral("second"));
    QVERIFY2(!second.isNull(), qPrintable(second.error));
    server.setCertificate(second);
    server.dropConnections();
    // Expected number of questions so far, raised by one when the refusal row asks again.
    int questions = 1;
    if (refusedAtARequest) {
        asker.answer = false;
        QCOMPARE(settle(web->userMe()).name, QStringLiteral("http"));
        QCOMPARE(asker.questions, ++questions);
        asker.answer = true;
        // Even with answer now true, the refused certificate is not asked about again.
        QCOMPARE(settle(web->sessionList()).name, QStringLiteral("http"));
        QCOMPARE(asker.questions, questions);
    }
    // Requests recorded before disposal; disposal must add none.
    const int before = server.requests().size();

    // Whatever the user would answer now, nobody is asked.
    asker.answer = true;
    // Captures the lines of the rpc category, so the sign-out message can be counted.
    LogCapture log("velnor.rpc");
    QPointer<RpcInstance> instance = owner.data();
    owner->dispose(owner);
    owner.reset();
    // The instance is still released although the sign-out was never sent.
    QTRY_VERIFY_WITH_TIMEOUT(instance.isNull(), wait);
    QCOMPARE(RpcInstanceWeb::pendingDisposals(), 0);
    QCOMPARE(asker.questions, questions);
    QCOMPARE(server.requests().size(), before);
    QCOMPARE(server.requests(QStringLiteral("/v3/api/user/logout")).size(), 0);
    // Exactly one log line names the host the sign-out was not sent to.
    QCOMPARE(log.count(QStringLiteral("The sign-out was not sent to 127.0.0.1")), 1);
}

// An instance that ignores certificate errors never calls the question, and tells the viewer to
// ignore errors too.
void TestRpcInstanceWeb::ignoringInstanceNeverAsks() {
    Server server;
    QVERIFY(server.start(Server::Https));
    RpcInstanceWeb web(server.url(), true, false, nullptr);
    web.setAuthToken(QString::fromUtf8(server.token()));
    Asker asker;
    web.setCertificateQuestion(asker.question());
    QVERIFY(settle(web.userMe()).succeeded);
    QCOMPARE(asker.questions, 0);
    QVERIFY(web.ignoreSslErrors());
    ConnectInfo info;
    web.addViewerParameters(info);
    QCOMPARE(info.param(QStringLiteral("IgnoreSslErrors")), QVariant(true));
}

// The question may take long; the promise, and with it the reply, may go meanwhile.
void TestRpcInstanceWeb::replyGoneDuringTheQuestion() {
    // The question deletes the promise, and with it the reply, before it answers; the instance
    // must then carry on without touching either.
    Server server;
    QVERIFY(server.start(Server::Https));
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    web.setAuthToken(QString::fromUtf8(server.token()));
    Asker asker;
    QPointer<RpcPromise<QVariantMap>> promise;
    // Deleting through the QPointer's data is a no-op if the promise is already gone.
    asker.during = [&promise] { delete promise.data(); };
    web.setCertificateQuestion(asker.question());
    promise = web.userMe();
    QTRY_COMPARE_WITH_TIMEOUT(asker.questions, 1, wait);
    QVERIFY(promise.isNull());
    // Lets any late work of the instance run, so that a use of the deleted promise would show up
    // within this test.
    QTest::qWait(200);

    // The instance carries on.
    asker.during = nullptr;
    QVERIFY(settle(web.userMe()).succeeded);

    // The instance itself may go during the question.
    QPointer<RpcInstanceWeb> doomed = new RpcInstanceWeb(server.url(), false, false, nullptr);
    Asker second;
    second.during = [&doomed] { delete doomed.data(); };
    doomed->setCertificateQuestion(second.question());
    doomed->userMe();
    QTRY_COMPARE_WITH_TIMEOUT(second.questions, 1, wait);
    QVERIFY(doomed.isNull());
    // Gives any work left by the deleted instance time to run before the test ends.
    QTest::qWait(200);
}

// The event stream opened after sign-in follows the decision made at sign-in: an event arrives
// over it, and the count stays at one question.
void TestRpcInstanceWeb::streamFollowsTheCertificateDecision() {
    Server server;
    QVERIFY(server.start(Server::Https));
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    Asker asker;
    web.setCertificateQuestion(asker.question());
    QVERIFY(settle(web.sshAuth(QJsonObject())).succeeded);
    QSignalSpy updated(&web, &RpcInstance::sessionUpdated);
    QTRY_COMPARE_WITH_TIMEOUT(server.openStreams(), 1, wait);
    server.pushEvent(QStringLiteral("update"), QJsonObject{{"id", "s9"}});
    QTRY_COMPARE_WITH_TIMEOUT(updated.size(), 1, wait);
    QCOMPARE(asker.questions, 1);
}

// Only a redirect to the same server is followed; a redirect to another server fails, and that
// server receives nothing, whether or not a token is set.
void TestRpcInstanceWeb::redirects_data() {
    QTest::addColumn<bool>("sameServer");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<bool>("followed");
    QTest::newRow("same server, with token") << true << true << true;
    QTest::newRow("other server, with token") << false << true << false;
    QTest::newRow("other server, without token") << false << false << false;
}

void TestRpcInstanceWeb::redirects() {
    QFETCH(bool, sameServer);
    QFETCH(bool, withToken);
    QFETCH(bool, followed);
    Server origin, elsewhere;
    QVERIFY(origin.start(Server::Http));
    QVERIFY(elsewhere.start(Server::Http));
    // The other server takes requests without the token, so anything that reached it would succeed
    // and be recorded.
    elsewhere.setToken(QByteArray());
    if (!withToken)
        origin.setToken(QByteArray());
    QUrl target = sameServer ? origin.url() : elsewhere.url();
    target.setPath(mePath);
    // A 307 keeps the method and body, so a followed redirect resends the same POST.
    origin.script("POST", mePath, Response::redirect(target, 307));
    RpcInstanceWeb web(origin.url(), false, false, nullptr);
    if (withToken)
        web.setAuthToken(QString::fromUtf8(origin.token()));
    const Outcome outcome = settle(web.userMe());
    Server& reached = sameServer ? origin : elsewhere;
    if (followed) {
        QVERIFY2(outcome.succeeded, qPrintable(outcome.name + outcome.message));
        // On the same server the original and the redirected request are both recorded, hence two.
        QCOMPARE(reached.requests(mePath).size(), sameServer ? 2 : 1);
        // The redirected request carries the token when one was set, and no token otherwise.
        QCOMPARE(reached.requests(mePath).constLast().header("X-VELNOR-TOKEN"),
                 withToken ? origin.token() : QByteArray());
    } else {
        QCOMPARE(outcome.name, QStringLiteral("http"));
        // The failure message names the redirect target, so the user can see where it pointed.
        QVERIFY(outcome.message.contains(target.toString()));
        QCOMPARE(elsewhere.requests().size(), 0);
    }
}

// Before there is a token, the sign-in's password is what a redirect could carry away.
void TestRpcInstanceWeb::signInStaysWithItsServer_data() {
    // Rows cover the redirect statuses and a target on another HTTPS server, a drop to plain HTTP,
    // and a path within the same server.
    QTest::addColumn<bool>("sameServer");
    QTest::addColumn<bool>("plainTarget");
    QTest::addColumn<int>("status");
    QTest::newRow("307 to another https server") << false << false << 307;
    QTest::newRow("308 to another https server") << false << false << 308;
    QTest::newRow("302 to another https server") << false << false << 302;
    QTest::newRow("307 down to http") << false << true << 307;
    QTest::newRow("307 within the server") << true << false << 307;
}

void TestRpcInstanceWeb::signInStaysWithItsServer() {
    QFETCH(bool, sameServer);
    QFETCH(bool, plainTarget);
    QFETCH(int, status);
    const QString authPath = QStringLiteral("/v3/api/auth/ssh");
    Server origin, elsewhere;
    QVERIFY(origin.start(Server::Https));
    QVERIFY(elsewhere.start(plainTarget ? Server::Http : Server::Https));
    QUrl target = sameServer ? origin.url() : elsewhere.url();
    // Within the same server the target gets a trailing slash, a path distinct from the scripted
    // sign-in path, so the redirected request is answered and not redirected again.
    target.setPath(sameServer ? QStringLiteral("/v3/api/auth/ssh/") : authPath);
    origin.script("POST", authPath, Response::redirect(target, status));
    elsewhere.route(
        "POST", authPath, [](const Request&) { return Response::result(QJsonObject()); }, false);
    origin.route(
        "POST", target.path(), [](const Request&) { return Response::result(QJsonObject()); }, false);
    RpcInstanceWeb web(origin.url(), false, false, nullptr);
    // Any certificate is accepted, so only the redirect handling decides whether the body is sent
    // on.
    web.setCertificateQuestion([](const QUrl&, const QList<QSslError>&) { return true; });
    const QJsonObject body{{"authtoken", "auth-1"}, {"password", "MyS3cretPassw0rd"}};
    // Two attempts, with the redirect scripted again after each, show that the refusal is not a
    // one-off and that a same-server redirect keeps working.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Outcome outcome = settle(web.sshAuth(body));
        if (sameServer) {
            QVERIFY2(outcome.succeeded, qPrintable(outcome.name + outcome.message));
            // The redirected request on the same server carries the body unchanged, password
            // included.
            QCOMPARE(origin.requests(target.path()).constLast().json(), body);
        } else {
            QCOMPARE(outcome.name, QStringLiteral("http"));
            QVERIFY2(outcome.message.contains(target.toString()), qPrintable(outcome.message));
        }
        origin.script("POST", authPath, Response::redirect(target, status));
    }
    // Across all rows and both attempts, the other server received nothing, so the password never
    // left its server.
    QCOMPARE(elsewhere.requests().size(), 0);
}

void TestRpcInstanceWeb::disposal_data() {
    // Whatever the logout does (succeed, fail, never answer), disposal must finish.
    QTest::addColumn<Response>("logout");
    QTest::newRow("logout succeeds") << Response::result(true);
    QTest::newRow("logout fails") << Response::withStatus(500);
    QTest::newRow("logout never answers") << Response::silent();
}

void TestRpcInstanceWeb::disposal() {
    QFETCH(Response, logout);
    Server server;
    QVERIFY(server.start(Server::Http));
    server.script("POST", QStringLiteral("/v3/api/user/logout"), logout);
    // The logout timeout is static; 500 ms keeps the row where the logout never answers short, and
    // the default is set back at the end.
    RpcInstanceWeb::setLogoutTimeout(500);
    QSharedPointer<RpcInstance> owner(new RpcInstanceWeb(server.url(), false, false, nullptr));
    // Signing in gives a token and a stream, so disposal has a sign-out to send.
    QVERIFY(settle(qobject_cast<RpcInstanceWeb*>(owner.data())->sshAuth(QJsonObject())).succeeded);
    QTRY_COMPARE_WITH_TIMEOUT(server.openStreams(), 1, wait);
    QPointer<RpcInstance> instance = owner.data();
    owner->dispose(owner);
    owner.reset();
    // Right after dispose and the owner's reset, one disposal is pending, and the instance stays
    // alive while its sign-out runs.
    QCOMPARE(RpcInstanceWeb::pendingDisposals(), 1);
    QuitCheck window;
    // Registering the window returns the pending count; registering it twice still gives one
    // logout call.
    QCOMPARE(RpcInstanceWeb::pendingDisposals(&window), 1);
    QCOMPARE(RpcInstanceWeb::pendingDisposals(&window), 1);
    QVERIFY(instance);
    // The event stream ends with the disposal, not with the logout.
    QTRY_COMPARE_WITH_TIMEOUT(server.openStreams(), 0, wait);

    QTRY_VERIFY_WITH_TIMEOUT(instance.isNull(), wait);
    QCOMPARE(RpcInstanceWeb::pendingDisposals(), 0);
    // The window was told once, after the count had reached zero.
    QCOMPARE(window.calls, 1);
    QCOMPARE(window.pendingWhenCalled, 0);
    // One sign-out was sent, carrying the token.
    QCOMPARE(server.requests(QStringLiteral("/v3/api/user/logout")).size(), 1);
    QCOMPARE(server.requests(QStringLiteral("/v3/api/user/logout")).at(0).header("X-VELNOR-TOKEN"),
             server.token());
    RpcInstanceWeb::setLogoutTimeout(RpcInstanceWeb::defaultLogoutTimeout);
}

// An instance that never signed in (here: its sign-in failed) has nothing to sign out of.
void TestRpcInstanceWeb::disposalWithoutSignInSendsNothing() {
    Server server;
    QVERIFY(server.start(Server::Http));
    server.script("POST", QStringLiteral("/v3/api/auth/ssh"), Response::error("denied", "wrong password"));
    // The scripted denial makes the sign-in fail, so the instance never gets a token.
    QSharedPointer<RpcInstance> owner(new RpcInstanceWeb(server.url(), false, false, nullptr));
    QCOMPARE(settle(qobject_cast<RpcInstanceWeb*>(owner.data())->sshAuth(QJsonObject())).name,
             QStringLiteral("denied"));
    const int before = server.requests().size();
    QPointer<RpcInstance> instance = owner.data();
    owner->dispose(owner);
    // With nothing to sign out of, dispose leaves no pending disposal.
    QCOMPARE(RpcInstanceWeb::pendingDisposals(), 0);
    owner.reset();
    // The instance is gone as soon as the owner is reset, without waiting for the event loop.
    QVERIFY(instance.isNull());
    // Waits so that a late request would still be recorded before the count is compared.
    QTest::qWait(200);
    QCOMPARE(server.requests().size(), before);
}

// Sets the bound of the requests (VELNOR_REQUEST_TIMEOUT_MS) while it exists.
class RequestBound {
public:
    explicit RequestBound(int ms) { qputenv("VELNOR_REQUEST_TIMEOUT_MS", QByteArray::number(ms)); }
    ~RequestBound() { qunsetenv("VELNOR_REQUEST_TIMEOUT_MS"); }
    RequestBound(const RequestBound&) = delete;
    RequestBound& operator=(const RequestBound&) = delete;
};

// The bound is read as a decimal number of milliseconds above zero; anything else leaves the default,
// and a bound above a day is cut to a day.
void TestRpcInstanceWeb::requestBoundFromTheEnvironment_data() {
    // Examples: "010" gives 10, since leading zeros do not mean octal; "99999999999" is above a
    // day and gives 86400000; a sign, a unit, a space, a hex prefix, zero or an empty value give
    // the default.
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("bound");
    const int fallback = RpcInstanceWeb::defaultRequestTimeout;
    QTest::newRow("decimal") << QByteArray("2000") << 2000;
    QTest::newRow("leading zero is not octal") << QByteArray("010") << 10;
    QTest::newRow("hexadecimal") << QByteArray("0x7d0") << fallback;
    QTest::newRow("sign") << QByteArray("+2000") << fallback;
    QTest::newRow("negative") << QByteArray("-5") << fallback;
    QTest::newRow("zero") << QByteArray("0") << fallback;
    QTest::newRow("unit") << QByteArray("2000ms") << fallback;
    QTest::newRow("space") << QByteArray(" 2000") << fallback;
    QTest::newRow("empty") << QByteArray() << fallback;
    QTest::newRow("above a day") << QByteArray("99999999999") << 24 * 3600 * 1000;
}

void TestRpcInstanceWeb::requestBoundFromTheEnvironment() {
    QFETCH(QByteArray, value);
    QFETCH(int, bound);
    qputenv("VELNOR_REQUEST_TIMEOUT_MS", value);
    // The bound is read when requestTimeout is called, so setting the variable just before the
    // call is enough.
    const int read = RpcInstanceWeb::requestTimeout();
    // Unset before the comparison, because a failing QCOMPARE returns and would leave the variable
    // set for later tests.
    qunsetenv("VELNOR_REQUEST_TIMEOUT_MS");
    QCOMPARE(read, bound);
}

namespace {

// The operations of the tables below, by name.
RpcPromiseBase* runOperation(RpcInstanceWeb& web, const QString& name) {
    // Shared by both command runs; the second argument of exec selects the background form.
    const QJsonObject command{{"id", "s1"}, {"command", "sleep 65"}, {"env", QJsonObject()}};
    if (name == QLatin1String("me"))
        return web.userMe();
    if (name == QLatin1String("screenshot"))
        return web.screenshot(QStringLiteral("s1"), 10, 10);
    if (name == QLatin1String("sign-in configuration"))
        return web.sshAuthConfig();
    if (name == QLatin1String("sign-in step"))
        return web.sshAuth(QJsonObject{{"stage", "password"}});
    if (name == QLatin1String("command run"))
        return web.exec(command, false);
    if (name == QLatin1String("command run in the background"))
        return web.exec(command, true);
    if (name == QLatin1String("session start"))
        return web.startSession(QJsonObject{{"command", "xterm"}});
    if (name == QLatin1String("session start, sign-in stage"))
        return web.startSessionRaw(QJsonObject{{"command", "xterm"}, {"stage", "password"}});
    if (name == QLatin1String("connect"))
        return web.connectSession(QStringLiteral("s1"));
    if (name == QLatin1String("shared session connect"))
        return web.connectShare(QStringLiteral("s1"));
    if (name == QLatin1String("shared session connect by id"))
        return web.connectShareById(QStringLiteral("s1"));
    if (name == QLatin1String("guest connect"))
        return web.connectShareNoLogin(QStringLiteral("s1"), QStringLiteral("k1"));
    if (name == QLatin1String("bookmark connect"))
        return web.connectShortcut(QStringLiteral("b1"));
    return nullptr;
}

} // namespace

// A server that accepts the connection and then keeps the request without answering it in full
// fails the operation once the bound has passed, saying so: silent before the TLS handshake, after
// the request, or trickling its answer a byte at a time. An operation that waits for the server's
// work is bounded too until its request has reached the server.
void TestRpcInstanceWeb::silentServer_data() {
    // Each row gives how the server stays silent, the operation, and the expected failure name and
    // message. "handshake" means a listener that never speaks TLS, "request" a request that is
    // never answered, and "trickle" an answer sent a byte at a time.
    QTest::addColumn<QString>("silence");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    // A server that sent nothing and one that began but did not finish get different messages.
    const QString silent = QStringLiteral("The server did not answer within 2 seconds.");
    const QString trickled = QStringLiteral("The server did not finish its answer within 2 seconds.");
    QTest::newRow("no answer to the request") << "request"
                                              << "me"
                                              << "http" << silent;
    QTest::newRow("no TLS handshake") << "handshake"
                                      << "me"
                                      << "http" << silent;
    // A screenshot fails with the HTTP status as its name: none, or the one the answer began with.
    QTest::newRow("no answer to the screenshot") << "request"
                                                 << "screenshot"
                                                 << "0" << silent;
    QTest::newRow("trickled answer to the sign-in") << "trickle"
                                                    << "sign-in configuration"
                                                    << "http" << trickled;
    QTest::newRow("trickled screenshot") << "trickle"
                                         << "screenshot"
                                         << "200" << trickled;
    QTest::newRow("no TLS handshake for a command run") << "handshake"
                                                        << "command run"
                                                        << "http" << silent;
}

void TestRpcInstanceWeb::silentServer() {
    QFETCH(QString, silence);
    QFETCH(QString, operation);
    QFETCH(QString, name);
    QFETCH(QString, message);
    // A 2000 ms bound for the instance's requests, so every row fails within seconds.
    const RequestBound bound(2000);
    Server server;
    QVERIFY(server.start(Server::Http));
    // Plain TCP listener that never speaks TLS, used as the "handshake" target.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // At one byte every half second, the answer would take a minute.
    const Response answer =
        silence == QLatin1String("trickle")
            ? Response::result(QJsonObject{{"text", QString(120, QLatin1Char('x'))}}).trickled(500)
            : Response::silent();
    // Both the user call and the sign-in configuration get the same silent or trickled answer.
    for (const char* path : {"/v3/api/user/me", "/v3/api/auth/ssh/config"})
        server.script("POST", QLatin1String(path), answer);
    // Screenshots are GET requests, so they need a route of their own.
    server.route("GET", QStringLiteral("/session/screenshot/"), [answer](const Request&) { return answer; });
    const QUrl base = silence == QLatin1String("handshake")
                          ? QUrl(QStringLiteral("https://127.0.0.1:%1").arg(listener.serverPort()))
                          : server.url();
    // For the handshake rows the instance talks HTTPS to the bare listener, so the TLS handshake
    // never completes.
    RpcInstanceWeb web(base, false, false, nullptr);
    web.setAuthToken(QString::fromUtf8(server.token()));
    RpcPromiseBase* promise = runOperation(web, operation);
    QVERIFY(promise);
    const Outcome outcome = settle(promise);
    QVERIFY(!outcome.succeeded);
    QCOMPARE(outcome.name, name);
    QCOMPARE(outcome.message, message);
    // The bound's failure is logged in the same form as any other failed request.
    QCOMPARE(web.log().constLast(),
             QStringLiteral("Request to \"%1\" failed: %2").arg(promise->method, outcome.message));
    // A pending connection shows that the connection itself was made and only the handshake
    // stalled.
    if (silence == QLatin1String("handshake"))
        QVERIFY(listener.hasPendingConnections());
    else
        QCOMPARE(server.requests().size(), 1);
}

// An operation whose work runs on the server while the user waits (a command run in the foreground,
// a session start, a connect) is not failed while the server may still be working: answered after
// the bound, it succeeds. The quick ones fail.
void TestRpcInstanceWeb::serverWorkOutlastsTheRequestBound_data() {
    // Each row names an operation, its path, the result the server sends late, and whether the
    // operation waits for the server's work beyond the bound.
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonValue>("result");
    QTest::addColumn<bool>("waits");
    const QJsonObject connect = HttpsPeer::connectReply(QStringLiteral("s1"));
    QTest::newRow("command run") << "command run"
                                 << "/v3/api/session/exec"
                                 << QJsonValue(QJsonObject{{"code", 0}, {"output", QJsonArray()}}) << true;
    QTest::newRow("session start") << "session start"
                                   << "/v3/api/session/start"
                                   << QJsonValue(
                                          QJsonObject{{"stage", "schedule"}, {"scheduleResult", "Scheduled"}})
                                   << true;
    QTest::newRow("session start, sign-in stage")
        << "session start, sign-in stage"
        << "/v3/api/session/start" << QJsonValue(QJsonObject{{"stage", "success"}}) << true;
    QTest::newRow("connect") << "connect"
                             << "/v3/api/session/connect" << QJsonValue(connect) << true;
    QTest::newRow("shared session connect") << "shared session connect"
                                            << "/v3/api/share/connect" << QJsonValue(connect) << true;
    QTest::newRow("shared session connect by id") << "shared session connect by id"
                                                  << "/v3/api/share/connect" << QJsonValue(connect) << true;
    QTest::newRow("guest connect") << "guest connect"
                                   << "/v3/api/nologin/share/connect" << QJsonValue(connect) << true;
    QTest::newRow("bookmark connect") << "bookmark connect"
                                      << "/v3/api/bookmark/shortcut" << QJsonValue(connect) << true;
    // The background run and the sign-in step are quick operations, so the late answer fails them.
    QTest::newRow("command run in the background")
        << "command run in the background"
        << "/v3/api/session/exec-bg" << QJsonValue(QJsonObject{{"pid", 42}}) << false;
    QTest::newRow("sign-in step") << "sign-in step"
                                  << "/v3/api/auth/ssh" << QJsonValue(QJsonObject{{"stage", "done"}})
                                  << false;
}

void TestRpcInstanceWeb::serverWorkOutlastsTheRequestBound() {
    QFETCH(QString, operation);
    QFETCH(QString, path);
    QFETCH(QJsonValue, result);
    QFETCH(bool, waits);
    const RequestBound bound(2000);
    Server server;
    QVERIFY(server.start(Server::Http));
    // The answer comes after 3500 ms, past the 2000 ms bound.
    server.script("POST", path, Response::result(result).after(3500));
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    web.setAuthToken(QString::fromUtf8(server.token()));
    RpcPromiseBase* promise = runOperation(web, operation);
    QVERIFY(promise);
    const Outcome outcome = settle(promise);
    // One request either way: a waiting operation is not resent, and a quick one is not retried
    // after it fails.
    QCOMPARE(server.requests(path).size(), 1);
    if (waits) {
        QVERIFY2(outcome.succeeded, qPrintable(outcome.name + QLatin1Char(' ') + outcome.message));
    } else {
        QCOMPARE(outcome.name, QStringLiteral("http"));
        // The message uses the bound from the environment, in seconds.
        QCOMPARE(outcome.message, QStringLiteral("The server did not answer within 2 seconds."));
    }
}

// A session start still waiting for the server when its instance goes (its page was closed): the
// promise, which the page holds without a parent, goes later without harm and without a signal.
void TestRpcInstanceWeb::serverWorkOutlivesItsInstance() {
    const QString startPath = QStringLiteral("/v3/api/session/start");
    Server server;
    QVERIFY(server.start(Server::Https));
    server.script("POST", startPath, Response::silent());
    // Created on the heap, so it can be deleted in the middle of the test while the promise lives
    // on.
    QPointer<RpcInstanceWeb> web = new RpcInstanceWeb(server.url(), true, false, nullptr);
    web->setAuthToken(QString::fromUtf8(server.token()));
    QScopedPointer<RpcPromise<ConnectInfo>> promise(web->startSession(QJsonObject{{"command", "xterm"}}));
    // Promises are children of the instance, as the findChildren counts in other tests show;
    // without a parent this one survives the instance's deletion.
    promise->setParent(nullptr);
    QSignalSpy succeeded(promise.data(), &RpcPromiseBase::succeeded);
    QSignalSpy failed(promise.data(), &RpcPromiseBase::failed);
    // Waits until the request has reached the server, so the operation really is waiting for the
    // server's work.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests(startPath).size(), 1, wait);
    delete web.data();
    // The network manager goes from the event loop.
    QTest::qWait(200);
    // Dropping the connection after the instance is gone must not reach the promise.
    server.dropConnections();
    QTest::qWait(200);
    promise.reset();
    // The promise was deleted without emitting either signal.
    QCOMPARE(succeeded.size() + failed.size(), 0);
}

// More long waits than Qt keeps connections to one server (six), all held by the server: every one
// of them reaches the server, and the quick requests and the sign-out that follow are sent and
// answered, not queued behind them until their bound ends them unsent. A certificate the user
// accepted holds for all of them without a second question.
void TestRpcInstanceWeb::longWaitsLeaveRoomForQuickRequests_data() {
    // Each row holds more waiting operations than the six connections Qt keeps to one server,
    // either eight of one kind or a mix of twelve; the HTTPS rows also check that the certificate
    // is asked about only once.
    QTest::addColumn<QStringList>("waits");
    QTest::addColumn<bool>("https");
    const QString start = QStringLiteral("session start");
    const QString run = QStringLiteral("command run");
    const QString connect = QStringLiteral("connect");
    // Builds a list of eight copies of the given operation.
    const auto eight = [](const QString& operation) { return QStringList(QVector<QString>(8, operation).toList()); };
    QTest::newRow("session starts, certificate accepted by hand") << eight(start) << true;
    QTest::newRow("command runs") << eight(run) << false;
    QTest::newRow("connects, certificate accepted by hand") << eight(connect) << true;
    QTest::newRow("starts, runs and connects")
        << QStringList{start, run, connect, start, run, connect, start, run, connect, start, run, connect}
        << false;
}

void TestRpcInstanceWeb::longWaitsLeaveRoomForQuickRequests() {
    QFETCH(QStringList, waits);
    QFETCH(bool, https);
    // A 5000 ms bound: a quick request stuck in a queue behind the held ones would fail at it.
    const RequestBound bound(5000);
    const QStringList heldPaths{QStringLiteral("/v3/api/session/start"), QStringLiteral("/v3/api/session/exec"),
                                QStringLiteral("/v3/api/session/connect")};
    Server server;
    QVERIFY2(server.start(https ? Server::Https : Server::Http), qPrintable(server.error()));
    // Every waiting operation's request is held by the server without an answer.
    for (const QString& path : heldPaths)
        server.route("POST", path, [](const Request&) { return Response::silent(); });
    const auto heldRequests = [&server, &heldPaths] {
        int n = 0;
        for (const QString& path : heldPaths)
            n += server.requests(path).size();
        return n;
    };
    QSharedPointer<RpcInstance> owner(new RpcInstanceWeb(server.url(), false, false, nullptr));
    auto* web = qobject_cast<RpcInstanceWeb*>(owner.data());
    web->setAuthToken(QString::fromUtf8(server.token()));
    Asker asker;
    web->setCertificateQuestion(asker.question());
    // Over HTTPS the first request asks once and accepts; over HTTP nobody is asked.
    const int questions = https ? 1 : 0;
    // A cookie the server set goes with every later request, whichever connection carries it.
    server.script("POST", mePath,
                  Response::result(QJsonObject{{"name", "tester"}}).header("Set-Cookie", "sid=c1; Path=/"));
    QVERIFY(settle(web->userMe()).succeeded);
    QCOMPARE(asker.questions, questions);

    QList<QPointer<RpcPromiseBase>> held;
    for (const QString& operation : waits) {
        held.append(runOperation(*web, operation));
        QVERIFY(held.constLast());
    }
    // Waits until at least six held requests, a full set of connections, have reached the server.
    QTRY_VERIFY_WITH_TIMEOUT(heldRequests() >= 6, 30000);

    // Each quick call must succeed and add exactly one request at its path. A failing QVERIFY
    // inside the lambda returns only from the lambda, so the test checks currentTestFailed
    // afterwards.
    const auto quick = [&](RpcPromiseBase* promise, const QString& path) {
        const int before = server.requests(path).size();
        const Outcome outcome = settle(promise);
        QVERIFY2(outcome.succeeded, qPrintable(path + QLatin1String(": ") + outcome.message));
        QCOMPARE(server.requests(path).size(), before + 1);
    };
    quick(web->sessionList(), QStringLiteral("/v3/api/session/list"));
    quick(web->screenshot(QStringLiteral("s1"), 10, 10), QStringLiteral("/session/screenshot/s1"));
    quick(web->bookmarkList(), QStringLiteral("/v3/api/bookmark/list"));
    quick(web->userMe(), mePath);
    if (QTest::currentTestFailed())
        return;

    // The waits are all with the server, and none has been given up.
    QTRY_COMPARE_WITH_TIMEOUT(heldRequests(), waits.size(), 30000);
    for (const QPointer<RpcPromiseBase>& promise : held) {
        QVERIFY(promise);
        // None of them was given up, although the 5000 ms bound has passed, since their requests
        // had reached the server.
        QVERIFY(promise->pending && !promise->isSettled());
    }
    QCOMPARE(asker.questions, questions);
    // Each held request carried the cookie from the first answer, whichever connection carried it.
    for (const QString& path : heldPaths)
        for (const Request& request : server.requests(path))
            QCOMPARE(request.header("Cookie"), QByteArray("sid=c1"));

    // The sign-out reaches the server with the token; the instance is then released.
    const QString logoutPath = QStringLiteral("/v3/api/user/logout");
    QPointer<RpcInstance> instance = owner.data();
    owner->dispose(owner);
    owner.reset();
    // Disposal may take a while with the held requests open, hence the longer bound.
    QTRY_VERIFY_WITH_TIMEOUT(instance.isNull(), 30000);
    const QList<Request> logouts = server.requests(logoutPath);
    QCOMPARE(logouts.size(), 1);
    // The sign-out carries both the token and the cookie.
    QCOMPARE(logouts.constFirst().header("X-VELNOR-TOKEN"), server.token());
    QCOMPARE(logouts.constFirst().header("Cookie"), QByteArray("sid=c1"));
    // No request, the sign-out included, asked about the certificate a second time.
    QCOMPARE(asker.questions, questions);
}

// The event stream is not one of the bounded requests: it stays open however long it is quiet.
void TestRpcInstanceWeb::streamOutlastsTheRequestBound() {
    const RequestBound bound(1000);
    Server server;
    QVERIFY(server.start(Server::Http));
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    QVERIFY(settle(web.sshAuth(QJsonObject())).succeeded);
    QTRY_COMPARE_WITH_TIMEOUT(server.openStreams(), 1, wait);
    QSignalSpy updated(&web, &RpcInstance::sessionUpdated);
    // Three times the 1000 ms bound with no traffic on the stream.
    QTest::qWait(3000);
    // The stream is still open after the quiet period.
    QCOMPARE(server.openStreams(), 1);
    server.pushEvent(QStringLiteral("update"), QJsonObject{{"id", "s9"}});
    QTRY_COMPARE_WITH_TIMEOUT(updated.size(), 1, wait);
    // One stream request in all: the stream was neither closed nor reopened.
    QCOMPARE(server.requests(streamPath).size(), 1);
}

// A certificate question that the user answers after the bound has passed: the time the question was
// open does not count against the request, which goes on with the answer; the bound still holds for
// the rest of the request. The answer counts for the next request too.
void TestRpcInstanceWeb::certificateQuestionOutlastsTheRequestBound_data() {
    // Selects whether the server answers the request after the question or keeps silent.
    QTest::addColumn<bool>("answered");
    QTest::newRow("the server answers") << true;
    QTest::newRow("the server keeps silent") << false;
}

void TestRpcInstanceWeb::certificateQuestionOutlastsTheRequestBound() {
    QFETCH(bool, answered);
    const RequestBound bound(1000);
    Server server;
    QVERIFY(server.start(Server::Https));
    if (!answered)
        server.script("POST", mePath, Response::silent());
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    web.setAuthToken(QString::fromUtf8(server.token()));
    Asker asker;
    // The question takes 2500 ms, well past the 1000 ms bound, before it accepts.
    asker.during = [] { QTest::qWait(2500); };
    web.setCertificateQuestion(asker.question());
    const Outcome first = settle(web.userMe());
    QCOMPARE(asker.questions, 1);
    if (answered) {
        QVERIFY2(first.succeeded, qPrintable(first.name + QLatin1Char(' ') + first.message));
    } else {
        QCOMPARE(first.name, QStringLiteral("http"));
        // The bound counted only after the question: the silent server fails the request with this
        // message, with the singular "second" for a bound of 1 second.
        QCOMPARE(first.message, QStringLiteral("The server did not answer within 1 second."));
    }
    // In both rows the request was sent once, after the question was answered.
    QCOMPARE(server.requests(mePath).size(), 1);
    // The acceptance holds even when the request it was asked for failed.
    QVERIFY(web.acceptsCertificateErrors(asker.errors));
    asker.during = nullptr;
    QVERIFY(settle(web.userMe()).succeeded);
    // The second request needs no question.
    QCOMPARE(asker.questions, 1);
}

// Secrets in requests, in replies and in a guest connect's sharing key must not reach the rpc
// category's log, while other fields do.
void TestRpcInstanceWeb::secretsStayOutOfDebugOutput() {
    Server server;
    QVERIFY(server.start(Server::Http));
    server.script("POST", QStringLiteral("/v3/api/auth/ssh"),
                  Response::result(QJsonObject{{"token", "reply-secret-1"}, {"stage", "done"}}));
    server.script("POST", QStringLiteral("/v3/api/session/connect"),
                  Response::result(QJsonObject{{"id", "s1"}, {"password", "session-secret-2"}}));
    server.setToken(QByteArray());
    // The server is given the same sharing key that the guest connect sends, so that call
    // succeeds.
    server.setSharingKey(QStringLiteral("share-secret-5"));
    LogCapture log("velnor.rpc");
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    QVERIFY(settle(web.sshAuth(QJsonObject{{"password", "sent-secret-3"}, {"signature", "sent-secret-4"}}))
                .succeeded);
    QVERIFY(settle(web.connectSession(QStringLiteral("s1"))).succeeded);
    QVERIFY(
        settle(web.connectShareNoLogin(QStringLiteral("s1"), QStringLiteral("share-secret-5"))).succeeded);
    const QString all = log.lines().join(QLatin1Char('\n'));
    // The path must appear, to show that debug output was on; otherwise the absence of the secrets
    // would prove nothing.
    QVERIFY2(all.contains(QStringLiteral("/v3/api/auth/ssh")), "debug output is on");
    // A field that is not a secret is logged with its value.
    QVERIFY(all.contains(QStringLiteral("\"stage\":\"done\"")));
    // None of these strings may appear anywhere in the captured lines.
    for (const char* secret : {"reply-secret-1", "session-secret-2", "sent-secret-3", "sent-secret-4",
                               "share-secret-5", "token-of-the-test-server"})
        QVERIFY2(!all.contains(QLatin1String(secret)), secret);
}

// Each key that carries a secret in the sign-in's requests (authtoken, password, answer, publicKey,
// signature) or in its replies (authtoken, signData, token), logged as the user would see it with
// debug output on.
void TestRpcInstanceWeb::signInSecretsStayOutOfDebugOutput_data() {
    // One row per key; the same key carries a secret in the request sent and in the reply
    // received.
    QTest::addColumn<QString>("key");
    for (const char* key : {"authtoken", "password", "answer", "publicKey", "signature", "signData", "token"})
        QTest::newRow(key) << QString::fromLatin1(key);
}

void TestRpcInstanceWeb::signInSecretsStayOutOfDebugOutput() {
    QFETCH(QString, key);
    Server server;
    QVERIFY(server.start(Server::Http));
    server.setToken(QByteArray());
    server.script("POST", QStringLiteral("/v3/api/auth/ssh"),
                  Response::result(QJsonObject{{key, "MyS3cretReply"}, {"stage", "sign"}}));
    LogCapture log("velnor.rpc");
    RpcInstanceWeb web(server.url(), false, false, nullptr);
    QVERIFY(settle(web.sshAuth(QJsonObject{{key, "MyS3cretPassw0rd"}, {"stage", "keyboard-interactive"}}))
                .succeeded);
    const QString all = log.lines().join(QLatin1Char('\n'));
    // The key is logged, so the entry is there, but its value is not.
    QVERIFY2(all.contains(QStringLiteral("\"%1\":").arg(key)), qPrintable(all));
    QVERIFY2(all.contains(QStringLiteral("\"stage\":\"sign\"")), qPrintable(all));
    // "MyS3cret" is the common prefix of both the sent and the received secret, so one check
    // covers both.
    QVERIFY2(!all.contains(QStringLiteral("MyS3cret")), qPrintable(all));
}

// Builds the application object QTest needs for the event loop, then runs every test slot of
// TestRpcInstanceWeb with the command-line arguments.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestRpcInstanceWeb test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_rpc_instance_web.moc"
