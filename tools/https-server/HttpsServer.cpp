#include "HttpsServer.h"

#include "TestCertificate.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

namespace HttpsPeer {

namespace {

// Largest buffer allowed while no blank line ending the head has arrived; past this the client
// gets 400 and is disconnected.
constexpr int maxHeadBytes = 64 * 1024;
// Largest content-length accepted; a larger, negative or unparsable value gets 413.
constexpr qint64 maxBodyBytes = 64 * 1024 * 1024;
// Once more requests than this are recorded, the oldest are dropped first.
constexpr int maxRecordedRequests = 10000;

// Gives the reason phrase used when a Response carries none of its own; codes not listed get the
// generic "Status".
QByteArray reasonFor(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Writes one chunk per step, 20 ms apart. The timer uses the socket as context, so pending steps
// are dropped once it is deleted. After the last chunk it disconnects only if end is set;
// otherwise the stream stays open for pushToStreams. For example, three chunks go out at about 0,
// 20 and 40 ms, and the close comes at about 60 ms.
void writeChunks(QPointer<QTcpSocket> socket, const QList<QByteArray>& chunks, int index, bool end) {
    if (!socket)
        return;
    if (index < chunks.size()) {
        socket->write(chunks.at(index));
        socket->flush();
        QTimer::singleShot(20, socket,
                           [socket, chunks, index, end] { writeChunks(socket, chunks, index + 1, end); });
        return;
    }
    if (end)
        socket->disconnectFromHost();
}

// Writes bytes one at a time, ms apart; then done, if the socket is still there.
void writeSlowly(QPointer<QTcpSocket> socket, const QByteArray& bytes, int index, int ms,
                 const std::function<void()>& done) {
    if (!socket)
        return;
    if (index >= bytes.size()) {
        done();
        return;
    }
    // One byte per step, so a 10-byte body at 5 ms takes about 50 ms before done runs.
    socket->write(bytes.mid(index, 1));
    socket->flush();
    QTimer::singleShot(ms, socket,
                       [socket, bytes, index, ms, done] { writeSlowly(socket, bytes, index + 1, ms, done); });
}

// Builds a key such as "GET /x". Keys ending in '/' also act as prefix routes in answer.
QString routeKey(const QByteArray& method, const QString& path) {
    return QString::fromLatin1(method) + QLatin1Char(' ') + path;
}

} // namespace

// A body that is not a JSON object yields an empty object.
QJsonObject Request::json() const {
    return QJsonDocument::fromJson(body).object();
}

// Only objects and arrays are serialized; any other value leaves the body empty but still labelled
// as JSON.
Response Response::json(const QJsonValue& document, int status) {
    Response r;
    r.status = status;
    if (document.isObject())
        r.body = QJsonDocument(document.toObject()).toJson(QJsonDocument::Compact);
    else if (document.isArray())
        r.body = QJsonDocument(document.toArray()).toJson(QJsonDocument::Compact);
    r.header("Content-Type", "application/json");
    return r;
}

// Produces {"error":{"name":…,"message":…}} with json's default status.
Response Response::error(const QString& name, const QString& message) {
    return json(QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("name"), name},
                                                                  {QStringLiteral("message"), message}}}});
}

Response Response::raw(const QByteArray& body, const QByteArray& contentType, int status) {
    Response r;
    r.status = status;
    r.body = body;
    if (!contentType.isEmpty())
        r.header("Content-Type", contentType);
    return r;
}

// Wraps the body in a minimal HTML page, using raw's default status.
Response Response::page(const QByteArray& body) {
    return raw("<html><body>" + body + "</body></html>", "text/html");
}

// Has no body and no headers; a non-empty reason replaces the phrase from reasonFor in send.
Response Response::withStatus(int status, const QByteArray& reason) {
    Response r;
    r.status = status;
    r.reason = reason;
    return r;
}

Response Response::redirect(const QUrl& to, int status) {
    Response r;
    r.status = status;
    r.header("Location", to.toEncoded());
    return r;
}

// send marks the connection held and writes nothing, so the client waits until it gives up or the
// server drops it.
Response Response::silent() {
    Response r;
    r.kind = Silent;
    return r;
}

