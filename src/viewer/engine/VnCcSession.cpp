/*
 * Holds the per-session state of the "vn-url" and "vn-notify" services. URLs are launched no
 * closer together than LaunchIntervalMs, and the extra ones wait in a bounded queue drained by a
 * single-shot timer. Notifications wait in a bounded queue and show as one box at a time. While a
 * box is up, an application-wide event filter swallows user input to this session's windows,
 * except for controls marked with WindowControlProperty. Each launch and each box is answered on
 * its channel, and forget drops what a departing channel left behind.
 */
#include "viewer/engine/VnCcSession.h"

#include "viewer/engine/RdpMaster.h"
#include "viewer/engine/VnCcUrl.h"
#include "viewer/engine/VnClientCommChannel.h"
#include "viewer/engine/constants/ViewerConstants.h"
#include "viewer/widgets/RdpWidget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lcUrl, "velnor.clientcomm.url")
Q_LOGGING_CATEGORY(lcNotify, "velnor.clientcomm.notify")

} // namespace

const char* const VnCcSession::WindowControlProperty = "VnWindowControl";

VnCcSession::VnCcSession(QObject* parent)
    : QObject(parent)
    , m_launchTimer(new QTimer(this)) {
    // Each expiry launches one URL; launchNext restarts the timer while more are waiting.
    m_launchTimer->setSingleShot(true);
    connect(m_launchTimer, &QTimer::timeout, this, &VnCcSession::launchNext);
}

VnCcSession::~VnCcSession() {
    // The box on screen is deleted unanswered, and the filter comes off before the session goes.
    closeBox();
    setInputBlocked(false);
}

// ---- "vn-url" ------------------------------------------------------------------------------------------

void VnCcSession::openUrl(VnClientCommChannel* channel, quint16 id, const QUrl& url,
                          VnCcUrlPlaces::Place place) {
    const PendingUrl pending{channel, id, url, std::move(place)};
    // m_lastLaunch is invalid until the first launch, so the first URL is never too soon.
    const bool tooSoon = m_lastLaunch.isValid() && m_lastLaunch.elapsed() < VnCcUrl::LaunchIntervalMs;
    // A URL launches at once only when none is waiting, so queued URLs keep their order.
    if (m_urls.isEmpty() && !tooSoon) {
        launch(pending);
        return;
    }
    // A refusal is answered at once with failedToOpen; the warning is logged only once per
    // session.
    if (m_urls.size() >= VnCcUrl::MaxQueued) {
        if (!m_refusalLogged) {
            m_refusalLogged = true;
            qCWarning(lcUrl) << "URL not opened: more than" << VnCcUrl::MaxQueued << "are waiting to be opened";
        }
        VnCcUrl::answer(channel, id, VnCcUrl::failedToOpen());
        return;
    }
    m_urls.enqueue(pending);
    if (!m_launchTimer->isActive()) {
        // This waits only for the rest of the interval: with a 1000 ms interval and the last
        // launch 300 ms ago, the timer runs 700 ms, and max keeps the delay from going below 0.
        m_launchTimer->start(int(std::max<qint64>(0, VnCcUrl::LaunchIntervalMs - m_lastLaunch.elapsed())));
    }
}

void VnCcSession::launch(const PendingUrl& pending) {
    // The clock restarts before openUrl, so the interval counts from each launch attempt.
    m_lastLaunch.start();
    const bool opened = QDesktopServices::openUrl(pending.url);
    // An empty object answers success.
    VnCcUrl::answer(pending.channel, pending.id, opened ? QJsonObject() : VnCcUrl::failedToOpen());
}

void VnCcSession::launchNext() {
    if (m_urls.isEmpty()) {
        return;
    }
    launch(m_urls.dequeue());
    if (!m_urls.isEmpty()) {
        m_launchTimer->start(VnCcUrl::LaunchIntervalMs);
    }
}

// ---- "vn-notify" ---------------------------------------------------------------------------------------

void VnCcSession::notify(VnClientCommChannel* channel, const VnCcNotify::Notification& notification) {
    // The cut is logged once per session.
    if (notification.cut && !m_cutLogged) {
        m_cutLogged = true;
        qCWarning(lcNotify) << "Notification text cut to" << VnCcNotify::MaxTextLength << "characters";
    }
    // The limit counts only the waiting queue, so with a box up at most MaxWaiting more can wait.
    // A refused notification with id 0, or one whose channel has gone, gets no answer.
    if (m_notifications.size() >= VnCcNotify::MaxWaiting) {
        if (channel && notification.id != 0) {
            channel->sendNack(notification.id, VnCcNotify::BusyStatus);
        }
        return;
    }
    m_notifications.enqueue({channel, notification});
    showNext();
}

