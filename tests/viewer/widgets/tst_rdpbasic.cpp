// Keyboard and mouse input of a session against the display-server simulator, which records every
// input message the client sends. The local keyboard is the recording platform fake.
#include "platform/viewer/FakeViewerPlatform.h"
#include "viewer/engine/RdpMaster.h"
#include "viewer/widgets/KeyboardHook.h"
#include "viewer/widgets/RdpBasic.h"
#include "viewer/widgets/RdpLogDialog.h"
#include "viewer/widgets/RdpWidget.h"

#include "SimServer.h"

#include <QApplication>
#include <QBuffer>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace ViewerPlatform;

// Registers Qt::MouseButtons as a metatype so that the button data table can use it as a column
// type and QFETCH can read it back.
Q_DECLARE_METATYPE(Qt::MouseButtons)

namespace {

// An input message as text: "down 30", "up 54", "reset 6", "move 10,20", "buttons 10,20 5", "wheel 1,2 -120".
QString describe(const DisplaySim::ClientFrame& frame) {
    // The reader walks the payload fields in order. Each u16 or u8 call returns false when too few
    // bytes remain, and the case then leaves the text empty.
    DisplaySim::FrameReader r = frame.fields();
    quint16 x = 0;
    quint16 y = 0;
    quint16 word = 0;
    quint8 byte = 0;
    QString text;
    // A frame without an id counts as id 0, so it falls to the default case and is reported as
    // unexpected.
    switch (frame.messageId.value_or(0)) {
    case 18:
        text = r.u16(word) ? QStringLiteral("down %1").arg(word) : QString();
        break;
    case 19:
        text = r.u16(word) ? QStringLiteral("up %1").arg(word) : QString();
        break;
    case 20:
        text = r.u8(byte) ? QStringLiteral("reset %1").arg(byte) : QString();
        break;
    case 21:
        text = r.u16(x) && r.u16(y) ? QStringLiteral("move %1,%2").arg(x).arg(y) : QString();
        break;
    case 22:
        text = r.u16(x) && r.u16(y) && r.u8(byte) ? QStringLiteral("buttons %1,%2 %3").arg(x).arg(y).arg(byte)
                                                  : QString();
        break;
    // The delta is read unsigned and printed as qint16, so the 16-bit pattern 0xFF88 shows as
    // -120.
    case 24:
        text = r.u16(x) && r.u16(y) && r.u16(word)
                   ? QStringLiteral("wheel %1,%2 %3").arg(x).arg(y).arg(qint16(word))
                   : QString();
        break;
    default:
        return QStringLiteral("unexpected id %1").arg(frame.messageId.value_or(0));
    }
    // Every successful read formats a non-empty string, so empty text means a field ran short. The
    // whole frame is then printed in hex so a failing comparison shows what actually arrived.
    if (text.isEmpty()) {
        return QStringLiteral("short frame %1").arg(QString::fromLatin1(frame.bytes.toHex()));
    }
    // Bytes left after the expected fields are appended as a count. An overlong frame then fails
    // its comparison instead of passing as the shorter message.
    return r.atEnd() ? text : text + QStringLiteral(" +%1 bytes").arg(r.remaining());
}

// Filter for awaitFrame: only channel 0 with ids 18 to 24. Id 23 passes the filter but has no case
// in describe, so it comes out as "unexpected id 23".
bool isInput(const DisplaySim::ClientFrame& frame) {
    return frame.channel == 0 && frame.messageId && *frame.messageId >= 18 && *frame.messageId <= 24;
}

// Encodes a solid red image of the given size as PNG bytes, which is the image payload these tests
// hand to sendPointerCreate.
QByteArray png(QSize size) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A key nobody presses in these tests: everything sent before it has arrived once it arrives.
constexpr quint32 MarkerScanCode = 0x59;
// 0x59 is 89 in decimal, which is why the marker's key-down is described as this string.
const QString marker = QStringLiteral("down 89");

} // namespace

