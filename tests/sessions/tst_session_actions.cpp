/*
 * Exercises the session page's action menu against a local HTTP test server. Each case builds a
 * PageUnderTest: the server serves one session "s1" and a permission profile, an RpcInstanceWeb
 * signs in to it, and a SessionListWidget is built on that connection. Cases then trigger actions
 * through currentSessionAction, menu entries or slots invoked by name. They check the request
 * bodies that SessionRoutes recorded, the dialogs and message boxes that open, and the action
 * masks the page emits through showSessionMenu. Viewers are registered under the server's viewer
 * name so the page treats them as open, and cleanup closes any message box a case leaves behind.
 */
#include "HttpsServer.h"
#include "SessionRoutes.h"
#include "rpc/RpcInstanceWeb.h"
#include "sessions/ConnectionContext.h"
#include "sessions/SessionActions.h"
#include "sessions/SessionDialogs.h"
#include "sessions/SessionListWidget.h"
#include "sessions/SessionModel.h"
#include "sessions/ViewerRegistry.h"
#include "viewer/engine/RdpInstance.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>

#include <functional>

using HttpsPeer::Response;
using HttpsPeer::Server;
using HttpsPeer::SessionRoutes;

namespace {

// Timeout in milliseconds for every qWaitFor and QTRY check in this file.
constexpr int wait = 10000;
// Operation endpoints whose recorded request bodies the cases compare; failNext on one of these
// paths makes its next call fail with the given code and message.
const QString terminatePath = QStringLiteral("/v3/api/session/terminate");
const QString purgePath = QStringLiteral("/v3/api/session/purge");
const QString disconnectPath = QStringLiteral("/v3/api/session/disconnect");
const QString paramsPath = QStringLiteral("/v3/api/session/params");
const QString execPath = QStringLiteral("/v3/api/session/exec");
const QString execBgPath = QStringLiteral("/v3/api/session/exec-bg");
const QString logPath = QStringLiteral("/v3/api/session/log");

// Builds the one session the server lists, always with id "s1" and command "xterm". clients sets
// clientCount, and windowMode is the session's own top-level mode, separate from any "windowMode"
// key inside params.
QJsonObject session(int clients, const QString& windowMode, bool sharing, const QJsonObject& params = {}) {
    QJsonObject s{{"id", "s1"},
                  {"command", "xterm"},
                  {"clientCount", clients},
                  {"windowMode", windowMode},
                  {"params", params}};
    // A session counts as sharing through the presence of plugins.sharing; without sharing the
    // "plugins" key is absent altogether.
    if (sharing)
        s.insert("plugins", QJsonObject{{"sharing", QJsonObject{{"result", QJsonObject()}}}});
    return s;
}

// The profile's permissions with one group of the user's permissions.
QJsonObject user(const QString& group, const QJsonObject& entries) {
    // For example, user("session", {{"log", true}}) gives {"user": {"session": {"log": true}}}.
    return QJsonObject{{"user", QJsonObject{{group, entries}}}};
}

// Returns the first visible child of type T, or nullptr. Dialogs from earlier steps that are
// hidden but still alive as children are skipped, so a repeated action finds the dialog it just
// opened.
template <typename T>
T* visibleChild(QObject* parent) {
    for (T* child : parent->findChildren<T*>())
        if (child->isVisible())
            return child;
    return nullptr;
}

// Collects only top-level message boxes that are still visible, so a box that was closed but not
// yet deleted does not count.
QList<QMessageBox*> openBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget))
            if (box->isVisible())
                boxes.append(box);
    return boxes;
}

// Runs from cleanup, so boxes from one case can never satisfy the openBoxes checks of the next
// case.
void closeBoxes() {
    for (QMessageBox* box : openBoxes())
        box->close();
}

// A signed-in web transport, a test server with a session state and a session page on it.
struct PageUnderTest {
    // routes is built from server and declared after it, so it is constructed after the server and
    // destroyed before it.
    Server server;
    SessionRoutes routes{server};
    // rpc is shared with the page; the page receives it in its constructor.
    QSharedPointer<RpcInstance> rpc;
    QScopedPointer<SessionListWidget> page;
    // The spy is held as a raw pointer. The destructor first destroys the page and then the spy
    // that watched it.
    QSignalSpy* masks = nullptr;
    // The /user/me handler captures this, so it reads the current value on each request, not a
    // copy taken when the route was registered.
    QJsonObject permissions;

    ~PageUnderTest() {
        page.reset();
        delete masks;
    }

