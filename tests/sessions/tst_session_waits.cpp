// The session page's requests that wait for the server's work (a connect, a shared-session connect, a
// start, a command run in the foreground), against a real HTTPS server and a real sshd that hold them:
// the page shows each wait with a way to cancel it; cancelling, closing the page and signing out end
// it (the server sees the connection closed, or the ssh process ends, or the late answer is dropped);
// and nothing of the ended request acts later.

#include "sessions/SessionListWidget.h"

#include "../rpc/ssh/SshRpcFixture.h"

#include "HttpsServer.h"
#include "rpc/RpcInstanceSsh.h"
#include "rpc/RpcInstanceWeb.h"
#include "sessions/ConnectionContext.h"
#include "sessions/SessionActions.h"
#include "sessions/SessionDialogs.h"
#include "sessions/ViewerRegistry.h"
#include "signin/SshProcess.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using HttpsPeer::Request;
using HttpsPeer::Response;
using HttpsPeer::Server;

namespace {

constexpr int wait = 20000;
// How long the servers hold the request. Over HTTPS longer than any wait of the test: an answer that
// is built at all means the client kept the connection. Over ssh the answer does come, while the
// page is still there to receive it.
constexpr int webHoldMs = 120000;
constexpr int sshHoldMs = 3000;

enum class Operation { Connect, SharedConnect, Start, Command };
enum class Ending { Cancel, Close, SignOut };

QString pathOf(Operation operation) {
    switch (operation) {
    case Operation::Connect:
        return QStringLiteral("/v3/api/session/connect");
    case Operation::SharedConnect:
        return QStringLiteral("/v3/api/share/connect");
    case Operation::Start:
        return QStringLiteral("/v3/api/session/start");
    case Operation::Command:
        return QStringLiteral("/v3/api/session/exec");
    }
    return QString();
}

// The answer the server gives once it has done the work: a viewer to start, or a command's output.
QJsonObject answerOf(Operation operation) {
    if (operation == Operation::Command)
        return QJsonObject{{"code", 0},
                           {"output", QJsonArray{QJsonObject{{"line", "done"}, {"type", "stdout"}}}}};
    return QJsonObject{{"id", "held-1"},
                       {"webSocketPort", 9},
                       {"uri", "/client/protocol"},
                       {"urls", QJsonArray{"ws://127.0.0.1:9/client/protocol"}}};
}

// What the user sees of the wait: the text of each line at the foot of the page, when shown.
QStringList shownWaits(QWidget* page) {
    QStringList texts;
    auto* bar = page->findChild<QWidget*>(QStringLiteral("WaitBar"));
    if (!bar || !bar->isVisible())
        return texts;
    for (QWidget* line : bar->findChildren<QWidget*>(QStringLiteral("WaitLine"))) {
        auto* label = line->findChild<QLabel*>(QStringLiteral("WaitText"));
        auto* cancel = line->findChild<QPushButton*>(QStringLiteral("CancelWaitButton"));
        if (line->isVisible() && label && cancel && cancel->isVisible() && cancel->isEnabled())
            texts << label->text();
    }
    return texts;
}

QPushButton* cancelButton(QWidget* page) {
    for (QPushButton* button : page->findChildren<QPushButton*>(QStringLiteral("CancelWaitButton")))
        if (button->isVisible())
            return button;
    return nullptr;
}

// Top-level windows shown now, other than the given ones.
QList<QWidget*> otherWindows(const QList<QWidget*>& known) {
    QList<QWidget*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && !known.contains(widget))
            shown << widget;
    return shown;
}

