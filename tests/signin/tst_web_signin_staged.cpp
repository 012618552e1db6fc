// The staged sign-in of an https connection against the HTTPS test server's ssh-auth API: the user
// name, the configuration answer, the server selection and the failure page.

#include "AgentPeers.h"
#include "SignInTestSupport.h"
#include "SshAuthFlow.h"
#include "platform/system/UserInfo.h"
#include "signin/AuthInstance.h"
#include "signin/WebInitDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTcpServer>
#include <QScopeGuard>
#include <QTest>
#include <QTextBrowser>

using HttpsPeer::Response;
using HttpsPeer::Server;
using HttpsPeer::SshAuthFlow;

// Registering Response as a metatype lets QFETCH carry it as a column in configurationAnswer's
// data table.
Q_DECLARE_METATYPE(HttpsPeer::Response)

namespace {

// Every wait below is bounded at 20 seconds, in milliseconds, so that a stalled dialog fails the
// test instead of hanging it.
constexpr int wait = 20000;
const QString authPath = QStringLiteral("/v3/api/auth/ssh");
const QString configPath = QStringLiteral("/v3/api/auth/ssh/config");

// Holds one sign-in attempt. start must come before open, because open builds the dialog on the
// instance that start creates. The spies exist only after open.
struct Run {
    Server server;
    QScopedPointer<SystemTrust> systemTrust;
    SshAuthFlow* flow = nullptr;
    QSharedPointer<RpcInstanceWeb> web;
    QScopedPointer<WebInitDialog> dialog;
    QScopedPointer<QSignalSpy> succeeded, failed;

    // Unless the system trusts the server, the user accepts its certificate by hand.
    bool start(const SshAuthFlow::Config& config, bool trustedBySystem = true) {
        // A server that fails to start makes start return false, and the caller's QVERIFY stops
        // the test before anything else is set up.
        if (!server.start(Server::Https))
            return false;
        if (trustedBySystem)
            systemTrust.reset(new SystemTrust(server));
        // The flow is installed on the auth path with the given steps; tests read its recorded
        // first requests and signature counts afterwards.
        flow = SshAuthFlow::install(server, authPath, config);
        web = webInstance(server);
        return true;
    }
    void open(const QVariantMap& userInfo) {
        // The user-info map decides the first page: an empty map opens the username page, and a
        // "login" entry skips it.
        dialog.reset(new WebInitDialog(web, userInfo, QStringLiteral("ssh"), nullptr));
        // The spies are made before show, so no early success or failure emitted while the dialog
        // opens is missed.
        succeeded.reset(new QSignalSpy(dialog.data(), &WebInitDialog::succeeded));
        failed.reset(new QSignalSpy(dialog.data(), &WebInitDialog::failed));
        dialog->show();
    }
    // This reads the index of the first QStackedWidget found in the dialog, and it needs open to
    // have run first.
    int page() const { return dialog->findChild<QStackedWidget*>()->currentIndex(); }
    template <typename T>
    T* child(const char* name) const {
        return dialog->findChild<T*>(QLatin1String(name));
    }
    // This waits until the answer page is current, the answer field is enabled and the
    // instructions read exactly the prompt. Only then does it type and press Continue. It returns
    // false on timeout, so callers wrap it in QVERIFY.
    bool answer(const QString& prompt, const QString& text) {
        auto* field = child<QLineEdit>("AnswerLineEdit");
        if (!QTest::qWaitFor(
                [&] {
                    return page() == WebInitDialog::AnswerPage && field->isEnabled() &&
                           child<QLabel>("InstructionsLabel")->text() == prompt;
                },
                wait))
            return false;
        field->setText(text);
        QTest::mouseClick(buttonNamed(dialog.data(), QStringLiteral("Continue")), Qt::LeftButton);
        return true;
    }
};

// The default flow has one password stage and a final reply carrying the token. Tests copy it and
// change steps, servers, banner or keys.
SshAuthFlow::Config passwordFlow() {
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("password")};
    config.finalReply = QJsonObject{{QStringLiteral("token"), QStringLiteral("signed-in-token")}};
    return config;
}

} // namespace

class TestWebSignInStaged : public QObject {
    Q_OBJECT
private slots:
    void init();
    void usernamePage();
    void loginSkipsUsernamePage();
    void returnContinuesOnce();
    void configurationAnswer_data();
    void configurationAnswer();
    void serverSelection_data();
    void serverSelection();
    void failurePage();
    void silentServer_data();
    void silentServer();
    void promptIsShownAsText();
    void agentKeySignsIn();
    void agentKeyWaitsForTheUserOnACertificateAcceptedByHand();
    void formIsNotASignInStage();
};