    // beforePage runs with the server's name for viewers once the interface exists.
    bool start(const QJsonObject& own, const QJsonObject& perms = {}, bool sharedList = false,
               const std::function<void(const QString&)>& beforePage = {}) {
        // Stored before any route is registered, so the first /user/me reply already carries these
        // permissions.
        permissions = perms;
        routes.setOwn(QJsonArray{own});
        // The shared-with-me list holds the same session only when sharedList is set; otherwise it
        // is empty.
        routes.setShared(sharedList ? QJsonArray{own} : QJsonArray());
        routes.addOperationRoutes();
        // Every /user/me reply carries the stored permissions and an empty config.
        server.route("POST", QStringLiteral("/v3/api/user/me"), [this](const HttpsPeer::Request&) {
            return Response::result(QJsonObject{{"permissions", permissions}, {"config", QJsonObject()}});
        });
        // If the server cannot start, start returns false and the caller's QVERIFY fails.
        if (!server.start(Server::Http))
            return false;
        // The transport is bound to the server's URL and uses the server's own token.
        auto* web = new RpcInstanceWeb(server.url(), false, false, nullptr);
        web->setAuthToken(QString::fromUtf8(server.token()));
        rpc.reset(web);
        // Signing in opens the event stream that carries the server's changes.
        web->sshAuth(QJsonObject());
        // Waits until exactly one event stream is open, so the page's later updates can arrive
        // through it.
        if (!QTest::qWaitFor([this] { return server.openStreams() == 1; }, wait))
            return false;
        // beforePage runs before the page is built, so a viewer registered there already exists
        // when the page first computes its mask.
        if (beforePage)
            beforePage(viewerServerOf(rpc.data()));
        // The page gets a fresh ConnectionContext and an empty config object.
        page.reset(new SessionListWidget(rpc, QSharedPointer<ConnectionContext>::create(), QJsonObject()));
        // The spy is attached before beginInteraction, so masks emitted from then on are recorded.
        masks = new QSignalSpy(page.data(), &SessionListWidget::showSessionMenu);
        page->beginInteraction();
        // The page counts as ready once the model holds the one session and /user/me has been
        // requested at least once.
        return QTest::qWaitFor([this] { return page->model()->rowCount() == 1; }, wait) &&
               QTest::qWaitFor([this] { return !server.requests("/v3/api/user/me").isEmpty(); }, wait);
    }

    // Gives -1 while no mask has been emitted. Every expected mask is 0 or more, so a QTRY
    // comparison keeps waiting until a mask arrives.
    int lastMask() const { return masks->isEmpty() ? -1 : masks->last().at(0).toInt(); }
    // value(0) yields a default Session when the model is empty, for example after terminate or
    // purge.
    Session current() const { return page->model()->sessions().value(0); }
};

} // namespace

// The private slots are the test cases, and cleanup runs after each one. m_settings keeps
// QSettings files out of the user's own settings.
class TestSessionActions : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { closeBoxes(); }
    void menuTables();
    void masks_data();
    void masks();
    void confirmedOperations_data();
    void confirmedOperations();
    void disconnect();
    void parametersSendOnlyChanges();
    void fullscreenOnConnectToggles();
    void execute();
    void executeOutlastsTheRequestBound();
    void executeInBackground();
    void logs();
    void connectionLog();
    void info();
    void connectNeedsItsPermission_data();
    void connectNeedsItsPermission();
    void rowContextMenu();
    void viewerActions();

private:
    // QSettings files written during the run go into this temporary directory, which is removed
    // when the test object is destroyed.
    QTemporaryDir m_settings;
};

void TestSessionActions::initTestCase() {
    // Turns off debug output from every logging category, so test logs show only warnings and
    // failures.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    registerSessionMetaTypes();
    QVERIFY(m_settings.isValid());
    QSettings::setDefaultFormat(QSettings::IniFormat);
    // Points user-scope INI settings at the temporary directory, after making INI the default
    // format, so every default QSettings uses it.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings.path());
}

void TestSessionActions::menuTables() {
    // Codes of 0 in this list carry no action; masks() skips code 0 as well.
    const QList<int> order{4, 2, 8, 16, 32, 64, 128, 0, 2048, 256, 512, 4096, 0, 1024};
    QCOMPARE(SessionListWidget::sessionMenuOrder(), order);
    QCOMPARE(SessionListWidget::sessionMenuActions().value(SessionAction::Purge), QStringLiteral("P&urge"));
    // The order list has 14 entries, two of them 0, which leaves 12 nonzero codes; this matches
    // the 12 actions in the table.
    QCOMPARE(SessionListWidget::sessionMenuActions().size(), 12);
}

