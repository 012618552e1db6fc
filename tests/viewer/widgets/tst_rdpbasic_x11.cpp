// Input of a session in a real Qt session on a private X server: keys pressed with xdotool arrive at the
// display-server simulator as the right scan codes, and keystroke capture grabs the keyboard.
#include "viewer/engine/RdpMaster.h"
#include "viewer/widgets/KeyInput.h"
#include "viewer/widgets/KeyboardHook.h"
#include "viewer/widgets/RdpBasic.h"
#include "viewer/widgets/RdpWidget.h"

#include "SimServer.h"
#include "XvfbServer.h"

#include <QApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <X11/Xlib.h>

#include <cstdio>
#include <memory>

namespace {

// How long the X server and the session may take to settle a change on a machine at load 30; beyond
// it they hang.
constexpr int WindowSystemMs = 30000;

// Turns a keyboard frame into the text the tests compare. Message 18 becomes "down" plus its
// 16-bit code, 19 becomes "up" plus its code, and 20 becomes "reset" plus its 8-bit lock byte. A
// body too short for its field gives "short", and any other id prints as "id N", with a missing id
// read as 0.
QString describe(const DisplaySim::ClientFrame& frame) {
    DisplaySim::FrameReader r = frame.fields();
    quint16 code = 0;
    quint8 locks = 0;
    switch (frame.messageId.value_or(0)) {
    case 18:
        return r.u16(code) ? QStringLiteral("down %1").arg(code) : QStringLiteral("short");
    case 19:
        return r.u16(code) ? QStringLiteral("up %1").arg(code) : QStringLiteral("short");
    case 20:
        return r.u8(locks) ? QStringLiteral("reset %1").arg(locks) : QStringLiteral("short");
    default:
        return QStringLiteral("id %1").arg(frame.messageId.value_or(0));
    }
}

// Picks out the frames that describe() names: channel 0 with a message id from 18 through 20.
// Frames without an id are passed over.
bool isKeyboard(const DisplaySim::ClientFrame& frame) {
    return frame.channel == 0 && frame.messageId && *frame.messageId >= 18 && *frame.messageId <= 20;
}

// The tests send this code themselves after the keys under test, so takeUntilMarker knows where
// their frames end. 0x59 is 89, hence the "down 89" text below.
constexpr quint32 MarkerScanCode = 0x59;
const QString marker = QStringLiteral("down 89");

// A session window that hands its keys to the session's input, as the desktop view does.
class KeyWindow : public RdpWidget {
public:
    explicit KeyWindow(RdpMaster* master)
        : RdpWidget(master, 7) {
        // StrongFocus lets the window take keyboard focus, which it needs because xdotool's keys
        // go to the focused window.
        setFocusPolicy(Qt::StrongFocus);
        resize(200, 200);
    }

    // Counts presses and releases alike, so one tapped key adds 2. The tests poll it to know that
    // all of xdotool's keys have arrived before they send the marker.
    int keyEvents = 0;

protected:
    // The event is counted before the session is checked, so keys still count when master() yields
    // null.
    void keyPressEvent(QKeyEvent* event) override {
        ++keyEvents;
        if (RdpMaster* session = master()) {
            session->basic()->keyDown(KeyInput::fromEvent(*event));
        }
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        ++keyEvents;
        if (RdpMaster* session = master()) {
            session->basic()->keyUp(KeyInput::fromEvent(*event));
        }
    }
};

} // namespace

class TestRdpBasicX11 : public QObject {
    Q_OBJECT

private slots:
    // Settings go to INI files in a temporary directory under a test organization name, so the
    // session's settings writes stay out of the user's own. A missing xdotool fails the run rather
    // than skipping it.
    void initTestCase() {
        QCoreApplication::setOrganizationName(QStringLiteral("VelnorTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_rdpbasic_x11"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QVERIFY(settingsDir.isValid());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
        xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (xdotool.isEmpty()) {
            QFAIL("xdotool is not installed; the set-up installs it");
        }
    }

    // Each test gets a fresh simulator, session and window, in a fixed order. The simulator must
    // reach its main sequence and the session must report it before the window opens. The window
    // must be active and the session focused before the marker is sent.
    void init() {
        server = std::make_unique<DisplaySim::Server>();
        QVERIFY2(server->listen(), qPrintable(server->errorString()));
        master = new RdpMaster({QNetworkRequest(server->url())}, QNetworkProxy(QNetworkProxy::NoProxy),
                               QStringLiteral("tester"), QString(), QStringLiteral("800x600"),
                               QStringLiteral("Session"), false, QStringLiteral("s1"),
                               QStringLiteral("127.0.0.1"));
        QVERIFY(server->awaitMainSequence(WindowSystemMs));
        QTRY_VERIFY_WITH_TIMEOUT(master->connected() &&
                    master->connection()->state() == Protocol::ClientMachine::MainSequence, WindowSystemMs);
        window = new KeyWindow(master);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window, WindowSystemMs));
        window->activateWindow();
        window->setFocus();
        QVERIFY(QTest::qWaitForWindowActive(window, WindowSystemMs));
        QTRY_VERIFY_WITH_TIMEOUT(master->focus(), WindowSystemMs);
        // What focus brought (the keyboard reset) is out of the way.
        master->basic()->sendKey(MarkerScanCode, true);
        // Discards every keyboard frame up to the marker, so the next takeUntilMarker sees only
        // what the test itself causes.
        takeUntilMarker();
    }

