/*
 * Keeps a table of the server's windows and makes local rail widgets follow it. The network-thread
 * handlers emit a signal and post a step through the session's handoff. The steps run on the GUI
 * thread in message order and update the table: owner and child links, the top-to-bottom stacking
 * list and desktop-sync bookkeeping. Each change ORs aspect bits into a per-window dirty map, and
 * scheduleEffects asks the handoff for one carryOut per slice. carryOut removes stale rails, makes
 * new ones within the slice time, reparents owned rails from the top of each owner chain down,
 * applies the remaining aspects and finally the stacking. The senders report local activation,
 * moves, raises, restacks and the monitor layout, and the layout waits until capabilities have
 * been sent.
 */
#include "viewer/engine/VnMultiWindowChannel.h"

#include "platform/viewer/ViewerPlatform.h"
#include "viewer/engine/RdpMaster.h"
#include "viewer/engine/constants/ViewerConstants.h"
#include "viewer/widgets/RdpLogDialog.h"
#include "viewer/widgets/RdpMapping.h"
#include "viewer/widgets/RdpWidget.h"
#include "viewer/widgets/RdpWidgetRail.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QLoggingCategory>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>

using namespace Protocol::MultiWindow;

namespace {

Q_LOGGING_CATEGORY(lcMultiWindow, "velnor.multiwindow")

// A screen that reports no physical size gives no DPI; the usual desktop value stands in.
constexpr int FallbackDpi = 96;

// A window needs both position and size for a rectangle; with only one of them, or only quads, the
// result is an empty QRect.
QRect rectOf(const UpdateWindowData& data) {
    if (!data.has(Field::Position) || !data.has(Field::Size)) {
        return QRect();
    }
    return QRect(data.position().x, data.position().y, data.size().width, data.size().height);
}

// The server's window flags as a local top-level window: a kind that is not a window of its own
// (a plain widget, a sub-window, the desktop, ...) becomes a normal window.
Qt::WindowFlags localWindowFlags(quint32 serverFlags) {
    // The top bit is masked off so the value fits a signed int. The type bits then decide: for
    // example Qt::SubWindow (0x12) with hint bits keeps the hints and becomes Qt::Window (0x1).
    Qt::WindowFlags flags = Qt::WindowFlags(int(serverFlags & 0x7FFFFFFFu));
    const Qt::WindowType type = Qt::WindowType(int(flags & Qt::WindowType_Mask));
    switch (type) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Drawer:
    case Qt::Popup:
    case Qt::Tool:
    case Qt::ToolTip:
    case Qt::SplashScreen:
        return flags;
    default:
        return (flags & ~Qt::WindowType_Mask) | Qt::Window;
    }
}

// Decodes up to MaxIcons PNG icons into one icon whose pixels stay within MaxIconBytes; `reduced` is
// set when an icon was scaled down or left out for that.
QIcon iconFrom(const std::list<Protocol::Blob>& blobs, bool& reduced) {
    // Once less than a 16x16 budget is left, the remaining icons are left out rather than shrunk
    // further.
    constexpr qint64 MinIconPixels = 16 * 16;
    QIcon icon;
    int decoded = 0;
    // The budget is counted in pixels at four bytes each.
    qint64 pixelsLeft = VnMultiWindowChannel::MaxIconBytes / 4;
    reduced = false;
    for (const Protocol::Blob& blob : blobs) {
        if (decoded == VnMultiWindowChannel::MaxIcons) {
            break;
        }
        QByteArray bytes(reinterpret_cast<const char*>(blob.data()), int(blob.size()));
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer, "PNG");
        // The header names the size; an image that would not fit in an icon is not decoded at all.
        const QSize size = reader.size();
        // An unreadable header gives an invalid size; such an icon is skipped without setting
        // `reduced`.
        if (!size.isValid() || size.width() > VnMultiWindowChannel::MaxIconSide ||
            size.height() > VnMultiWindowChannel::MaxIconSide) {
            continue;
        }
        const qint64 pixels = qint64(size.width()) * size.height();
        if (pixels > pixelsLeft) {
            reduced = true;
            if (pixelsLeft < MinIconPixels) {
                break;
            }
            // The side lengths are scaled by the root of the area ratio. For example, 1024 pixels
            // left and a 64x64 icon (4096) give a scale of 0.5, so the icon is read as 32x32 and
            // uses the whole budget.
            const double scale = std::sqrt(double(pixelsLeft) / double(pixels));
            reader.setScaledSize(
                QSize(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale))));
        }
        // A failed read gives a null image, which neither counts toward MaxIcons nor uses budget.
        const QImage image = reader.read();
        if (!image.isNull()) {
            icon.addPixmap(QPixmap::fromImage(image));
            // The budget shrinks by the size actually decoded, which truncation of the scaled
            // sides may make smaller than planned.
            pixelsLeft -= qint64(image.width()) * image.height();
            ++decoded;
        }
    }
    return icon;
}

// At most MaxTitleLength characters of the UTF-8 title; `cut` tells whether it was longer.
QString titleFrom(const std::string& utf8, bool& cut) {
    // No UTF-16 unit takes more than four UTF-8 bytes, so decoding this many bytes yields at least
    // MaxTitleLength units whenever the title has that many.
    constexpr std::size_t maxBytes = std::size_t(VnMultiWindowChannel::MaxTitleLength) * 4;
    QString title = QString::fromUtf8(utf8.data(), int(std::min(utf8.size(), maxBytes)));
    cut = utf8.size() > maxBytes || title.size() > VnMultiWindowChannel::MaxTitleLength;
    if (title.size() > VnMultiWindowChannel::MaxTitleLength) {
        title.truncate(VnMultiWindowChannel::MaxTitleLength);
        // Truncation can split a surrogate pair. For example, with a limit of 4, "abc" followed by
        // an emoji keeps "abc" plus a lone high surrogate, and the chop leaves "abc".
        if (title.at(title.size() - 1).isHighSurrogate()) {
            title.chop(1);
        }
    }
    return title;
}

