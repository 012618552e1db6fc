#pragma once

// The display-server simulator as a program of its own, for tests that hold up the GUI thread: it goes on
// sending while this process does not run its event loop. Started with "--once --open-channels" and the
// given arguments; see the program's --help for its floods and the lines it prints.

#include "ProcessProbe.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QUrl>

class SimProgram {
public:
    explicit SimProgram(const QStringList& arguments) {
        m_process.start(QStringLiteral(DISPLAY_SIM_PROGRAM),
                        QStringList{QStringLiteral("--once"), QStringLiteral("--open-channels")} + arguments);
        if (m_process.waitForStarted(10000) && m_process.waitForReadyRead(10000))
            m_url = QUrl(QString::fromUtf8(m_process.readLine().trimmed()));
    }
    ~SimProgram() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    SimProgram(const SimProgram&) = delete;
    SimProgram& operator=(const SimProgram&) = delete;

    // Empty when the program did not start.
    QUrl url() const { return m_url; }

    void command(const QByteArray& line) {
        m_process.write(line + '\n');
        m_process.waitForBytesWritten(10000);
    }

    // The first line starting with `prefix`, read before or still to come, with the event loop running;
    // empty when none comes in time.
    QString awaitLine(const QString& prefix, int timeoutMs) {
        return QString::fromUtf8(m_lines.take(prefix.toUtf8(), timeoutMs));
    }
    // The same without ever returning to the event loop: this thread stays busy all the while.
    QString awaitLineHoldingEvents(const QString& prefix, int timeoutMs) {
        return QString::fromUtf8(m_lines.take(prefix.toUtf8(), timeoutMs, {}, false));
    }
    // Without the event loop.
    bool waitForFinished(int timeoutMs) { return m_process.waitForFinished(timeoutMs); }

private:
    QProcess m_process;
    ProcessProbe::OutputLines m_lines{m_process};
    QUrl m_url;
};
