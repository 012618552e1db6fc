/*
 * A test double for the server end of the "clientcomm" channel. It builds frames with FrameWriter
 * on the channel's number, sends them through the Server, and decodes the client's frames into
 * CcFrame records. onFrame sees every frame the server receives and keeps those on this channel in
 * m_received. Once startFlood has run, it stops keeping frames and only counts the client's
 * Responses and Nacks. Each flood kind gets a sending closure that a Flooder calls repeatedly,
 * except the refill kind, where each counted answer triggers one more notification. The channel
 * number is asked of the server on every use, and 0 means closed.
 */
#include "SimClientComm.h"

#include "SimFlood.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QJsonDocument>
#include <QTimer>

#include <memory>

namespace DisplaySim {

// The name passed to Server::channelNumber in number().
const QString ClientCommPeer::ChannelName = QStringLiteral("clientcomm");

namespace {

// Single-line JSON text, used as the data blob of every vn-* message built here.
QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString utf8(const QByteArray& bytes) {
    return QString::fromUtf8(bytes);
}

} // namespace

// An invalid document, or JSON whose top level is not an object, yields an empty object here
// rather than an error.
QJsonObject CcFrame::json() const {
    return QJsonDocument::fromJson(data).object();
}

ClientCommPeer::ClientCommPeer(Server& server, QObject* parent)
    : QObject(parent)
    , m_server(server) {
    // Every received frame from the server reaches onFrame, which filters by channel number
    // itself.
    connect(&m_server, &Server::frameReceived, this, &ClientCommPeer::onFrame);
}

// Asked of the server each time, so the value follows the channel opening or closing, with 0 while
// it is closed.
quint8 ClientCommPeer::number() const {
    return m_server.channelNumber(ChannelName);
}

// Polls every 10 ms through a short nested event loop, so the server can process the client's open
// request in the meantime. The default 5000 ms allows roughly 500 checks, and the result is
// whether the channel is open when the loop ends.
bool ClientCommPeer::awaitOpen(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (number() == 0 && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return number() != 0;
}

void ClientCommPeer::sendCapabilities(const QList<QByteArray>& entries) {
    // Capabilities layout: an LEB128 entry count, then each entry as a blob.
    FrameWriter w(number(), CcMsg::Capabilities);
    w.leb128(quint32(entries.size()));
    for (const QByteArray& entry : entries)
        w.blob(entry);
    m_server.send(w.bytes());
}

void ClientCommPeer::sendSettings(const QStringList& types, quint8 format) {
    // Settings layout: the format byte, then the type strings back to back with no count. The
    // decoder reads names until the frame ends.
    FrameWriter w(number(), CcMsg::Settings);
    w.u8(format);
    for (const QString& type : types)
        w.string(type);
    m_server.send(w.bytes());
}

// Message layout: a 16-bit request id, the type, and the data blob. Id 0 is used here for events
// that want no answer.
void ClientCommPeer::sendMessage(quint16 id, const QString& type, const QByteArray& data) {
    m_server.send(FrameWriter(number(), CcMsg::Message).u16(id).string(type).blob(data).bytes());
}

void ClientCommPeer::sendResponse(quint16 id, const QByteArray& data) {
    m_server.send(FrameWriter(number(), CcMsg::Response).u16(id).blob(data).bytes());
}

void ClientCommPeer::sendNack(quint16 id, const QString& status) {
    m_server.send(FrameWriter(number(), CcMsg::Nack).u16(id).string(status).bytes());
}

// The given bytes go out unchecked after the channel number, so tests can send frames the encoders
// would never build.
void ClientCommPeer::sendRaw(const QByteArray& afterChannelByte) {
    m_server.sendChannelFrame(number(), afterChannelByte);
}

void ClientCommPeer::shareHello(quint16 id, const QString& client, const QString& role, const QString& login,
                                const QString& version) {
    const QJsonObject params{{"client", client}, {"role", role}, {"login", login}, {"version", version}};
    // A hello is a request with the caller's id, while the other share events below go out with id
    // 0.
    sendMessage(id, QStringLiteral("vn-share"), compact({{"method", "hello"}, {"params", params}}));
}

void ClientCommPeer::shareClientNotify(const QJsonArray& clients) {
    sendMessage(0, QStringLiteral("vn-share"),
                compact({{"method", "client-notify"}, {"params", QJsonObject{{"clients", clients}}}}));
}

void ClientCommPeer::shareMeNotify(const QJsonObject& me) {
    sendMessage(0, QStringLiteral("vn-share"),
                compact({{"method", "me-notify"}, {"params", QJsonObject{{"me", me}}}}));
}

void ClientCommPeer::shareMessage(const QString& client, const QJsonValue& message) {
    sendMessage(
        0, QStringLiteral("vn-share"),
        compact({{"method", "message"}, {"params", QJsonObject{{"client", client}, {"message", message}}}}));
}

QJsonObject ClientCommPeer::participant(const QString& client, const QString& role, const QString& status,
                                        const QString& name, const QString& login, const QString& version) {
    // Static, so participantList can build entries without touching any peer state.
    return {{"client", client}, {"role", role},   {"status", status},
            {"name", name},     {"login", login}, {"version", version}};
}

void ClientCommPeer::notify(quint16 id, const QJsonObject& request) {
    sendMessage(id, QStringLiteral("vn-notify"), compact(request));
}

void ClientCommPeer::openUrl(quint16 id, const QJsonObject& request) {
    sendMessage(id, QStringLiteral("vn-url"), compact(request));
}

CcFrame ClientCommPeer::decode(const QByteArray& frame) {
    CcFrame f;
    f.bytes = frame;
    FrameReader r(frame, 1);
    // A frame too short for a message id comes back with messageId 0, wellFormed false and only
    // bytes filled in.
    if (!r.u8(f.messageId))
        return f;
    switch (f.messageId) {
    case CcMsg::Settings: {
        if (!r.u8(f.format))
            return f;
        // Types run to the end of the frame, so a Settings frame holding only its format byte is
        // well-formed with an empty list.
        while (!r.atEnd()) {
            QByteArray name;
            if (!r.blob(name))
                return f;
            f.types << utf8(name);
        }
        f.wellFormed = true;
        break;
    }
    case CcMsg::Message: {
        QByteArray type;
        // The && chain stops at the first field that fails, and any trailing bytes also make the
        // frame malformed. type is still set from whatever was read before the failure.
        f.wellFormed = r.u16(f.requestId) && r.blob(type) && r.blob(f.data) && r.atEnd();
        f.type = utf8(type);
        break;
    }
    case CcMsg::Response:
        f.wellFormed = r.u16(f.requestId) && r.blob(f.data) && r.atEnd();
        break;
    case CcMsg::Nack: {
        QByteArray status;
        f.wellFormed = r.u16(f.requestId) && r.blob(status) && r.atEnd();
        f.status = utf8(status);
        break;
    }
    // Capabilities and unknown ids are recorded with their id only and stay not well-formed.
    default:
        break;
    }
    return f;
}

void ClientCommPeer::onFrame(const ClientFrame& frame) {
    // Frames arriving while the channel is closed, or on any other channel, are dropped.
    if (number() == 0 || frame.channel != number())
        return;
    if (!m_counting) {
        m_received.append(decode(frame.bytes));
        return;
    }
    // During a flood frames are not kept. Each Response or Nack counts as one answer, and if a
    // refill flood has set m_refill, that answer sends the next notification before floodAnswered
    // is emitted.
    if (frame.messageId == CcMsg::Response || frame.messageId == CcMsg::Nack) {
        ++m_floodAnswers;
        if (m_refill)
            m_refill();
        emit floodAnswered();
    }
}

std::optional<CcFlood> ccFloodKind(const QString& name) {
    static const QHash<QString, CcFlood> kinds{
        {QStringLiteral("urls"), CcFlood::Urls},
        {QStringLiteral("urls-offered"), CcFlood::UrlsOfferedEachTime},
        {QStringLiteral("notifications"), CcFlood::Notifications},
        {QStringLiteral("notifications-offered"), CcFlood::NotificationsOfferedEachTime},
        {QStringLiteral("participants"), CcFlood::ParticipantLists},
        {QStringLiteral("unknown-type"), CcFlood::UnknownType},
        {QStringLiteral("notifications-refill"), CcFlood::NotificationRefill},
    };
    const auto it = kinds.constFind(name);
    // An unknown name yields nullopt rather than a default kind.
    if (it == kinds.cend())
        return std::nullopt;
    return *it;
}

// Participants that all differ from those of the lists before and after: everyone joins and leaves, and
// the input passes on.
QByteArray ClientCommPeer::participantList(int serial) const {
    QJsonArray clients;
    for (int i = 0; i < ParticipantsPerList; ++i) {
        // Ids encode the list serial and a zero-padded index. For serial 5: client-5-0000 through
        // client-5-0299.
        const QString id = QStringLiteral("client-%1-%2").arg(serial).arg(i, 4, 10, QLatin1Char('0'));
        // Entry 0 is always the master. The entry whose index equals serial % 300 has status
        // input: for serial 5 that is entry 5. Among the rest, indexes with i % 7 == 3 (3, 10, 17,
        // …) are lobby, and all others are viewing.
        clients.append(participant(id, i == 0 ? QStringLiteral("master") : QStringLiteral("viewer"),
                                   i == serial % ParticipantsPerList ? QStringLiteral("input")
                                   : i % 7 == 3                       ? QStringLiteral("lobby")
                                                                      : QStringLiteral("viewing"),
                                   QStringLiteral("Person %1 of list %2").arg(i).arg(serial),
                                   QStringLiteral("login%1").arg(i), QStringLiteral("1.0")));
    }
    return compact({{"method", "client-notify"}, {"params", QJsonObject{{"clients", clients}}}});
}

void ClientCommPeer::startFlood(CcFlood kind, int durationMs) {
    // One Flooder is made on first use and reused, and its done signal is forwarded as floodDone.
    if (!m_flooder) {
        m_flooder = new Flooder(m_server, this);
        connect(m_flooder, &Flooder::done, this, &ClientCommPeer::floodDone);
    }
    // From here onFrame counts answers instead of storing frames, until the peer is discarded.
    m_counting = true;
    m_floodAnswers = 0;
    // Never 0: every request wants its answer.
    const auto nextId = [this] {
        // Wraps from 65535 past 0 to 1.
        if (++m_nextId == 0)
            ++m_nextId;
        return m_nextId;
    };
    const QString url = QStringLiteral("vn-url");
    const QString notifyType = QStringLiteral("vn-notify");
    std::function<void()> sendOne;
    switch (kind) {
    case CcFlood::Urls:
    case CcFlood::UrlsOfferedEachTime: {
        const bool offer = kind == CcFlood::UrlsOfferedEachTime;
        // The type is offered before the first request so the client serves it. The
        // OfferedEachTime variants repeat the Settings frame before every request.
        sendSettings({url});
        sendOne = [this, offer, url, nextId] {
            if (offer)
                sendSettings({url});
            const quint16 id = nextId();
            openUrl(id, {{"url", QStringLiteral("https://example.org/flood/%1").arg(id)}});
        };
        break;
    }
    case CcFlood::Notifications:
    case CcFlood::NotificationsOfferedEachTime: {
        const bool offer = kind == CcFlood::NotificationsOfferedEachTime;
        sendSettings({notifyType});
        sendOne = [this, offer, notifyType, nextId] {
            if (offer)
                sendSettings({notifyType});
            const quint16 id = nextId();
            notify(id, {{"message", QStringLiteral("Flood %1").arg(id)}, {"buttons", "ok"}});
        };
        break;
    }
    case CcFlood::ParticipantLists: {
        sendSettings({QStringLiteral("vn-share")});
        // Lists made in advance: the simulator's own JSON writing would set the pace otherwise.
        auto lists = std::make_shared<QList<QByteArray>>();
        // Sixteen lists are built once and cycled: serial 17 sends list 17 % 16 = 1. Shared
        // pointers keep the lists and counter alive and shared across copies of the closure.
        for (int i = 0; i < 16; ++i)
            lists->append(participantList(i));
        auto serial = std::make_shared<int>(0);
        sendOne = [this, lists, serial] {
            sendMessage(0, QStringLiteral("vn-share"), lists->at((*serial)++ % lists->size()));
        };
        break;
    }
    case CcFlood::UnknownType:
        // vn-unserved is never offered in a Settings frame.
        sendOne = [this, nextId] { sendMessage(nextId(), QStringLiteral("vn-unserved"), "{}"); };
        break;
    case CcFlood::NotificationRefill:
        // Not timed: the server keeps its line of notifications full until the client goes.
        sendSettings({notifyType});
        // Reset before the first burst, so floodMessages counts only this refill run.
        m_refillSent = 0;
        m_refill = [this, nextId] {
            const quint16 id = nextId();
            notify(id, {{"message", QStringLiteral("Refill %1").arg(id)}, {"buttons", "ok"}});
            ++m_refillSent;
        };
        // The <= sends RefillWaiting + 1 = 33 notifications up front. After that, each counted
        // answer in onFrame sends one more, so the number awaiting an answer stays at 33.
        for (int i = 0; i <= RefillWaiting; ++i)
            m_refill();
        // floodDone is queued and emitted on the next event loop pass, after startFlood has
        // returned. Sending continues afterwards through the answers.
        QTimer::singleShot(0, this, &ClientCommPeer::floodDone);
        // The Flooder is not started in this mode, so flooding() does not report refill activity.
        return;
    }
    m_flooder->start(durationMs, std::move(sendOne));
}

int ClientCommPeer::floodMessages() const {
    // Adds timed sends to refill sends, and m_refillSent is reset only when a refill flood starts.
    return (m_flooder ? m_flooder->sent() : 0) + m_refillSent;
}

bool ClientCommPeer::flooding() const {
    return m_flooder && m_flooder->running();
}

std::optional<CcFrame> ClientCommPeer::awaitFrame(quint8 messageId, int timeoutMs) {
    const quint8 channel = number();
    // A closed channel returns nullopt at once without waiting.
    if (channel == 0)
        return std::nullopt;
    const auto frame = m_server.awaitFrame(channel, messageId, timeoutMs);
    if (!frame)
        return std::nullopt;
    return decode(frame->bytes);
}

std::optional<CcFrame> ClientCommPeer::awaitRequest(const QString& type, int timeoutMs) {
    const quint8 channel = number();
    if (channel == 0)
        return std::nullopt;
    const auto frame = m_server.awaitFrame(
        [&](const ClientFrame& f) {
            // Each candidate frame is decoded so its request type can be compared, and only
            // Message frames on this channel qualify.
            return f.channel == channel && f.messageId == CcMsg::Message && decode(f.bytes).type == type;
        },
        timeoutMs);
    if (!frame)
        return std::nullopt;
    return decode(frame->bytes);
}

std::optional<QStringList> ClientCommPeer::awaitClientTypes(int timeoutMs) {
    const auto frame = awaitFrame(CcMsg::Settings, timeoutMs);
    // A Settings frame is accepted only if it is well-formed with format 1, otherwise the result
    // is nullopt.
    if (!frame || !frame->wellFormed || frame->format != 1)
        return std::nullopt;
    return frame->types;
}

} // namespace DisplaySim
