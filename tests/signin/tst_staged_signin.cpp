// The staged sign-in of a session start against the HTTPS test server, signing with a real
// ssh-agent, and the agent answers a broken agent can give.

#include "AgentPeers.h"
#include "SignInTestSupport.h"
#include "SshAuthFlow.h"
#include "SshdHarness.h"
#include "platform/agent/SshAgent.h"
#include "signin/AuthDialog.h"
#include "signin/AuthInstance.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

using HttpsPeer::Server;
using HttpsPeer::SshAuthFlow;

namespace {

// Timeout in milliseconds for every wait in this file, long enough for real agents, sshd and
// ssh-keygen.
constexpr int wait = 20000;
// The path SshAuthFlow is installed on; replies() and offeredKeys() read what was posted there.
const QString startPath = QStringLiteral("/v3/api/session/start");

// How the connection came to trust the server.
enum class Trust { System, AcceptedByHand, AcceptsAll, PlainHttp };

// One sign-in run: the server with its flow, the instance and the dialog, started from the first
// reply of a session start.
struct Run {
    // Declared first, so by the rule of reverse destruction it is destroyed last, after the
    // instance and dialog that still talk to it.
    Server server;
    // Set only for Trust::System; the other trust modes leave it empty.
    QScopedPointer<SystemTrust> systemTrust;
    // Points at what install returned; the tests read its goodSignatures and badSignatures
    // counters and never delete it here.
    SshAuthFlow* flow = nullptr;
    QSharedPointer<RpcInstanceWeb> web;
    QScopedPointer<AuthDialog> dialog;
    // Replaced with each new dialog, so counts always refer to the current session start.
    QScopedPointer<QSignalSpy> succeeded, failed, agentStatus;

    // Returns an empty string on success, else a reason. PlainHttp starts the server without TLS,
    // only System creates a SystemTrust, and only AcceptsAll passes true to webInstance;
    // AcceptedByHand does none of these.
    QString start(const SshAuthFlow::Config& config, Trust trust = Trust::System) {
        if (!server.start(trust == Trust::PlainHttp ? Server::Http : Server::Https))
            return server.error();
        if (trust == Trust::System)
            systemTrust.reset(new SystemTrust(server));
        // The flow must be installed before startDialog posts the first session start.
        flow = SshAuthFlow::install(server, startPath, config);
        web = webInstance(server, trust == Trust::AcceptsAll);
        return startDialog();
    }

    // Another session start on the same connection, with a dialog of its own.
    QString startDialog() {
        // The first stage is fetched directly, then handed to a new dialog; the spies are made
        // before startAuth, so no signal emitted during it is missed.
        RpcPromise<QJsonObject>* first = web->startSessionRaw(QJsonObject());
        QSignalSpy settled(first, &RpcPromiseBase::succeeded);
        if (!settled.wait(wait))
            return QStringLiteral("the start got no first stage");
        dialog.reset(new AuthDialog(web, nullptr));
        succeeded.reset(new QSignalSpy(dialog.data(), &AuthDialog::succeeded));
        failed.reset(new QSignalSpy(dialog.data(), &AuthDialog::failed));
        agentStatus.reset(new QSignalSpy(dialog->authInstance(), &AuthInstance::agentStatus));
        dialog->startAuth(first->value);
        return QString();
    }

    QStringList statuses() const {
        QStringList texts;
        // The first argument of each agentStatus emission is the status text.
        for (const QList<QVariant>& args : *agentStatus)
            texts.append(args.at(0).toString());
        return texts;
    }
    // Collects the signature field of every reply after the first, in order; an empty string there
    // is how a refused or broken signing shows up.
    QJsonArray signatures() const {
        QJsonArray out;
        for (const QJsonObject& reply : replies()) {
            if (reply.contains(QLatin1String("signature")))
                out.append(reply.value(QLatin1String("signature")));
        }
        return out;
    }

    // mid(1) drops the first body, so the list starts with the first answer to a stage.
    QList<QJsonObject> replies() const { return bodies(server, startPath).mid(1); }

    // Waits for the prompt, types the answer and presses Continue.
    bool answer(const QString& prompt, const QString& text, int presses = 1) {
        // Waits until the field is enabled and the label shows exactly this prompt, so text is
        // never typed while an earlier stage's answer is still pending.
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("AnswerLineEdit"));
        auto* label = dialog->findChild<QLabel*>(QStringLiteral("InstructionsLabel"));
        if (!QTest::qWaitFor([&] { return field->isEnabled() && label->text() == prompt; }, wait))
            return false;
        field->setText(text);
        QAbstractButton* next = buttonNamed(dialog.data(), QStringLiteral("Continue"));
        // More than one press checks that a single answer is sent however often Continue is
        // clicked.
        for (int i = 0; i < presses; ++i)
            QTest::mouseClick(next, Qt::LeftButton);
        return true;
    }
};

QByteArray identities(const QList<QByteArray>& blobs, quint32 count) {
    // Builds a key-list answer: the type byte 12, the count, then each blob with the same comment,
    // framed. The count is passed apart from the blobs so that rows can make the two disagree.
    QByteArray body(1, 12);
    body += FakeAgent::u32(count);
    for (const QByteArray& blob : blobs)
        body += FakeAgent::string(blob) + FakeAgent::string("comment");
    return FakeAgent::framed(body);
}

QByteArray someKeyBlob(int n = 1, const QByteArray& type = "ssh-ed25519") {
    // The type string plus 32 copies of one letter; n picks the letter, so n = 1 gives 32 'B's.
    // The bytes only need to differ between values of n.
    return FakeAgent::string(type) + FakeAgent::string(QByteArray(32, char('A' + n)));
}

// The strings an ssh key blob is made of, in order.
QList<QByteArray> keyFields(const QByteArray& blob) {
    // Each field is a 4-byte big-endian length followed by that many bytes; the loop stops once
    // fewer than 4 bytes remain. For an rsa blob this yields type, exponent and modulus.
    QList<QByteArray> fields;
    for (int pos = 0; pos + 4 <= blob.size();) {
        const int length = int(qFromBigEndian<quint32>(blob.constData() + pos));
        fields.append(blob.mid(pos + 4, length));
        pos += 4 + length;
    }
    return fields;
}

using SignData = std::function<QByteArray(const SshAuthFlow::LoginRequest&)>;

} // namespace

// Needed so that QTest columns and QFETCH can carry these types.
Q_DECLARE_METATYPE(SignData)
Q_DECLARE_METATYPE(Trust)

