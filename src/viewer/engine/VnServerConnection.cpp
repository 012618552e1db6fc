/*
 * Carries one session's frames between the protocol machine and the server, over a raw TCP stream
 * with LEB128 length prefixes (the "velnor" scheme) or over a WebSocket, trying the WebSocket
 * requests in turn until one connects. Incoming frames go to receive(). Outgoing frames come from
 * any thread: send() charges them to the send budget and moves them to this object's thread, where
 * queueWebSocketFrame() or queueTcpFrame() writes them. afterWrite() and the 100 ms watchOwed()
 * timer follow what the sockets still hold and end a session whose server stops reading. finish()
 * ends the session at most once, and the protocol callbacks become sends and Qt signals.
 */
#include "viewer/engine/VnServerConnection.h"

#include "viewer/engine/EndpointTrust.h"
#include "viewer/engine/TerminalText.h"
#include "viewer/engine/constants/ViewerConstants.h"
#include "viewer/protocol/Entries.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <limits>

#ifdef Q_OS_LINUX
#include <sys/ioctl.h>
#include <termios.h>
#endif

Q_LOGGING_CATEGORY(lcConnection, "velnor.connection")

namespace {

using Protocol::Byte;

// The WebSocket close code for a normal closure, sent when a socket is dropped with close set.
constexpr quint16 kCloseNormal = 1000;

// Qt's SOCKS5 engine leaves a translator's marker in some of its texts ("Remote host closed
// connection###"); the user sees them without it.
QString socketErrorText(QString text) {
    // Every trailing '#' goes before the whitespace is trimmed: "Remote host closed connection###"
    // becomes "Remote host closed connection".
    while (text.endsWith(QLatin1Char('#')))
        text.chop(1);
    return text.trimmed();
}

QString translated(const char* text) {
    // Uses the same translation context as the class's own tr(), so these texts are translated
    // together with the rest of the connection's texts.
    return QCoreApplication::translate("VnServerConnection", text);
}

// Qt words a refused or broken WebSocket upgrade in its own terms ("QWebSocketPrivate::processHandshake:
// Unhandled http status code: 403 (Forbidden)."); the user is told what the server did.
QString upgradeFailureText(const QString& text) {
    // Static, so the pattern is compiled once. "…Unhandled http status code: 403 (Forbidden)."
    // gives 403 and "Forbidden", and so "The server refused the session (HTTP 403 Forbidden)."; an
    // empty reason leaves only the code.
    static const QRegularExpression status(QStringLiteral("http status code: (\\d+) \\((.*)\\)\\.?$"));
    const QRegularExpressionMatch match = status.match(text);
    if (match.hasMatch()) {
        const QString reason = match.captured(2).trimmed();
        if (reason.isEmpty())
            return translated("The server refused the session (HTTP %1).").arg(match.captured(1));
        return translated("The server refused the session (HTTP %1 %2).").arg(match.captured(1), reason);
    }
    if (text.contains(QLatin1String("Connection closed while reading header")))
        return translated("The server closed the connection before it accepted the session.");
    if (text.contains(QLatin1String("Invalid statusline in response")))
        return translated("The server did not answer the session request in HTTP.");
    // Qt's other upgrade texts begin with the name of its own function.
    static const QRegularExpression internal(QStringLiteral("^QWebSocket\\w*::\\w+: "));
    QString plain = text;
    // Removes only a leading "QWebSocketPrivate::name: " style prefix; a text without one is
    // returned unchanged.
    plain.remove(internal);
    return plain;
}

// Image codecs offered to the server in onIdentity() only when Qt's image reader lists the format
// name.
const std::pair<uchar, const char*> kImageCodecs[] = {
    {Protocol::Codecs::Jpeg, "jpeg"},
    {Protocol::Codecs::Png, "png"},
    {Protocol::Codecs::Gif, "gif"},
    {Protocol::Codecs::WebP, "webp"},
};

std::string toStd(const QByteArray& bytes) {
    // Copies exactly size() bytes, so a zero byte inside the data is kept instead of ending the
    // string.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

VnServerConnection::VnServerConnection(const QString& identity, const QString& displayName,
                                       const QByteArray& password, const QNetworkProxy& proxy,
                                       QObject* parent)
    : QObject(parent)
    , Protocol::ClientMachine(toStd(identity.toUtf8()))
    , m_displayName(displayName)
    , m_password(password)
    , m_proxy(proxy) {
    // Registered so that these types can travel through queued connections and queued signals.
    qRegisterMetaType<QSet<Protocol::Byte>>();
    qRegisterMetaType<uchar>("uchar");
    qRegisterMetaType<ushort>("ushort");
    setUpSurfaces();
    m_handshakeTimer = new QTimer(this);
    m_handshakeTimer->setSingleShot(true);
    connect(m_handshakeTimer, &QTimer::timeout, this, &VnServerConnection::handshakeTimedOut);
    // Its interval is set here, but the timer starts only in afterWrite() or watchOwed(), once
    // something is owed.
    m_owedTimer = new QTimer(this);
    m_owedTimer->setInterval(100);
    connect(m_owedTimer, &QTimer::timeout, this, &VnServerConnection::watchOwed);
}

int VnServerConnection::sendStallTimeout() {
    // Read once per connection attempt in connectToServer(), into m_sendStallTimeoutMs.
    return VnConstants::millisecondsFromEnvironment("VELNOR_SEND_STALL_TIMEOUT_MS", SendStallTimeoutMs,
                                                    MaxHandshakeTimeoutMs);
}

int VnServerConnection::handshakeTimeout() {
    return VnConstants::millisecondsFromEnvironment("VELNOR_HANDSHAKE_TIMEOUT_MS", HandshakeTimeoutMs,
                                                    MaxHandshakeTimeoutMs);
}

VnServerConnection::~VnServerConnection() {
    // The channel link is held by the senders on other threads; clearing alive under its mutex
    // waits for a send already inside it and turns every later one away.
    stopSurfaces();
    {
        // Waits for a channel's send that is under way on another thread; later ones are dropped.
        QMutexLocker lock(&m_channelLink->mutex);
        m_channelLink->alive = false;
    }
    // The sockets are children and would go with the QObject base; drop them first so that nothing they
    // emit on the way out reaches a half-destroyed connection.
    m_finished = true;
    dropWebSocket(false);
    dropTcpSocket(false);
}

bool VnServerConnection::onOwnThread() const {
    // Compares with the thread this QObject lives on, the network thread; the sockets are touched
    // only there.
    return QThread::currentThread() == thread();
}

void VnServerConnection::setHandoff(std::shared_ptr<VnHandoff> handoff) {
    m_handoff = std::move(handoff);
    if (m_handoff) {
        // Runs on the thread whose post passed the bound: the network thread, where this lives.
        m_handoff->setOverflowHandler([this] {
            // A hand-off overflow ends the session as a protocol error through error(), which also
            // closes both sockets.
            error(VnHandoff::overflowText().toStdString(), Protocol::ErrorLevel::Protocol);
        });
    }
}

void VnServerConnection::finish(const QString& message, uchar level) {
    // Nothing more is done for the server on the GUI thread, whatever still waits there.
    if (m_handoff)
        m_handoff->close();
    if (m_finished) {
        qCDebug(lcConnection).noquote()
            << "Further ending ignored:" << terminalText(message) << "Level" << level;
        return;
    }
    // Only the first ending emits finished(). Clearing m_requests stops any further WebSocket
    // candidate, and stopping the timer keeps a late timeout from reporting a second cause.
    m_finished = true;
    m_requests.clear();
    m_handshakeTimer->stop();
    emit finished(message, level);
}

QString VnServerConnection::endpointServer() const {
    return m_endpoint
        .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toDisplayString();
}

QString VnServerConnection::handshakeTimeoutText() const {
    // Rounds the interval up to whole seconds, with at least 1: 1500 ms gives 2 and 200 ms gives
    // 1. A count of one picks the singular sentence in each case below.
    const int seconds = std::max(1, (m_handshakeTimer->interval() + 999) / 1000);
    const QString server = endpointServer();
    const QString count = QString::number(seconds);
    // Set by the read paths once anything came back; without it, the text blames the route to the
    // server or the SOCKS proxy instead of the session's start.
    if (m_serverSpoke) {
        // It answered, so the way to it works; it stopped somewhere in the session's start.
        if (seconds == 1)
            return tr("The server at %1 did not complete the session's start within 1 second.").arg(server);
        return tr("The server at %1 did not complete the session's start within %2 seconds.")
            .arg(server, count);
    }
    if (m_proxy.type() == QNetworkProxy::Socks5Proxy) {
        const QString proxy = QStringLiteral("%1:%2").arg(m_proxy.hostName()).arg(m_proxy.port());
        if (seconds == 1)
            return tr("The server at %1 did not answer through the SOCKS proxy at %2 within 1 second.")
                .arg(server, proxy);
        return tr("The server at %1 did not answer through the SOCKS proxy at %2 within %3 seconds.")
            .arg(server, proxy, count);
    }
    if (seconds == 1)
        return tr("The server at %1 did not answer within 1 second.").arg(server);
    return tr("The server at %1 did not answer within %2 seconds.").arg(server, count);
}

void VnServerConnection::handshakeTimedOut() {
    if (m_finished)
        return;
    const QString message = handshakeTimeoutText();
    // Only WebSocket attempts have other candidates; the TCP path clears m_requests when it
    // starts, so its timeout always ends the session.
    if (m_webSocket && !m_requests.isEmpty()) {
        qCDebug(lcConnection).noquote()
            << "Candidate failed:" << m_endpoint.toString(QUrl::RemoveUserInfo) << terminalText(message);
        dropWebSocket(false);
        // Starts the next candidate with a new handshake timer; the remaining list is passed by
        // value and shortened again there.
        connectToServer(m_requests);
        return;
    }
    qCDebug(lcConnection).noquote() << "Handshake timed out:" << terminalText(message);
    setState(Failed);
    // The session is finished before the sockets go, so the timeout text is the cause that is
    // reported.
    finish(message, Protocol::ErrorLevel::Socket);
    dropWebSocket(false);
    dropTcpSocket(false);
}

void VnServerConnection::stopWatchingOwed() {
    // What the socket held goes with it; frames still on their way give their bytes back as they come.
    m_owedTimer->stop();
    m_stallClock.invalidate();
    m_sendBudget->setInSocket(0);
    m_handedTotal = 0;
    m_takenTotal = 0;
}

void VnServerConnection::dropWebSocket(bool close) {
    if (!m_webSocket)
        return;
    stopWatchingOwed();
    QWebSocket* socket = m_webSocket;
    // Cleared before the socket is aborted or closed, so the lambdas that compare m_webSocket with
    // their socket ignore anything it still emits.
    m_webSocket = nullptr;
    // Cuts every connection from the socket to this object, so onSocketDisconnected() and
    // onError() are not reached for a socket already dropped.
    socket->disconnect(this);
    if (close)
        socket->close(QWebSocketProtocol::CloseCode(kCloseNormal));
    else
        socket->abort();
    // deleteLater, because this runs inside the socket's own error handler when a candidate fails.
    socket->deleteLater();
}

void VnServerConnection::dropTcpSocket(bool close) {
    if (!m_tcpSocket)
        return;
    stopWatchingOwed();
    QTcpSocket* socket = m_tcpSocket;
    m_tcpSocket = nullptr;
    socket->disconnect(this);
    if (close)
        socket->close();
    else
        socket->abort();
    socket->deleteLater();
}

void VnServerConnection::connectToServer(QList<QNetworkRequest> requests) {
    // A call from another thread is queued to the network thread with its own copy of the list.
    if (!onOwnThread()) {
        QMetaObject::invokeMethod(
            this, [this, requests] { connectToServer(requests); }, Qt::QueuedConnection);
        return;
    }
    if (requests.isEmpty()) {
        setState(Failed);
        finish(tr("No session URL to connect to"), Protocol::ErrorLevel::Socket);
        return;
    }
    // The first request is tried now; the rest stay in m_requests as the candidates to fall back
    // on.
    const QNetworkRequest request = requests.takeFirst();
    m_requests = requests;
    const QUrl url = request.url();
    m_endpoint = url;
    m_serverSpoke = false;
    m_sendStallTimeoutMs = sendStallTimeout();

    if (url.scheme() == QLatin1String("velnor")) {
        m_requests.clear();
        if (url.port() < 0) {
            setState(Failed);
            finish(tr("The session URL %1 has no port").arg(url.toDisplayString()),
                   Protocol::ErrorLevel::Socket);
            return;
        }
        auto* socket = new QTcpSocket(this);
        m_tcpSocket = socket;
        connect(socket, &QTcpSocket::connected, this, &VnServerConnection::onSocketConnected);
        connect(socket, &QTcpSocket::disconnected, this, &VnServerConnection::onSocketDisconnected);
        connect(socket, &QTcpSocket::readyRead, this, &VnServerConnection::handleReadyRead);
        connect(socket, &QTcpSocket::errorOccurred, this, &VnServerConnection::onError);
        // Each write the socket completes refreshes the owed count, so the budget drains as the
        // server reads.
        connect(socket, &QTcpSocket::bytesWritten, this, &VnServerConnection::watchOwed);
        socket->setProxy(m_proxy);
        m_handshakeTimer->start(handshakeTimeout());
        socket->connectToHost(url.host(QUrl::FullyDecoded), static_cast<quint16>(url.port()),
                              QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        return;
    }

    // Any scheme other than "velnor" goes through a WebSocket.
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    m_webSocket = socket;
    // A bigger frame or message closes the socket instead of growing a buffer. The frame bound matters
    // on its own: a frame is held whole in the socket's buffer before the message bound is checked.
    socket->setMaxAllowedIncomingFrameSize(MaxFrame);
    socket->setMaxAllowedIncomingMessageSize(MaxFrame);
    // A request configured with VerifyNone has its certificate errors ignored outright, both here
    // and when sslErrors is emitted.
    const bool verifyOff = request.sslConfiguration().peerVerifyMode() == QSslSocket::VerifyNone;
    connect(socket, &QWebSocket::connected, this, [this, socket] {
        // A socket from an earlier candidate is ignored once it is no longer the current one.
        if (m_webSocket != socket)
            return;
        m_requests.clear(); // connected: the other candidates are no longer needed
        // disconnected is wired only once the upgrade succeeded, so a failed upgrade reaches the
        // error lambda and can move on to the next candidate.
        connect(socket, &QWebSocket::disconnected, this, &VnServerConnection::onSocketDisconnected);
        onSocketConnected();
    });
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this, socket](QAbstractSocket::SocketError code) {
                if (m_webSocket != socket)
                    return;
                // The last candidate's error ends the session through onError(); an earlier one is
                // only logged.
                if (m_requests.isEmpty()) {
                    onError(code);
                    return;
                }
                qCDebug(lcConnection).noquote()
                    << "Candidate failed:" << socket->requestUrl().toString(QUrl::RemoveUserInfo)
                    << terminalText(upgradeFailureText(socketErrorText(socket->errorString())));
                // The failed socket is done with: nothing it emits later may start another candidate.
                dropWebSocket(false);
                connectToServer(m_requests);
            });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            &VnServerConnection::handleBinaryMessageReceived);
    connect(socket, &QWebSocket::bytesWritten, this, &VnServerConnection::watchOwed);
    connect(socket, &QWebSocket::sslErrors, this, [socket, verifyOff](const QList<QSslError>&) {
        if (verifyOff)
            socket->ignoreSslErrors();
    });
    if (verifyOff)
        socket->ignoreSslErrors();
    else
        socket->ignoreSslErrors(acceptedSslErrors(request));
    socket->setProxy(m_proxy);
    m_handshakeTimer->start(handshakeTimeout());
    socket->open(request);
}