// expected is the whole mask as emitted through showSessionMenu, and it is compared exactly.
void TestSessionActions::masks_data() {
    QTest::addColumn<QJsonObject>("permissions");
    QTest::addColumn<QJsonObject>("session");
    QTest::addColumn<bool>("viewerOpen");
    QTest::addColumn<bool>("sharedMode");
    QTest::addColumn<int>("expected");

    const QJsonObject none;
    QTest::newRow("no permissions, idle, not sharing")
        << none << session(0, "desktop", false) << false << false << 3309;
    QTest::newRow("no permissions, idle, sharing")
        << none << session(0, "desktop", true) << false << false << 3311;
    QTest::newRow("connected, viewer open, sharing")
        << none << session(1, "desktop", true) << true << false << 8191;
    QTest::newRow("connected, no viewer here")
        << none << session(1, "desktop", false) << false << false << 3325;
    // Expects the same mask as the idle row: an open viewer changes nothing while the session has
    // no clients.
    QTest::newRow("viewer open but no clients")
        << none << session(0, "desktop", false) << true << false << 3309;
    QTest::newRow("rootless: no sharing, no full screen")
        << none << session(1, "rootless", true) << true << false << 6141;
    QTest::newRow("only log permitted")
        << user("session", {{"log", true}}) << session(1, "desktop", true) << true << false << 4933;
    QTest::newRow("share, exec, params permitted")
        << user("session", {{"share", true}, {"exec", true}, {"params", true}}) << session(0, "desktop", true)
        << false << false << 2191;
    QTest::newRow("share permitted, session not sharing")
        << user("session", {{"share", true}}) << session(0, "desktop", false) << false << false << 5;
    // Expects the same mask as the row above: a rootless session's sharing plugin grants nothing
    // more.
    QTest::newRow("share permitted, rootless sharing")
        << user("session", {{"share", true}}) << session(0, "rootless", true) << false << false << 5;
    QTest::newRow("false entries permit nothing")
        << user("session", {{"disconnect", false}, {"terminate", true}}) << session(1, "desktop", false)
        << false << false << 1029;
    QTest::newRow("no start permission: no new session")
        << user("start", {{"bookmark", false}, {"custom", false}}) << session(0, "desktop", false) << false
        << false << 3308;
    // The session is shown through the shared-with-me list, which masks() selects with the combo
    // box.
    QTest::newRow("shared with me: info only") << none << session(1, "desktop", true) << true << true << 4;
}

void TestSessionActions::masks() {
    QFETCH(QJsonObject, permissions);
    QFETCH(QJsonObject, session);
    QFETCH(bool, viewerOpen);
    QFETCH(bool, sharedMode);
    QFETCH(int, expected);

    // Declared before t, so t is destroyed first; the viewer is unregistered at the end while both
    // still exist.
    RdpInstance viewer;
    QString server;
    PageUnderTest t;
    // The lambda always records the server's viewer name, which unregisterViewer needs later. It
    // registers the viewer only when viewerOpen is set.
    QVERIFY(t.start(session, permissions, sharedMode, [&](const QString& name) {
        server = name;
        if (viewerOpen)
            registerViewer(server, QStringLiteral("s1"), &viewer);
    }));
    if (sharedMode) {
        // Index 1 of the combo box switches to the shared-with-me list; the check waits until that
        // list has been requested.
        t.page->findChild<QComboBox*>(QStringLiteral("SharedWithMeComboBox"))->setCurrentIndex(1);
        QVERIFY(QTest::qWaitFor([&] { return !t.server.requests("/v3/api/session/list-shared").isEmpty(); },
                                wait));
    }
    // Waits until the most recent emitted mask equals expected; earlier masks, such as those from
    // before permissions arrive, are ignored.
    QTRY_COMPARE_WITH_TIMEOUT(t.lastMask(), expected, wait);
    // The page's menu and the main window's mask agree, entry by entry.
    for (QAction* action : t.page->sessionMenu()->actions()) {
        const int code = action->data().toInt();
        // Separator entries carry code 0 and are skipped. Every other entry must be enabled
        // exactly when its bit is set in expected, and a failure names the entry's text.
        if (code != 0)
            QVERIFY2(action->isEnabled() == bool(expected & code), qPrintable(action->text()));
    }
    unregisterViewer(server, QStringLiteral("s1"), &viewer);
}

// The question quotes the raw session name. The failure text escapes the server's message as HTML
// and appends the error code in parentheses.
void TestSessionActions::confirmedOperations_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("failure");
    QTest::newRow("terminate") << int(SessionAction::Terminate) << terminatePath
                               << QStringLiteral("Terminate \"<i>Desk</i>\"?")
                               << QStringLiteral(
                                      "Failed to terminate the session.<br><br>&lt;b&gt;no&lt;/b&gt; "
                                      "&amp; more<br>(denied)");
    QTest::newRow("purge") << int(SessionAction::Purge) << purgePath
                           << QStringLiteral("Purge \"<i>Desk</i>\"?")
                           << QStringLiteral("Failed to purge the session.<br><br>&lt;b&gt;no&lt;/b&gt; "
                                             "&amp; more<br>(denied)");
}