namespace {

// A sign-data shape made by changing one part of the well-formed login request.
template <typename Change>
SignData changed(Change change) {
    // The lambda copies the well-formed request before changing it, so each row alters just one
    // part and the flow's own request is untouched.
    return [change](const SshAuthFlow::LoginRequest& wellFormed) {
        SshAuthFlow::LoginRequest request = wellFormed;
        change(request);
        return request.bytes();
    };
}

} // namespace

class TestStagedSignIn : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function; sign answers are kept per connection, so a yes or no given
    // in one test must not carry into the next.
    void init() { AuthInstance::forgetSignAnswers(); }
    void refusedKeysThenSigned();
    void threeRefusalsThenPassword();
    void keyboardInteractiveAnswer();
    void returnAnswersOnce();
    void replyStages_data();
    void replyStages();
    void signStageBeforeAnyKey();
    void agentNotUsed_data();
    void agentNotUsed();
    void brokenIdentityAnswers_data();
    void brokenIdentityAnswers();
    void brokenSignAnswers_data();
    void brokenSignAnswers();
    void oversizedSignRequestIsNotSent();
    void silentAgentIsGivenUp();
    void onlyLoginRequestsAreSigned_data();
    void onlyLoginRequestsAreSigned();
    void openSshLoginRequestIsSigned_data();
    void openSshLoginRequestIsSigned();
    void algorithmsOfTheKey_data();
    void algorithmsOfTheKey();
    void certificateAcceptedByHandAsksFirst_data();
    void certificateAcceptedByHandAsksFirst();
};

// Banner, then three keys on offer: the first two refused, the third signs and is verified.
void TestStagedSignIn::refusedKeysThenSigned() {
    RealAgent agent;
    // Three keys in the agent, and the flow accepts only the third.
    const QString failure = agent.start(3);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    useAgent(agent.socketPath());
    const QList<AgentKey> keys = agent.keys();

    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("banner"), QStringLiteral("public-key")};
    config.banner = QStringLiteral("<b>Welcome</b> to <i>the</i> host & more");
    config.acceptedKeys = {keys.at(2).blob};
    config.finalReply = HttpsPeer::connectReply(QStringLiteral("signed-1"));
    Run run;
    QVERIFY2(run.start(config).isEmpty(), "no start");

    QMessageBox* box = nullptr;
    // The banner comes first as a message box; until it is closed no answer is sent, which the
    // empty replies check confirms.
    QVERIFY(QTest::qWaitFor([&] { return (box = run.dialog->findChild<QMessageBox*>()) != nullptr; }, wait));
    QCOMPARE(box->windowTitle(), QStringLiteral("SSH Banner"));
    // Plain text means the banner's tags and ampersand are shown literally rather than rendered.
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QCOMPARE(box->text(), config.banner);
    QVERIFY(run.replies().isEmpty());
    box->button(QMessageBox::Close)->click();

    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    QCOMPARE(run.failed->size(), 0);
    const QJsonObject final = run.succeeded->at(0).at(0).toJsonObject();
    QCOMPARE(final.value(QLatin1String("id")).toString(), QStringLiteral("signed-1"));
    QCOMPARE(final.value(QLatin1String("stage")).toString(), QStringLiteral("success"));
    // The banner stage is answered with an empty answer.
    QCOMPARE(run.replies().value(0).value(QLatin1String("answer")), QJsonValue(QString()));
    // All three keys are offered in the agent's order, the two refused ones before the accepted
    // one.
    QCOMPARE(offeredKeys(run.server, startPath),
             (QJsonArray{keys.at(0).blob, keys.at(1).blob, keys.at(2).blob}));
    QCOMPARE(run.flow->goodSignatures, 1);
    QCOMPARE(run.flow->badSignatures, 0);
    // Every answer carries the token the first stage handed out.
    for (const QJsonObject& reply : run.replies())
        QCOMPARE(reply.value(QLatin1String("authtoken")).toString(), QStringLiteral("auth-1"));

    // The user sees which key signed.
    QCOMPARE(run.agentStatus->size(), 1);
    const QString shown = run.agentStatus->at(0).at(0).toString();
    // A single status names the key that signed by fingerprint and comment, and the dialog's
    // status label shows the same fingerprint.
    QVERIFY2(!keys.at(2).fingerprint.isEmpty() && shown.contains(keys.at(2).fingerprint), qPrintable(shown));
    QVERIFY(shown.contains(keys.at(2).comment));
    QVERIFY(run.dialog->findChild<QLabel*>(QStringLiteral("StatusLabel"))
                ->text()
                .contains(keys.at(2).fingerprint));
}

// Every key refused: the fourth public-key stage offers none and the server falls back to a
// password; a wrong one is asked again, and one press sends one answer.
void TestStagedSignIn::threeRefusalsThenPassword() {
    RealAgent agent;
    const QString failure = agent.start(3);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    useAgent(agent.socketPath());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("public-key"), QStringLiteral("password")};
    Run run;
    QVERIFY(run.start(config).isEmpty());

    // Two presses with the wrong password and three with the right one; the password list below
    // shows each produced exactly one reply.
    QVERIFY(run.answer(QStringLiteral("Password"), QStringLiteral("wrong"), 2));
    QVERIFY(run.answer(QStringLiteral("Password"), QStringLiteral("secret"), 3));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    const QList<AgentKey> keys = agent.keys();
    QCOMPARE(offeredKeys(run.server, startPath),
             (QJsonArray{keys.at(0).blob, keys.at(1).blob, keys.at(2).blob, false}));
    QStringList passwords;
    for (const QJsonObject& reply : run.replies()) {
        if (reply.contains(QLatin1String("password")))
            passwords.append(reply.value(QLatin1String("password")).toString());
    }
    QCOMPARE(passwords, (QStringList{QStringLiteral("wrong"), QStringLiteral("secret")}));
}

void TestStagedSignIn::keyboardInteractiveAnswer() {
    // An empty agent path, so no key can be offered.
    useAgent(QString());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("keyboard-interactive")};
    // Markup, including an image pointing at a device file, that must be shown as text and never
    // rendered.
    config.prompt = QStringLiteral("<h1>Code</h1> from your <img src=\"/dev/zero\"><b>token</b>:");
    Run run;
    QVERIFY(run.start(config).isEmpty());
    // The prompt is the server's text, shown as it is.
    auto* label = run.dialog->findChild<QLabel*>(QStringLiteral("InstructionsLabel"));
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), config.prompt, wait);
    // labelsReadingMarkup must find no label on the dialog.
    QCOMPARE(labelsReadingMarkup(run.dialog.data()), QStringList());
    QVERIFY(run.answer(config.prompt, QStringLiteral("123456")));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    const QJsonObject reply = run.replies().value(0);
    QCOMPARE(reply.value(QLatin1String("answer")).toString(), QStringLiteral("123456"));
    // A keyboard-interactive reply goes in the answer field and never in the password field.
    QVERIFY(!reply.contains(QLatin1String("password")));
}

