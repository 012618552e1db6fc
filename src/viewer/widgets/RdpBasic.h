#pragma once

#include "viewer/engine/surfaces/VnSurface.h"
#include "viewer/widgets/KeyInput.h"
#include "viewer/widgets/MouseInput.h"

#include <QCursor>
#include <QHash>
#include <QImage>
#include <QPoint>
#include <QTimer>

class RdpMaster;

// The input and pointer side of one session, and the view of its main surface (id 0). Session windows
// hand it key and mouse events in server pixels; it sends them as input messages (only in the main
// sequence), sends at most one pointer position per mouse quantum, keeps the server's pointer shapes as
// cursors, resynchronises the keyboard when the session gains or loses focus, and holds the keyboard
// hook while keystroke capture is on.
class RdpBasic : public VnSurface {
    Q_OBJECT
    Q_PROPERTY(QCursor currentCursor READ currentCursor NOTIFY currentCursorChanged)

public:
    // Pointer images larger than this are scaled down to fit; the hotspot follows.
    static constexpr int MaxPointerSide = 256;
    // The shapes kept at once, by their size in memory; past it the oldest are forgotten.
    static constexpr qint64 MaxPointerCacheBytes = 32 * 1024 * 1024;

    explicit RdpBasic(RdpMaster* master, QObject* parent = nullptr);
    ~RdpBasic() override;

    RdpMaster* master() const { return m_master; }

    QCursor currentCursor() const;
    quint32 currentPointerId() const { return m_currentPointerId; }
    bool hasPointer(quint32 id) const { return m_shapes.contains(id); }

    void keyDown(const KeyInput& input);
    void keyUp(const KeyInput& input);
    void mouseMove(const MouseInput& input);
    void mouseButtons(const MouseInput& input);
    // `delta` is the wheel event's vertical angle delta; it goes to the server negated.
    void mouseWheel(QPoint position, int delta);

    void sendKey(quint32 scanCode, bool down);

    // The scan code the server gets for a key's native scan code.
    static quint32 translateScanCode(quint32 nativeScanCode);
    // Qt's buttons as the protocol's: left 1, middle 2, right 4; other buttons are dropped.
    static quint8 protocolButtonMask(Qt::MouseButtons buttons);

signals:
    void currentCursorChanged(QCursor cursor);

public slots:
    void callback_handlePointerNew(ulong id, QImage image, QPoint hotspot);
    // A shape as the server sends it, a PNG image, decoded when it is first shown.
    void handleEncodedPointer(ulong id, QByteArray png, QPoint hotspot);
    void callback_handlePointerFree(ulong id);
    void callback_handlePointerSet(ulong id);
    void callback_handlePointerSetNull();
    void callback_handlePointerSetDefault();
    void handleCapturesKeysChangeFromMaster(bool on);
    void handleFocusChangeFromMaster(bool focus);
    // The main sequence began: a session that has the focus now tells the server its keyboard state.
    void handleMainSequenceFromMaster();
    void maybeSendPosition();

private:
    // A shape as it came: decoded, or a PNG image. The cursor is made from it when it is shown.
    struct Shape {
        QImage image;
        QByteArray encoded;
        QPoint hotspot;
        quint64 serial = 0; // order of arrival
        qint64 bytes = 0;
    };

    bool isProtocolActive() const;
    void sendPosition(QPoint position);
    void resetPointer();
    // The cursor shown follows the current shape once per slice of the session's hand-off.
    void cursorChanged();
    void showCurrentCursor();
    void storeShape(quint32 id, Shape shape);
    void forgetOldestShapes();
    bool hookAllowed() const;
    // Lock toggles and held modifiers as the server must know them when the session has the focus.
    void resyncKeyboard();

    RdpMaster* m_master = nullptr;
    QHash<quint32, Shape> m_shapes;
    qint64 m_shapeBytes = 0;
    quint64 m_shapeSerial = 0;
    quint32 m_currentPointerId = 0;
    quint64 m_shownSerial = 0; // the shape last announced; 0: the arrow
    // The cursor of the one shape made last.
    mutable quint64 m_madeSerial = 0;
    mutable QCursor m_madeCursor;
    QPoint m_pendingPosition;
    QPoint m_sentPosition;
    QTimer* m_mouseTimer = nullptr; // single shot, interval = the mouse quantum
    Qt::MouseButtons m_sentButtons = Qt::NoButton;
};
