// The manager's window on a private X server under a real window manager, driven with real keys and
// clicks: an ssh page whose server greets with a message of the day connects the current row on
// Return, in the list and in the grid, once the message is closed; the failure page of a connection
// takes the window's keys.

#include "../ClosedPort.h"
#include "../rpc/ssh/SshRpcFixture.h"
#include "ProgramWindows.h"

#include "SimServer.h"
#include "XvfbServer.h"
#include "app/CloseHelper.h"
#include "app/MainWindow.h"
#include "connections/ConnectionWindow.h"
#include "sessions/SessionDelegate.h"
#include "sessions/SessionListFailedWidget.h"
#include "sessions/SessionListWidget.h"
#include "sessions/SessionModel.h"
#include "sessions/SessionViewer.h"
#include "signin/SshProcess.h"
#include "viewer/engine/RdpInstance.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Last: Xlib's macros would clash with Qt's names.
#include "X11WindowManager.h"

namespace {

// The message of the day box of the page, while it shows.
QMessageBox* messageOfTheDay() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("MessageOfTheDayBox") && widget->isVisible())
            return qobject_cast<QMessageBox*>(widget);
    return nullptr;
}

// The viewers started since the list was taken.
QList<RdpInstance*> viewersSince(const QList<QObject*>& before) {
    QList<RdpInstance*> started;
    for (QObject* object : CloseHelper::instance()->trackedObjects())
        if (!before.contains(object))
            if (auto* viewer = qobject_cast<RdpInstance*>(object))
                started << viewer;
    return started;
}

} // namespace

namespace {

// Where the keyboard goes, for a failure message.
QString focusText() {
    QString text;
    Window xFocus = 0;
    int revertTo = 0;
    X11Probe::Connection c;
    if (c.display)
        XGetInputFocus(c.display, &xFocus, &revertTo);
    QDebug(&text) << "active window" << QApplication::activeWindow() << "focus" << QApplication::focusWidget()
                  << "focus window" << QGuiApplication::focusWindow() << "X focus" << Qt::hex << xFocus;
    return text;
}

} // namespace

