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

QRect rectOf(const UpdateWindowData& data) {
    if (!data.has(Field::Position) || !data.has(Field::Size)) {
        return QRect();
    }
    return QRect(data.position().x, data.position().y, data.size().width, data.size().height);
}

// The server's window flags as a local top-level window: a kind that is not a window of its own
// (a plain widget, a sub-window, the desktop, ...) becomes a normal window.
Qt::WindowFlags localWindowFlags(quint32 serverFlags) {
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
    constexpr qint64 MinIconPixels = 16 * 16;
    QIcon icon;
    int decoded = 0;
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
            const double scale = std::sqrt(double(pixelsLeft) / double(pixels));
            reader.setScaledSize(
                QSize(std::max(1, int(size.width() * scale)), std::max(1, int(size.height() * scale))));
        }
        const QImage image = reader.read();
        if (!image.isNull()) {
            icon.addPixmap(QPixmap::fromImage(image));
            pixelsLeft -= qint64(image.width()) * image.height();
            ++decoded;
        }
    }
    return icon;
}

// At most MaxTitleLength characters of the UTF-8 title; `cut` tells whether it was longer.
QString titleFrom(const std::string& utf8, bool& cut) {
    constexpr std::size_t maxBytes = std::size_t(VnMultiWindowChannel::MaxTitleLength) * 4;
    QString title = QString::fromUtf8(utf8.data(), int(std::min(utf8.size(), maxBytes)));
    cut = utf8.size() > maxBytes || title.size() > VnMultiWindowChannel::MaxTitleLength;
    if (title.size() > VnMultiWindowChannel::MaxTitleLength) {
        title.truncate(VnMultiWindowChannel::MaxTitleLength);
        if (title.at(title.size() - 1).isHighSurrogate()) {
            title.chop(1);
        }
    }
    return title;
}

bool intersectsAnyScreen(const QRect& local) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->geometry().intersects(local)) {
            return true;
        }
    }
    return false;
}

} // namespace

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
    qRegisterMetaType<std::list<Protocol::Blob>>("std::list<Protocol::Blob>");
    qRegisterMetaType<std::vector<Protocol::Word>>("std::vector<Protocol::Word>");
    qRegisterMetaType<Protocol::Word>("Protocol::Word");
    qRegisterMetaType<Protocol::Byte>("Protocol::Byte");
}

VnMultiWindowChannel::~VnMultiWindowChannel() = default;

void VnMultiWindowChannel::attach(RdpMaster* master) {
    m_master = master;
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
    if (m_restacking) {
        return;
    }
    qCDebug(lcMultiWindow).noquote() << "Raise window" << windowLabel(window);
    RaiseWindowMessage m;
    m.channel = channelNumber();
    m.window = window;
    sendMessage(m);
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
    return m_refusalTold && m_stacking == m_refusedOrder && shown == m_refusedShown;
}

void VnMultiWindowChannel::setRefusalTold(const QList<quint32>& order, const QList<quint32>& shown) {
    m_refusalTold = true;
    m_refusedOrder = order;
    m_refusedShown = shown;
}

void VnMultiWindowChannel::noteStacking(quint32 window, quint32 sibling) {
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
    m_stacking.insert(m_stacking.indexOf(sibling) + 1, window);
}

QString VnMultiWindowChannel::windowLabel(quint32 id) const {
    if (RdpWidgetRail* r = rail(id)) {
        if (!r->windowTitle().isEmpty()) {
            return r->windowTitle();
        }
    }
    return QString::asprintf("0x%08x", id);
}

RdpWidgetRail* VnMultiWindowChannel::rail(quint32 id) const {
    RdpMaster* session = m_master.data();
    if (!session || !session->widgetList()) {
        return nullptr;
    }
    return qobject_cast<RdpWidgetRail*>(session->widgetList()->widget(id).data());
}

// ---- monitor layout ------------------------------------------------------------------------------------

