/*
 * Tests the web transport of the RPC client against a local HTTPS test server: each operation is
 * sent, then the test checks what the server received and what the caller got back. One Server
 * member is started once in initTestCase and shared by every test function, so functions clear its
 * recorded requests before acting, and results() restores the session list it changes. requests()
 * is data-driven: each row names an entry of the operations() table, which fixes the arguments,
 * and gives the method, path and body the server must see; expand() and the "$id" marker fill in
 * client info that depends on the instance. Other functions cover reply conversion, screenshots,
 * the locally answered service info, the missing web view and the server run as a separate
 * program.
 */
#include "HttpsServer.h"
#include "rpc/RpcInstanceWeb.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <functional>

using HttpsPeer::Response;
using HttpsPeer::Server;

namespace {

// Timeout in milliseconds for every QTRY wait and process wait below.
constexpr int wait = 10000;

using Operation = std::function<RpcPromiseBase*(RpcInstanceWeb&)>;

// Maps each row's operation column to a call with fixed arguments. The key must match the column
// exactly, so the row "setSessionParam with the key id" looks up "setSessionParam id". The table
// is built once, on first use, and shared by all rows.
const QMap<QString, Operation>& operations() {
    static const QMap<QString, Operation> table{
        {"logout", [](RpcInstanceWeb& w) { return w.logout(); }},
        {"userMe", [](RpcInstanceWeb& w) { return w.userMe(); }},
        {"sessionList", [](RpcInstanceWeb& w) { return w.sessionList(); }},
        {"sharedSessionList", [](RpcInstanceWeb& w) { return w.sharedSessionList(); }},
        {"sessionParams", [](RpcInstanceWeb& w) { return w.sessionParams("s1"); }},
        {"sessionParamsForms", [](RpcInstanceWeb& w) { return w.sessionParamsForms(); }},
        {"setSessionParam", [](RpcInstanceWeb& w) { return w.setSessionParam("s1", "color", "blue"); }},
        {"setSessionParam id", [](RpcInstanceWeb& w) { return w.setSessionParam("s1", "id", "other"); }},
        {"setSessionParams",
         [](RpcInstanceWeb& w) {
             // Passes an "id" among the params, but the row expects {"id":"s1","a":1}: the id
             // argument wins and "other" is not sent.
             return w.setSessionParams("s1", QVariantMap{{"a", 1}, {"id", "other"}});
         }},
        {"serverList", [](RpcInstanceWeb& w) { return w.serverList(); }},
        {"sessionLog", [](RpcInstanceWeb& w) { return w.sessionLog("s1", QString()); }},
        {"startSession",
         [](RpcInstanceWeb& w) {
             // Passes schedule false and its own params. The matching row still expects schedule
             // true, an auth object with usePK, and the client info merged into params next to
             // "mine".
             return w.startSession(QJsonObject{
                 {"command", "xterm"}, {"schedule", false}, {"params", QJsonObject{{"mine", 1}}}});
         }},
        {"startSessionRaw",
         [](RpcInstanceWeb& w) {
             // Same path as startSession, but the row expects the object to be sent unchanged.
             return w.startSessionRaw(QJsonObject{{"command", "xterm"}});
         }},
        {"connectSession", [](RpcInstanceWeb& w) { return w.connectSession("s1"); }},
        {"exec",
         [](RpcInstanceWeb& w) {
             return w.exec(QJsonObject{{"id", "s1"}, {"command", "ls"}}, false);
         }},
        {"exec in background",
         [](RpcInstanceWeb& w) {
             // The boolean chooses the path: true sends to exec-bg, false to exec, with the same
             // body.
             return w.exec(QJsonObject{{"id", "s1"}, {"command", "ls"}}, true);
         }},
        {"disconnectSession", [](RpcInstanceWeb& w) { return w.disconnectSession("s1"); }},
        {"purgeSession", [](RpcInstanceWeb& w) { return w.purgeSession("s1"); }},
        {"terminateSession", [](RpcInstanceWeb& w) { return w.terminateSession("s1"); }},
        {"connectShortcut", [](RpcInstanceWeb& w) { return w.connectShortcut("b1"); }},
        {"bookmarkList", [](RpcInstanceWeb& w) { return w.bookmarkList(); }},
        {"editBookmark",
         [](RpcInstanceWeb& w) {
             // Every field is set, yet the row expects only id, name, command and geometry in the
             // body, with no favorite flag.
             Bookmark b;
             b.setId("b1");
             b.setName("Terminal");
             b.setCommand("xterm");
             b.setGeometry("800x600");
             b.setFavorite(true);
             return w.editBookmark(b);
         }},
        {"deleteBookmark", [](RpcInstanceWeb& w) { return w.deleteBookmark("b1"); }},
        {"favoriteBookmark", [](RpcInstanceWeb& w) { return w.favoriteBookmark("b1"); }},
        {"unfavoriteBookmark", [](RpcInstanceWeb& w) { return w.unfavoriteBookmark("b1"); }},
        {"loadSharing", [](RpcInstanceWeb& w) { return w.loadSharing("s1"); }},
        {"shareWithUsers",
         [](RpcInstanceWeb& w) {
             // Two members with different roles; the row expects a users array of name and role
             // objects in the same order.
             return w.shareWithUsers("s1", {ShareMember{"ann", "viewer"}, ShareMember{"bob", "lobby"}});
         }},
        {"shareWithGroups",
         [](RpcInstanceWeb& w) {
             return w.shareWithGroups("s1", {ShareMember{"ops", "viewer"}});
         }},
        {"sharePublic", [](RpcInstanceWeb& w) { return w.sharePublic("s1", "k1"); }},
        {"sharePublic without key", [](RpcInstanceWeb& w) { return w.sharePublic("s1", QString()); }},
        {"connectShare", [](RpcInstanceWeb& w) { return w.connectShare("s1"); }},
        {"connectShareNoLogin with key", [](RpcInstanceWeb& w) { return w.connectShareNoLogin("s1", "k1"); }},
        {"connectShareNoLogin without key",
         [](RpcInstanceWeb& w) { return w.connectShareNoLogin("s1", QString()); }},
        {"connectShareById", [](RpcInstanceWeb& w) { return w.connectShareById("s1"); }},
        {"loadShareRaw", [](RpcInstanceWeb& w) { return w.loadShareRaw("s1"); }},
        {"saveShare",
         [](RpcInstanceWeb& w) {
             // As with setSessionParams, the id argument wins: the row expects {"id":"s1","x":1}.
             return w.saveShare("s1", QJsonObject{{"x", 1}, {"id", "no"}});
         }},
        {"removeShare",
         [](RpcInstanceWeb& w) {
             return w.removeShare("s1", QJsonObject{{"x", 1}});
         }},
        {"updateShare",
         [](RpcInstanceWeb& w) {
             // An empty sharingKey must still be sent, as an empty string, rather than left out.
             return w.updateShare("s1", QJsonObject{{"sharingKey", ""}});
         }},
        {"sshAuth",
         [](RpcInstanceWeb& w) {
             return w.sshAuth(QJsonObject{{"stage", "start"}});
         }},
        {"sshAuthConfig", [](RpcInstanceWeb& w) { return w.sshAuthConfig(); }},
    };
    return table;
}

// "$client" as the value of "params" stands for the three client-info keys.
QJsonObject expand(QJsonObject body, const RpcInstanceWeb& web) {
    // Built on each call because clientId comes from the instance. The version has the form
    // desktop-<programVersion()>, the same form requests() uses for the "$id" merge.
    const QJsonObject client{
        {"clientId", web.id()},
        {"clientVersion", QStringLiteral("desktop-%1").arg(RpcInstance::programVersion())},
        {"clientTransport", "Web"}};
    // Only the exact string "$client" is replaced; any other params value, including an object, is
    // kept as it is.
    if (body.value("params") == QJsonValue("$client"))
        body.insert("params", client);
    return body;
}

// Parses a row's expected body. Text that is not a JSON object yields an empty object, which is
// then compared as such.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

} // namespace