void VnServerConnection::onSocketConnected() {
    qCDebug(lcConnection) << "Connected";
    // Sends the identity only from the Created state, so a second connected signal does not send
    // it again.
    if (state() == Created) {
        setState(IdentitySent);
        sendIdentity();
    }
    emit connected();
}

void VnServerConnection::onSocketDisconnected() {
    if (m_webSocket && m_webSocket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
        // The socket refused a message over the cap: a protocol failure, not an ordinary close.
        dropWebSocket(false);
        reportError("WebSocket message too long", Protocol::ErrorLevel::Protocol);
        return;
    }
    setState(Closed);
    QString message = tr("Connection Closed");
    // A real error text from the WebSocket (an upgrade the server refused, for example) replaces
    // the plain "Connection Closed".
    if (m_webSocket && !m_webSocket->errorString().isEmpty() &&
        m_webSocket->error() != QAbstractSocket::UnknownSocketError) {
        message = upgradeFailureText(socketErrorText(m_webSocket->errorString()));
        qCDebug(lcConnection).noquote() << "WebSocket closed:" << terminalText(message);
    } else if (m_webSocket &&
               m_webSocket->closeReason() == QLatin1String("Timeout when reading data from socket.")) {
        // Qt's WebSocket gives up on a frame or message whose rest stays away for a few seconds.
        message = tr("The server at %1 stopped in the middle of a message.").arg(endpointServer());
        qCDebug(lcConnection).noquote() << "WebSocket closed:" << terminalText(message);
    }
    dropWebSocket(false);
    dropTcpSocket(false);
    // Reported as an ordinary connection close; finish() ignores it if an error or timeout already
    // ended the session.
    finish(message, Protocol::ErrorLevel::ConnectionClosed);
}

