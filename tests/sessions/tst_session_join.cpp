#include "sessions/JoinSessionDialog.h"
#include "sessions/SessionJoin.h"

#include "../CertificateAnswer.h"

#include "HttpsServer.h"
#include "SimServer.h"
#include "bookmarks/GuestLink.h"
#include "connections/HttpsConnection.h"
#include "sessions/ViewerRegistry.h"
#include "viewer/engine/RdpInstance.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTest>
#include <QUrl>

#include <algorithm>

using HttpsPeer::Request;
using HttpsPeer::Response;
using HttpsPeer::Server;

namespace {

// The server a join's viewers belong to: the connection's address, as the join reaches it.
QString joinedServer(const HttpsConnection& connection) {
    // The URL uses effectivePort rather than port, so a connection set to port 0 yields the same
    // key as one whose port was resolved. viewerServerOfUrl then turns the URL into the server
    // string that findViewer is queried with.
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(connection.host());
    url.setPort(connection.effectivePort());
    url.setPath(connection.uri());
    return viewerServerOfUrl(url);
}

// Returns the first visible top-level message box with this object name, or null. Hidden boxes
// waiting for deletion do not count, which lets !boxNamed(...) confirm that a box has gone.
QMessageBox* boxNamed(const QString& name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (box && box->objectName() == name && box->isVisible())
            return box;
    }
    return nullptr;
}

// The end report of a viewer that never connected.
bool viewerFailureShown() {
    // The viewer's failure box is found by the start of its text, not by object name. As in
    // boxNamed, only a visible box counts.
    const QWidgetList widgets = QApplication::topLevelWidgets();
    return std::any_of(widgets.begin(), widgets.end(), [](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        return box && box->isVisible() && box->text().startsWith("There was a problem connecting");
    });
}