// Qt runs these slots in declaration order against the one m_server, so state one test leaves on
// the server is seen by the next.
class TestWebOperations : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void requests_data();
    void requests();
    void results();
    void screenshots_data();
    void screenshots();
    void serviceInfoSendsNothing();
    void webViewNeedsItsLibrary();
    void standAloneServer();

private:
    // Started in initTestCase and shared by all tests; it records the requests it receives, and
    // several tests clear that record before acting.
    Server m_server;
};

void TestWebOperations::initTestCase() {
    // A failed start stops the whole run and shows the server's error text.
    QVERIFY2(m_server.start(Server::Https), qPrintable(m_server.error()));
    // The server lets a guest in by the share's key; these rows are about what is sent, with a key or
    // without one, so every guest join is answered.
    m_server.route(
        "POST", QStringLiteral("/v3/api/nologin/share/connect"),
        [](const HttpsPeer::Request& r) {
            // Replies with HttpsPeer::connectReply built from the id in the request body, whatever
            // key was sent.
            return Response::result(HttpsPeer::connectReply(r.json().value(QLatin1String("id")).toString()));
        },
        false);
}

// Columns: the operations() key, the expected HTTP method, the path under the server URL, and the
// expected body before expand() and the "$id" merge are applied.
void TestWebOperations::requests_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("body");

    QTest::newRow("logout") << "logout" << QByteArray("POST") << "/v3/api/user/logout" << QJsonObject();
    QTest::newRow("userMe") << "userMe" << QByteArray("POST") << "/v3/api/user/me" << QJsonObject();
    QTest::newRow("sessionList") << "sessionList" << QByteArray("POST") << "/v3/api/session/list"
                                 << QJsonObject();
    QTest::newRow("sharedSessionList")
        << "sharedSessionList" << QByteArray("POST") << "/v3/api/session/list-shared" << QJsonObject();
    QTest::newRow("sessionParams") << "sessionParams" << QByteArray("POST") << "/v3/api/session/params"
                                   << json(R"({"id":"s1"})");
    QTest::newRow("sessionParamsForms")
        << "sessionParamsForms" << QByteArray("POST") << "/v3/api/session/params-form/list" << QJsonObject();
    QTest::newRow("setSessionParam") << "setSessionParam" << QByteArray("POST") << "/v3/api/session/params"
                                     << json(R"({"id":"s1","color":"blue"})");
    // The "id" param does not replace the session id: the body keeps "s1" and carries no other
    // key.
    QTest::newRow("setSessionParam with the key id")
        << "setSessionParam id" << QByteArray("POST") << "/v3/api/session/params" << json(R"({"id":"s1"})");
    QTest::newRow("setSessionParams") << "setSessionParams" << QByteArray("POST") << "/v3/api/session/params"
                                      << json(R"({"id":"s1","a":1})");
    QTest::newRow("serverList") << "serverList" << QByteArray("POST") << "/v3/api/session/servers/list"
                                << QJsonObject();
    QTest::newRow("sessionLog") << "sessionLog" << QByteArray("POST") << "/v3/api/session/log"
                                << json(R"({"id":"s1","log":""})");
    // The "$id" marker inside params tells requests() to add the three client keys next to "mine".
    QTest::newRow("startSession") << "startSession" << QByteArray("POST") << "/v3/api/session/start"
                                  << json(R"({"command":"xterm","schedule":true,"auth":{"usePK":true},
                                              "params":{"mine":1,"clientId":"$id"}})");
    QTest::newRow("startSessionRaw") << "startSessionRaw" << QByteArray("POST") << "/v3/api/session/start"
                                     << json(R"({"command":"xterm"})");
    // "$client" is replaced by expand() with an object holding only the three client keys.
    QTest::newRow("connectSession") << "connectSession" << QByteArray("POST") << "/v3/api/session/connect"
                                    << json(R"({"id":"s1","params":"$client"})");
    QTest::newRow("exec") << "exec" << QByteArray("POST") << "/v3/api/session/exec"
                          << json(R"({"id":"s1","command":"ls"})");
    QTest::newRow("exec in background") << "exec in background" << QByteArray("POST")
                                        << "/v3/api/session/exec-bg" << json(R"({"id":"s1","command":"ls"})");
    QTest::newRow("disconnectSession") << "disconnectSession" << QByteArray("POST")
                                       << "/v3/api/session/disconnect" << json(R"({"id":"s1"})");
    QTest::newRow("purgeSession") << "purgeSession" << QByteArray("POST") << "/v3/api/session/purge"
                                  << json(R"({"id":"s1"})");
    QTest::newRow("terminateSession")
        << "terminateSession" << QByteArray("POST") << "/v3/api/session/terminate" << json(R"({"id":"s1"})");
    QTest::newRow("connectShortcut") << "connectShortcut" << QByteArray("POST") << "/v3/api/bookmark/shortcut"
                                     << json(R"({"id":"b1","params":"$client"})");
    // The only GET row; requests() expects an empty body and stops before the JSON checks.
    QTest::newRow("bookmarkList") << "bookmarkList" << QByteArray("GET") << "/v3/api/bookmark/list"
                                  << QJsonObject();
    QTest::newRow("editBookmark")
        << "editBookmark" << QByteArray("POST") << "/v3/api/bookmark/edit"
        << json(R"({"id":"b1","name":"Terminal","command":"xterm","geometry":"800x600"})");
    QTest::newRow("deleteBookmark") << "deleteBookmark" << QByteArray("POST") << "/v3/api/bookmark/delete"
                                    << json(R"({"id":"b1"})");
    QTest::newRow("favoriteBookmark")
        << "favoriteBookmark" << QByteArray("POST") << "/v3/api/bookmark/favorite" << json(R"({"id":"b1"})");
    QTest::newRow("unfavoriteBookmark") << "unfavoriteBookmark" << QByteArray("POST")
                                        << "/v3/api/bookmark/unfavorite" << json(R"({"id":"b1"})");
    QTest::newRow("loadSharing") << "loadSharing" << QByteArray("POST") << "/v3/api/share/load"
                                 << json(R"({"id":"s1"})");
    QTest::newRow("shareWithUsers") << "shareWithUsers" << QByteArray("POST") << "/v3/api/share/update"
                                    << json(R"({"id":"s1","users":[{"name":"ann","role":"viewer"},
                                                                    {"name":"bob","role":"lobby"}]})");
    QTest::newRow("shareWithGroups") << "shareWithGroups" << QByteArray("POST") << "/v3/api/share/update"
                                     << json(R"({"id":"s1","groups":[{"name":"ops","role":"viewer"}]})");
    QTest::newRow("sharePublic") << "sharePublic" << QByteArray("POST") << "/v3/api/share/update"
                                 << json(R"({"id":"s1","sharingKey":"k1",
                                             "public":{"role":"lobby","visibility":"public"}})");
    // Without a key, both sharingKey and visibility are sent as empty strings, while the role
    // stays lobby.
    QTest::newRow("sharePublic without key") << "sharePublic without key" << QByteArray("POST")
                                             << "/v3/api/share/update" << json(R"({"id":"s1","sharingKey":"",
                                                         "public":{"role":"lobby","visibility":""}})");
    QTest::newRow("connectShare") << "connectShare" << QByteArray("POST") << "/v3/api/share/connect"
                                  << json(R"({"id":"s1","params":"$client"})");
    // With a key, the guest join carries it and no client params; the next row, without a key,
    // carries the client params and no key.
    QTest::newRow("connectShareNoLogin with key")
        << "connectShareNoLogin with key" << QByteArray("POST") << "/v3/api/nologin/share/connect"
        << json(R"({"id":"s1","key":"k1"})");
    QTest::newRow("connectShareNoLogin without key")
        << "connectShareNoLogin without key" << QByteArray("POST") << "/v3/api/nologin/share/connect"
        << json(R"({"id":"s1","params":"$client"})");
    QTest::newRow("connectShareById") << "connectShareById" << QByteArray("POST") << "/v3/api/share/connect"
                                      << json(R"({"id":"s1","params":"$client"})");
    QTest::newRow("loadShareRaw") << "loadShareRaw" << QByteArray("POST") << "/v3/api/share/load"
                                  << json(R"({"id":"s1"})");
    QTest::newRow("saveShare") << "saveShare" << QByteArray("POST") << "/v3/api/share/save"
                               << json(R"({"id":"s1","x":1})");
    QTest::newRow("removeShare") << "removeShare" << QByteArray("POST") << "/v3/api/share/remove"
                                 << json(R"({"id":"s1","x":1})");
    QTest::newRow("updateShare") << "updateShare" << QByteArray("POST") << "/v3/api/share/update"
                                 << json(R"({"id":"s1","sharingKey":""})");
    QTest::newRow("sshAuth") << "sshAuth" << QByteArray("POST") << "/v3/api/auth/ssh"
                             << json(R"({"stage":"start"})");
    QTest::newRow("sshAuthConfig") << "sshAuthConfig" << QByteArray("POST") << "/v3/api/auth/ssh/config"
                                   << QJsonObject();
}