void VnServerConnection::onError(QAbstractSocket::SocketError error) {
    // A peer that closes an established stream is an ordinary close, not a socket failure; before the
    // transport was up (a WebSocket upgrade cut off) it is a failed connection.
    if (error == QAbstractSocket::RemoteHostClosedError && state() != Created) {
        onSocketDisconnected();
        return;
    }
    setState(Failed);
    QString message;
    if (m_webSocket) {
        // The text is read before the socket is dropped; after the drop m_webSocket is null.
        message = upgradeFailureText(socketErrorText(m_webSocket->errorString()));
        // Closed rather than aborted, so the server gets a normal close when the connection still
        // allows one.
        dropWebSocket(true);
    } else if (m_tcpSocket) {
        message = socketErrorText(m_tcpSocket->errorString());
        dropTcpSocket(true);
    }
    qCDebug(lcConnection).noquote() << "Socket error:" << terminalText(message);
    finish(message, Protocol::ErrorLevel::Socket);
}

void VnServerConnection::handleBinaryMessageReceived(QByteArray bytes) {
    // Messages that arrive after the ending are dropped without reaching the protocol machine.
    if (m_finished)
        return;
    m_serverSpoke = true;
    // m_receivedBytes is the count onNetworkDetectEnd() reports, reset by each Begin.
    m_receivedBytes += static_cast<quint64>(bytes.size());
    receive(reinterpret_cast<const Byte*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
}

// Reads the stream as frames, each after a LEB128 length of at most 4 bytes: 7 bits per byte, low
// bits first, a set high bit meaning more follow. The bytes 0x96 0x01 give 0x16 + (1 << 7) = 150,
// with 2 bytes used.
void VnServerConnection::handleReadyRead() {
    if (m_tcpSocket && m_tcpSocket->bytesAvailable() > 0)
        m_serverSpoke = true;
    while (m_tcpSocket && !m_finished) {
        if (m_expectedLength == 0) {
            char prefix[4];
            // peek leaves the bytes in the socket, so a prefix that is still incomplete is read
            // again whole when more data arrives.
            const qint64 peeked = m_tcpSocket->peek(prefix, sizeof prefix);
            quint32 length = 0;
            int used = 0;
            bool complete = false;
            for (int i = 0; i < peeked; ++i) {
                const auto byte = static_cast<quint8>(prefix[i]);
                length |= quint32(byte & 0x7f) << (7 * i);
                if (!(byte & 0x80)) {
                    used = i + 1;
                    complete = true;
                    break;
                }
            }
            if (!complete) {
                // Four bytes that all carry the continuation bit exceed the 28 bits a prefix may
                // have; fewer mean the rest has not arrived yet.
                if (peeked >= 4) {
                    const QString message = QStringLiteral("TcpSocket read: Can't read %1 bytes")
                                                .arg(m_tcpSocket->bytesAvailable());
                    qCWarning(lcConnection) << message;
                    reportError(toStd(message.toUtf8()), Protocol::ErrorLevel::Protocol);
                }
                return;
            }
            m_tcpSocket->skip(used);
            // A zero-length frame carries nothing and is skipped; the loop goes on to the next
            // prefix.
            if (length == 0)
                continue;
            // Checked before anything is buffered, so a large length costs no memory before it is
            // refused.
            if (length > MaxFrame) {
                const QString message =
                    QStringLiteral("TcpSocket read: frame of %1 bytes is too long").arg(length);
                qCWarning(lcConnection) << message;
                reportError(toStd(message.toUtf8()), Protocol::ErrorLevel::Protocol);
                return;
            }
            // Set with an empty buffer, so a frame split over several readyRead calls is resumed
            // where it stopped.
            m_expectedLength = length;
            m_readBuffer.clear();
        }
        // Only what has arrived is buffered; the prefix alone never reserves memory (QIODevice::read
        // sizes its result from the count it is asked for, so ask for no more than is there).
        const qint64 wanted =
            std::min(qint64(m_expectedLength) - m_readBuffer.size(), m_tcpSocket->bytesAvailable());
        if (wanted > 0)
            m_readBuffer.append(m_tcpSocket->read(wanted));
        // The frame is incomplete: the rest comes with a later readyRead, with m_expectedLength
        // still set.
        if (m_readBuffer.size() < qint64(m_expectedLength))
            return;
        const QByteArray frame = std::move(m_readBuffer);
        // The buffer and the length are reset before receive(), so the next pass of the loop
        // starts at a new prefix whatever receive() does.
        m_readBuffer = QByteArray();
        m_expectedLength = 0;
        m_receivedBytes += static_cast<quint64>(frame.size());
        receive(reinterpret_cast<const Byte*>(frame.constData()), static_cast<std::size_t>(frame.size()));
    }
}

void VnServerConnection::send(std::vector<std::uint8_t> frame) {
    // Charged before it goes, whichever thread sends: a server that does not take what waits for it gets
    // nothing more, and what waits stays bounded.
    const qint64 bytes = qint64(frame.size());
    // A reservation made on this thread pays first; otherwise the frame is charged itself. Either
    // way a refused frame is dropped here, never queued.
    if (!m_sendBudget->takePrepaid(bytes) && !m_sendBudget->charge(bytes)) {
        // One warning and one queued watchOwed() for each run of refusals: watchOwed() clears the
        // flag, and the next refusal reports again.
        if (!m_sendRefused.exchange(true)) {
            qCWarning(lcConnection) << "Frame of" << bytes << "bytes not sent:" << m_sendBudget->owed()
                                    << "bytes wait for the server";
            QMetaObject::invokeMethod(this, &VnServerConnection::watchOwed, Qt::QueuedConnection);
        }
        return;
    }
    // Every socket is touched only on its own thread; the order of sends from one thread is kept.
    if (onOwnThread()) {
        queueFrame(std::move(frame));
        return;
    }
    // Queued events from one thread arrive in the order they were posted, so frames from that
    // thread keep their order.
    QMetaObject::invokeMethod(
        this, [this, f = std::move(frame)]() mutable { queueFrame(std::move(f)); }, Qt::QueuedConnection);
}

void VnServerConnection::queueFrame(std::vector<std::uint8_t> frame) {
    if (m_webSocket) {
        // A socket that exists but is not valid gives the charge back and ends the session through
        // error().
        if (!m_webSocket->isValid()) {
            m_sendBudget->release(qint64(frame.size()));
            error("WebSocket is not ready", Protocol::ErrorLevel::ConnectionClosed);
            return;
        }
        queueWebSocketFrame(std::move(frame));
    } else if (m_tcpSocket) {
        if (!m_tcpSocket->isValid()) {
            m_sendBudget->release(qint64(frame.size()));
            error("TcpSocket is not ready", Protocol::ErrorLevel::ConnectionClosed);
            return;
        }
        queueTcpFrame(std::move(frame));
    } else {
        // With no socket at all the frame is dropped silently; only its charge is given back.
        m_sendBudget->release(qint64(frame.size()));
    }
}

void VnServerConnection::queueWebSocketFrame(std::vector<std::uint8_t> frame) {
    // The write runs in a later pass of the event loop, so the socket may have gone by then; every
    // path that does not write gives the charge back.
    QMetaObject::invokeMethod(
        this,
        [this, f = std::move(frame)] {
            const qint64 charged = qint64(f.size());
            // QByteArray takes an int size, so a frame longer than INT_MAX cannot be sent and is
            // dropped.
            if (!m_webSocket || f.size() > std::size_t(std::numeric_limits<int>::max())) {
                if (m_webSocket)
                    qCWarning(lcConnection) << "Frame of" << f.size() << "bytes is too long to send; dropped";
                m_sendBudget->release(charged);
                return;
            }
            // Measured before the write, so afterWrite() counts only the bytes this write added to
            // the socket's buffers.
            const qint64 before = socketBytesToWrite();
            m_webSocket->sendBinaryMessage(
                QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size())));
            afterWrite(charged, before);
            // Checked again before the flush, since m_webSocket can be null by this point.
            if (m_webSocket)
                m_webSocket->flush();
        },
        Qt::QueuedConnection);
}