// Each slot gets its own settings directory, platform fake and simulator from init(), and
// cleanup() tears them down. start() brings a session into its main sequence and drains the focus
// resync and anything else sent so far, so each test begins reading an empty input stream.
class TestRdpBasic : public QObject {
    Q_OBJECT

private slots:
    // The organisation and application names decide where QSettings stores its data. INI format is
    // what lets init() redirect the user path into a temporary directory.
    void initTestCase() {
        QCoreApplication::setOrganizationName(QStringLiteral("VelnorTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_rdpbasic"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
    }

    void init() {
        // A fresh directory per test keeps settings written by one test from reaching the next.
        settingsDir = std::make_unique<QTemporaryDir>();
        QVERIFY(settingsDir->isValid());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir->path());
        fake = std::make_unique<FakeViewerPlatform>();
        // The fake becomes the platform instance before any session exists, so every platform call
        // the session makes lands in it and is recorded.
        setInstance(fake.get());
        server = std::make_unique<DisplaySim::Server>();
        // If the simulator cannot listen, the test ends here with the simulator's own error text.
        QVERIFY2(server->listen(), qPrintable(server->errorString()));
    }

    void cleanup() {
        // data() is null when a test already deleted the object, as hookFollowsFocusAndOption does
        // with the session, and delete on null does nothing. The session goes first, then the
        // windows, then the simulator.
        delete master.data();
        delete window.data();
        delete other.data();
        server.reset();
        // Checked only after the session and its window are gone: none of them may leave a
        // keyboard hook registered.
        QVERIFY(!KeyboardHook::current()); // whoever held it is gone
        // The instance is cleared before the fake is inspected and destroyed, so no later platform
        // call can reach a destroyed fake.
        setInstance(nullptr);
        // Destroying the session must have removed every hook it installed and released every
        // library it loaded in the fake.
        QVERIFY(fake->installedHooks.isEmpty());
        QVERIFY(fake->loadedLibraries.isEmpty());
        fake.reset();
    }

    // Two moves within one quantum after a pause: the first at once, the newest when the timer fires;
    // nothing more once the position stands still, and the timer stops.
    void motionIsCoalesced() {
        QVERIFY(start());
        // The quantum becomes the interval of the mouseTimer child, as the comparison below
        // checks: 300 here.
        master->setMouseQuantum(300);
        auto* timer = basic()->findChild<QTimer*>(QStringLiteral("mouseTimer"));
        QVERIFY(timer);
        QCOMPARE(timer->interval(), 300);

        // The first move after a pause goes out at once and starts the timer. The next two moves
        // wait, each replacing the one before.
        basic()->mouseMove({{10, 10}, Qt::NoButton});
        QVERIFY(timer->isActive());
        basic()->mouseMove({{20, 20}, Qt::NoButton});
        basic()->mouseMove({{30, 30}, Qt::NoButton});
        // The marker key is sent at once, so it lands between the immediate move and the one the
        // timer releases later.
        basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(nextInput(), QStringLiteral("move 10,10")); // ahead of the marker: not held back
        QCOMPARE(nextInput(), marker);
        // When the timer fires, only the newest waiting position, 30,30, is sent.
        QCOMPARE(nextInput(), QStringLiteral("move 30,30")); // 20,20 was superseded

        // A move to the position already sent leaves nothing waiting. The timer then runs out
        // without sending and stops, which QTRY waits for.
        basic()->mouseMove({{30, 30}, Qt::NoButton});
        QTRY_VERIFY(!timer->isActive());
        basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(nextInput(), marker);

        // After the pause the next move goes out at once again.
        basic()->mouseMove({{40, 41}, Qt::NoButton});
        // With the timer stopped the coalescer is idle again, so this move precedes the marker.
        basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(nextInput(), QStringLiteral("move 40,41"));
        QCOMPARE(nextInput(), marker);
    }

    // Expected masks: left 1, middle 2, right 4, combined by OR, so left and right give 5. Back
    // and forward add nothing: back alone gives 0, and left with forward gives 1.
    void buttonChangeTurnsAMoveIntoAButtonMessage_data() {
        QTest::addColumn<Qt::MouseButtons>("buttons");
        QTest::addColumn<int>("mask");
        QTest::newRow("left") << Qt::MouseButtons(Qt::LeftButton) << 1;
        QTest::newRow("right") << Qt::MouseButtons(Qt::RightButton) << 4;
        QTest::newRow("middle") << Qt::MouseButtons(Qt::MiddleButton) << 2;
        QTest::newRow("left and right") << (Qt::LeftButton | Qt::RightButton) << 5;
        QTest::newRow("back alone") << Qt::MouseButtons(Qt::BackButton) << 0;
        QTest::newRow("left and forward") << (Qt::LeftButton | Qt::ForwardButton) << 1;
    }

    void buttonChangeTurnsAMoveIntoAButtonMessage() {
        QFETCH(Qt::MouseButtons, buttons);
        QFETCH(int, mask);
        QVERIFY(start());
        master->setMouseQuantum(20);
        // These buttons differ from the last sent state, which is no buttons, so the move goes out
        // as a button message carrying the full mask.
        basic()->mouseMove({{5, 6}, buttons});
        QCOMPARE(nextInput(), QStringLiteral("buttons 5,6 %1").arg(mask));
        // The same buttons again: plain motion.
        basic()->mouseMove({{7, 8}, buttons});
        // With unchanged buttons the next position goes as plain motion. The 20 ms quantum keeps
        // the wait for it short.
        QCOMPARE(nextInput(), QStringLiteral("move 7,8"));
        // Released: a button message with the whole state, at the release position.
        basic()->mouseButtons({{9, 9}, Qt::NoButton});
        QCOMPARE(nextInput(), QStringLiteral("buttons 9,9 0"));
    }

    // Motion waiting in the coalescer is superseded by a button message and never sent after it.
    void buttonMessageSupersedesWaitingMotion() {
        // A 200 ms quantum lets the second move still be waiting when the button change arrives.
        QVERIFY(start());
        master->setMouseQuantum(200);
        basic()->mouseMove({{1, 1}, Qt::NoButton});
        basic()->mouseMove({{2, 2}, Qt::NoButton});
        // The button message is sent at its own position 3,3 and discards the waiting 2,2.
        basic()->mouseButtons({{3, 3}, Qt::LeftButton});
        QCOMPARE(nextInput(), QStringLiteral("move 1,1"));
        QCOMPARE(nextInput(), QStringLiteral("buttons 3,3 1"));
        auto* timer = basic()->findChild<QTimer*>(QStringLiteral("mouseTimer"));
        // The timer has nothing left and stops. The marker that follows proves no late "move 2,2"
        // was sent after the button message.
        QTRY_VERIFY(!timer->isActive());
        basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(nextInput(), marker);
    }

    // The delta's sign is inverted on the wire and bounded to -32767..32767. For example, -32768
    // becomes 32767 and 100000 becomes -32767. Each coordinate is bounded to 0..65535, so -5,-1
    // becomes 0,0 and 70000 becomes 65535.
    void wheelAndPositionBounds_data() {
        QTest::addColumn<QPoint>("position");
        QTest::addColumn<int>("delta");
        QTest::addColumn<QString>("sent");
        QTest::newRow("up is negative") << QPoint(10, 20) << 120 << "wheel 10,20 -120";
        QTest::newRow("down is positive") << QPoint(10, 20) << -120 << "wheel 10,20 120";
        QTest::newRow("largest 16-bit") << QPoint(0, 0) << 32767 << "wheel 0,0 -32767";
        QTest::newRow("smallest 16-bit") << QPoint(0, 0) << -32768 << "wheel 0,0 32767";
        QTest::newRow("beyond 16 bits up") << QPoint(0, 0) << 100000 << "wheel 0,0 -32767";
        QTest::newRow("beyond 16 bits down") << QPoint(0, 0) << -100000 << "wheel 0,0 32767";
        QTest::newRow("negative position") << QPoint(-5, -1) << 120 << "wheel 0,0 -120";
        QTest::newRow("position past 16 bits") << QPoint(70000, 65535) << 120 << "wheel 65535,65535 -120";
    }

    void wheelAndPositionBounds() {
        QFETCH(QPoint, position);
        QFETCH(int, delta);
        QFETCH(QString, sent);
        QVERIFY(start());
        basic()->mouseWheel(position, delta);
        QCOMPARE(nextInput(), sent);
        // Button messages are bounded the same way.
        basic()->mouseButtons({position + QPoint(1, 1), Qt::LeftButton});
        // The same bounds applied to the button position, which is one further on each axis. For
        // example, 70000,65535 becomes 65535,65535 and -5,-1 becomes 0,0.
        const QPoint expected(qBound(0, position.x() + 1, 65535), qBound(0, position.y() + 1, 65535));
        QCOMPARE(nextInput(), QStringLiteral("buttons %1,%2 1").arg(expected.x()).arg(expected.y()));
    }

    // Native scan codes above 0xFF lose the extended bit for NumLock (0x145 to 69) and right Shift
    // (0x136 to 54), but right Ctrl keeps it (0x11D is 285). Scan code 0 sends nothing. Releasing
    // one Shift also releases the other unless the other is held locally. Repeated presses are
    // sent; releases marked as repeats are not.
    void keys_data() {
        QTest::addColumn<quint32>("nativeScanCode");
        QTest::addColumn<bool>("down");
        QTest::addColumn<QList<int>>("heldLocally");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<bool>("autoRepeat");
        const QList<int> none;
        QTest::newRow("A") << 0x1Eu << true << none << QStringList{"down 30"} << false;
        QTest::newRow("NumLock native 0x145") << 0x145u << true << none << QStringList{"down 69"} << false;
        QTest::newRow("right Shift native 0x136")
            << 0x136u << true << none << QStringList{"down 54"} << false;
        QTest::newRow("right Ctrl keeps its extended bit")
            << 0x11Du << true << none << QStringList{"down 285"} << false;
        QTest::newRow("right Ctrl up") << 0x11Du << false << none << QStringList{"up 285"} << false;
        QTest::newRow("unknown key is dropped") << 0u << true << none << QStringList{} << false;
        QTest::newRow("left Shift up, right Shift up locally")
            << 42u << false << none << QStringList{"up 42", "up 54"} << false;
        QTest::newRow("left Shift up, right Shift held locally")
            << 42u << false << QList<int>{VkRShift} << QStringList{"up 42"} << false;
        QTest::newRow("right Shift up, left Shift up locally")
            << 54u << false << none << QStringList{"up 54", "up 42"} << false;
        QTest::newRow("right Shift native 0x136 up, left Shift up locally")
            << 0x136u << false << QList<int>{VkRShift} << QStringList{"up 54", "up 42"} << false;
        QTest::newRow("right Shift up, left Shift held locally")
            << 54u << false << QList<int>{VkLShift} << QStringList{"up 54"} << false;
        QTest::newRow("Shift down is never paired") << 42u << true << none << QStringList{"down 42"} << false;
        QTest::newRow("repeated key-down") << 0x1Eu << true << none << QStringList{"down 30"} << true;
        QTest::newRow("release paired with a repeat is not sent")
            << 0x1Eu << false << none << QStringList{} << true;
    }

    void keys() {
        QFETCH(quint32, nativeScanCode);
        QFETCH(bool, down);
        QFETCH(QList<int>, heldLocally);
        QFETCH(QStringList, sent);
        QFETCH(bool, autoRepeat);
        QVERIFY(start());
        // keysDown is what the fake reports as held on the local keyboard. It decides whether the
        // other Shift is released along with this one.
        for (int key : heldLocally) {
            fake->keysDown << key;
        }
        KeyInput input;
        input.nativeScanCode = nativeScanCode;
        // The virtual key is the same in every row, so only the scan code, direction and repeat
        // flag decide what is sent.
        input.nativeVirtualKey = 0x41;
        input.autoRepeat = autoRepeat;
        if (down) {
            basic()->keyDown(input);
        } else {
            basic()->keyUp(input);
        }
        // The marker goes out after the keystroke, so everything up to it is what this input
        // caused.
        basic()->sendKey(MarkerScanCode, true);
        QStringList got;
        for (QString next = nextInput(); next != marker; next = nextInput()) {
            got << next;
            // The loop fails as soon as more messages have arrived than expected, printing what
            // came, instead of reading on toward a marker.
            QVERIFY2(got.size() <= sent.size(), qPrintable(got.join(", ")));
        }
        QCOMPARE(got, sent);
    }

    // With session logging on, every key goes into the log window with the scan code the server gets.
    void keysAreLogged() {
        // The variable is only needed while the session is built. It is removed before any check,
        // so a failing check cannot leave it set for later tests.
        qputenv("VELNOR_ENABLE_SESSION_LOGGING", "1");
        const bool started = start();
        qunsetenv("VELNOR_ENABLE_SESSION_LOGGING");
        QVERIFY(started);
        QVERIFY(master->logDialog());
        // The log line shows the first value given; the scan code line shows what the server
        // receives: 0x145 becomes 69 and 0x1E becomes 30.
        basic()->keyDown(KeyInput{144, 0x145, 0, false});
        basic()->keyUp(KeyInput{65, 0x1E, 0, false});
        auto* text = master->logDialog()->findChild<QTextBrowser*>();
        QVERIFY(text);
        // Checked with endsWith because the log window already holds session lines written before
        // these keys.
        QVERIFY2(text->toPlainText().endsWith(QStringLiteral("GOT KEYDOWN: 144\n    SCANCODE: 69\n\n"
                                                             "GOT KEYUP: 65\n    SCANCODE: 30\n\n")),
                 qPrintable(text->toPlainText()));
    }

    // The local layout goes to the server as the keyboard setting of the main sequence.
    void keyboardLayoutReachesTheServer_data() {
        QTest::addColumn<QString>("layoutName");
        QTest::addColumn<quint32>("layout");
        // The layout name is read as a hexadecimal number. An empty name falls back to 0x409.
        QTest::newRow("us") << "00000409" << 0x409u;
        QTest::newRow("german") << "00000407" << 0x407u;
        QTest::newRow("french") << "0000040C" << 0x40Cu;
        QTest::newRow("british") << "00000809" << 0x809u;
        QTest::newRow("unknown") << "" << 0x409u;
    }

    void keyboardLayoutReachesTheServer() {
        QFETCH(QString, layoutName);
        QFETCH(quint32, layout);
        fake->layoutName = layoutName;
        QVERIFY(start());
        // The encoded keyboard entry the simulator expects inside a settings message for this
        // layout.
        const QByteArray expected = DisplaySim::Entry::keyboard(layout, 4);
        // Every settings message the client has sent is searched for the entry, retried until it
        // appears or QTRY times out.
        QTRY_VERIFY([&] {
            for (const QList<QByteArray>& settings : server->record().clientSettings) {
                if (settings.contains(expected)) {
                    return true;
                }
            }
            return false;
        }());
    }

    // Before the main sequence nothing is sent, but the coalescer keeps its positions.
    void inputBeforeTheMainSequenceIsDropped() {
        // Without its automatic first settings the simulator leaves the client waiting, so input
        // can be given before the main sequence.
        server->options().autoFirstSettings = false;
        QVERIFY(start(QStringLiteral("1024x768"), false));
        QVERIFY(server->awaitClient());
        QTRY_COMPARE(master->connection()->state(), quint32(Protocol::ClientMachine::WaitingSettings));
        QTRY_VERIFY(master->focus()); // the desktop window's
        // A quantum of 0 means no motion is held back, so nothing sent here can be waiting to
        // appear later.
        master->setMouseQuantum(0);
        // Key, move, button and wheel input before the main sequence: none of it may ever reach
        // the server.
        basic()->keyDown(KeyInput{0, 0x1E, 0, false});
        basic()->mouseMove({{3, 4}, Qt::NoButton});
        basic()->mouseButtons({{3, 4}, Qt::LeftButton});
        basic()->mouseWheel({3, 4}, 120);
        server->sendSettings(server->options().firstSettings);
        QTRY_COMPARE(master->connection()->state(), quint32(Protocol::ClientMachine::MainSequence));
        // The first input is the keyboard resync of the focused session.
        QCOMPARE(nextInput(), QStringLiteral("reset 0"));
        // Sending nothing for this move shows the coalescer kept 3,4 and the left button from
        // before, although they were never sent.
        basic()->mouseMove({{3, 4}, Qt::LeftButton}); // already the sent position and buttons
        basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(nextInput(), marker);
    }

    void focusGain_data() {
        QTest::addColumn<QList<int>>("toggled");
        QTest::addColumn<QList<int>>("held");
        QTest::addColumn<QStringList>("sent");
        // Lock states go out as a mask: VkScroll 1, VkNumLock 2, VkCapital 4, VkKana 8. NumLock
        // with CapsLock gives 6, and all four give 15.
        QTest::newRow("nothing on") << QList<int>{} << QList<int>{} << QStringList{"reset 0"};
        QTest::newRow("num and caps lock")
            << QList<int>{VkNumLock, VkCapital} << QList<int>{} << QStringList{"reset 6"};
        QTest::newRow("every lock") << QList<int>{VkScroll, VkNumLock, VkCapital, VkKana} << QList<int>{}
                                    << QStringList{"reset 15"};
        QTest::newRow("right Alt held")
            << QList<int>{} << QList<int>{VkRMenu} << QStringList{"reset 0", "down 312"};
        // Held modifiers are re-sent as key-downs in a fixed order whatever order they are listed
        // in: VkLControl 29, VkRControl 285, VkLShift 42, VkRShift 54, VkLMenu 56, VkRMenu 312.
        QTest::newRow("every modifier held, in order")
            << QList<int>{VkScroll}
            << QList<int>{VkRMenu, VkLMenu, VkRShift, VkLShift, VkRControl, VkLControl}
            << QStringList{"reset 1", "down 29", "down 285", "down 42", "down 54", "down 56", "down 312"};
    }

    void focusGain() {
        QFETCH(QList<int>, toggled);
        QFETCH(QList<int>, held);
        QFETCH(QStringList, sent);
        // With this geometry start() does not wait for a focus, so the resync read below is the
        // one that focusSession() causes.
        QVERIFY(start(QStringLiteral("rootless")));
        // Local state is set before the focus arrives, because the resync sent on focus is built
        // from it.
        for (int key : toggled) {
            fake->keysToggled << key;
        }
        for (int key : held) {
            fake->keysDown << key;
        }
        QVERIFY(focusSession());
        basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(takeUntilMarker(), sent);
        // No local key releases are synthesised here.
        QVERIFY(!fake->calls.join(QLatin1Char('\n')).contains(QLatin1String("sendKeyUp")));
    }

    // The desktop window takes the focus while the handshake still runs, when nothing can be sent yet:
    // the keyboard resync goes out once the main sequence begins.
    void focusBeforeTheMainSequence() {
        server->options().autoFirstSettings = false;
        QVERIFY(start(QStringLiteral("rootless"), false));
        QVERIFY(server->awaitClient());
        QTRY_COMPARE(master->connection()->state(), quint32(Protocol::ClientMachine::WaitingSettings));
        QTRY_VERIFY(master->connected());
        // NumLock toggled gives "reset 2", and VkRMenu held gives "down 312", once the resync can
        // finally go out.
        fake->keysToggled << VkNumLock;
        fake->keysDown << VkRMenu;
        QVERIFY(focusSession());
        server->sendSettings(server->options().firstSettings);
        // The resync was held back while the client waited for settings and is sent as soon as the
        // main sequence begins.
        QCOMPARE(nextInput(), QStringLiteral("reset 2"));
        QCOMPARE(nextInput(), QStringLiteral("down 312"));
        basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(nextInput(), marker);
    }

    // Losing focus sends the waiting position, forgets positions and releases every key on the server.
    void focusLoss() {
        QVERIFY(start(QStringLiteral("rootless")));
        // The focus sends "reset 0" first, which appears at the head of the list read below.
        QVERIFY(focusSession());
        // A 500 ms quantum keeps 8,9 waiting until the focus goes away.
        master->setMouseQuantum(500);
        basic()->mouseMove({{7, 7}, Qt::NoButton});
        basic()->mouseMove({{8, 9}, Qt::NoButton});
        // Losing focus sends the waiting 8,9 right away, then a reset with no locks that releases
        // every key on the server.
        QVERIFY(unfocusSession());
        basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(takeUntilMarker(), (QStringList{"reset 0", "move 7,7", "move 8,9", "reset 0"}));
        auto* timer = basic()->findChild<QTimer*>(QStringLiteral("mouseTimer"));
        // The flush leaves nothing for the timer, so it has stopped.
        QVERIFY(!timer->isActive());
        // The sent position is now (0, 0) again: a move there sends nothing.
        basic()->mouseMove({{0, 0}, Qt::NoButton});
        basic()->sendKey(MarkerScanCode, true);
        QCOMPARE(nextInput(), marker);
    }

    void hookFollowsFocusAndOption_data() {
        QTest::addColumn<bool>("libraryThere");
        QTest::newRow("hook library there") << true;
        QTest::newRow("hook library missing") << false;
    }

    void hookFollowsFocusAndOption() {
        QFETCH(bool, libraryThere);
        if (libraryThere) {
            // With the library and its procedure listed, the fake lets the hook load. Without them
            // the hook object still exists but reports itself unhooked.
            fake->libraries << QStringLiteral("grapnel.dll");
            fake->procedures << "GrapnelProc";
        }
        QVERIFY(start());
        // Key capture is on without the test turning it on.
        QVERIFY(master->capturesKeys());
        QVERIFY(focusSession());
        // The hook belongs to the focused session's input object.
        QVERIFY(KeyboardHook::current());
        QCOMPARE(KeyboardHook::current()->owner(), basic());
        QCOMPARE(KeyboardHook::current()->isHooked(), libraryThere);
        QCOMPARE(fake->installedHooks.size(), libraryThere ? 1 : 0);

        // Turning the option off drops the hook at once. Turning it back on while still focused
        // installs it again.
        master->setCapturesKeys(false);
        QVERIFY(!KeyboardHook::current());
        QVERIFY(fake->installedHooks.isEmpty());
        master->setCapturesKeys(true);
        QCOMPARE(fake->installedHooks.size(), libraryThere ? 1 : 0);

        QVERIFY(unfocusSession());
        QVERIFY(!KeyboardHook::current());
        QVERIFY(fake->installedHooks.isEmpty());
        // The option turned on without focus installs nothing.
        master->setCapturesKeys(false);
        master->setCapturesKeys(true);
        QVERIFY(!KeyboardHook::current());

        // The keyboard still resynchronises either way.
        basic()->sendKey(MarkerScanCode, true);
        // The list holds the resyncs from both focus changes. The check only needs one reset among
        // them.
        const QStringList sent = takeUntilMarker();
        QVERIFY2(sent.contains(QStringLiteral("reset 0")), qPrintable(sent.join(", ")));

        // The session going away while it holds the hook takes the hook with it.
        QVERIFY(focusSession());
        QVERIFY(KeyboardHook::current());
        // The session is deleted while it holds the hook; cleanup() then finds a null pointer and
        // deletes nothing.
        delete master.data();
        QVERIFY(!KeyboardHook::current());
    }

    void noHookInMultiWindowMode() {
        fake->libraries << QStringLiteral("grapnel.dll");
        fake->procedures << "GrapnelProc";
        QVERIFY(start(QStringLiteral("rootless")));
        // This geometry makes the session single-application, where no hook is installed even with
        // the library available and the option toggled.
        QVERIFY(master->isSingleApplication());
        QVERIFY(master->capturesKeys());
        QVERIFY(focusSession());
        master->setCapturesKeys(false);
        master->setCapturesKeys(true);
        QVERIFY(!KeyboardHook::current());
        // The fake's call log shows the hook library was never even loaded.
        QVERIFY(!fake->calls.join(QLatin1Char('\n')).contains(QLatin1String("loadLibrary")));
    }

    void pointerShapes() {
        QVERIFY(start());
        // Each cursor change is recorded with the new QCursor as its first argument.
        QSignalSpy changes(basic(), &RdpBasic::currentCursorChanged);
        QCOMPARE(basic()->currentCursor().shape(), Qt::ArrowCursor);

        // Creates pointer 3 with hotspot 4,5 and a 32x24 image. It becomes current and shows as
        // that bitmap.
        server->sendPointerCreate(3, 4, 5, png({32, 24}));
        QTRY_COMPARE(changes.size(), 1);
        QCOMPARE(basic()->currentPointerId(), 3u);
        QCOMPARE(changes.at(0).at(0).value<QCursor>().pixmap().size(), QSize(32, 24));
        QCOMPARE(basic()->currentCursor().hotSpot(), QPoint(4, 5));

        // An id never created keeps the cursor; a system pointer after it shows it arrived.
        server->sendPointerSetCached(9);
        server->sendPointerSystem();
        QTRY_COMPARE(changes.size(), 2);
        QCOMPARE(changes.at(1).at(0).value<QCursor>().shape(), Qt::ArrowCursor);
        // The system pointer shows the arrow and counts as id 0.
        QCOMPARE(basic()->currentPointerId(), 0u);

        server->sendPointerSetCached(3);
        QTRY_COMPARE(changes.size(), 3);
        QCOMPARE(basic()->currentPointerId(), 3u);
        // Hiding the pointer also sets the id back to 0 and emits a change.
        server->sendPointerHide();
        QTRY_COMPARE(changes.size(), 4);
        QCOMPARE(basic()->currentPointerId(), 0u);

        // Freeing: the current one falls back to the arrow, another id changes nothing.
        basic()->callback_handlePointerSet(3);
        basic()->callback_handlePointerFree(8);
        QCOMPARE(basic()->currentPointerId(), 3u);
        // One change, for setting 3, which shows as a bitmap. Freeing id 8 added none.
        QTRY_COMPARE(changes.size(), 5);
        QCOMPARE(changes.last().at(0).value<QCursor>().shape(), Qt::BitmapCursor);
        basic()->callback_handlePointerFree(3);
        // Freeing the current shape resets the id and forgets the shape.
        QCOMPARE(basic()->currentPointerId(), 0u);
        QVERIFY(!basic()->hasPointer(3));
        QTRY_COMPARE(changes.size(), 6);
        QCOMPARE(changes.last().at(0).value<QCursor>().shape(), Qt::ArrowCursor);

        // Changes within one pass of the event loop show once, as the newest of them: a shape set and
        // freed again shows nothing new.
        basic()->callback_handlePointerNew(4, QImage(8, 8, QImage::Format_ARGB32), QPoint());
        basic()->callback_handlePointerSet(4);
        basic()->callback_handlePointerFree(4);
        basic()->callback_handlePointerNew(5, QImage(16, 16, QImage::Format_ARGB32), QPoint());
        basic()->callback_handlePointerSet(5);
        QTRY_COMPARE(changes.size(), 7);
        QCOMPARE(changes.last().at(0).value<QCursor>().pixmap().size(), QSize(16, 16));
        // Waiting 50 ms with no new signal shows the four earlier calls produced no change of
        // their own.
        QTest::qWait(50);
        QCOMPARE(changes.size(), 7);
    }

    void pointerImagesAreBounded_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("hotspot");
        QTest::addColumn<QSize>("shownSize");
        QTest::addColumn<QPoint>("shownHotspot");
        // The hotspot is held inside the image, so x 100 becomes 31 for a width of 32. Images up
        // to 256 per side are kept as they are. Larger ones are scaled to fit 256, keeping the
        // aspect ratio, and the hotspot follows: 512x384 becomes 256x192 and 510,200 becomes
        // 255,100.
        QTest::newRow("hotspot past the image")
            << QSize(32, 32) << QPoint(100, 5) << QSize(32, 32) << QPoint(31, 5);
        QTest::newRow("largest kept as it is")
            << QSize(256, 256) << QPoint(255, 0) << QSize(256, 256) << QPoint(255, 0);
        QTest::newRow("too large: scaled, hotspot follows")
            << QSize(512, 384) << QPoint(510, 200) << QSize(256, 192) << QPoint(255, 100);
        // 10x400 becomes 6x256, and the hotspot ends inside the smaller image at 5,255.
        QTest::newRow("too tall") << QSize(10, 400) << QPoint(9, 399) << QSize(6, 256) << QPoint(5, 255);
        QTest::newRow("one pixel wide and too tall")
            << QSize(1, 512) << QPoint(3, 511) << QSize(1, 256) << QPoint(0, 255);
    }

