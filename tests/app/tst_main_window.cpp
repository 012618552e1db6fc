#include "../ClosedPort.h"
#include "../connections/ShownConnectionRows.h"
#include "../rpc/ssh/SshRpcFixture.h"

#include "HttpsServer.h"
#include "SessionRoutes.h"
#include "SimServer.h"
#include "SshAuthFlow.h"
#include "app/CloseHelper.h"
#include "app/MainWindow.h"
#include "connections/ConnectionModel.h"
#include "connections/ConnectionWidget.h"
#include "connections/ConnectionWindow.h"
#include "rpc/RpcInstanceWeb.h"
#include "sessions/SessionListFailedWidget.h"
#include "sessions/SessionListWidget.h"
#include "signin/SshProcess.h"
#include "viewer/engine/RdpInstance.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using HttpsPeer::Response;

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Closes every message box that shows up, keeping its text.
struct BoxCloser {
    QStringList texts;
    QTimer timer;
    BoxCloser() {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts << box->text();
                box->done(QMessageBox::Ok);
            }
        });
        timer.start(20);
    }
};

// Answers every login question of the connection list (a run of a connection that names no user)
// by typing the name and Return, and counts them.
struct LoginAnswerer {
    QTimer timer;
    int asked = 0;
    explicit LoginAnswerer(const QString& name) {
        QObject::connect(&timer, &QTimer::timeout, [this, name] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            auto* edit = dialog ? dialog->findChild<QLineEdit*>() : nullptr;
            if (!edit)
                return;
            ++asked;
            edit->selectAll();
            QTest::keyClicks(edit, name);
            QTest::keyClick(edit, Qt::Key_Return);
        });
        timer.start(20);
    }
};

// A connection file in the user folder; its JSON as the list hands it to a run, "filename" included.
QJsonObject connectionFile(const QString& folder, const QString& file, QJsonObject json) {
    const QString path = QDir(folder).filePath(file);
    writeFile(path, QJsonDocument(json).toJson());
    json.insert("filename", path);
    return json;
}

QJsonObject webConnection(quint16 port, const QString& name) {
    // The test server's certificate is its own.
    return QJsonObject{{"type", "https"}, {"name", name},     {"host", "127.0.0.1"},
                       {"port", port},    {"user", "tester"}, {"ignoreSslErrors", true}};
}

// Answers each question about an untrusted server certificate with answer (Ignore, or Abort), once it
// has been open for holdMs; counts the questions.
struct CertificateQuestions {
    int asked = 0;
    int holdMs = 0;
    QMessageBox::StandardButton answer = QMessageBox::Ignore;
    QPointer<QMessageBox> open;
    QElapsedTimer openSince;
    QTimer timer;
    explicit CertificateQuestions(int hold = 0)
        : holdMs(hold) {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->text() != QLatin1String("Your connection is not private."))
                return;
            if (box != open) {
                open = box;
                ++asked;
                openSince.start();
            }
            if (openSince.elapsed() >= holdMs)
                box->button(answer)->click();
        });
        timer.start(20);
    }
};

// A connection to the test server that does not ignore certificate errors: the user is asked.
QJsonObject checkedWebConnection(quint16 port, const QString& name) {
    QJsonObject json = webConnection(port, name);
    json.insert("ignoreSslErrors", false);
    return json;
}

// Runs json from a fresh Connections tab, as Return on its row does; the page that took its tab.
QWidget* runFromList(MainWindow& window, const QJsonObject& json, bool stamp = true) {
    window.openConnectionList();
    auto* list = qobject_cast<ConnectionWindow*>(window.tabWidget()->currentWidget());
    if (!list)
        return nullptr;
    list->runConnection(json, stamp);
    return window.tabWidget()->currentWidget();
}

// A session page that has signed in to its server.
QWidget* signedInPage(MainWindow& window, const QJsonObject& json) {
    QWidget* page = runFromList(window, json);
    if (!isSessionPage(page))
        return nullptr;
    QSignalSpy began(page, SIGNAL(begin()));
    // Signed in, and the sign-in dialog has gone.
    // Waited for as a condition: an event loop that something else ends early does not end the wait.
    if (!QTest::qWaitFor([&began] { return !began.isEmpty(); }, 20000) ||
        !QTest::qWaitFor([] { return !QApplication::activeModalWidget(); }))
        return nullptr;
    return page;
}

// The keys of the settings group "OpenConnections" (file paths, so QSettings nests them).
QStringList openConnectionKeys() {
    QSettings settings;
    settings.beginGroup("OpenConnections");
    return settings.allKeys();
}

QJsonObject openConnection(const QString& file) {
    QSettings settings;
    settings.beginGroup("OpenConnections");
    return QJsonDocument::fromJson(settings.value(file).toString().toUtf8()).object();
}

// Which menu entries are enabled, in menu order.
QList<bool> enabledStates(const QList<QAction*>& actions) {
    QList<bool> states;
    for (QAction* action : actions)
        if (!action->isSeparator())
            states << action->isEnabled();
    return states;
}

QList<bool> menuStates(MainWindow& window) {
    return QList<bool>{window.newSessionAction()->isEnabled()} + enabledStates(window.sessionMenu()->actions()) +
           enabledStates(window.viewMenu()->actions());
}

// A session page's view that is shown (list or grid), once it has a current row.
QAbstractItemView* shownView(QWidget* page) {
    for (const char* name : {"SessionListView", "SessionGridView"}) {
        auto* view = page->findChild<QAbstractItemView*>(QLatin1String(name));
        if (view && view->isVisible())
            return view;
    }
    return nullptr;
}

// Shows the page and clicks its first session with the button; the view it is in.
QAbstractItemView* clickFirstSession(MainWindow& window, QWidget* page, Qt::MouseButton button) {
    window.tabWidget()->setCurrentWidget(page);
    QApplication::setActiveWindow(&window);
    QAbstractItemView* view = nullptr;
    if (!QTest::qWaitFor([&] {
            view = shownView(page);
            return view && view->model()->rowCount() > 0;
        }))
        return nullptr;
    const QRect row = view->visualRect(view->model()->index(0, 0));
    QTest::mouseClick(view->viewport(), button, Qt::NoModifier, row.center());
    return view->currentIndex().isValid() ? view : nullptr;
}

// Connects the page's first session with a click on it and Return; the viewer it started.
RdpInstance* connectByReturn(MainWindow& window, QWidget* page) {
    QAbstractItemView* view = clickFirstSession(window, page, Qt::LeftButton);
    if (!view)
        return nullptr;
    const QList<QObject*> before = CloseHelper::instance()->trackedObjects();
    QTest::keyClick(view, Qt::Key_Return);
    RdpInstance* started = nullptr;
    (void)QTest::qWaitFor([&] {
        for (QObject* object : CloseHelper::instance()->trackedObjects())
            if (!before.contains(object))
                started = qobject_cast<RdpInstance*>(object);
        return started != nullptr;
    });
    return started;
}