class TestSessionPageKeys : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QLoggingCategory::setFilterRules("*.debug=false");
        QCoreApplication::setOrganizationName("Halvane");
        QCoreApplication::setApplicationName("Velnor");
        qunsetenv("SSH_ASKPASS");
        qunsetenv("SSH_AUTH_SOCK");
        QVERIFY2(!ProgramWindows::xdotool().isEmpty(), "xdotool is not installed; the set-up installs it");
        const QString failure = m_windowManager.start();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QString error;
        QVERIFY2(m_ssh.start(&error), qPrintable(error));
        QVERIFY(m_root.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_root.filePath("config")));
        QDir(m_root.path()).mkpath("user");
        // One window for every case: closing the program's last window would end the program.
        m_window = std::make_unique<MainWindow>(qApp, m_root.filePath("user"), m_root.filePath("system"));
        m_window->show();
        // The window manager activates the window when it gets to it: on a busy machine well after the
        // toolkit's default five seconds.
        QVERIFY(QTest::qWaitForWindowActive(m_window.get(), 120000));
    }

    void cleanupTestCase() { m_window.reset(); }

    // The page greets with the message of the day, which the user closes with Return; then Return
    // connects the current row, or the row the user clicks first. Later, with the focus moved on to
    // the tool bar, a click on the other row and Return connect that one.
    void returnConnectsOnceTheGreetingIsClosed_data() {
        QTest::addColumn<bool>("grid");
        QTest::addColumn<bool>("click");
        for (const bool grid : {false, true}) {
            const char* view = grid ? "grid" : "list";
            QTest::addRow("%s, current row", view) << grid << false;
            QTest::addRow("%s, clicked row", view) << grid << true;
        }
    }

    void returnConnectsOnceTheGreetingIsClosed() {
        QFETCH(bool, grid);
        QFETCH(bool, click);
        QSettings().setValue("ShowGrid", grid);
        DisplaySim::Server sim;
        QVERIFY(sim.listen());
        const QJsonObject script{
            {"methods", QJsonObject{{"/v3/api/session/connect",
                                     QJsonObject{{"result", QJsonObject{{"id", "s1"},
                                                                        {"webSocketPort", sim.port()},
                                                                        {"uri", "/client/protocol"}}}}}}}};
        QJsonObject json = SshRpcFixture::connectionJson(m_ssh.settings(script));
        json.insert("name", "Greeting");
        const QString file = QDir(m_root.filePath("user")).filePath("ssh.velnor");
        {
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QJsonDocument(json).toJson());
        }
        json.insert("filename", file);

        MainWindow* window = m_window.get();
        // The Connections tab, which the window opens again when its last tab closes.
        auto* list = qobject_cast<ConnectionWindow*>(window->tabWidget()->currentWidget());
        if (!list) {
            window->openConnectionList();
            list = qobject_cast<ConnectionWindow*>(window->tabWidget()->currentWidget());
        }
        QVERIFY(list);
        list->runConnection(json);
        auto* page = qobject_cast<SessionListWidget*>(window->tabWidget()->currentWidget());
        QVERIFY(page);
        const QPointer<SshProcess> ssh = qobject_cast<RpcInstanceSsh*>(page->rpc().data())->process();
        // The accessors share their names with the page's signals; a const page picks the accessor.
        const SessionListWidget* shown = page;
        QAbstractItemView* view = grid ? static_cast<QAbstractItemView*>(shown->gridView())
                                       : static_cast<QAbstractItemView*>(shown->listView());

        // The greeting takes the focus; the user closes it with Return.
        QTRY_VERIFY_WITH_TIMEOUT(messageOfTheDay() && QApplication::activeWindow() == messageOfTheDay(),
                                 SshRpcFixture::timeoutMs);
        const ProgramWindows keyboard(QString::fromLocal8Bit(qgetenv("DISPLAY")));
        QVERIFY(keyboard.pressOnFocus({"Return"}));
        QTRY_VERIFY_WITH_TIMEOUT(!messageOfTheDay(), SshRpcFixture::timeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget*>(window),
                                  SshRpcFixture::timeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(view->isVisible() && view->model()->rowCount() == 2 &&
                                     view->currentIndex().isValid(),
                                 SshRpcFixture::timeoutMs);

        // A click on the other row, on its name (list) or its picture below the buttons' band (grid).
        const auto clickOtherRow = [&] {
            const int row = 1 - view->currentIndex().row();
            const QRect cell = view->visualRect(view->model()->index(row, 0));
            const QPoint at = grid ? page->delegate()
                                             ->templateViewer()
                                             ->screenshotRect()
                                             .translated(cell.topLeft())
                                             .topLeft() +
                                         QPoint(4, SessionDelegate::bandHeight + 10)
                                   : QPoint(cell.left() + 3, cell.center().y());
            return view->viewport()->childAt(at) == nullptr &&
                   keyboard.click(QByteArray::number(window->winId()), view->viewport()->mapTo(window, at)) &&
                   QTest::qWaitFor([&] { return view->currentIndex().row() == row; },
                                   SshRpcFixture::timeoutMs);
        };
        // Return connects the current row: one viewer, for that session.
        QStringList connected;
        const auto returnConnects = [&] {
            const QString id = view->currentIndex().data(SessionModel::SessionRole).value<Session>().id();
            connected << id;
            const QList<QObject*> before = CloseHelper::instance()->trackedObjects();
            if (!keyboard.pressOnFocus({"Return"}) ||
                !QTest::qWaitFor([&] { return viewersSince(before).size() == 1; },
                                 SshRpcFixture::timeoutMs)) {
                qWarning() << "no viewer for" << id << "; the focus is on" << QApplication::focusWidget();
                return false;
            }
            QStringList asked;
            for (const QJsonObject& request : m_ssh.recorded())
                if (request.value("method").toString() == QLatin1String("/v3/api/session/connect"))
                    asked << request.value("params").toObject().value("id").toString();
            QPointer<RdpInstance> viewer = viewersSince(before).first();
            const bool reached = sim.awaitMainSequence(SshRpcFixture::timeoutMs);
            viewer->quit();
            const bool gone = QTest::qWaitFor([&] { return viewer.isNull(); }, SshRpcFixture::timeoutMs);
            if (asked != connected || !reached || !gone)
                qWarning() << "connects asked" << asked << "expected" << connected << "reached" << reached
                           << "viewer gone" << gone << page->rpc()->log();
            return asked == connected && reached && gone;
        };

        if (click)
            QVERIFY(clickOtherRow());
        QVERIFY(returnConnects());

        // The focus goes to the tool bar's list choice (opened and closed again unchanged); a click on
        // the other row takes the keys back to the rows.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget*>(window),
                                  SshRpcFixture::timeoutMs);
        auto* choice = page->findChild<QComboBox*>(QStringLiteral("SharedWithMeComboBox"));
        QVERIFY(choice);
        QVERIFY(keyboard.click(QByteArray::number(window->winId()),
                               choice->mapTo(window, choice->rect().center())));
        QTRY_VERIFY_WITH_TIMEOUT(choice->view()->isVisible(), SshRpcFixture::timeoutMs);
        QVERIFY(keyboard.pressOnFocus({"Escape"}));
        QTRY_VERIFY_WITH_TIMEOUT(!choice->view()->isVisible() && QApplication::focusWidget() == choice,
                                 SshRpcFixture::timeoutMs);
        QCOMPARE(choice->currentIndex(), 0);
        QVERIFY(clickOtherRow());
        QVERIFY(returnConnects());

        // Ctrl+W closes the tab, and the login goes with it. The key goes where the focus is: first the
        // main window has it back from the viewer that just went, which on a busy machine takes a while.
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget*>(window),
                                  SshRpcFixture::timeoutMs);
        QVERIFY(keyboard.pressOnFocus({"ctrl+w"}));
        QTRY_VERIFY_WITH_TIMEOUT(ssh.isNull(), 4 * SshRpcFixture::timeoutMs);
    }

    // A connection that fails shows the failure page, and the window's keys work there from the keyboard
    // alone: Ctrl+W closes it (the Connections tab takes its place), Ctrl+T opens a Connections tab beside
    // it. A destination ssh would refuse is refused before anything is asked or started: no question for a
    // user name, and the page says what happened. A destination that ssh takes but cannot reach is asked
    // a user name first (answered with Return), as before.
    void failurePageTakesTheWindowsKeys_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("asks");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("key");
        const QString refused = QStringLiteral("SSH Destination Not Valid");
        for (const char* key : {"ctrl+w", "ctrl+t"}) {
            for (const char* host : {"-oProxyCommand=false", "root@", "ssh://@127.0.0.1:2222"})
                QTest::addRow("%s, %s", host, key) << QString::fromLatin1(host) << false << refused
                                                   << QString::fromLatin1(key);
            QTest::addRow("closed port, %s", key)
                << QStringLiteral("127.0.0.1") << true << QStringLiteral("SSH Connection Failed")
                << QString::fromLatin1(key);
        }
    }

    void failurePageTakesTheWindowsKeys() {
        QFETCH(QString, host);
        QFETCH(bool, asks);
        QFETCH(QString, reason);
        QFETCH(QString, key);
        MainWindow* window = m_window.get();
        QTabWidget* tabs = window->tabWidget();
        while (tabs->count() > 1) {
            QWidget* extra = tabs->widget(tabs->count() - 1);
            tabs->removeTab(tabs->count() - 1);
            extra->close();
        }
        auto* list = qobject_cast<ConnectionWindow*>(tabs->currentWidget());
        if (!list) {
            window->openConnectionList();
            list = qobject_cast<ConnectionWindow*>(tabs->currentWidget());
        }
        QVERIFY(list);
        QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget*>(window),
                                  SshRpcFixture::timeoutMs);
        const ProgramWindows keyboard(QString::fromLocal8Bit(qgetenv("DISPLAY")));
        // The user name question, when it comes, is answered with Return.
        bool asked = false;
        QTimer answerer;
        connect(&answerer, &QTimer::timeout, this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!asked && qobject_cast<QInputDialog*>(modal) && QApplication::activeWindow() == modal)
                asked = keyboard.pressOnFocus({"Return"});
        });
        answerer.start(50);

        QJsonObject json{{"type", "ssh"}, {"host", host}, {"name", "Failing"}};
        if (asks)
            json.insert("port", closedPort());
        const QString file = QDir(m_root.filePath("user")).filePath("failing.velnor");
        {
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QJsonDocument(json).toJson());
        }
        json.insert("filename", file);
        list->runConnection(json);
        answerer.stop();
        QCOMPARE(asked, asks);

        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<SessionListFailedWidget*>(tabs->currentWidget()),
                                 SshRpcFixture::timeoutMs);
        const QPointer<SessionListFailedWidget> failure = qobject_cast<SessionListFailedWidget*>(tabs->currentWidget());
        QCOMPARE(failure->findChild<QLabel*>("ReasonLabel")->text(), reason);
        const int tabsBefore = tabs->count();

        // The keys go wherever the window system sends them now; no click first.
        QVERIFY(keyboard.pressOnFocus({key}));
        if (key == QLatin1String("ctrl+w")) {
            QTRY_VERIFY2_WITH_TIMEOUT(failure.isNull(), qPrintable(focusText()), SshRpcFixture::timeoutMs);
            QCOMPARE(tabs->count(), tabsBefore);
        } else {
            QTRY_VERIFY2_WITH_TIMEOUT(tabs->count() == tabsBefore + 1, qPrintable(focusText()),
                                      SshRpcFixture::timeoutMs);
            QVERIFY(!failure.isNull());
        }
        QVERIFY(qobject_cast<ConnectionWindow*>(tabs->currentWidget()));
        if (failure)
            failure->close();
    }

private:
    IceWm m_windowManager;
    SshRpcFixture m_ssh;
    QTemporaryDir m_root;
    std::unique_ptr<MainWindow> m_window;
};

int main(int argc, char** argv) {
    return runTestUnderXvfb<TestSessionPageKeys>(argc, argv);
}

#include "tst_session_page_keys_x11.moc"