// Return in the answer field presses Continue, once, for the first prompt and for the one after a
// wrong password; a second Return while the answer is on its way sends nothing and does not abort.
void TestStagedSignIn::returnAnswersOnce() {
    useAgent(QString());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("password")};
    Run run;
    QVERIFY(run.start(config).isEmpty());
    QSignalSpy rejected(run.dialog.data(), &QDialog::rejected);
    auto* field = run.dialog->findChild<QLineEdit*>(QStringLiteral("AnswerLineEdit"));
    for (const QString& password : {QStringLiteral("wrong"), QStringLiteral("secret")}) {
        QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled() && run.dialog->isVisible(), wait);
        // Focus moves as it would for the user.
        QApplication::setActiveWindow(run.dialog.data());
        QVERIFY(QTest::qWaitForWindowActive(run.dialog.data()));
        QTest::keyClicks(field, password);
        // The first Return presses Continue; the second goes to whatever now has focus, as the
        // user's next key would, and must neither send again nor reject the dialog.
        QTest::keyClick(field, Qt::Key_Return);
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : run.dialog.data(), Qt::Key_Return);
    }
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    // A Return reaching the dialog's default handling would reject it; none did.
    QCOMPARE(rejected.size(), 0);
    QStringList passwords;
    for (const QJsonObject& reply : run.replies()) {
        if (reply.contains(QLatin1String("password")))
            passwords.append(reply.value(QLatin1String("password")).toString());
    }
    QCOMPARE(passwords, (QStringList{QStringLiteral("wrong"), QStringLiteral("secret")}));
}

void TestStagedSignIn::replyStages_data() {
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("message");
    QTest::newRow("schedule ends the sign-in") << QStringLiteral("schedule") << true << QString();
    // schedule and form end the sign-in as successes that carry that stage; an unknown stage fails
    // with kind auth and names the stage.
    QTest::newRow("form ends the sign-in for the start's owner")
        << QStringLiteral("form") << true << QString();
    QTest::newRow("unknown stage") << QStringLiteral("telepathy") << false
                                   << QStringLiteral("Unknown auth stage telepathy");
}

void TestStagedSignIn::replyStages() {
    QFETCH(QString, stage);
    QFETCH(bool, succeeds);
    QFETCH(QString, message);
    useAgent(QString());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("password"), stage};
    Run run;
    QVERIFY(run.start(config).isEmpty());
    QVERIFY(run.answer(QStringLiteral("Password"), config.password));
    // Waits for either outcome, so a wrong one shows in the checks below rather than as a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size() + run.failed->size(), 1, wait);
    if (succeeds) {
        QCOMPARE(run.succeeded->size(), 1);
        QCOMPARE(run.succeeded->at(0).at(0).toJsonObject().value(QLatin1String("stage")).toString(), stage);
    } else {
        QCOMPARE(run.failed->size(), 1);
        QCOMPARE(run.failed->at(0).at(0).toString(), QStringLiteral("auth"));
        QCOMPARE(run.failed->at(0).at(1).toString(), message);
    }
}

// A sign stage before any key was listed answers with the token alone.
void TestStagedSignIn::signStageBeforeAnyKey() {
    useAgent(QString());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("sign")};
    Run run;
    QVERIFY(run.start(config).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(run.failed->size(), 1, wait);
    // The only reply holds the token and no signature field.
    QCOMPARE(run.replies(),
             (QList<QJsonObject>{QJsonObject{{QStringLiteral("authtoken"), QStringLiteral("auth-1")}}}));
    QCOMPARE(run.failed->at(0).at(0).toString(), QStringLiteral("auth"));
    QCOMPARE(run.failed->at(0).at(1).toString(), QStringLiteral("Unexpected answer"));
}

void TestStagedSignIn::agentNotUsed_data() {
    QTest::addColumn<QString>("agent");
    QTest::addColumn<Trust>("trust");
    QTest::addColumn<QString>("status");
    // With no agent or no socket there is nothing to explain, so no status is expected; the
    // real-agent rows each expect one sentence saying why keys were held back.
    QTest::newRow("no agent") << QString() << Trust::System << QString();
    QTest::newRow("no socket at the agent's path")
        << QStringLiteral("/nonexistent/agent.sock") << Trust::System << QString();
    QTest::newRow("a connection that accepts every certificate")
        << QStringLiteral("real") << Trust::AcceptsAll
        << QStringLiteral("Keys of the SSH agent are not offered: this connection accepts any server "
                          "certificate.");
    QTest::newRow("plain http") << QStringLiteral("real") << Trust::PlainHttp
                                << QStringLiteral("Keys of the SSH agent are not offered: this connection is "
                                                  "not encrypted (plain http).");
}

void TestStagedSignIn::agentNotUsed() {
    QFETCH(QString, agent);
    QFETCH(Trust, trust);
    QFETCH(QString, status);
    RealAgent real;
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("public-key"), QStringLiteral("password")};
    // Only rows marked real start an agent and make its key acceptable, so offering it would have
    // succeeded without a password; the test proves the key was never offered.
    if (agent == QLatin1String("real")) {
        const QString failure = real.start(1);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        agent = real.socketPath();
        config.acceptedKeys = {real.keys().at(0).blob};
    }
    useAgent(agent);
    Run run;
    QVERIFY(run.start(config, trust).isEmpty());
    QVERIFY(run.answer(QStringLiteral("Password"), config.password));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    // A single false: the one public-key stage offered no key.
    QCOMPARE(offeredKeys(run.server, startPath), QJsonArray{false});
    QCOMPARE(run.flow->goodSignatures + run.flow->badSignatures, 0);
    QCOMPARE(run.statuses(), status.isEmpty() ? QStringList() : QStringList{status});
}