void closeOtherWindows(const QList<QWidget*>& known) {
    for (QWidget* widget : otherWindows(known))
        widget->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Sends the operation the way the page's user does.
bool send(SessionListWidget* page, Operation operation) {
    switch (operation) {
    case Operation::Connect:
        page->connectSession(QStringLiteral("s1"), QStringLiteral("Desk"));
        return true;
    case Operation::SharedConnect:
        page->findChild<QComboBox*>(QStringLiteral("SharedWithMeComboBox"))->setCurrentIndex(1);
        page->connectSession(QStringLiteral("s1"), QStringLiteral("Desk"));
        return true;
    case Operation::Start:
        // What the new-session dialog hands over when it is accepted.
        page->startSession(QJsonObject{
            {"command", "xterm"}, {"name", ""}, {"params", QJsonObject()}, {"forms", QJsonArray()}});
        return true;
    case Operation::Command: {
        page->sessionAction(Session::fromJson(QJsonObject{{"id", "s1"}, {"command", "xterm"}}),
                            SessionAction::ExecuteCommand);
        ExecDialog* dialog = nullptr;
        for (ExecDialog* d : page->findChildren<ExecDialog*>())
            if (d->isVisible())
                dialog = d;
        if (!dialog)
            return false;
        dialog->commandEdit()->setPlainText(QStringLiteral("make world"));
        dialog->buttonBox()->button(QDialogButtonBox::Ok)->click();
        return true;
    }
    }
    return false;
}

// The name the wait is shown by.
QString nameOf(Operation operation) {
    switch (operation) {
    case Operation::Connect:
    case Operation::SharedConnect:
        return QStringLiteral("Desk");
    case Operation::Start:
        return QStringLiteral("xterm");
    case Operation::Command:
        return QStringLiteral("make world");
    }
    return QString();
}

void ends(Ending ending, QPointer<SessionListWidget>& page) {
    switch (ending) {
    case Ending::Cancel:
        cancelButton(page)->click();
        break;
    case Ending::Close:
        // What Close Tab (Ctrl+W) does to the page.
        page->close();
        break;
    case Ending::SignOut:
        page->logout();
        break;
    }
}

void addRows() {
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<Ending>("ending");
    const QList<QPair<const char*, Operation>> operations{
        {"connect", Operation::Connect},
        {"shared-session connect", Operation::SharedConnect},
        {"start", Operation::Start},
        {"command in the foreground", Operation::Command}};
    const QList<QPair<const char*, Ending>> endings{
        {"cancelled", Ending::Cancel}, {"page closed", Ending::Close}, {"signed out", Ending::SignOut}};
    for (const auto& operation : operations)
        for (const auto& ending : endings)
            QTest::addRow("%s, %s", operation.first, ending.first) << operation.second << ending.second;
}

} // namespace

Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(Ending)