// makeRail treats a normal window that touches no screen as one that the window manager must
// place.
bool intersectsAnyScreen(const QRect& local) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->geometry().intersects(local)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Returns null when there is no session or connection, or when the channel under that name is not
// a VnMultiWindowChannel.
std::shared_ptr<VnMultiWindowChannel> multiWindowChannel(const RdpMaster* master) {
    if (!master || !master->connection()) {
        return {};
    }
    return std::dynamic_pointer_cast<VnMultiWindowChannel>(
        master->connection()->channel(VnConstants::MultiWindowChannelName));
}

VnMultiWindowChannel::VnMultiWindowChannel(std::string name_, uchar number_, QObject* parent)
    : QObject(parent)
    , MultiWindowClientChannel(std::move(name_), number_) {
    // By the names the signals use, so that they may be queued.
    qRegisterMetaType<UpdateWindowData>("Protocol::MultiWindow::UpdateWindowData");
    // Each type is registered under the exact spelling used in the signal signatures, because
    // queued connections look types up by that name.
    qRegisterMetaType<std::list<Protocol::Blob>>("std::list<Protocol::Blob>");
    qRegisterMetaType<std::vector<Protocol::Word>>("std::vector<Protocol::Word>");
    qRegisterMetaType<Protocol::Word>("Protocol::Word");
    qRegisterMetaType<Protocol::Byte>("Protocol::Byte");
}

VnMultiWindowChannel::~VnMultiWindowChannel() = default;

void VnMultiWindowChannel::attach(RdpMaster* master) {
    m_master = master;
    // The session is stored at once, but wire is queued so it runs on the channel's thread; by
    // then the session may be gone, which wire checks.
    QMetaObject::invokeMethod(this, &VnMultiWindowChannel::wire, Qt::QueuedConnection);
}

void VnMultiWindowChannel::wire() {
    RdpMaster* session = m_master.data();
    if (!session) {
        return;
    }
    connect(session, &RdpMaster::scalingFactorChanged, this, &VnMultiWindowChannel::sendMonitorLayout);
    connect(session, &RdpMaster::dpiChanged, this, &VnMultiWindowChannel::sendMonitorLayout);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::screenAdded, this, &VnMultiWindowChannel::handleScreenAdd);
        connect(app, &QGuiApplication::screenRemoved, this, &VnMultiWindowChannel::handleScreenRemove);
        // Screens that already exist are never announced by screenAdded, so each is passed through
        // handleScreenAdd by hand, and each schedules a layout.
        for (QScreen* screen : QGuiApplication::screens()) {
            handleScreenAdd(screen);
        }
    }
}

// ---- senders -------------------------------------------------------------------------------------------

void VnMultiWindowChannel::sendCapabilities(std::list<Protocol::Blob> list) {
    CapabilitiesMessage m;
    m.channel = channelNumber();
    m.capabilities = std::move(list);
    sendMessage(m);
    // Capabilities must be sent before the layout. A layout requested earlier was only flagged as
    // held and goes out now.
    m_capabilitiesSent = true;
    if (m_layoutHeld) {
        m_layoutHeld = false;
        sendMonitorLayout();
    }
}

void VnMultiWindowChannel::sendActivation(quint32 window, bool active) {
    if (active) {
        m_activeWindow = window;
        ActivateWindowMessage m;
        m.channel = channelNumber();
        m.window = window;
        sendMessage(m);
        return;
    }
    // Deactivating a window other than the remembered active one leaves m_activeWindow unchanged.
    if (m_activeWindow == window) {
        m_activeWindow = 0;
    }
    DeactivateWindowMessage m;
    m.channel = channelNumber();
    m.window = window;
    sendMessage(m);
}

void VnMultiWindowChannel::sendSyscommand(quint32 window, quint16 command) {
    SyscommandMessage m;
    m.channel = channelNumber();
    m.window = window;
    m.command = command;
    sendMessage(m);
}

void VnMultiWindowChannel::sendMove(quint32 window, QRect serverRect) {
    MoveWindowMessage m;
    m.channel = channelNumber();
    m.window = window;
    m.left = serverRect.left();
    m.top = serverRect.top();
    m.width = serverRect.width();
    m.height = serverRect.height();
    sendMessage(m);
}

void VnMultiWindowChannel::sendRaise(quint32 window) {
    // While m_restacking is set, nothing is sent and m_stacking is not touched.
    if (m_restacking) {
        return;
    }
    qCDebug(lcMultiWindow).noquote() << "Raise window" << windowLabel(window);
    RaiseWindowMessage m;
    m.channel = channelNumber();
    m.window = window;
    sendMessage(m);
    // Each report is counted and clears the told-refusal state. The local stacking list is then
    // updated to what the server should now hold.
    ++m_stackingReports;
    m_refusalTold = false;
    noteStacking(window, 0);
}

void VnMultiWindowChannel::sendRestack(quint32 window, quint32 sibling) {
    if (m_restacking) {
        return;
    }
    qCDebug(lcMultiWindow).noquote() << "Stack window" << windowLabel(window) << "below"
                                     << windowLabel(sibling);
    RestackWindowMessage m;
    m.channel = channelNumber();
    m.window = window;
    m.sibling = sibling;
    sendMessage(m);
    ++m_stackingReports;
    m_refusalTold = false;
    noteStacking(window, sibling);
}