    void pointerImagesAreBounded() {
        QFETCH(QSize, size);
        QFETCH(QPoint, hotspot);
        QFETCH(QSize, shownSize);
        QFETCH(QPoint, shownHotspot);
        QVERIFY(start());
        QSignalSpy changes(basic(), &RdpBasic::currentCursorChanged);
        // The hotspot is sent as two 16-bit values, wide enough for every row's coordinates.
        server->sendPointerCreate(1, quint16(hotspot.x()), quint16(hotspot.y()), png(size));
        QTRY_COMPARE(changes.size(), 1);
        const QCursor cursor = basic()->currentCursor();
        QCOMPARE(cursor.pixmap().size(), shownSize);
        QCOMPARE(cursor.hotSpot(), shownHotspot);
    }

    // However often the session reports itself connected, each pointer message acts once.
    void pointerSignalsAreWiredOnce() {
        QVERIFY(start());
        // Repeated reports of being connected must not connect the pointer handlers a second time.
        emit master->connectedChanged(true);
        emit master->connectedChanged(true);
        QSignalSpy changes(basic(), &RdpBasic::currentCursorChanged);
        server->sendPointerCreate(2, 0, 0, png({16, 16}));
        server->sendPointerSystem();
        QTRY_VERIFY(!changes.isEmpty() && changes.last().at(0).value<QCursor>().shape() == Qt::ArrowCursor);
        server->sendPointerSetCached(2);
        QTRY_VERIFY(changes.last().at(0).value<QCursor>().shape() == Qt::BitmapCursor);
        // Create, system and set: exactly three changes. A second connection of the handlers would
        // give more.
        QCOMPARE(changes.size(), 3);
    }