void TestSessionActions::confirmedOperations() {
    QFETCH(int, code);
    QFETCH(QString, path);
    QFETCH(QString, question);
    QFETCH(QString, failure);
    PageUnderTest t;
    QVERIFY(t.start(session(1, "desktop", false, QJsonObject{{"name", "<i>Desk</i>"}})));

    // Triggers the action and returns the visible QuestionDialog, or nullptr when the dialog is
    // missing or asks a different question, so QVERIFY fails in either case.
    const auto ask = [&]() -> QuestionDialog* {
        t.page->currentSessionAction(code);
        auto* dialog = visibleChild<QuestionDialog>(t.page.data());
        if (dialog && dialog->questionLabel()->text() != question)
            return nullptr;
        return dialog;
    };
    // Picks the first button of the given role from the dialog's button box, or nullptr when there
    // is none.
    const auto button = [](QuestionDialog* dialog, QDialogButtonBox::ButtonRole role) {
        for (QAbstractButton* b : dialog->buttonBox()->buttons())
            if (dialog->buttonBox()->buttonRole(b) == role)
                return b;
        return static_cast<QAbstractButton*>(nullptr);
    };

    // Kept: nothing is sent.
    QuestionDialog* dialog = ask();
    QVERIFY(dialog);
    // Plain text, so the markup in the session name is shown literally rather than rendered.
    QCOMPARE(dialog->questionLabel()->textFormat(), Qt::PlainText);
    button(dialog, QDialogButtonBox::RejectRole)->click();

    // Refused by the server: the box quotes its message as text.
    t.routes.failNext(path, QStringLiteral("denied"), QStringLiteral("<b>no</b> & more"));
    dialog = ask();
    QVERIFY(dialog);
    button(dialog, QDialogButtonBox::AcceptRole)->click();
    QTRY_COMPARE_WITH_TIMEOUT(openBoxes().size(), 1, wait);
    QMessageBox* box = openBoxes().first();
    QCOMPARE(box->text(), failure);
    QCOMPARE(box->textFormat(), Qt::RichText);
    QCOMPARE(box->icon(), QMessageBox::Warning);
    QCOMPARE(box->windowTitle(), QStringLiteral("%1 Error").arg(QCoreApplication::applicationName()));
    // Exactly one request was recorded: the refused one. The rejected dialog sent nothing.
    QCOMPARE(t.routes.operations(path).size(), 1);
    // The refused operation leaves the session listed.
    QCOMPARE(t.page->model()->rowCount(), 1);
    closeBoxes();

    // Confirmed: the one request, and the session goes.
    dialog = ask();
    QVERIFY(dialog);
    button(dialog, QDialogButtonBox::AcceptRole)->click();
    QTRY_COMPARE_WITH_TIMEOUT(t.page->model()->rowCount(), 0, wait);
    // Two identical bodies: the refused request and the confirmed one, each carrying only the
    // session id.
    QCOMPARE(t.routes.operations(path),
             (QList<QJsonObject>{QJsonObject{{"id", "s1"}}, QJsonObject{{"id", "s1"}}}));
    QVERIFY(openBoxes().isEmpty());
}

void TestSessionActions::disconnect() {
    PageUnderTest t;
    QVERIFY(t.start(session(2, "desktop", false)));
    // Disconnect asks no question; the failure box escapes the message and, unlike terminate, adds
    // no error code.
    t.routes.failNext(disconnectPath, QStringLiteral("denied"), QStringLiteral("<b>busy</b>"));
    t.page->currentSessionAction(SessionAction::Disconnect);
    QTRY_COMPARE_WITH_TIMEOUT(openBoxes().size(), 1, wait);
    QCOMPARE(openBoxes().first()->text(),
             QStringLiteral("Failed to disconnect session:<br><br>&lt;b&gt;busy&lt;/b&gt;"));
    closeBoxes();

    t.page->currentSessionAction(SessionAction::Disconnect);
    // The second attempt succeeds and the server's update drops clientCount from 2 to 0.
    QTRY_COMPARE_WITH_TIMEOUT(t.current().clientCount(), 0, wait);
    QCOMPARE(t.routes.operations(disconnectPath).size(), 2);
    QCOMPARE(t.routes.operations(disconnectPath).last(), (QJsonObject{{"id", "s1"}}));
    // No clients left: Disconnect is no longer offered.
    QTRY_COMPARE_WITH_TIMEOUT(t.lastMask() & SessionAction::Disconnect, 0, wait);
}