bool VnMultiWindowChannel::refusalTold(const QList<quint32>& shown) const {
    // True only while both the stacking list and the shown list equal the ones recorded when the
    // refusal was told; any change to either makes the caller tell it again.
    return m_refusalTold && m_stacking == m_refusedOrder && shown == m_refusedShown;
}

void VnMultiWindowChannel::setRefusalTold(const QList<quint32>& order, const QList<quint32>& shown) {
    m_refusalTold = true;
    m_refusedOrder = order;
    m_refusedShown = shown;
}

void VnMultiWindowChannel::noteStacking(quint32 window, quint32 sibling) {
    // m_stacking runs top to bottom and holds only windows in the table; ids that are not in the
    // table are ignored.
    if (!m_windows.contains(window) || (sibling && !m_windows.contains(sibling))) {
        return;
    }
    m_stacking.removeAll(window);
    if (!sibling) {
        m_stacking.prepend(window);
        return;
    }
    if (!m_stacking.contains(sibling)) {
        m_stacking << sibling;
    }
    // The window goes right below its sibling, and a sibling not yet listed is first appended at
    // the bottom. For example, [A,B,C] with C restacked below A becomes [A,C,B].
    m_stacking.insert(m_stacking.indexOf(sibling) + 1, window);
}

QString VnMultiWindowChannel::windowLabel(quint32 id) const {
    if (RdpWidgetRail* r = rail(id)) {
        if (!r->windowTitle().isEmpty()) {
            return r->windowTitle();
        }
    }
    // Falls back to the id in hex when the window has no rail or its rail has no title.
    return QString::asprintf("0x%08x", id);
}

RdpWidgetRail* VnMultiWindowChannel::rail(quint32 id) const {
    RdpMaster* session = m_master.data();
    if (!session || !session->widgetList()) {
        return nullptr;
    }
    // qobject_cast yields null when the widget under that id is not a rail.
    return qobject_cast<RdpWidgetRail*>(session->widgetList()->widget(id).data());
}

// ---- monitor layout ------------------------------------------------------------------------------------

void VnMultiWindowChannel::handleScreenAdd(QScreen* screen) {
    if (!screen) {
        return;
    }
    // Changes to the screen's usable area or DPI resend the layout. The first send is made from
    // the event loop rather than inside the signal.
    connect(screen, &QScreen::availableGeometryChanged, this, &VnMultiWindowChannel::sendMonitorLayout);
    connect(screen, &QScreen::physicalDotsPerInchChanged, this, &VnMultiWindowChannel::sendMonitorLayout);
    QTimer::singleShot(0, this, &VnMultiWindowChannel::sendMonitorLayout);
}

void VnMultiWindowChannel::handleScreenRemove(QScreen* screen) {
    if (screen) {
        // Drops every connection from the removed screen to this channel before the layout is
        // rebuilt without it.
        disconnect(screen, nullptr, this, nullptr);
    }
    QTimer::singleShot(0, this, &VnMultiWindowChannel::sendMonitorLayout);
}

QSize VnMultiWindowChannel::desktopMillimetres(QSize pixels, int dpiX, int dpiY) {
    dpiX = dpiX > 0 ? dpiX : FallbackDpi;
    dpiY = dpiY > 0 ? dpiY : FallbackDpi;
    // Converts pixels to millimetres in integers as px * 254 / (dpi * 10). For example, 1920 px at
    // 96 dpi gives 487680 / 960 = 508 mm. A DPI of zero or less falls back to 96.
    return QSize(int(qint64(pixels.width()) * 254 / (qint64(dpiX) * 10)),
                 int(qint64(pixels.height()) * 254 / (qint64(dpiY) * 10)));
}

void VnMultiWindowChannel::sendMonitorLayout() {
    // Screens belong to the GUI thread.
    if (QThread::currentThread() != thread()) {
        // Queued to the channel's own thread, where the call is then handled.
        QMetaObject::invokeMethod(this, &VnMultiWindowChannel::sendMonitorLayout, Qt::QueuedConnection);
        return;
    }
    RdpMaster* session = m_master.data();
    // Without a GUI application there are no screens to describe.
    if (!session || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        return;
    }
    // The capabilities are the channel's first message; the layout follows them.
    if (!m_capabilitiesSent) {
        m_layoutHeld = true;
        return;
    }
    const double factor = session->scalingFactor();
    const QList<QScreen*> screens = QGuiApplication::screens();
    QRegion region;
    MonitorLayoutMessage layout;
    layout.channel = channelNumber();
    for (QScreen* screen : screens) {
        // Each screen's available geometry is mapped into server coordinates using the session's
        // scaling factor.
        const QRect mapped = mapRectToServer(screen->availableGeometry(), true, factor);
        region += mapped;
        layout.monitors.push_back({mapped.left(), mapped.top(), mapped.width(), mapped.height()});
    }
    const QRect bounds = region.boundingRect();
    // The desktop reaches from the server origin to the far edges of the union, with +1 because
    // right() and bottom() are inclusive. For example, screens (0,0,1920x1080) and
    // (1920,0,1280x1024) give right 3199 and bottom 1079, so the desktop is 3200x1080.
    const QSize desktop = bounds.isEmpty() ? QSize(0, 0) : QSize(bounds.right() + 1, bounds.bottom() + 1);

    // A negative session DPI resizes without a physical size. Zero takes the largest physical DPI
    // of all screens on each axis, and a positive value is used for both axes.
    if (session->dpi() < 0) {
        session->resizeDesktop(desktop);
    } else {
        int dpiX = 0;
        int dpiY = 0;
        for (QScreen* screen : screens) {
            dpiX = std::max(dpiX, int(screen->physicalDotsPerInchX()));
            dpiY = std::max(dpiY, int(screen->physicalDotsPerInchY()));
        }
        if (session->dpi() != 0) {
            dpiX = dpiY = session->dpi();
        }
        session->resizeDesktop(desktop, desktopMillimetres(desktop, dpiX, dpiY));
    }
    sendMessage(layout);
}

