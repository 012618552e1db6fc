#pragma once

// A real window manager (icewm) on a private X server, for tests of windows as a window manager treats
// them, and what the X server itself holds about a window (not the toolkit's idea of it). Tests that
// include this link X11.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace X11Probe {

// One connection to the display of $DISPLAY for the length of a query. A window that went meanwhile
// gives an empty answer, not the end of the process (Xlib's own handler of errors exits).
class Connection {
public:
    Connection()
        : display(XOpenDisplay(nullptr)) {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Connection() {
        if (display)
            XCloseDisplay(display);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* const display;
};

// The 32-bit items of a property of `window` (root when 0); empty when it is not set.
inline QList<unsigned long> cardinals(const char* property, Atom type, unsigned long window = 0) {
    Connection c;
    QList<unsigned long> items;
    if (!c.display)
        return items;
    const Atom name = XInternAtom(c.display, property, True);
    if (name == None)
        return items;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.display, window ? Window(window) : DefaultRootWindow(c.display), name, 0, 4096,
                           False, type, &actualType, &format, &count, &rest, &data) == Success &&
        data) {
        if (format == 32)
            for (unsigned long i = 0; i < count; ++i)
                items.append(reinterpret_cast<unsigned long*>(data)[i]);
        XFree(data);
    }
    return items;
}

