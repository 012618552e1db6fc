#pragma once

// A display server that begins the handshake and then stops at a chosen step, keeping the connection
// open: for clients that must not wait on such a server for ever. It answers the client's first bytes
// (its Identity) with the server's steps up to the chosen one, written byte by byte so that it can stop
// inside a frame. With a trickle it then sends, at that interval, a control message every client ignores.
//
//     DisplaySim::StallPeer peer(DisplaySim::Transport::Tcp, DisplaySim::StallStep::Capabilities);
//     peer.setTrickleMs(500);
//     peer.listen();                                     // 127.0.0.1, free port; peer.url() to connect

#include "SimServer.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QTcpServer;
class QTcpSocket;

namespace DisplaySim {

enum class StallStep {
    Open,         // nothing once the socket is open (a WebSocket upgrade is answered)
    Identity,     // Identity, then nothing
    Capabilities, // Identity and Capabilities
    HalfSettings, // Identity, Capabilities and the first half of a Settings frame
};

class StallPeer : public QObject {
    Q_OBJECT
public:
    // WebSocket or Tcp.
    StallPeer(Transport transport, StallStep step, QObject* parent = nullptr);
    ~StallPeer() override;

    // From the simulator's command line: the step ("open", "identity", "capabilities", "half-settings")
    // and the trickle in milliseconds ("0": none; not inside half a frame). Null, with `error` set, when
    // either is wrong.
    static std::unique_ptr<StallPeer> fromOptions(Transport transport, const QString& step,
                                                  const QString& trickleMs, QString& error);

    void setTrickleMs(int ms) { m_trickleMs = ms; }

    bool listen(quint16 port = 0); // on 127.0.0.1
    QUrl url() const;
    QString errorString() const;
    int connections() const { return m_connections; }
    // Ignored messages sent, over every connection.
    int trickled() const { return m_trickled; }

signals:
    void clientGone();

private:
    void onNewConnection();
    void opened(QTcpSocket* socket);
    void answer(QTcpSocket* socket);
    // The message as the transport frames it; `whole` false keeps only the first half of its bytes.
    QByteArray framed(const QByteArray& message, bool whole = true) const;

    Transport m_transport;
    StallStep m_step;
    int m_trickleMs = 0;
    QTcpServer* m_server;
    int m_connections = 0;
    int m_trickled = 0;
};

} // namespace DisplaySim
