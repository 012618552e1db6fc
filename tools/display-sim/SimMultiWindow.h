#pragma once

// The server side of the "multiwindow" channel for tests: sends capabilities, window updates with any
// field mask, deletes, activation, raises, z-order and desktop sync, and records what the client sends
// on the channel (capabilities, activation, deactivation, raises, restacks, system commands, moves and
// monitor layouts, and the order of their message ids).
//
// For tests of a hostile server it also floods the client (z-orders, window updates, or windows created
// and deleted in turn) as fast as the client reads, and can answer each stacking report of the client with
// its own order again.
//
//     DisplaySim::MultiWindowPeer windows(server);     // the channel must be open (autoOpenChannels)
//     windows.sendUpdate(7, DisplaySim::WindowUpdate::created(100, 100, 640, 480));
//     QTRY_COMPARE(windows.record().moves.size(), 1);

#include "SimServer.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QRect>
#include <QString>
#include <QTimer>

namespace DisplaySim {

namespace MultiWindowField {
enum : quint32 {
    Owner = 0x001,
    WindowFlags = 0x002,
    ShowState = 0x004,
    Title = 0x008,
    Position = 0x010,
    Size = 0x020,
    SurfaceId = 0x040,
    Quads = 0x080,
    Icons = 0x100,
    SurfaceOrigin = 0x200,
};
}

// One update window message; each setter adds its field to the mask.
struct WindowUpdate {
    quint8 flags = 0;
    quint32 fields = 0;
    quint32 owner = 0;
    quint32 windowFlags = 1;
    quint8 showState = 0;
    QString title;
    qint16 x = 0;
    qint16 y = 0;
    quint16 width = 0;
    quint16 height = 0;
    quint32 surfaceId = 0;
    quint32 quadCount = 0;
    QList<QByteArray> icons;
    qint16 originX = 0;
    qint16 originY = 0;

    // What creates a window: kind, show state, position and size.
    static WindowUpdate created(qint16 x, qint16 y, quint16 width, quint16 height, quint8 showState = 0,
                                quint32 windowFlags = 1);
    WindowUpdate& full() {
        flags |= 1;
        return *this;
    }
    WindowUpdate& modal() {
        flags |= 6;
        return *this;
    }
    WindowUpdate& setOwner(quint32 v) {
        owner = v;
        fields |= MultiWindowField::Owner;
        return *this;
    }
    WindowUpdate& setWindowFlags(quint32 v) {
        windowFlags = v;
        fields |= MultiWindowField::WindowFlags;
        return *this;
    }
    WindowUpdate& setShowState(quint8 v) {
        showState = v;
        fields |= MultiWindowField::ShowState;
        return *this;
    }
    WindowUpdate& setTitle(const QString& v) {
        title = v;
        fields |= MultiWindowField::Title;
        return *this;
    }
    WindowUpdate& setPosition(qint16 px, qint16 py) {
        x = px;
        y = py;
        fields |= MultiWindowField::Position;
        return *this;
    }
    WindowUpdate& setSize(quint16 w, quint16 h) {
        width = w;
        height = h;
        fields |= MultiWindowField::Size;
        return *this;
    }
    WindowUpdate& setSurface(quint32 id) {
        surfaceId = id;
        fields |= MultiWindowField::SurfaceId;
        return *this;
    }
    WindowUpdate& setIcons(const QList<QByteArray>& v) {
        icons = v;
        fields |= MultiWindowField::Icons;
        return *this;
    }
    WindowUpdate& setOrigin(qint16 ox, qint16 oy) {
        originX = ox;
        originY = oy;
        fields |= MultiWindowField::SurfaceOrigin;
        return *this;
    }

    QByteArray encode() const; // the fields after the window id
};

struct MultiWindowRecord {
    struct Syscommand {
        quint32 window;
        quint16 command;
    };
    struct Move {
        quint32 window;
        QRect rect; // left and top read back as signed 16-bit values
    };
    struct Restack {
        quint32 window;
        quint32 sibling;
    };
    QList<QList<QByteArray>> capabilities;
    QList<quint32> activations;
    QList<quint32> deactivations;
    QList<quint32> raises;
    QList<Restack> restacks;
    QList<Restack> stacking; // raises (sibling 0) and restacks together, in the order they came
    QList<Syscommand> syscommands;
    QList<Move> moves;
    QList<QList<QRect>> monitorLayouts;
    QList<quint8> messageIds; // every client message on the channel, in the order it came
    QStringList malformed;    // client frames on the channel that did not decode
};

// What a flood sends, over and over.
enum class Flood {
    ZOrders,      // random orders of the windows, with unknown and repeated ids among them
    Updates,      // partial updates (position and size) of random windows, now and then a full one
    CreateDelete, // windows other than the given ones, each created and then deleted
    Churn,        // windows other than the given ones, each created and deleted a few messages later
    Popups,       // pop-ups owned by the given windows, each created and then deleted
    DesktopSync,  // desktop syncs on and off that see all the given windows but one, which the next
                  // sync sees again; the flood ends with one that sees them all
};

class MultiWindowPeer : public QObject {
    Q_OBJECT
public:
    explicit MultiWindowPeer(Server& server, const QString& channelName = QStringLiteral("multiwindow"));

    quint8 number() const;
    const MultiWindowRecord& record() const { return m_record; }
    void clearRecord() { m_record = {}; }

    void sendCapabilities(const QList<QByteArray>& entries = {});
    void sendUpdate(quint32 window, const WindowUpdate& update);
    void sendDelete(quint32 window);
    void sendActivate(quint32 window);
    void sendRaise(quint32 window);
    void sendZOrder(const QList<quint32>& bottomToTop);
    void sendDesktopSync(bool active);

    // Sends messages of `kind` about `windows` for `durationMs`, each as soon as the client has taken
    // most of what was sent before; floodDone() follows. The random choices are the same on every run.
    void startFlood(Flood kind, const QList<quint32>& windows, int durationMs);
    bool flooding() const { return m_flooding; }
    int floodMessages() const { return m_floodMessages; }
    // The last z-order sent (bottom to top), and the last geometry sent to each window.
    QList<quint32> lastZOrder() const { return m_lastZOrder; }
    QHash<quint32, QRect> lastGeometries() const { return m_lastGeometry; }

    // When on, every raise or restack the client reports of a window in the last z-order is answered
    // with that z-order again, as a server does that insists on its own order.
    void setInsistOnOrder(bool on) { m_insist = on; }
    int ordersSent() const { return m_ordersSent; }

signals:
    void floodDone();

private:
    void onFrame(const ClientFrame& frame);
    void floodSome();
    // A desktop sync that sees every flooded window but the one at `leftOut` (none: -1), which its
    // end deletes; answers the messages sent.
    int sendSyncRound(int leftOut);

    Server& m_server;
    QString m_name;
    MultiWindowRecord m_record;
    QList<quint32> m_lastZOrder;
    QHash<quint32, QRect> m_lastGeometry;
    int m_ordersSent = 0;
    bool m_insist = false;
    // Flood state.
    Flood m_floodKind = Flood::ZOrders;
    QList<quint32> m_floodWindows;
    bool m_flooding = false;
    bool m_inFloodSome = false;
    int m_floodMessages = 0;
    QElapsedTimer m_floodClock;
    int m_floodDurationMs = 0;
    QTimer* m_floodTimer = nullptr;
    QRandomGenerator m_random{0x5eed};
};

} // namespace DisplaySim