void TestStagedSignIn::brokenIdentityAnswers_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("offersKey");
    QList<QByteArray> many;
    // 2049 blobs built from 20 letters, so many repeat.
    for (int i = 0; i < 2049; ++i)
        many.append(someKeyBlob(i % 20));
    // 2048 keys are read whole, while the count 2049 below makes the whole list unusable.
    QTest::newRow("2048 keys are read") << identities(many.mid(0, 2048), 2048) << true;
    QTest::newRow("count 0") << identities({}, 0) << false;
    QTest::newRow("count 2049") << identities(many, 2049) << false;
    QTest::newRow("fewer keys than counted") << identities({someKeyBlob()}, 2) << false;
    QTest::newRow("a comment cut short")
        << FakeAgent::framed(QByteArray(1, 12) + FakeAgent::u32(1) + FakeAgent::string(someKeyBlob()) +
                             FakeAgent::u32(100) + "abc")
        << false;
    QTest::newRow("wrong answer type") << FakeAgent::framed(QByteArray(1, 5)) << false;
    // A length prefix above the cap, with nothing close to that many bytes behind it.
    QTest::newRow("length beyond the cap") << FakeAgent::u32(1u << 30) + QByteArray(1, 12) << false;
    // The length claims 100 bytes but only one follows.
    QTest::newRow("answer cut short") << FakeAgent::u32(100) + QByteArray(1, 12) << false;
    QTest::newRow("no answer") << QByteArray() << false;
}

// Any fault in the key list means no key; a list at the limit is read whole.
void TestStagedSignIn::brokenIdentityAnswers() {
    QFETCH(QByteArray, answer);
    QFETCH(bool, offersKey);
    // An empty row gives the fake agent no answers at all, so it stays silent.
    FakeAgent fake(answer.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{answer});
    QVERIFY(fake.isListening());
    useAgent(fake.socketPath());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("public-key"), QStringLiteral("password")};
    Run run;
    QVERIFY(run.start(config).isEmpty());
    // listed records the key count at the first sendAuth only, when the first stage's answer
    // leaves.
    int listed = -1;
    AuthInstance* auth = run.dialog->authInstance();
    connect(auth, &AuthInstance::sendAuth, this, [&listed, auth] {
        if (listed < 0)
            listed = auth->agentKeys().size();
    });
    if (offersKey) {
        QTRY_VERIFY_WITH_TIMEOUT(!offeredKeys(run.server, startPath).isEmpty(), wait);
        // The first offered key is the list's first blob, made with n = 0.
        QCOMPARE(offeredKeys(run.server, startPath).at(0).toString(),
                 QString::fromLatin1(someKeyBlob(0).toBase64()));
        QCOMPARE(listed, 2048);
        return;
    }
    QVERIFY(run.answer(QStringLiteral("Password"), config.password));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    QCOMPARE(offeredKeys(run.server, startPath), QJsonArray{false});
    // The agent saw only the key-list request, byte 11, so no sign request follows a broken list.
    QCOMPARE(fake.requests(), QList<QByteArray>{QByteArray(1, 11)});
}

void TestStagedSignIn::brokenSignAnswers_data() {
    QTest::addColumn<QByteArray>("answer");
    const QByteArray name = FakeAgent::string("ssh-ed25519");
    // The inner length claims 64 bytes but only 10 follow.
    QTest::newRow("signature cut short") << FakeAgent::framed(
        QByteArray(1, 14) + FakeAgent::string(name + FakeAgent::u32(64) + QByteArray(10, 'x')));
    // The outer length claims 200 bytes but only the name follows.
    QTest::newRow("signature blob cut short")
        << FakeAgent::framed(QByteArray(1, 14) + FakeAgent::u32(200) + name);
    QTest::newRow("agent failure") << FakeAgent::framed(QByteArray(1, 5));
    QTest::newRow("no answer") << QByteArray();
}

// An unreadable signature is sent as an empty one; the server refuses it and the key.
void TestStagedSignIn::brokenSignAnswers() {
    QFETCH(QByteArray, answer);
    // The first answer lists one key; the second, when present, answers the sign request.
    QList<QByteArray> answers{identities({someKeyBlob()}, 1)};
    if (!answer.isEmpty())
        answers.append(answer);
    FakeAgent fake(answers);
    useAgent(fake.socketPath());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("public-key"), QStringLiteral("password")};
    config.acceptedKeys = {QString::fromLatin1(someKeyBlob().toBase64())};
    Run run;
    QVERIFY(run.start(config).isEmpty());
    QVERIFY(run.answer(QStringLiteral("Password"), config.password));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    QCOMPARE(fake.requests().size(), 2);
    // The second request is a sign request, so the key was offered and signing was tried before
    // the answer broke.
    QCOMPARE(fake.requests().at(1).at(0), char(13));
    QCOMPARE(run.signatures(), QJsonArray{QString()});
    QCOMPARE(run.flow->badSignatures, 1);
    // The accepted key is offered once; the next stage offers none and the password follows.
    QCOMPARE(offeredKeys(run.server, startPath), (QJsonArray{config.acceptedKeys.values().first(), false}));
}

// Data to sign that does not fit an agent message never reaches the agent.
void TestStagedSignIn::oversizedSignRequestIsNotSent() {
    FakeAgent fake({identities({someKeyBlob()}, 1)});
    useAgent(fake.socketPath());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("public-key"), QStringLiteral("password")};
    config.acceptedKeys = {QString::fromLatin1(someKeyBlob().toBase64())};
    // A login request is only this large with a very long user name.
    config.user = QString(300 * 1024, QLatin1Char('u'));
    Run run;
    QVERIFY(run.start(config).isEmpty());
    QVERIFY(run.answer(QStringLiteral("Password"), config.password));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    // Only the key-list request reached the agent; the sign request was held back, and the empty
    // signature sent instead counts as bad.
    QCOMPARE(fake.requests(), QList<QByteArray>{QByteArray(1, 11)});
    QCOMPARE(run.flow->badSignatures, 1);
}

// An agent that takes a request and never answers does not hold the query past its deadline.
void TestStagedSignIn::silentAgentIsGivenUp() {
    // The second argument makes the fake agent take requests without answering, as the comment
    // above describes.
    FakeAgent fake({}, true);
    const QString path = fake.socketPath();
    QFutureWatcher<QByteArray> query;
    QSignalSpy done(&query, &QFutureWatcherBase::finished);
    // queryAgent blocks, so it runs on a pool thread while this thread waits on the watcher; 500
    // is the deadline passed to it, well below wait.
    query.setFuture(QtConcurrent::run([path] {
        return platform::queryAgent(path, FakeAgent::framed(AuthInstance::identitiesRequest()), 500);
    }));
    QVERIFY(done.wait(wait));
    // An empty result is what the given-up query returns.
    QVERIFY(query.result().isEmpty());
    QCOMPARE(fake.requests(), QList<QByteArray>{QByteArray(1, 11)});
}