void VnMultiWindowChannel::handleScreenAdd(QScreen* screen) {
    if (!screen) {
        return;
    }
    connect(screen, &QScreen::availableGeometryChanged, this, &VnMultiWindowChannel::sendMonitorLayout);
    connect(screen, &QScreen::physicalDotsPerInchChanged, this, &VnMultiWindowChannel::sendMonitorLayout);
    QTimer::singleShot(0, this, &VnMultiWindowChannel::sendMonitorLayout);
}

void VnMultiWindowChannel::handleScreenRemove(QScreen* screen) {
    if (screen) {
        disconnect(screen, nullptr, this, nullptr);
    }
    QTimer::singleShot(0, this, &VnMultiWindowChannel::sendMonitorLayout);
}

QSize VnMultiWindowChannel::desktopMillimetres(QSize pixels, int dpiX, int dpiY) {
    dpiX = dpiX > 0 ? dpiX : FallbackDpi;
    dpiY = dpiY > 0 ? dpiY : FallbackDpi;
    return QSize(int(qint64(pixels.width()) * 254 / (qint64(dpiX) * 10)),
                 int(qint64(pixels.height()) * 254 / (qint64(dpiY) * 10)));
}

void VnMultiWindowChannel::sendMonitorLayout() {
    // Screens belong to the GUI thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &VnMultiWindowChannel::sendMonitorLayout, Qt::QueuedConnection);
        return;
    }
    RdpMaster* session = m_master.data();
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
        const QRect mapped = mapRectToServer(screen->availableGeometry(), true, factor);
        region += mapped;
        layout.monitors.push_back({mapped.left(), mapped.top(), mapped.width(), mapped.height()});
    }
    const QRect bounds = region.boundingRect();
    const QSize desktop = bounds.isEmpty() ? QSize(0, 0) : QSize(bounds.right() + 1, bounds.bottom() + 1);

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

void VnMultiWindowChannel::onCapabilities(std::list<Protocol::Blob> list) {
    sendMonitorLayout();
    emit capabilities(list);
}

void VnMultiWindowChannel::onDeleteWindow(Protocol::Word window) {
    Queued m;
    m.kind = Queued::Delete;
    m.id = window;
    enqueue(std::move(m));
    emit deleteWindow(window);
}

void VnMultiWindowChannel::onUpdateWindow(Protocol::Word window, UpdateWindowData data) {
    Queued m;
    m.kind = Queued::Update;
    m.id = window;
    m.data = data;
    enqueue(std::move(m));
    emit updateWindow(window, data);
}

void VnMultiWindowChannel::onActivateWindow(Protocol::Word window) {
    Queued m;
    m.kind = Queued::Activate;
    m.id = window;
    enqueue(std::move(m));
    emit activateWindow(window);
}

void VnMultiWindowChannel::onRaiseWindow(Protocol::Word window) {
    Queued m;
    m.kind = Queued::Raise;
    m.id = window;
    enqueue(std::move(m));
    emit raiseWindow(window);
}

void VnMultiWindowChannel::onZOrder(std::vector<Protocol::Word> windows) {
    Queued m;
    m.kind = Queued::ZOrder;
    m.order = windows;
    enqueue(std::move(m));
    emit zOrder(windows);
}

void VnMultiWindowChannel::onDesktopSync(Protocol::Byte active) {
    Queued m;
    m.kind = Queued::DesktopSync;
    m.active = active;
    enqueue(std::move(m));
    emit desktopSync(active);
}

// ---- the queue (network thread) ------------------------------------------------------------------------