// send aborts the socket without writing any reply.
Response Response::drop() {
    Response r;
    r.kind = Drop;
    return r;
}

// send opens a TCP connection to the URL's host and port and pipes bytes both ways.
Response Response::relay(const QUrl& to) {
    Response r;
    r.kind = Relay;
    r.relayTo = to;
    return r;
}

// Always adds Cache-Control: no-cache; send leaves the connection open afterwards as a stream.
Response Response::stream(const QList<QByteArray>& chunks, bool end, const QByteArray& contentType) {
    Response r;
    r.kind = Stream;
    r.chunks = chunks;
    r.endStream = end;
    if (!contentType.isEmpty())
        r.header("Content-Type", contentType);
    r.header("Cache-Control", "no-cache");
    return r;
}

// SHA-256 fingerprint of the certificate.
QByteArray Certificate::digest() const {
    return certificate.digest(QCryptographicHash::Sha256);
}

Certificate selfSignedCertificate(const QString& name) {
    static QHash<QString, Certificate> made;
    const auto found = made.constFind(name);
    if (found != made.constEnd())
        return found.value();

    Certificate pair;
    const TestCertificatePem pem = makeTestCertificate(QStringLiteral("/CN=127.0.0.1/O=%1").arg(name));
    if (!pem.error.isEmpty()) {
        pair.error = pem.error;
        return pair;
    }
    pair.certificate = QSslCertificate(pem.certificatePem, QSsl::Pem);
    pair.key = QSslKey(pem.keyPem, QSsl::Ec, QSsl::Pem);
    if (pair.isNull()) {
        pair.error = QStringLiteral("openssl wrote an unreadable certificate");
        return pair;
    }
    made.insert(name, pair);
    return pair;
}

// Passes each incoming descriptor straight to Server::accept, so the server itself chooses between
// a plain and a TLS socket.
class Server::Listener : public QTcpServer {
public:
    explicit Listener(Server* server)
        : QTcpServer(server)
        , m_server(server) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_server->accept(descriptor); }

private:
    Server* m_server;
};

struct Server::Connection {
    QTcpSocket* socket = nullptr;
    // Bytes received but not yet consumed as a request; it can hold several pipelined requests.
    QByteArray buffer;
    QByteArray head; // the raw head of the request being answered
    QPointer<QTcpSocket> relay; // where a relayed connection's bytes go
    bool held = false; // silent or streaming: no more requests are read
    // Counted by openStreams and written to by pushToStreams and endStreams.
    bool streaming = false;
    // Set once the TLS handshake completes, or immediately for plain HTTP; an error while it is
    // still false counts as a refused handshake.
    bool encrypted = false;
};

Server::Server(QObject* parent)
    : QObject(parent)
    , m_token("token-of-the-test-server") {
    installDefaultRoutes();
}

// Disconnecting first keeps abort's signals from reaching forget, which would change m_connections
// during this loop; m_dead holds connections whose deferred deletion has not run yet.
Server::~Server() {
    for (Connection* c : qAsConst(m_connections)) {
        c->socket->disconnect(this);
        c->socket->abort();
        delete c;
    }
    qDeleteAll(m_dead);
}

// In Https mode the certificate is made only once and kept. Listening happens only on loopback;
// port() reports the port actually bound. On failure the reason is left in m_error.
bool Server::start(Mode mode, quint16 port) {
    m_mode = mode;
    if (mode == Https && m_certificate.isNull()) {
        m_certificate = selfSignedCertificate();
        if (m_certificate.isNull()) {
            m_error = m_certificate.error;
            return false;
        }
    }
    m_listener = new Listener(this);
    if (!m_listener->listen(QHostAddress::LocalHost, port)) {
        m_error = m_listener->errorString();
        return false;
    }
    return true;
}

// Returns 0 before start has created the listener.
quint16 Server::port() const {
    return m_listener ? m_listener->serverPort() : 0;
}

QUrl Server::url() const {
    QUrl u;
    u.setScheme(m_mode == Https ? QStringLiteral("https") : QStringLiteral("http"));
    u.setHost(QStringLiteral("127.0.0.1"));
    u.setPort(port());
    return u;
}