void VnServerConnection::queueTcpFrame(std::vector<std::uint8_t> frame) {
    QMetaObject::invokeMethod(
        this,
        [this, f = std::move(frame)] {
            const qint64 charged = qint64(f.size());
            if (!m_tcpSocket) {
                m_sendBudget->release(charged);
                return;
            }
            // An empty prefix means the length does not fit the encoding.
            const std::vector<Byte> prefix = Protocol::encodeLeb128(f.size());
            if (prefix.empty()) {
                // Beyond what the length prefix can carry: writing it would break every frame after it.
                qCWarning(lcConnection) << "Frame of" << f.size() << "bytes is too long to send; dropped";
                m_sendBudget->release(charged);
                return;
            }
            const qint64 before = socketBytesToWrite();
            // The prefix and the body go into the socket back to back, so no other frame can come
            // between them.
            m_tcpSocket->write(reinterpret_cast<const char*>(prefix.data()),
                               static_cast<qint64>(prefix.size()));
            m_tcpSocket->write(reinterpret_cast<const char*>(f.data()), static_cast<qint64>(f.size()));
            afterWrite(charged, before);
            if (m_tcpSocket)
                m_tcpSocket->flush();
        },
        Qt::QueuedConnection);
}

qint64 VnServerConnection::socketBytesToWrite() const {
    // Under a WebSocket is its TCP socket (or TLS socket and its TCP socket); under a socket that goes
    // through a SOCKS5 proxy is the proxy's connection, which holds what the socket handed on.
    QObject* root = m_webSocket ? static_cast<QObject*>(m_webSocket.data()) : m_tcpSocket.data();
    if (!root)
        return 0;
    // The TCP socket counts itself as well as any proxy connection among its children.
    qint64 bytes = m_tcpSocket ? m_tcpSocket->bytesToWrite() : 0;
    const QList<QAbstractSocket*> below = root->findChildren<QAbstractSocket*>();
    for (const QAbstractSocket* socket : below)
        bytes += socket->bytesToWrite();
    // A WebSocket whose own socket is not found among its children counts its own buffer instead.
    if (m_webSocket && below.isEmpty())
        bytes += m_webSocket->bytesToWrite();
    return bytes;
}