namespace {

// Whether the owner chain that starts at owner, in a table of records with an `owner`, comes back to
// id. The tables hold no circle, so the walk ends; the step count only guards against a fault.
template <typename Table>
bool ownerChainReaches(const Table& table, quint32 id, quint32 owner) {
    for (int steps = 0; owner && steps <= table.size(); ++steps) {
        if (owner == id) {
            return true;
        }
        const auto it = table.constFind(owner);
        if (it == table.constEnd()) {
            return false;
        }
        owner = it->owner;
    }
    return owner != 0;
}

constexpr std::uint32_t GeometryFields = Field::Position | Field::Size | Field::Quads;
constexpr std::uint32_t SurfaceFields = Field::SurfaceId | Field::SurfaceOrigin;
constexpr std::uint32_t CreateFields = Field::WindowFlags | Field::ShowState | Field::Position | Field::Size;

bool touchesOwner(const UpdateWindowData& data) {
    return data.isFull() || data.has(Field::Owner);
}

// Whether the surface step of `earlier` still comes out the same when `later`'s fields are applied with
// it: a surface without an origin takes the window's geometry of its time, which `later` may change.
bool mergeable(const UpdateWindowData& earlier, const UpdateWindowData& later) {
    if (later.isFull() || (later.fields & SurfaceFields) || !(later.fields & GeometryFields)) {
        return true;
    }
    const bool surfaceStep = earlier.isFull() || (earlier.fields & SurfaceFields);
    if (!surfaceStep || earlier.has(Field::SurfaceOrigin)) {
        return true;
    }
    return earlier.isFull() || (earlier.fields & GeometryFields);
}

// `earlier` followed by `later` as one update of an existing window: `later`'s aspects over `earlier`'s,
// those it does not carry kept. Each step of an update takes its group of fields from one message.
UpdateWindowData merged(const UpdateWindowData& earlier, const UpdateWindowData& later) {
    if (later.isFull()) {
        return later;
    }
    UpdateWindowData m = earlier;
    if (later.fields & GeometryFields) {
        const bool surfaceStep = earlier.isFull() || (earlier.fields & SurfaceFields);
        if (surfaceStep && !earlier.has(Field::SurfaceOrigin) && !(later.fields & SurfaceFields)) {
            // The surface step ran with the geometry of its time.
            m.setSurfaceOrigin(earlier.has(Field::Position) && earlier.has(Field::Size) ? earlier.position()
                                                                                         : Point16{0, 0});
        }
        m.fields &= ~GeometryFields;
        if (later.has(Field::Position)) {
            m.setPosition(later.position());
        }
        if (later.has(Field::Size)) {
            m.setSize(later.size());
        }
        if (later.has(Field::Quads)) {
            m.setQuads(later.quads());
        }
    }
    if (later.fields & SurfaceFields) {
        if (later.has(Field::SurfaceId)) {
            m.setSurfaceId(later.surfaceId());
        }
        m.fields &= ~std::uint32_t(Field::SurfaceOrigin);
        if (later.has(Field::SurfaceOrigin)) {
            m.setSurfaceOrigin(later.surfaceOrigin());
        }
    }
    if (later.has(Field::WindowFlags)) {
        m.setWindowFlags(later.windowFlags());
    }
    if (later.has(Field::ShowState)) {
        m.setShowState(later.showState());
    }
    if (later.has(Field::Title)) {
        m.setTitle(later.title());
    }
    if (later.has(Field::Icons)) {
        m.setIcons(later.icons());
    }
    return m;
}

} // namespace

int VnMultiWindowChannel::queuedMessages() const {
    QMutexLocker lock(&m_queueMutex);
    return int(m_queue.size());
}

