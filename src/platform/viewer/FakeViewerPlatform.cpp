/*
 * Fakes the viewer's window-system layer for tests. The test writes the public state fields, and
 * the overrides read and change them. Most calls first append a line to calls, before any feature
 * check, so a call is logged even when a missing feature makes it do nothing. Libraries,
 * procedures and hooks take their handles from one shared counter. Window stacking lives in the
 * windows list, topmost band first. tellChange hands a stacking change to native event filters,
 * and windowChange reads it back out.
 */
#include "platform/viewer/FakeViewerPlatform.h"

#include "platform/viewer/KeyCodeTable.h"

#include <QAbstractEventDispatcher>
#include <QWindow>

namespace ViewerPlatform {

namespace {

// Formats the library, procedure and hook handles in the recorded lines.
QString number(quintptr value) {
    return QString::number(value);
}

// tellChange sends this event type, and windowChange accepts only this type.
const QByteArray changeEventType("velnor_fake_window_change");

// Gives the placement text for the recorded placeWindow line, for example "below 7".
QString describe(InsertAfter where) {
    switch (where.kind) {
    case InsertAfter::Kind::Below:
        return QStringLiteral("below %1").arg(where.window);
    case InsertAfter::Kind::Top:
        return QStringLiteral("top");
    case InsertAfter::Kind::Topmost:
        return QStringLiteral("topmost");
    case InsertAfter::Kind::NoTopmost:
        return QStringLiteral("notopmost");
    case InsertAfter::Kind::Bottom:
        return QStringLiteral("bottom");
    }
    return {};
}

} // namespace

// Returns the first window with that handle, or nullptr when none has it. The pointer is valid
// only until windows changes.
FakeViewerPlatform::Window* FakeViewerPlatform::window(NativeWindow handle) {
    for (Window& w : windows) {
        if (w.handle == handle) {
            return &w;
        }
    }
    return nullptr;
}

QList<NativeWindow> FakeViewerPlatform::stackingOrder() const {
    QList<NativeWindow> order;
    for (const Window& w : windows) {
        order << w.handle;
    }
    return order;
}

// A topmost window goes to index 0, and a normal one goes just after the last leading topmost
// window. For example, adding normal N2 to [T1 (topmost), N1] gives [T1, N2, N1]. The returned
// reference is only good until the list changes again.
FakeViewerPlatform::Window& FakeViewerPlatform::addWindow(NativeWindow handle, const QString& className,
                                                          bool topmost) {
    Window w;
    w.handle = handle;
    w.className = className;
    w.topmost = topmost;
    // New windows open at the top of their band.
    int at = 0;
    if (!topmost) {
        while (at < windows.size() && windows.at(at).topmost) {
            ++at;
        }
    }
    windows.insert(at, w);
    return windows[at];
}

void FakeViewerPlatform::tellChange(NativeWindow handle) {
    WindowChange change;
    change.kind = WindowChange::Kind::Configured;
    change.window = handle;
    const QList<NativeWindow> order = stackingOrder();
    const int at = order.indexOf(handle);
    // The change names the window directly beneath, or 0 at the bottom. With order [5, 7, 9],
    // window 7 reports 9 and window 9 reports 0.
    change.below = at >= 0 && at + 1 < order.size() ? order.at(at + 1) : 0;
    // Without an event dispatcher, nothing is delivered. The change lives on this stack frame, so
    // filters may read it only during this call.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
        long result = 0;
        dispatcher->filterNativeEvent(changeEventType, &change, &result);
    }
}

// Returns 0 when tellsStacking is off, so no window watches its stacking.
NativeWindow FakeViewerPlatform::watchStacking(NativeWindow handle) {
    return tellsStacking ? handle : 0;
}

// Copies the change out of the message, because the pointer from tellChange does not outlive
// delivery. Any other event type, or a null message, gives an empty change.
WindowChange FakeViewerPlatform::windowChange(const QByteArray& eventType, void* message) {
    if (eventType != changeEventType || !message) {
        return {};
    }
    return *static_cast<const WindowChange*>(message);
}

bool FakeViewerPlatform::available(Feature feature) const {
    return !missing.contains(feature);
}

bool FakeViewerPlatform::isKeyDown(int virtualKey) {
    record(QStringLiteral("isKeyDown %1").arg(virtualKey));
    return available(Feature::KeyboardState) && keysDown.contains(virtualKey);
}

bool FakeViewerPlatform::isKeyToggled(int virtualKey) {
    record(QStringLiteral("isKeyToggled %1").arg(virtualKey));
    return available(Feature::KeyboardState) && keysToggled.contains(virtualKey);
}

QString FakeViewerPlatform::keyboardLayoutName() {
    record(QStringLiteral("keyboardLayoutName"));
    return available(Feature::KeyboardLayout) ? layoutName : QString();
}

