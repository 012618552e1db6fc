/*
 * Floods the client on the control channel with one kind of message, paced by how much the server
 * still has to write. start() resets the counters, builds the pointer PNGs once if they are
 * needed, then calls floodSome(). After that, floodSome() is driven by the server's bytesWritten
 * signal and by a 5 ms timer, and each pass calls sendOne() until about 64 KiB is queued or over()
 * says the flood has ended. finish() stops the timer and emits done(), on time, on the message cap
 * or when the client disconnects.
 */
#include "SimControlFlood.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QTimer>

namespace DisplaySim {

namespace {

struct KindName {
    ControlFloodKind kind;
    const char* name;
};

// kindNamed() and kindNames() both walk this table, so each entry here is accepted by the one and
// listed, in this order, by the other.
const KindName kKinds[] = {
    {ControlFloodKind::Settings, "settings"},
    {ControlFloodKind::Geometry, "geometry"},
    {ControlFloodKind::Pointers, "pointers"},
    {ControlFloodKind::Positions, "positions"},
    {ControlFloodKind::NetworkDetect, "network-detect"},
    {ControlFloodKind::ChannelCloses, "channel-closes"},
    {ControlFloodKind::Magellan, "magellan"},
};

// Encodes the image as PNG into an in-memory byte array, the form sendPointerCreate takes.
QByteArray pngOf(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

ControlFlood::ControlFlood(Server& server, QObject* parent)
    : QObject(parent)
    , m_server(server) {
    // A report of written bytes means the queue has shrunk, so there may be room for another
    // batch.
    connect(&server, &Server::bytesWritten, this, [this] {
        if (m_flooding)
            floodSome();
    });
    connect(&server, &Server::clientDisconnected, this, [this] {
        if (m_flooding)
            finish();
    });
    // Polls every 5 ms as well, so the flood goes on when no bytesWritten arrives.
    m_timer = new QTimer(this);
    m_timer->setInterval(5);
    connect(m_timer, &QTimer::timeout, this, &ControlFlood::floodSome);
}

std::optional<ControlFloodKind> ControlFlood::kindNamed(const QString& name) {
    for (const KindName& k : kKinds)
        if (name == QLatin1String(k.name))
            return k.kind;
    return std::nullopt;
}

QStringList ControlFlood::kindNames() {
    QStringList names;
    for (const KindName& k : kKinds)
        names << QString::fromLatin1(k.name);
    return names;
}

void ControlFlood::start(ControlFloodKind kind, int durationMs, int maxMessages) {
    m_kind = kind;
    m_messages = 0;
    m_durationMs = durationMs;
    m_maxMessages = maxMessages;
    // The shapes are built on the first Pointers flood only and kept for later ones: 8 sides times
    // 4 hues gives 32 plain images, plus 2 of noise, 34 in all.
    if (kind == ControlFloodKind::Pointers && m_shapes.isEmpty()) {
        // Plain ones, small on the wire up to the largest image a client takes once decoded, and noise,
        // as large on the wire as decoded.
        const int sides[] = {16, 32, 48, 64, 128, 256, 384, 512};
        for (int side : sides) {
            for (int hue = 0; hue < 360; hue += 90) {
                QImage image(side, side, QImage::Format_ARGB32);
                image.fill(QColor::fromHsv(hue, 200, 220, 200));
                m_shapes << pngOf(image);
            }
        }
        for (int side : {64, 256}) {
            QImage noise(side, side, QImage::Format_ARGB32);
            for (int y = 0; y < side; ++y)
                m_random.fillRange(reinterpret_cast<quint32*>(noise.scanLine(y)), side);
            m_shapes << pngOf(noise);
        }
    }
    // Must be set before floodSome(), which returns at once while it is false.
    m_flooding = true;
    m_clock.start();
    m_timer->start();
    floodSome();
}

void ControlFlood::floodSome() {
    if (!m_flooding)
        return;
    // Keeps about this much on the way: the client's reading sets the pace.
    constexpr qint64 backlog = 64 * 1024;
    // The check comes before each send, so a message may take the queue past the backlog: with 60
    // KiB queued, one more large PNG still goes out.
    while (m_server.hasClient() && m_server.bytesToWrite() < backlog && !over())
        sendOne();
    if (!m_server.hasClient() || over())
        finish();
}

bool ControlFlood::over() const {
    // A negative cap means time alone ends the flood; kinds that count several messages per call
    // can overshoot the cap.
    return m_clock.elapsed() >= m_durationMs || (m_maxMessages >= 0 && m_messages >= m_maxMessages);
}

void ControlFlood::finish() {
    m_flooding = false;
    m_timer->stop();
    emit done();
}

void ControlFlood::sendOne() {
    const auto bounded = [this](quint32 n) { return m_random.bounded(n); };
    // Counted before sending, so the Settings values below start from n = 1.
    ++m_messages;
    switch (m_kind) {
    case ControlFloodKind::Settings: {
        // Every value is derived from the count; for n = 7: keyboard 0x409, geometry 647x487 with
        // 307, compression 7, frame rate 8.
        const int n = m_messages;
        m_server.sendSettings({
            Entry::keyboard(0x409u + quint32(n % 7), 4),
            Entry::geometry(quint16(640 + n % 640), quint16(480 + n % 480), quint32(300 + n % 100), 200),
            Entry::automaticAdjust(n % 2 == 0),
            Entry::triple(SettingTag::Compression, quint8(n % 8), 0, 7),
            Entry::triple(SettingTag::FrameRate, quint8(1 + n % 60), 1, 60),
            Entry::triple(SettingTag::FrameWindow, quint8(1 + n % 60), 1, 60),
            Entry::codec(SettingTag::SmallBlockImageFormat, quint8(2 + n % 6)),
            Entry::codec(SettingTag::BigBlockImageFormat, quint8(2 + (n + 3) % 6)),
            Entry::bigBlockMinimumSize(quint16(64 + n % 961), quint16(64 + n % 961)),
            Entry::highQualityUpgrades(n % 3 == 0),
        });
        break;
    }
    case ControlFloodKind::Geometry:
        m_server.sendSettings({Entry::geometry(quint16(640 + bounded(1280)), quint16(480 + bounded(720)))});
        break;
    case ControlFloodKind::Pointers: {
        // Shapes under the ids a server uses, each followed by a few positions; now and then a cached
        // shape, the system pointer or none.
        const auto id = quint8(1 + bounded(255));
        const QByteArray& png = m_shapes.at(int(bounded(quint32(m_shapes.size()))));
        m_server.sendPointerCreate(id, quint16(bounded(64)), quint16(bounded(64)), png);
        for (int i = 0; i < 3; ++i)
            m_server.sendPointerPosition(quint16(bounded(1024)), quint16(bounded(768)));
        switch (bounded(8)) {
        case 0:
            m_server.sendPointerHide();
            break;
        case 1:
            m_server.sendPointerSystem();
            break;
        default:
            m_server.sendPointerSetCached(quint8(1 + bounded(255)));
            break;
        }
        // One create, three positions and one final message make five, counting the increment at
        // the top.
        m_messages += 4;
        break;
    }
    case ControlFloodKind::Positions:
        m_server.sendPointerPosition(quint16(bounded(1024)), quint16(bounded(768)));
        break;
    case ControlFloodKind::NetworkDetect:
        m_server.sendNetworkDetectBegin();
        m_server.sendNetworkDetectEnd(quint64(m_messages));
        // Begin and end count as two messages.
        ++m_messages;
        break;
    case ControlFloodKind::ChannelCloses: {
        quint8 number = 0;
        // Closes the first of these channels that channelNumber reports as open; when it reports
        // none of them, a random number from 1 to 255 is closed instead.
        for (const char* name : {"multiwindow", "clipboard", "magellan", "diagnostics", "clientcomm"}) {
            number = m_server.channelNumber(QString::fromLatin1(name));
            if (number)
                break;
        }
        m_server.sendChannelClose(number ? number : quint8(1 + bounded(255)));
        break;
    }
    case ControlFloodKind::Magellan:
        // Sends a one-byte frame holding 1 while the channel is open, otherwise a frame begin
        // whose number is the message count cut to 16 bits.
        if (const quint8 number = m_server.channelNumber(QStringLiteral("magellan")))
            m_server.sendChannelFrame(number, QByteArray(1, char(1))); // capabilities
        else
            m_server.sendFrameBegin(quint16(m_messages));
        break;
    }
}

} // namespace DisplaySim