    // The window goes before the session it was built on. Deleting through a null QPointer does
    // nothing, so this also holds after a test has deleted the session itself.
    void cleanup() {
        delete window.data();
        delete master.data();
        server.reset();
    }

    void realKeyPressesArriveAsScanCodes() {
        // Eight keys give 20 events: 2 each for a, KP_Enter, Delete and F1, 2 for each of the two
        // Num_Lock presses, and 4 each for right Ctrl and right Alt, because the left key comes
        // along.
        QVERIFY(runXdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("20"),
                            QStringLiteral("a"), QStringLiteral("Control_R"), QStringLiteral("KP_Enter"),
                            QStringLiteral("Num_Lock"), QStringLiteral("Num_Lock"), QStringLiteral("Delete"),
                            QStringLiteral("Alt_R"), QStringLiteral("F1")}));
        // xdotool holds the left Ctrl and Alt along with the right ones, as their modifier.
        QTRY_COMPARE_WITH_TIMEOUT(window->keyEvents, 20, WindowSystemMs);
        // The marker closes the list, so the comparison below covers exactly the frames these keys
        // produced.
        master->basic()->sendKey(MarkerScanCode, true);
        // Each extended code is the plain code plus 256, as the Ctrl pair 29 and 285 and the Alt
        // pair 56 and 312 show.
        QCOMPARE(takeUntilMarker(),
                 (QStringList{"down 30",  "up 30",                         // A
                              "down 29",  "down 285", "up 29",   "up 285", // right Ctrl, extended
                              "down 284", "up 284",                        // keypad Enter, extended
                              "down 69",  "up 69",    "down 69", "up 69",  // NumLock twice
                              "down 339", "up 339",                        // Delete, extended
                              "down 56",  "down 312", "up 56",   "up 312", // right Alt, extended
                              "down 59",  "up 59"}));                      // F1
    }

    void captureGrabsTheKeyboard() {
        // Capture is already on after init. The hook must be installed and owned by this session's
        // input before the grab is checked from a second X connection.
        QVERIFY(master->capturesKeys());
        QVERIFY(KeyboardHook::current());
        QVERIFY2(KeyboardHook::current()->isHooked(),
                 "the test hook library was not found beside the program");
        QCOMPARE(KeyboardHook::current()->owner(), master->basic());
        QVERIFY(!otherClientCanGrab());

        // Keys still reach the session while it holds the grab.
        QVERIFY(runXdotool({QStringLiteral("key"), QStringLiteral("b")}));
        // "b" gives one press and one release, so the count is 2, since init builds a new window
        // for each test.
        QTRY_COMPARE_WITH_TIMEOUT(window->keyEvents, 2, WindowSystemMs);
        master->basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(takeUntilMarker(), (QStringList{"down 48", "up 48"}));

        // Turning capture off removes the hook at once and frees the keyboard; turning it on again
        // takes the grab back.
        master->setCapturesKeys(false);
        QVERIFY(!KeyboardHook::current());
        QVERIFY(otherClientCanGrab());
        master->setCapturesKeys(true);
        QVERIFY(!otherClientCanGrab());
        delete master.data(); // the session's end lets go as well
        QVERIFY(otherClientCanGrab());
    }

private:
    bool runXdotool(const QStringList& arguments) {
        QProcess process;
        process.start(xdotool, arguments);
        // Waits up to 10 seconds. A timeout or a nonzero exit counts as failure and logs xdotool's
        // error output.
        if (!process.waitForFinished(10000) || process.exitCode() != 0) {
            qWarning("xdotool failed: %s", process.readAllStandardError().constData());
            return false;
        }
        return true;
    }

    // Whether another X client could take the keyboard now (it lets go at once).
    static bool otherClientCanGrab() {
        // nullptr opens the display named by the DISPLAY environment variable, on a connection
        // separate from Qt's.
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            return false;
        }
        const int status = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                         GrabModeAsync, CurrentTime);
        // A successful grab is released at once, so it never takes keys away from the session
        // under test.
        if (status == GrabSuccess) {
            XUngrabKeyboard(display, CurrentTime);
        }
        XCloseDisplay(display);
        return status == GrabSuccess;
    }

    // Collects keyboard frames in order until the marker. If one wait of WindowSystemMs passes
    // with no frame, "nothing" is appended and the list is returned, so a failed comparison shows
    // where the frames stopped.
    QStringList takeUntilMarker() {
        QStringList got;
        for (;;) {
            const auto frame = server->awaitFrame(isKeyboard, WindowSystemMs);
            if (!frame) {
                got << QStringLiteral("nothing");
                return got;
            }
            const QString text = describe(*frame);
            if (text == marker) {
                return got;
            }
            got << text;
        }
    }

    // Holds the INI files that initTestCase points QSettings at; it is removed along with the test
    // object.
    QTemporaryDir settingsDir;
    QString xdotool;
    std::unique_ptr<DisplaySim::Server> server;
    // Turns null once the session is deleted, as captureGrabsTheKeyboard does, and cleanup relies
    // on that.
    QPointer<RdpMaster> master;
    QPointer<KeyWindow> window;
};

int main(int argc, char** argv) {
    return runTestUnderXvfb<TestRdpBasicX11>(argc, argv);
}

#include "tst_rdpbasic_x11.moc"
