/*
 * Test double for the server end of the "clipboard" channel. It encodes the five messages with
 * FrameWriter and decodes client frames strictly, rejecting trailing bytes. onFrame routes each
 * frame on the channel by mode: malformed frames are only counted, and in unread-request mode
 * frames go to onUnreadMessage. During a formats flood only DataRequests are counted; otherwise
 * messages are stored both in the received list and in a pending list that awaitMessage takes
 * from. startUnreadRequests runs in two phases, Planting then Flooding, with requestSome sending
 * requests on a 10 ms timer.
 */
#include "SimClipboard.h"

#include "SimFlood.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace DisplaySim {

namespace ClipboardMsg {
QByteArray serverToClient() {
    return QByteArray(1, char(1));
}
QByteArray clientToServer() {
    return QByteArray(1, char(2));
}
} // namespace ClipboardMsg

namespace {

const QString kChannelName = QStringLiteral("clipboard");

// The count comes first as LEB128. A count larger than the bytes left is refused before the loop,
// so an oversized count fails at once instead of driving a long run of reads.
bool countedBlobs(FrameReader& r, QList<QByteArray>& list) {
    quint32 count = 0;
    if (!r.leb128(count) || count > quint32(r.remaining()))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        QByteArray entry;
        if (!r.blob(entry))
            return false;
        list.append(entry);
    }
    return true;
}

// The mirror of the reader above: the count, then each entry as a blob.
FrameWriter& countedBlobs(FrameWriter& w, const QList<QByteArray>& list) {
    w.leb128(quint32(list.size()));
    for (const QByteArray& entry : list)
        w.blob(entry);
    return w;
}

} // namespace

std::optional<ClipboardMessage> decodeClipboardFrame(const QByteArray& frame) {
    FrameReader r(frame);
    quint8 channel = 0;
    ClipboardMessage m;
    m.bytes = frame;
    // The channel byte is read and discarded, and frames shorter than two bytes give nullopt.
    if (!r.u8(channel) || !r.u8(m.id))
        return std::nullopt;
    bool ok = false;
    switch (m.id) {
    case ClipboardMsg::Capabilities:
    case ClipboardMsg::Settings:
        ok = countedBlobs(r, m.blobs);
        break;
    case ClipboardMsg::Formats:
        ok = r.u8(m.clipboardId) && countedBlobs(r, m.formats);
        break;
    case ClipboardMsg::DataRequest:
        ok = r.u8(m.clipboardId) && r.blob(m.format);
        break;
    case ClipboardMsg::DataResponse:
        // DataResponse field order: status, clipboard id, format, data.
        ok = r.u8(m.status) && r.u8(m.clipboardId) && r.blob(m.format) && r.blob(m.data);
        break;
    // Unknown ids leave ok false, so they count as malformed.
    default:
        break;
    }
    // The client writes nothing after the last field.
    if (!ok || !r.atEnd())
        return std::nullopt;
    return m;
}

SimClipboard::SimClipboard(Server& server, QObject* parent)
    : QObject(parent)
    , m_server(&server) {
    // Registers the type with Qt's meta-type system, which queued connections of messageReceived
    // require.
    qRegisterMetaType<DisplaySim::ClipboardMessage>();
    connect(&server, &Server::frameReceived, this, &SimClipboard::onFrame);
}

quint8 SimClipboard::number() const {
    // A number set with setNumber wins. Otherwise the server is asked each time, and once the
    // server is gone the QPointer is null and 0 is returned.
    if (m_number != 0 || !m_server)
        return m_number;
    return m_server->channelNumber(kChannelName);
}

void SimClipboard::sendCapabilities(const QList<QByteArray>& blobs) {
    FrameWriter w(number(), ClipboardMsg::Capabilities);
    m_server->send(countedBlobs(w, blobs).bytes());
}

void SimClipboard::sendSettings(const QList<QByteArray>& blobs) {
    FrameWriter w(number(), ClipboardMsg::Settings);
    m_server->send(countedBlobs(w, blobs).bytes());
}

void SimClipboard::sendFormats(quint8 clipboardId, const QList<QByteArray>& formats) {
    FrameWriter w(number(), ClipboardMsg::Formats);
    w.u8(clipboardId);
    m_server->send(countedBlobs(w, formats).bytes());
}

void SimClipboard::sendDataRequest(quint8 clipboardId, const QByteArray& format) {
    m_server->send(FrameWriter(number(), ClipboardMsg::DataRequest).u8(clipboardId).blob(format).bytes());
}

void SimClipboard::sendDataResponse(quint8 status, quint8 clipboardId, const QByteArray& format,
                                    const QByteArray& data) {
    m_server->send(FrameWriter(number(), ClipboardMsg::DataResponse)
                       .u8(status)
                       .u8(clipboardId)
                       .blob(format)
                       .blob(data)
                       .bytes());
}

void SimClipboard::onFrame(const ClientFrame& frame) {
    const quint8 own = number();
    if (own == 0 || frame.channel != own)
        return;
    const std::optional<ClipboardMessage> message = decodeClipboardFrame(frame.bytes);
    // Malformed frames are counted only: they are not stored or signalled.
    if (!message) {
        ++m_malformed;
        return;
    }
    // Unread-request mode takes precedence over the formats flood.
    if (m_unread != Unread::Off) {
        onUnreadMessage(*message);
        return;
    }
    if (m_counting) {
        if (message->id != ClipboardMsg::DataRequest)
            return;
        ++m_floodRequests;
        // m_flooded is set when the flood ends, so requestedAfterFlood fires once, for the first
        // DataRequest after that point.
        if (m_flooded) {
            m_flooded = false;
            emit requestedAfterFlood();
        }
        return;
    }
    // received keeps every message, while pending loses the ones awaitMessage takes.
    m_received.append(*message);
    m_pending.append(*message);
    emit messageReceived(*message);
}