// Registers a relay only for GET; the handler ignores the request and always answers
// Response::relay(to).
void Server::relayTo(const QString& path, const QUrl& to, bool needsToken) {
    m_routes.insert(routeKey("GET", path),
                    Route{[to](const Request&) { return Response::relay(to); }, needsToken, true});
}

void Server::route(const QByteArray& method, const QString& path, Handler handler, bool needsToken) {
    m_routes.insert(routeKey(method, path), Route{std::move(handler), needsToken});
}

// Each response is queued and consumed once, oldest first for a given method and path, and scripts
// are consulted before any route.
void Server::script(const QByteArray& method, const QString& path, const QList<Response>& responses) {
    for (const Response& r : responses)
        m_scripted.append(Scripted{method, path, r});
}

QJsonArray Server::sessions() const {
    return m_sessions;
}

void Server::setSessions(const QJsonArray& sessions) {
    m_sessions = sessions;
}

// Matches the decoded path exactly and returns results oldest first, within the last
// maxRecordedRequests.
QList<Request> Server::requests(const QString& path) const {
    QList<Request> out;
    for (const Request& r : m_requests) {
        if (r.path == path)
            out.append(r);
    }
    return out;
}

int Server::openStreams() const {
    int n = 0;
    for (const Connection* c : m_connections) {
        if (c->streaming)
            ++n;
    }
    return n;
}

// Writes the raw bytes without adding any framing; pushEvent supplies event-stream framing.
void Server::pushToStreams(const QByteArray& bytes) {
    for (Connection* c : qAsConst(m_connections)) {
        if (c->streaming) {
            c->socket->write(bytes);
            c->socket->flush();
        }
    }
}

// Formats a server-sent event: an optional event line, one data line of compact JSON, then a blank
// line. For example, type "ping" with {"a":1} gives "event: ping\ndata: {"a":1}\n\n"; with an
// empty type only the data line is sent.
void Server::pushEvent(const QString& type, const QJsonObject& data) {
    QByteArray event;
    if (!type.isEmpty())
        event += "event: " + type.toUtf8() + "\n";
    event += "data: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
    pushToStreams(event);
}

void Server::endStreams() {
    // Iterates over a copy because disconnecting can emit disconnected synchronously, and forget
    // then removes entries from m_connections.
    const QList<Connection*> all = m_connections;
    for (Connection* c : all) {
        if (c->streaming)
            c->socket->disconnectFromHost();
    }
}

void Server::dropConnections() {
    // Iterates over a copy because abort reaches forget, which removes entries from the list.
    const QList<Connection*> all = m_connections;
    for (Connection* c : all)
        c->socket->abort();
}

// For HTTPS the handshake starts at once, no peer certificate is requested and TLS errors are
// ignored. For plain HTTP, encrypted is set immediately so later errors are not counted as refused
// handshakes. Sockets are children of the server, so they are also destroyed with it.
void Server::accept(qintptr descriptor) {
    auto* c = new Connection;
    if (m_mode == Https) {
        auto* ssl = new QSslSocket(this);
        c->socket = ssl;
        if (!ssl->setSocketDescriptor(descriptor)) {
            delete ssl;
            delete c;
            return;
        }
        ssl->setLocalCertificate(m_certificate.certificate);
        ssl->setPrivateKey(m_certificate.key);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        connect(ssl, &QSslSocket::encrypted, this, [c] { c->encrypted = true; });
        connect(ssl, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), ssl,
                [ssl] { ssl->ignoreSslErrors(); });
        ssl->startServerEncryption();
    } else {
        c->socket = new QTcpSocket(this);
        if (!c->socket->setSocketDescriptor(descriptor)) {
            delete c->socket;
            delete c;
            return;
        }
        c->encrypted = true;
    }
    m_connections.append(c);
    connect(c->socket, &QTcpSocket::readyRead, this, [this, c] { readFrom(c); });
    connect(c->socket, &QTcpSocket::disconnected, this, [this, c] { forget(c); });
    // An error before the handshake finishes, for example a client rejecting the self-signed
    // certificate, increments m_refusedHandshakes.
    connect(c->socket, &QAbstractSocket::errorOccurred, this, [this, c](QAbstractSocket::SocketError) {
        if (!c->encrypted)
            ++m_refusedHandshakes;
        forget(c);
    });
}