// Every top-level message box, visible or not, is scheduled for deletion. Posted DeferredDelete
// events are then sent at once, so the boxes are gone before the next check rather than at the
// next turn of the event loop.
void closeAllBoxes() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget))
            box->deleteLater();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestSessionJoin : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // The join verifies TLS like any connection: the test server's certificate is made trusted.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Only the shared default self-signed certificate is added to the CA list. The
        // certificates made per row in joinWithCertificateAnsweredByHand are not added, so they
        // stay untrusted.
        tls.addCaCertificate(HttpsPeer::selfSignedCertificate().certificate);
        QSslConfiguration::setDefaultConfiguration(tls);
        // A visible window keeps the quit policy from ending the test's event loops, the certificate
        // question's among them, once a viewer has ended.
        m_keeper.show();
    }

    // init runs before every test function and every data row, so a box from an earlier row is
    // never mistaken for one the current row raised.
    void init() { closeAllBoxes(); }

    void parse_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");
        QTest::newRow("id and key") << "https://h.example:3300/client/guest;id=s1;key=k1" << true
                                    << "https://h.example:3300" << "s1" << "k1";
        QTest::newRow("no key") << "https://h.example/client/guest;id=s1" << true << "https://h.example" << "s1"
                                << "";
        // The key's value itself contains "id=", yet the id must still come from the id parameter
        // alone.
        QTest::newRow("key holding id=") << "https://h/client/guest;id=s1;key=xid=7" << true << "https://h" << "s1"
                                         << "xid=7";
        // The parameter "monkey=m" ends in the letters "key=", and the expected key is "k", so
        // parameter names must match whole.
        QTest::newRow("monkey") << "https://h/client/guest;id=s1;monkey=m;key=k" << true << "https://h" << "s1"
                                << "k";
        QTest::newRow("path prefix") << "https://h/velnor/client/guest;id=s1;key=k" << true << "https://h/velnor"
                                     << "s1" << "k";
        // A query and fragment after the parameters are dropped and do not end up in the key.
        QTest::newRow("trailing query") << "https://h/client/guest;id=s1;key=k?x=1#frag" << true << "https://h"
                                        << "s1" << "k";
        // Percent-encoded characters are decoded after splitting: %3B becomes a ';' inside the id
        // rather than acting as a separator, and "k%20%2F" becomes "k /".
        QTest::newRow("percent-encoding") << "https://h/client/guest;id=a%3Bb;key=k%20%2F" << true << "https://h"
                                          << "a;b" << "k /";
        QTest::newRow("http") << "http://h:8080/client/guest;id=s1;key=k" << true << "http://h:8080" << "s1"
                              << "k";
        // The query form accepts ';' between the parameters, and the next row accepts '&', with
        // the parameters in either order.
        QTest::newRow("query form") << "https://h.example/client/guest?id=abc;key=xyz" << true
                                    << "https://h.example" << "abc" << "xyz";
        QTest::newRow("query form, ampersand") << "https://h/velnor/client/guest?key=k%3B1&id=s1" << true
                                               << "https://h/velnor" << "s1" << "k;1";
        QTest::newRow("query form, no key") << "https://h/client/guest?id=s1" << true << "https://h" << "s1" << "";
        // In the query form, as in the parameter form, a missing or empty id makes the link
        // invalid, while a missing key does not.
        QTest::newRow("query form, no id") << "https://h/client/guest?key=k" << false << "" << "" << "";
        QTest::newRow("query form, empty id") << "https://h/client/guest?id=;key=k" << false << "" << "" << "";
        QTest::newRow("other scheme") << "ftp://h/client/guest;id=s1;key=k" << false << "" << "" << "";
        // Only http and https are accepted; a link that merely contains "//client/guest" under
        // another scheme is refused.
        QTest::newRow("javascript") << "javascript:alert(1)//client/guest;id=s1" << false << "" << "" << "";
        QTest::newRow("no host") << "https:///client/guest;id=s1;key=k" << false << "" << "" << "";
        QTest::newRow("no guest segment") << "https://h/client/other;id=s1;key=k" << false << "" << "" << "";
        // The path must end in client/guest; "guest" alone, or client followed by another segment,
        // is refused.
        QTest::newRow("guest without client") << "https://h/guest;id=s1;key=k" << false << "" << "" << "";
        QTest::newRow("empty id") << "https://h/client/guest;id=;key=k" << false << "" << "" << "";
        QTest::newRow("no id") << "https://h/client/guest;key=k" << false << "" << "" << "";
        QTest::newRow("not a url") << "just words" << false << "" << "" << "";
        QTest::newRow("empty") << "" << false << "" << "" << "";
    }

    // QTEST compares each value against the named column of the current row. The parts are checked
    // only when parse returns true.
    void parse() {
        QFETCH(QString, link);
        QFETCH(bool, valid);
        JoinSessionDialog::Link parts;
        QCOMPARE(JoinSessionDialog::parse(link, &parts), valid);
        if (!valid)
            return;
        QTEST(parts.serverUrl.toString(), "server");
        QTEST(parts.sessionId, "id");
        QTEST(parts.sharingKey, "key");
    }

    // The sharing dialog's links read back, whatever the server's path, id and key hold.
    void readsTheSharingDialogsLinks_data() {
        // The server, id and key are given to guestLink, and the link it builds must parse back to
        // the same parts.
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");
        QTest::newRow("plain") << "https://h:3300" << "s1" << "k1";
        // The server has a trailing slash, a query and a fragment, the id holds ';', and the key
        // holds '=' twice. All of these must survive the link built around them.
        QTest::newRow("sub-path, query, fragment") << "https://h/a/b/?q=1#f" << "s;1" << "key=id=x";
        QTest::newRow("odd characters") << "https://h" << "id with space" << "k/%?#";
    }

    void readsTheSharingDialogsLinks() {
        QFETCH(QString, server);
        QFETCH(QString, id);
        QFETCH(QString, key);
        JoinSessionDialog::Link parts;
        QVERIFY(JoinSessionDialog::parse(guestLink(server, id, key), &parts));
        QCOMPARE(parts.sessionId, id);
        QCOMPARE(parts.sharingKey, key);
        QUrl expected(server);
        expected.setQuery(QString());
        expected.setFragment(QString());
        QCOMPARE(parts.serverUrl.host(), expected.host());
        QCOMPARE(parts.serverUrl.path(), expected.path().remove(QRegularExpression("/+$")));
    }

    // Ok is enabled only on a guest link, and does nothing otherwise.
    void dialogAcceptsOnlyGuestLinks() {
        JoinSessionDialog dialog;
        auto* edit = dialog.findChild<QLineEdit*>("SharingUrlLineEdit");
        QPushButton* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        // With an empty line edit, Ok starts out disabled.
        QVERIFY(!ok->isEnabled());
        dialog.show();
        // A link with a key but no id leaves Ok disabled.
        edit->setText("https://h/client/guest;key=k");
        QVERIFY(!ok->isEnabled());
        // done(Accepted) on an invalid link leaves the dialog visible: the dialog refuses to close
        // with an unusable link, whether Ok is clicked or not.
        dialog.done(QDialog::Accepted);
        QVERIFY(dialog.isVisible());
        edit->setText("https://h/client/guest;id=s1;key=k");
        QVERIFY(ok->isEnabled());
        // sessionId reflects the link currently in the edit, parsed as the user types.
        QCOMPARE(dialog.sessionId(), QStringLiteral("s1"));
        ok->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // A good key starts the viewer named after the reply; no sign-in and no token reach the server;
    // the link's path reaches the server.
    void joinStartsTheViewer_data() {
        // params is the object the connect reply carries; title is the window title the viewer
        // must get. With no name, or an empty one, the title falls back to "Viewing " followed by
        // the session id.
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<QString>("title");
        // The viewer takes the reply's own name when it has one.
        QTest::newRow("named") << QJsonObject{{"name", "Desk"}} << "Desk";
        QTest::newRow("unnamed") << QJsonObject() << "Viewing shared-1";
        QTest::newRow("empty name") << QJsonObject{{"name", ""}} << "Viewing shared-1";
    }

    void joinStartsTheViewer() {
        QFETCH(QJsonObject, params);
        QFETCH(QString, title);
        DisplaySim::Server display;
        QVERIFY(display.listen());
        Server server;
        QVERIFY(server.start());
        server.route("POST", "/v3/api/nologin/share/connect",
                     [&](const Request& r) {
                         // The route refuses any key other than "good", so a successful join
                         // proves the key reached the request body under "key".
                         if (r.json().value("key").toString() != QLatin1String("good"))
                             return Response::error("denied", "wrong sharing key");
                         // The success reply echoes the requested id and lists the display
                         // simulator's URL as the only endpoint, which is where the viewer must
                         // connect.
                         return Response::result(QJsonObject{
                             {"id", r.json().value("id").toString()},
                             {"urls", QJsonArray{display.url().toString()}},
                             {"params", params}});
                     },
                     false);

        HttpsConnection connection;
        connection.setHost("127.0.0.1");
        connection.setPort(server.port());
        // A server under a sub-path: the API paths stay at the host's root.
        connection.setUri("/sub");
        joinSharedSession(connection, "shared-1", "good", QString());
        // The progress box is already up when joinSharedSession returns, before any reply has
        // come.
        QVERIFY(boxNamed("JoinProgressBox"));
        // A longer timeout is used because the viewer appears only after the reply arrives and the
        // viewer has started.
        QTRY_VERIFY_WITH_TIMEOUT(findViewer(joinedServer(connection), "shared-1"), 10000);
        QPointer<RdpInstance> viewer = findViewer(joinedServer(connection), "shared-1");
        QCOMPARE(viewer->windowTitle(), title);
        // awaitMainSequence confirms that the viewer actually spoke to the display simulator, not
        // just that it was created.
        QVERIFY(display.awaitMainSequence(10000));
        QTRY_VERIFY(!boxNamed("JoinProgressBox"));

        const QList<Request> requests = server.requests("/v3/api/nologin/share/connect");
        QCOMPARE(requests.size(), 1);
        // No token header is sent, and the loop below checks that no auth or user path was
        // requested at all.
        QVERIFY(requests.first().header("X-VELNOR-TOKEN").isEmpty());
        QCOMPARE(requests.first().json().value("id").toString(), QStringLiteral("shared-1"));
        for (const Request& r : server.requests())
            QVERIFY2(!r.path.startsWith("/v3/api/auth") && !r.path.startsWith("/v3/api/user"), qPrintable(r.path));

        // quit makes the viewer delete itself; waiting for the QPointer to clear keeps later tests
        // from finding it in the registry.
        viewer->quit();
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), 10000);
        closeAllBoxes();
    }

    // A refused key: a warning with the server's message as plain text, no viewer.
    void refusedJoinShowsTheMessage() {
        Server server;
        QVERIFY(server.start());
        server.route("POST", "/v3/api/nologin/share/connect",
                     [](const Request&) { return Response::error("denied", "<b>wrong</b> key"); }, false);
        HttpsConnection connection;
        connection.setHost("127.0.0.1");
        connection.setPort(server.port());
        joinSharedSession(connection, "s-refused", "bad", QString());
        QTRY_VERIFY(boxNamed("JoinFailureBox"));
        QMessageBox* failure = boxNamed("JoinFailureBox");
        QCOMPARE(failure->textFormat(), Qt::PlainText);
        QVERIFY(failure->text().contains("<b>wrong</b> key"));
        QTRY_VERIFY(!boxNamed("JoinProgressBox"));
        // A refused join registers no viewer under the connection's server.
        QVERIFY(!findViewer(joinedServer(connection), "s-refused"));
        closeAllBoxes();
    }

    // Abort before the reply: no viewer and no box, whatever the reply says afterwards.
    void abortBeforeTheReply() {
        DisplaySim::Server display;
        QVERIFY(display.listen());
        Server server;
        QVERIFY(server.start());
        server.route("POST", "/v3/api/nologin/share/connect",
                     [&](const Request&) {
                         // after(500) holds the reply for half a second, giving time to press
                         // Abort while the reply is still pending.
                         return Response::result(QJsonObject{{"id", "s-abort"},
                                                             {"urls", QJsonArray{display.url().toString()}}})
                             .after(500);
                     },
                     false);
        HttpsConnection connection;
        connection.setHost("127.0.0.1");
        connection.setPort(server.port());
        joinSharedSession(connection, "s-abort", "good", QString());
        QMessageBox* progress = boxNamed("JoinProgressBox");
        QVERIFY(progress);
        // The test waits until the request has reached the server, so Abort is pressed while the
        // reply is outstanding, not before the request was sent.
        QTRY_COMPARE(server.requests("/v3/api/nologin/share/connect").size(), 1);
        progress->button(QMessageBox::Abort)->click();
        // 1500 ms covers the 500 ms reply delay plus time for a late reply to be acted on, if it
        // were.
        QTest::qWait(1500);
        QVERIFY(!findViewer(joinedServer(connection), "s-abort"));
        QVERIFY(!boxNamed("JoinProgressBox"));
        QVERIFY(!boxNamed("JoinFailureBox"));
    }

    // A guest link has no setting that ignores certificate errors: the user answers the server's
    // untrusted certificate by hand. Once accepted, the viewer reaches the session with that
    // certificate, through the server's relay or at the direct endpoint. Another certificate at the
    // direct endpoint is still refused, and a refusal at the question (Escape, or Return, which takes
    // the safe choice) ends the join without a viewer and without a request.
    void joinWithCertificateAnsweredByHand_data() {
        // "relay" routes the viewer through the test server; the other two values make the display
        // listen as a secure WebSocket with its own certificate.
        QTest::addColumn<QString>("endpoint"); // "relay", "direct" or "other certificate"
        QTest::addColumn<int>("answer");       // CertificateAnswer::Answer
        QTest::addColumn<bool>("shown");
        QTest::newRow("relay, accepted") << "relay" << int(CertificateAnswer::ClickIgnore) << true;
        QTest::newRow("direct, accepted") << "direct" << int(CertificateAnswer::ClickIgnore) << true;
        // shown is false here: the answer accepts the server's certificate, but the endpoint
        // presents a different one, so the viewer never gets through.
        QTest::newRow("direct with another certificate, accepted")
            << "other certificate" << int(CertificateAnswer::ClickIgnore) << false;
        QTest::newRow("relay, refused with Escape") << "relay" << int(CertificateAnswer::PressEscape) << false;
        QTest::newRow("relay, refused with Return") << "relay" << int(CertificateAnswer::PressReturn) << false;
    }

    void joinWithCertificateAnsweredByHand() {
        QFETCH(QString, endpoint);
        QFETCH(int, answer);
        QFETCH(bool, shown);
        // Certificates that nothing on this machine vouches for.
        const HttpsPeer::Certificate serverCertificate = HttpsPeer::selfSignedCertificate("joined by hand");
        const HttpsPeer::Certificate otherCertificate = HttpsPeer::selfSignedCertificate("other endpoint");
        QVERIFY2(!serverCertificate.isNull() && !otherCertificate.isNull(), qPrintable(serverCertificate.error));
        DisplaySim::ServerOptions options;
        // "direct" gives the endpoint the server's own certificate, so the one accepted answer
        // covers both. "other certificate" gives the endpoint a second certificate that was never
        // accepted.
        if (endpoint != QLatin1String("relay")) {
            const HttpsPeer::Certificate& endpointCertificate =
                endpoint == QLatin1String("direct") ? serverCertificate : otherCertificate;
            options.transport = DisplaySim::Transport::SecureWebSocket;
            options.certificatePem = endpointCertificate.certificate.toPem();
            options.keyPem = endpointCertificate.key.toPem();
        }
        DisplaySim::Server display(options);
        QVERIFY2(display.listen(), qPrintable(display.errorString()));

        Server server;
        server.setCertificate(serverCertificate);
        QVERIFY(server.start());
        QJsonObject reply{{"id", "shared-2"}, {"params", QJsonObject{{"name", "Desk"}}}};
        // With the relay, the reply lists no endpoint URL. The last argument to relayTo is false
        // because a guest has no token, as the trailing comment notes.
        if (endpoint == QLatin1String("relay"))
            server.relayTo("/client/protocol", display.url(), false); // a guest has no token
        else
            reply.insert("urls", QJsonArray{display.url().toString()});
        server.route(
            "POST", "/v3/api/nologin/share/connect", [reply](const Request&) { return Response::result(reply); },
            false);

        // The answerer is set up before the join starts, so it is in place when the certificate
        // question comes up. It counts each time the question is asked in asked.
        CertificateAnswer user(static_cast<CertificateAnswer::Answer>(answer));
        HttpsConnection connection;
        connection.setHost("127.0.0.1");
        connection.setPort(server.port());
        joinSharedSession(connection, "shared-2", "good", QString());
        if (shown) {
            QVERIFY2(display.awaitMainSequence(20000), qPrintable(display.transcriptText()));
            // Exactly one WebSocket upgrade reached the display. Its query tells the two ways
            // apart: the relay sends "id=shared-2", and the direct endpoint gets no query.
            QCOMPARE(display.upgrades().size(), 1);
            // The relay names the session; the direct endpoint is the session's own.
            QCOMPARE(display.upgrades().first().query,
                     endpoint == QLatin1String("relay") ? QStringLiteral("id=shared-2") : QString());
            QPointer<RdpInstance> viewer = findViewer(joinedServer(connection), "shared-2");
            QVERIFY(viewer);
            QTRY_VERIFY(viewer->connected());
            viewer->quit();
            QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), 10000);
        } else if (answer != CertificateAnswer::ClickIgnore) {
            QTRY_VERIFY_WITH_TIMEOUT(boxNamed("JoinFailureBox"), 20000);
            QVERIFY(!findViewer(joinedServer(connection), "shared-2"));
            QVERIFY(server.requests().isEmpty());
        } else {
            // The viewer starts, refuses the endpoint's certificate, and tells the user it could not
            // connect.
            QTRY_VERIFY_WITH_TIMEOUT(viewerFailureShown(), 20000);
            QTRY_VERIFY(!findViewer(joinedServer(connection), "shared-2"));
            QVERIFY(display.upgrades().isEmpty());
        }
        // In every row the certificate question is asked exactly once. In the "other certificate"
        // row, that means the endpoint's certificate is refused without a second question.
        QCOMPARE(user.asked, 1);
        closeAllBoxes();
    }

    // A connection port of 0 stands for 3300.
    void portZeroIs3300() {
        Server server;
        // The test needs the fixed port 3300 and is skipped if the server cannot bind it.
        if (!server.start(Server::Https, 3300))
            QSKIP("port 3300 is taken on this machine");
        server.route("POST", "/v3/api/nologin/share/connect",
                     [](const Request&) { return Response::error("denied", "no"); }, false);
        HttpsConnection connection;
        connection.setHost("127.0.0.1");
        // With port 0, a request that arrives at the server on 3300 shows that 0 stands for 3300.
        // The error reply then only has to produce the failure box.
        connection.setPort(0);
        joinSharedSession(connection, "s0", "k", QString());
        QTRY_COMPARE(server.requests("/v3/api/nologin/share/connect").size(), 1);
        QTRY_VERIFY(boxNamed("JoinFailureBox"));
        closeAllBoxes();
    }

private:
    // The window shown in initTestCase. As a member, it stays alive and visible for the whole run.
    QWidget m_keeper;
};

// QTEST_MAIN creates the QApplication that the dialogs and message boxes require.
QTEST_MAIN(TestSessionJoin)
#include "tst_session_join.moc"