class TestSessionWaits : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QLoggingCategory::setFilterRules("velnor.rpc.debug=false");
        // A visible window keeps the quit policy from ending the event loops.
        m_keeper.show();
    }

    void web_data() { addRows(); }
    void web() {
        QFETCH(Operation, operation);
        QFETCH(Ending, ending);
        const QString path = pathOf(operation);
        Server server;
        // A profile without a message of the day: every window shown later is the request's doing.
        server.route("POST", "/v3/api/user/me",
                     [](const Request&) { return Response::result(QJsonObject()); });
        QVERIFY(server.start(Server::Https));
        bool answered = false;
        const QJsonObject answer = answerOf(operation);
        server.script("POST", path, Response::later(webHoldMs, [&answered, answer] {
                          answered = true;
                          return Response::result(answer);
                      }));
        QSharedPointer<RpcInstanceWeb> web(new RpcInstanceWeb(server.url(), true, false, nullptr));
        web->setAuthToken(QString::fromUtf8(server.token()));
        const QString viewers = viewerServerOf(web.data());
        const QWeakPointer<RpcInstanceWeb> weak = web;
        QPointer<SessionListWidget> page =
            new SessionListWidget(web, QSharedPointer<ConnectionContext>::create(), QJsonObject());
        web.reset();
        page->setAttribute(Qt::WA_DeleteOnClose);
        page->show();
        page->beginInteraction();
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests("/v3/api/user/me").isEmpty(), wait);
        const QList<QWidget*> known{&m_keeper, page.data()};

        QVERIFY(send(page, operation));
        QTRY_COMPARE_WITH_TIMEOUT(server.heldRequests(), 1, wait);
        QCOMPARE(server.requests(path).size(), 1);
        // The wait is shown, by what it waits for, with a way to end it.
        QTRY_COMPARE_WITH_TIMEOUT(shownWaits(page).size(), 1, wait);
        QVERIFY2(shownWaits(page).first().contains(nameOf(operation)), qPrintable(shownWaits(page).first()));
        QVERIFY(cancelButton(page));

        ends(ending, page);
        // The server sees the request given up: its connection closes before it answered.
        QTRY_COMPARE_WITH_TIMEOUT(server.heldRequests(), 0, wait);
        QVERIFY(!answered);
        if (ending == Ending::Cancel) {
            QVERIFY(page);
            QVERIFY(shownWaits(page).isEmpty());
            QVERIFY(weak.toStrongRef()->log().join('\n').contains("cancelled"));
        } else {
            // The sign-out still reaches the server.
            QTRY_COMPARE_WITH_TIMEOUT(server.requests("/v3/api/user/logout").size(), 1, wait);
        }
        if (ending == Ending::Close) {
            QTRY_VERIFY_WITH_TIMEOUT(page.isNull(), wait);
            QTRY_VERIFY_WITH_TIMEOUT(weak.isNull(), wait);
        }
        QCoreApplication::processEvents();
        QVERIFY(!findViewer(viewers, "held-1"));
        QCOMPARE(otherWindows(known).size(), 0);
        closeOtherWindows(known);
        delete page.data();
    }

    void ssh_data() { addRows(); }
    void ssh() {
        QFETCH(Operation, operation);
        QFETCH(Ending, ending);
        const QString path = pathOf(operation);
        SshRpcFixture fixture;
        QString error;
        QVERIFY2(fixture.start(&error), qPrintable(error));
        qunsetenv("SSH_ASKPASS");
        qunsetenv("SSH_AUTH_SOCK");
        // The held answer, followed by a session update that tells the test it has been delivered.
        const QJsonObject marker{{"jsonrpc", "2.0"},
                                 {"method", "session-update"},
                                 {"params", QJsonObject{{"session", QJsonObject{{"id", "answered"}}}}}};
        const QJsonObject script{
            {"methods", QJsonObject{{"/v3/api/user/me", QJsonObject{{"result", QJsonObject()}}},
                                    {path, QJsonObject{{"delayMs", sshHoldMs},
                                                       {"result", answerOf(operation)},
                                                       {"after", QJsonArray{marker}}}}}}};
        QSharedPointer<RpcInstanceSsh> ssh(new RpcInstanceSsh(fixture.settings(script)));
        QSignalSpy ready(ssh.data(), &RpcInstance::ready);
        QSignalSpy finished(ssh.data(), &RpcInstance::finished);
        QSignalSpy updates(ssh.data(), &RpcInstance::sessionUpdated);
        QVERIFY(QTest::qWaitFor([&] { return ready.count() == 1 || finished.count() > 0; }, wait));
        QVERIFY2(ready.count() == 1, qPrintable(ssh->log().join('\n')));
        const QString viewers = viewerServerOf(ssh.data());
        const QPointer<SshProcess> process = ssh->process();
        const QWeakPointer<RpcInstanceSsh> weak = ssh;
        QPointer<SessionListWidget> page =
            new SessionListWidget(ssh, QSharedPointer<ConnectionContext>::create(), QJsonObject());
        ssh.reset();
        page->setAttribute(Qt::WA_DeleteOnClose);
        page->show();
        page->beginInteraction();
        const QList<QWidget*> known{&m_keeper, page.data()};

        QVERIFY(send(page, operation));
        const auto sent = [&] {
            for (const QJsonObject& request : fixture.recorded())
                if (request.value("method").toString() == path)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(sent(), wait);
        QTRY_COMPARE_WITH_TIMEOUT(shownWaits(page).size(), 1, wait);
        QVERIFY2(shownWaits(page).first().contains(nameOf(operation)), qPrintable(shownWaits(page).first()));
        QVERIFY(cancelButton(page));

        ends(ending, page);
        if (ending == Ending::Close) {
            // Nothing of the page keeps its connection: ssh ends.
            QTRY_VERIFY_WITH_TIMEOUT(page.isNull(), wait);
            QTRY_VERIFY_WITH_TIMEOUT(weak.isNull(), wait);
            QTRY_VERIFY_WITH_TIMEOUT(process.isNull(), wait);
        } else {
            QVERIFY(page);
            QVERIFY(shownWaits(page).isEmpty());
            // The answer comes while the page is still there, and is dropped.
            QTRY_VERIFY_WITH_TIMEOUT(updates.count() > 0, wait);
            QCoreApplication::processEvents();
            QVERIFY(shownWaits(page).isEmpty());
        }
        QVERIFY(!findViewer(viewers, "held-1"));
        QCOMPARE(otherWindows(known).size(), 0);
        closeOtherWindows(known);
        delete page.data();
    }

    // A wait that the server answers ends by itself; the page's next wait is shown again.
    void answeredWaitGoes() {
        Server server;
        server.route("POST", "/v3/api/user/me",
                     [](const Request&) { return Response::result(QJsonObject()); });
        QVERIFY(server.start(Server::Https));
        const QString path = pathOf(Operation::Command);
        server.script("POST", path, Response::result(answerOf(Operation::Command)).after(1500));
        QSharedPointer<RpcInstanceWeb> web(new RpcInstanceWeb(server.url(), true, false, nullptr));
        web->setAuthToken(QString::fromUtf8(server.token()));
        SessionListWidget page(web, QSharedPointer<ConnectionContext>::create(), QJsonObject());
        page.show();
        page.beginInteraction();
        const QList<QWidget*> known{&m_keeper, &page};
        QVERIFY(send(&page, Operation::Command));
        QTRY_COMPARE_WITH_TIMEOUT(shownWaits(&page).size(), 1, wait);
        QTRY_VERIFY_WITH_TIMEOUT(shownWaits(&page).isEmpty(), wait);
        // The output is shown.
        QTRY_COMPARE_WITH_TIMEOUT(otherWindows(known).size(), 1, wait);
        closeOtherWindows(known);
        server.script("POST", path, Response::silent());
        QVERIFY(send(&page, Operation::Command));
        QTRY_COMPARE_WITH_TIMEOUT(shownWaits(&page).size(), 1, wait);
    }

    // Two commands wait at once: cancelling one leaves the other, whose output is shown when it comes;
    // a refused one goes from the foot of the page and its failure is shown.
    void twoWaitsEndApart() {
        Server server;
        server.route("POST", "/v3/api/user/me",
                     [](const Request&) { return Response::result(QJsonObject()); });
        QVERIFY(server.start(Server::Https));
        const QString path = pathOf(Operation::Command);
        bool firstAnswered = false;
        server.script("POST", path,
                      QList<Response>{Response::later(webHoldMs,
                                                      [&firstAnswered] {
                                                          firstAnswered = true;
                                                          return Response::result(
                                                              answerOf(Operation::Command));
                                                      }),
                                      Response::result(answerOf(Operation::Command)).after(3000),
                                      Response::error("denied", "not now").after(500)});
        QSharedPointer<RpcInstanceWeb> web(new RpcInstanceWeb(server.url(), true, false, nullptr));
        web->setAuthToken(QString::fromUtf8(server.token()));
        SessionListWidget page(web, QSharedPointer<ConnectionContext>::create(), QJsonObject());
        page.show();
        page.beginInteraction();
        const QList<QWidget*> known{&m_keeper, &page};
        QVERIFY(send(&page, Operation::Command));
        QTRY_COMPARE_WITH_TIMEOUT(server.heldRequests(), 1, wait);
        QVERIFY(send(&page, Operation::Command));
        QTRY_COMPARE_WITH_TIMEOUT(shownWaits(&page).size(), 2, wait);
        cancelButton(&page)->click();
        QCOMPARE(shownWaits(&page).size(), 1);
        // The other one is still asked, and answered.
        QTRY_VERIFY_WITH_TIMEOUT(shownWaits(&page).isEmpty(), wait);
        QTRY_COMPARE_WITH_TIMEOUT(otherWindows(known).size(), 1, wait);
        QVERIFY(qobject_cast<ExecOutputDialog*>(otherWindows(known).first()));
        QTRY_COMPARE_WITH_TIMEOUT(server.heldRequests(), 0, wait);
        QVERIFY(!firstAnswered);
        closeOtherWindows(known);
        // Refused: the line goes, the box says why.
        QVERIFY(send(&page, Operation::Command));
        QTRY_COMPARE_WITH_TIMEOUT(otherWindows(known).size(), 1, wait);
        QVERIFY(shownWaits(&page).isEmpty());
        auto* box = qobject_cast<QMessageBox*>(otherWindows(known).first());
        QVERIFY(box);
        QVERIFY2(box->text().contains("not now"), qPrintable(box->text()));
        closeOtherWindows(known);
    }

private:
    QWidget m_keeper;
};

QTEST_MAIN(TestSessionWaits)

#include "tst_session_waits.moc"
