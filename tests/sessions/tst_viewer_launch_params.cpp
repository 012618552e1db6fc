/*
 * Data-driven checks of the functions that turn a server's connect reply into what a viewer is
 * launched with: the ssh viewer URL and its SOCKS tunnel, the ordered web requests with their
 * token header and TLS settings, and the launch parameters. Each `_data` slot fills a table whose
 * rows write the reply as single-quoted JSON. The matching slot fetches one row, turns the JSON
 * into a `ConnectInfo` through `reply()`, calls one function and compares its result with the row.
 */
#include "TestCertificate.h"
#include "rpc/CertificateTrust.h"
#include "rpc/ViewerLaunch.h"
#include "viewer/engine/EndpointTrust.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTest>

namespace {

// Every single quote becomes a double quote, so test JSON cannot hold a literal single quote.
// Invalid JSON stops the whole run through `qFatal` instead of failing one row.
ConnectInfo reply(const char* json) {
    QJsonParseError error{};
    // The tables write JSON with single quotes to stay readable.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json).replace('\'', '"'), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", json);
    return ConnectInfo::fromJson(doc.object());
}

// The URLs are kept in request order, so the comparisons also check the order of the attempts.
QStringList urlsOf(const QList<QNetworkRequest>& requests) {
    QStringList urls;
    for (const QNetworkRequest& r : requests)
        urls.append(r.url().toString());
    return urls;
}

} // namespace

