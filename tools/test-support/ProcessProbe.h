#pragma once

// What tests and benchmarks that run the viewer as a program read about it from outside: the time on the
// clock every process shares, its memory, and its launches of the desktop's URL opener.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace ProcessProbe {

// Milliseconds on the system's monotonic clock, which every process on the machine shares.
inline qint64 monotonicMs() {
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

// The resident memory of process `pid` in kB; 0 once it has gone.
inline long residentKb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

// The desktop's URL opener as the toolkit looks for it on the path (xdg-open), standing in for the
// browser: it only counts the addresses it is given.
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
    int launches() const {
        QFile file(launchesFile());
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    }
    void forget() const { QFile::remove(launchesFile()); }

private:
    QString launchesFile() const { return m_dir.filePath(QStringLiteral("launches")); }

    QTemporaryDir m_dir;
    bool m_valid = false;
};

} // namespace ProcessProbe