// The agent signs only an ssh public-key login request for the key on offer; every other shape is
// refused with a status, answered with an empty signature, and the server goes on to the password.
void TestStagedSignIn::onlyLoginRequestsAreSigned_data() {
    using Login = SshAuthFlow::LoginRequest;
    QTest::addColumn<SignData>("signData");
    QTest::addColumn<QString>("refusal"); // empty: signed
    const QString notLogin =
        QStringLiteral("The server asked to sign data that is not an SSH login request.");
    // An empty SignData changes nothing, and the request must be signed.
    QTest::newRow("well-formed login request") << SignData() << QString();
    // A file-signature blob, a real signing format that is not a login request.
    QTest::newRow("file signature") << SignData([](const Login&) {
        return QByteArray("SSHSIG") + FakeAgent::string("file") + FakeAgent::string(QByteArray()) +
               FakeAgent::string("sha512") + FakeAgent::string(QByteArray(64, 'h'));
    }) << notLogin;
    QTest::newRow("nothing") << SignData([](const Login&) { return QByteArray(); }) << notLogin;
    // Each changed row alters one part of the well-formed request and must be refused.
    QTest::newRow("another message type") << changed([](Login& r) { r.messageType = 60; }) << notLogin;
    QTest::newRow("another service") << changed([](Login& r) { r.service = "ssh-userauth"; }) << notLogin;
    QTest::newRow("another method") << changed([](Login& r) { r.method = "hostbased"; }) << notLogin;
    QTest::newRow("a query without signature") << changed([](Login& r) { r.hasSignature = 0; }) << notLogin;
    QTest::newRow("bytes after the key") << changed([](Login& r) { r.trailing = "x"; }) << notLogin;
    QTest::newRow("cut short") << SignData([](const Login& r) { return r.bytes().chopped(1); }) << notLogin;
    // A session id may not be empty, and 65 bytes is already longer than any hash accepted.
    QTest::newRow("empty session id") << changed([](Login& r) { r.sessionId.clear(); }) << notLogin;
    QTest::newRow("session id longer than any hash")
        << changed([](Login& r) { r.sessionId = QByteArray(65, 's'); }) << notLogin;
    // The form that binds the request to the server's host key: one more string, the host key.
    const QByteArray hostBound = "publickey-hostbound-v00@openssh.com";
    const QByteArray hostKey = FakeAgent::string(someKeyBlob(7));
    QTest::newRow("bound to the host key") << changed([=](Login& r) {
        r.method = hostBound;
        r.trailing = hostKey;
    }) << QString();
    QTest::newRow("bound, without the host key")
        << changed([=](Login& r) { r.method = hostBound; }) << notLogin;
    QTest::newRow("bound, bytes after the host key") << changed([=](Login& r) {
        r.method = hostBound;
        r.trailing = hostKey + "x";
    }) << notLogin;
    QTest::newRow("bound, two strings after the key") << changed([=](Login& r) {
        r.method = hostBound;
        r.trailing = hostKey + hostKey;
    }) << notLogin;
    QTest::newRow("bound, host key cut short") << changed([=](Login& r) {
        r.method = hostBound;
        r.trailing = hostKey.chopped(1);
    }) << notLogin;
    QTest::newRow("bound, empty host key") << changed([=](Login& r) {
        r.method = hostBound;
        r.trailing = FakeAgent::string(QByteArray());
    }) << notLogin;
    QTest::newRow("bound, host key without a key type") << changed([=](Login& r) {
        r.method = hostBound;
        // The inner blob's type string is empty, followed by 32 key bytes.
        r.trailing = FakeAgent::string(FakeAgent::string(QByteArray()) + QByteArray(32, 'k'));
    }) << notLogin;
    // The host key must be a whole public key of a known type, nothing more; real ones from ssh-keygen.
    const auto boundTo = [=](const QByteArray& hostKeyBlob) {
        return changed([=](Login& r) {
            r.method = hostBound;
            r.trailing = FakeAgent::string(hostKeyBlob);
        });
    };
    const auto str = [](const QByteArray& s) { return FakeAgent::string(s); };
    QString keygenError;
    QByteArray realKeys[5];
    // Five real keys made by ssh-keygen; a bit count of 0 also makes the row name below leave the
    // size out.
    const char* keyTypes[5] = {"ed25519", "rsa", "ecdsa", "ecdsa", "ecdsa"};
    const int keyBits[5] = {0, 3072, 256, 384, 521};
    for (int i = 0; i < 5; ++i) {
        realKeys[i] = newPublicKeyBlob(QString::fromLatin1(keyTypes[i]), keyBits[i], &keygenError);
        QVERIFY2(!realKeys[i].isEmpty(), qPrintable(keygenError));
        const QString name = QStringLiteral("bound to a real %1 host key").arg(QLatin1String(keyTypes[i]));
        // For instance "bound to a real rsa host key of 3072 bits".
        QTest::newRow(qPrintable(keyBits[i] ? name + QStringLiteral(" of %1 bits").arg(keyBits[i]) : name))
            << boundTo(realKeys[i]) << QString();
    }
    const QByteArray ed25519 = realKeys[0];
    const QList<QByteArray> rsa = keyFields(realKeys[1]);  // type, e, n
    const QList<QByteArray> p256 = keyFields(realKeys[2]); // type, curve, point
    const QByteArray p384Point = keyFields(realKeys[3]).value(2);
    QCOMPARE(rsa.size(), 3);
    QCOMPARE(p256.size(), 3);
    // The two rows on the modulus rely on this zero byte: without it the first byte has its top
    // bit set and reads as negative in ssh's mpint, while a second zero is a needless one.
    QCOMPARE(rsa[2].at(0), '\0'); // the modulus's top bit is set
    QTest::newRow("bound, host key of only a type") << boundTo(str("ssh-ed25519")) << notLogin;
    QTest::newRow("bound, ed25519 host key of 5 bytes")
        << boundTo(str("ssh-ed25519") + str(QByteArray(5, 'k'))) << notLogin;
    // 33 bytes is one more than the 32 an ed25519 key has.
    QTest::newRow("bound, ed25519 host key of 33 bytes")
        << boundTo(str("ssh-ed25519") + str(QByteArray(33, 'k'))) << notLogin;
    QTest::newRow("bound, host key followed by more fields") << boundTo(ed25519 + str("more")) << notLogin;
    QTest::newRow("bound, host key of an unknown type")
        << boundTo(str("ssh-unknown@example.com") + QByteArray(40, '\x5a')) << notLogin;
    QTest::newRow("bound, rsa host key without its modulus")
        << boundTo(str(rsa[0]) + str(rsa[1])) << notLogin;
    QTest::newRow("bound, rsa host key with its modulus cut short")
        << boundTo(str(rsa[0]) + str(rsa[1]) + FakeAgent::u32(quint32(rsa[2].size())) + rsa[2].chopped(1))
        << notLogin;
    QTest::newRow("bound, rsa host key with an empty exponent")
        << boundTo(str(rsa[0]) + str(QByteArray()) + str(rsa[2])) << notLogin;
    QTest::newRow("bound, rsa host key with a negative modulus")
        << boundTo(str(rsa[0]) + str(rsa[1]) + str(rsa[2].mid(1))) << notLogin;
    QTest::newRow("bound, rsa host key with a needless zero before the modulus")
        << boundTo(str(rsa[0]) + str(rsa[1]) + str(QByteArray(1, '\0') + rsa[2])) << notLogin;
    QTest::newRow("bound, ecdsa host key naming another curve")
        << boundTo(str(p256[0]) + str("nistp384") + str(p256[2])) << notLogin;
    QTest::newRow("bound, ecdsa host key with a point of another curve")
        << boundTo(str(p256[0]) + str(p256[1]) + str(p384Point)) << notLogin;
    QTest::newRow("bound, ecdsa host key with a compressed point")
        << boundTo(str(p256[0]) + str(p256[1]) + str(QByteArray(1, '\x02') + p256[2].mid(1, 32))) << notLogin;
    QTest::newRow("bound, ecdsa host key with a point not marked uncompressed")
        << boundTo(str(p256[0]) + str(p256[1]) + str(QByteArray(1, '\x02') + p256[2].mid(1))) << notLogin;
    QTest::newRow("bound, ecdsa host key on an unknown curve")
        << boundTo(str("ecdsa-sha2-nistp192") + str("nistp192") +
                   str(QByteArray(1, '\x04') + QByteArray(48, 'p')))
        << notLogin;
    // A host certificate made by ssh-keygen names a host; the same made for a user does not.
    QTemporaryDir certDir;
    QVERIFY(certDir.isValid());
    const QString certKey = certDir.filePath(QStringLiteral("key"));
    const QString ca = certDir.filePath(QStringLiteral("ca"));
    QByteArray certificates[2]; // host, user
    // host runs 1, then 0, filling certificates[0] with the host certificate and [1] with the user
    // one. The CA is made only in the first pass and reused; the key files are removed first so
    // each pass makes fresh ones.
    for (int host = 1; host >= 0; --host) {
        QFile::remove(certKey);
        QFile::remove(certKey + QStringLiteral(".pub"));
        QFile::remove(certKey + QStringLiteral("-cert.pub"));
        QList<QStringList> steps{{"-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", certKey}};
        if (host)
            steps.prepend({"-q", "-t", "ed25519", "-N", "", "-f", ca});
        // -h makes a host certificate for h.example; without it the certificate is for the user
        // ann.
        steps.append(host ? QStringList{"-q", "-s", ca, "-I", "h", "-h", "-n", "h.example", certKey + ".pub"}
                          : QStringList{"-q", "-s", ca, "-I", "u", "-n", "ann", certKey + ".pub"});
        for (const QStringList& args : steps) {
            QProcess keygen;
            keygen.setProcessChannelMode(QProcess::MergedChannels);
            keygen.start(QStringLiteral("ssh-keygen"), args);
            QVERIFY2(keygen.waitForFinished(60000) && keygen.exitCode() == 0, keygen.readAll().constData());
        }
        QFile cert(certKey + QStringLiteral("-cert.pub"));
        QVERIFY(cert.open(QIODevice::ReadOnly));
        // A .pub line is type, base64 blob and comment; field 1 is the blob.
        certificates[host ? 0 : 1] = QByteArray::fromBase64(cert.readAll().split(' ').value(1));
        QVERIFY(!certificates[host ? 0 : 1].isEmpty());
    }
    QTest::newRow("bound to a real host certificate") << boundTo(certificates[0]) << QString();
    QTest::newRow("bound to a user certificate") << boundTo(certificates[1]) << notLogin;
    QTest::newRow("bound, host certificate followed by more fields")
        << boundTo(certificates[0] + str("more")) << notLogin;
    QTest::newRow("bound, host certificate cut short") << boundTo(certificates[0].chopped(1)) << notLogin;
    QTest::newRow("plain method with a host key")
        << changed([=](Login& r) { r.trailing = hostKey; }) << notLogin;
    QTest::newRow("another bound method version") << changed([=](Login& r) {
        r.method = "publickey-hostbound-v01@openssh.com";
        r.trailing = hostKey;
    }) << notLogin;
    QTest::newRow("bound method name cut short") << changed([=](Login& r) {
        r.method = "publickey-hostbound";
        r.trailing = hostKey;
    }) << notLogin;
    QTest::newRow("bound, for another key") << changed([=](Login& r) {
        // A host-bound request for a key other than the one on offer is refused for that reason,
        // not as a malformed request.
        r.method = hostBound;
        r.keyBlob = someKeyBlob();
        r.trailing = hostKey;
    }) << QStringLiteral("The server's login request is for another key.");
    QTest::newRow("another key") << changed([](Login& r) { r.keyBlob = someKeyBlob(); })
                                 << QStringLiteral("The server's login request is for another key.");
    // An rsa algorithm for an ed25519 key, refused with the algorithm named.
    QTest::newRow("an algorithm of another kind of key")
        << changed([](Login& r) { r.algorithm = "rsa-sha2-256"; })
        << QStringLiteral("The server's login request names the algorithm \"rsa-sha2-256\", which does not "
                          "fit the key.");
}