class TestViewerLaunchParams : public QObject {
    Q_OBJECT
private slots:
    void sshUrl_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("url");
        QTest::newRow("websocket") << QByteArray("{'webSocketPort':8080,'uri':'/x'}")
                                   << "ws://localhost:8080/x";
        QTest::newRow("uri without slash")
            << QByteArray("{'webSocketPort':8080,'uri':'x'}") << "ws://localhost:8080/x";
        QTest::newRow("empty uri") << QByteArray("{'webSocketPort':8080}") << "ws://localhost:8080/";
        QTest::newRow("raw tcp wins")
            << QByteArray("{'webSocketPort':8080,'uri':'/x','tcpPort':9000}") << "velnor://localhost:9000";
    }
    void sshUrl() {
        QFETCH(QByteArray, json);
        QFETCH(QString, url);
        QCOMPARE(sshViewerUrl(reply(json.constData())).toString(), url);
    }

    // The ssh viewer reaches its endpoint through a SOCKS5 proxy on localhost at the given port,
    // with no user or password.
    void sshProxyIsTheTunnel() {
        const QNetworkProxy proxy = sshViewerProxy(40123);
        QCOMPARE(proxy.type(), QNetworkProxy::Socks5Proxy);
        QCOMPARE(proxy.hostName(), QStringLiteral("localhost"));
        QCOMPARE(proxy.port(), quint16(40123));
        QVERIFY(proxy.user().isEmpty());
        QVERIFY(proxy.password().isEmpty());
    }

    void webRequests_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<bool>("disableDirect");
        QTest::addColumn<QStringList>("urls");
        const QByteArray direct = "{'id':'42','urls':['wss://a.example:7443/p','ws://b.example/q']}";
        QTest::newRow("direct then relay") << direct << "https://srv.example:8443/base/path?x=1#frag" << false
                                           << QStringList{"wss://a.example:7443/p", "ws://b.example/q",
                                                          "wss://srv.example:8443/client/protocol?id=42"};
        QTest::newRow("direct mode off") << direct << "https://srv.example:8443/base/path?x=1" << true
                                         << QStringList{"wss://srv.example:8443/client/protocol?id=42"};
        QTest::newRow("plain http") << QByteArray("{'id':'7'}") << "http://srv.example" << false
                                    << QStringList{"ws://srv.example/client/protocol?id=7"};
        QTest::newRow("other scheme kept") << QByteArray("{'id':'7'}") << "wss://srv.example" << false
                                           << QStringList{"wss://srv.example/client/protocol?id=7"};
        QTest::newRow("unspecified addresses skipped")
            << QByteArray("{'id':'9','urls':['ws://0.0.0.0:5000/a','wss://[::]:5001/b','wss://0:5002/c',"
                          "'wss://[::ffff:0.0.0.0]:5003/d','wss://127.0.0.1:5004/e']}")
            << "https://srv.example" << false
            << QStringList{"wss://127.0.0.1:5004/e", "wss://srv.example/client/protocol?id=9"};
        // The id is percent-encoded in the query, with & as %26 and = as %3D.
        QTest::newRow("id needing escapes") << QByteArray("{'id':'a&b=c'}") << "https://srv.example" << true
                                            << QStringList{"wss://srv.example/client/protocol?id=a%26b%3Dc"};
    }
    void webRequests() {
        QFETCH(QByteArray, json);
        QFETCH(QString, baseUrl);
        QFETCH(bool, disableDirect);
        QFETCH(QStringList, urls);
        // With no trust object there is no certificate decision, so these rows check the URLs
        // alone.
        QCOMPARE(urlsOf(webViewerRequests(reply(json.constData()), QUrl(baseUrl), disableDirect, nullptr)),
                 urls);
    }

    // Each request carries the token; certificate errors are ignored only as far as the connection's
    // own decision goes.
    void webRequestHeaderAndTls_data() {
        QTest::addColumn<QByteArray>("json");
        // 0 none, 1 accepted nothing, 2 accepts all, 3 accepted one certificate by hand
        QTest::addColumn<int>("trustKind");
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("verifyOff");
        QTest::addColumn<bool>("carriesAccepted");
        // The header carries the token as UTF-8 bytes. Because `IgnoreSslErrors` is absent, a
        // connection that accepts all still leaves peer verification on.
        QTest::newRow("token, no ignore")
            << QByteArray("{'id':'1','urls':['wss://a/'],'params':{'AuthToken':'t\u00e9'}}") << 2
            << QByteArray("t\xc3\xa9") << false << false;
        QTest::newRow("no token") << QByteArray("{'id':'1','urls':['wss://a/']}") << 0 << QByteArray()
                                  << false << false;
        QTest::newRow("ignore, connection accepts all")
            << QByteArray("{'id':'1','urls':['wss://a/'],'params':{'IgnoreSslErrors':true}}") << 2
            << QByteArray() << true << false;
        QTest::newRow("ignore, nothing accepted")
            << QByteArray("{'id':'1','urls':['wss://a/'],'params':{'IgnoreSslErrors':true}}") << 1
            << QByteArray() << false << false;
        QTest::newRow("ignore, no decision")
            << QByteArray("{'id':'1','urls':['wss://a/'],'params':{'IgnoreSslErrors':true}}") << 0
            << QByteArray() << false << false;
        // A certificate the user accepted at the question: the endpoints take that one, not every one.
        QTest::newRow("ignore, certificate accepted by hand")
            << QByteArray("{'id':'1','urls':['wss://a/'],'params':{'IgnoreSslErrors':true}}") << 3
            << QByteArray() << false << true;
        QTest::newRow("no ignore, certificate accepted by hand")
            << QByteArray("{'id':'1','urls':['wss://a/']}") << 3 << QByteArray() << false << false;
    }
    void webRequestHeaderAndTls() {
        QFETCH(QByteArray, json);
        QFETCH(int, trustKind);
        QFETCH(QByteArray, token);
        QFETCH(bool, verifyOff);
        QFETCH(bool, carriesAccepted);
        // Only kind 2 builds a trust that accepts everything. Kind 3 instead accepts the two
        // errors a freshly made self-signed certificate raises for its name.
        CertificateTrust trust(trustKind == 2);
        if (trustKind == 3) {
            const TestCertificatePem pem = makeTestCertificate(QStringLiteral("/CN=srv.example"));
            QVERIFY2(pem.error.isEmpty(), qPrintable(pem.error));
            const QSslCertificate certificate(pem.certificatePem, QSsl::Pem);
            trust.accept({QSslError(QSslError::SelfSignedCertificate, certificate),
                          QSslError(QSslError::HostNameMismatch, certificate)});
        }
        // Kind 0 passes no trust at all. With an https base and direct mode on, one reply URL plus
        // the relay give the two requests checked next.
        const QList<QNetworkRequest> requests = webViewerRequests(
            reply(json.constData()), QUrl("https://srv.example"), false, trustKind == 0 ? nullptr : &trust);
        QCOMPARE(requests.size(), 2);
        for (const QNetworkRequest& r : requests) {
            QVERIFY(r.hasRawHeader("X-VELNOR-TOKEN"));
            QCOMPARE(r.rawHeader("X-VELNOR-TOKEN"), token);
            // Verification is switched off only when the reply asks to ignore errors and the
            // connection accepts all. A certificate accepted by hand is attached to the request
            // instead, and only when the reply asks to ignore errors.
            QCOMPARE(r.sslConfiguration().peerVerifyMode() == QSslSocket::VerifyNone, verifyOff);
            QCOMPARE(acceptedSslErrors(r), carriesAccepted ? trust.acceptedErrors() : QList<QSslError>());
        }
    }

    // The token travels encrypted, or unencrypted only where the user chose plain http for the
    // connection; the relay through the server always has it.
    void tokenOnlyWhereItIsSafe_data() {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QStringList>("withToken"); // the requests that carry it, in order
        QTest::addColumn<QStringList>("withoutToken");
        QTest::newRow("https connection")
            << "https://srv.example"
            << QStringList{"wss://127.0.0.1:7002/s", "wss://srv.example/client/protocol?id=1"}
            << QStringList{"ws://127.0.0.1:7001/s", "velnor://127.0.0.1:7003"};
        QTest::newRow("plain http connection")
            << "http://srv.example"
            << QStringList{"ws://127.0.0.1:7001/s", "wss://127.0.0.1:7002/s",
                           "ws://srv.example/client/protocol?id=1"}
            << QStringList{"velnor://127.0.0.1:7003"};
    }
    void tokenOnlyWhereItIsSafe() {
        QFETCH(QString, baseUrl);
        QFETCH(QStringList, withToken);
        QFETCH(QStringList, withoutToken);
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("Session address ws://0.0.0.0:7000/s skipped: it names no host"));
        const QList<QNetworkRequest> requests = webViewerRequests(
            reply("{'id':'1','urls':['ws://0.0.0.0:7000/s','ws://127.0.0.1:7001/s','wss://127.0.0.1:7002/s',"
                  "'velnor://127.0.0.1:7003'],'params':{'AuthToken':'tok'}}"),
            QUrl(baseUrl), false, nullptr);
        // Splitting the requests on the header keeps their order, so the lists also confirm that
        // reply addresses come before the relay.
        QStringList carried, withheld;
        for (const QNetworkRequest& r : requests) {
            if (r.hasRawHeader("X-VELNOR-TOKEN")) {
                QCOMPARE(r.rawHeader("X-VELNOR-TOKEN"), QByteArray("tok"));
                carried.append(r.url().toString());
            } else {
                withheld.append(r.url().toString());
            }
        }
        QCOMPARE(carried, withToken);
        QCOMPARE(withheld, withoutToken);
    }

    // A non-empty params.name replaces the given name. A top-level `windowMode` replaces the
    // geometry, and a params `windowMode` of fullscreen sets `fullScreen`. With no geometry in the
    // reply, the `emptyGeometry` argument is used, e.g. "1024x768" for web and "" for ssh.
    void launchParams_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("givenName");
        QTest::addColumn<QString>("emptyGeometry");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("geometry");
        QTest::addColumn<bool>("fullScreen");
        QTest::newRow("param name wins")
            << QByteArray("{'geometry':'800x600','params':{'name':'Srv'}}") << "Given"
            << ""
            << "Srv"
            << "800x600" << false;
        QTest::newRow("empty param name") << QByteArray("{'params':{'name':''}}") << "Given"
                                          << ""
                                          << "Given"
                                          << "" << false;
        QTest::newRow("rootless")
            << QByteArray(
                   "{'geometry':'800x600','windowMode':'rootless','params':{'windowMode':'fullscreen'}}")
            << ""
            << "1024x768"
            << ""
            << "rootless" << true;
        QTest::newRow("empty geometry, web") << QByteArray("{}") << "n"
                                             << "1024x768"
                                             << "n"
                                             << "1024x768" << false;
        QTest::newRow("empty geometry, ssh") << QByteArray("{}") << "n"
                                             << ""
                                             << "n"
                                             << "" << false;
    }
    void launchParams() {
        QFETCH(QByteArray, json);
        QFETCH(QString, givenName);
        QFETCH(QString, emptyGeometry);
        QFETCH(QString, name);
        QFETCH(QString, geometry);
        QFETCH(bool, fullScreen);
        // The two leading maps stay empty here. The test below shows that the first supplies the
        // host name and the second supplies the user details.
        const ViewerLaunchParams p =
            viewerLaunchParams({}, {}, reply(json.constData()), givenName, QJsonArray(), emptyGeometry);
        QCOMPARE(p.sessionName, name);
        QCOMPARE(p.geometry, geometry);
        QCOMPARE(p.fullScreen, fullScreen);
    }

    // The connect map carries the reply id as SessionId, the first map's hostname as RealHost and
    // the network types unchanged. The display name comes from the user map, and the password
    // comes from the reply.
    void connectMapAndUser() {
        const QJsonArray types{QJsonObject{{"id", "lan"}}};
        const ViewerLaunchParams p =
            viewerLaunchParams({{"hostname", "srv.example"}}, {{"displayName", "Ann"}, {"login", "ann"}},
                               reply("{'id':'s1','password':'pw'}"), "n", types, "");
        QCOMPARE(p.connectMap.value("SessionId").toString(), QStringLiteral("s1"));
        QCOMPARE(p.connectMap.value("RealHost").toString(), QStringLiteral("srv.example"));
        QCOMPARE(p.connectMap.value("NetworkTypes").toJsonArray(), types);
        QCOMPARE(p.displayName, QStringLiteral("Ann"));
        QCOMPARE(p.password, QStringLiteral("pw"));

        // Without a hostname, the RealHost key is still present but holds an invalid value, and
        // the display name is empty.
        const ViewerLaunchParams bare = viewerLaunchParams({}, {}, reply("{'id':'s1'}"), "n", {}, "");
        QVERIFY(bare.connectMap.contains("RealHost"));
        QVERIFY(!bare.connectMap.value("RealHost").isValid());
        QVERIFY(bare.displayName.isEmpty());
    }
};

// The class is declared in this .cpp file, so its moc output has to be included at the end of the
// file.
QTEST_MAIN(TestViewerLaunchParams)
#include "tst_viewer_launch_params.moc"
