/*
 * Exercises X11ViewerPlatform directly against a private Xvfb server, with no Qt window system in
 * use. initTestCase opens one Xlib connection and hands it to the platform. The test drives the
 * server through that same connection: XTest key events, root and window properties, window
 * creation and restacking. It then checks what the platform reads back. Every window made by
 * createWindow is recorded in `created` and destroyed by cleanup after each test function, and
 * ours() narrows the platform's window list to those windows. nextChange rewraps Xlib events as
 * xcb structs for windowChange. cleanupTestCase must drop the platform before closing the display
 * it was given.
 */
#include "platform/viewer/X11ViewerPlatform.h"

#include "XvfbServer.h"

#include <QtTest>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <memory>
#include <vector>

using namespace ViewerPlatform;
using Feature = ViewerPlatform::Feature;

// Registers Feature with Qt's meta-type system; without it Feature cannot be a QTest data column
// or be read back with QFETCH.
Q_DECLARE_METATYPE(ViewerPlatform::Feature)

class TestX11ViewerPlatform : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // start() returns an empty string on success and a message otherwise; QFAIL here ends the
        // whole run, since no test can work without the server.
        const QString failure = server.start();
        if (!failure.isEmpty()) {
            QFAIL(qPrintable(failure));
        }
        // This connection is shared: the platform issues its requests on it, and the tests issue
        // theirs on it too, so both see the server in request order.
        display = XOpenDisplay(server.displayName().toLatin1().constData());
        QVERIFY(display);
        platform = std::make_unique<X11ViewerPlatform>(display);
    }

    void cleanupTestCase() {
        // The platform goes first because it still holds the Display pointer; the null check
        // covers an initTestCase that failed before XOpenDisplay returned a connection.
        platform.reset();
        if (display) {
            XCloseDisplay(display);
        }
        server.stop();
    }

    void cleanup() {
        // Runs after every test function, so windows from one test never appear in another's
        // stacking checks. XSync makes the destroys reach the server before the next test starts.
        for (Window w : created) {
            XDestroyWindow(display, w);
        }
        created.clear();
        XSync(display, False);
    }

    // Each row pairs a Feature with whether the X11 implementation claims to provide it; the row
    // names are labels only, and the Feature value is what is tested.
    void features_data() {
        QTest::addColumn<Feature>("feature");
        QTest::addColumn<bool>("available");
        QTest::newRow("keyboard state") << Feature::KeyboardState << true;
        QTest::newRow("keyboard layout") << Feature::KeyboardLayout << true;
        QTest::newRow("synthesised input") << Feature::SyntheticInput << true;
        QTest::newRow("window enumeration") << Feature::WindowEnumeration << true;
        QTest::newRow("stacking") << Feature::WindowStacking << true;
        QTest::newRow("minimise") << Feature::Minimise << true;
        QTest::newRow("keyboard hook (keyboard grab)") << Feature::KeyboardHook << true;
        QTest::newRow("dead characters") << Feature::MessageQueue << false;
        QTest::newRow("system menu") << Feature::SystemMenu << false;
        QTest::newRow("raw input") << Feature::RawInput << false;
    }

    void features() {
        QFETCH(Feature, feature);
        QFETCH(bool, available);
        QCOMPARE(platform->available(feature), available);
    }

    void notAvailableAnswers() {
        // Operations whose features the X11 implementation reports unavailable answer false, or
        // handle 0, instead of acting; a null widget also has no native handle.
        QVERIFY(!platform->appendSystemMenuItem(1, 16, QStringLiteral("Settings")));
        QVERIFY(!platform->systemMenuHasItem(1, 16));
        QVERIFY(!platform->registerMultiAxisInput(1));
        QVERIFY(!platform->removePendingDeadChar(1));
        QCOMPARE(platform->nativeHandle(nullptr), NativeWindow(0));
    }

    // The test hook library lies beside the program (as "libgrapnel.so"); the grab itself needs a focused
    // Qt window and is tested with the session's input.
    void hookLibraryByName() {
        // The platform is asked with a ".dll" name and resolves it to the shared library beside
        // the program; a name with no such file gives handle 0.
        QCOMPARE(platform->loadLibrary(QStringLiteral("absent.dll")), LibraryHandle(0));
        const LibraryHandle library = platform->loadLibrary(QStringLiteral("grapnel.dll"));
        QVERIFY(library);
        QCOMPARE(platform->findProcedure(library, "NoSuchProc"), ProcedureHandle(0));
        const ProcedureHandle procedure = platform->findProcedure(library, "GrapnelProc");
        QVERIFY(procedure);
        // This GUI-less test has no focused Qt window, so even a valid procedure gets no hook; a
        // null procedure is refused as well, and removing hook 0 must do nothing.
        QCOMPARE(platform->setKeyboardHook(procedure, library), HookHandle(0)); // no focused window
        QCOMPARE(platform->setKeyboardHook(0, library), HookHandle(0));
        platform->removeKeyboardHook(0);
        platform->freeLibrary(library);
    }

    // layoutIdFor maps an XKB layout and variant to an eight-digit id string, and gives an empty
    // string when the layout is unknown or empty. The variant counts only for some pairs: "us"
    // gives 00000409 and "us"+"dvorak" gives 00010409, while "de"+"nodeadkeys" keeps the plain
    // "de" id 00000407.
    void layoutIds_data() {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("id");
        QTest::newRow("us") << "us"
                            << ""
                            << "00000409";
        QTest::newRow("us dvorak") << "us"
                                   << "dvorak"
                                   << "00010409";
        QTest::newRow("us international") << "us"
                                          << "intl"
                                          << "00020409";
        QTest::newRow("german") << "de"
                                << ""
                                << "00000407";
        QTest::newRow("german variant keeps layout") << "de"
                                                     << "nodeadkeys"
                                                     << "00000407";
        QTest::newRow("british") << "gb"
                                 << ""
                                 << "00000809";
        QTest::newRow("french") << "fr"
                                << ""
                                << "0000040C";
        QTest::newRow("canadian") << "ca"
                                  << ""
                                  << "00001009";
        QTest::newRow("unknown") << "xx"
                                 << ""
                                 << "";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }

    void layoutIds() {
        QFETCH(QString, layout);
        QFETCH(QString, variant);
        QFETCH(QString, id);
        // layoutIdFor is static, so these rows need no display.
        QCOMPARE(X11ViewerPlatform::layoutIdFor(layout, variant), id);
    }

    // Rows hold raw _XKB_RULES_NAMES values: NUL-separated fields for rules, model, layout and
    // variant. Only the first comma-separated group is used, so "de,us" gives the "de" id. A value
    // cut off after the model has no layout and gives an empty id.
    void layoutNameFromRulesNames_data() {
        QTest::addColumn<QByteArray>("names");
        QTest::addColumn<QString>("id");
        // The lengths must be passed because QByteArray built from a bare literal stops at the
        // first NUL; for example "evdev\0pc105\0us\0\0" is 5+1+5+1+2+1+1 = 16 bytes.
        QTest::newRow("us") << QByteArray("evdev\0pc105\0us\0\0", 16) << "00000409";
        QTest::newRow("first group of several") << QByteArray("evdev\0pc105\0de,us\0,\0", 20) << "00000407";
        QTest::newRow("variant") << QByteArray("evdev\0pc105\0us\0dvorak\0", 23) << "00010409";
        QTest::newRow("unknown layout") << QByteArray("evdev\0pc105\0zz\0\0", 16) << "";
        QTest::newRow("truncated") << QByteArray("evdev\0pc105", 11) << "";
        QTest::newRow("empty") << QByteArray() << "";
    }

    // Saves the root window's current property, writes the row's bytes, and reads
    // keyboardLayoutName. The saved value is written back before the comparison, so a failing
    // QCOMPARE, which returns at once, still leaves the server's layout as it was for later tests.
    void layoutNameFromRulesNames() {
        QFETCH(QByteArray, names);
        QFETCH(QString, id);
        const Window root = DefaultRootWindow(display);
        const Atom property = XInternAtom(display, "_XKB_RULES_NAMES", False);
        unsigned char* old = nullptr;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        // The length argument counts 32-bit units, so up to 4096 bytes are read; `old` is non-null
        // only when the property came back with data, and an absent property leaves `saved` empty.
        XGetWindowProperty(display, root, property, 0, 1024, False, XA_STRING, &type, &format, &count,
                           &remaining, &old);
        const QByteArray saved = old ? QByteArray(reinterpret_cast<char*>(old), int(count)) : QByteArray();
        if (old) {
            XFree(old);
        }

        // Format 8 makes names.size() the count of bytes written; XSync waits until the server
        // holds the new value before the platform reads it.
        XChangeProperty(display, root, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(names.constData()), names.size());
        XSync(display, False);
        const QString result = platform->keyboardLayoutName();
        XChangeProperty(display, root, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(saved.constData()), saved.size());
        XSync(display, False);
        QCOMPARE(result, id);
    }

    void keyStateAndSynthesisedRelease() {
        // The press is faked through XTest on the server, so isKeyDown must read the server's key
        // state; the generic Shift counts as down when either side is, and right Shift stays up.
        const KeyCode leftShift = XKeysymToKeycode(display, XK_Shift_L);
        QVERIFY(leftShift);
        XTestFakeKeyEvent(display, leftShift, True, CurrentTime);
        XSync(display, False);
        QVERIFY(platform->isKeyDown(VkLShift));
        QVERIFY(platform->isKeyDown(VkShift));
        QVERIFY(!platform->isKeyDown(VkRShift));
        QVERIFY(!platform->isKeyDown(VkLControl));

        // Releases the key the way the viewer releases a stuck Alt.
        QVERIFY(platform->sendKeyUp(VkLShift));
        // sendKeyUp goes out through the platform; XSync makes the synthetic release take effect
        // before the state is queried.
        XSync(display, False);
        QVERIFY(!platform->isKeyDown(VkLShift));
        QVERIFY(!platform->isKeyDown(VkShift));
        // A virtual key the platform has no mapping for reads as up instead of failing.
        QVERIFY(!platform->isKeyDown(0x41)); // not a key the platform knows
    }

    // Layouts with AltGr (German, French, ...) give the right Alt key the level-3 shift, which the
    // keymap also lists on a key of its own; held right Alt must still count as right Alt, and only it.
    void rightAltHeldAsAltGr() {
        const KeyCode rightAlt = 108;  // evdev 100
        const KeyCode levelThree = 92; // the keymap's own level-3 key, listed first
        int width = 0;
        // One read covers every keycode from 92 through 108 (108-92+1 = 17 codes), so a single
        // XChangeKeyboardMapping at the end restores both keycodes changed below and everything
        // between them.
        KeySym* saved = XGetKeyboardMapping(display, levelThree, rightAlt - levelThree + 1, &width);
        QVERIFY(saved && width > 0);
        // One keysym row of the keymap's width, holding ISO_Level3_Shift in its first column and
        // NoSymbol elsewhere, is written to each of the two keycodes in turn.
        std::vector<KeySym> altGr(size_t(width), NoSymbol);
        altGr[0] = XK_ISO_Level3_Shift;
        XChangeKeyboardMapping(display, levelThree, width, altGr.data(), 1);
        XChangeKeyboardMapping(display, rightAlt, width, altGr.data(), 1);
        XTestFakeKeyEvent(display, rightAlt, True, CurrentTime);
        XSync(display, False);

        // A fresh connection sees the keymap as a program started with this layout does.
        Display* fresh = XOpenDisplay(server.displayName().toLatin1().constData());
        bool right = false;
        bool left = false;
        // A failed connection leaves both flags false; the checks come after the key release and
        // keymap restore, so no failure path leaves right Alt held or the mapping changed for
        // later tests.
        if (fresh) {
            X11ViewerPlatform withAltGr(fresh);
            right = withAltGr.isKeyDown(VkRMenu);
            left = withAltGr.isKeyDown(VkLMenu);
            XCloseDisplay(fresh);
        }

        // Key release and keymap restore happen before any verdict, for the reason given above.
        XTestFakeKeyEvent(display, rightAlt, False, CurrentTime);
        XChangeKeyboardMapping(display, levelThree, width, saved, rightAlt - levelThree + 1);
        XFree(saved);
        XSync(display, False);
        QVERIFY(fresh);
        QVERIFY(right);
        QVERIFY(!left);
    }

    // Caps Lock's toggle state at the start is unknown, so each tap is checked against the
    // starting value: one tap flips it and a second brings it back. After each tap the key itself
    // reads as up.
    void toggleKeys() {
        const KeyCode caps = XKeysymToKeycode(display, XK_Caps_Lock);
        QVERIFY(caps);
        const bool before = platform->isKeyToggled(VkCapital);
        auto tap = [&] {
            XTestFakeKeyEvent(display, caps, True, CurrentTime);
            XTestFakeKeyEvent(display, caps, False, CurrentTime);
            XSync(display, False);
        };
        tap();
        QCOMPARE(platform->isKeyToggled(VkCapital), !before);
        QVERIFY(!platform->isKeyDown(VkCapital));
        tap();
        QCOMPARE(platform->isKeyToggled(VkCapital), before);
        // Shift has no toggle state, so isKeyToggled reports false for it.
        QVERIFY(!platform->isKeyToggled(VkLShift)); // not a toggle key
    }

    // topLevelWindows lists the topmost window first: a, b and c are mapped in that order, each on
    // top of the last, so the list reads c, b, a. An unmapped window is not listed.
    void enumerationAndStacking() {
        const Window a = createWindow("Alpha");
        const Window b = createWindow("Beta");
        const Window c = createWindow("Gamma");
        const Window hidden = createWindow("Hidden", false);

        QCOMPARE(ours(), (QList<NativeWindow>{c, b, a}));
        QVERIFY(!platform->topLevelWindows().contains(hidden));
        QCOMPARE(platform->windowClassName(b), QStringLiteral("Beta"));

        // placeWindow(w, below(x)) puts w directly under x, so c moves from the top to under a and
        // the order reads b, a, c; top() and bottom() move c to either end.
        platform->placeWindow(c, InsertAfter::below(a));
        QCOMPARE(ours(), (QList<NativeWindow>{b, a, c}));
        platform->placeWindow(c, InsertAfter::top());
        QCOMPARE(ours(), (QList<NativeWindow>{c, b, a}));
        platform->placeWindow(c, InsertAfter::bottom());
        QCOMPARE(ours(), (QList<NativeWindow>{b, a, c}));
        // Placing a window below itself leaves the order unchanged.
        platform->placeWindow(a, InsertAfter::below(a)); // itself: nothing to do
        QCOMPARE(ours(), (QList<NativeWindow>{b, a, c}));
    }

    // isTopmost looks for the _NET_WM_STATE_ABOVE atom in _NET_WM_STATE, and isIconic for
    // IconicState as the first value of WM_STATE; a fresh window has neither property.
    void windowStateProperties() {
        const Window w = createWindow("State");
        QVERIFY(!platform->isTopmost(w));
        QVERIFY(!platform->isIconic(w));

        const Atom netState = XInternAtom(display, "_NET_WM_STATE", False);
        // Xlib takes format-32 property data as an array of long on every platform, so the atom is
        // held in a long and not in an Atom-sized 32-bit value.
        const long above = long(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
        XChangeProperty(display, w, netState, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&above), 1);
        const Atom wmState = XInternAtom(display, "WM_STATE", False);
        const long iconic[2] = {IconicState, 0};
        XChangeProperty(display, w, wmState, wmState, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(iconic), 2);
        XSync(display, False);
        QVERIFY(platform->isTopmost(w));
        QVERIFY(platform->isIconic(w));
    }

    void minimizeAsksTheWindowManagerAndRestoreMaps() {
        // A second client listens on the root window as a window manager would.
        Display* manager = XOpenDisplay(server.displayName().toLatin1().constData());
        QVERIFY(manager);
        XSelectInput(manager, DefaultRootWindow(manager), SubstructureNotifyMask);
        // The selection must be in effect on the server before the platform sends its message, or
        // the message could pass unseen.
        XSync(manager, False);

        const Window w = createWindow("Minimise");
        platform->showWindow(w, ShowCommand::Minimize);
        const Atom changeState = XInternAtom(manager, "WM_CHANGE_STATE", False);
        bool asked = false;
        // XCheckTypedEvent removes each event it returns, so a match found in one poll is kept in
        // `asked` for the later polls instead of being looked for again.
        QTRY_VERIFY_WITH_TIMEOUT(
            asked = asked ||
                    [&] {
                        XEvent event;
                        while (XCheckTypedEvent(manager, ClientMessage, &event)) {
                            if (event.xclient.window == w && event.xclient.message_type == changeState &&
                                event.xclient.data.l[0] == IconicState) {
                                return true;
                            }
                        }
                        return false;
                    }(),
            5000);
        XCloseDisplay(manager);

        // Restore on an unmapped window maps it; with no window manager to intercept the map, the
        // window becomes viewable at once.
        const Window unmapped = createWindow("Restore", false);
        platform->showWindow(unmapped, ShowCommand::Restore);
        XSync(display, False);
        XWindowAttributes attributes{};
        QVERIFY(XGetWindowAttributes(display, unmapped, &attributes));
        QCOMPARE(attributes.map_state, IsViewable);
    }

    // Without a window manager the top-level windows are their own frames; with one, the frame that
    // holds the window is what is stacked. Others restack them; the configure events tell of it.
    void restacksByOthers() {
        // Stacking at the start, top first, is c, b, a. watchStacking returns the window whose
        // events are watched: the window itself while it has no frame, its frame once reparented,
        // and 0 once the window has vanished.
        const Window a = createWindow("Alpha");
        const Window b = createWindow("Beta");
        const Window c = createWindow("Gamma");
        QCOMPARE(platform->watchStacking(a), NativeWindow(a));
        // stackingPlace reports the nearest window of the list above the given one: above a lie b
        // and then c, so b is reported.
        StackingPlace place = platform->stackingPlace(a, {b, c});
        QVERIFY(place.found);
        QCOMPARE(place.above, NativeWindow(b));

        // Another program raises `a`: its configure event says what lies below it now.
        Display* other = XOpenDisplay(server.displayName().toLatin1().constData());
        QVERIFY(other);
        XRaiseWindow(other, a);
        XSync(other, False);
        // After raising, the order is a, c, b. The ConfigureNotify's above-sibling field names the
        // window directly beneath, here c. With nothing listed above a, `above` is 0.
        const WindowChange change = nextChange(a, ConfigureNotify);
        QCOMPARE(int(change.kind), int(WindowChange::Kind::Configured));
        QCOMPARE(change.window, NativeWindow(a));
        QCOMPARE(change.below, NativeWindow(c));
        place = platform->stackingPlace(a, {b, c});
        QVERIFY(place.found);
        QCOMPARE(place.above, NativeWindow(0));
        // Windows not asked about are passed over.
        QCOMPARE(platform->stackingPlace(b, {a}).above, NativeWindow(a));
        QVERIFY(platform->stackingPlace(b, {a}).height < platform->stackingPlace(a, {b}).height);

        // A configure event sent by a window manager tells of geometry only.
        XEvent sent{};
        // An event sent with XSendEvent carries the send_event flag, which nextChange turns into
        // the high bit of the xcb response type. windowChange then reports no stacking change and
        // window 0.
        sent.xconfigure.type = ConfigureNotify;
        sent.xconfigure.event = a;
        sent.xconfigure.window = a;
        sent.xconfigure.above = b;
        XSendEvent(other, a, False, StructureNotifyMask, &sent);
        XSync(other, False);
        const WindowChange geometryOnly = nextChange(a, ConfigureNotify);
        QVERIFY(geometryOnly.kind != WindowChange::Kind::Configured);
        QCOMPARE(geometryOnly.window, NativeWindow(0));

        // Framed: the frame is watched, and stands for the window in the stacking order.
        const Window frame = createWindow("Frame");
        const Window client = createWindow("Client");
        QCOMPARE(platform->watchStacking(client), NativeWindow(client));
        XReparentWindow(other, client, frame, 0, 0);
        XSync(other, False);
        // Destroying the frame destroys the client with it, so cleanup must not destroy the client
        // again.
        created.removeAll(client); // goes with its frame
        const WindowChange reparented = nextChange(client, ReparentNotify);
        QCOMPARE(int(reparented.kind), int(WindowChange::Kind::Reparented));
        QCOMPARE(reparented.window, NativeWindow(client));
        QCOMPARE(platform->watchStacking(client), NativeWindow(frame));
        // Lowering the frame to the bottom gives a ConfigureNotify whose above-sibling is 0. The
        // order is now a, c, b, frame, so the client, standing at its frame's place, has b as the
        // nearest listed window above it.
        XLowerWindow(other, frame);
        XSync(other, False);
        const WindowChange lowered = nextChange(frame, ConfigureNotify);
        QCOMPARE(lowered.window, NativeWindow(frame));
        QCOMPARE(lowered.below, NativeWindow(0));
        place = platform->stackingPlace(client, {a, b});
        QVERIFY(place.found);
        QCOMPARE(place.above, NativeWindow(b));
        XCloseDisplay(other);

        // Hidden and vanished windows have no place.
        const Window hidden = createWindow("Hidden", false);
        // An unmapped window has no place in the stacking order, and neither does a destroyed one;
        // watchStacking of the destroyed window gives 0.
        QVERIFY(!platform->stackingPlace(hidden, {a}).found);
        XDestroyWindow(display, hidden);
        created.removeAll(hidden);
        XSync(display, False);
        QVERIFY(!platform->stackingPlace(hidden, {a}).found);
        QCOMPARE(platform->watchStacking(hidden), NativeWindow(0));
    }

    // The order of many windows from one reading: framed ones by their frame, however deep they sit in
    // it; hidden, vanished and unasked-for windows left out.
    void stackingOrderOfWindows() {
        // Mapped top-levels, top first, are frame, c, b, a; the client sits two levels inside the
        // frame, and the container and client are destroyed with the frame, so they are not
        // recorded in `created`.
        const Window a = createWindow("Alpha");
        const Window b = createWindow("Beta");
        const Window c = createWindow("Gamma");
        const Window frame = createWindow("Frame");
        const Window container = XCreateSimpleWindow(display, frame, 0, 0, 40, 40, 0, 0, 0);
        const Window client = XCreateSimpleWindow(display, container, 0, 0, 30, 30, 0, 0, 0);
        XMapWindow(display, client);
        XMapWindow(display, container);
        const Window hidden = createWindow("Hidden", false);
        const Window gone = createWindow("Gone");
        XDestroyWindow(display, gone);
        created.removeAll(gone);
        XSync(display, False);

        const QList<NativeWindow> asked{a, client, c, hidden, gone, a};
        // The answer follows stacking order, not the order asked. The client stands at its frame's
        // place, b is left out because it was not asked, hidden and gone are dropped, and the
        // doubled a appears once.
        QCOMPARE(platform->stackingOrderOf(asked), (QList<NativeWindow>{client, c, a}));
        XRaiseWindow(display, a);
        XLowerWindow(display, frame);
        XSync(display, False);
        // Raising a and lowering the frame gives the order a, c, b, frame; unmapping the frame
        // then drops the client, because a window inside an unmapped frame is not viewable.
        QCOMPARE(platform->stackingOrderOf(asked), (QList<NativeWindow>{a, c, client}));
        XUnmapWindow(display, frame);
        XSync(display, False);
        QCOMPARE(platform->stackingOrderOf(asked), (QList<NativeWindow>{a, c}));
        QCOMPARE(platform->stackingOrderOf({b}), QList<NativeWindow>{b});
        QCOMPARE(platform->stackingOrderOf({}), QList<NativeWindow>{});
    }

    // On a window id the server no longer knows, queries answer false or empty, and placeWindow
    // and showWindow return without creating anything that shows in the window list.
    void vanishedWindowsAreHarmless() {
        const Window w = createWindow("Gone");
        XDestroyWindow(display, w);
        created.removeAll(w);
        XSync(display, False);
        QVERIFY(!platform->isIconic(w));
        QVERIFY(!platform->isTopmost(w));
        QCOMPARE(platform->windowClassName(w), QString());
        platform->placeWindow(w, InsertAfter::top());
        platform->showWindow(w, ShowCommand::Restore);
        QVERIFY(!platform->topLevelWindows().contains(w));
    }