// The bytes the kernel still holds for the connection's sockets, from TIOCOUTQ on Linux and 0
// elsewhere.
qint64 VnServerConnection::systemBytesToSend() const {
#ifdef Q_OS_LINUX
    QObject* root = m_webSocket ? static_cast<QObject*>(m_webSocket.data()) : m_tcpSocket.data();
    if (!root)
        return 0;
    QList<QAbstractSocket*> sockets = root->findChildren<QAbstractSocket*>();
    // Prepended so the socket the frames go through is counted even though it is not a child of
    // itself.
    if (m_tcpSocket)
        sockets.prepend(m_tcpSocket);
    QSet<qintptr> seen;
    qint64 bytes = 0;
    for (const QAbstractSocket* socket : sockets) {
        const qintptr fd = socket->socketDescriptor();
        // Each descriptor is counted once, so a descriptor reached through two socket objects adds
        // its queue only once.
        if (fd < 0 || seen.contains(fd))
            continue;
        seen.insert(fd);
        int queued = 0;
        if (::ioctl(int(fd), TIOCOUTQ, &queued) == 0 && queued > 0)
            bytes += queued;
    }
    return bytes;
#else
    return 0;
#endif
}

void VnServerConnection::afterWrite(qint64 charged, qint64 before) {
    const qint64 inSocket = socketBytesToWrite();
    // A negative change (the socket drained more during the write than the write added) adds
    // nothing: from 1000 to 1500 waiting bytes adds 500.
    m_handedTotal += std::max<qint64>(0, inSocket - before);
    // Moves the frame's charge from the posted count to the socket's count in one step, so the
    // frame is counted in one of them or both, never in neither.
    m_sendBudget->handed(charged, inSocket);
    // While anything may be owed, the timer keeps looking every 100 ms.
    if (!m_owedTimer->isActive())
        m_owedTimer->start();
}