// Counts connections that are parked by a silent, delayed or trickling reply and still connected;
// streams and relays are not counted. Each bool adds 0 or 1.
int Server::heldRequests() const {
    int held = 0;
    for (const Connection* c : m_connections)
        held +=
            c->held && !c->streaming && !c->relay && c->socket->state() == QAbstractSocket::ConnectedState;
    return held;
}

void Server::forget(Connection* c) {
    // This guard makes a second call, such as errorOccurred after disconnected, do nothing.
    if (!m_connections.removeOne(c))
        return;
    c->socket->disconnect(this);
    c->socket->deleteLater();
    // Deleted later: this may run inside readFrom for the same connection.
    m_dead.append(c);
    // Every call schedules a sweep; a later sweep finds the list already empty.
    QTimer::singleShot(0, this, [this] {
        qDeleteAll(m_dead);
        m_dead.clear();
    });
}

void Server::readFrom(Connection* c) {
    // Once relaying, client bytes go straight upstream without parsing.
    if (c->relay) {
        c->relay->write(c->socket->readAll());
        return;
    }
    c->buffer += c->socket->readAll();
    // Loops so that several pipelined requests in one buffer are each answered, stopping when a
    // reply holds the connection or the next request is incomplete.
    while (!c->held) {
        const int headEnd = c->buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (c->buffer.size() > maxHeadBytes) {
                send(c, Response::withStatus(400));
                c->socket->disconnectFromHost();
            }
            return;
        }
        // Lines are split on '\n' and trimmed, which removes the '\r' of each CRLF.
        const QList<QByteArray> lines = c->buffer.left(headEnd).split('\n');
        // The request line must have exactly three space-separated parts, as in "GET /a?id=1
        // HTTP/1.1".
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3) {
            send(c, Response::withStatus(400));
            c->socket->disconnectFromHost();
            return;
        }
        Request request;
        request.method = requestLine.at(0);
        const QUrl target = QUrl::fromEncoded(requestLine.at(1));
        request.path = target.path(QUrl::FullyDecoded);
        request.query = QUrlQuery(target);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        bool ok = true;
        // A missing content-length means no body is expected.
        const qint64 length = request.headers.value("content-length", "0").toLongLong(&ok);
        if (!ok || length < 0 || length > maxBodyBytes) {
            send(c, Response::withStatus(413));
            c->socket->disconnectFromHost();
            c->held = true;
            return;
        }
        // Waits for the full body. For example, with headEnd 100 and length 20, the buffer needs
        // 124 bytes.
        if (c->buffer.size() < headEnd + 4 + length)
            return;
        request.body = c->buffer.mid(headEnd + 4, int(length));
        // The head is kept so that a relay can replay it upstream unchanged.
        c->head = c->buffer.left(headEnd + 4);
        c->buffer.remove(0, headEnd + 4 + int(length));
        answer(c, request);
        // answer may have aborted the connection, which calls forget; c then waits in m_dead and
        // must not be read again.
        if (!m_connections.contains(c))
            return;
    }
}