// Sign answers remembered by AuthInstance are cleared before each test, so a choice made in one
// test cannot answer a question in the next.
void TestWebSignInStaged::init() {
    AuthInstance::forgetSignAnswers();
}

void TestWebSignInStaged::usernamePage() {
    Run run;
    QVERIFY(run.start(passwordFlow()));
    run.open(QVariantMap());
    // With no user info, the dialog starts on the username page.
    QCOMPARE(run.page(), int(WebInitDialog::UsernamePage));
    auto* name = run.child<QLineEdit>("UsernameLineEdit");
    QCOMPARE(name->text(), platform::loginName());
    // The field is prefilled with the login name, and all of it is selected, so the first typed
    // key replaces it.
    QCOMPARE(name->selectedText(), name->text());
    QAbstractButton* next = buttonNamed(run.dialog.data(), QStringLiteral("Continue"));
    QVERIFY(next && buttonNamed(run.dialog.data(), QStringLiteral("Abort")));
    name->clear();
    // An empty name disables Continue.
    QVERIFY(!next->isEnabled());
    QTest::keyClicks(name, QStringLiteral("alice"));
    QVERIFY(next->isEnabled());
    // Nothing reaches the server until Continue is pressed.
    QVERIFY(run.server.requests().isEmpty());
    QTest::mouseClick(next, Qt::LeftButton);

    QVERIFY(run.answer(QStringLiteral("Password"), QStringLiteral("secret")));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    QCOMPARE(run.failed->size(), 0);
    // The one first request carries the typed name and asks for public keys, the banner and server
    // selection, all true.
    QCOMPARE(run.flow->firstRequests,
             (QList<QJsonObject>{QJsonObject{{QStringLiteral("username"), QStringLiteral("alice")},
                                             {QStringLiteral("usePK"), true},
                                             {QStringLiteral("banner"), true},
                                             {QStringLiteral("selectServer"), true}}}));
    // The configuration is fetched exactly once per sign-in.
    QCOMPARE(run.server.requests(configPath).size(), 1);
    // The final reply's token signs the instance in.
    QCOMPARE(run.web->authToken(), QStringLiteral("signed-in-token"));
}

void TestWebSignInStaged::loginSkipsUsernamePage() {
    Run run;
    QVERIFY(run.start(passwordFlow()));
    run.open(QVariantMap{{QStringLiteral("login"), QStringLiteral("bob")},
                         {QStringLiteral("displayName"), QStringLiteral("Bob")}});
    // A login in the user info skips the username page, and the dialog shows its status page while
    // it connects.
    QCOMPARE(run.page(), int(WebInitDialog::StatusPage));
    QCOMPARE(run.child<QLabel>("StatusLabel")->text(), QStringLiteral("Connecting..."));
    QVERIFY(run.answer(QStringLiteral("Password"), QStringLiteral("secret")));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    // The login from the user info, not the system's login name, becomes the username sent.
    QCOMPARE(run.flow->firstRequests.value(0).value(QLatin1String("username")).toString(),
             QStringLiteral("bob"));
}

// Return in a field presses Continue, once: a second Return while the answer is on its way sends
// nothing more and does not abort.
void TestWebSignInStaged::returnContinuesOnce() {
    Run run;
    QVERIFY(run.start(passwordFlow()));
    run.open(QVariantMap());
    // Any rejection would mean the second Return reached Abort or closed the dialog.
    QSignalSpy rejected(run.dialog.data(), &QDialog::rejected);
    // Focus moves as it would for the user.
    QApplication::setActiveWindow(run.dialog.data());
    QVERIFY(QTest::qWaitForWindowActive(run.dialog.data()));
    auto* name = run.child<QLineEdit>("UsernameLineEdit");
    QCOMPARE(run.page(), int(WebInitDialog::UsernamePage));
    name->clear();
    QTest::keyClicks(name, QStringLiteral("alice"));
    QTest::keyClick(name, Qt::Key_Return);
    // The second Return goes to whatever widget holds focus after the first, or to the dialog when
    // none does, which is where a user's key would land.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : run.dialog.data(),
                    Qt::Key_Return);

    auto* field = run.child<QLineEdit>("AnswerLineEdit");
    // The answer page is waited for explicitly, because the password can only be typed once the
    // server has asked for it.
    QTRY_VERIFY_WITH_TIMEOUT(run.page() == WebInitDialog::AnswerPage && field->isEnabled(), wait);
    QTest::keyClicks(field, QStringLiteral("secret"));
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : run.dialog.data(),
                    Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    QCOMPARE(run.failed->size(), 0);
    QCOMPARE(rejected.size(), 0);
    // A single first request shows that the doubled Return on the username page did not start the
    // flow twice.
    QCOMPARE(run.flow->firstRequests.size(), 1);
    QCOMPARE(run.flow->firstRequests.value(0).value(QLatin1String("username")).toString(),
             QStringLiteral("alice"));
    QStringList passwords;
    // Every auth body that carries a password is collected. Exactly one "secret" proves the second
    // Return on the answer page sent nothing more.
    for (const QJsonObject& body : bodies(run.server, authPath)) {
        if (body.contains(QLatin1String("password")))
            passwords << body.value(QLatin1String("password")).toString();
    }
    QCOMPARE(passwords, QStringList{QStringLiteral("secret")});
}

