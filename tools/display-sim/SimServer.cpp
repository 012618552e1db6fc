/*
 * Simulates the display-protocol server on loopback for tests, over length-prefixed TCP, WebSocket
 * or secure WebSocket. Only one client is held at a time: a new connection aborts the current one,
 * and attachClient resets the per-session state. Incoming frames pass through handleFrame. Channel
 * 0 control messages are parsed into m_record, every frame is kept in m_pending for the await
 * methods, and with autoHandshake a reply is sent. Outgoing frames flow from send to enqueue, then
 * either write at once or wait for the pump timer, which applies the write delay and modes. The
 * read pace limits how much the socket takes from the system on each tick.
 */
#include "SimServer.h"

#include "TestCertificate.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

#include <poll.h>

namespace DisplaySim {

namespace {

// Frames longer than this on the TCP transport are treated as a broken client.
constexpr quint32 kMaxFrame = 64u * 1024 * 1024;

// Level of the Disconnect sent for a wrong password (the server's own choice).
constexpr quint8 kAuthenticationFailedLevel = 3;

// Shows at most the first 48 bytes as spaced hex. A 100-byte frame shows 48 bytes followed by "
// ... (100 bytes)".
QString hex(const QByteArray& bytes) {
    constexpr int kShown = 48;
    QString text = QString::fromLatin1(bytes.left(kShown).toHex(' '));
    if (bytes.size() > kShown)
        text += QStringLiteral(" ... (%1 bytes)").arg(bytes.size());
    return text;
}

} // namespace

Server::Server(ServerOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_pumpTimer(new QTimer(this)) {
    // Registration lets ClientFrame travel through queued signal connections.
    qRegisterMetaType<DisplaySim::ClientFrame>();
    connect(m_pumpTimer, &QTimer::timeout, this, &Server::pump);
    m_readTimer = new QTimer(this);
    // This tick drives paced reading; it runs only while a pace is set.
    m_readTimer->setInterval(ReadTickMs);
    connect(m_readTimer, &QTimer::timeout, this, &Server::readPaced);
}

Server::~Server() {
    stop();
}

bool Server::listen(quint16 port) {
    // Listening again first drops any client and both servers, so only one transport is ever
    // active.
    stop();
    if (m_options.transport == Transport::Tcp) {
        m_tcpServer = new QTcpServer(this);
        connect(m_tcpServer, &QTcpServer::newConnection, this, &Server::onNewTcp);
        // Only loopback is bound. Port 0 picks a free port, which port() reports.
        if (!m_tcpServer->listen(QHostAddress::LocalHost, port)) {
            m_error = m_tcpServer->errorString();
            return false;
        }
        return true;
    }
    const bool secure = m_options.transport == Transport::SecureWebSocket;
    m_wsServer =
        new QWebSocketServer(QStringLiteral("DisplaySim"),
                             secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (secure) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        const QSslCertificate cert(m_options.certificatePem, QSsl::Pem);
        // The key is tried as EC first and then as RSA, so either kind of PEM key works.
        QSslKey key(m_options.keyPem, QSsl::Ec, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(m_options.keyPem, QSsl::Rsa, QSsl::Pem);
        if (cert.isNull() || key.isNull()) {
            m_error = QStringLiteral("secure transport needs a PEM certificate and key");
            return false;
        }
        config.setLocalCertificate(cert);
        config.setPrivateKey(key);
        // Clients present no certificate, so none is asked for.
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_wsServer->setSslConfiguration(config);
    }
    connect(m_wsServer, &QWebSocketServer::newConnection, this, &Server::onNewWebSocket);
    if (!m_wsServer->listen(QHostAddress::LocalHost, port)) {
        m_error = m_wsServer->errorString();
        return false;
    }
    return true;
}

void Server::stop() {
    // Dropping the client first clears m_ws and m_tcp. A TCP client socket is a child of
    // m_tcpServer, so deleting the server first would leave m_tcp pointing at a deleted socket.
    abortClient();
    if (m_wsServer) {
        m_wsServer->close();
        delete m_wsServer;
        m_wsServer = nullptr;
    }
    if (m_tcpServer) {
        m_tcpServer->close();
        delete m_tcpServer;
        m_tcpServer = nullptr;
    }
}

quint16 Server::port() const {
    if (m_tcpServer)
        return m_tcpServer->serverPort();
    if (m_wsServer)
        return m_wsServer->serverPort();
    return 0;
}

QUrl Server::url() const {
    QUrl url;
    switch (m_options.transport) {
    case Transport::WebSocket:
        url.setScheme(QStringLiteral("ws"));
        break;
    case Transport::SecureWebSocket:
        url.setScheme(QStringLiteral("wss"));
        break;
    case Transport::Tcp:
        url.setScheme(QStringLiteral("velnor"));
        break;
    }
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    // The TCP transport has no path; WebSocket URLs carry the configured one.
    if (m_options.transport != Transport::Tcp)
        url.setPath(m_options.path);
    return url;
}

bool Server::hasClient() const {
    return m_ws || m_tcp;
}

void Server::note(const QString& text) {
    record({TranscriptEntry::Event, {}, text});
}

void Server::record(TranscriptEntry entry) {
    m_transcript.append(std::move(entry));
    // The transcript is a rolling window: once it passes historyLimit, each append drops the
    // oldest entry.
    if (m_transcript.size() > m_options.historyLimit)
        m_transcript.removeFirst();
}

QString Server::transcriptText() const {
    QStringList lines;
    for (const TranscriptEntry& e : m_transcript) {
        // Each entry becomes one line marked by its direction: "C>" from the client, "S>" to it,
        // "S> raw" for bytes sent without framing, and "--" for events.
        switch (e.kind) {
        case TranscriptEntry::FromClient:
            lines << QStringLiteral("C> ") + hex(e.bytes);
            break;
        case TranscriptEntry::ToClient:
            lines << QStringLiteral("S> ") + hex(e.bytes);
            break;
        case TranscriptEntry::RawToClient:
            lines << QStringLiteral("S> raw ") + hex(e.bytes);
            break;
        case TranscriptEntry::Event:
            lines << QStringLiteral("-- ") + e.note;
            break;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

void Server::onNewWebSocket() {
    while (QWebSocket* socket = m_wsServer->nextPendingConnection()) {
        // The new connection replaces the current one, so at most one client is attached.
        abortClient();
        const QNetworkRequest upgrade = socket->request();
        // The upgrade's path, query and token header are kept for each connection. attachClient
        // does not clear this list, so it spans clients.
        m_upgrades.append(UpgradeRequest{upgrade.url().path(), upgrade.url().query(),
                                         upgrade.hasRawHeader("X-VELNOR-TOKEN")
                                             ? upgrade.rawHeader("X-VELNOR-TOKEN")
                                             : QByteArray()});
        m_ws = socket;
        // Reparenting keeps the socket alive under the server; the disconnected handler below
        // deletes it later.
        socket->setParent(this);
        connect(socket, &QWebSocket::binaryMessageReceived, this, &Server::handleFrame);
        connect(socket, &QWebSocket::bytesWritten, this, &Server::bytesWritten);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this](const QString& text) { note(QStringLiteral("unexpected text message: ") + text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            // Once readPaced has detached this client itself, m_ws no longer matches, and only the
            // deletion runs.
            if (m_ws == socket)
                detachClient();
            socket->deleteLater();
        });
        attachClient();
    }
}

void Server::onNewTcp() {
    while (QTcpSocket* socket = m_tcpServer->nextPendingConnection()) {
        abortClient();
        m_tcp = socket;
        // Low delay turns off send coalescing in the system, so small frames and single bytes
        // leave at once.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &Server::onTcpReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &Server::bytesWritten);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_tcp == socket)
                detachClient();
            socket->deleteLater();
        });
        attachClient();
    }
}

void Server::attachClient() {
    // Every piece of per-session state is reset here, so nothing from an earlier client leaks into
    // the new record. m_clientCount counts every attach.
    ++m_clientCount;
    m_record = SessionRecord();
    m_pending.clear();
    m_readBuffer.clear();
    m_outQueue.clear();
    m_outOffset = 0;
    m_unacked.clear();
    m_networkDetectOpen = false;
    m_networkDetectAwaited.clear();
    m_unexpectedAcks = 0;
    m_openChannels.clear();
    note(QStringLiteral("client connected"));
    emit clientConnected();
}

void Server::detachClient() {
    if (QTcpSocket* raw = rawSocket())
        raw->blockSignals(false);
    m_readPace = Unpaced;
    m_readTimer->stop();
    m_ws = nullptr;
    m_tcp = nullptr;
    m_pumpTimer->stop();
    m_outQueue.clear();
    note(QStringLiteral("client gone"));
    emit clientDisconnected();
}

qint64 Server::bytesToWrite() const {
    if (m_ws)
        return m_ws->bytesToWrite();
    if (m_tcp)
        return m_tcp->bytesToWrite();
    return 0;
}

void Server::closeClient() {
    // This asks for an orderly close and lets the disconnected handler detach; abortClient
    // detaches at once.
    if (m_ws)
        m_ws->close(QWebSocketProtocol::CloseCodeNormal);
    else if (m_tcp)
        m_tcp->disconnectFromHost();
}

void Server::abortClient() {
    if (m_ws) {
        QWebSocket* socket = m_ws;
        // Disconnecting first keeps the socket's own disconnected handler from running
        // detachClient a second time.
        socket->disconnect(this);
        detachClient();
        socket->abort();
        socket->deleteLater();
    } else if (m_tcp) {
        QTcpSocket* socket = m_tcp;
        socket->disconnect(this);
        detachClient();
        socket->abort();
        socket->deleteLater();
    }
}

// Returns the TCP socket under the client. For TCP that is the client itself; for a WebSocket it
// is the wsServer child whose local and peer ports match the client's. It returns null when
// nothing matches.
QTcpSocket* Server::rawSocket() const {
    if (m_tcp)
        return m_tcp;
    if (!m_ws || !m_wsServer)
        return nullptr;
    // The server's WebSocket keeps the accepted socket under the listening server, not under itself.
    for (QTcpSocket* socket : m_wsServer->findChildren<QTcpSocket*>())
        if (socket->peerPort() == m_ws->peerPort() && socket->localPort() == m_ws->localPort())
            return socket;
    return nullptr;
}

void Server::setReadPace(int bytesPerTick) {
    QTcpSocket* raw = rawSocket();
    if (!raw)
        return;
    // Any negative pace selects Unpaced.
    m_readPace = bytesPerTick < 0 ? Unpaced : bytesPerTick;
    if (m_readPace == Unpaced) {
        m_readTimer->stop();
        // A read buffer size of 0 lifts the limit. Bytes already held are then handed on at once:
        // for TCP through onTcpReadyRead, for a WebSocket by emitting readyRead again.
        raw->setReadBufferSize(0);
        raw->blockSignals(false);
        if (m_tcp)
            onTcpReadyRead();
        else if (raw->bytesAvailable() > 0)
            emit raw->readyRead();
        return;
    }
    // The socket takes no more from the system than one tick's worth, so the rest waits in the client.
    raw->setReadBufferSize(qMax(1, m_readPace));
    // Under a WebSocket the socket's own signals feed the WebSocket's reading; held back, it reads only
    // when let, and the tick watches for the client's going in their place.
    if (m_ws)
        raw->blockSignals(true);
    m_readTimer->start();
}

void Server::readPaced() {
    QTcpSocket* raw = rawSocket();
    if (!raw)
        return;
    // A socket that reads nothing learns of the client's going from the system alone.
    pollfd polled{int(raw->socketDescriptor()), POLLRDHUP, 0};
    // POLLRDHUP reports the peer's shutdown even while unread data waits in the system buffer, and
    // a timeout of 0 keeps poll from blocking.
    const bool hungUp =
        polled.fd >= 0 && ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR));
    if (raw->state() != QAbstractSocket::ConnectedState || hungUp) {
        raw->blockSignals(false);
        // For a WebSocket the server only detaches and leaves the socket to its own disconnected
        // handler. A hung-up TCP socket is torn down here, in the same steps as abortClient.
        if (m_ws) {
            detachClient();
        } else if (hungUp) {
            QTcpSocket* socket = m_tcp;
            socket->disconnect(this);
            detachClient();
            socket->abort();
            socket->deleteLater();
        }
        return;
    }
    if (m_readPace <= 0)
        return;
    if (m_tcp) {
        // At most one pace's worth of bytes reaches the frame parser on each tick.
        m_readBuffer.append(m_tcp->read(m_readPace));
        takeTcpFrames();
        return;
    }
    // The WebSocket takes a message only once it is whole in the socket: a pace below a message's size
    // reads nothing.
    raw->blockSignals(false);
    if (raw->bytesAvailable() > 0)
        emit raw->readyRead();
    raw->blockSignals(true);
    // Room for one more tick's worth: the socket takes that much more from the system.
    raw->setReadBufferSize(raw->bytesAvailable() + m_readPace);
}

void Server::onTcpReadyRead() {
    // While a pace is set, readPaced does the reading, so this handler ignores the signal.
    if (!m_tcp || m_readPace != Unpaced)
        return;
    m_readBuffer.append(m_tcp->readAll());
    takeTcpFrames();
}

// Each TCP frame is a length prefix followed by that many bytes. A prefix result of 0 means more
// bytes are needed. A negative result, or a length over kMaxFrame, aborts the client. For example,
// a one-byte prefix of 5 followed by five bytes removes six bytes and yields one frame.
void Server::takeTcpFrames() {
    // m_tcp is checked again on each pass because a listener of a handled frame may drop the
    // client.
    while (m_tcp) {
        quint32 length = 0;
        const int prefix = readLengthPrefix(m_readBuffer, length);
        if (prefix == 0)
            return;
        if (prefix < 0 || length > kMaxFrame) {
            note(QStringLiteral("bad length prefix from client: ") + hex(m_readBuffer.left(4)));
            abortClient();
            return;
        }
        if (m_readBuffer.size() - prefix < static_cast<int>(length))
            return;
        const QByteArray frame = m_readBuffer.mid(prefix, static_cast<int>(length));
        m_readBuffer.remove(0, prefix + static_cast<int>(length));
        // Empty frames are consumed but not handled.
        if (!frame.isEmpty())
            handleFrame(frame);
    }
}

void Server::handleFrame(const QByteArray& bytes) {
    // Byte 0 is the channel and byte 1 the message id. A one-byte frame therefore has no id and is
    // only stored and emitted.
    ClientFrame frame;
    frame.bytes = bytes;
    if (!bytes.isEmpty())
        frame.channel = static_cast<quint8>(bytes[0]);
    if (bytes.size() > 1)
        frame.messageId = static_cast<quint8>(bytes[1]);
    record({TranscriptEntry::FromClient, bytes, {}});

    // Only channel 0 messages are parsed into m_record. A malformed one adds a note, and the frame
    // is still stored and emitted.
    if (frame.channel == 0 && frame.messageId) {
        FrameReader r = frame.fields();
        switch (*frame.messageId) {
        case Msg::Identity: {
            quint8 version;
            QByteArray identity;
            if (r.u8(version) && r.blob(identity)) {
                m_record.clientVersion = version;
                m_record.clientIdentity = QString::fromUtf8(identity);
            } else {
                note(QStringLiteral("malformed Identity from client"));
            }
            break;
        }
        case Msg::Capabilities:
            if (!r.blobList(m_record.clientCapabilities))
                note(QStringLiteral("malformed Capabilities from client"));
            break;
        case Msg::Security: {
            QByteArray name, password;
            if (r.blob(name) && r.blob(password)) {
                m_record.gotSecurity = true;
                m_record.displayName = QString::fromUtf8(name);
                m_record.password = password;
            } else {
                note(QStringLiteral("malformed Security from client"));
            }
            break;
        }
        case Msg::Settings: {
            QList<QByteArray> entries;
            if (r.blobList(entries))
                m_record.clientSettings.append(entries);
            else
                note(QStringLiteral("malformed Settings from client"));
            break;
        }
        case Msg::ChannelOpenRequest: {
            QByteArray name;
            if (r.blob(name)) {
                m_record.channelRequests.append(QString::fromUtf8(name));
                emit channelRequested(QString::fromUtf8(name));
            } else {
                note(QStringLiteral("malformed ChannelOpenRequest from client"));
            }
            break;
        }
        case Msg::SurfaceFrameAck: {
            quint16 id;
            if (r.u16(id)) {
                m_record.frameAcks.append(id); // small and counted by callers: not trimmed
                // An ack for an id that was not awaited, or a second ack for the same id, counts
                // as unexpected.
                if (!m_unacked.remove(id))
                    ++m_unexpectedAcks;
                emit ackReceived(id);
            } else {
                note(QStringLiteral("malformed SurfaceFrameAck from client"));
            }
            break;
        }
        case Msg::NetworkDetectResults: {
            NetworkDetectResult result;
            if (r.u64(result.value) && r.u64(result.elapsedMs) && r.u64(result.receivedBytes)) {
                m_record.networkDetectResults.append(result);
                // Each result must match a value sent by an End that followed a Begin. A matched
                // value is consumed, so a repeated result counts as out of sequence.
                if (!m_networkDetectAwaited.removeOne(result.value)) {
                    ++m_record.networkDetectOutOfSequence;
                    note(QStringLiteral("NetworkDetectResults answering no End after a Begin"));
                }
            } else
                note(QStringLiteral("malformed NetworkDetectResults from client"));
            break;
        }
        default:
            break;
        }
    }

    m_pending.append(frame);
    // m_pending is capped at historyLimit as well, dropping the oldest frame that no await has
    // taken.
    if (m_pending.size() > m_options.historyLimit)
        m_pending.removeFirst();
    if (m_options.autoHandshake)
        handshakeStep(frame);
    emit frameReceived(frame);
}

void Server::handshakeStep(const ClientFrame& frame) {
    if (frame.channel != 0 || !frame.messageId)
        return;
    // Whether the server's own capabilities include the password entry decides when the first
    // settings go out: straight after Capabilities, or only after Security.
    const bool asksPassword = std::any_of(m_options.capabilities.cbegin(), m_options.capabilities.cend(),
                                          [](const QByteArray& e) { return e == Entry::password(); });
    switch (*frame.messageId) {
    case Msg::Identity:
        sendIdentity();
        break;
    case Msg::Capabilities:
        sendCapabilities(m_options.capabilities);
        if (!asksPassword && m_options.autoFirstSettings)
            sendSettings(m_options.firstSettings);
        break;
    case Msg::Security:
        // A Security message that arrives after the main sequence has begun is ignored.
        if (m_record.mainSequence)
            break;
        // A wrong password ends the session with a Disconnect instead of settings. With no
        // expected password, any password is accepted.
        if (m_options.expectedPassword && m_record.password != *m_options.expectedPassword) {
            sendDisconnect(QStringLiteral("Authentication failed"), kAuthenticationFailedLevel);
            break;
        }
        if (m_options.autoFirstSettings)
            sendSettings(m_options.firstSettings);
        break;
    case Msg::ChannelOpenRequest:
        if (m_options.autoOpenChannels) {
            // The name is the latest request, appended in handleFrame just before. The lowest free
            // number is given, so with 1 and 2 open the next channel gets 3.
            const QString name = m_record.channelRequests.value(m_record.channelRequests.size() - 1);
            quint8 number = 1;
            while (m_openChannels.contains(number))
                ++number;
            m_openChannels.insert(number, name);
            sendChannelOpen(name, 1, number);
        }
        break;
    default:
        break;
    }
}

// Runs nested event loops until done() holds or the deadline passes. Each loop ends on the short
// timer or on one of the server's state signals, and then done() is checked again. When done() is
// already true it returns at once, even with a timeout of 0.
bool Server::waitFor(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        // The poll interval only bounds how late a change that emits nothing is noticed.
        timer.start(std::min<qint64>(deadline.remainingTime(), 50));
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &Server::frameReceived, &loop, &QEventLoop::quit);
        connect(this, &Server::clientConnected, &loop, &QEventLoop::quit);
        connect(this, &Server::clientDisconnected, &loop, &QEventLoop::quit);
        connect(this, &Server::mainSequenceEntered, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

bool Server::awaitClient(int timeoutMs) {
    return waitFor([this] { return hasClient(); }, timeoutMs);
}

bool Server::awaitMainSequence(int timeoutMs) {
    return waitFor([this] { return hasClient() && m_record.mainSequence; }, timeoutMs);
}

bool Server::awaitClientGone(int timeoutMs) {
    return waitFor([this] { return !hasClient(); }, timeoutMs);
}

std::optional<ClientFrame> Server::awaitFrame(quint8 channel, quint8 messageId, int timeoutMs) {
    return awaitFrame([=](const ClientFrame& f) { return f.channel == channel && f.messageId == messageId; },
                      timeoutMs);
}

// A matching frame is taken out of m_pending, so each frame answers only one await, and older
// frames are matched first. On timeout the result is empty.
std::optional<ClientFrame> Server::awaitFrame(const std::function<bool(const ClientFrame&)>& match,
                                              int timeoutMs) {
    std::optional<ClientFrame> found;
    waitFor(
        [&] {
            for (int i = 0; i < m_pending.size(); ++i) {
                if (match(m_pending[i])) {
                    found = m_pending.takeAt(i);
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool Server::awaitAck(quint16 frameId, int timeoutMs) {
    // frameAcks is not trimmed within a session, so an ack that arrived before the call still
    // counts.
    return waitFor([&] { return m_record.frameAcks.contains(frameId); }, timeoutMs);
}

bool Server::noFrame(quint8 channel, quint8 messageId, int waitMs) {
    // A frame that does match is consumed as a side effect.
    return !awaitFrame(channel, messageId, waitMs);
}

void Server::send(const QByteArray& frame) {
    // With no client, nothing is recorded or sent. On TCP each frame gets a LEB128 length prefix;
    // on a WebSocket a single binary message carries it.
    if (!hasClient())
        return;
    record({TranscriptEntry::ToClient, frame, {}});
    if (m_tcp)
        enqueue(encodeLeb128(static_cast<quint32>(frame.size())) + frame);
    else
        enqueue(frame);
}

void Server::sendRaw(const QByteArray& bytes) {
    if (!hasClient())
        return;
    // The bytes skip the length prefix, so on TCP they land in the stream exactly as given.
    record({TranscriptEntry::RawToClient, bytes, {}});
    enqueue(bytes);
}

void Server::enqueue(const QByteArray& chunk) {
    // A chunk may skip the queue only when there is no delay, the mode writes whole chunks and the
    // queue is empty, so the order of chunks is kept.
    const bool immediate = m_options.writeDelayMs == 0 && m_options.writeMode != WriteMode::ByteAtATime &&
                           m_options.writeMode != WriteMode::Coalesced;
    if (immediate && m_outQueue.isEmpty()) {
        writeNow(chunk);
        return;
    }
    m_outQueue.append(chunk);
    // The timer repeats every writeDelayMs until the queue drains.
    if (!m_pumpTimer->isActive())
        m_pumpTimer->start(m_options.writeDelayMs);
}

void Server::pump() {
    if (m_outQueue.isEmpty() || !hasClient()) {
        m_pumpTimer->stop();
        return;
    }
    // In ByteAtATime mode each tick sends one byte of the head chunk, with m_outOffset marking the
    // place, so a 3-byte chunk takes three ticks. Coalesced mode joins all queued chunks into one
    // write. Both modes apply to TCP only; a WebSocket sends one queued chunk per tick.
    if (m_tcp && m_options.writeMode == WriteMode::ByteAtATime) {
        QByteArray& head = m_outQueue.first();
        writeNow(head.mid(m_outOffset, 1));
        if (++m_outOffset >= head.size()) {
            m_outQueue.removeFirst();
            m_outOffset = 0;
        }
    } else if (m_tcp && m_options.writeMode == WriteMode::Coalesced) {
        QByteArray all;
        for (const QByteArray& chunk : qAsConst(m_outQueue))
            all += chunk;
        m_outQueue.clear();
        writeNow(all);
    } else {
        writeNow(m_outQueue.takeFirst());
    }
    if (m_outQueue.isEmpty())
        m_pumpTimer->stop();
}

void Server::writeNow(const QByteArray& chunk) {
    if (m_tcp) {
        // Flushing pushes the bytes out now rather than on return to the event loop, so the timing
        // of writes follows the pump.
        m_tcp->write(chunk);
        m_tcp->flush();
    } else if (m_ws) {
        m_ws->sendBinaryMessage(chunk);
        m_ws->flush();
    }
}

void Server::sendDisconnect(const QString& reason, std::optional<quint8> level) {
    FrameWriter w(0, Msg::Disconnect);
    w.string(reason);
    // The level byte is written only when one is given.
    if (level)
        w.u8(*level);
    send(w.bytes());
}

void Server::sendIdentity() {
    sendIdentity(m_options.protocolVersion, m_options.identity);
}

void Server::sendIdentity(quint8 version, const QString& identity) {
    send(FrameWriter(0, Msg::Identity).u8(version).string(identity).bytes());
}

void Server::sendCapabilities(const QList<QByteArray>& entries) {
    FrameWriter w(0, Msg::Capabilities);
    for (const QByteArray& e : entries)
        w.blob(e);
    send(w.bytes());
}

void Server::sendSettings(const QList<QByteArray>& entries) {
    FrameWriter w(0, Msg::Settings);
    for (const QByteArray& e : entries)
        w.blob(e);
    send(w.bytes());
    // The first Settings sent to a client marks the main sequence, once per session.
    if (!m_record.mainSequence && hasClient()) {
        m_record.mainSequence = true;
        emit mainSequenceEntered();
    }
}

void Server::sendChannelOpen(const QString& name, quint8 status, quint8 number) {
    // Only status 1 records the channel as open.
    if (status == 1)
        m_openChannels.insert(number, name);
    send(FrameWriter(0, Msg::ChannelOpen).string(name).u8(status).u8(number).bytes());
}

void Server::sendChannelClose(quint8 number) {
    m_openChannels.remove(number);
    send(FrameWriter(0, Msg::ChannelClose).u8(number).bytes());
}

void Server::sendChannelFrame(quint8 number, const QByteArray& afterChannelByte) {
    // There is no message id here: the caller's bytes follow the channel number directly.
    send(FrameWriter().u8(number).raw(afterChannelByte).bytes());
}

void Server::sendSurfaceCreate(quint32 id, quint16 width, quint16 height) {
    send(FrameWriter(0, Msg::SurfaceCreate).u32(id).u16(width).u16(height).bytes());
}

void Server::sendSurfaceDestroy(quint32 id) {
    send(FrameWriter(0, Msg::SurfaceDestroy).u32(id).bytes());
}

void Server::sendSurfaceResize(quint32 id, quint16 width, quint16 height) {
    send(FrameWriter(0, Msg::SurfaceResize).u32(id).u16(width).u16(height).bytes());
}

void Server::sendSurfaceCopy(quint32 source, const QVector<Rect>& rects, quint32 destination, qint16 dx,
                             qint16 dy) {
    send(FrameWriter(0, Msg::SurfaceCopy).u32(source).rects(rects).u32(destination).i16(dx).i16(dy).bytes());
}

void Server::sendSurfaceBits(quint32 surfaceId, quint8 codec, const QByteArray& body) {
    send(FrameWriter(0, Msg::SurfaceBits).u32(surfaceId).u8(codec).raw(body).bytes());
}

void Server::sendRfx7Update(quint32 surfaceId, bool progressive, const QByteArray& quantisers,
                            const QVector<Rect>& rects, const QVector<Tile>& tiles) {
    // Quantisers are cut or padded with zeros to exactly 15 bytes, and progressive selects codec 7
    // over 2.
    QByteArray q = quantisers.left(15);
    q.append(QByteArray(15 - q.size(), '\0'));
    sendSurfaceBits(surfaceId, progressive ? 7 : 2, FrameWriter().raw(q).rects(rects).tiles(tiles).bytes());
}

void Server::sendImageUpdate(quint8 codec, quint32 surfaceId, const QVector<Rect>& rects,
                             const QVector<Tile>& tiles) {
    sendSurfaceBits(surfaceId, codec, FrameWriter().rects(rects).tiles(tiles).bytes());
}

void Server::sendFrameBegin(quint16 frameId) {
    send(FrameWriter(0, Msg::SurfaceFrameBegin).u16(frameId).bytes());
}

void Server::sendFrameEnd(quint16 frameId) {
    // Only an End sent while a client is attached waits for an ack.
    if (hasClient())
        m_unacked.insert(frameId);
    send(FrameWriter(0, Msg::SurfaceFrameEnd).u16(frameId).bytes());
}

void Server::sendNetworkDetectBegin() {
    m_networkDetectOpen = true;
    send(FrameWriter(0, Msg::NetworkDetectBegin).bytes());
}

void Server::sendNetworkDetectEnd(quint64 value) {
    // An End is awaited only if a Begin is open. Each End closes it, so a second End after one
    // Begin is not awaited.
    if (m_networkDetectOpen)
        m_networkDetectAwaited.append(value);
    m_networkDetectOpen = false;
    send(FrameWriter(0, Msg::NetworkDetectEnd).u64(value).bytes());
}

void Server::sendPointerCreate(quint8 id, quint16 hotX, quint16 hotY, const QByteArray& png) {
    send(FrameWriter(0, Msg::PointerCreate).u8(id).u16(hotX).u16(hotY).blob(png).bytes());
}

void Server::sendPointerSetCached(quint8 id) {
    send(FrameWriter(0, Msg::PointerSetCached).u8(id).bytes());
}

void Server::sendPointerHide() {
    send(FrameWriter(0, Msg::PointerHide).bytes());
}

void Server::sendPointerSystem() {
    send(FrameWriter(0, Msg::PointerSystem).bytes());
}

void Server::sendPointerPosition(quint16 x, quint16 y) {
    send(FrameWriter(0, Msg::PointerPosition).u16(x).u16(y).bytes());
}

CertificatePair makeSelfSignedCertificate() {
    const TestCertificatePem made = makeTestCertificate(QStringLiteral("/CN=127.0.0.1"));
    return {made.certificatePem, made.keyPem, made.error};
}

} // namespace DisplaySim