void VnMultiWindowChannel::enqueue(Queued&& message) {
    QMutexLocker lock(&m_queueMutex);
    message.seq = ++m_seq;
    const quint32 id = message.id;
    switch (message.kind) {
    case Queued::Update:
        enqueueUpdate(std::move(message));
        break;
    case Queued::Delete:
        enqueueDelete(std::move(message));
        break;
    case Queued::Activate:
    case Queued::Raise: {
        // Nothing happens to a window that is not there; a later raise or activation of the same window
        // leaves it where the earlier one would.
        if (!m_mirror.contains(id)) {
            break;
        }
        QHash<quint32, QueueIt>& index = message.kind == Queued::Raise ? m_queuedRaise : m_queuedActivate;
        if (const auto earlier = index.find(id); earlier != index.end()) {
            m_queue.erase(*earlier);
        }
        index.insert(id, m_queue.insert(m_queue.end(), std::move(message)));
        break;
    }
    case Queued::ZOrder:
        // Only the newest stacking counts.
        if (m_queuedZOrder) {
            m_queue.erase(*m_queuedZOrder);
        }
        m_lastOwnerChange = message.seq; // an owner changed before or after it stacks differently
        m_queuedZOrder = m_queue.insert(m_queue.end(), std::move(message));
        break;
    case Queued::DesktopSync:
        if (message.active) {
            if (m_mirrorSyncing && m_mirrorSeen.isEmpty()) {
                break; // already so
            }
            m_mirrorSyncing = true;
            m_mirrorSeen.clear();
        } else {
            if (!m_mirrorSyncing && m_mirror.isEmpty()) {
                break; // nothing to delete
            }
            m_mirrorSyncing = false;
            const QList<quint32> known = m_mirror.keys();
            for (quint32 window : known) {
                if (!m_mirrorSeen.contains(window)) {
                    mirrorDelete(window);
                }
            }
            m_mirrorSeen.clear();
        }
        m_lastSync = message.seq;
        m_lastOwnerChange = message.seq;
        m_queue.push_back(std::move(message));
        break;
    }
    if (!m_queue.empty() && !m_drainPosted) {
        m_drainPosted = true;
        QMetaObject::invokeMethod(this, &VnMultiWindowChannel::drainQueue, Qt::QueuedConnection);
    }
    // Whatever the server sends, the queue stays bounded: beyond that the GUI thread sets the pace. A
    // session that is stopping waits for this thread while its GUI thread drains nothing, so the wait
    // ends when the thread is asked to stop.
    while (int(m_queue.size()) > MaxQueued && QThread::currentThread() != thread() &&
           !QThread::currentThread()->isInterruptionRequested()) {
        m_queueTaken.wait(&m_queueMutex, 100);
    }
}

void VnMultiWindowChannel::enqueueUpdate(Queued&& message) {
    const quint32 id = message.id;
    const UpdateWindowData& data = message.data;
    auto window = m_mirror.find(id);
    if (window == m_mirror.end()) {
        // The same rules as creating the window on the GUI thread.
        if ((data.fields & CreateFields) != CreateFields ||
            (data.position().x == -1 && data.position().y == -1)) {
            return; // nothing happens to a window that is not there
        }
        if (m_mirror.size() >= MaxWindows) {
            m_lastCapacityRefusal = message.seq;
            if (m_capacityRefusalQueued) {
                return;
            }
            m_capacityRefusalQueued = true; // so that the refusal is logged, once
            m_queue.push_back(std::move(message));
            return;
        }
        quint32 owner = data.has(Field::Owner) ? data.owner() : 0;
        if (owner && mirrorWouldOwnItself(id, owner)) {
            owner = 0;
        } else if (owner && m_mirror.contains(owner)) {
            m_mirror[owner].children.append(id);
        }
        window = m_mirror.insert(id, Mirrored{owner, {}});
        message.creates = true;
    }
    const quint32 ownerBefore = window->owner;
    if (touchesOwner(data)) {
        const quint32 owner = data.has(Field::Owner) ? data.owner() : 0;
        if (window->owner != owner && !mirrorWouldOwnItself(id, owner)) {
            if (m_mirror.contains(window->owner)) {
                m_mirror[window->owner].children.removeAll(id);
            }
            window = m_mirror.find(id);
            window->owner = owner;
            if (m_mirror.contains(owner) && owner != id) {
                m_mirror[owner].children.append(id);
            }
            window = m_mirror.find(id);
        }
    }
    const quint32 ownerAfter = window->owner;
    if (m_mirrorSyncing) {
        m_mirrorSeen.insert(id);
    }

    if (message.creates) {
    
        m_queuedCreate.insert(id, message.seq);
        m_lastOwnerChange = message.seq;
        m_lastUpdate.insert(id, m_queue.insert(m_queue.end(), std::move(message)));
        return;
    }
    const bool ownerChanges = ownerBefore != ownerAfter;
    // Into the window's queued update, unless something between them depends on the order: a desktop
    // sync, or for a change of owner anything that may change owners or stacking.
    if (const auto last = m_lastUpdate.constFind(id); last != m_lastUpdate.constEnd()) {
        Queued& earlier = **last;
        if (!earlier.creates && earlier.seq > m_lastSync && (!ownerChanges || m_lastOwnerChange <= earlier.seq) &&
            mergeable(earlier.data, data)) {
            const bool ownerStep = touchesOwner(earlier.data) || touchesOwner(data);
            earlier.data = merged(earlier.data, data);
            if (ownerStep) {
                // The owner the two together leave, which the earlier place takes just as well.
                earlier.data.setOwner(ownerAfter);
            }
            if (ownerChanges) {
                m_lastOwnerChange = earlier.seq;
            }
            return;
        }
    }
    if (ownerChanges) {
        m_lastOwnerChange = message.seq;
    }
    m_lastUpdate.insert(id, m_queue.insert(m_queue.end(), std::move(message)));
}