// An empty failure column means the sign-in must succeed. Otherwise it names the expected failure.
void TestWebSignInStaged::configurationAnswer_data() {
    QTest::addColumn<Response>("config");
    QTest::addColumn<QString>("failure");
    QTest::newRow("agent allowed") << Response::result(QJsonObject{{QStringLiteral("agent"), true}})
                                   << QString();
    QTest::newRow("empty map") << Response::result(QJsonObject()) << QString();
    QTest::newRow("disable false") << Response::result(QJsonObject{{QStringLiteral("disable"), false}})
                                   << QString();
    QTest::newRow("disable true") << Response::result(QJsonObject{{QStringLiteral("disable"), true}})
                                  << QStringLiteral("ssh_disabled");
    // A 404 counts as having no configuration, and the sign-in goes on. A 500 fails with "http".
    QTest::newRow("not found") << Response::withStatus(404) << QString();
    QTest::newRow("server error") << Response::withStatus(500) << QStringLiteral("http");
}

void TestWebSignInStaged::configurationAnswer() {
    QFETCH(Response, config);
    QFETCH(QString, failure);
    Run run;
    QVERIFY(run.start(passwordFlow()));
    // The scripted reply replaces the flow's normal configuration answer for this row.
    run.server.script("POST", configPath, config);
    run.open(QVariantMap{{QStringLiteral("login"), QStringLiteral("bob")}});
    if (failure.isEmpty()) {
        QVERIFY(run.answer(QStringLiteral("Password"), QStringLiteral("secret")));
        QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(run.failed->size(), 1, wait);
    QCOMPARE(run.failed->at(0).at(0).toString(), failure);
    if (failure == QLatin1String("ssh_disabled"))
        QCOMPARE(run.failed->at(0).at(1).toString(), QStringLiteral("SSH is disabled."));
    // A failure at the configuration stage stops before any auth request is sent.
    QCOMPARE(run.server.requests(authPath).size(), 0);
}

void TestWebSignInStaged::serverSelection_data() {
    // Each choice is the hostname picked in the combo box, or "Automatic". The serverId column is
    // what the second request must carry for it.
    QTest::addColumn<QString>("choice"); // empty: cancelled
    QTest::addColumn<QString>("serverId");
    QTest::newRow("a named server") << QStringLiteral("beta") << QStringLiteral("s2");
    QTest::newRow("automatic") << QStringLiteral("Automatic") << QString();
    QTest::newRow("cancelled") << QString() << QString();
}

void TestWebSignInStaged::serverSelection() {
    QFETCH(QString, choice);
    QFETCH(QString, serverId);
    SshAuthFlow::Config config = passwordFlow();
    config.servers = QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("s1")},
                                            {QStringLiteral("hostname"), QStringLiteral("alpha")}},
                                QJsonObject{{QStringLiteral("id"), QStringLiteral("s2")},
                                            {QStringLiteral("hostname"), QStringLiteral("beta")}}};
    Run run;
    QVERIFY(run.start(config));
    run.open(QVariantMap{{QStringLiteral("login"), QStringLiteral("bob")}});
    QInputDialog* ask = nullptr;
    // The selection dialog is looked up by object name under the sign-in dialog, and the test
    // waits for it, since it only appears once the first reply lists servers.
    QVERIFY(QTest::qWaitFor([&] { return (ask = run.child<QInputDialog>("SelectServerDialog")) != nullptr; },
                            wait));
    QCOMPARE(ask->windowTitle(), QStringLiteral("Select Server"));
    QCOMPARE(ask->labelText(), QStringLiteral("Requested Server:"));
    // "Automatic" comes first, then the servers' hostnames in the order of the servers array. The
    // box is not editable, so only these values can be chosen.
    QCOMPARE(ask->comboBoxItems(),
             (QStringList{QStringLiteral("Automatic"), QStringLiteral("alpha"), QStringLiteral("beta")}));
    QCOMPARE(ask->textValue(), QStringLiteral("Automatic"));
    QVERIFY(!ask->isComboBoxEditable());
    if (choice.isEmpty()) {
        // Cancelling fails with "cancelled", an empty message and an empty map. No second request
        // follows the first.
        ask->reject();
        QTRY_COMPARE_WITH_TIMEOUT(run.failed->size(), 1, wait);
        QCOMPARE(run.failed->at(0), (QList<QVariant>{QStringLiteral("cancelled"), QString(), QVariantMap()}));
        QCOMPARE(run.flow->firstRequests.size(), 1);
        return;
    }
    ask->setTextValue(choice);
    ask->accept();
    QVERIFY(run.answer(QStringLiteral("Password"), QStringLiteral("secret")));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    // A chosen server costs a second first request. It turns selectServer off, names the server by
    // id (beta maps to s2, Automatic to an empty id) and keeps the username.
    QCOMPARE(run.flow->firstRequests.size(), 2);
    const QJsonObject second = run.flow->firstRequests.at(1);
    QCOMPARE(second.value(QLatin1String("selectServer")), QJsonValue(false));
    QCOMPARE(second.value(QLatin1String("serverId")), QJsonValue(serverId));
    QCOMPARE(second.value(QLatin1String("username")).toString(), QStringLiteral("bob"));
}