quint32 FakeViewerPlatform::keyScanCode(quint32 nativeKeyCode) {
    return scanCodeForXKeycode(nativeKeyCode);
}

// Releases the key, so later isKeyDown calls for it return false.
bool FakeViewerPlatform::sendKeyUp(int virtualKey) {
    record(QStringLiteral("sendKeyUp %1").arg(virtualKey));
    if (!available(Feature::SyntheticInput)) {
        return false;
    }
    keysDown.remove(virtualKey);
    return true;
}

LibraryHandle FakeViewerPlatform::loadLibrary(const QString& name) {
    record(QStringLiteral("loadLibrary %1").arg(name));
    if (!available(Feature::KeyboardHook) || !libraries.contains(name)) {
        return 0;
    }
    // The counter starts at 0x1000 and is shared with procedures and hooks, so no two handles are
    // ever equal. The first one handed out is 0x1001.
    const LibraryHandle handle = ++nextHandle;
    loadedLibraries.insert(handle);
    return handle;
}

ProcedureHandle FakeViewerPlatform::findProcedure(LibraryHandle library, const QByteArray& name) {
    record(QStringLiteral("findProcedure %1 %2").arg(number(library), QString::fromLatin1(name)));
    if (!loadedLibraries.contains(library) || !procedures.contains(name)) {
        return 0;
    }
    // Procedure handles are not kept, so each call returns a new handle.
    return ++nextHandle;
}

HookHandle FakeViewerPlatform::setKeyboardHook(ProcedureHandle procedure, LibraryHandle library) {
    record(QStringLiteral("setKeyboardHook %1 %2").arg(number(procedure), number(library)));
    if (!procedure || !loadedLibraries.contains(library)) {
        return 0;
    }
    const HookHandle handle = ++nextHandle;
    installedHooks.insert(handle);
    return handle;
}

// A hook handle that is not installed is simply ignored, and the same holds for freeLibrary.
void FakeViewerPlatform::removeKeyboardHook(HookHandle hook) {
    record(QStringLiteral("removeKeyboardHook %1").arg(number(hook)));
    installedHooks.remove(hook);
}

void FakeViewerPlatform::freeLibrary(LibraryHandle library) {
    record(QStringLiteral("freeLibrary %1").arg(number(library)));
    loadedLibraries.remove(library);
}

// Counts down the dead characters queued for the window. A count of 2 answers true twice and then
// false. A window that is absent or at zero answers false.
bool FakeViewerPlatform::removePendingDeadChar(NativeWindow window) {
    record(QStringLiteral("removePendingDeadChar %1").arg(window));
    auto it = pendingDeadChars.find(window);
    if (!available(Feature::MessageQueue) || it == pendingDeadChars.end() || it.value() <= 0) {
        return false;
    }
    --it.value();
    return true;
}

// A handle in handles wins. Otherwise winId is read only once a platform window exists, because
// calling winId would create one.
NativeWindow FakeViewerPlatform::nativeHandle(QWindow* window) {
    if (!window || !available(Feature::NativeHandles)) {
        return 0;
    }
    const auto it = handles.constFind(window);
    if (it != handles.constEnd()) {
        return it.value();
    }
    return window->handle() ? window->winId() : 0;
}

bool FakeViewerPlatform::isIconic(NativeWindow handle) {
    record(QStringLiteral("isIconic %1").arg(handle));
    const Window* w = window(handle);
    return available(Feature::Minimise) && w && w->iconic;
}

void FakeViewerPlatform::showWindow(NativeWindow handle, ShowCommand command) {
    record(QStringLiteral("showWindow %1 %2").arg(handle).arg(static_cast<int>(command)));
    Window* w = window(handle);
    if (!available(Feature::Minimise) || !w) {
        return;
    }
    // Any command other than Minimize clears the minimised state.
    w->iconic = command == ShowCommand::Minimize;
}

QList<NativeWindow> FakeViewerPlatform::topLevelWindows() {
    record(QStringLiteral("topLevelWindows"));
    return available(Feature::WindowEnumeration) ? stackingOrder() : QList<NativeWindow>();
}

bool FakeViewerPlatform::isTopmost(NativeWindow handle) {
    const Window* w = window(handle);
    return w && w->topmost;
}

QString FakeViewerPlatform::windowClassName(NativeWindow handle) {
    const Window* w = window(handle);
    return w ? w->className : QString();
}