void TestSessionActions::parametersSendOnlyChanges() {
    PageUnderTest t;
    // Four parameters give the table four rows; depth and nested stay unchanged and must not
    // appear in the request.
    QVERIFY(t.start(session(0, "desktop", false,
                            QJsonObject{{"name", "Desk"},
                                        {"depth", 24},
                                        {"gone", "x"},
                                        {"nested", QJsonObject{{"a", QJsonArray{1, 2}}}}})));
    t.page->currentSessionAction(SessionAction::Parameters);
    auto* dialog = visibleChild<ParamsDialog>(t.page.data());
    QVERIFY(dialog);
    QTableWidget* table = dialog->table();
    QCOMPARE(table->rowCount(), 4);
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->item(r, 0)->text() == "name")
            table->item(r, 1)->setText(QStringLiteral("Renamed"));
        // Selecting the row makes it the one on_DeleteParam_clicked removes.
        if (table->item(r, 0)->text() == "gone")
            table->setCurrentCell(r, 0);
    }
    // The private slot is invoked by name, as the delete button would invoke it.
    QMetaObject::invokeMethod(dialog, "on_DeleteParam_clicked");
    dialog->accept();

    QTRY_COMPARE_WITH_TIMEOUT(t.routes.operations(paramsPath).size(), 1, wait);
    // Only the changes are sent: the edited name with its new value, and the deleted key as an
    // empty string.
    QCOMPARE(t.routes.operations(paramsPath).first(),
             (QJsonObject{{"id", "s1"}, {"name", "Renamed"}, {"gone", ""}}));
    QTRY_COMPARE_WITH_TIMEOUT(t.current().param("name").toString(), QStringLiteral("Renamed"), wait);
    QVERIFY(!t.current().params().contains("gone"));
    // The untouched nested array still has its two elements after the update.
    QCOMPARE(t.current().param("nested").toMap().value("a").toList().size(), 2);

    // Refused: the short box under the connect operation's title.
    t.routes.failNext(paramsPath, QStringLiteral("denied"), QStringLiteral("read <only>"));
    t.page->currentSessionAction(SessionAction::Parameters);
    dialog = visibleChild<ParamsDialog>(t.page.data());
    QVERIFY(dialog);
    // Editing row 0 gives the dialog a change, so accepting sends a request that the server
    // refuses.
    dialog->table()->item(0, 1)->setText(QStringLiteral("changed"));
    dialog->accept();
    QTRY_COMPARE_WITH_TIMEOUT(openBoxes().size(), 1, wait);
    QCOMPARE(openBoxes().first()->text(),
             QStringLiteral("Failed to set session parameters:<br><br>read &lt;only&gt;"));
}

void TestSessionActions::fullscreenOnConnectToggles() {
    PageUnderTest t;
    // The session's params set windowMode to "window", so the entry starts enabled but unchecked.
    QVERIFY(t.start(session(0, "desktop", false, QJsonObject{{"windowMode", "window"}})));
    QAction* fullscreen = nullptr;
    for (QAction* action : t.page->sessionMenu()->actions())
        if (action->data().toInt() == SessionAction::FullscreenOnConnect)
            fullscreen = action;
    QVERIFY(fullscreen && fullscreen->isCheckable());
    // The entry becomes enabled only once a mask that permits it arrives.
    QTRY_VERIFY_WITH_TIMEOUT(fullscreen->isEnabled(), wait);
    QVERIFY(!fullscreen->isChecked());

    fullscreen->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(t.current().param("windowMode").toString(), QStringLiteral("fullscreen"), wait);
    QTRY_VERIFY_WITH_TIMEOUT(fullscreen->isChecked(), wait);
    // Triggering the entry a second time, now through currentSessionAction, turns the setting off.
    t.page->currentSessionAction(SessionAction::FullscreenOnConnect);
    QTRY_COMPARE_WITH_TIMEOUT(t.routes.operations(paramsPath).size(), 2, wait);
    // The first request sets "fullscreen"; the second sends "" for the same key, which turns the
    // setting off, and the entry becomes unchecked.
    QCOMPARE(t.routes.operations(paramsPath).at(0),
             (QJsonObject{{"id", "s1"}, {"windowMode", "fullscreen"}}));
    QCOMPARE(t.routes.operations(paramsPath).at(1), (QJsonObject{{"id", "s1"}, {"windowMode", ""}}));
    QTRY_VERIFY_WITH_TIMEOUT(!fullscreen->isChecked(), wait);
}

void TestSessionActions::execute() {
    PageUnderTest t;
    QVERIFY(t.start(session(1, "desktop", false)));
    // The scripted reply has exit code 2 and one line each of stdout, stderr and system output.
    t.routes.setExecReply(QJsonObject{
        {"code", 2},
        {"output", QJsonArray{QJsonObject{{"line", "a<b  c"}, {"type", "stdout"}},
                              QJsonObject{{"line", "<a href=\"http://x\">oops</a>"}, {"type", "stderr"}},
                              QJsonObject{{"line", "sys"}, {"type", "system"}}}}});
    t.page->currentSessionAction(SessionAction::ExecuteCommand);
    auto* dialog = visibleChild<ExecDialog>(t.page.data());
    QVERIFY(dialog);
    dialog->commandEdit()->setPlainText(QStringLiteral("ls"));
    dialog->stdinEdit()->setPlainText(QStringLiteral("in"));
    dialog->buttonBox()->button(QDialogButtonBox::Ok)->click();

    QTRY_VERIFY_WITH_TIMEOUT(visibleChild<ExecOutputDialog>(t.page.data()), wait);
    // The body carries the command, the stdin text, an empty env object and the session id.
    QCOMPARE(
        t.routes.operations(execPath),
        (QList<QJsonObject>{{{"command", "ls"}, {"stdin", "in"}, {"env", QJsonObject()}, {"id", "s1"}}}));
    auto* output = visibleChild<ExecOutputDialog>(t.page.data());
    QCOMPARE(output->exitCodeLabel()->text(), QStringLiteral("Exit Code: 2"));
    // Line breaks may come back as QChar::LineSeparator and are turned into '\n' before comparing.
    // Markup and the double space stay literal.
    QCOMPARE(output->outputView()->toPlainText().replace(QChar::LineSeparator, '\n'),
             QStringLiteral("a<b  c\n<a href=\"http://x\">oops</a>\nsys"));
    // Walks every text fragment. None may be a link, and only the fragment containing "oops", the
    // stderr line, is drawn in red.
    for (QTextBlock block = output->outputView()->document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QVERIFY(!fragment.charFormat().isAnchor());
            QCOMPARE(fragment.charFormat().foreground().color() == QColor(Qt::red),
                     fragment.text().contains("oops"));
        }

    // The failure box escapes the message and, as with disconnect, adds no error code.
    t.routes.failNext(execPath, QStringLiteral("denied"), QStringLiteral("no <shell>"));
    t.page->currentSessionAction(SessionAction::ExecuteCommand);
    dialog = visibleChild<ExecDialog>(t.page.data());
    QVERIFY(dialog);
    dialog->commandEdit()->setPlainText(QStringLiteral("ls"));
    dialog->buttonBox()->button(QDialogButtonBox::Ok)->click();
    QTRY_COMPARE_WITH_TIMEOUT(openBoxes().size(), 1, wait);
    QCOMPARE(openBoxes().first()->text(),
             QStringLiteral("Failed to execute command:<br><br>no &lt;shell&gt;"));
}

