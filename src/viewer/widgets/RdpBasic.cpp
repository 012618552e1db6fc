/*
 * Turns a session window's key, mouse and wheel events into input messages, each posted to the
 * connection as a closure that holds copies of its values. Mouse moves are coalesced through a
 * single-shot timer, so that the latest position in each quantum is what goes out. Pointer shapes
 * are kept in a hash by id, with an arrival serial and a byte count, and the oldest are evicted
 * past the cache budget. The cursor is built lazily from the current shape and announced through
 * the master's hand-off. Focus and capture changes resync the keyboard and install or release the
 * keyboard hook.
 */
#include "viewer/widgets/RdpBasic.h"

#include "platform/viewer/ViewerPlatform.h"
#include "viewer/engine/RdpMaster.h"
#include "viewer/engine/VnServerConnection.h"
#include "viewer/protocol/InputMessages.h"
#include "viewer/widgets/KeyboardHook.h"
#include "viewer/widgets/RdpLogDialog.h"

#include <QLoggingCategory>
#include <QPixmap>

#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lcInput, "velnor.input")

constexpr quint32 ScanLeftShift = 42;
constexpr quint32 ScanRightShift = 54;

// Protocol positions are unsigned 16-bit.
QPoint clampPosition(QPoint p) {
    // Clamping comes before the casts to quint16 in the senders, so that out-of-window positions
    // stick to an edge instead of wrapping: (-5, 70000) becomes (0, 65535).
    return QPoint(std::clamp(p.x(), 0, 0xFFFF), std::clamp(p.y(), 0, 0xFFFF));
}

} // namespace

RdpBasic::RdpBasic(RdpMaster* master, QObject* parent)
    : VnSurface(master, 0, parent)
    , m_master(master)
    , m_mouseTimer(new QTimer(this)) {
    m_mouseTimer->setObjectName(QStringLiteral("mouseTimer"));
    m_mouseTimer->setSingleShot(true);
    // The timer opens a quantum after each position sent; its timeout sends whatever position
    // arrived meanwhile, and its interval follows the master's quantum when that changes.
    m_mouseTimer->setInterval(master->mouseQuantum());
    connect(master, &RdpMaster::mouseQuantumChanged, m_mouseTimer, qOverload<int>(&QTimer::setInterval));
    connect(master, &RdpMaster::capturesKeysChanged, this, &RdpBasic::handleCapturesKeysChangeFromMaster);
    connect(master, &RdpMaster::focusChanged, this, &RdpBasic::handleFocusChangeFromMaster);
    connect(m_mouseTimer, &QTimer::timeout, this, &RdpBasic::maybeSendPosition);
}

RdpBasic::~RdpBasic() {
    KeyboardHook::releaseFor(this);
}