void VnServerConnection::watchOwed() {
    // With no socket left, only the refusal flag is cleared; the counts were reset when the socket
    // went.
    if (!m_webSocket && !m_tcpSocket) {
        m_sendRefused = false;
        return;
    }
    const qint64 inSocket = socketBytesToWrite();
    m_sendBudget->setInSocket(inSocket);
    // Bytes the server took since the last look: it reads, however slowly, and is given time again. The
    // system's buffers count as not taken: a slow reader frees them a little at a time, long before the
    // system lets the socket write again.
    const qint64 taken = m_handedTotal - inSocket - systemBytesToSend();
    if (taken > m_takenTotal) {
        m_takenTotal = taken;
        // Progress restarts a stall clock that runs; it does not start one, so the clock runs only
        // from a refusal on.
        if (m_stallClock.isValid())
            m_stallClock.restart();
    }
    // A frame refused, or an answer left unbuilt for want of room: the bound is full.
    const bool refused = m_sendBudget->takeRefused();
    // Cleared on every look, so a refusal after this one logs and posts watchOwed() again.
    m_sendRefused = false;
    if (refused && !m_stallClock.isValid())
        m_stallClock.start();
    // Nothing owed: no stall to measure, and the timer stops until afterWrite() starts it again.
    if (m_sendBudget->owed() == 0) {
        m_stallClock.invalidate();
        m_owedTimer->stop();
        return;
    }
    if (!m_owedTimer->isActive())
        m_owedTimer->start();
    // The session ends once no byte was taken for the whole stall timeout after the bound first
    // filled, unless it has already ended.
    if (m_stallClock.isValid() && m_stallClock.elapsed() >= m_sendStallTimeoutMs && !m_finished) {
        qCWarning(lcConnection) << m_sendBudget->owed() << "bytes wait for a server that takes none";
        setState(Failed);
        finish(tr("The server stopped reading what the viewer sends."), Protocol::ErrorLevel::Socket);
        // Nothing of what waits will go: the socket goes at once, without waiting for its buffers.
        dropWebSocket(false);
        dropTcpSocket(false);
    }
}

void VnServerConnection::error(std::string message, unsigned char level) {
    // Callable from any thread, such as a channel's or the hand-off's; the call is queued to the
    // network thread with copies of its arguments.
    if (!onOwnThread()) {
        QMetaObject::invokeMethod(
            this, [this, message, level] { error(message, level); }, Qt::QueuedConnection);
        return;
    }
    const QString text = QString::fromStdString(message);
    qCDebug(lcConnection).noquote() << "Error" << terminalText(text);
    // The error is logged either way; only the first ending acts.
    if (m_finished)
        return;
    qCDebug(lcConnection) << "Closing connection";
    // Report first: closing a socket can emit disconnected at once, which must not become the cause.
    finish(text, level);
    dropWebSocket(true);
    dropTcpSocket(true);
}

// The ending the protocol machine reports: the session is finished with the given reason and
// level, then both sockets are closed.
void VnServerConnection::onDisconnect(std::string reason, unsigned char level) {
    const QString text = QString::fromStdString(reason);
    qCDebug(lcConnection).noquote() << "Disconnect:" << terminalText(text) << "Level" << level;
    finish(text, level);
    dropWebSocket(true);
    dropTcpSocket(true);
}

void VnServerConnection::onIdentity(unsigned char version, std::string identity) {
    qCDebug(lcConnection).noquote() << "Protocol version" << version << "identity"
                                    << terminalText(QString::fromStdString(identity));
    const QList<QByteArray> readable = QImageReader::supportedImageFormats();
    // The two RFX7 codecs are always offered. The image codecs are offered only when Qt can decode
    // them, though all four names are recorded for later lookups.
    std::vector<Byte> codecs{Protocol::Codecs::Rfx7, Protocol::Codecs::Rfx7Progressive};
    for (const auto& [id, name] : kImageCodecs) {
        m_codecFormatNames.insert(id, name);
        if (readable.contains(name))
            codecs.push_back(id);
    }
    // Capabilities go only while the machine waits for them; an identity in any other state is
    // only logged.
    if (state() == WaitingCapabilities) {
        sendCapabilities({Protocol::Capability::rfx7(), Protocol::Capability::jpeg(),
                          Protocol::Capability::codecList(codecs), Protocol::Capability::password()});
    }
}

void VnServerConnection::onCapabilities(Protocol::BlobList entries) {
    auto add = [this](Byte codec, const char* what) {
        // A codec named twice, by its tag and again in a codec list, is added and logged once.
        if (!m_negotiatedCodecs.contains(codec)) {
            m_negotiatedCodecs.insert(codec);
            qCDebug(lcConnection) << what;
        }
    };
    for (const Protocol::Blob& entry : entries) {
        Byte tag = 0;
        // An entry without a readable tag is skipped, as are unknown tags and unknown codec ids
        // below.
        if (!Protocol::entryTag(entry, tag))
            continue;
        std::vector<Byte> list;
        switch (tag) {
        case Protocol::CapabilityTag::Password:
            m_passwordCapability = true;
            qCDebug(lcConnection) << "Password Capability";
            break;
        case Protocol::CapabilityTag::Rfx7:
            add(Protocol::Codecs::Rfx7, "RFX7 Capability");
            break;
        case Protocol::CapabilityTag::Jpeg:
            add(Protocol::Codecs::Jpeg, "JPEG Capability");
            break;
        case Protocol::CapabilityTag::CodecList:
            if (!Protocol::Capability::parseCodecList(entry, list))
                break;
            for (Byte id : list) {
                switch (id) {
                case Protocol::Codecs::Rfx7:
                    add(id, "RFX7 Capability");
                    break;
                case Protocol::Codecs::Rfx7Progressive:
                    add(id, "RFX7 Progressive Capability");
                    break;
                case Protocol::Codecs::Jpeg:
                    add(id, "JPEG Capability");
                    break;
                case Protocol::Codecs::Png:
                    add(id, "PNG Capability");
                    break;
                case Protocol::Codecs::Gif:
                    add(id, "GIF Capability");
                    break;
                case Protocol::Codecs::WebP:
                    add(id, "WebP Capability");
                    break;
                default:
                    break;
                }
            }
            break;
        default:
            break;
        }
    }
    // Emitted after every capabilities message with the whole negotiated set, not only what this
    // message added.
    emit supportedCodecsChanged(m_negotiatedCodecs);
    // The credentials are sent only to a server that offered the password capability, and only
    // while settings are awaited.
    if (m_passwordCapability && state() == WaitingSettings) {
        const QByteArray name = m_displayName.toUtf8();
        sendSecurity(toStd(name), Protocol::Blob(m_password.cbegin(), m_password.cend()));
    }
}

