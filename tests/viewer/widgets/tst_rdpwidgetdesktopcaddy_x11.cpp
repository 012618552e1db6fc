// The session window on a private X server, with no window manager and under a real one (icewm): full
// screen, entered and left with real clicks on the toolbar, covers the screen as the X server has the
// window, leaves it where it was, tells the server each size, and keys typed in it and after it still
// reach the session; the diagnostics button follows its window when the window manager closes it; a
// server's notification box neither lets the user act in the session nor keeps the user in it.
#include "viewer/engine/RdpMaster.h"
#include "viewer/widgets/RdpWidgetDesktop.h"
#include "viewer/widgets/RdpWidgetDesktopCaddy.h"
#include "viewer/widgets/RdpWidgetToolbar.h"

#include "SimClientComm.h"
#include "SimServer.h"
#include "SimWire.h"
#include "XvfbServer.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {

// The user's presses and keys that reach the widgets of `window`.
class InputSeen : public QObject {
public:
    explicit InputSeen(QWidget* window)
        : watched(window) {
        qApp->installEventFilter(this);
    }
    ~InputSeen() override { qApp->removeEventFilter(this); }
    QStringList events;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        const bool input = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress;
        if (input && object->isWidgetType() && watched && static_cast<QWidget*>(object)->window() == watched)
            events << QStringLiteral("%1 on %2").arg(int(event->type())).arg(object->objectName());
        return false;
    }

private:
    QPointer<QWidget> watched;
};

// The session's notification box on screen, or null.
QMessageBox* notificationBox() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            return box;
    return nullptr;
}

} // namespace

// After the helpers above: Xlib's macros would clash with Qt's names.
#include "X11WindowManager.h"

namespace {

// Larger than the session's window, so that full screen, the window manager's work area and the window
// differ.
const QSize screenSize(1280, 1024);

// How long the X server, the window manager and the session may take to settle a change on a machine
// at load 30; beyond it they hang.
constexpr int WindowSystemMs = 30000;

// Whether the X server sends the keyboard to `window` now.
bool hasXFocus(WId window) {
    X11Probe::Connection c;
    if (!c.display)
        return false;
    Window focus = 0;
    int revertTo = 0;
    XGetInputFocus(c.display, &focus, &revertTo);
    return focus == Window(window);
}

bool isKeyDown(const DisplaySim::ClientFrame& frame) {
    return frame.channel == 0 && frame.messageId && *frame.messageId == 18;
}

} // namespace