// Each operation as the server receives it: method, path, token header and body.
void TestWebOperations::requests() {
    QFETCH(QString, operation);
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QJsonObject, body);

    // A fresh instance for each row, given the server's token so the token header can be checked
    // below.
    RpcInstanceWeb web(m_server.url(), true, false, nullptr);
    web.setAuthToken(QString::fromUtf8(m_server.token()));
    // Clearing here leaves only this row's traffic, which the count of one below relies on.
    m_server.clearRequests();
    RpcPromiseBase* promise = operations().value(operation)(web);
    QVERIFY(promise);
    // The promise is parented to the instance, so it is destroyed together with web at the end of
    // the row.
    QCOMPARE(promise->parent(), &web);
    QUrl url = m_server.url();
    url.setPath(path);
    // method holds the full URL, for example the server URL with the path /v3/api/session/list.
    QCOMPARE(promise->method, url.toString());
    QVERIFY(promise->pending);
    QCOMPARE(web.log().constLast(), QStringLiteral("Request to \"%1\" initiated").arg(url.toString()));
    // Spies attached after the call still catch the result, because settling happens later in the
    // event loop.
    QSignalSpy succeeded(promise, &RpcPromiseBase::succeeded);
    QSignalSpy failed(promise, &RpcPromiseBase::failed);
    // Nothing settles inside the call.
    QCOMPARE(succeeded.size() + failed.size(), 0);
    // Spins the event loop until exactly one of the two signals has fired, for at most wait ms.
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.size() + failed.size(), 1, wait);
    // On failure, the message shown is the failed signal's second argument, the error text.
    QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.at(0).at(1).toString()));
    // A sign-in that succeeds starts the session list at once, so its line may already follow.
    QVERIFY(web.log().contains(QStringLiteral("Request to \"%1\" succeeded").arg(url.toString())));

    const QList<HttpsPeer::Request> received = m_server.requests(path);
    // Exactly one request to this path per operation.
    QCOMPARE(received.size(), 1);
    const HttpsPeer::Request& r = received.at(0);
    QCOMPARE(r.method, method);
    // Every request carries the instance's token in this header.
    QCOMPARE(r.header("X-VELNOR-TOKEN"), m_server.token());
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
    if (method == "GET") {
        QVERIFY(r.body.isEmpty());
        return;
    }
    // Compact JSON with the keys in sorted order.
    QJsonObject sent = r.json();
    // Re-serializing the parsed body compactly must reproduce the exact bytes, so the client sends
    // no whitespace and keeps keys sorted.
    QCOMPARE(r.body, QJsonDocument(sent).toJson(QJsonDocument::Compact));
    QJsonObject expected = expand(body, web);
    // Only rows whose params have clientId "$id" get the merge; for startSession it yields mine
    // plus clientId, clientVersion and clientTransport.
    if (expected.value("params").toObject().value("clientId") == QJsonValue("$id")) {
        // The caller's own params keep their keys next to the client info.
        QJsonObject params = expected.value("params").toObject();
        params.insert("clientId", web.id());
        params.insert("clientVersion", QStringLiteral("desktop-%1").arg(RpcInstance::programVersion()));
        params.insert("clientTransport", "Web");
        expected.insert("params", params);
    }
    QCOMPARE(sent, expected);
}