void VnMultiWindowChannel::enqueueDelete(Queued&& message) {
    const quint32 id = message.id;
    if (!m_mirror.contains(id)) {
        return;
    }
    // A window created by a queued update and deleted again before the GUI thread got to it is never
    // shown, unless something between depends on it: a change of owner or stacking, a desktop sync, a
    // window refused for its being there; and a pop-up, whose deletion activates a window.
    const auto created = m_queuedCreate.constFind(id);
    if (created != m_queuedCreate.constEnd()) {
        const quint64 createdAt = *created;
        bool popup = false;
        for (const Queued& queued : m_queue) {
            if (queued.seq == createdAt) {
                popup = (queued.data.windowFlags() & 0xF) == WindowKind::Popup;
                break;
            }
        }
        if (m_lastOwnerChange <= createdAt && m_lastSync < createdAt && m_lastCapacityRefusal < createdAt &&
            !popup && m_mirror.value(id).children.isEmpty()) {
            for (auto it = m_queue.begin(); it != m_queue.end();) {
                if (it->seq >= createdAt && it->id == id && it->kind != Queued::ZOrder &&
                    it->kind != Queued::DesktopSync) {
                    it = m_queue.erase(it);
                } else {
                    ++it;
                }
            }
            m_lastUpdate.remove(id);
            m_queuedRaise.remove(id);
            m_queuedActivate.remove(id);
            m_queuedCreate.remove(id);
            mirrorDelete(id);
            return;
        }
    }

    mirrorDelete(id);
    m_lastUpdate.remove(id);
    m_queuedCreate.remove(id);
    m_lastOwnerChange = message.seq;
    m_queue.push_back(std::move(message));
}

void VnMultiWindowChannel::mirrorDelete(quint32 id) {
    const auto it = m_mirror.find(id);
    if (it == m_mirror.end()) {
        return;
    }
    const QList<quint32> children = it->children;
    const quint32 owner = it->owner;
    m_mirror.erase(it);
    for (quint32 child : children) {
        if (m_mirror.contains(child)) {
            m_mirror[child].owner = 0;
        }
    }
    if (m_mirror.contains(owner)) {
        m_mirror[owner].children.removeAll(id);
    }
}

bool VnMultiWindowChannel::mirrorWouldOwnItself(quint32 id, quint32 owner) const {
    return ownerChainReaches(m_mirror, id, owner);
}

// ---- the queue (GUI thread) ----------------------------------------------------------------------------

