/*
 * Acts as the server side of a window channel. Window updates are encoded from a field mask, every
 * message goes out through Server::send as a FrameWriter frame, and the client's frames on that
 * channel are decoded into a MultiWindowRecord. Flooding follows the same pattern as the control
 * flood: startFlood() sets the state, and floodSome() then runs from startFlood, bytesWritten and
 * a 5 ms timer, guarded against reentry. At the end of its time the flood restores the windows and
 * emits floodDone(). sendUpdate and sendZOrder remember the last geometry and order sent, and
 * onFrame re-sends that order when insisting.
 */
#include "SimMultiWindow.h"

#include <QScopedValueRollback>

namespace DisplaySim {

namespace {

// Message ids on the channel. The send methods write them, and onFrame switches on them for what
// the client sends.
enum : quint8 {
    Capabilities = 0,
    UpdateWindow = 2,
    DeleteWindow = 3,
    ActivateWindow = 4,
    DeactivateWindow = 5,
    RaiseWindow = 6,
    RestackWindow = 7,
    Syscommand = 8,
    MoveWindow = 9,
    ZOrder = 10,
    MonitorLayout = 11,
    DesktopSync = 12,
};

// Reads the wire's unsigned 16 bits as signed, so 0xFFF6 becomes -10 and a window left of or above
// the origin reads back correctly.
qint16 signed16(quint16 v) {
    return static_cast<qint16>(v);
}

} // namespace

// The resulting mask is WindowFlags, ShowState, Position and Size: 0x036.
WindowUpdate WindowUpdate::created(qint16 x, qint16 y, quint16 width, quint16 height, quint8 showState,
                                   quint32 windowFlags) {
    WindowUpdate u;
    u.setWindowFlags(windowFlags).setShowState(showState).setPosition(x, y).setSize(width, height);
    return u;
}

// Writes the flags byte and the 32-bit mask, then each present field in the order of its bit, low
// to high, so a reader must follow the same order.
QByteArray WindowUpdate::encode() const {
    FrameWriter w;
    w.u8(flags).u32(fields);
    if (fields & MultiWindowField::Owner)
        w.u32(owner);
    if (fields & MultiWindowField::WindowFlags)
        w.u32(windowFlags);
    if (fields & MultiWindowField::ShowState)
        w.u8(showState);
    if (fields & MultiWindowField::Title)
        w.string(title);
    if (fields & MultiWindowField::Position)
        w.i16(x).i16(y);
    if (fields & MultiWindowField::Size)
        w.u16(width).u16(height);
    if (fields & MultiWindowField::SurfaceId)
        w.u32(surfaceId);
    // Only the count carries meaning; each quad is written as four zero u16 values.
    if (fields & MultiWindowField::Quads) {
        w.leb128(quadCount);
        for (quint32 i = 0; i < quadCount; ++i)
            w.u16(0).u16(0).u16(0).u16(0);
    }
    if (fields & MultiWindowField::Icons) {
        w.leb128(quint32(icons.size()));
        for (const QByteArray& icon : icons)
            w.blob(icon);
    }
    if (fields & MultiWindowField::SurfaceOrigin)
        w.i16(originX).i16(originY);
    return w.bytes();
}

MultiWindowPeer::MultiWindowPeer(Server& server, const QString& channelName)
    : m_server(server)
    , m_name(channelName) {
    // Receives every client frame; onFrame does the filtering.
    connect(&server, &Server::frameReceived, this, &MultiWindowPeer::onFrame);
    connect(&server, &Server::bytesWritten, this, [this] {
        if (m_flooding)
            floodSome();
    });
    // A disconnect ends the flood at once, without the closing messages that restore the windows.
    connect(&server, &Server::clientDisconnected, this, [this] {
        if (m_flooding) {
            m_flooding = false;
            m_floodTimer->stop();
            emit floodDone();
        }
    });
    m_floodTimer = new QTimer(this);
    m_floodTimer->setInterval(5);
    connect(m_floodTimer, &QTimer::timeout, this, &MultiWindowPeer::floodSome);
}

void MultiWindowPeer::startFlood(Flood kind, const QList<quint32>& windows, int durationMs) {
    m_floodKind = kind;
    m_floodWindows = windows;
    m_floodMessages = 0;
    m_floodDurationMs = durationMs;
    m_flooding = true;
    m_floodClock.start();
    m_floodTimer->start();
    floodSome();
}

void MultiWindowPeer::floodSome() {
    // A write tells of bytes written at once, which calls this again: a message of a unit (a desktop
    // sync's round, a window's creation and deletion) must not go out in the middle of another.
    if (!m_flooding || m_inFloodSome)
        return;
    // The rollback clears the flag on every return path, so later calls are not locked out.
    const QScopedValueRollback<bool> busy(m_inFloodSome, true);
    // Keeps about this much on the way: the client's reading sets the pace.
    constexpr qint64 backlog = 64 * 1024;
    // Returns 0 for n of 0 or less rather than calling the generator with such a bound.
    const auto bounded = [this](int n) { return n > 0 ? int(m_random.bounded(quint32(n))) : 0; };
    while (m_server.hasClient() && m_server.bytesToWrite() < backlog) {
        // With no windows nothing is sent, but the flood still lasts its whole duration and is
        // ended by the time check below.
        if (m_floodClock.elapsed() >= m_floodDurationMs || m_floodWindows.isEmpty())
            break;
        ++m_floodMessages;
        switch (m_floodKind) {
        case Flood::ZOrders: {
            // Fisher–Yates shuffle of the given windows.
            QList<quint32> order = m_floodWindows;
            for (int i = order.size() - 1; i > 0; --i)
                order.swapItemsAt(i, bounded(i + 1));
            // Ids the client does not know, and one of its own twice.
            order.insert(bounded(order.size() + 1), 0x7F000000u + quint32(bounded(1000)));
            // Duplicates a random entry, which may be the unknown id just inserted; the order ends
            // up two longer than the window list.
            order.insert(bounded(order.size() + 1), order.at(bounded(order.size())));
            sendZOrder(order);
            break;
        }
        case Flood::Updates: {
            const quint32 id = m_floodWindows.at(bounded(m_floodWindows.size()));
            const auto x = qint16(40 + bounded(500));
            const auto y = qint16(60 + bounded(300));
            const auto w = quint16(100 + bounded(200));
            const auto h = quint16(80 + bounded(150));
            WindowUpdate u;
            // One update in ten on average is a full creation with a title; the rest move and
            // resize the window.
            if (bounded(10) == 0)
                u = WindowUpdate::created(x, y, w, h).setTitle(QStringLiteral("rail %1").arg(id)).full();
            else
                u.setPosition(x, y).setSize(w, h);
            sendUpdate(id, u);
            break;
        }
        case Flood::CreateDelete: {
            // Windows of their own ids, clear of the given ones; each created and deleted at once.
            const quint32 id = 0x10000u + quint32((m_floodMessages / 2) % 8);
            sendUpdate(id,
                       WindowUpdate::created(qint16(100 + bounded(300)), qint16(100 + bounded(200)), 120, 90)
                           .setTitle(QStringLiteral("transient")));
            sendDelete(id);
            ++m_floodMessages;
            break;
        }
        case Flood::Churn: {
            // Four alive at once: each creation is followed by the deletion of the one made three before.
            const quint32 made = quint32(m_floodMessages / 2);
            sendUpdate(0x30000u + made % 8,
                       WindowUpdate::created(qint16(100 + bounded(300)), qint16(100 + bounded(200)), 120, 90)
                           .setTitle(QStringLiteral("transient")));
            if (made >= 3)
                sendDelete(0x30000u + (made - 3) % 8);
            ++m_floodMessages;
            break;
        }
        case Flood::Popups: {
            const quint32 id = 0x20000u + quint32((m_floodMessages / 2) % 8);
            const quint32 owner = m_floodWindows.at(bounded(m_floodWindows.size()));
            sendUpdate(id, WindowUpdate::created(qint16(100 + bounded(300)), qint16(100 + bounded(200)), 80,
                                                 60, 0, Qt::Popup)
                               .setOwner(owner));
            sendDelete(id);
            ++m_floodMessages;
            break;
        }
        case Flood::DesktopSync:
            // sendSyncRound reports every message it sent, and the increment above already counted
            // one of them.
            m_floodMessages += sendSyncRound(quint32(bounded(m_floodWindows.size()))) - 1;
            break;
        }
    }
    // The flood leaves the windows as it found them.
    if (m_flooding && m_server.hasClient() && m_floodClock.elapsed() >= m_floodDurationMs) {
        if (m_floodKind == Flood::DesktopSync)
            m_floodMessages += sendSyncRound(-1);
        // After n Churn passes made is n, and windows n-1, n-2 and n-3 are still alive. For
        // example, after 5 passes this deletes ids 4, 3 and 2, since 0 and 1 were deleted in the
        // loop.
        const quint32 made = quint32(m_floodMessages / 2);
        for (quint32 back = 1; m_floodKind == Flood::Churn && back <= 3 && back <= made; ++back) {
            sendDelete(0x30000u + (made - back) % 8);
            ++m_floodMessages;
        }
    }
    if (!m_server.hasClient() || m_floodClock.elapsed() >= m_floodDurationMs) {
        m_flooding = false;
        m_floodTimer->stop();
        emit floodDone();
    }
}

// Counts the opening sync, one update per window included and the closing sync: with 5 windows and
// leftOut 2 it returns 6.
int MultiWindowPeer::sendSyncRound(int leftOut) {
    sendDesktopSync(true);
    int sent = 1;
    for (int i = 0; i < m_floodWindows.size(); ++i) {
        if (i == leftOut)
            continue;
        // Creates the window again when the last round left it out.
        const quint32 id = m_floodWindows.at(i);
        // Lays windows out 10 to a row, 60 px apart, with rows 70 px apart: index 13 goes to (200,
        // 110).
        sendUpdate(id, WindowUpdate::created(qint16(20 + i % 10 * 60), qint16(40 + i / 10 * 70), 160, 120)
                           .setTitle(QStringLiteral("rail %1").arg(id)));
        ++sent;
    }
    sendDesktopSync(false);
    return sent + 1;
}

quint8 MultiWindowPeer::number() const {
    return m_server.channelNumber(m_name);
}

void MultiWindowPeer::sendCapabilities(const QList<QByteArray>& entries) {
    FrameWriter w(number(), Capabilities);
    w.leb128(quint32(entries.size()));
    for (const QByteArray& e : entries)
        w.blob(e);
    m_server.send(w.bytes());
}

void MultiWindowPeer::sendUpdate(quint32 window, const WindowUpdate& update) {
    // Geometry is recorded only when the update carries both position and size.
    if (update.fields & MultiWindowField::Position && update.fields & MultiWindowField::Size)
        m_lastGeometry.insert(window, QRect(update.x, update.y, update.width, update.height));
    m_server.send(FrameWriter(number(), UpdateWindow).u32(window).raw(update.encode()).bytes());
}

void MultiWindowPeer::sendDelete(quint32 window) {
    m_server.send(FrameWriter(number(), DeleteWindow).u32(window).bytes());
}

void MultiWindowPeer::sendActivate(quint32 window) {
    m_server.send(FrameWriter(number(), ActivateWindow).u32(window).bytes());
}

void MultiWindowPeer::sendRaise(quint32 window) {
    m_server.send(FrameWriter(number(), RaiseWindow).u32(window).bytes());
}

void MultiWindowPeer::sendZOrder(const QList<quint32>& bottomToTop) {
    // Stored before sending, so insisting later repeats exactly this order.
    m_lastZOrder = bottomToTop;
    ++m_ordersSent;
    FrameWriter w(number(), ZOrder);
    w.leb128(quint32(bottomToTop.size()));
    for (quint32 id : bottomToTop)
        w.u32(id);
    m_server.send(w.bytes());
}

void MultiWindowPeer::sendDesktopSync(bool active) {
    m_server.send(FrameWriter(number(), DesktopSync).u8(active ? 1 : 0).bytes());
}

void MultiWindowPeer::onFrame(const ClientFrame& frame) {
    // Ignores frames while the channel has no number, frames on other channels and frames without
    // a message id.
    if (!number() || frame.channel != number() || !frame.messageId)
        return;
    FrameReader r = frame.fields();
    // The id is recorded even when the body turns out malformed.
    m_record.messageIds << *frame.messageId;
    const auto malformed = [&] { m_record.malformed << QString::fromLatin1(frame.bytes.toHex(' ')); };
    switch (*frame.messageId) {
    case Capabilities: {
        quint32 count = 0;
        QList<QByteArray> entries;
        bool ok = r.leb128(count);
        // Reading stops at the first failed blob; the early return below discards the partial
        // list.
        for (quint32 i = 0; ok && i < count; ++i) {
            QByteArray b;
            ok = r.blob(b);
            entries << b;
        }
        if (!ok)
            return malformed();
        m_record.capabilities << entries;
        return;
    }
    case ActivateWindow:
    case DeactivateWindow:
    case RaiseWindow: {
        quint32 id = 0;
        if (!r.u32(id) || !r.atEnd())
            return malformed();
        if (*frame.messageId == ActivateWindow)
            m_record.activations << id;
        else if (*frame.messageId == DeactivateWindow)
            m_record.deactivations << id;
        else {
            m_record.raises << id;
            // A raise goes into the stacking list with sibling 0, beside the restacks.
            m_record.stacking << MultiWindowRecord::Restack{id, 0};
            // Answers with the whole last order, which also counts towards ordersSent.
            if (m_insist && m_lastZOrder.contains(id))
                sendZOrder(m_lastZOrder);
        }
        return;
    }
    case RestackWindow: {
        quint32 id = 0;
        quint32 sibling = 0;
        if (!r.u32(id) || !r.u32(sibling) || !r.atEnd())
            return malformed();
        m_record.restacks << MultiWindowRecord::Restack{id, sibling};
        m_record.stacking << MultiWindowRecord::Restack{id, sibling};
        if (m_insist && m_lastZOrder.contains(id))
            sendZOrder(m_lastZOrder);
        return;
    }
    case Syscommand: {
        quint32 id = 0;
        quint16 command = 0;
        if (!r.u32(id) || !r.u16(command) || !r.atEnd())
            return malformed();
        m_record.syscommands << MultiWindowRecord::Syscommand{id, command};
        return;
    }
    case MoveWindow: {
        quint32 id = 0;
        quint16 v[4] = {};
        if (!r.u32(id) || !r.u16(v[0]) || !r.u16(v[1]) || !r.u16(v[2]) || !r.u16(v[3]) || !r.atEnd())
            return malformed();
        // Left and top are signed, width and height unsigned.
        m_record.moves << MultiWindowRecord::Move{id, QRect(signed16(v[0]), signed16(v[1]), v[2], v[3])};
        return;
    }
    case MonitorLayout: {
        quint32 count = 0;
        QList<QRect> monitors;
        bool ok = r.leb128(count);
        for (quint32 i = 0; ok && i < count; ++i) {
            quint16 v[4] = {};
            ok = r.u16(v[0]) && r.u16(v[1]) && r.u16(v[2]) && r.u16(v[3]);
            monitors << QRect(signed16(v[0]), signed16(v[1]), v[2], v[3]);
        }
        if (!ok || !r.atEnd())
            return malformed();
        m_record.monitorLayouts << monitors;
        return;
    }
    default:
        // Unknown ids, and ids this side only sends such as updates, deletes, z-orders and syncs,
        // are recorded as malformed when the client sends them.
        return malformed();
    }
}

} // namespace DisplaySim