// A failed stage reply shows the failure with the instance's log and leaves only Close.
void TestWebSignInStaged::failurePage() {
    Run run;
    QVERIFY(run.start(passwordFlow()));
    run.open(QVariantMap{{QStringLiteral("login"), QStringLiteral("bob")}});
    // The first auth request is waited for, so the scripted error applies to the reply to the
    // password and not to the opening request.
    QTRY_COMPARE_WITH_TIMEOUT(run.server.requests(authPath).size(), 1, wait);
    // The failure's name and message are the server's text, shown as it is.
    const QString name = QStringLiteral("<h1>locked</h1>");
    const QString message = QStringLiteral("Account <img src=\"/dev/zero\"><b>locked</b>");
    // From here the auth path answers with an error whose name and message hold markup.
    run.server.script("POST", authPath, Response::error(name, message));
    QVERIFY(run.answer(QStringLiteral("Password"), QStringLiteral("secret")));
    QTRY_COMPARE_WITH_TIMEOUT(run.failed->size(), 1, wait);
    QCOMPARE(run.failed->at(0).at(0).toString(), name);
    QCOMPARE(run.failed->at(0).at(1).toString(), message);
    QCOMPARE(run.page(), int(WebInitDialog::StatusPage));
    QCOMPARE(run.child<QLabel>("StatusLabel")->text(), name);
    QCOMPARE(run.child<QLabel>("DetailsLabel")->text(), message);
    // No label may interpret the server's markup; an empty list is expected.
    QCOMPARE(labelsReadingMarkup(run.dialog.data()), QStringList());
    // The log browser holds the instance's log lines joined with newlines. The next check makes
    // sure that log is not empty, so the comparison is not of two empty strings.
    QCOMPARE(run.child<QTextBrowser>("LogTextBrowser")->toPlainText(),
             run.web->log().join(QLatin1Char('\n')));
    QVERIFY(!run.web->log().isEmpty());
    QVERIFY(buttonNamed(run.dialog.data(), QStringLiteral("Close")));
    // Once the page fails, Abort is replaced by Close.
    QVERIFY(!buttonNamed(run.dialog.data(), QStringLiteral("Abort")));
    QCOMPARE(run.succeeded->size(), 0);
}

// A server that accepts the connection and never answers, or trickles its answer a byte at a time:
// the sign-in fails with the reason once the bound of its requests has passed, instead of
// "Connecting..." for ever. Before the first answer the dialog's owner takes the failure; after the
// password it is the failure page.
void TestWebSignInStaged::silentServer_data() {
    QTest::addColumn<QString>("silence");
    QTest::addColumn<QString>("message");
    // Both messages name 2 seconds because silentServer sets the bound to 2000 ms.
    const QString silent = QStringLiteral("The server did not answer within 2 seconds.");
    QTest::newRow("silent from the start") << "start" << silent;
    QTest::newRow("configuration trickled") << "trickle"
                                            << "The server did not finish its answer within 2 seconds.";
    QTest::newRow("silent after the password") << "password" << silent;
}