void TestStagedSignIn::onlyLoginRequestsAreSigned() {
    QFETCH(SignData, signData);
    QFETCH(QString, refusal);
    RealAgent agent;
    const QString failure = agent.start(1);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    useAgent(agent.socketPath());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("public-key"), QStringLiteral("password")};
    config.acceptedKeys = {agent.keys().at(0).blob};
    config.signData = signData;
    Run run;
    QVERIFY(run.start(config).isEmpty());
    // Signed rows need no password, since the accepted key ends the sign-in.
    if (refusal.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
        QCOMPARE(run.flow->goodSignatures, 1);
        return;
    }
    QVERIFY(run.answer(QStringLiteral("Password"), config.password));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    QCOMPARE(run.signatures(), QJsonArray{QString()});
    QCOMPARE(run.flow->badSignatures, 1);
    // Every refusal status is the row's reason followed by " Nothing was signed.".
    QCOMPARE(run.statuses(), QStringList{refusal + QStringLiteral(" Nothing was signed.")});
}

// With a host certificate, OpenSSH's client names the certificate as the server's host key.
void TestStagedSignIn::openSshLoginRequestIsSigned_data() {
    QTest::addColumn<bool>("hostCertificate");
    QTest::newRow("plain host key") << false;
    QTest::newRow("host certificate") << true;
}

