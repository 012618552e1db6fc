#pragma once

// What tests and benchmarks that run a program read about it from outside: the time on the clock every
// process shares, its memory, the lines it prints, and its launches of the desktop's URL opener.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace ProcessProbe {

// Milliseconds on the system's monotonic clock, which every process on the machine shares.
inline qint64 monotonicMs() {
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

// A figure of the process's /proc status ("VmHWM", "VmRSS", ...), in kB; 0 once it has gone.
inline long statusKb(qint64 pid, const QByteArray& key) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLong();
    return 0;
}

// The most memory the process has held so far (its VmHWM), in kB; 0 once it has gone. It only grows, so
// the last reading before the process ends is its peak.
inline long peakMemoryKb(qint64 pid) {
    return statusKb(pid, "VmHWM");
}

// The memory this process holds now (its VmRSS), in kB.
inline long ownResidentKb() {
    return statusKb(QCoreApplication::applicationPid(), "VmRSS");
}

// The lines a process prints on its standard output, kept as they come, for waiting on the one that
// starts with a prefix.
class OutputLines {
public:
    explicit OutputLines(QProcess& process)
        : m_process(process) {}

    // The first line read before or still to come that starts with `prefix`, taken from those kept;
    // empty when none comes within the time or the process ends first. `meanwhile` runs between reads.
    // With `runEvents` false the calling thread's event loop does not run while it waits.
    QByteArray take(const QByteArray& prefix, int timeoutMs, const std::function<void()>& meanwhile = {},
                    bool runEvents = true) {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            readAvailable();
            for (int i = 0; i < m_lines.size(); ++i)
                if (m_lines.at(i).startsWith(prefix))
                    return m_lines.takeAt(i);
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return {};
            if (meanwhile)
                meanwhile();
            if (runEvents)
                QTest::qWait(5);
            else
                m_process.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 5)));
        }
    }

    // The lines read so far and not taken, in order.
    const QList<QByteArray>& lines() {
        readAvailable();
        return m_lines;
    }

private:
    void readAvailable() {
        while (m_process.canReadLine())
            m_lines << m_process.readLine().trimmed();
    }

    QProcess& m_process;
    QList<QByteArray> m_lines;
};

// The desktop's URL opener as the toolkit looks for it on the path (xdg-open), standing in for the
// browser: it only notes the addresses it is given.
class UrlOpenerStandIn {
public:
    UrlOpenerStandIn() {
        QFile opener(m_dir.filePath(QStringLiteral("xdg-open")));
        m_valid = m_dir.isValid() && opener.open(QIODevice::WriteOnly) &&
                  opener.write("#!/bin/sh\necho \"$1\" >> \"$VELNOR_TEST_LAUNCHES\"\n") > 0;
        opener.close();
        m_valid = m_valid && opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    bool isValid() const { return m_valid; }

    // Puts the stand-in first on the path of `env`.
    void install(QProcessEnvironment& env) const {
        env.insert(QStringLiteral("PATH"), m_dir.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("VELNOR_TEST_LAUNCHES"), launchesFile());
    }
    int launches() const { return int(addresses().size()); }
    // The addresses it was given, in the order it was started.
    QList<QByteArray> addresses() const {
        QFile file(launchesFile());
        QList<QByteArray> lines = file.open(QIODevice::ReadOnly) ? file.readAll().split('\n') : QList<QByteArray>{};
        lines.removeAll(QByteArray()); // after the last line
        return lines;
    }
    void forget() const { QFile::remove(launchesFile()); }

private:
    QString launchesFile() const { return m_dir.filePath(QStringLiteral("launches")); }

    QTemporaryDir m_dir;
    bool m_valid = false;
};

} // namespace ProcessProbe