    // Large shapes under every id: the session keeps the newest within its budget and forgets the
    // oldest, whose ids then count as never created.
    void pointerShapesStayWithinTheirBudget() {
        QVERIFY(start());
        // Noise does not compress: each shape is about as large on the wire as in memory.
        QImage noise(256, 256, QImage::Format_ARGB32);
        // A fixed seed makes the noise, and so the PNG size, the same on every run.
        QRandomGenerator random(7);
        for (int y = 0; y < noise.height(); ++y) {
            // Fills each row's 32-bit pixels with random values.
            random.fillRange(reinterpret_cast<quint32*>(noise.scanLine(y)), noise.width());
        }
        QByteArray shape;
        QBuffer buffer(&shape);
        buffer.open(QIODevice::WriteOnly);
        noise.save(&buffer, "PNG");
        // Precondition: all 255 shapes together exceed the budget. Otherwise nothing would need to
        // be forgotten and the test would prove nothing.
        QVERIFY(qint64(shape.size()) * 255 > RdpBasic::MaxPointerCacheBytes);
        for (int id = 1; id <= 255; ++id) {
            server->sendPointerCreate(quint8(id), 0, 0, shape);
        }
        // The newest created shape becomes current. The long timeout allows for 255 large shapes
        // to travel.
        QTRY_COMPARE_WITH_TIMEOUT(basic()->currentPointerId(), 255u, 30000);
        int kept = 0;
        for (quint32 id = 1; id <= 255; ++id) {
            kept += basic()->hasPointer(id) ? 1 : 0;
        }
        QVERIFY(basic()->hasPointer(255));
        QVERIFY(basic()->hasPointer(254));
        // The oldest shapes are forgotten first, and the newest two are kept.
        QVERIFY(!basic()->hasPointer(1));
        // Counted at the encoded size, since the noise keeps each shape about as large in memory.
        QVERIFY2(qint64(kept) * shape.size() <= RdpBasic::MaxPointerCacheBytes,
                 qPrintable(QStringLiteral("%1 shapes kept").arg(kept)));
        // The current shape is still shown at full size, not scaled down to save space.
        QCOMPARE(basic()->currentCursor().pixmap().size(), QSize(256, 256));
    }

private:
    RdpBasic* basic() const { return master->basic(); }