// The replies reach the callers converted.
void TestWebOperations::results() {
    // One session has an id and one has none. The list check below expects a single entry, so the
    // entry without an id is dropped.
    m_server.setSessions(QJsonArray{QJsonObject{{"id", "s1"}}, QJsonObject{{"command", "no id"}}});
    RpcInstanceWeb web(m_server.url(), true, false, nullptr);
    web.setAuthToken(QString::fromUtf8(m_server.token()));
    // All six requests are issued before any wait, so they are in flight together.
    auto* sessions = web.sessionList();
    auto* connect = web.connectSession("s7");
    auto* bookmarks = web.bookmarkList();
    auto* sharing = web.loadSharing("s1");
    // An empty body sent in the background; the check below expects pid 42 in the converted reply.
    auto* exec = web.exec(QJsonObject(), true);
    auto* logout = web.logout();
    for (RpcPromiseBase* p : QList<RpcPromiseBase*>{sessions, connect, bookmarks, sharing, exec, logout})
        QTRY_VERIFY_WITH_TIMEOUT(!p->pending, wait);
    QCOMPARE(sessions->value.size(), 1);
    QCOMPARE(sessions->value.at(0).id(), QStringLiteral("s1"));
    // The connected session keeps the requested id s7, even though the session list holds only s1.
    QCOMPARE(connect->value.id(), QStringLiteral("s7"));
    QCOMPARE(connect->value.password(), QStringLiteral("session-password"));
    // The connect result carries the instance's auth token and IgnoreSslErrors true as session
    // params.
    QCOMPARE(connect->value.param("AuthToken").toString(), QString::fromUtf8(m_server.token()));
    QCOMPARE(connect->value.param("IgnoreSslErrors"), QVariant(true));
    QCOMPARE(bookmarks->value.size(), 1);
    QVERIFY(bookmarks->value.at(0).isFavorite());
    QCOMPARE(sharing->value.sharingKey, QStringLiteral("k1"));
    QCOMPARE(sharing->value.users.value(0).name, QStringLiteral("ann"));
    QCOMPARE(exec->value.value("pid").toInt(), 42);
    // The token is still set after logout has settled.
    QCOMPARE(web.authToken(), QString::fromUtf8(m_server.token()));
    // Restores the shared server's empty session list for the tests after this one.
    m_server.setSessions(QJsonArray());
}