// ---- handlers (network thread) -------------------------------------------------------------------------

namespace {

// What a window update holds while it waits for the GUI thread.
qint64 heldBytes(const UpdateWindowData& data) {
    // Estimates the memory the posted copy keeps alive: the struct plus the title bytes and each
    // icon blob's header and data. This figure goes to the handoff with the step.
    qint64 bytes = qint64(sizeof data) + qint64(data.has(Field::Title) ? data.title().size() : 0);
    if (data.has(Field::Icons)) {
        for (const Protocol::Blob& icon : data.icons()) {
            bytes += qint64(sizeof icon + icon.size());
        }
    }
    return bytes;
}

} // namespace

void VnMultiWindowChannel::post(std::function<void(VnMultiWindowChannel&)> step, qint64 bytes) {
    const std::shared_ptr<VnHandoff>& handoff = this->handoff();
    // A channel without a handoff drops the step entirely.
    if (!handoff) {
        return;
    }
    m_lastPostedZOrder.reset(); // a later order comes after this step
    // The channel goes on the GUI thread, where the step runs: the guard tells there whether it is still
    // there.
    QPointer<VnMultiWindowChannel> self(this);
    handoff->post(
        [self, step = std::move(step)] {
            // Steps also do nothing until a session is attached.
            if (self && self->m_master) {
                step(*self);
            }
        },
        bytes);
}

void VnMultiWindowChannel::onCapabilities(std::list<Protocol::Blob> list) {
    // Once per slice, however many come.
    post([](VnMultiWindowChannel& c) {
        QPointer<VnMultiWindowChannel> self(&c);
        // The layout is keyed by m_layoutHeld's address, a key separate from the channel pointer
        // that scheduleEffects uses. Repeated capabilities in one slice therefore collapse into
        // one layout send.
        c.handoff()->markDirty(&c.m_layoutHeld, [self] {
            if (self) {
                self->sendMonitorLayout();
            }
        });
    });
    // The signal is emitted on the network thread right away, before the posted step has run on
    // the GUI thread.
    emit capabilities(list);
}

void VnMultiWindowChannel::onDeleteWindow(Protocol::Word window) {
    post([window](VnMultiWindowChannel& c) { c.applyDeleteWindow(window); });
    emit deleteWindow(window);
}

void VnMultiWindowChannel::onUpdateWindow(Protocol::Word window, UpdateWindowData data) {
    // The signal keeps the original data; only the posted copy loses its quads, which keeps
    // heldBytes small.
    UpdateWindowData held = data;
    if (held.has(Field::Quads)) {
        held.setQuads({}); // never used
    }
    const qint64 bytes = heldBytes(held);
    post([window, held = std::move(held)](VnMultiWindowChannel& c) { c.applyWindowUpdate(window, held); },
         bytes);
    emit updateWindow(window, data);
}

void VnMultiWindowChannel::onActivateWindow(Protocol::Word window) {
    post([window](VnMultiWindowChannel& c) { c.applyActivateWindow(window); });
    emit activateWindow(window);
}

void VnMultiWindowChannel::onRaiseWindow(Protocol::Word window) {
    post([window](VnMultiWindowChannel& c) { c.applyRaiseWindow(window); });
    emit raiseWindow(window);
}

void VnMultiWindowChannel::onZOrder(std::vector<Protocol::Word> windows) {
    emit zOrder(windows);
    // A whole order replaces the one before: one that still waits, with nothing posted after it, is
    // replaced where it waits.
    if (const std::shared_ptr<WaitingZOrder> last = m_lastPostedZOrder) {
        QMutexLocker lock(&last->mutex);
        // taken is set under the same mutex when the step starts, so a list swapped in before then
        // is the one applied. For example, three orders arriving before the GUI thread runs
        // produce a single applyZOrder with the third.
        if (!last->taken) {
            last->bottomToTop = std::move(windows);
            return;
        }
    }
    // The bytes are counted from the list as first posted; later replacements are not counted
    // again.
    const qint64 bytes = qint64(windows.size() * sizeof(Protocol::Word));
    auto waiting = std::make_shared<WaitingZOrder>();
    waiting->bottomToTop = std::move(windows);
    post(
        [waiting](VnMultiWindowChannel& c) {
            std::vector<Protocol::Word> bottomToTop;
            {
                QMutexLocker lock(&waiting->mutex);
                waiting->taken = true;
                bottomToTop.swap(waiting->bottomToTop);
            }
            c.applyZOrder(bottomToTop);
        },
        bytes);
    // Remembered so that the next order can replace this list. Any other post resets it, which
    // keeps the message order.
    m_lastPostedZOrder = std::move(waiting);
}

void VnMultiWindowChannel::onDesktopSync(Protocol::Byte active) {
    post([active](VnMultiWindowChannel& c) { c.applyDesktopSync(active); });
    emit desktopSync(active);
}

// ---- the table (GUI thread, in message order) -----------------------------------------------------------

namespace {

constexpr std::uint32_t GeometryFields = Field::Position | Field::Size | Field::Quads;
constexpr std::uint32_t SurfaceFields = Field::SurfaceId | Field::SurfaceOrigin;
// A window is only created from an update that carries flags, show state, position and size
// together.
constexpr std::uint32_t CreateFields = Field::WindowFlags | Field::ShowState | Field::Position | Field::Size;

} // namespace