void VnCcSession::showNext() {
    // One box at a time: boxFinished calls this again once the box has gone.
    if (m_box || m_notifications.isEmpty()) {
        return;
    }
    m_shown = m_notifications.dequeue();
    const VnCcNotify::Notification& n = m_shown.notification;
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    const auto& map = VnConstants::notificationButtons();
    // Names are matched case-insensitively; unknown names add no button and can never be the
    // answer.
    for (const QString& name : n.buttons) {
        buttons |= map.value(name.toLower(), QMessageBox::NoButton);
    }
    // Without a nested event loop: the answer comes from finished(). Not modal in the toolkit's sense: a
    // window blocked that way ignores the window manager's close and its own toolbar, and a server that
    // keeps a box up would hold the user in the session. The session's windows refuse the user's input
    // instead (eventFilter), except for their own controls and their closing.
    auto* box = new QMessageBox(n.icon, n.title, n.message, buttons, nullptr);
    box->setTextFormat(Qt::PlainText); // the server's text is never markup
    box->setWindowModality(Qt::NonModal);  // a message box is application-modal of its own accord
    // Once m_box is set, later notifications stay queued and the event filter starts blocking.
    m_box = box;
    connect(box, &QMessageBox::finished, this, &VnCcSession::boxFinished);
    // Kept above the session's main window by the window manager; the box does not die with that
    // window, which the server may take away.
    auto* master = qobject_cast<RdpMaster*>(parent());
    RdpWidgetList* windows = master ? master->widgetList() : nullptr;
    QWidget* owner = windows ? windows->widget(0).data() : nullptr;
    if (owner && owner->isVisible() && owner->windowHandle()) {
        // winId creates the native window, so windowHandle is non-null for setTransientParent.
        box->winId();
        box->windowHandle()->setTransientParent(owner->windowHandle());
    }
    // Input is blocked before the box shows, so no click reaches the session in between.
    setInputBlocked(true);
    box->show();
}

void VnCcSession::boxFinished() {
    QMessageBox* box = m_box;
    // m_box is cleared first, so the showNext call at the end can open the next box.
    m_box.clear();
    QString answer;
    if (box) {
        // A box closed without a button press gives NoButton, which matches no name, so the answer
        // stays empty.
        const QMessageBox::StandardButton pressed = box->standardButton(box->clickedButton());
        const auto& map = VnConstants::notificationButtons();
        // Example: with buttons ["Yes", "yes"] and Yes pressed, both names match, and the answer
        // is "yes".
        for (const QString& name : qAsConst(m_shown.notification.buttons)) {
            const QMessageBox::StandardButton button = map.value(name.toLower(), QMessageBox::NoButton);
            if (button != QMessageBox::NoButton && button == pressed) {
                answer = name; // the last listed match wins
            }
        }
        // This runs inside the box's own finished signal, hence the disconnect and the deferred
        // delete.
        box->disconnect(this);
        box->deleteLater();
    }
    setInputBlocked(false);
    // No answer is sent for id 0 or for a channel that has gone; the button name goes as Latin-1.
    if (m_shown.channel && m_shown.notification.id != 0) {
        m_shown.channel->sendResponse(m_shown.notification.id, answer.toLatin1());
    }
    showNext();
}

void VnCcSession::closeBox() {
    if (m_box) {
        // Nothing is answered for a box closed this way.
        m_box->disconnect(this);
        // m_box is cleared by the deletion, so the next showNext can open another box.
        delete m_box;
    }
    setInputBlocked(false);
}

void VnCcSession::setInputBlocked(bool blocked) {
    // Repeated calls with the same value do nothing; without an application object nothing is
    // installed or removed.
    if (blocked == m_inputBlocked || !qApp) {
        return;
    }
    m_inputBlocked = blocked;
    if (blocked) {
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
    }
}

QWidget* VnCcSession::sessionWindowOf(const QWidget* widget) const {
    // Only RdpWidget top-level windows of this session's controller count; the box itself and
    // other sessions' windows are not blocked.
    auto* window = qobject_cast<RdpWidget*>(widget->window());
    return window && window->masterObject() == parent() ? window : nullptr;
}

bool VnCcSession::eventFilter(QObject* watched, QEvent* event) {
    // Only user-input events are considered; paint, close and other events always pass.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::InputMethod:
        break;
    default:
        return false;
    }
    if (!m_box || !watched->isWidgetType()) {
        return false;
    }
    const auto* widget = static_cast<const QWidget*>(watched);
    if (!sessionWindowOf(widget)) {
        return false;
    }
    // Walks up to the top-level window; a marked ancestor such as a toolbar lets all its children
    // through.
    for (const QWidget* w = widget; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
        if (w->property(WindowControlProperty).toBool()) {
            return false;
        }
    }
    if (event->type() == QEvent::MouseButtonPress) {
        // The user looks for what holds the session: the box comes forward.
        m_box->raise();
        m_box->activateWindow();
    }
    // Returning true swallows the event.
    return true;
}

// ---- the channel goes ----------------------------------------------------------------------------------

void VnCcSession::forget(const VnClientCommChannel* channel) {
    // Compared by raw pointer: the channel may already be going, and entries whose channel is gone
    // have a null pointer and never match.
    const auto from = [channel](const auto& pending) { return pending.channel.data() == channel; };
    // URLs and notifications queued for this channel are dropped without any answer.
    m_urls.erase(std::remove_if(m_urls.begin(), m_urls.end(), from), m_urls.end());
    m_notifications.erase(std::remove_if(m_notifications.begin(), m_notifications.end(), from),
                          m_notifications.end());
    // A box belonging to another channel stays up.
    if (m_box && m_shown.channel.data() == channel) {
        closeBox();
        // The shown entry is reset so no stale channel is kept, then the next waiting notification
        // from another channel shows.
        m_shown = {};
        showNext();
    }
}