private:
    // 50×50 top-level at (10, 10); windowClassName answers with res_class, so the class name given
    // here identifies the window. The casts are there because XClassHint's fields are non-const
    // char*.
    Window createWindow(const char* className, bool mapped = true) {
        const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 50, 50, 0, 0, 0);
        XClassHint hint;
        hint.res_name = const_cast<char*>("test");
        hint.res_class = const_cast<char*>(className);
        XSetClassHint(display, w, &hint);
        if (mapped) {
            XMapWindow(display, w);
        }
        // Waits until the server has processed the creation and map, so the window is in the
        // stacking order before the caller queries it.
        XSync(display, False);
        created << w;
        return w;
    }

    // The next event of `type` about `window` on the platform's connection, handed over as Qt's xcb
    // platform hands events to native event filters.
    WindowChange nextChange(Window window, int type) {
        XEvent event{};
        // Polls the platform's own connection for up to 5 s. XCheckTypedWindowEvent removes the
        // matching event, and on timeout an empty WindowChange is returned.
        if (!QTest::qWaitFor([&] { return XCheckTypedWindowEvent(display, window, type, &event); }, 5000)) {
            return {};
        }
        // Xlib keeps the "sent by another client" flag apart from the type, while in the X
        // protocol and xcb it is the high bit of response_type, so the bit is put back.
        const auto sentBit = quint8(event.xany.send_event ? 0x80 : 0);
        if (type == ConfigureNotify) {
            xcb_configure_notify_event_t configure{};
            configure.response_type = quint8(XCB_CONFIGURE_NOTIFY | sentBit);
            configure.event = xcb_window_t(event.xconfigure.event);
            configure.window = xcb_window_t(event.xconfigure.window);
            configure.above_sibling = xcb_window_t(event.xconfigure.above);
            // Only these fields of the xcb struct are filled; the rest stay zero from
            // value-initialisation.
            return platform->windowChange("xcb_generic_event_t", &configure);
        }
        xcb_reparent_notify_event_t reparent{};
        reparent.response_type = quint8(XCB_REPARENT_NOTIFY | sentBit);
        reparent.event = xcb_window_t(event.xreparent.event);
        reparent.window = xcb_window_t(event.xreparent.window);
        reparent.parent = xcb_window_t(event.xreparent.parent);
        return platform->windowChange("xcb_generic_event_t", &reparent);
    }

    // Keeps the platform's top-first order but drops any window this test did not create.
    QList<NativeWindow> ours() {
        QList<NativeWindow> result;
        for (NativeWindow w : platform->topLevelWindows()) {
            if (created.contains(Window(w))) {
                result << w;
            }
        }
        return result;
    }

    // Owns the Xvfb process, started in initTestCase and stopped last in cleanupTestCase.
    XvfbServer server;
    Display* display = nullptr;
    std::unique_ptr<X11ViewerPlatform> platform;
    // Top-level windows to destroy after each test; tests remove ids that are already destroyed,
    // whether directly or with a parent frame.
    QList<Window> created;
};

// A GUI-less main: the platform talks to the X server through Xlib, with no Qt window system
// plugin needed.
QTEST_GUILESS_MAIN(TestX11ViewerPlatform)
#include "tst_x11viewerplatform.moc"