void VnMultiWindowChannel::drainQueue() {
    QElapsedTimer slice;
    slice.start();
    for (;;) {
        Queued message;
        {
            QMutexLocker lock(&m_queueMutex);
            if (m_queue.empty()) {
                m_drainPosted = false;
                return;
            }
            if (slice.elapsed() >= QueueSliceMs) {
                // The rest next time; other events (the session's end among them) come between.
                QMetaObject::invokeMethod(this, &VnMultiWindowChannel::drainQueue, Qt::QueuedConnection);
                return;
            }
            // Taken off the queue, nothing more is merged into it.
            const QueueIt front = m_queue.begin();
            const auto unindex = [front](QHash<quint32, QueueIt>& index) {
                const auto it = index.find(front->id);
                if (it != index.end() && *it == front) {
                    index.erase(it);
                }
            };
            unindex(m_lastUpdate);
            unindex(m_queuedRaise);
            unindex(m_queuedActivate);
            if (m_queuedCreate.value(front->id) == front->seq) {
                m_queuedCreate.remove(front->id);
            }
            if (m_queuedZOrder && *m_queuedZOrder == front) {
                m_queuedZOrder.reset();
            }
            message = std::move(*front);
            m_queue.pop_front();
            m_queueTaken.wakeAll();
        }
        // Once the session has gone, what is left only goes.
        if (m_master) {
            apply(message);
        }
    }
}

void VnMultiWindowChannel::apply(const Queued& message) {
    switch (message.kind) {
    case Queued::Update:
        applyWindowUpdate(message.id, message.data);
        break;
    case Queued::Delete:
        applyDeleteWindow(message.id);
        break;
    case Queued::Activate:
        applyActivateWindow(message.id);
        break;
    case Queued::Raise:
        applyRaiseWindow(message.id);
        break;
    case Queued::ZOrder:
        applyZOrder(message.order);
        break;
    case Queued::DesktopSync:
        applyDesktopSync(message.active);
        break;
    }
}

// ---- GUI thread ----------------------------------------------------------------------------------------

void VnMultiWindowChannel::logOwner(quint32 owner, quint32 id) const {
    RdpMaster* session = m_master.data();
    if (session && session->logDialog()) {
        session->logDialog()->append(QStringLiteral("GOT OWNER: %1\n    FOR: %2\n\n").arg(owner).arg(id));
    }
}

void VnMultiWindowChannel::applyActivateWindow(quint32 id) {
    if (!m_windows.contains(id)) {
        return;
    }
    m_activeWindow = id;
    if (RdpWidgetRail* r = rail(id)) {
        r->maybeSyncServerState();
    }
}

void VnMultiWindowChannel::applyRaiseWindow(quint32 id) {
    if (!m_windows.contains(id)) {
        return;
    }
    noteStacking(id, 0);
    m_refusalTold = false;
    if (RdpWidgetRail* r = rail(id)) {
        r->raiseForServer();
    }
}