void VnMultiWindowChannel::logOwner(quint32 owner, quint32 id) const {
    RdpMaster* session = m_master.data();
    if (session && session->logDialog()) {
        // Owners are only logged when the session has a log dialog.
        session->logDialog()->append(QStringLiteral("GOT OWNER: %1\n    FOR: %2\n\n").arg(owner).arg(id));
    }
}

void VnMultiWindowChannel::applyActivateWindow(quint32 id) {
    // An activation for an unknown window is ignored, and m_activeWindow keeps its value.
    if (!m_windows.contains(id)) {
        return;
    }
    m_activeWindow = id;
    markWindow(id, Activate);
}

void VnMultiWindowChannel::applyRaiseWindow(quint32 id) {
    if (!m_windows.contains(id)) {
        return;
    }
    // The window moves to the top of m_stacking, and the next stacking check may tell a refusal
    // again.
    noteStacking(id, 0);
    m_refusalTold = false;
    markWindow(id, Raise);
}

void VnMultiWindowChannel::applyWindowUpdate(quint32 id, const UpdateWindowData& data) {
    if (!m_master) {
        return;
    }
    const bool full = data.isFull();
    if (!m_windows.contains(id)) {
        // createWindow may decline, in which case the lookup below fails and the update is
        // dropped.
        createWindow(id, data);
    }
    auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return;
    }
    if (m_syncing) {
        m_seen.insert(id); // only windows of the table can be left out at the sync's end
    }
    quint32 aspects = 0;

    // A full update resets every aspect. Fields it lacks take defaults: owner 0, the title
    // "Window", the application icon, show state 0 and surface 0.
    if (full || data.fields & GeometryFields) {
        it->geometry = rectOf(data);
        aspects |= Geometry;
    }

    if (full || data.has(Field::Owner)) {
        const quint32 owner = data.has(Field::Owner) ? data.owner() : 0;
        logOwner(owner, id);
        // A new owner that would close a circle is refused and the old owner is kept. The warning
        // is logged once per refusal kind.
        if (it->owner != owner && wouldOwnItself(id, owner)) {
            refused(Refusal::Owner,
                    QStringLiteral("Owner %1 of window %2 refused: the window would own itself")
                        .arg(owner)
                        .arg(id));
        } else if (it->owner != owner) {
            const quint32 previous = it->owner;
            if (m_windows.contains(previous)) {
                m_windows[previous].children.removeAll(id);
            }
            // The child link is only made when the owner is already in the table. ownedWithin
            // depends on that link, so without it the rail stays a window of its own.
            if (m_windows.contains(owner) && owner != id) {
                m_windows[owner].children.append(id);
            }
            // The iterator is taken again because the non-const operator[] calls above can
            // invalidate it.
            it = m_windows.find(id);
            it->owner = owner;
            aspects |= Owner;
        }
    }

    if (full || data.has(Field::Title)) {
        bool cut = false;
        it->title = data.has(Field::Title) ? titleFrom(data.title(), cut) : QStringLiteral("Window");
        it->titleCut = cut;
        aspects |= Title;
    }

    if (full || data.has(Field::Icons)) {
        it->iconGiven = true;
        it->defaultIcon = !data.has(Field::Icons);
        it->icons = it->defaultIcon ? std::list<Protocol::Blob>() : data.icons();
        aspects |= Icon;
    }

    if (full || data.has(Field::ShowState)) {
        it->showState = data.has(Field::ShowState) ? data.showState() : 0;
        aspects |= ShowState;
    }

    if (full || data.fields & SurfaceFields) {
        // A partial update that only moves the origin keeps the surface the window is on; without an
        // origin the window's top-left is the one it has now.
        if (data.has(Field::SurfaceId) || full) {
            it->surfaceId = data.has(Field::SurfaceId) ? data.surfaceId() : 0;
        }
        it->surfaceOrigin = data.has(Field::SurfaceOrigin)
                                ? QPoint(data.surfaceOrigin().x, data.surfaceOrigin().y)
                                : it->geometry.topLeft();
        aspects |= Surface;
    }
    // This is called even with no aspect set, so that carryOut runs and can make a missing rail.
    markWindow(id, aspects);
}

void VnMultiWindowChannel::createWindow(quint32 id, const UpdateWindowData& data) {
    if ((data.fields & CreateFields) != CreateFields) {
        return;
    }
    const Point16 position = data.position();
    // A position of exactly (-1,-1) creates nothing; a later update with all four fields can still
    // create the window.
    if (position.x == -1 && position.y == -1) {
        return;
    }
    RdpMaster* session = m_master.data();
    if (!session || !session->widgetList()) {
        return;
    }
    // Windows past the limit are refused, and further updates for that id try to create it again.
    if (m_windows.size() >= MaxWindows) {
        refused(Refusal::Windows,
                QStringLiteral("Window %1 not created: the session already shows %2 windows")
                    .arg(id)
                    .arg(MaxWindows));
        return;
    }
    quint32 owner = data.has(Field::Owner) ? data.owner() : 0;
    if (owner) {
        logOwner(owner, id);
        if (wouldOwnItself(id, owner)) {
            refused(Refusal::Owner,
                    QStringLiteral("Owner %1 of window %2 refused: the window would own itself")
                        .arg(owner)
                        .arg(id));
            // A refused owner becomes no owner, so the window is still created.
            owner = 0;
        } else if (m_windows.contains(owner)) {
            m_windows[owner].children.append(id);
        }
    }
    RemoteWindow record;
    record.id = id;
    record.owner = owner;
    record.geometry = rectOf(data);
    record.showState = data.showState();
    record.windowFlags = data.windowFlags();
    record.creationFlags = data.flags;
    // A window is modal only if the modal flag is set and it has an owner.
    record.modal = (data.flags & UpdateFlag::Modal) && owner;
    record.surfaceOrigin = record.geometry.topLeft();
    // Each creation gets a new generation. carryOut compares it with the rail's generation to spot
    // an id that was deleted and made again.
    record.generation = ++m_generations;
    m_windows.insert(id, record);
    // No aspects are marked yet: makeRail adds title, icon, surface and, where needed, owner once
    // the rail exists.
    markWindow(id, 0);
}

