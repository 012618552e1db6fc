#include "SimFlood.h"

#include <QTimer>

#include <utility>

namespace DisplaySim {

Flooder::Flooder(Server& server, QObject* parent)
    : QObject(parent)
    , m_server(server)
    , m_timer(new QTimer(this)) {
    connect(&server, &Server::bytesWritten, this, [this] {
        if (m_running)
            some();
    });
    connect(&server, &Server::clientDisconnected, this, [this] {
        if (m_running)
            finish();
    });
    // Also when the socket has nothing to report: the client may read before the first write returns.
    m_timer->setInterval(5);
    connect(m_timer, &QTimer::timeout, this, &Flooder::some);
}

void Flooder::start(int durationMs, std::function<void()> sendOne) {
    m_sendOne = std::move(sendOne);
    m_sent = 0;
    m_durationMs = durationMs;
    m_running = true;
    m_clock.start();
    m_timer->start();
    some();
}

void Flooder::some() {
    // A send may report written bytes at once; the loop under way goes on by itself.
    if (!m_running || m_sending)
        return;
    m_sending = true;
    while (m_server.hasClient() && m_server.bytesToWrite() < Backlog && m_clock.elapsed() < m_durationMs) {
        ++m_sent;
        m_sendOne();
    }
    m_sending = false;
    if (!m_server.hasClient() || m_clock.elapsed() >= m_durationMs)
        finish();
}

void Flooder::finish() {
    m_running = false;
    m_timer->stop();
    emit done();
}

} // namespace DisplaySim