void TestWebSignInStaged::silentServer() {
    QFETCH(QString, silence);
    QFETCH(QString, message);
    // The request bound comes from this variable. The guard below unsets it even when a QVERIFY
    // returns early.
    qputenv("VELNOR_REQUEST_TIMEOUT_MS", "2000");
    auto restoreBound = qScopeGuard([] { qunsetenv("VELNOR_REQUEST_TIMEOUT_MS"); });
    Run run;
    QVERIFY(run.start(passwordFlow()));
    // This listener accepts connections but never reads or writes.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    // For "start", the instance is replaced by one that points at the silent listener, so even the
    // configuration request goes unanswered.
    if (silence == QLatin1String("start"))
        run.web.reset(new RpcInstanceWeb(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort())),
                                         false, false, nullptr));
    // At one byte every half second, the answer would take minutes.
    if (silence == QLatin1String("trickle"))
        run.server.script(
            "POST", configPath,
            Response::result(QJsonObject{{QStringLiteral("methods"), QString(300, QLatin1Char('x'))}})
                .trickled(500));
    run.open(QVariantMap{{QStringLiteral("login"), QStringLiteral("bob")}});
    // The status label is checked right after open, before the bound could pass.
    QCOMPARE(run.child<QLabel>("StatusLabel")->text(), QStringLiteral("Connecting..."));
    if (silence != QLatin1String("password")) {
        QTRY_COMPARE_WITH_TIMEOUT(run.failed->size(), 1, wait);
        QCOMPARE(run.failed->at(0).at(0).toString(), QStringLiteral("http"));
        QCOMPARE(run.failed->at(0).at(1).toString(), message);
        // Before the password, the failure goes to the dialog's owner through the failed signal.
        // The pending connection proves the silent listener was reached, and a single
        // configuration request proves the trickled answer was not retried.
        if (silence == QLatin1String("start"))
            QVERIFY(silent.hasPendingConnections());
        else
            QCOMPARE(run.server.requests(configPath).size(), 1);
        return;
    }
    // The password case first lets the opening auth request be answered, then silences the path,
    // so only the request carrying the password goes unanswered.
    QTRY_COMPARE_WITH_TIMEOUT(run.server.requests(authPath).size(), 1, wait);
    run.server.script("POST", authPath, Response::silent());
    QVERIFY(run.answer(QStringLiteral("Password"), QStringLiteral("secret")));
    QTRY_COMPARE_WITH_TIMEOUT(run.failed->size(), 1, wait);
    QCOMPARE(run.failed->at(0).at(0).toString(), QStringLiteral("http"));
    QCOMPARE(run.failed->at(0).at(1).toString(), message);
    // After the password, the failure also fills the status page: the name "http" goes to the
    // status label and the message to the details label.
    QCOMPARE(run.page(), int(WebInitDialog::StatusPage));
    QCOMPARE(run.child<QLabel>("StatusLabel")->text(), QStringLiteral("http"));
    QCOMPARE(run.child<QLabel>("DetailsLabel")->text(), message);
    QVERIFY(buttonNamed(run.dialog.data(), QStringLiteral("Close")));
    QCOMPARE(run.succeeded->size(), 0);
}

// Banner, a refused key, then the agent's second key signs; the dialog shows which key it was.
// A keyboard-interactive prompt is the server's text: markup in it stays text.
void TestWebSignInStaged::promptIsShownAsText() {
    SshAuthFlow::Config config;
    // One keyboard-interactive stage whose prompt holds markup. The answer expected is whatever
    // the flow's config holds.
    config.steps = QStringList{QStringLiteral("keyboard-interactive")};
    config.prompt = QStringLiteral("<h1>Code</h1> from your <img src=\"/dev/zero\"><b>token</b>:");
    Run run;
    QVERIFY(run.start(config));
    run.open(QVariantMap{{QStringLiteral("login"), QStringLiteral("bob")}});
    // The instructions label must show the prompt character for character, tags included.
    QTRY_COMPARE_WITH_TIMEOUT(run.child<QLabel>("InstructionsLabel")->text(), config.prompt, wait);
    QCOMPARE(labelsReadingMarkup(run.dialog.data()), QStringList());
    QVERIFY(run.answer(config.prompt, config.answer));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
}