bool VnMultiWindowChannel::ownedWithin(quint32 id, quint32 owner) const {
    // False for owner 0, for the window itself, or for an owner whose children list lacks the id.
    const auto it = owner && owner != id ? m_windows.constFind(owner) : m_windows.constEnd();
    return it != m_windows.constEnd() && it->children.contains(id);
}

bool VnMultiWindowChannel::wouldOwnItself(quint32 id, quint32 owner) const {
    // The table holds no circle, so the walk ends; the step count only guards against a fault.
    for (int steps = 0; owner && steps <= m_windows.size(); ++steps) {
        if (owner == id) {
            return true;
        }
        const auto it = m_windows.constFind(owner);
        if (it == m_windows.constEnd()) {
            return false;
        }
        owner = it->owner;
    }
    // Ending on the step limit with an owner still set counts as a circle. For example, with A
    // owned by B, giving B the owner A walks A and then B, which equals the id and returns true.
    return owner != 0;
}

void VnMultiWindowChannel::refused(Refusal kind, const QString& text) {
    // Only the first refusal of each kind is written to the log.
    bool& logged = m_refusalLogged[int(kind)];
    if (!logged) {
        logged = true;
        qCWarning(lcMultiWindow).noquote() << text;
    }
}

void VnMultiWindowChannel::applyDeleteWindow(quint32 id) {
    const auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return;
    }
    // The children are copied because the owner's entry is erased below. Each child loses its
    // owner and is marked so that its rail leaves this one before it goes.
    const QList<quint32> children = it->children;
    for (quint32 child : children) {
        auto c = m_windows.find(child);
        if (c == m_windows.end()) {
            continue;
        }
        c->owner = 0;
        markWindow(child, Owner); // detached from the rail about to go
    }
    const quint32 owner = it->owner;
    // The low four bits of the window flags hold the window kind.
    const bool wasPopup = (it->windowFlags & 0xF) == WindowKind::Popup;
    m_windows.erase(it);
    if (m_windows.contains(owner)) {
        m_windows[owner].children.removeAll(id);
    }
    if (m_activeWindow == id) {
        m_activeWindow = 0;
    }
    // When a pop-up goes while an activation waits, the waiting window takes the focus, unless it
    // is the deleted one or is gone. The wait ends either way.
    if (m_pendingActivation && wasPopup) {
        if (m_pendingActivation != id && m_windows.contains(m_pendingActivation)) {
            markWindow(m_pendingActivation, TakeFocus);
        }
        m_pendingActivation = 0;
    }
    m_stacking.removeAll(id);
    // Marking the deleted id makes carryOut remove its rail, since the id is no longer in the
    // table.
    markWindow(id, 0); // the rail goes
}

void VnMultiWindowChannel::applyDesktopSync(Protocol::Byte active) {
    if (active) {
        // A sync collects the ids updated until it ends. Any window not updated by then is
        // deleted, and deleteWindow is emitted here on the GUI thread.
        m_syncing = true;
        m_seen.clear();
        return;
    }
    m_syncing = false;
    const QList<quint32> known = m_windows.keys();
    for (quint32 id : known) {
        if (!m_seen.contains(id) && m_windows.contains(id)) {
            applyDeleteWindow(id);
            emit deleteWindow(id);
        }
    }
    m_seen.clear();
}

void VnMultiWindowChannel::applyZOrder(const std::vector<Protocol::Word>& bottomToTop) {
    QList<quint32> stacking;
    QSet<quint32> listed;
    // The bottom-to-top list is reversed into top-to-bottom order, and unknown or repeated ids are
    // dropped. For example, [5,7,5,9] with 9 unknown becomes [5,7].
    for (auto it = bottomToTop.rbegin(); it != bottomToTop.rend(); ++it) {
        if (m_windows.contains(*it) && !listed.contains(*it)) {
            listed.insert(*it);
            stacking << *it;
        }
    }
    if (stacking != m_refusedOrder) {
        m_refusalTold = false;
    }
    m_stacking = stacking;
    markStacking();
}

// ---- the windows follow the table (GUI thread, once per slice) ------------------------------------------

void VnMultiWindowChannel::markWindow(quint32 id, quint32 aspects) {
    // Aspects accumulate by OR until carryOut takes them.
    m_dirty[id] |= aspects;
    scheduleEffects();
}

void VnMultiWindowChannel::markStacking() {
    m_stackingDirty = true;
    scheduleEffects();
}

void VnMultiWindowChannel::scheduleEffects() {
    const std::shared_ptr<VnHandoff>& handoff = this->handoff();
    if (!handoff) {
        return; // a channel of no session has no windows to follow
    }
    QPointer<VnMultiWindowChannel> self(this);
    // Keyed by the channel, so several marks within one slice lead to a single carryOut.
    handoff->markDirty(this, [self] {
        if (self) {
            self->carryOut();
        }
    });
}