    bool start(const QString& geometry = QStringLiteral("1024x768"), bool waitForMainSequence = true) {
        // Builds a session against the simulator's address with no proxy, in the given geometry.
        master = new RdpMaster({QNetworkRequest(server->url())}, QNetworkProxy(QNetworkProxy::NoProxy),
                               QStringLiteral("tester"), QString(), geometry, QStringLiteral("Session"),
                               false, QStringLiteral("s1"), QStringLiteral("127.0.0.1"));
        // The tests drive the session through basic(), so it must exist and be the main view.
        if (!master->basic() || master->mainView() != master->basic()) {
            qWarning("the session has no input object as its main view");
            return false;
        }
        if (!waitForMainSequence) {
            return true;
        }
        // The simulator must first see the client reach its main sequence.
        if (!server->awaitMainSequence()) {
            qWarning("no main sequence");
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        // The client's own state and connected flag are polled every 5 ms for up to 5 seconds.
        while (master->connection()->state() != Protocol::ClientMachine::MainSequence ||
               !master->connected()) {
            if (clock.elapsed() > 5000) {
                qWarning("client not in its main sequence");
                return false;
            }
            QTest::qWait(5);
        }
        // The desktop window takes the focus by itself, which resynchronises the keyboard either at once
        // or, when it came before the handshake ended, as the main sequence begins. That is out of the way
        // before the test takes over.
        if (!master->isSingleApplication()) {
            if (!QTest::qWaitFor([this] { return master->focus(); }, 5000)) {
                qWarning("the desktop window did not take the focus");
                return false;
            }
            // The resync must be the first input. Anything else means earlier input leaked
            // through.
            const QString first = nextInput();
            if (!first.startsWith(QLatin1String("reset "))) {
                qWarning("the focus sent %s, not a keyboard reset", qPrintable(first));
                return false;
            }
        }
        // The marker flushes everything sent so far, so the test's first nextInput() reads its own
        // input.
        basic()->sendKey(MarkerScanCode, true);
        takeUntilMarker();
        return true;
    }

    // Gives the keyboard focus to a window of the session, or to a window of no session.
    bool focusSession() {
        if (!window) {
            // Created once and reused by later calls in the same test. cleanup() deletes it.
            window = new RdpWidget(master.data(), 7);
            window->setFocusPolicy(Qt::StrongFocus);
            window->resize(100, 100);
        }
        window->show();
        window->activateWindow();
        window->setFocus();
        // Both the window becoming active and the session noticing its focus are awaited. Either
        // failing returns false to the caller's QVERIFY.
        if (!QTest::qWaitForWindowActive(window)) {
            return false;
        }
        return QTest::qWaitFor([this] { return master->focus(); }, 5000);
    }

    bool unfocusSession() {
        if (!other) {
            // A plain widget belongs to no session, so activating it takes the focus away from the
            // session's window.
            other = new QWidget;
            other->setFocusPolicy(Qt::StrongFocus);
            other->resize(100, 100);
        }
        other->show();
        other->activateWindow();
        other->setFocus();
        if (!QTest::qWaitForWindowActive(other)) {
            return false;
        }
        return QTest::qWaitFor([this] { return !master->focus(); }, 5000);
    }

    QString nextInput() {
        // Waits for the next input frame only, skipping other traffic. A timeout yields "nothing",
        // which matches none of the expected strings.
        const auto frame = server->awaitFrame(isInput);
        return frame ? describe(*frame) : QStringLiteral("nothing");
    }

    QStringList takeUntilMarker() {
        QStringList got;
        // Stops at the marker, or at "nothing" when no more frames arrive, so a lost marker cannot
        // make it loop forever.
        for (QString next = nextInput(); next != marker && next != QLatin1String("nothing");
             next = nextInput()) {
            got << next;
        }
        return got;
    }

    // Reset on each test by init() and cleanup(), so nothing carries over between tests.
    std::unique_ptr<QTemporaryDir> settingsDir;
    std::unique_ptr<FakeViewerPlatform> fake;
    std::unique_ptr<DisplaySim::Server> server;
    // QPointer members become null when their object is deleted elsewhere, which keeps cleanup()
    // from deleting anything twice.
    QPointer<RdpMaster> master;
    QPointer<RdpWidget> window;
    QPointer<QWidget> other;
};

// Creates the application object and runs each private slot as a test, with every _data slot
// feeding the rows of its namesake.
QTEST_MAIN(TestRdpBasic)
#include "tst_rdpbasic.moc"
