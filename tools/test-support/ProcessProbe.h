#pragma once

// What the system tells about another process, for tests and benchmarks that run a program.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>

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

} // namespace ProcessProbe