// A command that runs longer than the bound of the server's requests: its output is shown when the
// server has run it, and no failure.
void TestSessionActions::executeOutlastsTheRequestBound() {
    // The request bound is set to 1000 ms through the environment before the page and its
    // transport are built, while the scripted reply comes 3000 ms later.
    qputenv("VELNOR_REQUEST_TIMEOUT_MS", "1000");
    // The scope guard unsets the variable even when a check below returns early.
    auto restoreBound = qScopeGuard([] { qunsetenv("VELNOR_REQUEST_TIMEOUT_MS"); });
    PageUnderTest t;
    QVERIFY(t.start(session(1, "desktop", false)));
    t.server.script("POST", execPath,
                    Response::result(QJsonObject{{"code", 0},
                                                 {"output", QJsonArray{QJsonObject{{"line", "done"},
                                                                                   {"type", "stdout"}}}}})
                        .after(3000));
    t.page->currentSessionAction(SessionAction::ExecuteCommand);
    auto* dialog = visibleChild<ExecDialog>(t.page.data());
    QVERIFY(dialog);
    dialog->commandEdit()->setPlainText(QStringLiteral("sleep 65"));
    dialog->buttonBox()->button(QDialogButtonBox::Ok)->click();
    // Waits for either outcome, so a failure box ends the wait early instead of running into the
    // timeout.
    QTRY_VERIFY_WITH_TIMEOUT(visibleChild<ExecOutputDialog>(t.page.data()) || !openBoxes().isEmpty(), wait);
    // When a box did open, its text becomes the failure message.
    QVERIFY2(openBoxes().isEmpty(),
             qPrintable(openBoxes().isEmpty() ? QString() : openBoxes().first()->text()));
    QCOMPARE(visibleChild<ExecOutputDialog>(t.page.data())->outputView()->toPlainText(),
             QStringLiteral("done"));
}

void TestSessionActions::executeInBackground() {
    PageUnderTest t;
    QVERIFY(t.start(session(1, "desktop", false)));
    // This pid is the one the server reports for a background run.
    t.routes.setBackgroundPid(4194304);
    t.page->currentSessionAction(SessionAction::ExecuteCommand);
    auto* dialog = visibleChild<ExecDialog>(t.page.data());
    QVERIFY(dialog);
    dialog->commandEdit()->setPlainText(QStringLiteral("sleep 100"));
    // The stdin text is filled in but does not appear in the exec-bg body compared below.
    dialog->stdinEdit()->setPlainText(QStringLiteral("ignored"));
    dialog->backgroundCheckBox()->setChecked(true);
    dialog->buttonBox()->button(QDialogButtonBox::Ok)->click();
    QTRY_COMPARE_WITH_TIMEOUT(openBoxes().size(), 1, wait);
    QMessageBox* box = openBoxes().first();
    QCOMPARE(box->text(), QStringLiteral("Program Started<br />PID 4194304"));
    QCOMPARE(box->windowTitle(), QStringLiteral("Command Executed in background"));
    // The notice is non-modal, and no output dialog opens for a background run.
    QCOMPARE(box->windowModality(), Qt::NonModal);
    QCOMPARE(t.routes.operations(execBgPath),
             (QList<QJsonObject>{{{"command", "sleep 100"}, {"env", QJsonObject()}, {"id", "s1"}}}));
    QVERIFY(!visibleChild<ExecOutputDialog>(t.page.data()));

    // backgroundRunText prints a large double pid as an integer, for example 12345678901 with no
    // exponent, and prints 0 when "pid" is missing.
    QCOMPARE(backgroundRunText(QVariantMap{{"pid", 12345678901.0}}),
             QStringLiteral("Program Started<br />PID 12345678901"));
    QCOMPARE(backgroundRunText(QVariantMap()), QStringLiteral("Program Started<br />PID 0"));
}