void TestWebSignInStaged::agentKeySignsIn() {
    RealAgent agent;
    // An empty string from start means the agent is up with two keys. Otherwise it is the reason
    // it failed.
    const QString failure = agent.start(2);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    useAgent(agent.socketPath());
    SshAuthFlow::Config config = passwordFlow();
    config.steps = QStringList{QStringLiteral("banner"), QStringLiteral("public-key")};
    config.banner = QStringLiteral("Authorised use only");
    // Only the agent's second key is accepted, so the first offer is refused and the second must
    // sign.
    config.acceptedKeys = {agent.keys().at(1).blob};
    Run run;
    QVERIFY(run.start(config));
    run.open(QVariantMap{{QStringLiteral("login"), QStringLiteral("bob")}});
    QMessageBox* box = nullptr;
    // The banner is shown in a message box, and the flow continues only after it is closed.
    QVERIFY(QTest::qWaitFor([&] { return (box = run.dialog->findChild<QMessageBox*>()) != nullptr; }, wait));
    QCOMPARE(box->text(), config.banner);
    box->button(QMessageBox::Close)->click();
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    QCOMPARE(run.flow->goodSignatures, 1);
    // Both keys were offered, in the agent's order.
    QCOMPARE(offeredKeys(run.server, authPath),
             (QJsonArray{agent.keys().at(0).blob, agent.keys().at(1).blob}));
    // The details label names the key that signed, by its fingerprint.
    QVERIFY(run.child<QLabel>("DetailsLabel")->text().contains(agent.keys().at(1).fingerprint));
    QCOMPARE(run.web->authToken(), QStringLiteral("signed-in-token"));
}

// The certificate is accepted by hand only after the dialog opened; the signature still waits for the
// user.
void TestWebSignInStaged::agentKeyWaitsForTheUserOnACertificateAcceptedByHand() {
    RealAgent agent;
    const QString failure = agent.start(1);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    useAgent(agent.socketPath());
    SshAuthFlow::Config config = passwordFlow();
    config.steps = QStringList{QStringLiteral("public-key")};
    config.acceptedKeys = {agent.keys().at(0).blob};
    Run run;
    // With trustedBySystem false, no system trust is installed, so the certificate has to be
    // accepted by hand.
    QVERIFY(run.start(config, false));
    run.open(QVariantMap{{QStringLiteral("login"), QStringLiteral("bob")}});
    QMessageBox* box = nullptr;
    // The sign question is found by object name. It must show the key's comment and the server
    // certificate's digest as uppercase hex pairs joined by colons.
    QVERIFY(QTest::qWaitFor([&] { return (box = run.child<QMessageBox>("AgentSignQuestion")) != nullptr; },
                            wait));
    QVERIFY(box->text().contains(agent.keys().at(0).comment));
    QVERIFY(box->informativeText().contains(
        QString::fromLatin1(run.server.certificate().digest().toHex(':').toUpper())));
    // No signature of either kind reaches the server before the user answers Yes.
    QCOMPARE(run.flow->goodSignatures + run.flow->badSignatures, 0);
    box->button(QMessageBox::Yes)->click();
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    QCOMPARE(run.flow->goodSignatures, 1);
}

// The parameter form belongs to session starts; in the sign-in of a connection it is an unknown stage.
void TestWebSignInStaged::formIsNotASignInStage() {
    useAgent(QString());
    SshAuthFlow::Config config = passwordFlow();
    // Form is appended after the password stage, so the unknown stage is met only after the
    // password is answered.
    config.steps.append(QStringLiteral("form"));
    Run run;
    QVERIFY(run.start(config));
    run.open(QVariantMap{{QStringLiteral("login"), QStringLiteral("bob")}});
    QVERIFY(run.answer(QStringLiteral("Password"), QStringLiteral("secret")));
    QTRY_COMPARE_WITH_TIMEOUT(run.failed->size(), 1, wait);
    // The failure is "auth" with the stage's name in its message and an empty map, and no success
    // is emitted.
    QCOMPARE(run.failed->at(0), (QList<QVariant>{QStringLiteral("auth"),
                                                 QStringLiteral("Unknown auth stage form"), QVariantMap()}));
    QCOMPARE(run.succeeded->size(), 0);
}

QTEST_MAIN(TestWebSignInStaged)
#include "tst_web_signin_staged.moc"