// Records the request, then looks for the first matching script, then an exact route, then the
// longest prefix route, and otherwise answers 404. A route that needs the token accepts a request
// with a matching token header; for a route admitting guests, a query id listed in m_guestSessions
// is also accepted. The check is skipped when the server token is empty.
void Server::answer(Connection* c, const Request& request) {
    m_requests.append(request);
    while (m_requests.size() > maxRecordedRequests)
        m_requests.removeFirst();

    Response response;
    bool found = false;
    for (int i = 0; i < m_scripted.size(); ++i) {
        if (m_scripted.at(i).method == request.method && m_scripted.at(i).path == request.path) {
            response = m_scripted.takeAt(i).response;
            found = true;
            break;
        }
    }
    if (!found) {
        auto route = m_routes.constFind(routeKey(request.method, request.path));
        if (route == m_routes.constEnd()) {
            // A prefix route: the longest registered "METHOD /prefix/" that the path begins with.
            int best = -1;
            for (auto it = m_routes.constBegin(); it != m_routes.constEnd(); ++it) {
                const QString& key = it.key();
                const QString prefix = routeKey(request.method, QString());
                if (!key.endsWith(QLatin1Char('/')) || !key.startsWith(prefix))
                    continue;
                const QString path = key.mid(prefix.size());
                // For example, with "GET /api/" and "GET /api/v1/" registered, the path /api/v1/x
                // picks the second, because 8 characters beat 5.
                if (request.path.startsWith(path) && path.size() > best) {
                    best = path.size();
                    route = it;
                }
            }
        }
        if (route == m_routes.constEnd()) {
            response = Response::raw("no such route", "text/plain", 404);
        } else if (route->needsToken && !m_token.isEmpty() && request.header("X-VELNOR-TOKEN") != m_token &&
                   !(route->admitsGuests && m_guestSessions.contains(request.query.queryItemValue(
                                                QStringLiteral("id"), QUrl::FullyDecoded)))) {
            response = Response::raw("token required", "text/plain", 403);
        } else {
            response = route->handler(request);
        }
    }
    // For a delayed reply, build, if set, runs only when the timer fires, so the reply reflects
    // state at that time.
    if (response.delayMs > 0) {
        // Nothing more is read from this connection until the late answer has gone.
        c->held = true;
        QTimer::singleShot(response.delayMs, this, [this, c, response] {
            if (!m_connections.contains(c))
                return;
            c->held = false;
            Response now = response.build ? response.build() : response;
            now.delayMs = 0;
            send(c, now);
            // Resumes parsing of pipelined bytes that arrived while the connection was held.
            if (m_connections.contains(c) && !c->held && !c->buffer.isEmpty())
                readFrom(c);
        });
    } else {
        send(c, response.build ? response.build() : response);
    }
    // Emitted once the reply has been sent or scheduled, including for delayed replies.
    emit requestReceived(request.path);
}

void Server::send(Connection* c, const Response& response) {
    QTcpSocket* socket = c->socket;
    switch (response.kind) {
    case Response::Silent:
        c->held = true;
        return;
    case Response::Drop:
        c->held = true;
        socket->abort();
        return;
    case Response::Relay: {
        c->held = true;
        // A child of the client's socket: it goes with it. Bytes written before it is connected
        // wait in its buffer.
        auto* upstream = new QTcpSocket(socket);
        c->relay = upstream;
        connect(upstream, &QTcpSocket::readyRead, socket,
                [socket, upstream] { socket->write(upstream->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, socket, [socket] { socket->disconnectFromHost(); });
        connect(upstream, &QAbstractSocket::errorOccurred, socket,
                [socket] { socket->disconnectFromHost(); });
        upstream->connectToHost(response.relayTo.host(), quint16(response.relayTo.port()));
        // The original head and any bytes already buffered go upstream, so the upstream server
        // sees the client's request as sent.
        upstream->write(c->head + c->buffer);
        c->buffer.clear();
        return;
    }
    case Response::Whole:
    case Response::Stream:
        break;
    }
    // Builds the status line; for example, 404 with no reason gives "HTTP/1.1 404 Not Found\r\n".
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      (response.reason.isEmpty() ? reasonFor(response.status) : response.reason) + "\r\n";
    for (const auto& h : response.headers)
        head += h.first + ": " + h.second + "\r\n";
    if (response.kind == Response::Whole) {
        // A 204 reply gets no Content-Length header.
        if (response.status != 204)
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        head += "\r\n";
        if (response.trickleMs <= 0) {
            socket->write(head + response.body);
            return;
        }
        // Nothing more is read from this connection until the whole body has gone.
        c->held = true;
        socket->write(head);
        socket->flush();
        // The QPointer lets the trickle stop if the socket is deleted partway through.
        writeSlowly(QPointer<QTcpSocket>(socket), response.body, 0, response.trickleMs, [this, c] {
            if (!m_connections.contains(c))
                return;
            c->held = false;
            if (!c->buffer.isEmpty())
                readFrom(c);
        });
        return;
    }
    // A stream has no length: it ends when the connection does.
    c->held = true;
    c->streaming = true;
    // Connection: close tells the client that the body runs until the socket closes.
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    socket->flush();
    // One chunk per write, a little apart, so that the client sees them as separate reads.
    writeChunks(QPointer<QTcpSocket>(socket), response.chunks, 0, response.endStream);
}

} // namespace HttpsPeer