QCursor RdpBasic::currentCursor() const {
    // Id 0 means no shape, and so does an id that is no longer stored; both give the default
    // cursor.
    const auto it = m_currentPointerId == 0 ? m_shapes.constEnd() : m_shapes.constFind(m_currentPointerId);
    if (it == m_shapes.constEnd()) {
        return QCursor();
    }
    // storeShape gives every stored shape a fresh serial, so a replaced shape under the same id
    // misses this cache and is rebuilt.
    if (it->serial == m_madeSerial) {
        return m_madeCursor;
    }
    // Only the shape shown is decoded and made a cursor; one such cursor is kept.
    m_madeSerial = it->serial;
    // The serial is recorded before decoding, so an unreadable image caches the default cursor and
    // is not decoded again on every call.
    m_madeCursor = QCursor();
    QImage image = it->image.isNull() ? QImage::fromData(it->encoded, "PNG") : it->image;
    if (image.isNull()) {
        qCWarning(lcInput) << "Pointer" << it.key() << "has an unreadable image; the arrow shows";
        return m_madeCursor;
    }
    QPoint hotspot = it->hotspot;
    if (image.width() > MaxPointerSide || image.height() > MaxPointerSide) {
        const QSize original = image.size();
        image = image.scaled(MaxPointerSide, MaxPointerSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // The hotspot scales with the image, in 64-bit to avoid overflow: a 512x256 image with
        // hotspot (100, 50) becomes 256x128 with hotspot (50, 25).
        hotspot = QPoint(int(qint64(hotspot.x()) * image.width() / original.width()),
                         int(qint64(hotspot.y()) * image.height() / original.height()));
    }
    // Keeps the hotspot inside the image: (300, 10) on a 256-wide image becomes (255, 10).
    hotspot =
        QPoint(std::clamp(hotspot.x(), 0, image.width() - 1), std::clamp(hotspot.y(), 0, image.height() - 1));
    m_madeCursor = QCursor(QPixmap::fromImage(image), hotspot.x(), hotspot.y());
    return m_madeCursor;
}

quint32 RdpBasic::translateScanCode(quint32 nativeScanCode) {
    // Two native codes are remapped: 0x145 goes out as 69 and 0x136 as the right Shift's 54. Every
    // other code passes through unchanged.
    switch (nativeScanCode) {
    case 0x145:
        return 69; // NumLock
    case 0x136:
        return ScanRightShift;
    default:
        return nativeScanCode;
    }
}

quint8 RdpBasic::protocolButtonMask(Qt::MouseButtons buttons) {
    quint8 mask = 0;
    if (buttons & Qt::LeftButton) {
        mask |= Protocol::MouseButtonBits::Left;
    }
    if (buttons & Qt::RightButton) {
        mask |= Protocol::MouseButtonBits::Right;
    }
    if (buttons & Qt::MiddleButton) {
        mask |= Protocol::MouseButtonBits::Middle;
    }
    return mask;
}

bool RdpBasic::isProtocolActive() const {
    // Input is sent only while the master has a connection in the main sequence; otherwise the
    // senders drop it.
    const VnServerConnection* connection = m_master->connection();
    return connection && connection->state() == Protocol::ClientMachine::MainSequence;
}

void RdpBasic::sendKey(quint32 scanCode, bool down) {
    // A key without a code (or one no u16 holds) would reach the server as some other key.
    if (scanCode == 0 || scanCode > 0xFFFF) {
        return;
    }
    const auto code = static_cast<quint16>(scanCode);
    // The closure carries copies of the code and direction, so it does not depend on this object
    // when the connection runs it.
    m_master->postToConnection([code, down](VnServerConnection& connection) {
        if (down) {
            Protocol::sendKeyDown(connection, code);
        } else {
            Protocol::sendKeyUp(connection, code);
        }
    });
}

void RdpBasic::keyDown(const KeyInput& input) {
    const quint32 scanCode = translateScanCode(input.nativeScanCode);
    // Logging happens only while the master has a log dialog.
    if (RdpLogDialog* log = m_master->logDialog()) {
        log->append(tr("GOT KEYDOWN: %1\n    SCANCODE: %2\n\n").arg(input.nativeVirtualKey).arg(scanCode));
    }
    sendKey(scanCode, true);
}

void RdpBasic::keyUp(const KeyInput& input) {
    // A held key repeats as further key-downs only; window systems that pair each repeat with a release
    // (X11) would otherwise release the key on the server between repeats.
    if (input.autoRepeat) {
        return;
    }
    const quint32 scanCode = translateScanCode(input.nativeScanCode);
    if (RdpLogDialog* log = m_master->logDialog()) {
        log->append(tr("GOT KEYUP: %1\n    SCANCODE: %2\n\n").arg(input.nativeVirtualKey).arg(scanCode));
    }
    sendKey(scanCode, false);

    // A Shift released while the other was held may have been taken by the local system; release the
    // other one too unless it is still down here.
    ViewerPlatform::Interface* platform = ViewerPlatform::instance();
    if (scanCode == ScanLeftShift && !platform->isKeyDown(ViewerPlatform::VkRShift)) {
        sendKey(ScanRightShift, false);
    } else if (scanCode == ScanRightShift && !platform->isKeyDown(ViewerPlatform::VkLShift)) {
        sendKey(ScanLeftShift, false);
    }
}

void RdpBasic::sendPosition(QPoint position) {
    // Callers pass positions already clamped to 0..0xFFFF, so these casts keep the value.
    const auto x = static_cast<quint16>(position.x());
    const auto y = static_cast<quint16>(position.y());
    m_master->postToConnection(
        [x, y](VnServerConnection& connection) { Protocol::sendMouseMove(connection, x, y); });
}

void RdpBasic::mouseMove(const MouseInput& input) {
    // A change in the held buttons goes out as a button message, which carries the position too,
    // so no separate move is sent.
    if (input.buttons != m_sentButtons) {
        mouseButtons(input);
        return;
    }
    m_pendingPosition = clampPosition(input.position);
    // With no quantum running, the move goes out at once; otherwise the timer's timeout sends the
    // latest pending position.
    if (!m_mouseTimer->isActive()) {
        maybeSendPosition();
    }
}

void RdpBasic::maybeSendPosition() {
    // Nothing new leaves the timer stopped, which ends the throttling until the next move.
    if (m_pendingPosition == m_sentPosition) {
        return;
    }
    if (isProtocolActive()) {
        sendPosition(m_pendingPosition);
    }
    // The position counts as sent even when the protocol is inactive, and the new quantum starts
    // either way.
    m_sentPosition = m_pendingPosition;
    m_mouseTimer->start();
}

void RdpBasic::mouseButtons(const MouseInput& input) {
    const QPoint position = clampPosition(input.position);
    const quint8 mask = protocolButtonMask(input.buttons);
    // The position and buttons sent here become the baseline, so mouseMove sends no duplicate for
    // this point within the quantum.
    m_pendingPosition = position;
    m_sentButtons = input.buttons;
    if (isProtocolActive()) {
        const auto x = static_cast<quint16>(position.x());
        const auto y = static_cast<quint16>(position.y());
        m_master->postToConnection([x, y, mask](VnServerConnection& connection) {
            Protocol::sendMouseButtons(connection, x, y, mask);
        });
    }
    m_sentPosition = position;
    m_mouseTimer->start();
}

void RdpBasic::mouseWheel(QPoint position, int delta) {
    position = clampPosition(position);
    m_pendingPosition = position;
    if (isProtocolActive()) {
        const auto x = static_cast<quint16>(position.x());
        const auto y = static_cast<quint16>(position.y());
        // Bounded first, so that the negation always fits.
        const auto sent = static_cast<qint16>(-std::clamp(delta, -0x7FFF, 0x7FFF));
        m_master->postToConnection([x, y, sent](VnServerConnection& connection) {
            Protocol::sendMouseWheel(connection, x, y, sent);
        });
    }
    m_sentPosition = position;
    m_mouseTimer->start();
}

void RdpBasic::callback_handlePointerNew(ulong id, QImage image, QPoint hotspot) {
    // A null image leaves any stored shape under this id untouched.
    if (image.isNull()) {
        qCWarning(lcInput) << "Pointer" << id << "has no image; the old shape stays";
        return;
    }
    Shape shape;
    shape.image = image;
    shape.hotspot = hotspot;
    shape.bytes = image.sizeInBytes();
    storeShape(quint32(id), shape);
}

void RdpBasic::handleEncodedPointer(ulong id, QByteArray png, QPoint hotspot) {
    Shape shape;
    shape.encoded = png;
    shape.hotspot = hotspot;
    // An encoded shape counts at its PNG size, not at its decoded size.
    shape.bytes = png.size();
    storeShape(quint32(id), shape);
}

void RdpBasic::storeShape(quint32 id, Shape shape) {
    shape.serial = ++m_shapeSerial;
    // Replacing a shape first takes the old one's bytes off the total, so the total always equals
    // the sum over stored shapes.
    const auto old = m_shapes.constFind(id);
    if (old != m_shapes.constEnd()) {
        m_shapeBytes -= old->bytes;
    }
    m_shapeBytes += shape.bytes;
    m_shapes.insert(id, shape);
    // Eviction runs after the insert, so the new shape competes with the others unless it is the
    // current one.
    forgetOldestShapes();
    if (m_currentPointerId == id) {
        // Only a change to the shape in use needs the cursor updated.
        cursorChanged();
    }
}

void RdpBasic::forgetOldestShapes() {
    // The shape in use stays, whatever its size.
    while (m_shapeBytes > MaxPointerCacheBytes) {
        auto oldest = m_shapes.end();
        for (auto it = m_shapes.begin(); it != m_shapes.end(); ++it) {
            if (it.key() != m_currentPointerId && (oldest == m_shapes.end() || it->serial < oldest->serial)) {
                oldest = it;
            }
        }
        if (oldest == m_shapes.end()) {
            return;
        }
        m_shapeBytes -= oldest->bytes;
        m_shapes.erase(oldest);
    }
}

void RdpBasic::callback_handlePointerFree(ulong id) {
    const auto it = m_shapes.find(quint32(id));
    if (it == m_shapes.end()) {
        return;
    }
    m_shapeBytes -= it->bytes;
    m_shapes.erase(it);
    // Freeing the shape in use falls back to the arrow.
    if (m_currentPointerId == quint32(id)) {
        resetPointer();
    }
}

void RdpBasic::callback_handlePointerSet(ulong id) {
    // An unknown id is ignored and the current cursor stays.
    if (!m_shapes.contains(quint32(id))) {
        return;
    }
    m_currentPointerId = quint32(id);
    cursorChanged();
}

void RdpBasic::callback_handlePointerSetNull() {
    resetPointer();
}

void RdpBasic::callback_handlePointerSetDefault() {
    resetPointer();
}

void RdpBasic::resetPointer() {
    m_currentPointerId = 0;
    cursorChanged();
}

void RdpBasic::cursorChanged() {
    const std::shared_ptr<VnHandoff>& handoff = m_master->handoff();
    // Without a hand-off nothing is shown; markDirty defers showCurrentCursor, so several shape
    // changes within one slice cost a single update.
    if (handoff) {
        handoff->markDirty(this, [this] { showCurrentCursor(); });
    }
}

void RdpBasic::showCurrentCursor() {
    const auto it = m_currentPointerId == 0 ? m_shapes.constEnd() : m_shapes.constFind(m_currentPointerId);
    // Serial 0 stands for the arrow, so the announcement happens only when the shape shown
    // actually changes.
    const quint64 serial = it == m_shapes.constEnd() ? 0 : it->serial;
    if (serial == m_shownSerial) {
        return;
    }
    m_shownSerial = serial;
    emit currentCursorChanged(currentCursor());
}

void RdpBasic::handleMainSequenceFromMaster() {
    // The desktop window takes the focus as soon as the transport is up, before the handshake ends,
    // when the keyboard resync cannot be sent yet: it goes out once the main sequence begins.
    if (m_master->focus()) {
        resyncKeyboard();
    }
}

bool RdpBasic::hookAllowed() const {
    // The hook is never installed in single-application mode, or while keystroke capture is off.
    return !m_master->isSingleApplication() && m_master->capturesKeys();
}

void RdpBasic::resyncKeyboard() {
    ViewerPlatform::Interface* platform = ViewerPlatform::instance();
    quint8 locks = 0;
    if (platform->isKeyToggled(ViewerPlatform::VkScroll)) {
        locks |= Protocol::LockKeyBits::ScrollLock;
    }
    if (platform->isKeyToggled(ViewerPlatform::VkNumLock)) {
        locks |= Protocol::LockKeyBits::NumLock;
    }
    if (platform->isKeyToggled(ViewerPlatform::VkCapital)) {
        locks |= Protocol::LockKeyBits::CapsLock;
    }
    if (platform->isKeyToggled(ViewerPlatform::VkKana)) {
        locks |= Protocol::LockKeyBits::Kana;
    }
    // The reset with the local lock toggles goes out before the held modifiers, so they are
    // pressed again on top of it.
    m_master->postToConnection(
        [locks](VnServerConnection& connection) { Protocol::sendKeyboardReset(connection, locks); });

    static const struct {
        int virtualKey;
        quint32 scanCode;
    } modifiers[] = {
        {ViewerPlatform::VkLControl, 29}, {ViewerPlatform::VkRControl, 0x11D},
        {ViewerPlatform::VkLShift, 42},   {ViewerPlatform::VkRShift, 54},
        {ViewerPlatform::VkLMenu, 56},    {ViewerPlatform::VkRMenu, 0x138},
    };
    for (const auto& modifier : modifiers) {
        if (platform->isKeyDown(modifier.virtualKey)) {
            sendKey(modifier.scanCode, true);
        }
    }
}

void RdpBasic::handleFocusChangeFromMaster(bool focus) {
    if (focus) {
        resyncKeyboard();
#ifdef Q_OS_WIN
        // An Alt released while another window had the focus may still count as held locally.
        ViewerPlatform::Interface* platform = ViewerPlatform::instance();
        for (int alt : {int(ViewerPlatform::VkLMenu), int(ViewerPlatform::VkRMenu)}) {
            if (!platform->isKeyDown(alt)) {
                platform->sendKeyUp(alt);
            }
        }
#endif
        if (hookAllowed()) {
            KeyboardHook::install(this);
        }
        return;
    }

    // Losing the focus gives up the hook, sends any position still waiting in the current quantum,
    // clears the mouse state and timer, and sends a keyboard reset with no lock bits.
    KeyboardHook::releaseFor(this);
    if (m_mouseTimer->isActive()) {
        maybeSendPosition();
    }
    m_pendingPosition = QPoint();
    m_sentPosition = QPoint();
    m_mouseTimer->stop();
    m_master->postToConnection(
        [](VnServerConnection& connection) { Protocol::sendKeyboardReset(connection, 0); });
}

void RdpBasic::handleCapturesKeysChangeFromMaster(bool on) {
    if (!on) {
        KeyboardHook::releaseFor(this);
        return;
    }
    // Turning capture on installs the hook only when hookAllowed would hold and the session has
    // the focus; otherwise the next focus gain installs it.
    if (m_master->isSingleApplication() || !m_master->focus()) {
        return;
    }
    KeyboardHook::install(this);
}
