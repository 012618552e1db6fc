#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>

#include <functional>

// The windows of a real program on a private X server, found and keyed with xdotool as a user would
// with the keyboard and the mouse. Every wait is bounded in real time, with bounds that hold on a busy
// machine (where xdotool itself may take seconds to start); waits run the event loop, so that peers in
// the test's own process go on answering.
class ProgramWindows {
public:
    // How long a real program may take to show a window, or to act on a key, at load 30; beyond it the
    // program hangs.
    static constexpr int ShowMs = 60000;

    explicit ProgramWindows(const QString& display)
        : m_display(display) {}

    static QString xdotool() { return QStandardPaths::findExecutable(QStringLiteral("xdotool")); }

    // The visible windows that match every criterion (xdotool search criteria) now, oldest first. `ok`
    // turns false when xdotool did not answer, which is not the same as no window.
    QList<QByteArray> shown(const QStringList& criteria, bool* ok = nullptr) const {
        QProcess search;
        const bool answered =
            run(search, QStringList{QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--all")} +
                            criteria);
        // xdotool exits with 1 when nothing matches.
        if (ok)
            *ok = answered && search.exitStatus() == QProcess::NormalExit && search.exitCode() <= 1;
        QList<QByteArray> windows = search.readAllStandardOutput().split('\n');
        windows.removeAll(QByteArray());
        return windows;
    }

    // The visible windows that match every criterion, once there is one; empty when none shows within the
    // time or `program` (when given) ends first.
    QList<QByteArray> find(const QStringList& criteria, int timeoutMs = ShowMs,
                           const QProcess* program = nullptr) const {
        QList<QByteArray> windows;
        waitFor([&] { return !(windows = shown(criteria)).isEmpty() || ended(program); }, timeoutMs);
        return windows;
    }

    // The first visible window that matches every criterion and is not among `known`, once one shows;
    // empty when none does within the time.
    QByteArray findNew(const QStringList& criteria, const QList<QByteArray>& known, int timeoutMs = ShowMs,
                       const QProcess* program = nullptr) const {
        QByteArray found;
        waitFor(
            [&] {
                for (const QByteArray& window : shown(criteria))
                    if (!known.contains(window)) {
                        found = window;
                        return true;
                    }
                return ended(program);
            },
            timeoutMs);
        return found;
    }

    // True when xdotool lists the visible windows that match every criterion and `window` is not among
    // them.
    bool gone(const QByteArray& window, const QStringList& criteria) const {
        bool listed = false;
        const QList<QByteArray> windows = shown(criteria, &listed);
        return listed && !windows.contains(window);
    }

    // Gives the window the input focus and waits until the X server reports it there (xdotool's own
    // wait gives up silently), then presses the keys (xdotool names, such as "Return" or "ctrl+n").
    bool key(const QByteArray& window, const QStringList& keys) const {
        return focus(window) &&
               run(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50")} + keys);
    }

    // Gives the window the input focus, as key() does, and types the text.
    bool type(const QByteArray& window, const QString& text) const {
        return focus(window) &&
               run({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), text});
    }

    // Presses the keys in whatever window has the focus, as the window manager gave it.
    bool pressOnFocus(const QStringList& keys) const {
        return run(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50")} + keys);
    }

    // Clicks the left button at a point of the window.
    bool click(const QByteArray& window, const QPoint& point) const {
        return run({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"),
                    QString::fromLatin1(window), QString::number(point.x()), QString::number(point.y()),
                    QStringLiteral("click"), QStringLiteral("1")});
    }

    // Presses the keys in the window until `done` holds. A program may show a window before it acts on
    // keys there, and drops those; a press is repeated only after a pause that grows each time, so that a
    // press the busy program has still to read is seldom followed by another. False when `done` does not
    // hold within the time.
    bool keyUntil(const QByteArray& window, const QStringList& keys, const std::function<bool()>& done,
                  int timeoutMs = ShowMs) const {
        return actUntil([&] { return key(window, keys); }, done, timeoutMs);
    }

    // Clicks at a point of the window until `done` holds, as keyUntil() presses keys.
    bool clickUntil(const QByteArray& window, const QPoint& point, const std::function<bool()>& done,
                    int timeoutMs = ShowMs) const {
        return actUntil([&] { return click(window, point); }, done, timeoutMs);
    }

    // Presses Return in the newest window of the process that shows, until the process ends; a window
    // that went meanwhile may make room for another.
    bool returnUntilEnd(QProcess& program, int timeoutMs = ShowMs) const {
        const QString pid = QString::number(program.processId());
        return actUntil(
            [&] {
                const QList<QByteArray> windows = shown({QStringLiteral("--pid"), pid});
                if (!windows.isEmpty())
                    key(windows.last(), {QStringLiteral("Return")});
                return true;
            },
            [&program] { return program.state() == QProcess::NotRunning; }, timeoutMs);
    }

    // Waits until `condition` holds, asking it a few times a second; false when it does not within the
    // time.
    static bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(int(qMin<qint64>(250, deadline.remainingTime())));
        }
        return true;
    }

private:
    // How long one xdotool run may take on a busy machine before it counts as failed.
    static constexpr int RunMs = 30000;

    static bool ended(const QProcess* program) { return program && program->state() == QProcess::NotRunning; }

    // False at once when the window is gone (or not viewable): the X server refuses it the focus.
    bool focus(const QByteArray& window) const {
        bool refused = false;
        return waitFor(
                   [&] {
                       QProcess process;
                       if (!run(process, {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                          QString::fromLatin1(window), QStringLiteral("getwindowfocus")}))
                           return false;
                       refused = process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0;
                       return refused || process.readAllStandardOutput().trimmed() == window;
                   },
                   ShowMs) &&
               !refused;
    }

    bool actUntil(const std::function<bool()>& act, const std::function<bool()>& done, int timeoutMs) const {
        const QDeadlineTimer deadline(timeoutMs);
        for (int pause = 1000; !done(); pause = qMin(2 * pause, 8000)) {
            if (deadline.hasExpired() || !act())
                break;
            if (waitFor(done, int(qMin<qint64>(pause, deadline.remainingTime()))))
                return true;
        }
        // An act that failed may still have done its part, as when the window went on the first press.
        return waitFor(done, int(qMax<qint64>(0, deadline.remainingTime())));
    }

    bool run(const QStringList& arguments) const {
        QProcess process;
        return run(process, arguments) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    // Runs xdotool on the display; false when it did not end within RunMs.
    bool run(QProcess& process, const QStringList& arguments) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        process.setProcessEnvironment(env);
        process.start(xdotool(), arguments);
        if (QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, RunMs))
            return true;
        process.kill();
        process.waitForFinished(5000);
        return false;
    }

    QString m_display;
};