// The row menu of the page's first session, opened with a right click (the button, then the context
// menu event that the window system sends with it).
QMenu* rowMenu(MainWindow& window, QWidget* page) {
    QAbstractItemView* view = clickFirstSession(window, page, Qt::RightButton);
    if (!view)
        return nullptr;
    const QPoint at = view->visualRect(view->currentIndex()).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &event);
    auto* menu = page->findChild<QMenu*>(QStringLiteral("SessionMenu"));
    return menu && QTest::qWaitFor([menu] { return menu->isVisible(); }) ? menu : nullptr;
}

// Whether the row menu, and the main window's Session menu, offer Settings, Restore Windows and
// Diagnostics.
QList<bool> viewerEntries(MainWindow& window, QMenu* menu) {
    QList<bool> states;
    for (QMenu* each : {menu, window.sessionMenu()}) {
        for (QAction* action : each->actions()) {
            const int code = action->data().toInt();
            if (code == 256 || code == 512 || code == 4096)
                states << action->isEnabled();
        }
    }
    return states;
}

// Chooses the entry of the open menu with a click; an entry that is not offered only closes it.
void choose(QMenu* menu, int code) {
    for (QAction* action : menu->actions())
        if (action->data().toInt() == code)
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
    menu->hide();
}

// A test server whose only session "s1" already has a client elsewhere; a connect starts a viewer on
// the server's own display simulator.
struct SessionServer {
    HttpsPeer::Server server;
    HttpsPeer::SessionRoutes routes{server};
    DisplaySim::Server sim;

    bool start() {
        routes.setOwn(QJsonArray{
            QJsonObject{{"id", "s1"}, {"command", "xterm"}, {"clientCount", 1}, {"windowMode", "desktop"}}});
        if (!server.start() || !sim.listen())
            return false;
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        server.route("POST", "/v3/api/session/connect", [this](const HttpsPeer::Request&) {
            return Response::result(QJsonObject{{"id", "s1"}, {"urls", QJsonArray{sim.url().toString()}}});
        });
        return true;
    }
};

bool processAlive(qint64 pid) {
    return pid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

// The desktop windows of the running viewers.
QWidgetList viewerWindows() {
    QWidgetList windows;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("RdpWidgetDesktopCaddy") && widget->isVisible())
            windows << widget;
    return windows;
}

// A frame that the simulator sends is acknowledged by the viewer: the session still runs both ways.
bool frameAcknowledged(DisplaySim::Server& sim, quint16 frameId) {
    sim.sendFrameBegin(frameId);
    sim.sendFrameEnd(frameId);
    return sim.awaitAck(frameId, SshRpcFixture::timeoutMs);
}

