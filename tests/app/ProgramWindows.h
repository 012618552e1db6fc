#pragma once

#include <QByteArray>
#include <QPoint>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>

// The windows of a real program on a private X server, found and keyed with xdotool as a user
// would with the keyboard and the mouse.
class ProgramWindows {
public:
    explicit ProgramWindows(const QString& display)
        : m_display(display) {}

    static QString xdotool() { return QStandardPaths::findExecutable(QStringLiteral("xdotool")); }

    // The visible windows that match every criterion (xdotool search criteria), oldest first;
    // empty when none shows within the time.
    QList<QByteArray> find(const QStringList& criteria, int timeoutMs = 20000) const {
        QProcess search;
        search.setProcessEnvironment(environment());
        search.start(xdotool(), QStringList{QStringLiteral("search"), QStringLiteral("--sync"),
                                            QStringLiteral("--onlyvisible"), QStringLiteral("--all")} +
                                    criteria);
        if (!finished(search, timeoutMs)) {
            search.kill();
            search.waitForFinished(5000);
            return {};
        }
        return search.readAllStandardOutput().trimmed().split('\n');
    }

    // Focuses the window and presses the keys (xdotool names, such as "Return" or "ctrl+n").
    bool key(const QByteArray& window, const QStringList& keys) const {
        return run(QStringList{QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(window),
                               QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50")} +
                   keys);
    }

    // Presses the keys in whatever window has the focus, as the window manager gave it.
    bool pressOnFocus(const QStringList& keys) const {
        return run(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50")} +
                   keys);
    }

    // Clicks the left button at a point of the window.
    bool click(const QByteArray& window, const QPoint& point) const {
        return run({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"),
                    QString::fromLatin1(window), QString::number(point.x()), QString::number(point.y()),
                    QStringLiteral("click"), QStringLiteral("1")});
    }

    // Focuses the window and types the text.
    bool type(const QByteArray& window, const QString& text) const {
        return run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(window),
                    QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("50"), text});
    }

    // Presses Return in each window of the process that shows, until the process ends.
    bool returnUntilEnd(QProcess& program, int timeoutMs = 60000) const {
        for (int waited = 0; waited < timeoutMs; waited += 500) {
            if (program.waitForFinished(500))
                return true;
            const QList<QByteArray> windows =
                find({QStringLiteral("--pid"), QString::number(program.processId())}, 2000);
            if (!windows.isEmpty() && !windows.last().isEmpty())
                key(windows.last(), {QStringLiteral("Return")});
        }
        return program.state() == QProcess::NotRunning;
    }

private:
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        return env;
    }

    bool run(const QStringList& arguments) const {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(xdotool(), arguments);
        return finished(process, 20000) && process.exitCode() == 0;
    }

    // Waits with the event loop running, so that peers in the test's own process go on answering.
    static bool finished(QProcess& process, int timeoutMs) {
        return QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    }

    QString m_display;
};