void VnMultiWindowChannel::applyWindowUpdate(quint32 id, const UpdateWindowData& data) {
    if (!m_master) {
        return;
    }
    const bool full = data.isFull();
    if (!m_windows.contains(id)) {
        createWindow(id, data);
    }
    auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return;
    }
    if (m_syncing) {
        m_seen.insert(id); // only windows of the table can be left out at the sync's end
    }
    RdpWidgetRail* r = rail(id);

    if (full || data.fields & (Field::Position | Field::Size | Field::Quads)) {
        it->geometry = rectOf(data);
        if (r) {
            r->setServerGeometry(it->geometry);
        }
    }

    if (full || data.has(Field::Owner)) {
        const quint32 owner = data.has(Field::Owner) ? data.owner() : 0;
        logOwner(owner, id);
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
            it = m_windows.find(id);
            it->owner = owner;
            if (m_windows.contains(owner) && owner != id) {
                m_windows[owner].children.append(id);
            }
            followOwner(id);
            it = m_windows.find(id);
        }
    }

    if (r && (full || data.has(Field::Title))) {
        bool cut = false;
        r->setWindowTitle(data.has(Field::Title) ? titleFrom(data.title(), cut) : QStringLiteral("Window"));
        if (cut) {
            refused(Refusal::Title,
                    QStringLiteral("Title of window %1 cut to %2 characters").arg(id).arg(MaxTitleLength));
        }
    }

    if (r && (full || data.has(Field::Icons))) {
        bool reduced = false;
        r->setWindowIcon(data.has(Field::Icons) ? iconFrom(data.icons(), reduced)
                                                : QApplication::windowIcon());
        if (reduced) {
            refused(Refusal::Icons, QStringLiteral("Icons of window %1 scaled down to %2 bytes of pixels")
                                        .arg(id)
                                        .arg(MaxIconBytes));
        }
    }

    if (full || data.has(Field::ShowState)) {
        it->showState = data.has(Field::ShowState) ? data.showState() : 0;
        if (r) {
            r->setServerShowState(it->showState);
        }
    }

    if (r && (full || data.fields & (Field::SurfaceId | Field::SurfaceOrigin))) {
        // A partial update that only moves the origin keeps the surface the window is on.
        const quint32 surface = data.has(Field::SurfaceId) ? data.surfaceId() : (full ? 0u : r->surfaceId());
        const QPoint origin = data.has(Field::SurfaceOrigin)
                                  ? QPoint(data.surfaceOrigin().x, data.surfaceOrigin().y)
                                  : it->geometry.topLeft();
        r->setSurface(surface, origin);
    }
}

void VnMultiWindowChannel::createWindow(quint32 id, const UpdateWindowData& data) {
    constexpr std::uint32_t required = Field::WindowFlags | Field::ShowState | Field::Position | Field::Size;
    if ((data.fields & required) != required) {
        return;
    }
    const Point16 position = data.position();
    if (position.x == -1 && position.y == -1) {
        return;
    }
    RdpMaster* session = m_master.data();
    if (!session || !session->widgetList()) {
        return;
    }
    if (m_windows.size() >= MaxWindows) {
        refused(Refusal::Windows,
                QStringLiteral("Window %1 not created: the session already shows %2 windows")
                    .arg(id)
                    .arg(MaxWindows));
        return;
    }
    const quint32 windowFlags = data.windowFlags();
    const quint32 kind = windowFlags & 0xF;
    quint32 owner = data.has(Field::Owner) ? data.owner() : 0;
    QWidget* parent = nullptr;
    if (owner) {
        logOwner(owner, id);
        if (wouldOwnItself(id, owner)) {
            refused(Refusal::Owner,
                    QStringLiteral("Owner %1 of window %2 refused: the window would own itself")
                        .arg(owner)
                        .arg(id));
            owner = 0;
        } else if (m_windows.contains(owner)) {
            m_windows[owner].children.append(id);
            if (kind != WindowKind::Normal) {
                parent = rail(owner);
            }
        }
    }
    RemoteWindow record;
    record.id = id;
    record.owner = owner;
    record.geometry = rectOf(data);
    record.showState = data.showState();
    m_windows.insert(id, record);

    auto* r = new RdpWidgetRail(session, id, record.geometry, record.showState, parent,
                                localWindowFlags(windowFlags));
    if (kind == WindowKind::Popup) {
        r->setAttribute(Qt::WA_ShowWithoutActivating);
    }
    if (data.flags & UpdateFlag::ModalityGiven) {
        qCDebug(lcMultiWindow) << "modal" << data.flags;
        const bool modal = (data.flags & UpdateFlag::Modal) && owner;
        r->setWindowModality(modal ? Qt::WindowModal : Qt::NonModal);
    }
    const QRect local = r->localRectFor(record.geometry);
    const int show = record.showState;
    const bool normalOrMinimized = show == ShowState::Normal || (show & ShowState::Minimized);
    const bool placedByWindowManager = (normalOrMinimized && record.geometry.topLeft() == QPoint(0, 0)) ||
                                       (show == ShowState::Normal && !intersectsAnyScreen(local));
    if (placedByWindowManager) {
        r->fitToServer(record.geometry, true);
    } else if (normalOrMinimized) {
        r->fitToServer(record.geometry, false);
    }
    r->showInServerState(
        Qt::WindowStates(show & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)));
    if (kind == WindowKind::Popup) {
        r->raise();
    } else if (!(show & ShowState::Minimized)) {
        r->setFocus(Qt::OtherFocusReason);
    }
    if (placedByWindowManager) {
        sendMove(id, r->currentServerGeometry());
    }
    session->widgetList()->addWidget(r);
    if (owner && !parent) {
        followOwner(id);
    }
}