void TestWebOperations::screenshots_data() {
    // The id selects the server's screenshot; failure is the expected error code (empty for none);
    // an invalid size means a null image is expected.
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QSize>("size");
    QTest::newRow("PNG") << "abc" << QString() << QSize(4, 3);
    // The failed signal's two arguments are expected to be "404" and "Not Found".
    QTest::newRow("not found") << "missing" << QStringLiteral("404") << QSize();
    // A body that does not decode gives a null image but no failure.
    QTest::newRow("not an image") << "garbage" << QString() << QSize();
    // An image larger than the client accepts also gives a null image without a failure.
    QTest::newRow("more pixels than the bound") << "huge" << QString() << QSize();
}

void TestWebOperations::screenshots() {
    QFETCH(QString, id);
    QFETCH(QString, failure);
    QFETCH(QSize, size);
    if (id == QLatin1String("huge")) {
        // A small file that claims 6000x6000 pixels.
        QImage mono(6000, 6000, QImage::Format_Mono);
        // A single fill value keeps the PNG small even at this pixel count.
        mono.fill(0);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(mono.save(&buffer, "PNG"));
        // Scripted only for this row, under the screenshot path.
        m_server.script("GET", QStringLiteral("/session/screenshot/huge"), Response::raw(png, "image/png"));
    }
    RpcInstanceWeb web(m_server.url(), true, false, nullptr);
    web.setAuthToken(QString::fromUtf8(m_server.token()));
    m_server.clearRequests();
    // 1920x1080 is sent as the query size=md, as the check below requires.
    RpcPromise<QImage>* promise = web.screenshot(id, 1920, 1080);
    QSignalSpy failed(promise, &RpcPromiseBase::failed);
    QTRY_VERIFY_WITH_TIMEOUT(!promise->pending, wait);
    // The first recorded request; if none was made, value(0) gives an empty request and the checks
    // fail.
    const HttpsPeer::Request r = m_server.requests().value(0);
    QCOMPARE(r.method, QByteArray("GET"));
    // Screenshots are fetched outside /v3/api, directly under /session/screenshot/.
    QCOMPARE(r.path, QStringLiteral("/session/screenshot/") + id);
    QCOMPARE(r.query.toString(), QStringLiteral("size=md"));
    if (failure.isEmpty()) {
        QCOMPARE(failed.size(), 0);
        // An invalid expected size means a null image; a valid one means the decoded size must
        // match, 4x3 for abc.
        QCOMPARE(promise->value.isNull(), !size.isValid());
        if (size.isValid())
            QCOMPARE(promise->value.size(), size);
    } else {
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), failure);
        QCOMPARE(failed.at(0).at(1).toString(), QStringLiteral("Not Found"));
    }
}