// What OpenSSH's client asks its agent to sign when it signs in to OpenSSH's server, captured on the
// way to a real agent, is signed when a server relays it.
void TestStagedSignIn::openSshLoginRequestIsSigned() {
    QFETCH(bool, hostCertificate);
    SshdHarness sshd;
    QString error;
    QTemporaryDir certDir;
    QVERIFY(certDir.isValid());
    const QString certHostKey = certDir.filePath(QStringLiteral("host_ecdsa"));
    const QString ca = certDir.filePath(QStringLiteral("ca"));
    // Returns an empty string on success, else ssh-keygen's merged output to show in the failure
    // message.
    const auto keygen = [](const QStringList& args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("ssh-keygen"), args);
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
                   ? QString()
                   : QString::fromLocal8Bit(p.readAll());
    };
    if (hostCertificate) {
        // A second host key of another type, signed by a CA that the client trusts for this server.
        for (const QStringList& args :
             {QStringList{"-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", certHostKey},
              QStringList{"-q", "-t", "ed25519", "-N", "", "-f", ca},
              QStringList{"-q", "-s", ca, "-I", "harness-host", "-h", "-n", "127.0.0.1", certHostKey + ".pub"}}) {
            error = keygen(args);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        sshd.setExtraConfig({QStringLiteral("HostKey %1").arg(certHostKey),
                             QStringLiteral("HostCertificate %1-cert.pub").arg(certHostKey)});
    }
    QVERIFY2(sshd.start(&error), qPrintable(error));
    const QString knownHosts = certDir.filePath(QStringLiteral("known_hosts"));
    if (hostCertificate) {
        QFile caPub(ca + QStringLiteral(".pub"));
        QFile known(knownHosts);
        QVERIFY(caPub.open(QIODevice::ReadOnly) && known.open(QIODevice::WriteOnly));
        // A known_hosts line that trusts the CA's key for host certificates of this exact host and
        // port.
        known.write(QStringLiteral("@cert-authority [%1]:%2 ").arg(sshd.host()).arg(sshd.port()).toUtf8() +
                    caPub.readAll());
    }
    RealAgent agent;
    // An agent with no generated keys; the harness's user key is added instead, so the key matches
    // what sshd accepts.
    error = agent.start(0);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = agent.addKeyFile(sshd.userKeyFile());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Built on the real agent's socket; ssh is pointed at the recorder's own socket below, so
    // requests() lists what ssh sent.
    RecordingAgent recorder(agent.socketPath());
    QVERIFY(recorder.isListening());

    QStringList args;
    for (const QString& option : sshd.clientOptions()) {
        // The harness's options turn the agent off; that one option is swapped to point at the
        // recorder, and with a certificate the known-hosts file is swapped for the one trusting
        // the CA.
        if (option == QLatin1String("IdentityAgent=none"))
            args << QStringLiteral("IdentityAgent=%1").arg(recorder.socketPath());
        else if (hostCertificate && option.startsWith(QLatin1String("UserKnownHostsFile=")))
            args << QStringLiteral("UserKnownHostsFile=%1").arg(knownHosts);
        else
            args << option;
    }
    if (hostCertificate)
        args << "-o" << "HostKeyAlgorithms=ecdsa-sha2-nistp256-cert-v01@openssh.com";
    args << "-o"
         << "BatchMode=yes"
         << "-p" << QString::number(sshd.port()) << "-l" << sshd.user() << "--" << sshd.host() << "true";
    QProcess ssh;
    ssh.setProcessChannelMode(QProcess::MergedChannels);
    QSignalSpy finished(&ssh, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    ssh.start(QStringLiteral("ssh"), args);
    QVERIFY(finished.wait(wait));
    QVERIFY2(ssh.exitStatus() == QProcess::NormalExit && ssh.exitCode() == 0,
             qPrintable(ssh.readAll() + sshd.serverLog()));

    QByteArray keyBlob, data;
    for (const QByteArray& request : recorder.requests()) {
        // Parses the sign request: type byte 13, then the key blob and the data, each a 4-byte
        // big-endian length followed by that many bytes.
        if (request.startsWith(char(13))) {
            QVERIFY2(data.isEmpty(), "more than one sign request");
            const QByteArray blobField = request.mid(1);
            const quint32 blobLength = qFromBigEndian<quint32>(blobField.constData());
            keyBlob = blobField.mid(4, int(blobLength));
            const QByteArray dataField = blobField.mid(4 + int(blobLength));
            data = dataField.mid(4, int(qFromBigEndian<quint32>(dataField.constData())));
        }
    }
    QVERIFY2(!data.isEmpty(), "ssh asked the agent to sign nothing");
    // The capture is the host-bound form, which names the server's host key after the user's key.
    QVERIFY2(data.contains("publickey-hostbound-v00@openssh.com"), data.toBase64().constData());
    // The certificate's type name appears in the data exactly when a host certificate was used.
    QCOMPARE(data.contains("ecdsa-sha2-nistp256-cert-v01@openssh.com"), hostCertificate);
    QFile userKey(sshd.userKeyFile() + QStringLiteral(".pub"));
    QVERIFY(userKey.open(QIODevice::ReadOnly));
    // The key ssh asked to sign with is the harness's user key, compared as base64.
    QCOMPARE(keyBlob.toBase64(), userKey.readAll().split(' ').value(1));

    // The captured bytes are replayed as the server's data to sign, and the captured key is the
    // one accepted.
    useAgent(agent.socketPath());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("public-key"), QStringLiteral("password")};
    config.acceptedKeys = {QString::fromLatin1(keyBlob.toBase64())};
    config.signData = [data](const SshAuthFlow::LoginRequest&) { return data; };
    Run run;
    QVERIFY(run.start(config).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    QCOMPARE(run.flow->goodSignatures, 1);
    QCOMPARE(run.failed->size(), 0);
    QVERIFY2(run.statuses().value(0).startsWith(QStringLiteral("Signing in with the key")),
             qPrintable(run.statuses().join('\n')));
}

// Which algorithms a key signs with, and the flags that ask the agent for them.
void TestStagedSignIn::algorithmsOfTheKey_data() {
    QTest::addColumn<QByteArray>("keyType");
    QTest::addColumn<QByteArray>("algorithm");
    QTest::addColumn<int>("flags"); // -1: refused
    const QByteArray rsaCert = "ssh-rsa-cert-v01@openssh.com";
    QTest::newRow("rsa, ssh-rsa") << QByteArray("ssh-rsa") << QByteArray("ssh-rsa") << 0;
    QTest::newRow("rsa, rsa-sha2-256") << QByteArray("ssh-rsa") << QByteArray("rsa-sha2-256") << 2;
    QTest::newRow("rsa, rsa-sha2-512") << QByteArray("ssh-rsa") << QByteArray("rsa-sha2-512") << 4;
    QTest::newRow("rsa, ssh-ed25519") << QByteArray("ssh-rsa") << QByteArray("ssh-ed25519") << -1;
    // A certificate must be asked for with the certificate form of the algorithm; the plain form
    // is refused.
    QTest::newRow("rsa certificate, sha2-512")
        << rsaCert << QByteArray("rsa-sha2-512-cert-v01@openssh.com") << 4;
    QTest::newRow("rsa certificate, plain rsa-sha2-256") << rsaCert << QByteArray("rsa-sha2-256") << -1;
    QTest::newRow("ed25519, ssh-ed25519") << QByteArray("ssh-ed25519") << QByteArray("ssh-ed25519") << 0;
    QTest::newRow("ed25519, ssh-rsa") << QByteArray("ssh-ed25519") << QByteArray("ssh-rsa") << -1;
    QTest::newRow("ecdsa p256, its curve")
        << QByteArray("ecdsa-sha2-nistp256") << QByteArray("ecdsa-sha2-nistp256") << 0;
    QTest::newRow("ecdsa p256, another curve")
        << QByteArray("ecdsa-sha2-nistp256") << QByteArray("ecdsa-sha2-nistp384") << -1;
    QTest::newRow("empty algorithm") << QByteArray("ssh-ed25519") << QByteArray("") << -1;
}

void TestStagedSignIn::algorithmsOfTheKey() {
    QFETCH(QByteArray, keyType);
    QFETCH(QByteArray, algorithm);
    QFETCH(int, flags);
    const QByteArray blob = someKeyBlob(1, keyType);
    FakeAgent fake({identities({blob}, 1)});
    useAgent(fake.socketPath());
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("public-key"), QStringLiteral("password")};
    config.acceptedKeys = {QString::fromLatin1(blob.toBase64())};
    QByteArray sent;
    // sent keeps the exact bytes, so the expected sign request can be built from them.
    config.signData = [algorithm, &sent](const SshAuthFlow::LoginRequest& wellFormed) {
        SshAuthFlow::LoginRequest request = wellFormed;
        request.algorithm = algorithm;
        sent = request.bytes();
        return sent;
    };
    Run run;
    QVERIFY(run.start(config).isEmpty());
    QVERIFY(run.answer(QStringLiteral("Password"), config.password));
    QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
    // Refused rows never send a sign request: only the key list reached the agent.
    if (flags < 0) {
        QCOMPARE(fake.requests().size(), 1);
        QVERIFY(run.statuses().value(0).contains(QStringLiteral("does not fit the key")));
        return;
    }
    QCOMPARE(fake.requests().size(), 2);
    // signRequest builds the expected message from the blob, the data and the row's flags, and it
    // must match byte for byte.
    QCOMPARE(fake.requests().at(1), AuthInstance::signRequest(blob, sent, quint32(flags)));
}

