/*
 * Serves a loopback TCP port that plays a scripted WebSocket server. A connection is closed at
 * once when there are no bytes and no upgrade to send. Otherwise its request headers are collected
 * until the blank line, and it then gets the optional 101 answer followed by the configured bytes,
 * in one write. The setters must be called before clients connect, since every connection reads
 * them. A partial request is kept in a dynamic property on its own socket, so the peer keeps no
 * table of connections.
 */
#include "SimRawPeer.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace DisplaySim {

RawPeer::RawPeer(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, &RawPeer::onNewConnection);
}

RawPeer::~RawPeer() = default;

bool RawPeer::listen() {
    // Port 0 lets the system pick a free port, and url() reads it back, so url() only means
    // something after listen() succeeds.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

QUrl RawPeer::url() const {
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/client/protocol").arg(m_server->serverPort()));
}

QByteArray RawPeer::acceptKey(const QByteArray& key) {
    // The key gets the handshake's fixed suffix, is hashed with SHA-1 and is base64 encoded, as
    // the WebSocket upgrade requires.
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

QByteArray RawPeer::upgradeAnswer(const QByteArray& request) {
    QByteArray key;
    // Header names are matched case-insensitively. Splitting on '\n' leaves the '\r', which
    // trimmed() drops. If several key lines appear, the last one wins.
    for (const QByteArray& line : request.split('\n')) {
        if (line.toLower().startsWith("sec-websocket-key:"))
            key = line.mid(line.indexOf(':') + 1).trimmed();
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           acceptKey(key) + "\r\n\r\n";
}

void RawPeer::onNewConnection() {
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // The count goes up before any check, so connections that are refused at once are counted
        // too.
        ++m_connections;
        // The socket is its own receiver here, so disconnect(this) in onRequest leaves this
        // cleanup connected.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        if (m_bytes.isEmpty() && !m_acceptUpgrade) {
            socket->close();
            continue;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRequest(socket); });
    }
}

void RawPeer::onRequest(QTcpSocket* socket) {
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    // The request is whole only once the blank line ending the headers has arrived. Until then it
    // is stored on the socket, and one that grows past MaxRequest without that line is aborted.
    if (!request.contains("\r\n\r\n")) {
        if (request.size() > MaxRequest)
            socket->abort();
        else
            socket->setProperty("request", request);
        return;
    }
    socket->disconnect(this); // one answer per connection; later bytes are ignored
    QByteArray out;
    if (m_acceptUpgrade)
        out = upgradeAnswer(request);
    out += m_bytes;
    socket->write(out);
    if (m_closeAfterWrite)
        socket->disconnectFromHost();
}

} // namespace DisplaySim