// A window manager that went may leave its mark on the root window; its check window names itself only
// while it runs.
inline bool windowManagerRunning() {
    const QList<unsigned long> check = cardinals("_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return check.size() == 1 && cardinals("_NET_SUPPORTING_WM_CHECK", XA_WINDOW, check.first()) == check;
}

// The windows the window manager manages, oldest first.
inline QList<unsigned long> managedWindows() {
    return cardinals("_NET_CLIENT_LIST", XA_WINDOW);
}

// The process that owns `window` as the window says; 0 when it does not say.
inline qint64 windowProcess(unsigned long window) {
    const QList<unsigned long> pid = cardinals("_NET_WM_PID", XA_CARDINAL, window);
    return pid.isEmpty() ? 0 : qint64(pid.first());
}

// The top-level windows of process `pid`: those the window manager manages for it, or without a window
// manager the root window's children that name it.
inline QList<unsigned long> windowsOf(qint64 pid) {
    QList<unsigned long> candidates;
    if (windowManagerRunning()) {
        candidates = managedWindows();
    } else {
        Connection c;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (c.display &&
            XQueryTree(c.display, DefaultRootWindow(c.display), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i)
                candidates.append(children[i]);
            if (children)
                XFree(children);
        }
    }
    QList<unsigned long> windows;
    for (unsigned long window : candidates)
        if (windowProcess(window) == pid)
            windows.append(window);
    return windows;
}

// The top-level windows from the bottom up: the window manager's stacking list, or without a window
// manager the root window's children (which the X server keeps in stacking order).
inline QList<unsigned long> stackingFromBottom() {
    if (windowManagerRunning())
        return cardinals("_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    Connection c;
    QList<unsigned long> windows;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (c.display && XQueryTree(c.display, DefaultRootWindow(c.display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i)
            windows.append(children[i]);
        if (children)
            XFree(children);
    }
    return windows;
}

// The window's title as the X server holds it (WM_NAME); empty when it has none.
inline QString windowName(unsigned long window) {
    Connection c;
    QString name;
    XTextProperty text{};
    if (c.display && XGetWMName(c.display, Window(window), &text) && text.value) {
        name = QString::fromLocal8Bit(reinterpret_cast<const char*>(text.value), int(text.nitems));
        XFree(text.value);
    }
    return name;
}

// The part of the screen the window manager leaves to windows (without its task bar).
inline QRect workArea() {
    const QList<unsigned long> area = cardinals("_NET_WORKAREA", XA_CARDINAL);
    return area.size() >= 4 ? QRect(int(area[0]), int(area[1]), int(area[2]), int(area[3])) : QRect();
}

// Where the X server has `window` now: its inside, in screen coordinates; null when it is unknown or
// not viewable.
inline QRect windowGeometry(unsigned long window) {
    Connection c;
    if (!c.display)
        return {};
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(c.display, Window(window), &attributes) || attributes.map_state != IsViewable)
        return {};
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(c.display, Window(window), DefaultRootWindow(c.display), 0, 0, &x, &y, &child);
    return QRect(x, y, attributes.width, attributes.height);
}

// Asks for `window` to be closed as its title bar's close button does: through the window manager, or
// without one with the message a window manager sends.
inline bool askToClose(unsigned long window) {
    const bool throughWindowManager = windowManagerRunning();
    Connection c;
    if (!c.display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.format = 32;
    Status sent = 0;
    if (throughWindowManager) {
        event.xclient.message_type = XInternAtom(c.display, "_NET_CLOSE_WINDOW", False);
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2; // a person's action
        sent = XSendEvent(c.display, DefaultRootWindow(c.display), False,
                          SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        event.xclient.message_type = XInternAtom(c.display, "WM_PROTOCOLS", False);
        event.xclient.data.l[0] = long(XInternAtom(c.display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(c.display, Window(window), False, NoEventMask, &event);
    }
    XSync(c.display, False);
    return sent != 0;
}

// Asks the window manager to maximise `window` as its title bar's maximise button does (both
// directions), the way a pager or task bar asks for it.
inline bool askToMaximize(unsigned long window) {
    Connection c;
    if (!c.display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.format = 32;
    event.xclient.message_type = XInternAtom(c.display, "_NET_WM_STATE", False);
    event.xclient.data.l[0] = 1; // add
    event.xclient.data.l[1] = long(XInternAtom(c.display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    event.xclient.data.l[2] = long(XInternAtom(c.display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    event.xclient.data.l[3] = 2; // a person's action
    const Status sent = XSendEvent(c.display, DefaultRootWindow(c.display), False,
                                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(c.display, False);
    return sent != 0;
}

// Pings `window` as a window manager does (_NET_WM_PING), one ping at a time from a thread and a
// connection of its own, and notes how long each answer takes: how long the window's owner left the
// window system waiting.
class Pinger {
public:
    static constexpr int IntervalMs = 50;

    explicit Pinger(unsigned long window)
        : m_thread([this, window] { run(window); }) {}
    ~Pinger() {
        m_stop = true;
        m_thread.join();
    }
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;

    // The longest a ping has waited for its answer, the one still on its way included.
    qint64 longestMs() const {
        const qint64 sent = m_sentAtMs;
        return std::max<qint64>(m_longestMs, sent < 0 ? 0 : nowMs() - sent);
    }
    int answered() const { return m_answered; }

private:
    static qint64 nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void run(unsigned long window) {
        Connection c;
        if (!c.display)
            return;
        const Window root = DefaultRootWindow(c.display);
        // The owner answers to the root window, where a window manager listens.
        XSelectInput(c.display, root, StructureNotifyMask | SubstructureNotifyMask);
        const Atom protocols = XInternAtom(c.display, "WM_PROTOCOLS", False);
        const Atom ping = XInternAtom(c.display, "_NET_WM_PING", False);
        long serial = 0;
        while (!m_stop) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = Window(window);
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = long(ping);
            event.xclient.data.l[1] = ++serial; // stands for the time stamp, which comes back
            event.xclient.data.l[2] = long(window);
            XSendEvent(c.display, Window(window), False, NoEventMask, &event);
            XFlush(c.display);
            const qint64 sent = nowMs();
            m_sentAtMs = sent;
            bool answered = false;
            while (!answered && !m_stop) {
                while (!answered && XPending(c.display)) {
                    XEvent reply{};
                    XNextEvent(c.display, &reply);
                    answered = reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                               Atom(reply.xclient.data.l[0]) == ping && reply.xclient.data.l[1] == serial;
                }
                if (!answered) {
                    pollfd fd{ConnectionNumber(c.display), POLLIN, 0};
                    ::poll(&fd, 1, 10);
                }
            }
            m_sentAtMs = -1;
            if (!answered)
                break;
            m_longestMs = std::max<qint64>(m_longestMs, nowMs() - sent);
            ++m_answered;
            std::this_thread::sleep_for(std::chrono::milliseconds(IntervalMs));
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_longestMs{0};
    std::atomic<qint64> m_sentAtMs{-1};
    std::atomic<int> m_answered{0};
    std::thread m_thread; // last: starts once the rest is there
};

} // namespace X11Probe

// icewm with its default settings (task bar included) on the display of $DISPLAY, stopped when the
// object goes.
class IceWm {
public:
    IceWm() = default;
    IceWm(const IceWm&) = delete;
    IceWm& operator=(const IceWm&) = delete;
    ~IceWm() { stop(); }

    // Empty once the window manager manages the screen, otherwise why it does not.
    QString start() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("icewm"));
        if (program.isEmpty())
            return QStringLiteral("icewm is not installed; the set-up installs it");
        if (!config.isValid())
            return QStringLiteral("no folder for the window manager's settings");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ICEWM_PRIVCFG"), config.path());
        process.setProcessEnvironment(env);
        process.setProgram(program);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForStarted(10000))
            return QStringLiteral("icewm did not start: %1").arg(process.errorString());
        // It manages the screen once it has said so and has worked out the work area beside its task bar.
        if (!QTest::qWaitFor(
                [] { return X11Probe::windowManagerRunning() && X11Probe::workArea().isValid(); }, 20000))
            return QStringLiteral("icewm does not manage the screen");
        return {};
    }

    void stop() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }

private:
    QProcess process;
    QTemporaryDir config;
};
