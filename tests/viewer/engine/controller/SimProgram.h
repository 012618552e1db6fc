#pragma once

// The display-server simulator as a program of its own, for tests that hold up the GUI thread: it goes on
// sending while this process does not run its event loop. Started with "--once --open-channels" and the
// given arguments; see the program's --help for its floods and the lines it prints.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QTest>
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
    QString awaitLine(const QString& prefix, int timeoutMs) { return await(prefix, timeoutMs, true); }
    // The same without ever returning to the event loop: this thread stays busy all the while.
    QString awaitLineHoldingEvents(const QString& prefix, int timeoutMs) {
        return await(prefix, timeoutMs, false);
    }

private:
    QString await(const QString& prefix, int timeoutMs, bool runEvents) {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine().trimmed());
            for (int i = 0; i < m_lines.size(); ++i)
                if (m_lines.at(i).startsWith(prefix))
                    return m_lines.takeAt(i);
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return {};
            if (runEvents)
                QTest::qWait(5);
            else
                m_process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 100)));
        }
    }

    QProcess m_process;
    QUrl m_url;
    QStringList m_lines;
};