void TestSessionActions::logs() {
    PageUnderTest t;
    QVERIFY(t.start(session(0, "desktop", false)));
    // QJsonObject keeps its keys sorted, so "app.log" comes before "xsession.log"; the combo box
    // follows that order.
    t.routes.setLogs(QJsonObject{{"xsession.log", "<b>started</b> & ok\n"}, {"app.log", "second"}});
    t.page->currentSessionAction(SessionAction::ViewLogs);
    QTRY_VERIFY_WITH_TIMEOUT(visibleChild<SessionLogDialog>(t.page.data()), wait);
    auto* dialog = visibleChild<SessionLogDialog>(t.page.data());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Session Logs: s1"));
    QCOMPARE(dialog->comboBox()->count(), 2);
    QCOMPARE(dialog->comboBox()->itemText(0), QStringLiteral("app.log"));
    // Index 1 selects xsession.log. Its text is shown literally, markup and the trailing newline
    // included.
    dialog->comboBox()->setCurrentIndex(1);
    QCOMPARE(dialog->textView()->toPlainText(), QStringLiteral("<b>started</b> & ok\n"));
    // Only one log request is recorded, with an empty "log" value; switching files in the combo
    // box sends no further request.
    QCOMPARE(t.routes.operations(logPath), (QList<QJsonObject>{{{"id", "s1"}, {"log", ""}}}));

    t.routes.failNext(logPath, QStringLiteral("gone"), QStringLiteral("<i>no logs</i>"));
    t.page->currentSessionAction(SessionAction::ViewLogs);
    QTRY_COMPARE_WITH_TIMEOUT(openBoxes().size(), 1, wait);
    // Like terminate and purge, this failure text appends the error code in parentheses after the
    // escaped message.
    QCOMPARE(openBoxes().first()->text(),
             QStringLiteral("Failed to get logs.<br><br>&lt;i&gt;no logs&lt;/i&gt;<br>(gone)"));
}

void TestSessionActions::connectionLog() {
    PageUnderTest t;
    QVERIFY(t.start(session(0, "desktop", false)));
    // The entry goes into the connection's own log, not to the server.
    t.rpc->appendLog(QStringLiteral("<b>line</b> & one"));
    // The slot is invoked by name, as the menu action would invoke it.
    QMetaObject::invokeMethod(t.page.data(), "on_ConnectionLogAction_triggered");
    auto* dialog = visibleChild<LogDialog>(t.page.data());
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Connection Log"));
    // The line appears literally, followed by a newline; contains allows other log lines around
    // it.
    QVERIFY(dialog->textView()->toPlainText().contains(QStringLiteral("<b>line</b> & one\n")));
}

void TestSessionActions::info() {
    PageUnderTest t;
    // A sharing session, so the Sharing row reads "true".
    QJsonObject s = session(0, "desktop", true);
    s.insert("login", "<b>ann</b>");
    s.insert("started", "2026-01-02T03:04:05.000");
    QVERIFY(t.start(s));
    t.page->currentSessionAction(SessionAction::Info);
    auto* dialog = visibleChild<InfoDialog>(t.page.data());
    QVERIFY(dialog);
    QMap<QString, QString> rows;
    for (int r = 0; r < dialog->table()->rowCount(); ++r)
        rows.insert(dialog->table()->item(r, 0)->text(), dialog->table()->item(r, 1)->text());
    // Each table row is a label and value pair; the session gives eleven rows.
    QCOMPARE(rows.size(), 11);
    QCOMPARE(rows.value("Session Id"), QStringLiteral("s1"));
    QCOMPARE(rows.value("Login"), QStringLiteral("<b>ann</b>"));
    QCOMPARE(rows.value("Command"), QStringLiteral("xterm"));
    // The started string is parsed as a local date and time and shown in Qt::TextDate format.
    QCOMPARE(rows.value("Started"), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)).toString(Qt::TextDate));
    QCOMPARE(rows.value("Sharing"), QStringLiteral("true"));
    // The dialog has a single button.
    QCOMPARE(dialog->buttonBox()->buttons().size(), 1);
}

