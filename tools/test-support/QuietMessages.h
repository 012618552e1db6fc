#pragma once

#include <QtGlobal>

// Keeps Qt's log messages out of the test's output while it lives, for tests that provoke failures
// the code logs by design.
class QuietMessages {
public:
    QuietMessages()
        : m_previous(qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {})) {}
    ~QuietMessages() { qInstallMessageHandler(m_previous); }
    QuietMessages(const QuietMessages&) = delete;
    QuietMessages& operator=(const QuietMessages&) = delete;

private:
    QtMessageHandler m_previous;
};
