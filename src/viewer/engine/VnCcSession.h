#pragma once

// What the client-communication services do on this computer for the server, held for the whole
// session: the browser's pace and the addresses waiting for it, the notification box on screen and the
// notifications waiting behind it. The listeners come and go with the server's offers; these stay, so a
// server that offers a type again before each request gets no fresh pace and no second box.

#include "viewer/engine/VnCcNotify.h"
#include "viewer/engine/VnCcUrl.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QUrl>

class QTimer;
class VnClientCommChannel;

class VnCcSession : public QObject {
    Q_OBJECT
public:
    explicit VnCcSession(QObject* parent = nullptr);
    // Closes an open box without answering it.
    ~VnCcSession() override;

    // Opens `url` at once when the pace allows, else once it does; up to VnCcUrl::MaxQueued wait their
    // turn and more are refused. The answer goes through `channel`. `place` (one of urlPlaces()) is held
    // until the address is opened or refused.
    void openUrl(VnClientCommChannel* channel, quint16 id, const QUrl& url, VnCcUrlPlaces::Place place = {});
    // The places of the addresses on their way; the channels take theirs on the network thread.
    const std::shared_ptr<VnCcUrlPlaces>& urlPlaces() const { return m_urlPlaces; }
    // Shows `notification` when no box is open, else once the boxes before it are answered; up to
    // VnCcNotify::MaxWaiting wait and more are refused.
    void notify(VnClientCommChannel* channel, const VnCcNotify::Notification& notification);
    // The box on screen, or null.
    QMessageBox* currentBox() const { return m_box; }

    // Widgets of a session window that carry this property (true), and what is inside them, stay usable
    // while a box is open: the window's own controls, through which the user leaves the session.
    static const char* const WindowControlProperty;

    // The channel goes: what it left waiting goes with it, and its box closes unanswered.
    void forget(const VnClientCommChannel* channel);

protected:
    // While a box is open, keeps the user's input from the session's windows (see showNext).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct PendingUrl {
        QPointer<VnClientCommChannel> channel;
        quint16 id = 0;
        QUrl url;
        VnCcUrlPlaces::Place place;
    };
    struct PendingNotification {
        QPointer<VnClientCommChannel> channel;
        VnCcNotify::Notification notification;
    };
    void launch(const PendingUrl& pending);
    void launchNext();
    void showNext();
    void boxFinished();
    void closeBox();
    void setInputBlocked(bool blocked);
    // The session's window that `widget` is in, or null when it is in none.
    QWidget* sessionWindowOf(const QWidget* widget) const;

    const std::shared_ptr<VnCcUrlPlaces> m_urlPlaces = std::make_shared<VnCcUrlPlaces>();
    QQueue<PendingUrl> m_urls;
    QElapsedTimer m_lastLaunch;
    QTimer* m_launchTimer = nullptr;
    bool m_refusalLogged = false;

    QQueue<PendingNotification> m_notifications;
    QPointer<QMessageBox> m_box;
    PendingNotification m_shown;
    bool m_cutLogged = false;
    bool m_inputBlocked = false;
};