void SimClipboard::startFormatsFlood(int durationMs) {
    if (!m_flooder) {
        m_flooder = new Flooder(*m_server, this);
        connect(m_flooder, &Flooder::done, this, [this] {
            // A last list containing "text/plain" follows the flood, and the client's request for
            // it is what requestedAfterFlood reports.
            sendFormats(0, {"text/plain"});
            m_flooded = true;
            emit floodDone();
        });
    }
    m_counting = true;
    m_flooded = false;
    m_floodRequests = 0;
    sendCapabilities({ClipboardMsg::serverToClient(), ClipboardMsg::clientToServer()});
    const QList<QByteArray> withText{"text/html", "text/plain"};
    const QList<QByteArray> withoutText{"image/png"};
    m_flooder->start(durationMs, [this, withText, withoutText] {
        // Alternates between the two lists by the parity of the Flooder's sent count.
        sendFormats(0, m_flooder->sent() % 2 == 0 ? withText : withoutText);
    });
}

int SimClipboard::floodMessages() const {
    if (m_unread != Unread::Off)
        return m_requests;
    return m_flooder ? m_flooder->sent() : 0;
}

QByteArray SimClipboard::plantedText(int bytes) {
    // Lines of printable text with bare line feeds, as the client sends a text back.
    static const QByteArray line = "The quick brown fox jumps over the lazy dog 0123456789 abcdefghij\n";
    QByteArray text;
    text.reserve(bytes);
    // The line is 66 bytes long. For 100 bytes: one whole line, then its first 34 bytes. A size of
    // 0 or less gives an empty text.
    while (text.size() < bytes)
        text.append(line.left(bytes - text.size()));
    return text;
}

void SimClipboard::startUnreadRequests(int durationMs, int textBytes, int readPace, int perSecond) {
    m_unread = Unread::Planting;
    m_text = plantedText(textBytes);
    m_readPace = readPace;
    // Clamped so the pacing in requestSome always allows at least one request a second.
    m_perSecond = std::max(1, perSecond);
    m_durationMs = durationMs;
    m_requests = 0;
    m_wholeAnswers = 0;
    m_emptyAnswers = 0;
    // The timer and the disconnect handler are set up once. A disconnect during Flooding stops the
    // timer and ends the run with floodDone.
    if (!m_requestTimer) {
        m_requestTimer = new QTimer(this);
        m_requestTimer->setInterval(10);
        connect(m_requestTimer, &QTimer::timeout, this, &SimClipboard::requestSome);
        connect(m_server, &Server::clientDisconnected, this, [this] {
            if (m_unread == Unread::Flooding && m_requestTimer->isActive()) {
                m_requestTimer->stop();
                emit floodDone();
            }
        });
    }
    sendCapabilities({ClipboardMsg::serverToClient(), ClipboardMsg::clientToServer()});
    // Offering text on clipboard 0 makes the client request it, which starts the exchange in
    // onUnreadMessage.
    sendFormats(0, {"text/plain"});
}

void SimClipboard::onUnreadMessage(const ClipboardMessage& message) {
    if (m_unread == Unread::Planting) {
        if (message.id == ClipboardMsg::DataRequest && message.clipboardId == 0) {
            // The client takes the text, then is asked for it back behind it.
            sendDataResponse(1, 0, "text/plain", m_text);
            sendDataRequest(0, "text/plain");
        } else if (message.id == ClipboardMsg::DataResponse && message.data == m_text) {
            m_unread = Unread::Flooding;
            emit planted();
            m_server->setReadPace(m_readPace);
            m_requestClock.start();
            m_requestTimer->start();
            requestSome();
        }
        return;
    }
    // Once Flooding, only DataResponses are counted. Replies that are neither whole nor empty fall
    // into neither count.
    if (message.id != ClipboardMsg::DataResponse)
        return;
    if (message.data == m_text)
        ++m_wholeAnswers;
    else if (message.data.isEmpty())
        ++m_emptyAnswers;
}

void SimClipboard::requestSome() {
    // Stops when the client is gone or the duration has passed, and emits floodDone either way.
    if (!m_server->hasClient() || m_requestClock.elapsed() >= m_durationMs) {
        m_requestTimer->stop();
        emit floodDone();
        return;
    }
    // Catches up with the pace the clock allows.
    const qint64 due = m_requestClock.elapsed() * m_perSecond / 1000 + 1;
    while (m_requests < due) {
        ++m_requests;
        sendDataRequest(0, "text/plain");
    }
}

std::optional<ClipboardMessage> SimClipboard::awaitMessage(quint8 id, int timeoutMs) {
    return awaitMessage([id](const ClipboardMessage& m) { return m.id == id; }, timeoutMs);
}

std::optional<ClipboardMessage>
SimClipboard::awaitMessage(const std::function<bool(const ClipboardMessage&)>& match, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Messages that arrived before the call are found here first. The first match is removed
        // from pending, so a later wait cannot take it again.
        const auto found = std::find_if(m_pending.begin(), m_pending.end(), match);
        if (found != m_pending.end()) {
            ClipboardMessage m = *found;
            m_pending.erase(found);
            return m;
        }
        // With a timeout of 0, the pending list is checked once and nullopt comes back without
        // running the event loop.
        if (deadline.hasExpired())
            return std::nullopt;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        // The nested loop runs at most 50 ms or until a new message arrives, then the pending list
        // is searched again. It also lets the server deliver incoming frames while waiting.
        timer.start(std::min<qint64>(deadline.remainingTime(), 50));
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        connect(this, &SimClipboard::messageReceived, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

} // namespace DisplaySim