// Changes windows only when WindowStacking is available, the window is known, and it is not being
// placed below itself.
void FakeViewerPlatform::placeWindow(NativeWindow handle, InsertAfter where) {
    record(QStringLiteral("placeWindow %1 %2").arg(handle).arg(describe(where)));
    if (!available(Feature::WindowStacking)) {
        return;
    }
    int from = -1;
    for (int i = 0; i < windows.size(); ++i) {
        if (windows.at(i).handle == handle) {
            from = i;
        }
    }
    if (from < 0 || (where.kind == InsertAfter::Kind::Below && where.window == handle)) {
        return;
    }
    // Targets are found in the list with the moved window already taken out. For example, placing
    // A below C in [A, B, C] leaves [B, C], finds C at 1, and inserts at 2 to give [B, C, A].
    Window moved = windows.takeAt(from);
    auto firstNormal = [this] {
        int at = 0;
        while (at < windows.size() && windows.at(at).topmost) {
            ++at;
        }
        return at;
    };
    int to = 0;
    switch (where.kind) {
    case InsertAfter::Kind::Below: {
        to = -1;
        for (int i = 0; i < windows.size(); ++i) {
            if (windows.at(i).handle == where.window) {
                to = i + 1;
            }
        }
        if (to < 0) {
            // Below a window that is not there: the move fails and nothing changes.
            windows.insert(from, moved);
            return;
        }
        break;
    }
    case InsertAfter::Kind::Top:
        // Top keeps the window in its own band: a topmost window goes to index 0, a normal one to
        // the first normal slot.
        to = moved.topmost ? 0 : firstNormal();
        break;
    case InsertAfter::Kind::Topmost:
        moved.topmost = true;
        to = 0;
        break;
    case InsertAfter::Kind::NoTopmost:
        moved.topmost = false;
        to = firstNormal();
        break;
    // Bottom also takes the window out of the topmost band.
    case InsertAfter::Kind::Bottom:
        to = windows.size();
        moved.topmost = false;
        break;
    }
    if (where.kind == InsertAfter::Kind::Below) {
        // The bands stay whole: placed after a normal window a topmost one leaves its band, placed
        // above a topmost window a normal one joins it.
        if (moved.topmost && to > 0 && !windows.at(to - 1).topmost) {
            // For example, moving T1 below N1 in [T1, N1, N2] leaves [N1, N2] with to at 1. N1 is
            // not topmost, so T1 becomes normal.
            moved.topmost = false;
        } else if (!moved.topmost && to < windows.size() && windows.at(to).topmost) {
            // For example, moving N1 below T1 in [T1, T2, N1] gives to at 1 before T2, so N1
            // becomes topmost and the result is [T1, N1, T2].
            moved.topmost = true;
        }
    }
    windows.insert(to, moved);
}

bool FakeViewerPlatform::setOwnerWindow(NativeWindow handle, NativeWindow owner) {
    record(QStringLiteral("setOwnerWindow %1 %2").arg(handle).arg(owner));
    Window* w = window(handle);
    // A window cannot own itself. The owner handle need not name a known window.
    if (!available(Feature::WindowStacking) || !w || handle == owner) {
        return false;
    }
    w->owner = owner;
    return true;
}

bool FakeViewerPlatform::systemMenuHasItem(NativeWindow handle, quint32 id) {
    record(QStringLiteral("systemMenuHasItem %1 %2").arg(handle).arg(id));
    const Window* w = window(handle);
    if (!available(Feature::SystemMenu) || !w) {
        return false;
    }
    for (const auto& item : w->systemMenu) {
        // Id 0 marks separators, so it never counts as an item.
        if (item.first == id && id != 0) {
            return true;
        }
    }
    return false;
}

bool FakeViewerPlatform::appendSystemMenuSeparator(NativeWindow handle) {
    record(QStringLiteral("appendSystemMenuSeparator %1").arg(handle));
    Window* w = window(handle);
    if (!available(Feature::SystemMenu) || !w) {
        return false;
    }
    w->systemMenu.append({0, QString()});
    return true;
}

bool FakeViewerPlatform::appendSystemMenuItem(NativeWindow handle, quint32 id, const QString& text) {
    record(QStringLiteral("appendSystemMenuItem %1 %2 %3").arg(handle).arg(id).arg(text));
    Window* w = window(handle);
    if (!available(Feature::SystemMenu) || !w) {
        return false;
    }
    w->systemMenu.append({id, text});
    return true;
}

// The answer depends only on RawInput being available. The window is not looked up.
bool FakeViewerPlatform::registerMultiAxisInput(NativeWindow handle) {
    record(QStringLiteral("registerMultiAxisInput %1").arg(handle));
    return available(Feature::RawInput);
}

bool FakeViewerPlatform::readRawInput(const QByteArray&, void*, RawHidReport* report) {
    // Hands reports out in the order the test queued them. A null report leaves the queue as it
    // is.
    if (!available(Feature::RawInput) || rawReports.isEmpty() || !report) {
        return false;
    }
    *report = rawReports.takeFirst();
    return true;
}

bool FakeViewerPlatform::attachParentConsole() {
    record(QStringLiteral("attachParentConsole"));
    return available(Feature::Console);
}

} // namespace ViewerPlatform
