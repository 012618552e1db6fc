#include "viewer/engine/VnCcSession.h"

#include "viewer/engine/VnCcUrl.h"
#include "viewer/engine/VnClientCommChannel.h"
#include "viewer/engine/constants/ViewerConstants.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>

namespace {

Q_LOGGING_CATEGORY(lcUrl, "velnor.clientcomm.url")
Q_LOGGING_CATEGORY(lcNotify, "velnor.clientcomm.notify")

} // namespace

VnCcSession::VnCcSession(QObject* parent)
    : QObject(parent)
    , m_launchTimer(new QTimer(this)) {
    m_launchTimer->setSingleShot(true);
    connect(m_launchTimer, &QTimer::timeout, this, &VnCcSession::launchNext);
}

VnCcSession::~VnCcSession() {
    closeBox();
}

// ---- "vn-url" ------------------------------------------------------------------------------------------

void VnCcSession::openUrl(VnClientCommChannel* channel, quint16 id, const QUrl& url,
                          VnCcUrlPlaces::Place place) {
    const PendingUrl pending{channel, id, url, std::move(place)};
    const bool tooSoon = m_lastLaunch.isValid() && m_lastLaunch.elapsed() < VnCcUrl::LaunchIntervalMs;
    if (m_urls.isEmpty() && !tooSoon) {
        launch(pending);
        return;
    }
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
        m_launchTimer->start(int(std::max<qint64>(0, VnCcUrl::LaunchIntervalMs - m_lastLaunch.elapsed())));
    }
}

void VnCcSession::launch(const PendingUrl& pending) {
    m_lastLaunch.start();
    const bool opened = QDesktopServices::openUrl(pending.url);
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
    if (notification.cut && !m_cutLogged) {
        m_cutLogged = true;
        qCWarning(lcNotify) << "Notification text cut to" << VnCcNotify::MaxTextLength << "characters";
    }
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
    if (m_box || m_notifications.isEmpty()) {
        return;
    }
    m_shown = m_notifications.dequeue();
    const VnCcNotify::Notification& n = m_shown.notification;
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    const auto& map = VnConstants::notificationButtons();
    for (const QString& name : n.buttons) {
        buttons |= map.value(name.toLower(), QMessageBox::NoButton);
    }
    // Modal, but without a nested event loop: the answer comes from finished().
    auto* box = new QMessageBox(n.icon, n.title, n.message, buttons, nullptr);
    box->setTextFormat(Qt::PlainText); // the server's text is never markup
    box->setWindowModality(Qt::ApplicationModal);
    m_box = box;
    connect(box, &QMessageBox::finished, this, &VnCcSession::boxFinished);
    box->show();
}

void VnCcSession::boxFinished() {
    QMessageBox* box = m_box;
    m_box.clear();
    QString answer;
    if (box) {
        const QMessageBox::StandardButton pressed = box->standardButton(box->clickedButton());
        const auto& map = VnConstants::notificationButtons();
        for (const QString& name : qAsConst(m_shown.notification.buttons)) {
            const QMessageBox::StandardButton button = map.value(name.toLower(), QMessageBox::NoButton);
            if (button != QMessageBox::NoButton && button == pressed) {
                answer = name; // the last listed match wins
            }
        }
        box->disconnect(this);
        box->deleteLater();
    }
    if (m_shown.channel && m_shown.notification.id != 0) {
        m_shown.channel->sendResponse(m_shown.notification.id, answer.toLatin1());
    }
    showNext();
}

void VnCcSession::closeBox() {
    if (m_box) {
        // Nothing is answered for a box closed this way.
        m_box->disconnect(this);
        delete m_box;
    }
}

// ---- the channel goes ----------------------------------------------------------------------------------

void VnCcSession::forget(const VnClientCommChannel* channel) {
    const auto from = [channel](const auto& pending) { return pending.channel.data() == channel; };
    m_urls.erase(std::remove_if(m_urls.begin(), m_urls.end(), from), m_urls.end());
    m_notifications.erase(std::remove_if(m_notifications.begin(), m_notifications.end(), from),
                          m_notifications.end());
    if (m_box && m_shown.channel.data() == channel) {
        closeBox();
        m_shown = {};
        showNext();
    }
}
