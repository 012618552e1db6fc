#pragma once

// What the system tells about another process, for tests and benchmarks that run a program.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTest>

#include <functional>

namespace ProcessProbe {

// The most memory the process has held so far (its VmHWM), in kB; 0 once it has gone.
inline long peakMemoryKb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// Milliseconds on the system's monotonic clock, which every process on the machine shares.
inline qint64 monotonicMs() {
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

// The next line of the process's output that starts with `prefix` (lines before it are passed over);
// empty when none comes within the time. `meanwhile` runs between reads. With `eventLoop` false the
// calling thread's event loop does not run while it waits.
inline QByteArray awaitLine(QProcess& process, const QByteArray& prefix, int timeoutMs,
                            const std::function<void()>& meanwhile = {}, bool eventLoop = true) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith(prefix))
                return line;
        }
        if (meanwhile)
            meanwhile();
        if (eventLoop)
            QTest::qWait(5);
        else
            process.waitForReadyRead(5);
    }
    return {};
}

} // namespace ProcessProbe