void VnMultiWindowChannel::carryOut() {
    RdpMaster* session = m_master.data();
    if (!session || !session->widgetList()) {
        // Without a session or widget list, all pending work is discarded rather than kept.
        m_dirty.clear();
        m_stackingDirty = false;
        return;
    }
    QElapsedTimer pass;
    pass.start();
    RdpWidgetList& list = *session->widgetList();

    // Rails of windows that went, or were made again since, go first.
    QList<quint32> toMake;
    QList<QPointer<RdpWidgetRail>> gone;
    for (auto it = m_dirty.begin(); it != m_dirty.end();) {
        const quint32 id = it.key();
        const auto window = m_windows.constFind(id);
        const auto made = m_railGeneration.find(id);
        // A rail whose generation differs from the table's belongs to an earlier window with the
        // same id. It is removed, and a new rail is made below.
        if (made != m_railGeneration.end() &&
            (window == m_windows.constEnd() || window->generation != *made)) {
            // The rail is kept through a guarded pointer so that it can be hidden later in the
            // pass.
            gone << rail(id);
            list.removeWidget(id);
            m_railGeneration.erase(made);
        }
        // Deleted windows drop their dirty entry here; nothing more is done for them.
        if (window == m_windows.constEnd()) {
            it = m_dirty.erase(it);
            continue;
        }
        if (!m_railGeneration.contains(id)) {
            toMake << id;
        }
        ++it;
    }
    // The window whose move was awaited may have been one of them.
    if (m_restackDeferred && !restackAwaited(*this)) {
        m_restackDeferred = false;
        m_stackingDirty = true;
    }

    // New rails in the order their windows were made, as many as the pass has time for; the rest follow
    // in the next pass, from the table as it stands then.
    std::sort(toMake.begin(), toMake.end(), [this](quint32 a, quint32 b) {
        return m_windows.value(a).generation < m_windows.value(b).generation;
    });
    int made = 0;
    for (quint32 id : qAsConst(toMake)) {
        // At least one rail is made per pass, and making stops once the pass has run for SliceMs.
        if (made > 0 && pass.elapsed() >= VnHandoff::SliceMs) {
            break;
        }
        makeRail(id);
        ++made;
    }

    // Owners from the top of each chain down, so that no rail goes into one that is still inside it. A
    // window whose owner's rail is still to be made follows it once it is.
    QList<QPair<int, quint32>> owners;
    for (auto it = m_dirty.begin(); it != m_dirty.end(); ++it) {
        if (!(*it & Owner) || !m_railGeneration.contains(it.key())) {
            continue;
        }
        const quint32 owner = m_windows.value(it.key()).owner;
        // The Owner bit stays set, so the window is handled in a later pass.
        if (ownedWithin(it.key(), owner) && !m_railGeneration.contains(owner)) {
            continue;
        }
        int depth = 0;
        // The depth is the length of the owner chain, capped at the table size so a fault cannot
        // loop forever.
        for (quint32 up = owner; up && depth <= m_windows.size(); ++depth) {
            up = m_windows.value(up).owner;
        }
        owners << qMakePair(depth, it.key());
        *it &= ~quint32(Owner);
    }
    // The pairs sort by depth first. For example, with C owned by B and B owned by A, B has depth
    // 1 and C depth 2, so B is reparented before C.
    std::sort(owners.begin(), owners.end());
    for (const auto& owner : qAsConst(owners)) {
        followOwner(owner.second);
    }
    // The rails that go are out of sight before anything is activated (a pop-up that closes gives the
    // focus back); the windows they owned have left them by now.
    for (const QPointer<RdpWidgetRail>& r : qAsConst(gone)) {
        if (r) {
            r->hide();
        }
    }

    // Everything else, for the windows that have their rail now.
    // Walks a copy: what a rail does meanwhile cannot upset the walk.
    const QList<quint32> dirty = m_dirty.keys();
    for (quint32 id : dirty) {
        RdpWidgetRail* r = m_railGeneration.contains(id) ? rail(id) : nullptr;
        const auto window = m_windows.find(id);
        if (!r || window == m_windows.end()) {
            continue; // to be made
        }
        // take removes the entry. An Owner bit that is still pending is put back for a later pass.
        const quint32 aspects = m_dirty.take(id);
        applyAspects(*r, *window, aspects & ~quint32(Owner));
        if (aspects & Owner) {
            m_dirty[id] |= Owner;
        }
    }

    // While anything is still pending, the stacking waits and another pass is scheduled.
    if (!m_dirty.isEmpty()) {
        scheduleEffects(); // the stacking follows once every rail is there
        return;
    }
    if (m_stackingDirty) {
        m_stackingDirty = false;
        carryOutStacking();
    }
}

