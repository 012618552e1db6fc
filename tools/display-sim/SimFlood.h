#pragma once

// Sends to the client as fast as it reads, for a given time: keeps about Backlog bytes on the way and
// calls the sender for more whenever the socket has handed bytes on. For tests of a hostile server.
//
//     DisplaySim::Flooder flooder(server);
//     connect(&flooder, &DisplaySim::Flooder::done, ...);
//     flooder.start(1000, [&] { server.send(...); });

#include "SimServer.h"

#include <QElapsedTimer>
#include <QObject>

#include <functional>

class QTimer;

namespace DisplaySim {

class Flooder : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 Backlog = 64 * 1024;

    explicit Flooder(Server& server, QObject* parent = nullptr);

    // `sendOne` sends one message each call. The flood ends after `durationMs`, or when the client goes.
    void start(int durationMs, std::function<void()> sendOne);
    bool running() const { return m_running; }
    // Messages sent by the last flood.
    int sent() const { return m_sent; }

signals:
    void done();

private:
    void some();
    void finish();

    Server& m_server;
    std::function<void()> m_sendOne;
    bool m_running = false;
    bool m_sending = false;
    int m_sent = 0;
    int m_durationMs = 0;
    QElapsedTimer m_clock;
    QTimer* m_timer = nullptr;
};

} // namespace DisplaySim