void VnServerConnection::onSettings(Protocol::BlobList entries) {
    // Only the first Settings enters the main sequence: it stops the handshake timer and sends the
    // channel requests held until then, in the order they were made.
    if (!m_enteredMainSequence) {
        m_enteredMainSequence = true;
        m_handshakeTimer->stop();
        emit enteredMainSequence();
        for (const std::string& name : m_channelRequestsToSend)
            channelOpenRequest(name);
        m_channelRequestsToSend.clear();
    }
    for (const Protocol::Blob& entry : entries) {
        Byte tag = 0;
        if (!Protocol::entryTag(entry, tag))
            continue;
        Protocol::Setting::Keyboard keyboard;
        Protocol::Setting::Geometry geometry;
        Protocol::Setting::Range range;
        Protocol::Setting::BlockSize block;
        bool flag = false;
        Byte codec = 0;
        switch (tag) {
        case Protocol::SettingTag::Keyboard:
            // An entry that does not parse emits nothing; the other entries of the message are
            // still read.
            if (Protocol::Setting::parseKeyboard(entry, keyboard))
                emit gotKeyboardSetting(keyboard.layout, keyboard.type);
            break;
        case Protocol::SettingTag::Geometry:
            if (Protocol::Setting::parseGeometry(entry, geometry))
                emit gotGeometrySetting(geometry.width, geometry.height, geometry.widthMM, geometry.heightMM);
            break;
        case Protocol::SettingTag::AutomaticAdjust:
            if (Protocol::Setting::parseFlag(entry, tag, flag))
                emit gotAutomaticAdjustSetting(flag);
            break;
        case Protocol::SettingTag::Compression:
            if (Protocol::Setting::parseRange(entry, tag, range))
                emit gotCompressionSetting(range.value, range.min, range.max);
            break;
        case Protocol::SettingTag::FrameRate:
            if (Protocol::Setting::parseRange(entry, tag, range))
                emit gotFrameRateSetting(range.value, range.min, range.max);
            break;
        case Protocol::SettingTag::FrameWindow:
            if (Protocol::Setting::parseRange(entry, tag, range))
                emit gotFrameWindowSetting(range.value, range.min, range.max);
            break;
        case Protocol::SettingTag::SmallBlockImageFormat:
            if (Protocol::Setting::parseCodec(entry, tag, codec))
                emit gotSmallBlockImageFormatSetting(codec);
            break;
        case Protocol::SettingTag::BigBlockImageFormat:
            if (Protocol::Setting::parseCodec(entry, tag, codec))
                emit gotBigBlockImageFormatSetting(codec);
            break;
        case Protocol::SettingTag::BigBlockMinimumSize:
            if (Protocol::Setting::parseBlockSize(entry, block))
                emit gotBigBlockMinimumSizeSetting(block.width, block.height);
            break;
        case Protocol::SettingTag::HighQualityUpgrades:
            if (Protocol::Setting::parseFlag(entry, tag, flag))
                emit gotHighQualityUpgradesSetting(flag);
            break;
        default:
            break;
        }
    }
}

void VnServerConnection::sendKeyboardSetting(quint32 layout, quint32 type) {
    sendSettings({Protocol::Setting::keyboard(layout, type)});
}

void VnServerConnection::sendGeometrySetting(QSize size, QSize sizeMM) {
    // A zero on either side sends no physical size: both millimetre values go as 0.
    const bool physical = sizeMM.width() != 0 && sizeMM.height() != 0;
    sendSettings(
        {Protocol::Setting::geometry(static_cast<quint16>(size.width()), static_cast<quint16>(size.height()),
                                     physical ? static_cast<quint32>(sizeMM.width()) : 0,
                                     physical ? static_cast<quint32>(sizeMM.height()) : 0)});
}

void VnServerConnection::sendGeometrySetting(QSize size) {
    sendSettings({Protocol::Setting::geometry(static_cast<quint16>(size.width()),
                                              static_cast<quint16>(size.height()))});
}

void VnServerConnection::sendAutomaticAdjustSetting(quint8 enabled) {
    sendSettings({Protocol::Setting::automaticAdjust(enabled)});
}

void VnServerConnection::sendQualitySettings(quint8 adjust, quint8 compression, quint8 frameRate,
                                             quint8 frameWindow) {
    sendSettings(
        {Protocol::Setting::automaticAdjust(adjust), Protocol::Setting::compression(compression, 0, 0),
         Protocol::Setting::frameRate(frameRate, 0, 0), Protocol::Setting::frameWindow(frameWindow, 0, 0)});
}

void VnServerConnection::sendCompressionSetting(quint8 value) {
    sendSettings({Protocol::Setting::compression(value, 0, 0)});
}

void VnServerConnection::sendFrameRateSetting(quint8 value) {
    sendSettings({Protocol::Setting::frameRate(value, 0, 0)});
}

void VnServerConnection::sendFrameWindowSetting(quint8 value) {
    sendSettings({Protocol::Setting::frameWindow(value, 0, 0)});
}

void VnServerConnection::sendSmallBlockImageFormatSetting(quint8 codec) {
    sendSettings({Protocol::Setting::smallBlockImageFormat(codec)});
}

void VnServerConnection::sendBigBlockImageFormatSetting(quint8 codec) {
    sendSettings({Protocol::Setting::bigBlockImageFormat(codec)});
}