void VnMultiWindowChannel::makeRail(quint32 id) {
    RdpMaster* session = m_master.data();
    const auto it = m_windows.find(id);
    if (!session || !session->widgetList() || it == m_windows.end()) {
        return;
    }
    RemoteWindow& w = *it;
    // The kind is taken from the low four bits, as in applyDeleteWindow.
    const quint32 kind = w.windowFlags & 0xF;
    // Owned windows of other kinds than a normal one live inside their owner.
    QWidget* parent =
        kind != WindowKind::Normal && ownedWithin(id, w.owner) && m_railGeneration.contains(w.owner)
            ? rail(w.owner)
            : nullptr;
    auto* r =
        new RdpWidgetRail(session, id, w.geometry, w.showState, parent, localWindowFlags(w.windowFlags));
    if (kind == WindowKind::Popup) {
        // Pop-ups are shown without taking activation; they are raised below instead.
        r->setAttribute(Qt::WA_ShowWithoutActivating);
    }
    // Modality is set only when the server stated it; otherwise the rail keeps Qt's default.
    if (w.creationFlags & UpdateFlag::ModalityGiven) {
        qCDebug(lcMultiWindow) << "modal" << w.creationFlags;
        r->setWindowModality(w.modal ? Qt::WindowModal : Qt::NonModal);
    }
    const QRect local = r->localRectFor(w.geometry);
    const int show = w.showState;
    const bool normalOrMinimized = show == ShowState::Normal || (show & ShowState::Minimized);
    // The window manager places a window that is normal or minimized at the origin, or a normal
    // window that touches no screen.
    const bool placedByWindowManager = (normalOrMinimized && w.geometry.topLeft() == QPoint(0, 0)) ||
                                       (show == ShowState::Normal && !intersectsAnyScreen(local));
    if (placedByWindowManager) {
        r->fitToServer(w.geometry, true);
    } else if (normalOrMinimized) {
        r->fitToServer(w.geometry, false);
    }
    r->showInServerState(
        Qt::WindowStates(show & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)));
    if (kind == WindowKind::Popup) {
        r->raise();
    } else if (!(show & ShowState::Minimized)) {
        r->setFocus(Qt::OtherFocusReason);
    }
    if (placedByWindowManager) {
        // A position chosen locally is reported to the server as the window's new geometry.
        sendMove(id, r->currentServerGeometry());
    }
    session->widgetList()->addWidget(r);
    m_railGeneration.insert(id, w.generation);

    // What the window holds besides; its geometry and show state it was made with.
    quint32& aspects = m_dirty[id];
    aspects &= ~quint32(Geometry | ShowState);
    aspects |= Title | Icon | Surface;
    // A top-level rail with an owner still needs followOwner to set its transient parent.
    if (w.owner && !parent) {
        aspects |= Owner;
    }
}

void VnMultiWindowChannel::applyAspects(RdpWidgetRail& r, RemoteWindow& w, quint32 aspects) {
    // The show state first: a geometry is only taken in the normal state.
    if (aspects & ShowState) {
        r.setServerShowState(w.showState);
    }
    if (aspects & Geometry) {
        r.setServerGeometry(w.geometry);
    }
    if ((aspects & Title) && w.title) {
        r.setWindowTitle(*w.title);
        if (w.titleCut) {
            refused(Refusal::Title,
                    QStringLiteral("Title of window %1 cut to %2 characters").arg(w.id).arg(MaxTitleLength));
        }
    }
    if ((aspects & Icon) && w.iconGiven) {
        bool reduced = false;
        // A full update without icons gives the application's own icon.
        r.setWindowIcon(w.defaultIcon ? QApplication::windowIcon() : iconFrom(w.icons, reduced));
        w.icons.clear(); // the rail has them
        if (reduced) {
            refused(Refusal::Icons, QStringLiteral("Icons of window %1 scaled down to %2 bytes of pixels")
                                        .arg(w.id)
                                        .arg(MaxIconBytes));
        }
    }
    if (aspects & Surface) {
        r.setSurface(w.surfaceId, w.surfaceOrigin);
    }
    if (aspects & Activate) {
        r.maybeSyncServerState();
    }
    if (aspects & Raise) {
        r.raiseForServer();
    }
    if (aspects & TakeFocus) {
        r.activateWindow();
    }
}

void VnMultiWindowChannel::carryOutStacking() {
    if (lcMultiWindow().isDebugEnabled()) {
        qCDebug(lcMultiWindow) << "### Stacking order (top to bottom)";
        for (quint32 id : qAsConst(m_stacking)) {
            qCDebug(lcMultiWindow).noquote() << windowLabel(id);
        }
    }
    if (restackAwaited(*this)) {
        // The stacking waits for an awaited restack; carryOut clears the deferral and marks the
        // stacking once nothing is awaited.
        m_restackDeferred = true;
        return;
    }
    m_restackDeferred = false;
    restackWindows(*this);
}

void VnMultiWindowChannel::followOwner(quint32 id) {
    RdpWidgetRail* r = rail(id);
    const auto it = m_windows.constFind(id);
    if (!r || it == m_windows.constEnd()) {
        return;
    }
    RdpWidgetRail* ownerRail =
        ownedWithin(id, it->owner) && m_railGeneration.contains(it->owner) ? rail(it->owner) : nullptr;
    // An owner that the window itself owns, however indirectly, would make a circle of windows.
    for (QWidget* up = ownerRail; up; up = up->parentWidget()) {
        if (up == r) {
            ownerRail = nullptr;
            break;
        }
    }
    // Normal windows stay windows of their own; owned windows of other kinds live inside their owner.
    QWidget* parent = r->windowType() == Qt::Window ? nullptr : ownerRail;
    if (r->parentWidget() != parent) {
        // setParent hides the widget, so a rail that was visible is shown again.
        const bool visible = r->isVisible();
        const Qt::WindowFlags flags = r->windowFlags();
        r->setParent(parent, flags);
        if (visible) {
            r->show();
        }
    }
    // A window of its own that has an owner stays above it: the window system is told whose it is,
    // and Qt's window modality blocks the owner while it is modal.
    if (!parent) {
        // winId forces a native window, so windowHandle is not null below.
        r->winId();
        if (ownerRail) {
            ownerRail->winId();
        }
        QWindow* window = r->windowHandle();
        QWindow* ownerWindow = ownerRail ? ownerRail->windowHandle() : nullptr;
        if (window) {
            // A null owner window clears the transient parent and the platform owner, so a rail
            // that lost its owner is released.
            window->setTransientParent(ownerWindow);
            ViewerPlatform::Interface* platform = ViewerPlatform::instance();
            platform->setOwnerWindow(platform->nativeHandle(window),
                                     ownerWindow ? platform->nativeHandle(ownerWindow) : 0);
        }
    }
}