class TestRdpWidgetDesktopCaddyX11 : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QLoggingCategory::setFilterRules(QStringLiteral("velnor.*.debug=false"));
        QCoreApplication::setOrganizationName(QStringLiteral("VelnorTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_rdpwidgetdesktopcaddy_x11"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QVERIFY(settingsDir.isValid());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
        // The diagnostics button is shown only with this variable.
        qputenv("VN_DIAGNOSTICS", "1");
        xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (xdotool.isEmpty())
            QFAIL("xdotool is not installed; the set-up installs it");
    }

    void cleanup() {
        delete master.data();
        server.reset();
        windowManager.reset();
    }

    void fullScreenKeepsTheKeyboard_data() {
        QTest::addColumn<bool>("startInFullScreen");
        QTest::addColumn<bool>("underWindowManager");
        QTest::newRow("entered from the toolbar") << false << false;
        QTest::newRow("started in full screen") << true << false;
        QTest::newRow("entered from the toolbar, icewm") << false << true;
        QTest::newRow("started in full screen, icewm") << true << true;
    }

    void fullScreenKeepsTheKeyboard() {
        QFETCH(bool, startInFullScreen);
        QFETCH(bool, underWindowManager);
        QVERIFY(startSession(startInFullScreen, underWindowManager));
        auto* fullScreenButton = button("FullScreenButton");
        const QRect screen = QGuiApplication::primaryScreen()->geometry();

        if (!startInFullScreen) {
            QVERIFY(onScreen() != screen);
            QVERIFY(typed(QStringLiteral("a"), 30));
            QVERIFY(clickOnToolbar(fullScreenButton));
        }
        QTRY_VERIFY_WITH_TIMEOUT(caddy->isInFullScreen(), WindowSystemMs);
        QTRY_COMPARE_WITH_TIMEOUT(onScreen(), screen, WindowSystemMs);
        QVERIFY(caddy->windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(typed(QStringLiteral("b"), 48));

        QVERIFY(clickOnToolbar(fullScreenButton));
        QTRY_VERIFY_WITH_TIMEOUT(!caddy->isInFullScreen(), WindowSystemMs);
        QVERIFY(!fullScreenButton->isChecked());
        QVERIFY(!caddy->windowFlags().testFlag(Qt::FramelessWindowHint));
        QTRY_VERIFY_WITH_TIMEOUT(!onScreen().isNull() && onScreen() != screen, WindowSystemMs);
        QVERIFY(typed(QStringLiteral("c"), 46));
    }

    // In and out of full screen several times: each time the X server has the window over the whole
    // screen (not the window manager's work area, not its old size), then back where it was, and the
    // server is told each size.
    void fullScreenRounds_data() {
        QTest::addColumn<bool>("underWindowManager");
        QTest::newRow("no window manager") << false;
        QTest::newRow("icewm") << true;
    }

    void fullScreenRounds() {
        QFETCH(bool, underWindowManager);
        QVERIFY(startSession(false, underWindowManager));
        auto* fullScreenButton = button("FullScreenButton");
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QTRY_VERIFY_WITH_TIMEOUT(!onScreen().isNull() && lastSizeTold() == onScreen().size(), WindowSystemMs);
        const QRect normal = onScreen();
        QVERIFY(normal != screen);

        for (int round = 1; round <= 6; ++round) {
            QVERIFY(clickOnToolbar(fullScreenButton));
            QVERIFY2(settlesAt(screen), qPrintable(QStringLiteral("round %1 in").arg(round)));
            QVERIFY(fullScreenButton->isChecked());

            QVERIFY(clickOnToolbar(fullScreenButton));
            QVERIFY2(settlesAt(normal),
                     qPrintable(QStringLiteral("round %1 out: the X server has %2,%3 %4x%5")
                                    .arg(round)
                                    .arg(onScreen().x())
                                    .arg(onScreen().y())
                                    .arg(onScreen().width())
                                    .arg(onScreen().height())));
            QVERIFY(!fullScreenButton->isChecked());
        }
    }

    // Under a window manager, from a normal window and from one the window manager maximised: full
    // screen covers the whole screen (not the work area beside the task bar), the server is told the
    // screen's size last, and leaving full screen gives the window back as it was, maximised or not.
    void fullScreenFromEachWindowState_data() {
        QTest::addColumn<bool>("maximised");
        QTest::newRow("normal") << false;
        QTest::newRow("maximised") << true;
    }

    void fullScreenFromEachWindowState() {
        QFETCH(bool, maximised);
        QVERIFY(startSession(false, true));
        auto* fullScreenButton = button("FullScreenButton");
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        if (maximised) {
            QVERIFY(X11Probe::askToMaximize(caddy->winId()));
            QTRY_VERIFY_WITH_TIMEOUT(caddy->isMaximized(), WindowSystemMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!onScreen().isNull() && caddy->geometry() == onScreen() &&
                                     lastSizeTold() == onScreen().size(),
                                 WindowSystemMs);
        const QRect before = onScreen();
        if (maximised)
            QVERIFY2(X11Probe::workArea().contains(before) && before.width() > X11Probe::workArea().width() / 2,
                     "the window manager maximised the window in its work area");
        QVERIFY(before != screen);

        for (int round = 1; round <= 2; ++round) {
            QVERIFY(clickOnToolbar(fullScreenButton));
            QVERIFY2(settlesAt(screen), qPrintable(QStringLiteral("round %1 in").arg(round)));
            QVERIFY(fullScreenButton->isChecked());
            QVERIFY(caddy->windowFlags().testFlag(Qt::FramelessWindowHint));

            QVERIFY(clickOnToolbar(fullScreenButton));
            QVERIFY2(settlesAt(before), qPrintable(QStringLiteral("round %1 out").arg(round)));
            QVERIFY(!fullScreenButton->isChecked());
            QVERIFY(!caddy->windowFlags().testFlag(Qt::FramelessWindowHint));
            QCOMPARE(caddy->isMaximized(), maximised);
        }
    }

    // The server keeps a notification box up for good (a line of them, one more for each answered). The
    // box keeps the user's clicks and keys from the session underneath (a click there brings the box
    // forward), but the user still leaves: through the window manager's close or the toolbar's disconnect
    // button the session is asked to end, and its end takes the box along.
    void userLeavesWhileTheServerKeepsABoxUp_data() {
        QTest::addColumn<bool>("throughToolbar");
        QTest::newRow("window manager's close") << false;
        QTest::newRow("toolbar's disconnect") << true;
    }

    void userLeavesWhileTheServerKeepsABoxUp() {
        QFETCH(bool, throughToolbar);
        QVERIFY(startSession(false, true, true));
        DisplaySim::ClientCommPeer cc(*server);
        QVERIFY(cc.awaitOpen(WindowSystemMs));
        QVERIFY(cc.awaitClientTypes(WindowSystemMs));
        // Installed before the session's own filter, so it sees only what the session lets through.
        InputSeen seen(caddy);
        QSignalSpy quit(master.data(), &RdpMaster::wantsToQuit);
        cc.startFlood(DisplaySim::CcFlood::NotificationRefill, 0);
        QTRY_VERIFY_WITH_TIMEOUT(notificationBox() && notificationBox()->isVisible(), WindowSystemMs);
        const QPointer<QMessageBox> box = notificationBox();
        QVERIFY(QTest::qWaitForWindowActive(box, WindowSystemMs));

        // A click in the session brings the box forward and does nothing there; nor do keys typed into
        // the session's window (the click after them shows they were read).
        const QPoint inside = caddy->mapToGlobal(caddy->rect().center());
        QVERIFY(movePointer(inside) && runXdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == box, WindowSystemMs);
        QVERIFY(runXdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(caddy->winId())}));
        QTRY_VERIFY_WITH_TIMEOUT(hasXFocus(caddy->winId()), WindowSystemMs);
        QVERIFY(runXdotool({QStringLiteral("key"), QStringLiteral("a"), QStringLiteral("b")}));
        QVERIFY(movePointer(inside) && runXdotool({QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == box, WindowSystemMs);
        QVERIFY2(seen.events.isEmpty(), qPrintable(seen.events.join(QLatin1String(", "))));
        QCOMPARE(quit.count(), 0);

        if (throughToolbar)
            QVERIFY(clickOnToolbar(button("DisconnectButton")));
        else
            QVERIFY(X11Probe::askToClose(caddy->winId()));
        QTRY_VERIFY_WITH_TIMEOUT(quit.count() > 0, WindowSystemMs);
        // The program ends the session on that signal; the box goes with it.
        delete master.data();
        QVERIFY(!box);
    }

    // Closed through the window manager (as its title bar's close button does), the diagnostics window
    // leaves the button unchecked, and the next click shows it again. Shown by the session's own call,
    // the button is checked.
    void diagnosticsButtonFollowsTheWindow() {
        QVERIFY(startSession(false, true));
        auto* diagnosticsButton = button("DiagnosticsButton");
        QVERIFY(diagnosticsButton->isVisible());
        QWidget* diagnostics = master->diagnosticsWindow();
        QVERIFY(diagnostics);

        QVERIFY(clickOnToolbar(diagnosticsButton));
        QTRY_VERIFY_WITH_TIMEOUT(diagnosticsButton->isChecked(), WindowSystemMs);
        QVERIFY(QTest::qWaitForWindowExposed(diagnostics, WindowSystemMs));
        const unsigned long handle = diagnostics->winId();
        QTRY_VERIFY_WITH_TIMEOUT(X11Probe::managedWindows().contains(handle), WindowSystemMs);

        QVERIFY(X11Probe::askToClose(handle));
        QTRY_VERIFY_WITH_TIMEOUT(!diagnostics->isVisible(), WindowSystemMs);
        QVERIFY(!diagnosticsButton->isChecked());

        QVERIFY(clickOnToolbar(diagnosticsButton));
        QTRY_VERIFY_WITH_TIMEOUT(diagnostics->isVisible(), WindowSystemMs);
        QVERIFY(diagnosticsButton->isChecked());
        QVERIFY(clickOnToolbar(diagnosticsButton));
        QTRY_VERIFY_WITH_TIMEOUT(!diagnostics->isVisible(), WindowSystemMs);
        QVERIFY(!diagnosticsButton->isChecked());

        master->diagnostics();
        QTRY_VERIFY_WITH_TIMEOUT(diagnostics->isVisible(), WindowSystemMs);
        QVERIFY(diagnosticsButton->isChecked());
        QVERIFY(clickOnToolbar(diagnosticsButton));
        QTRY_VERIFY_WITH_TIMEOUT(!diagnostics->isVisible(), WindowSystemMs);
        QVERIFY(!diagnosticsButton->isChecked());
    }

private:
    bool startSession(bool fullScreen, bool underWindowManager, bool withChannels = false) {
        if (underWindowManager) {
            windowManager = std::make_unique<IceWm>();
            const QString failure = windowManager->start();
            if (!failure.isEmpty()) {
                qWarning("%s", qPrintable(failure));
                return false;
            }
        }
        DisplaySim::ServerOptions options;
        // The channels the viewer asks for are opened (the client-communication channel among them).
        options.autoOpenChannels = withChannels;
        server = std::make_unique<DisplaySim::Server>(options);
        if (!server->listen()) {
            qWarning("%s", qPrintable(server->errorString()));
            return false;
        }
        master = new RdpMaster({QNetworkRequest(server->url())}, QNetworkProxy(QNetworkProxy::NoProxy),
                               QStringLiteral("tester"), QString(), QStringLiteral("800x600"),
                               QStringLiteral("Session"), fullScreen, QStringLiteral("s1"),
                               QStringLiteral("127.0.0.1"));
        if (!server->awaitMainSequence(WindowSystemMs) || !QTest::qWaitFor([this] {
                return master->connected() &&
                       master->connection()->state() == Protocol::ClientMachine::MainSequence;
            }, WindowSystemMs))
            return false;
        caddy = nullptr;
        for (quint32 id : master->widgetList()->windowIds())
            if (auto* window = qobject_cast<RdpWidgetDesktopCaddy*>(master->widgetList()->widget(id).data()))
                caddy = window;
        return caddy && QTest::qWaitForWindowActive(caddy, WindowSystemMs) && caddy->desktop()->hasFocus() &&
               QTest::qWaitFor([this] { return master->focus(); }, WindowSystemMs);
    }

    QPushButton* button(const char* name) const {
        return caddy->toolbar()->findChild<QPushButton*>(QLatin1String(name));
    }

    // The session window's inside as the X server has it, in screen coordinates.
    QRect onScreen() const { return X11Probe::windowGeometry(caddy->winId()); }

    // The last desktop size the server was told.
    QSize lastSizeTold() const {
        const char type = DisplaySim::Entry::geometry(1, 1).at(0);
        QSize size;
        for (const QList<QByteArray>& message : server->record().clientSettings)
            for (const QByteArray& entry : message)
                if (entry.size() >= 5 && entry.at(0) == type)
                    size = QSize(quint8(entry[1]) | quint8(entry[2]) << 8, quint8(entry[3]) | quint8(entry[4])
                                                                                                  << 8);
        return size;
    }

    // Whether the window reaches `where` on the X server, with the server told its size, and stays there
    // while the window manager has its say.
    bool settlesAt(const QRect& where) {
        const auto there = [this, where] {
            return onScreen() == where && caddy->geometry() == where && lastSizeTold() == where.size();
        };
        if (QTest::qWaitFor(there, WindowSystemMs)) {
            QTest::qWait(300);
            if (there())
                return true;
        }
        const auto text = [](const QRect& r) {
            return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        };
        qWarning("the X server has %s, the window %s, the server was told %dx%d",
                 qPrintable(text(onScreen())), qPrintable(text(caddy->geometry())), lastSizeTold().width(),
                 lastSizeTold().height());
        return false;
    }

    bool runXdotool(const QStringList& arguments) {
        QProcess process;
        process.start(xdotool, arguments);
        if (!process.waitForFinished(10000) || process.exitCode() != 0) {
            qWarning("xdotool failed: %s", process.readAllStandardError().constData());
            return false;
        }
        return true;
    }

    bool movePointer(QPoint global) {
        return runXdotool(
            {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
    }

    // Clicks `button` as a person does: the pointer comes from the desktop into the toolbar's visible
    // strip, the toolbar slides in, and the button is clicked. (Jumping straight from the button of the
    // last click, the toolbar was never left: it moved away from under the pointer.)
    bool clickOnToolbar(QPushButton* button) {
        const QRect strip = caddy->toolbarHiddenGeometry();
        if (!movePointer(caddy->mapToGlobal(caddy->rect().center())) ||
            !QTest::qWaitFor([this] { return caddy->desktop()->underMouse(); }, WindowSystemMs) ||
            !movePointer(caddy->mapToGlobal(QPoint(strip.center().x(), strip.bottom() - 1))) ||
            !QTest::qWaitFor(
                [this] { return caddy->toolbar()->geometry() == caddy->toolbarShownGeometry(); },
                WindowSystemMs))
            return false;
        return movePointer(button->mapToGlobal(button->rect().center())) &&
               runXdotool({QStringLiteral("click"), QStringLiteral("1")});
    }

    // Types `key` on the X server and waits for its key-down with `scanCode` at the server.
    bool typed(const QString& key, quint16 scanCode) {
        if (!QTest::qWaitFor([this] { return hasXFocus(caddy->winId()); }, WindowSystemMs)) {
            qWarning("the session window does not have the keyboard");
            return false;
        }
        if (!runXdotool({QStringLiteral("key"), key}))
            return false;
        for (;;) {
            const auto frame = server->awaitFrame(isKeyDown, WindowSystemMs);
            if (!frame) {
                qWarning("no key-down with scan code %u reached the server", unsigned(scanCode));
                return false;
            }
            DisplaySim::FrameReader fields = frame->fields();
            quint16 code = 0;
            if (fields.u16(code) && code == scanCode)
                return true;
        }
    }

    QTemporaryDir settingsDir;
    QString xdotool;
    std::unique_ptr<IceWm> windowManager;
    std::unique_ptr<DisplaySim::Server> server;
    QPointer<RdpMaster> master;
    QPointer<RdpWidgetDesktopCaddy> caddy;
};

int main(int argc, char** argv) {
    return runTestUnderXvfb<TestRdpWidgetDesktopCaddyX11>(argc, argv, screenSize);
}

#include "tst_rdpwidgetdesktopcaddy_x11.moc"