// Qt's warnings while it lives, passed on to the handler before it as well.
class WarningLog {
public:
    WarningLog() {
        s_log = this;
        m_previous = qInstallMessageHandler(&WarningLog::handle);
    }
    ~WarningLog() {
        qInstallMessageHandler(m_previous);
        s_log = nullptr;
    }
    QStringList warnings;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (s_log) {
            if (type == QtWarningMsg)
                s_log->warnings << message;
            if (s_log->m_previous)
                s_log->m_previous(type, context, message);
        }
    }
    static inline WarningLog* s_log = nullptr;
    QtMessageHandler m_previous = nullptr;
};

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QLoggingCategory::setFilterRules("*.debug=false");
        QCoreApplication::setOrganizationName("Halvane");
        QCoreApplication::setApplicationName("Velnor");
        qunsetenv("SSH_ASKPASS");
        qunsetenv("SSH_AUTH_SOCK");
    }

    void init() {
        m_root.reset(new QTemporaryDir);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_root->filePath("config")));
        QDir(m_root->path()).mkpath("user");
    }

    void closingTheOnlyTabOpensConnections() {
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        QCOMPARE(window.tabWidget()->count(), 0);
        window.openConnectionList();
        QCOMPARE(window.tabWidget()->count(), 1);
        QPointer<QWidget> first = window.tabWidget()->widget(0);
        QVERIFY(qobject_cast<ConnectionWindow*>(first));
        emit window.tabWidget()->tabCloseRequested(0);
        QCOMPARE(window.tabWidget()->count(), 1);
        QCOMPARE(window.tabWidget()->tabText(0), QStringLiteral("Connections"));
        QTRY_VERIFY(first.isNull());
        // The Connections tab leaves the session entries off.
        QVERIFY(!window.newSessionAction()->isEnabled());
        for (QMenu* menu : {window.sessionMenu(), window.viewMenu()})
            for (QAction* action : menu->actions())
                QVERIFY(action->isSeparator() || !action->isEnabled());
    }

    // Ctrl+Q does nothing while a session window passes command keys to its session.
    void quitRespectsCommandKeys() {
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        QWidget session;
        session.setProperty("SendCommandKey", true);
        session.show();
        QApplication::setActiveWindow(&session);
        QTRY_COMPARE(QApplication::activeWindow(), &session);
        bool quit = false;
        QTimer::singleShot(0, [&] { window.quitAction()->trigger(); });
        QTimer::singleShot(300, [&] { QCoreApplication::exit(42); });
        quit = QCoreApplication::exec() == 0;
        QVERIFY(!quit);
    }

    // Product files are copied under a free name, older files converted, bad files named.
    void importMixes() {
        const QString user = m_root->filePath("user");
        writeFile(user + "/lab.velnor", R"({"type":"ssh","host":"old"})");
        writeFile(m_root->filePath("lab.velnor"), R"({"type":"ssh","host":"new","name":"lab"})");
        writeFile(m_root->filePath("bad.velnor"), R"(["not an object"])");
        writeFile(m_root->filePath("old.xml"),
                  "<?xml version=\"1.0\"?><WebConnection><Name>web</Name><Url>https://w.example:8443/gw</Url>"
                  "</WebConnection>");
        writeFile(m_root->filePath("opts.velnor"),
                  R"({"type":"ssh","host":"o","name":"with options","sshOptions":["-oProxyCommand=x"]})");
        MainWindow window(qApp, user, m_root->filePath("system"));
        window.openConnectionList();
        auto* list = qobject_cast<ConnectionWindow*>(window.tabWidget()->widget(0));
        QCOMPARE(list->model()->rowCount(), 1);
        BoxCloser boxes;
        const QStringList problems = window.importFiles({m_root->filePath("lab.velnor"), m_root->filePath("bad.velnor"),
                                                         m_root->filePath("old.xml"), m_root->filePath("opts.velnor")});
        QCOMPARE(problems.size(), 1);
        QVERIFY(problems.first().startsWith("bad.velnor"));
        // Nothing existing was replaced, and the open list shows the new rows.
        QFile old(user + "/lab.velnor");
        old.open(QIODevice::ReadOnly);
        QVERIFY(old.readAll().contains("\"old\""));
        QCOMPARE(list->model()->rowCount(), 4);
        // A connection file keeps its own name where it is free.
        QVERIFY(QFile::exists(user + "/opts.velnor"));
        // The ssh options were pointed out.
        QTRY_VERIFY(!boxes.texts.isEmpty());
        QVERIFY(boxes.texts.first().contains("opts.velnor"));
    }

    // Imported connections show at once in every open Connections tab, the one behind included, with
    // what the folder holds now: a connection another program renamed meanwhile shows its new name
    // on the row widget each tab had open over it.
    void importShowsInEveryConnectionsTab() {
        const QString user = m_root->filePath("user");
        const QString listed = user + "/m.velnor";
        writeFile(listed, R"({"type":"ssh","host":"m.example"})");
        writeFile(m_root->filePath("a.velnor"), R"({"type":"ssh","host":"a.example","name":"Alpha"})");
        MainWindow window(qApp, user, m_root->filePath("system"));
        window.show();
        window.openConnectionList();
        window.openConnectionList();
        auto* behind = qobject_cast<ConnectionWindow*>(window.tabWidget()->widget(0));
        auto* front = qobject_cast<ConnectionWindow*>(window.tabWidget()->widget(1));
        QVERIFY(behind && front);
        const QStringList before{"<b>m.example</b><br/>ssh://m.example"};
        QCOMPARE(shownRows(*behind), before);
        QCOMPARE(shownRows(*front), before);
        const QPointer<ConnectionWidget> behindRow = rowWidget(*behind, listed);
        const QPointer<ConnectionWidget> frontRow = rowWidget(*front, listed);
        QVERIFY(behindRow && frontRow);
        writeFile(listed, R"({"type":"ssh","host":"m.example","name":"Mike"})");
        BoxCloser boxes;
        QVERIFY(window.importFiles({m_root->filePath("a.velnor")}).isEmpty());
        const QStringList after{"<b>Alpha</b><br/>ssh://a.example", "<b>Mike</b><br/>ssh://m.example"};
        QCOMPARE(rowWidget(*behind, listed), behindRow.data());
        QCOMPARE(rowWidget(*front, listed), frontRow.data());
        QCOMPARE(shownRows(*behind), after);
        QCOMPARE(shownRows(*front), after);
        QVERIFY(boxes.texts.isEmpty());
    }

    // A page opened from the list is titled with the connection's own name, or its host.
    void pageTitles_data() {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("title");
        const int port = closedPort();
        const QString at = QStringLiteral("127.0.0.1:%1").arg(port);
        QTest::newRow("ssh, named") << QJsonObject{{"type", "ssh"}, {"name", "Lab"}, {"host", "127.0.0.1"},
                                                   {"port", port}, {"user", "root"}}
                                    << QStringLiteral("Lab (ssh://root@%1)").arg(at);
        QTest::newRow("ssh, unnamed") << QJsonObject{{"type", "ssh"}, {"host", "127.0.0.1"}, {"port", port},
                                                     {"user", "root"}}
                                      << QStringLiteral("127.0.0.1 (ssh://root@%1)").arg(at);
        // The user and port as ssh reads them from the host.
        QTest::newRow("ssh, user in the host")
            << QJsonObject{{"type", "ssh"}, {"host", "root@127.0.0.1"}, {"port", port}}
            << QStringLiteral("root@127.0.0.1 (ssh://root@%1)").arg(at);
        QTest::newRow("ssh, address")
            << QJsonObject{{"type", "ssh"},
                           {"name", "Lab"},
                           {"host", QStringLiteral("ssh://root@127.0.0.1:%1").arg(port)},
                           {"port", 22}}
            << QStringLiteral("Lab (ssh://root@%1)").arg(at);
        QTest::newRow("https, named") << webConnection(port, "Lab web")
                                      << QStringLiteral("Lab web (https://tester@%1)").arg(at);
        QTest::newRow("https, unnamed") << webConnection(port, QString())
                                        << QStringLiteral("127.0.0.1 (https://tester@%1)").arg(at);
    }
    void pageTitles() {
        QFETCH(QJsonObject, json);
        QFETCH(QString, title);
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        QWidget* page = runFromList(window, connectionFile(m_root->filePath("user"), "c.velnor", json));
        QVERIFY(isSessionPage(page));
        QCOMPARE(window.tabWidget()->tabText(window.tabWidget()->indexOf(page)), title);
        // Nothing answers there: the failure page that takes the tab keeps the title.
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<SessionListFailedWidget*>(window.tabWidget()->currentWidget()), 20000);
        QCOMPARE(window.tabWidget()->tabText(window.tabWidget()->currentIndex()), title);
    }

    // A failed connection's tab shows the failure page; Reconnect runs the connection again in that
    // place, Close removes the tab (and, as the last tab, opens the Connections tab). A server that
    // never answers the sign-in fails it too, once the bound of its requests has passed.
    void failurePage_data() {
        QTest::addColumn<bool>("reconnect");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("details");
        QTest::newRow("reconnect") << true << false << "denied" << "Access denied";
        QTest::newRow("close") << false << false << "denied" << "Access denied";
        QTest::newRow("server never answers, reconnect")
            << true << true << "http" << "The server did not answer within 2 seconds.";
    }
    void failurePage() {
        QFETCH(bool, reconnect);
        QFETCH(bool, silent);
        QFETCH(QString, reason);
        QFETCH(QString, details);
        HttpsPeer::Server server;
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        if (silent) {
            qputenv("VELNOR_REQUEST_TIMEOUT_MS", "2000");
            server.script("POST", "/v3/api/auth/ssh/config", Response::silent());
        } else {
            server.script("POST", "/v3/api/auth/ssh", Response::error("denied", "Access denied"));
        }
        auto restoreBound = qScopeGuard([] { qunsetenv("VELNOR_REQUEST_TIMEOUT_MS"); });
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        const QJsonObject json = connectionFile(m_root->filePath("user"), "web.velnor", webConnection(server.port(), "Lab"));
        QPointer<QWidget> page = runFromList(window, json);
        QVERIFY(isSessionPage(page));
        const QString title = page->windowTitle();
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<SessionListFailedWidget*>(window.tabWidget()->currentWidget()), 20000);
        QPointer<SessionListFailedWidget> failure =
            qobject_cast<SessionListFailedWidget*>(window.tabWidget()->currentWidget());
        QCOMPARE(window.tabWidget()->count(), 1);
        QCOMPARE(window.tabWidget()->tabText(0), title);
        QCOMPARE(failure->findChild<QLabel*>("ReasonLabel")->text(), reason);
        QCOMPARE(failure->findChild<QLabel*>("DetailsLabel")->text(), details);
        QVERIFY(!failure->findChild<QPlainTextEdit*>("LogTextEdit")->toPlainText().isEmpty());
        QCOMPARE(failure->connectionJson().value("filename"), json.value("filename"));
        QTRY_VERIFY(page.isNull());

        if (reconnect) {
            failure->findChild<QPushButton*>("ReconnectButton")->click();
            QTRY_VERIFY(failure.isNull());
            QCOMPARE(window.tabWidget()->count(), 1);
            QWidget* again = window.tabWidget()->currentWidget();
            QVERIFY(isSessionPage(again));
            QCOMPARE(window.tabWidget()->tabText(0), title);
            // The server lets the second sign-in through.
            QSignalSpy began(again, SIGNAL(begin()));
            QVERIFY(began.wait(20000));
        } else {
            failure->findChild<QPushButton*>("CloseButton")->click();
            QTRY_VERIFY(failure.isNull());
            QCOMPARE(window.tabWidget()->count(), 1);
            QVERIFY(qobject_cast<ConnectionWindow*>(window.tabWidget()->currentWidget()));
            QCOMPARE(window.tabWidget()->tabText(0), QStringLiteral("Connections"));
        }
    }

    // Quitting signs the web pages out and waits for the sign-outs, but not for ever.
    void shutDownWaitsForSignOuts_data() {
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("signOutTimeoutMs");
        QTest::addColumn<int>("stillPending");
        QTest::newRow("answered") << true << 10000 << 0;
        QTest::newRow("never answered, the sign-out times out") << false << 300 << 0;
        QTest::newRow("never answered, the window stops waiting") << false << 60000 << 1;
    }
    void shutDownWaitsForSignOuts() {
        QFETCH(bool, answered);
        QFETCH(int, signOutTimeoutMs);
        QFETCH(int, stillPending);
        // Sign-outs of earlier pages have ended.
        QTRY_COMPARE(RpcInstanceWeb::pendingDisposals(), 0);
        HttpsPeer::Server server;
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        if (!answered)
            server.script("POST", "/v3/api/user/logout", Response::silent());
        RpcInstanceWeb::setLogoutTimeout(signOutTimeoutMs);
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.setShutDownLimit(1000);
        window.show();
        QVERIFY(signedInPage(window, connectionFile(m_root->filePath("user"), "web.velnor",
                                                    webConnection(server.port(), "Lab"))));
        // As at the end of the application's event loop.
        QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
        QCOMPARE(window.tabWidget()->count(), 0);
        QCOMPARE(server.requests("/v3/api/user/logout").size(), 1);
        QCOMPARE(server.requests("/v3/api/user/logout").first().header("X-VELNOR-TOKEN"), server.token());
        QCOMPARE(RpcInstanceWeb::pendingDisposals(), stillPending);
        RpcInstanceWeb::setLogoutTimeout(RpcInstanceWeb::defaultLogoutTimeout);
        // A sign-out still waiting ends with its server.
        server.dropConnections();
        QTRY_COMPARE(RpcInstanceWeb::pendingDisposals(), 0);
    }

    // The certificate question stays open longer than the bound of the request that asked: the time
    // it is open is the user's, and Ignore lets the sign-in go on (here to a refusal of the password,
    // which the failure page shows). The answer holds for the tab: Reconnect signs in without asking
    // again. Abort is not kept: Reconnect asks again, so the user can still accept.
    void certificateAnswerHoldsForThePage_data() {
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("reason");
        QTest::newRow("Ignore after the bound") << true << "denied";
        QTest::newRow("Abort") << false << "http";
    }
    void certificateAnswerHoldsForThePage() {
        QFETCH(bool, accepted);
        QFETCH(QString, reason);
        HttpsPeer::Server server;
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        if (accepted)
            server.script("POST", "/v3/api/auth/ssh", Response::error("denied", "Access denied"));
        qputenv("VELNOR_REQUEST_TIMEOUT_MS", "2000");
        auto restoreBound = qScopeGuard([] { qunsetenv("VELNOR_REQUEST_TIMEOUT_MS"); });
        CertificateQuestions questions(accepted ? 3000 : 0);
        questions.answer = accepted ? QMessageBox::Ignore : QMessageBox::Abort;
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        QPointer<QWidget> page =
            runFromList(window, connectionFile(m_root->filePath("user"), "web.velnor",
                                               checkedWebConnection(server.port(), "Lab")));
        QVERIFY(isSessionPage(page));
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<SessionListFailedWidget*>(window.tabWidget()->currentWidget()),
                                 20000);
        QPointer<SessionListFailedWidget> failure =
            qobject_cast<SessionListFailedWidget*>(window.tabWidget()->currentWidget());
        QCOMPARE(questions.asked, 1);
        QCOMPARE(failure->findChild<QLabel*>("ReasonLabel")->text(), reason);
        if (accepted)
            QCOMPARE(failure->findChild<QLabel*>("DetailsLabel")->text(), QStringLiteral("Access denied"));

        questions.holdMs = 0;
        questions.answer = QMessageBox::Ignore;
        failure->findChild<QPushButton*>("ReconnectButton")->click();
        QTRY_VERIFY(failure.isNull());
        QWidget* again = window.tabWidget()->currentWidget();
        QVERIFY(isSessionPage(again));
        QSignalSpy began(again, SIGNAL(begin()));
        QVERIFY(began.wait(20000));
        QCOMPARE(questions.asked, accepted ? 1 : 2);
        // The same server in another tab is another connection, which asks.
        QVERIFY(signedInPage(window, connectionFile(m_root->filePath("user"), "other.velnor",
                                                    checkedWebConnection(server.port(), "Other"))));
        QCOMPARE(questions.asked, accepted ? 2 : 3);
    }

    // A signed-in page whose server then shows another certificate is closed with Ctrl+W: the
    // sign-out asks nothing and does not go to the server (the token would travel over a certificate
    // nobody accepted), and the page's connection is released all the same.
    void signOutAfterACertificateChange() {
        QTRY_COMPARE(RpcInstanceWeb::pendingDisposals(), 0);
        HttpsPeer::Server server;
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        CertificateQuestions questions;
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        QPointer<QWidget> page =
            signedInPage(window, connectionFile(m_root->filePath("user"), "web.velnor",
                                                checkedWebConnection(server.port(), "Lab")));
        QVERIFY(page);
        QCOMPARE(questions.asked, 1);
        QTRY_COMPARE(server.openStreams(), 1);
        WarningLog log;

        const HttpsPeer::Certificate second = HttpsPeer::selfSignedCertificate(QStringLiteral("second"));
        QVERIFY2(!second.isNull(), qPrintable(second.error));
        server.setCertificate(second);
        server.dropConnections();
        QAction* closeTab = nullptr;
        for (QAction* action : window.findChildren<QAction*>())
            if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_W))
                closeTab = action;
        QVERIFY(closeTab);
        window.tabWidget()->setCurrentWidget(page);
        closeTab->trigger();
        QTRY_VERIFY(page.isNull());
        QVERIFY(qobject_cast<ConnectionWindow*>(window.tabWidget()->currentWidget()));
        QTRY_COMPARE_WITH_TIMEOUT(RpcInstanceWeb::pendingDisposals(), 0, 20000);
        QCOMPARE(questions.asked, 1);
        QCOMPARE(server.requests("/v3/api/user/logout").size(), 0);
        QCOMPARE(log.warnings.filter("The sign-out was not sent to 127.0.0.1").size(), 1);
    }

    // Signed in over certificates the user accepted, with list requests the server still holds; the
    // server then shows another certificate, and the user closes the main window. The requests go
    // again over new connections, but nothing of the closed window asks about the new certificate:
    // they fail as if refused, and quitting ends at once, without a sign-out over that certificate.
    void closedWindowAsksNothing_data() {
        QTest::addColumn<int>("pages");
        QTest::newRow("one connection") << 1;
        QTest::newRow("three connections") << 3;
    }
    void closedWindowAsksNothing() {
        QFETCH(int, pages);
        QTRY_COMPARE(RpcInstanceWeb::pendingDisposals(), 0);
        HttpsPeer::Server server;
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        server.route("POST", "/v3/api/session/list", [](const HttpsPeer::Request&) { return Response::silent(); });
        CertificateQuestions questions;
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        for (int i = 0; i < pages; ++i) {
            const QString name = QStringLiteral("Lab%1").arg(i);
            QVERIFY(signedInPage(window, connectionFile(m_root->filePath("user"), name + ".velnor",
                                                        checkedWebConnection(server.port(), name))));
        }
        QCOMPARE(questions.asked, pages);
        QTRY_VERIFY_WITH_TIMEOUT(server.requests("/v3/api/session/list").size() >= pages, 20000);

        const HttpsPeer::Certificate second = HttpsPeer::selfSignedCertificate(QStringLiteral("second"));
        QVERIFY2(!second.isNull(), qPrintable(second.error));
        server.setCertificate(second);
        window.close();
        server.dropConnections();
        // Each held request is sent again once, over a connection that shows the new certificate.
        QTRY_VERIFY_WITH_TIMEOUT(server.refusedHandshakes() >= pages || questions.asked > pages, 20000);
        QTest::qWait(500);
        QCOMPARE(questions.asked, pages);

        // As at the end of the application's event loop.
        QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
        QCOMPARE(window.tabWidget()->count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(RpcInstanceWeb::pendingDisposals(), 0, 20000);
        QCOMPARE(questions.asked, pages);
        QCOMPARE(server.requests("/v3/api/user/logout").size(), 0);
    }

    // The Session menu follows the current session page only; the Connections tab turns every
    // session entry off, and coming back to the session page turns them on again.
    void menusFollowTheCurrentPage() {
        HttpsPeer::Server server;
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        const QString user = m_root->filePath("user");
        QWidget* first = signedInPage(window, connectionFile(user, "a.velnor", webConnection(server.port(), "A")));
        QWidget* second = signedInPage(window, connectionFile(user, "b.velnor", webConnection(server.port(), "B")));
        QVERIFY(first && second);
        QCOMPARE(window.tabWidget()->currentWidget(), second);
        QTRY_VERIFY(window.newSessionAction()->isEnabled());
        const QList<bool> onSession = menuStates(window);
        QVERIFY(onSession.contains(true));

        // A page that is not current does not change the menus.
        QMetaObject::invokeMethod(first, "showSessionMenu", Q_ARG(int, 0));
        QCOMPARE(menuStates(window), onSession);
        QMetaObject::invokeMethod(first, "showSessionMenu", Q_ARG(int, ~0));
        QCOMPARE(menuStates(window), onSession);
        // The current one does.
        QMetaObject::invokeMethod(second, "showSessionMenu", Q_ARG(int, ~0));
        for (QAction* action : window.sessionMenu()->actions())
            QVERIFY(action->isSeparator() || action->isEnabled());

        window.openConnectionList();
        for (bool enabled : menuStates(window))
            QVERIFY(!enabled);

        window.tabWidget()->setCurrentWidget(second);
        QTRY_COMPARE(menuStates(window), onSession);
    }

    // Opening a session page from the Connections tab, as Return on its row does, and closing it again
    // (which brings the Connections tab back) asks no view to edit what it will not.
    void openingASessionPageWarnsNothing_data() {
        QTest::addColumn<bool>("grid");
        QTest::newRow("list") << false;
        QTest::newRow("grid") << true;
    }
    void openingASessionPageWarnsNothing() {
        QFETCH(bool, grid);
        SessionServer peer;
        QVERIFY(peer.start());
        QSettings().setValue("ShowGrid", grid);
        const QString file =
            connectionFile(m_root->filePath("user"), "web.velnor", webConnection(peer.server.port(), "Lab"))
                .value("filename")
                .toString();
        WarningLog log;
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QApplication::setActiveWindow(&window);
        window.openConnectionList();
        auto* list = qobject_cast<ConnectionWindow*>(window.tabWidget()->currentWidget());
        QVERIFY(list);
        QTRY_VERIFY(rowWidget(*list, file));
        QTest::keyClick(list->table(), Qt::Key_Return);
        QWidget* page = window.tabWidget()->currentWidget();
        QVERIFY(isSessionPage(page));
        QSignalSpy began(page, SIGNAL(begin()));
        QVERIFY(began.wait(20000));
        QAbstractItemView* view = nullptr;
        QTRY_VERIFY((view = shownView(page)) && view->currentIndex().isValid());
        QCOMPARE(view->objectName(), grid ? QStringLiteral("SessionGridView") : QStringLiteral("SessionListView"));

        page->close();
        QTRY_VERIFY(qobject_cast<ConnectionWindow*>(window.tabWidget()->currentWidget()));
        list = qobject_cast<ConnectionWindow*>(window.tabWidget()->currentWidget());
        // The current row still carries its buttons.
        QTRY_VERIFY(rowWidget(*list, file));
        QVERIFY2(log.warnings.filter("editing failed").isEmpty(), qPrintable(log.warnings.join('\n')));
    }

    // An opened connection is noted under its file in "OpenConnections" while its page is open; a
    // connection without a file leaves the group alone.
    void openConnectionsGroup() {
        HttpsPeer::Server server;
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        const QJsonObject json =
            connectionFile(m_root->filePath("user"), "web.velnor", webConnection(server.port(), "Lab"));
        const QString file = json.value("filename").toString();
        QSettings().remove("OpenConnections");
        QWidget* page = signedInPage(window, json);
        QVERIFY(page);
        QCOMPARE(openConnectionKeys(), QStringList{file.mid(1)});
        const QJsonObject noted = openConnection(file);
        QCOMPARE(noted.value("name").toString(), QStringLiteral("Lab"));
        QCOMPARE(noted.value("filename").toString(), file);

        QJsonObject unfiled = webConnection(server.port(), "Loose");
        QWidget* loose = runFromList(window, unfiled, false);
        QVERIFY(isSessionPage(loose));
        QSignalSpy began(loose, SIGNAL(begin()));
        QVERIFY(began.wait(20000));
        QCOMPARE(openConnectionKeys().size(), 1);
        loose->close();

        page->close();
        QVERIFY(openConnectionKeys().isEmpty());
    }

    // Ctrl+N on a session page starts a new session through the page's button, once: the File
    // menu's entry shows the key without taking it as well.
    void ctrlNOnASessionPage() {
        HttpsPeer::Server server;
        QVERIFY(server.start());
        HttpsPeer::SshAuthFlow::signInAtOnce(server);
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        QWidget* page = signedInPage(
            window, connectionFile(m_root->filePath("user"), "web.velnor", webConnection(server.port(), "Lab")));
        QVERIFY(page);
        QTRY_VERIFY(window.newSessionAction()->isEnabled());
        QCOMPARE(window.newSessionAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
        auto* button = page->findChild<QPushButton*>("NewSessionButton");
        QVERIFY(button && button->isEnabled());
        QCOMPARE(button->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
        // What the key does is seen, not what it opens.
        QObject::disconnect(button, &QPushButton::clicked, page, nullptr);
        QSignalSpy clicked(button, &QPushButton::clicked);
        QSignalSpy triggered(window.newSessionAction(), &QAction::triggered);
        QApplication::setActiveWindow(&window);
        QTRY_COMPARE(QApplication::activeWindow(), &window);
        QTest::keyClick(page, Qt::Key_N, Qt::ControlModifier);
        QTRY_COMPARE(clicked.count(), 1);
        QCOMPARE(triggered.count(), 0);
    }

    // Session ids are unique only within a server: a viewer of "s1" on server A is not one of "s1" on
    // server B, though both pages sit in one window and B's "s1" has a client.
    void viewersBelongToTheirServer() {
        SessionServer a;
        SessionServer b;
        QVERIFY(a.start() && b.start());
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        const QString user = m_root->filePath("user");
        QWidget* pageA =
            signedInPage(window, connectionFile(user, "a.velnor", webConnection(a.server.port(), "A")));
        QWidget* pageB =
            signedInPage(window, connectionFile(user, "b.velnor", webConnection(b.server.port(), "B")));
        QVERIFY(pageA && pageB);
        const QList<bool> offered{true, true, true, true, true, true};
        const QList<bool> notOffered{false, false, false, false, false, false};

        QPointer<RdpInstance> viewerA = connectByReturn(window, pageA);
        QVERIFY(viewerA);
        QVERIFY(a.sim.awaitMainSequence(20000));
        QSignalSpy optionsA(viewerA.data(), &RdpInstance::wantsToShowOptions);
        QMenu* menu = rowMenu(window, pageB);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), notOffered);
        choose(menu, 256);
        QCOMPARE(optionsA.count(), 0);
        menu = rowMenu(window, pageA);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), offered);
        menu->hide();

        // Connecting B's "s1" starts a viewer of its own; A's goes on.
        QPointer<RdpInstance> viewerB = connectByReturn(window, pageB);
        QVERIFY(viewerB && viewerB != viewerA);
        QVERIFY(b.sim.awaitMainSequence(20000));
        QVERIFY(viewerA);

        // Each page's Settings opens the options of its own viewer.
        QSignalSpy optionsB(viewerB.data(), &RdpInstance::wantsToShowOptions);
        menu = rowMenu(window, pageB);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), offered);
        choose(menu, 256);
        QCOMPARE(optionsB.count(), 1);
        QCOMPARE(optionsA.count(), 0);
        menu = rowMenu(window, pageA);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), offered);
        choose(menu, 256);
        QCOMPARE(optionsA.count(), 1);
        QCOMPARE(optionsB.count(), 1);

        // A's viewer ends: A's page no longer offers its entries, B's still does.
        a.sim.sendDisconnect(QStringLiteral("Session ended"), 9);
        QTRY_VERIFY_WITH_TIMEOUT(viewerA.isNull(), 20000);
        menu = rowMenu(window, pageB);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), offered);
        menu->hide();
        menu = rowMenu(window, pageA);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), notOffered);
        menu->hide();
        viewerB->quit();
        QTRY_VERIFY_WITH_TIMEOUT(viewerB.isNull(), 20000);
    }

    // An ssh host may carry its user, as ssh takes it ("root@127.0.0.1"). Two ssh pages on one sshd
    // whose "s1" has a client: the page of B offers, and opens, the viewer that A's page started
    // exactly when both name one server (host and port, whoever logs in); localhost is another name.
    void sshViewersBelongToTheirServer_data() {
        QTest::addColumn<QString>("hostA");
        QTest::addColumn<QString>("userA");
        QTest::addColumn<int>("portA");
        QTest::addColumn<QString>("hostB");
        QTest::addColumn<QString>("userB");
        QTest::addColumn<int>("portB");
        QTest::addColumn<bool>("oneServer");
        // USER stands for the harness's login, PORT for its port, and a port of -1 for PORT too.
        const QString none;
        QTest::newRow("user@host and host with its user")
            << "USER@127.0.0.1" << none << -1 << "127.0.0.1" << "USER" << -1 << true;
        QTest::newRow("user@host on two hosts")
            << "USER@127.0.0.1" << none << -1 << "USER@localhost" << none << -1 << false;
        // The address's port wins over the default port, and over none.
        QTest::newRow("address and host with its user")
            << "ssh://USER@127.0.0.1:PORT" << none << 22 << "127.0.0.1" << "USER" << -1 << true;
        QTest::newRow("addresses on two hosts")
            << "ssh://USER@127.0.0.1:PORT" << none << 0 << "ssh://USER@localhost:PORT/" << none << 22 << false;
    }
    void sshViewersBelongToTheirServer() {
        QFETCH(QString, hostA);
        QFETCH(QString, userA);
        QFETCH(int, portA);
        QFETCH(QString, hostB);
        QFETCH(QString, userB);
        QFETCH(int, portB);
        QFETCH(bool, oneServer);
        QString error;
        if (!m_ssh.sshd.isRunning())
            QVERIFY2(m_ssh.start(&error), qPrintable(error));
        DisplaySim::Server sim;
        QVERIFY(sim.listen());
        const QJsonObject script{
            {"methods",
             QJsonObject{{"/v3/api/session/list",
                          QJsonObject{{"result", QJsonArray{QJsonObject{{"id", "s1"},
                                                                        {"command", "xterm"},
                                                                        {"clientCount", 1},
                                                                        {"windowMode", "desktop"}}}}}},
                         {"/v3/api/session/connect",
                          QJsonObject{{"result", QJsonObject{{"id", "s1"},
                                                             {"webSocketPort", sim.port()},
                                                             {"uri", "/client/protocol"}}}}}}}};
        const auto connection = [&](const QString& file, const QString& host, const QString& user, int port) {
            QJsonObject json = SshRpcFixture::connectionJson(m_ssh.settings(script));
            const QString harnessPort = QString::number(m_ssh.sshd.port());
            json.insert("host",
                        QString(host).replace("USER", m_ssh.sshd.user()).replace("PORT", harnessPort));
            json.insert("user", QString(user).replace("USER", m_ssh.sshd.user()));
            if (port >= 0)
                json.insert("port", port);
            return connectionFile(m_root->filePath("user"), file, json);
        };
        // Each connection names its user, in its host or in its own field: none is asked for. An answer
        // would name another user.
        LoginAnswerer login("not-" + m_ssh.sshd.user());
        auto owned = std::make_unique<MainWindow>(qApp, m_root->filePath("user"), m_root->filePath("system"));
        MainWindow& window = *owned;
        window.show();
        QWidget* pageA = signedInPage(window, connection("ssh-a.velnor", hostA, userA, portA));
        QWidget* pageB = signedInPage(window, connection("ssh-b.velnor", hostB, userB, portB));
        QCOMPARE(login.asked, 0);
        QVERIFY(pageA && pageB);
        const QList<QPointer<SshProcess>> logins{
            qobject_cast<RpcInstanceSsh*>(static_cast<SessionListWidget*>(pageA)->rpc().data())->process(),
            qobject_cast<RpcInstanceSsh*>(static_cast<SessionListWidget*>(pageB)->rpc().data())->process()};
        const QList<bool> offered{true, true, true, true, true, true};
        const QList<bool> notOffered{false, false, false, false, false, false};

        QMenu* menu = rowMenu(window, pageB);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), notOffered);
        menu->hide();
        QPointer<RdpInstance> viewer = connectByReturn(window, pageA);
        QVERIFY(viewer);
        QVERIFY(sim.awaitMainSequence(SshRpcFixture::timeoutMs));
        QSignalSpy options(viewer.data(), &RdpInstance::wantsToShowOptions);

        menu = rowMenu(window, pageB);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), oneServer ? offered : notOffered);
        choose(menu, 256);
        QCOMPARE(options.count(), oneServer ? 1 : 0);
        menu = rowMenu(window, pageA);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), offered);
        choose(menu, 256);
        QCOMPARE(options.count(), oneServer ? 2 : 1);

        viewer->quit();
        QTRY_VERIFY_WITH_TIMEOUT(viewer.isNull(), SshRpcFixture::timeoutMs);
        menu = rowMenu(window, pageB);
        QVERIFY(menu);
        QCOMPARE(viewerEntries(window, menu), notOffered);
        menu->hide();

        // The window's pages let their logins go.
        owned.reset();
        for (const QPointer<SshProcess>& ssh : logins)
            QTRY_VERIFY_WITH_TIMEOUT(ssh.isNull(), SshRpcFixture::timeoutMs);
    }

    // Close Tab on an ssh page whose viewers reach their sessions through the login's tunnel: the
    // viewers go on, and ssh ends with the last of them; without a viewer ssh ends with the tab.
    void closeTabKeepsTheTunnelOfViewers_data() {
        QTest::addColumn<int>("viewers");
        QTest::newRow("no viewer") << 0;
        QTest::newRow("one viewer") << 1;
        QTest::newRow("two viewers") << 2;
    }
    void closeTabKeepsTheTunnelOfViewers() {
        QFETCH(int, viewers);
        QString error;
        if (!m_ssh.sshd.isRunning())
            QVERIFY2(m_ssh.start(&error), qPrintable(error));
        std::vector<std::unique_ptr<DisplaySim::Server>> sims;
        QJsonArray replies;
        for (int i = 0; i < 2; ++i) {
            sims.push_back(std::make_unique<DisplaySim::Server>());
            QVERIFY(sims.back()->listen());
            replies.append(QJsonObject{{"result", QJsonObject{{"id", "s1"},
                                                              {"webSocketPort", sims.back()->port()},
                                                              {"uri", "/client/protocol"}}}});
        }
        const QJsonObject script{
            {"methods",
             QJsonObject{
                 {"/v3/api/session/list",
                  QJsonObject{{"result", QJsonArray{QJsonObject{{"id", "s1"}, {"command", "xterm"}}}}}},
                 {"/v3/api/session/connect", replies}}}};
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.show();
        QPointer<QWidget> page =
            signedInPage(window, connectionFile(m_root->filePath("user"), "ssh.velnor",
                                                SshRpcFixture::connectionJson(m_ssh.settings(script))));
        QVERIFY(page);
        auto* rpc = qobject_cast<RpcInstanceSsh*>(static_cast<SessionListWidget*>(page.data())->rpc().data());
        QVERIFY(rpc);
        QPointer<SshProcess> ssh = rpc->process();
        const qint64 pid = ssh->processId();
        QVERIFY(processAlive(pid));

        QList<QPointer<RdpInstance>> started;
        for (int i = 0; i < viewers; ++i) {
            started << connectByReturn(window, page);
            QVERIFY(started.last());
            QVERIFY(sims[i]->awaitMainSequence(SshRpcFixture::timeoutMs));
        }

        QApplication::setActiveWindow(&window);
        QTRY_COMPARE(QApplication::activeWindow(), &window);
        QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
        QTRY_VERIFY(page.isNull());
        if (viewers == 0) {
            QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), SshRpcFixture::timeoutMs);
            QTRY_VERIFY(ssh.isNull());
            return;
        }

        // Past the time in which ssh, told to end, would have been ended by force.
        QTest::qWait(2 * RpcInstanceSsh::processGraceMs + 1000);
        quint16 frame = 1;
        for (int i = 0; i < viewers; ++i) {
            QVERIFY(started[i]);
            QVERIFY(frameAcknowledged(*sims[i], frame++));
        }
        QVERIFY(processAlive(pid));

        // The user closes the viewers' windows one by one; ssh stays while one is left.
        QTRY_COMPARE(viewerWindows().size(), viewers);
        for (int closed = 1; closed <= viewers; ++closed) {
            viewerWindows().first()->close();
            QTRY_VERIFY_WITH_TIMEOUT(
                std::count_if(started.begin(), started.end(),
                              [](const QPointer<RdpInstance>& v) { return v.isNull(); }) == closed,
                SshRpcFixture::timeoutMs);
            if (closed < viewers) {
                QTest::qWait(2 * RpcInstanceSsh::processGraceMs + 1000);
                for (int i = 0; i < viewers; ++i)
                    if (started[i])
                        QVERIFY(frameAcknowledged(*sims[i], frame++));
                QVERIFY(processAlive(pid));
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), SshRpcFixture::timeoutMs);
        QTRY_VERIFY(ssh.isNull());
    }

    // A connect the server holds, shown on its page, ends with the page: Close Tab (Ctrl+W) or quitting
    // closes the held HTTPS connection, or ends ssh; no viewer of that page starts, no box shows.
    void closingEndsAWaitingConnect_data() {
        QTest::addColumn<bool>("ssh");
        QTest::addColumn<bool>("quit");
        QTest::newRow("https, Ctrl+W") << false << false;
        QTest::newRow("https, quit") << false << true;
        QTest::newRow("ssh, Ctrl+W") << true << false;
        QTest::newRow("ssh, quit") << true << true;
    }
    void closingEndsAWaitingConnect() {
        QFETCH(bool, ssh);
        QFETCH(bool, quit);
        QTRY_COMPARE(RpcInstanceWeb::pendingDisposals(), 0);
        SessionServer web;
        QVERIFY(web.start());
        // A profile without a message of the day: every box shown later is the connect's.
        web.server.route("POST", "/v3/api/user/me",
                         [](const HttpsPeer::Request&) { return Response::result(QJsonObject()); });
        bool answered = false;
        web.server.script("POST", "/v3/api/session/connect", Response::later(120000, [&answered] {
                              answered = true;
                              return Response::result(HttpsPeer::connectReply("s1"));
                          }));
        QJsonObject json;
        if (ssh) {
            QString error;
            if (!m_ssh.sshd.isRunning())
                QVERIFY2(m_ssh.start(&error), qPrintable(error));
            const QJsonObject script{
                {"methods",
                 QJsonObject{
                     // A profile without a message of the day: every box shown later is the connect's.
                     {"/v3/api/user/me", QJsonObject{{"result", QJsonObject()}}},
                     {"/v3/api/session/list",
                      QJsonObject{{"result", QJsonArray{QJsonObject{{"id", "s1"}, {"command", "xterm"}}}}}},
                     {"/v3/api/session/connect",
                      QJsonObject{{"delayMs", 120000},
                                  {"result", QJsonObject{{"id", "s1"}, {"webSocketPort", 9}}}}}}}};
            json = SshRpcFixture::connectionJson(m_ssh.settings(script));
        } else {
            json = webConnection(web.server.port(), "Lab");
        }
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        window.setShutDownLimit(10000);
        window.show();
        QPointer<QWidget> page = signedInPage(
            window, connectionFile(m_root->filePath("user"), ssh ? "ssh.velnor" : "web.velnor", json));
        QVERIFY(page);
        QPointer<SshProcess> process;
        qint64 pid = 0;
        if (ssh) {
            auto* rpc =
                qobject_cast<RpcInstanceSsh*>(static_cast<SessionListWidget*>(page.data())->rpc().data());
            QVERIFY(rpc);
            process = rpc->process();
            pid = process->processId();
        }
        const QList<QObject*> before = CloseHelper::instance()->trackedObjects();
        QWidgetList shownBefore;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible())
                shownBefore << widget;
        QAbstractItemView* view = clickFirstSession(window, page, Qt::LeftButton);
        QVERIFY(view);
        QTest::keyClick(view, Qt::Key_Return);
        if (ssh) {
            const auto sent = [this] {
                for (const QJsonObject& request : m_ssh.recorded())
                    if (request.value("method").toString() == QLatin1String("/v3/api/session/connect"))
                        return true;
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(sent(), 20000);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(web.server.heldRequests(), 1, 20000);
        }
        auto* bar = page->findChild<QWidget*>(QStringLiteral("WaitBar"));
        QVERIFY(bar);
        QTRY_VERIFY(bar->isVisible());

        if (quit) {
            QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
        } else {
            QApplication::setActiveWindow(&window);
            QTRY_COMPARE(QApplication::activeWindow(), &window);
            QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
        }
        QTRY_VERIFY(page.isNull());
        if (ssh) {
            QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), SshRpcFixture::timeoutMs);
            QTRY_VERIFY(process.isNull());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(web.server.heldRequests(), 0, 20000);
            QVERIFY(!answered);
            QTRY_COMPARE_WITH_TIMEOUT(web.server.requests("/v3/api/user/logout").size(), 1, 20000);
        }
        QCOMPARE(CloseHelper::instance()->trackedObjects(), before);
        for (QWidget* widget : QApplication::topLevelWidgets())
            QVERIFY2(!widget->isVisible() || shownBefore.contains(widget) || !qobject_cast<QMessageBox*>(widget),
                     qPrintable(widget->objectName()));
    }

    // The window's form: its layouts and pages by name, in their places.
    void form() {
        MainWindow window(qApp, m_root->filePath("user"), m_root->filePath("system"));
        auto* central = window.findChild<QWidget*>("CentralWidget");
        QVERIFY(central);
        QCOMPARE(window.centralWidget(), central);
        QCOMPARE(central->layout()->objectName(), QStringLiteral("verticalLayout_3"));
        auto* stack = window.findChild<QStackedWidget*>("StackedWidget");
        QVERIFY(stack && central->layout()->indexOf(stack) >= 0);
        QCOMPARE(stack->widget(0)->objectName(), QStringLiteral("NoneStack"));
        QCOMPARE(stack->widget(1)->objectName(), QStringLiteral("TabStack"));
        QCOMPARE(stack->currentIndex(), 0);

        QLayout* outer = stack->widget(0)->layout();
        QCOMPARE(outer->objectName(), QStringLiteral("verticalLayout_4"));
        QVERIFY(qobject_cast<QVBoxLayout*>(outer));
        QLayout* inner = outer->itemAt(0)->layout();
        QVERIFY(qobject_cast<QVBoxLayout*>(inner));
        QCOMPARE(inner->objectName(), QStringLiteral("verticalLayout_2"));
        QLayout* row = inner->itemAt(0)->layout();
        QVERIFY(qobject_cast<QHBoxLayout*>(row));
        QCOMPARE(row->objectName(), QStringLiteral("horizontalLayout"));
        QCOMPARE(row->count(), 3);
        QVERIFY(row->itemAt(0)->spacerItem() && row->itemAt(2)->spacerItem());
        auto* open = qobject_cast<QPushButton*>(row->itemAt(1)->widget());
        QVERIFY(open);
        QCOMPARE(open->objectName(), QStringLiteral("OpenConnectionButton"));
        QVERIFY(!open->isFlat() && !open->isDefault() && !open->autoDefault());

        QLayout* tabs = stack->widget(1)->layout();
        QCOMPARE(tabs->objectName(), QStringLiteral("verticalLayout"));
        QCOMPARE(tabs->itemAt(0)->widget(), window.tabWidget());
        QCOMPARE(window.tabWidget()->objectName(), QStringLiteral("TabWidget"));
    }

private:
    std::unique_ptr<QTemporaryDir> m_root;
    SshRpcFixture m_ssh;
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