void TestWebOperations::serviceInfoSendsNothing() {
    RpcInstanceWeb web(m_server.url(), true, false, nullptr);
    m_server.clearRequests();
    // Called with no token set.
    RpcPromise<ServiceInfo>* before = web.serviceInfo();
    QCOMPARE(before->method, QStringLiteral("Service"));
    // Answered without a request, so it is not pending on return, yet succeeded arrives only
    // later, as the spy's count of 0 and then 1 shows.
    QVERIFY(!before->pending);
    QSignalSpy succeeded(before, &RpcPromiseBase::succeeded);
    QCOMPARE(succeeded.size(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, wait);
    QCOMPARE(before->value.url, m_server.url());
    // The token is empty because none was set.
    QCOMPARE(before->value.token, QString());

    // A token set later shows up in the next call's info.
    web.setAuthToken(QStringLiteral("t2"));
    RpcPromise<ServiceInfo>* after = web.serviceInfo();
    QTRY_VERIFY_WITH_TIMEOUT(after->isSettled(), wait);
    QCOMPARE(after->value.token, QStringLiteral("t2"));
    // Neither call wrote to the log or sent anything to the server.
    QVERIFY(web.log().isEmpty());
    QVERIFY(m_server.requests().isEmpty());
}

void TestWebOperations::webViewNeedsItsLibrary() {
    RpcInstanceWeb web(m_server.url(), true, false, nullptr);
    // Without a web view library no view is made.
    QTest::ignoreMessage(QtWarningMsg, "No web view is available in this program");
    // If this exact warning is not printed, ignoreMessage fails the test.
    QCOMPARE(web.openWebView(QStringLiteral("/files"), ServiceInfo{m_server.url(), QStringLiteral("t")}),
             nullptr);
    // Matches the clientTransport value "Web" sent in the client info.
    QCOMPARE(web.transportName(), QStringLiteral("Web"));
}

// The test server as its own program: the URL on its first line, then requests as they come.
void TestWebOperations::standAloneServer() {
    QProcess program;
    // The programs are built beside the tests.
    program.start(QCoreApplication::applicationDirPath() + QStringLiteral("/velnor-https-server"),
                  {QStringLiteral("--token"), QStringLiteral("program-token")});
    // The program is built beside the tests and must start within wait ms.
    QVERIFY(program.waitForStarted(wait));
    QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine(), wait);
    // The first stdout line is the URL the program serves on.
    const QUrl url(QString::fromUtf8(program.readLine().trimmed()));
    QCOMPARE(url.scheme(), QStringLiteral("https"));
    RpcInstanceWeb web(url, true, false, nullptr);
    // The same token that was passed to the program with --token.
    web.setAuthToken(QStringLiteral("program-token"));
    RpcPromise<QList<Session>>* promise = web.sessionList();
    QSignalSpy succeeded(promise, &RpcPromiseBase::succeeded);
    QTRY_COMPARE_WITH_TIMEOUT(succeeded.size(), 1, wait);
    QByteArray log;
    // Standard error arrives in pieces, so each poll appends to log until the request line
    // appears.
    QTRY_VERIFY_WITH_TIMEOUT((log += program.readAllStandardError()).contains("POST /v3/api/session/list"),
                             wait);
    // Stops the program and waits for it, so it does not outlive the test.
    program.terminate();
    QVERIFY(program.waitForFinished(wait));
}

// Runs the tests with a non-GUI application object; the moc include supplies the Q_OBJECT code for
// the class declared in this file.
QTEST_GUILESS_MAIN(TestWebOperations)
#include "tst_web_operations.moc"
