/*
 * Serves a display handshake over loopback TCP that stops at a chosen step and then keeps the
 * connection open. For WebSocket it first reads the HTTP upgrade request up to its blank line and
 * answers it. After that it treats the socket as a raw stream and frames each message itself with
 * framed(). The Open step gets its answer as soon as the socket opens. Every other step waits for
 * the client's first bytes and answers once, in a single write. After the answer, an optional
 * per-socket timer sends an empty message at the trickle interval.
 */
#include "SimStall.h"

#include "SimRawPeer.h"
#include "SimWire.h"

#include <QHostAddress>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace DisplaySim {

namespace {

// A control message id that clients ignore in every state.
constexpr quint8 kIgnoredMessage = 8;

// A server's WebSocket frame header (binary, unmasked) for a payload of that length. A frame that is not
// final leaves its message open: the client waits for the rest.
QByteArray webSocketHeader(quint64 length, bool final) {
    // 0x82 is FIN plus the binary opcode; 0x02 is binary without FIN, so the message stays open.
    QByteArray header(1, char(final ? 0x82 : 0x02));
    if (length < 126) {
        header.append(char(length));
    } else if (length < 65536) {
        // 126 means a 16-bit big-endian length follows; for example, 300 gives 0x82, 126, 0x01,
        // 0x2C.
        header.append(char(126));
        header.append(char(length >> 8)).append(char(length & 0xff));
    } else {
        // 127 means a 64-bit big-endian length follows, with the most significant byte first.
        header.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            header.append(char((length >> shift) & 0xff));
    }
    return header;
}

} // namespace

StallPeer::StallPeer(Transport transport, StallStep step, QObject* parent)
    : QObject(parent)
    , m_transport(transport)
    , m_step(step)
    , m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, &StallPeer::onNewConnection);
}

StallPeer::~StallPeer() = default;

std::unique_ptr<StallPeer> StallPeer::fromOptions(Transport transport, const QString& step,
                                                  const QString& trickleMs, QString& error) {
    static const QMap<QString, StallStep> steps{{QStringLiteral("open"), StallStep::Open},
                                                {QStringLiteral("identity"), StallStep::Identity},
                                                {QStringLiteral("capabilities"), StallStep::Capabilities},
                                                {QStringLiteral("half-settings"), StallStep::HalfSettings}};
    if (!steps.contains(step)) {
        error = QStringLiteral("unknown handshake step \"%1\"").arg(step);
        return nullptr;
    }
    if (transport == Transport::SecureWebSocket) {
        error = QStringLiteral("a stalled handshake is served over ws or tcp");
        return nullptr;
    }
    bool ok = false;
    const int trickle = trickleMs.toInt(&ok);
    if (!ok || trickle < 0) {
        error = QStringLiteral("bad trickle \"%1\"").arg(trickleMs);
        return nullptr;
    }
    // Trickled messages would land inside the half-sent Settings frame and be read as its missing
    // bytes, so the two options are refused together.
    if (trickle > 0 && steps.value(step) == StallStep::HalfSettings) {
        error = QStringLiteral("nothing trickles inside half a frame");
        return nullptr;
    }
    auto peer = std::make_unique<StallPeer>(transport, steps.value(step));
    peer->setTrickleMs(trickle);
    return peer;
}

bool StallPeer::listen(quint16 port) {
    return m_server->listen(QHostAddress::LocalHost, port);
}

QUrl StallPeer::url() const {
    if (m_transport == Transport::Tcp)
        return QUrl(QStringLiteral("velnor://127.0.0.1:%1").arg(m_server->serverPort()));
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/client/protocol").arg(m_server->serverPort()));
}

QString StallPeer::errorString() const {
    return m_server->errorString();
}

// Over TCP the prefix is the LEB128 length; over WebSocket it is a single unmasked binary frame.
QByteArray StallPeer::framed(const QByteArray& message, bool whole) const {
    if (whole) {
        if (m_transport == Transport::Tcp)
            return encodeLeb128(quint32(message.size())) + message;
        return webSocketHeader(quint64(message.size()), true) + message;
    }
    // Half a message: over TCP the length promises the rest; over WebSocket the first of its fragments
    // (whole frames: a client may well bound the wait for the rest of a frame, not that of a message).
    const QByteArray half = message.left(message.size() / 2);
    if (m_transport == Transport::Tcp)
        return encodeLeb128(quint32(message.size())) + half;
    return webSocketHeader(quint64(half.size()), false) + half;
}

void StallPeer::onNewConnection() {
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Counts every accepted socket, including WebSocket upgrades that are never completed.
        ++m_connections;
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            socket->deleteLater();
            emit clientGone();
        });
        if (m_transport == Transport::Tcp) {
            opened(socket);
            continue;
        }
        // The upgrade request first, answered as any WebSocket server would.
        auto request = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, request] {
            request->append(socket->readAll());
            const int end = request->indexOf("\r\n\r\n");
            if (end < 0) {
                // Without a blank line yet, a request that grows past RawPeer::MaxRequest is
                // dropped rather than buffered without bound.
                if (request->size() > RawPeer::MaxRequest)
                    socket->abort();
                return;
            }
            // The upgrade reader is detached before opened() attaches its own, so each later byte
            // goes to one handler only.
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            socket->write(RawPeer::upgradeAnswer(request->left(end)));
            opened(socket);
        });
    }
}

void StallPeer::opened(QTcpSocket* socket) {
    if (m_step == StallStep::Open) {
        answer(socket);
        return;
    }
    // The client speaks first; whatever it sends later is read and dropped.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        socket->readAll();
        // The property on the socket keeps the answer to one per connection, even though every
        // later read still runs this handler.
        if (!socket->property("answered").toBool()) {
            socket->setProperty("answered", true);
            answer(socket);
        }
    });
}

void StallPeer::answer(QTcpSocket* socket) {
    QByteArray out;
    // Open sends no messages, so only the trickle timer, if set, writes anything on that socket.
    if (m_step != StallStep::Open)
        out += framed(FrameWriter(0, Msg::Identity).u8(1).string(QStringLiteral("DisplaySim")).bytes());
    if (m_step == StallStep::Capabilities || m_step == StallStep::HalfSettings) {
        FrameWriter capabilities(0, Msg::Capabilities);
        for (const QByteArray& entry :
             {Entry::rfx7(), Entry::jpeg(), Entry::codecList({2, 3, 4, 7}), Entry::password()})
            capabilities.blob(entry);
        out += framed(capabilities.bytes());
    }
    if (m_step == StallStep::HalfSettings)
        out += framed(FrameWriter(0, Msg::Settings).blob(Entry::geometry(1024, 768)).bytes(), false);
    socket->write(out);
    socket->flush();
    if (m_trickleMs <= 0)
        return;
    // The timer belongs to the socket, so it is destroyed with it after deleteLater and never
    // writes to a closed connection.
    auto* trickle = new QTimer(socket);
    connect(trickle, &QTimer::timeout, this, [this, socket] {
        socket->write(framed(FrameWriter(0, kIgnoredMessage).bytes()));
        socket->flush();
        ++m_trickled;
    });
    trickle->start(m_trickleMs);
}

} // namespace DisplaySim