bool VnMultiWindowChannel::wouldOwnItself(quint32 id, quint32 owner) const {
    return ownerChainReaches(m_windows, id, owner);
}

void VnMultiWindowChannel::refused(Refusal kind, const QString& text) {
    bool& logged = m_refusalLogged[int(kind)];
    if (!logged) {
        logged = true;
        qCWarning(lcMultiWindow).noquote() << text;
    }
}

void VnMultiWindowChannel::followOwner(quint32 id) {
    RdpWidgetRail* r = rail(id);
    const auto it = m_windows.constFind(id);
    if (!r || it == m_windows.constEnd()) {
        return;
    }
    RdpWidgetRail* ownerRail = it->owner && it->owner != id ? rail(it->owner) : nullptr;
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
        r->winId();
        if (ownerRail) {
            ownerRail->winId();
        }
        QWindow* window = r->windowHandle();
        QWindow* ownerWindow = ownerRail ? ownerRail->windowHandle() : nullptr;
        if (window) {
            window->setTransientParent(ownerWindow);
            ViewerPlatform::Interface* platform = ViewerPlatform::instance();
            platform->setOwnerWindow(platform->nativeHandle(window),
                                     ownerWindow ? platform->nativeHandle(ownerWindow) : 0);
        }
    }
}

void VnMultiWindowChannel::applyDeleteWindow(quint32 id) {
    const auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return;
    }
    const QList<quint32> children = it->children;
    for (quint32 child : children) {
        auto c = m_windows.find(child);
        if (c == m_windows.end()) {
            continue;
        }
        c->owner = 0;
        followOwner(child); // detaches it from the rail about to go
    }
    if (m_windows.contains(it->owner)) {
        m_windows[it->owner].children.removeAll(id);
    }
    const bool wasPopup = isPopupWindow(rail(id));
    m_windows.remove(id);
    if (m_activeWindow == id) {
        m_activeWindow = 0;
    }
    if (m_pendingActivation && wasPopup) {
        if (m_pendingActivation != id) {
            if (RdpWidgetRail* pending = rail(m_pendingActivation)) {
                pending->activateWindow();
            }
        }
        m_pendingActivation = 0;
    }
    m_stacking.removeAll(id);
    if (RdpMaster* session = m_master.data()) {
        if (session->widgetList()) {
            session->widgetList()->removeWidget(id);
        }
    }
    // The window whose move was awaited may have been this one.
    if (m_restackDeferred && !restackAwaited(*this)) {
        m_restackDeferred = false;
        restackWindows(*this);
    }
}

void VnMultiWindowChannel::applyDesktopSync(Protocol::Byte active) {
    if (active) {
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
    for (auto it = bottomToTop.rbegin(); it != bottomToTop.rend(); ++it) {
        if (m_windows.contains(*it) && !stacking.contains(*it)) {
            stacking << *it;
        }
    }
    if (stacking != m_refusedOrder) {
        m_refusalTold = false;
    }
    m_stacking = stacking;
    if (lcMultiWindow().isDebugEnabled()) {
        qCDebug(lcMultiWindow) << "### Stacking order (top to bottom)";
        for (quint32 id : qAsConst(m_stacking)) {
            qCDebug(lcMultiWindow).noquote() << windowLabel(id);
        }
    }
    if (restackAwaited(*this)) {
        m_restackDeferred = true;
        return;
    }
    m_restackDeferred = false;
    restackWindows(*this);
}