// A certificate the user accepted by hand: the first signature on the connection waits for the user,
// whose answer holds for later sign-ins on the same connection.
void TestStagedSignIn::certificateAcceptedByHandAsksFirst_data() {
    QTest::addColumn<bool>("allow");
    QTest::newRow("allowed") << true;
    QTest::newRow("refused") << false;
}

void TestStagedSignIn::certificateAcceptedByHandAsksFirst() {
    QFETCH(bool, allow);
    RealAgent agent;
    const QString failure = agent.start(1);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    useAgent(agent.socketPath());
    const AgentKey key = agent.keys().at(0);
    SshAuthFlow::Config config;
    config.steps = QStringList{QStringLiteral("public-key"), QStringLiteral("password")};
    config.acceptedKeys = {key.blob};
    Run run;
    QVERIFY(run.start(config, Trust::AcceptedByHand).isEmpty());

    QMessageBox* box = nullptr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            return (box = run.dialog->findChild<QMessageBox*>(QStringLiteral("AgentSignQuestion"))) !=
                   nullptr;
        },
        wait));
    const QString asked = box->text() + QLatin1Char('\n') + box->informativeText();
    // The fingerprint shown is the server certificate's digest in colon-separated upper-case hex.
    const QString fingerprint = QString::fromLatin1(run.server.certificate().digest().toHex(':').toUpper());
    QVERIFY2(asked.contains(QStringLiteral("127.0.0.1")), qPrintable(asked));
    QVERIFY2(asked.contains(fingerprint), qPrintable(asked));
    QVERIFY2(asked.contains(key.comment), qPrintable(asked));
    // No is the default button, so pressing Enter refuses.
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
    // Nothing goes to the server while the user decides.
    QTest::qWait(200);
    QCOMPARE(run.signatures(), QJsonArray());
    box->button(allow ? QMessageBox::Yes : QMessageBox::No)->click();

    // Pass 0 uses the first dialog; pass 1 starts another dialog on the same web instance.
    for (int start = 0; start < 2; ++start) {
        if (start == 1) {
            // A later session start on the same connection is not asked again.
            QVERIFY(run.startDialog().isEmpty());
        }
        // When refused, each start falls back to the password stage.
        if (!allow)
            QVERIFY(run.answer(QStringLiteral("Password"), config.password));
        QTRY_COMPARE_WITH_TIMEOUT(run.succeeded->size(), 1, wait);
        QVERIFY(!run.dialog->findChild<QMessageBox*>(QStringLiteral("AgentSignQuestion")));
    }
    // Allowed, both starts sign; refused, both send empty signatures and count as bad.
    QCOMPARE(run.flow->goodSignatures, allow ? 2 : 0);
    QCOMPARE(run.flow->badSignatures, allow ? 0 : 2);
    if (!allow) {
        QCOMPARE(run.signatures(), (QJsonArray{QString(), QString()}));
        // statuses() reads the second dialog's spy, so the refusal is reported again there without
        // a new question.
        QCOMPARE(run.statuses(), QStringList{QStringLiteral(
                                     "You did not let this server use your SSH keys. Nothing was signed.")});
    }
}

// Needs a full QApplication, because the dialogs and message boxes are widgets.
QTEST_MAIN(TestStagedSignIn)
#include "tst_staged_signin.moc"