void TestSessionActions::viewerActions() {
    PageUnderTest t;
    QVERIFY(t.start(session(1, "desktop", false)));
    const QString server = viewerServerOf(t.rpc.data());
    const QString otherServer = QStringLiteral("https://other.example:443");
    // The three actions that need an open viewer of this session on this server.
    const int viewerBits =
        SessionAction::Settings | SessionAction::RestoreWindows | SessionAction::Diagnostics;
    RdpInstance viewer;
    RdpInstance elsewhere;
    QSignalSpy options(&viewer, &RdpInstance::wantsToShowOptions);
    QSignalSpy elsewhereOptions(&elsewhere, &RdpInstance::wantsToShowOptions);
    // Without an open viewer nothing happens; a viewer of the same id on another server is another
    // session's.
    registerViewer(otherServer, QStringLiteral("s1"), &elsewhere);
    // enabledSessionActions is queried directly, so no emitted mask has to be waited for.
    QCOMPARE(t.page->enabledSessionActions(t.current(), nullptr, 0x7fff, true) & viewerBits, 0);
    t.page->currentSessionAction(SessionAction::Settings);
    QCOMPARE(options.count(), 0);
    QCOMPARE(elsewhereOptions.count(), 0);
    registerViewer(server, QStringLiteral("s1"), &viewer);
    QCOMPARE(t.page->enabledSessionActions(t.current(), nullptr, 0x7fff, true) & viewerBits, viewerBits);
    t.page->currentSessionAction(SessionAction::Settings);
    // Settings reaches only the viewer registered under this server, which emits
    // wantsToShowOptions once.
    QCOMPARE(options.count(), 1);
    QCOMPARE(elsewhereOptions.count(), 0);
    // No running session: both do nothing, and must not fail.
    t.page->currentSessionAction(SessionAction::RestoreWindows);
    t.page->currentSessionAction(SessionAction::Diagnostics);
    unregisterViewer(server, QStringLiteral("s1"), &viewer);
    unregisterViewer(otherServer, QStringLiteral("s1"), &elsewhere);
}

void TestSessionActions::connectNeedsItsPermission_data() {
    QTest::addColumn<QJsonObject>("permissions");
    QTest::addColumn<bool>("sent");
    // With empty permissions, connect is sent; with session permissions present, it is sent only
    // when "connect" is true.
    QTest::newRow("no session permissions") << QJsonObject() << true;
    QTest::newRow("connect permitted") << user("session", {{"connect", true}, {"disconnect", true}}) << true;
    QTest::newRow("connect not permitted")
        << user("session", {{"connect", false}, {"disconnect", true}}) << false;
    QTest::newRow("connect missing") << user("session", {{"disconnect", true}}) << false;
}

void TestSessionActions::connectNeedsItsPermission() {
    QFETCH(QJsonObject, permissions);
    QFETCH(bool, sent);
    PageUnderTest t;
    // A refused connect starts no viewer.
    t.server.route("POST", QStringLiteral("/v3/api/session/connect"), [](const HttpsPeer::Request&) {
        return Response::error(QStringLiteral("denied"), QStringLiteral("no"));
    });
    QVERIFY(t.start(session(1, "desktop", false), permissions));
    // The profile's permissions are in place once the mask reflects them: none of them grants Terminate.
    const int terminate = permissions.isEmpty() ? int(SessionAction::Terminate) : 0;
    QTRY_COMPARE_WITH_TIMEOUT(t.lastMask() & SessionAction::Terminate, terminate, wait);
    // An empty index is passed, so the current session is the one connected.
    t.page->connectCurrentSession(QModelIndex());
    // A later request as the marker that the connect, if any, has gone out.
    t.page->currentSessionAction(SessionAction::Disconnect);
    QTRY_COMPARE_WITH_TIMEOUT(t.routes.operations(disconnectPath).size(), 1, wait);
    // Once the later disconnect is recorded, an absent connect request can be checked at once; a
    // sent one may still be waited for.
    if (sent)
        QTRY_COMPARE_WITH_TIMEOUT(t.server.requests(QStringLiteral("/v3/api/session/connect")).size(), 1,
                                  wait);
    else
        QCOMPARE(t.server.requests(QStringLiteral("/v3/api/session/connect")).size(), 0);
}

void TestSessionActions::rowContextMenu() {
    PageUnderTest t;
    QVERIFY(t.start(session(0, "desktop", false)));
    // The page is shown on its list page and waits for exposure, so visualRect gives real
    // coordinates.
    t.page->showListPage();
    t.page->show();
    QVERIFY(QTest::qWaitForWindowExposed(t.page.data()));
    auto* list = t.page->findChild<QAbstractItemView*>(QStringLiteral("SessionListView"));
    QVERIFY(list);
    const QModelIndex row = list->model()->index(0, 1);
    // Emits the list's context-menu request at the centre of row 0, column 1, as a right-click
    // there would.
    emit list->customContextMenuRequested(list->visualRect(row).center());
    QTRY_VERIFY_WITH_TIMEOUT(t.page->sessionMenu()->isVisible(), wait);
    // Opening the menu also makes the clicked row the current one.
    QCOMPARE(list->currentIndex().row(), 0);
    // Hides the menu so it does not stay open after the case ends.
    t.page->sessionMenu()->hide();
}

// QTEST_MAIN provides a QApplication for the widgets, and the moc include is needed because
// TestSessionActions declares Q_OBJECT in this .cpp file.
QTEST_MAIN(TestSessionActions)
#include "tst_session_actions.moc"
