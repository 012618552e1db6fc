#pragma once

// Per-window mode: keeps a table of the server's top-level windows, shows each as a rail window in the
// session's window registry, applies what the server reports to it, keeps the local stacking in step
// with the server's and reports the local monitor layout. The rails reach the server through the
// senders here.
//
// A server may send faster than the windows can follow. Handlers run on the network thread and post
// each message to the session's hand-off; on the GUI thread the message changes the table, in order
// and cheaply, and marks what it changed. The windows follow at the end of each slice, once, from the
// newest table: a rail is made, changed, restacked or removed then, so a window made and deleted within
// one slice never becomes a window of the window system, and of several show states only the last is
// carried out.

#include "viewer/protocol/MultiWindow.h"

#include "viewer/engine/VnHandoff.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QString>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

class QScreen;
class RdpMaster;
class RdpWidgetRail;

Q_DECLARE_METATYPE(Protocol::MultiWindow::UpdateWindowData)

class VnMultiWindowChannel : public QObject,
                             public Protocol::MultiWindow::MultiWindowClientChannel,
                             public VnHandoffUser {
    Q_OBJECT

public:
    struct RemoteWindow {
        quint32 id = 0;
        quint32 owner = 0;
        QRect geometry; // server pixels
        int showState = 0;
        QList<quint32> children;
        // What the rail is made with and shows, as the server last gave it.
        quint32 windowFlags = 0;
        Protocol::Byte creationFlags = 0; // the update's flags when it made the window
        bool modal = false;
        quint32 surfaceId = 0;
        QPoint surfaceOrigin;
        std::optional<QString> title;
        bool titleCut = false;
        bool iconGiven = false;
        bool defaultIcon = false;
        std::list<Protocol::Blob> icons; // until the rail has them
        // Tells a window made again under the same id from the one before it.
        quint64 generation = 0;
    };

    // Icons larger than this on either side are not decoded, and no more than MaxIcons per update.
    static constexpr int MaxIconSide = 1024;
    static constexpr int MaxIcons = 16;
    // The icons of one window together hold at most this many bytes of 32-bit pixels: the window system
    // gets them in one request, and its requests are bounded. Icons beyond it are scaled down.
    static constexpr qint64 MaxIconBytes = 1024 * 1024 - 1;
    // Longer titles are cut: the window system gets the title in one request too.
    static constexpr int MaxTitleLength = 4096;
    // Windows beyond this many are not created.
    static constexpr int MaxWindows = 256;

    VnMultiWindowChannel(std::string name, uchar number, QObject* parent = nullptr);

    // The physical size of a desktop of `pixels` at the given resolution; a resolution of 0 or less
    // (no screen knows its physical size) counts as 96 dots per inch.
    static QSize desktopMillimetres(QSize pixels, int dpiX, int dpiY);
    ~VnMultiWindowChannel() override;

    // Joins the channel to its session. Callable from any thread before the first frame arrives; the
    // wiring to the session and the screens runs on the channel's own thread.
    void attach(RdpMaster* master);
    RdpMaster* master() const { return m_master.data(); }

    // Senders, for the rails and the session controller.
    void sendCapabilities(std::list<Protocol::Blob> capabilities);
    void sendActivation(quint32 window, bool active);
    void sendSyscommand(quint32 window, quint16 command);
    void sendMove(quint32 window, QRect serverRect);
    void sendRaise(quint32 window);
    void sendRestack(quint32 window, quint32 sibling);
    void setPendingActivation(quint32 window) { m_pendingActivation = window; }
    quint32 pendingActivation() const { return m_pendingActivation; }
    quint32 activeWindow() const { return m_activeWindow; }

    // Table state (GUI thread).
    const QHash<quint32, RemoteWindow>& windows() const { return m_windows; }
    // Known window ids from top to bottom, as the server last reported them, with the raises and
    // restacks it asked for or was sent since.
    QList<quint32> stacking() const { return m_stacking; }
    bool isRestacking() const { return m_restacking; }
    // A stacking order that came while the window system still carried out the last one: it is carried
    // out once that is done (a window manager's own list of the stacking follows with a delay).
    bool takeDeferredRestack() {
        const bool deferred = m_restackDeferred;
        m_restackDeferred = false;
        return deferred;
    }
    // Raises and restacks told to the server so far.
    int stackingReports() const { return m_stackingReports; }
    // An order of the server that the window manager refused, told once: while the server's order is
    // that one again and the windows stand as they stood then (`shown`, top to bottom), it is not told
    // again. Any other report, order or raise of the server ends it.
    bool refusalTold(const QList<quint32>& shown) const;
    void setRefusalTold(const QList<quint32>& order, const QList<quint32>& shown);
    void setRestacking(bool on) { m_restacking = on; }
    bool isSyncing() const { return m_syncing; }
    // Changes of the table that the windows are still to follow (GUI thread).
    bool effectsPending() const { return !m_dirty.isEmpty() || m_stackingDirty; }
    // The rail's title when it has one, otherwise the id as "0x%08x".
    QString windowLabel(quint32 id) const;
    RdpWidgetRail* rail(quint32 id) const;

    // The GUI-thread side of each server message.
    void applyWindowUpdate(quint32 id, const Protocol::MultiWindow::UpdateWindowData& data);
    void applyDeleteWindow(quint32 id);
    void applyActivateWindow(quint32 id);
    void applyRaiseWindow(quint32 id);
    void applyZOrder(const std::vector<Protocol::Word>& bottomToTop);
    void applyDesktopSync(Protocol::Byte active);

    // Protocol::MultiWindow::MultiWindowClientChannel (network thread)
    void onCapabilities(std::list<Protocol::Blob> capabilities) override;
    void onDeleteWindow(Protocol::Word window) override;
    void onUpdateWindow(Protocol::Word window, Protocol::MultiWindow::UpdateWindowData data) override;
    void onActivateWindow(Protocol::Word window) override;
    void onRaiseWindow(Protocol::Word window) override;
    void onZOrder(std::vector<Protocol::Word> windows) override;
    void onDesktopSync(Protocol::Byte active) override;

signals:
    void capabilities(std::list<Protocol::Blob> capabilities);
    void deleteWindow(Protocol::Word window);
    void updateWindow(Protocol::Word window, Protocol::MultiWindow::UpdateWindowData data);
    void activateWindow(Protocol::Word window);
    void raiseWindow(Protocol::Word window);
    void zOrder(std::vector<Protocol::Word> windows);
    void desktopSync(Protocol::Byte active);

public slots:
    void handleScreenAdd(QScreen* screen);
    void handleScreenRemove(QScreen* screen);
    // Reads the screens and sends the layout; from another thread it is posted to the channel's own.
    void sendMonitorLayout();

private:
    // What the windows are to follow of a window's changes, at the end of the slice.
    enum Aspect : quint32 {
        Geometry = 0x01,
        Owner = 0x02,
        Title = 0x04,
        Icon = 0x08,
        ShowState = 0x10,
        Surface = 0x20,
        Activate = 0x40,   // the server activated it
        Raise = 0x80,      // the server raised it
        TakeFocus = 0x100, // the pop-up that held the user's click went
    };
    // Runs `step` on the GUI thread in message order, unless the channel or the session has gone.
    void post(std::function<void(VnMultiWindowChannel&)> step, qint64 bytes = 0);
    // A whole stacking order that waits for the GUI thread. While nothing else was posted after it, a
    // newer order takes its place: each replaces the one before, so a flood of them waits as one step.
    struct WaitingZOrder {
        QMutex mutex;
        std::vector<Protocol::Word> bottomToTop;
        bool taken = false;
    };
    std::shared_ptr<WaitingZOrder> m_lastPostedZOrder; // network thread only
    void markWindow(quint32 id, quint32 aspects);
    void markStacking();
    void scheduleEffects();
    // The windows follow the table (end of a slice).
    void carryOut();
    // Makes the rail of a window of the table from what the table holds now.
    void makeRail(quint32 id);
    void applyAspects(RdpWidgetRail& rail, RemoteWindow& window, quint32 aspects);
    void carryOutStacking();

    void wire();
    // Adds the window to the table when the update holds what makes one.
    void createWindow(quint32 id, const Protocol::MultiWindow::UpdateWindowData& data);
    // Parents (or detaches) the rail after its owner changed, so that it follows the new owner and is
    // not deleted with the old one.
    void followOwner(quint32 id);
    void logOwner(quint32 owner, quint32 id) const;
    // The server has `window` directly below `sibling` now (0: on top).
    void noteStacking(quint32 window, quint32 sibling);
    // Whether `id` counts among the children of `owner`: the owner was in the table when it became the
    // window's owner, and the window follows it.
    bool ownedWithin(quint32 id, quint32 owner) const;
    // True when `owner` is `id` or a window that `id` owns, however indirectly.
    bool wouldOwnItself(quint32 id, quint32 owner) const;
    // What the server asked for beyond a bound: written to the log the first time of each kind.
    enum class Refusal { Owner, Windows, Title, Icons, Count };
    void refused(Refusal kind, const QString& text);
    Protocol::Byte channelNumber() const { return number; }

    QPointer<RdpMaster> m_master;
    QHash<quint32, RemoteWindow> m_windows;
    QList<quint32> m_stacking;
    bool m_restacking = false;
    bool m_syncing = false;
    QSet<quint32> m_seen; // windows of the table updated while syncing
    quint32 m_activeWindow = 0;
    quint32 m_pendingActivation = 0;
    bool m_refusalLogged[int(Refusal::Count)] = {};
    int m_stackingReports = 0;
    bool m_restackDeferred = false;
    bool m_refusalTold = false;
    QList<quint32> m_refusedOrder;
    QList<quint32> m_refusedShown;
    // The monitor layout waits for the capabilities, which open the channel's conversation.
    bool m_capabilitiesSent = false;
    bool m_layoutHeld = false;

    // What the windows are still to follow, and the generation of the window each rail was made for.
    QHash<quint32, quint32> m_dirty;
    bool m_stackingDirty = false;
    QHash<quint32, quint64> m_railGeneration;
    quint64 m_generations = 0;
};

// The session's open "multiwindow" channel, or null.
std::shared_ptr<VnMultiWindowChannel> multiWindowChannel(const RdpMaster* master);