void VnServerConnection::sendBigBlockMinimumSizeSetting(quint16 width, quint16 height) {
    sendSettings({Protocol::Setting::bigBlockMinimumSize(width, height)});
}

void VnServerConnection::sendHighQualityUpgradesSetting(quint8 enabled) {
    sendSettings({Protocol::Setting::highQualityUpgrades(enabled)});
}

void VnServerConnection::requestChannel(const QString& name, ChannelFactory factory) {
    const QByteArray utf8 = name.toUtf8();
    std::string key = toStd(utf8);
    // The pending set and the held requests are kept on the network thread; the name is already
    // converted, and the call is queued with it.
    if (!onOwnThread()) {
        // The pending set belongs to the network thread; requests keep their order.
        QMetaObject::invokeMethod(
            this,
            [this, key = std::move(key), f = std::move(factory)]() mutable {
                doRequestChannel(key, std::move(f));
            },
            Qt::QueuedConnection);
        return;
    }
    doRequestChannel(key, std::move(factory));
}

void VnServerConnection::doRequestChannel(const std::string& name, ChannelFactory factory) {
    // A second request for a name still pending is ignored; the first factory stays.
    if (m_pendingChannels.count(name))
        return;
    m_pendingChannels.emplace(name, std::move(factory));
    // Sent at once in the main sequence; earlier, it is held until onSettings() enters it.
    if (state() == MainSequence)
        channelOpenRequest(name);
    else
        m_channelRequestsToSend.push_back(name);
}

std::shared_ptr<Protocol::Channel> VnServerConnection::channel(const QString& name) const {
    // Locked because the table is read from other threads, while onChannelOpen() and
    // onChannelClose() change it on the network thread. An unknown name gives null.
    QMutexLocker lock(&m_channelsMutex);
    return m_namedChannels.value(name);
}

std::shared_ptr<Protocol::Channel> VnServerConnection::onChannelOpen(std::string name, unsigned char number) {
    const auto pending = m_pendingChannels.find(name);
    // A channel the server opens without a request is an error and gets no channel object.
    if (pending == m_pendingChannels.end()) {
        reportError("Got channel open for unrequested channel", Protocol::ErrorLevel::UnrequestedChannel);
        return {};
    }
    // The factory is taken out before it is called, so one request yields at most one channel; a
    // null factory or a null result leaves the channel unopened.
    ChannelFactory factory = std::move(pending->second);
    m_pendingChannels.erase(pending);
    std::shared_ptr<Protocol::Channel> created = factory ? factory(name, number) : nullptr;
    if (!created)
        return {};
    const QString qname = QString::fromStdString(name);
    {
        QMutexLocker lock(&m_channelsMutex);
        m_namedChannels.insert(qname, created);
    }
    emit channelOpened(qname);
    return created;
}

void VnServerConnection::onChannelClose(std::string name, unsigned char number) {
    Q_UNUSED(number)
    const QString qname = QString::fromStdString(name);
    // Emitted while the channel is still in the table, and it is removed afterwards.
    emit channelClosed(qname);
    std::shared_ptr<Protocol::Channel> released;
    {
        QMutexLocker lock(&m_channelsMutex);
        released = m_namedChannels.take(qname);
    }
    // `released` goes here, outside the lock; the machine still holds its own reference.
}

void VnServerConnection::onNetworkDetectBegin() {
    // A second Begin before the End starts the measurement over; the End then closes the later one.
    m_networkDetectTimer.restart();
    // Counting restarts at Begin, so End reports the bytes received since the measurement began.
    m_receivedBytes = 0;
    m_networkDetectOpen = true;
}

void VnServerConnection::onNetworkDetectEnd(std::uint64_t value) {
    // Results answer the End of a measurement; an End that closes no Begin has nothing to report.
    if (!m_networkDetectOpen) {
        // A stray End is logged only the first time and answers nothing.
        if (!m_strayNetworkDetectEndLogged) {
            m_strayNetworkDetectEndLogged = true;
            qCWarning(lcConnection) << "Network detection end without its begin ignored";
        }
        return;
    }
    m_networkDetectOpen = false;
    const quint64 elapsed = quint64(m_networkDetectTimer.elapsed());
    // The results are sent only in the main sequence; an End before it is consumed without an
    // answer.
    if (state() == MainSequence)
        sendNetworkDetectResults(value, elapsed, m_receivedBytes);
}

void VnServerConnection::onPointerCreate(std::uint8_t pointerId, std::uint16_t hotspotX,
                                         std::uint16_t hotspotY, Protocol::Blob png) {
    // The byte bound is checked before the image is copied into a QByteArray.
    if (png.size() > std::size_t(MaxPointerBytes)) {
        qCWarning(lcConnection) << "Pointer image of" << png.size() << "bytes dropped";
        return;
    }
    QByteArray bytes(reinterpret_cast<const char*>(png.data()), static_cast<int>(png.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The header alone: the pixels are decoded when the shape is shown.
    QImageReader reader(&buffer, "PNG");
    // Reads only the PNG header; an image whose size cannot be read, or that is wider or taller
    // than MaxPointerSide, is dropped.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > MaxPointerSide || size.height() > MaxPointerSide) {
        qCWarning(lcConnection) << "Pointer image of size" << size << "dropped";
        return;
    }
    buffer.close();
    // The PNG bytes go on undecoded, with the hotspot as a point.
    emit createPointer(pointerId, QPoint(hotspotX, hotspotY), bytes);
}

// This and the pointer callbacks below forward the server's pointer messages as signals, with
// their values unchanged.
void VnServerConnection::onPointerHide() {
    emit hidePointer();
}

void VnServerConnection::onPointerPosition(std::uint16_t x, std::uint16_t y) {
    emit movePointer(QPoint(x, y));
}

void VnServerConnection::onPointerSetCached(std::uint8_t pointerId) {
    emit setPointer(pointerId);
}

void VnServerConnection::onPointerSystem() {
    emit setSystemPointer();
}
