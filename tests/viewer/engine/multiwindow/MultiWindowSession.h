#pragma once

// One viewer session in per-window mode against the in-process display simulator: the controller
// connects over the raw TCP transport (whose server side sends without delay, which tests that wait for
// many round trips need) with preferences in a temporary folder, the simulator opens every channel it
// is asked for, and `windows` speaks the server side of the multi-window channel.

#include "SimMultiWindow.h"
#include "SimServer.h"
#include "viewer/engine/RdpMaster.h"
#include "viewer/engine/VnMultiWindowChannel.h"
#include "viewer/widgets/RdpWidget.h"
#include "viewer/widgets/RdpWidgetRail.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QImage>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

class MultiWindowSession {
public:
    MultiWindowSession() {
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
        server.options().autoOpenChannels = true;
        server.options().transport = DisplaySim::Transport::Tcp;
    }
    ~MultiWindowSession() {
        master.reset();
        server.stop();
    }

    // Starts the session and waits until the multi-window channel is open and has sent its capabilities.
    // `started`, when given, sees the session before the server has answered anything.
    bool start(const std::function<void(RdpMaster&)>& started = {}) {
        if (!settingsDir.isValid() || !server.listen())
            return false;
        master = std::make_unique<RdpMaster>(QList<QNetworkRequest>{QNetworkRequest(server.url())},
                                             QNetworkProxy(QNetworkProxy::NoProxy), QStringLiteral("Tester"),
                                             QString(), QStringLiteral("rootless"), QStringLiteral("Rails"),
                                             false, QStringLiteral("session-1"), QString());
        if (started)
            started(*master);
        return QTest::qWaitFor([this] { return channel() && !windows.record().capabilities.isEmpty(); },
                               30000); // holds at load 30
    }

    VnMultiWindowChannel* channel() const { return multiWindowChannel(master.get()).get(); }

    RdpWidgetRail* rail(quint32 id) const {
        return master ? qobject_cast<RdpWidgetRail*>(master->widgetList()->widget(id).data()) : nullptr;
    }

    // Sends the update and waits until the channel has applied it (the table or the rail shows it).
    bool update(quint32 id, const DisplaySim::WindowUpdate& update) {
        windows.sendUpdate(id, update);
        return syncPoint();
    }

    // Everything the server sent before has been applied, and the windows follow it, once the channel
    // has seen a raise of an id that is never used for a window (messages reach the GUI thread in order),
    // nothing waits for the GUI thread and the windows have nothing left to follow.
    bool syncPoint() {
        const int before = raisesSeen;
        windows.sendRaise(SyncId);
        return waitFor(
            [this, before] {
                return raisesSeen > before && channel() && master->handoff()->waitingSteps() == 0 &&
                       !channel()->effectsPending();
            },
            30000); // holds at load 30
    }

    // As QTest::qWaitFor, without its pause between looks: the next look comes with the next event.
    template <typename Condition>
    static bool waitFor(Condition condition, int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        QTimer tick; // an event now and then, so that the deadline is seen
        tick.start(20);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        return true;
    }

    void watchRaises() {
        QObject::connect(channel(), &VnMultiWindowChannel::raiseWindow, channel(), [this](Protocol::Word id) {
            if (id == SyncId)
                QTimer::singleShot(0, channel(), [this] { ++raisesSeen; });
        });
    }

    // A surface filled with `fill`, drawn as one lossless frame.
    bool createSurface(quint32 id, QSize size, QColor fill) {
        server.sendSurfaceCreate(id, quint16(size.width()), quint16(size.height()));
        QImage image(size, QImage::Format_RGB32);
        image.fill(fill);
        return sendImage(id, image, 0, 0);
    }

    bool sendImage(quint32 surface, const QImage& image, int x, int y) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        const QVector<DisplaySim::Rect> rects{
            {qint16(x), qint16(y), quint16(image.width()), quint16(image.height())}};
        server.sendFrameBegin(nextFrame);
        server.sendImageUpdate(4, surface, rects, {{qint16(x), qint16(y), png}});
        server.sendFrameEnd(nextFrame);
        return server.awaitAck(nextFrame++);
    }

    static constexpr quint32 SyncId = 0xFFFFFFF0u;

    QTemporaryDir settingsDir;
    DisplaySim::Server server;
    DisplaySim::MultiWindowPeer windows{server};
    std::unique_ptr<RdpMaster> master;
    int raisesSeen = 0;
    quint16 nextFrame = 1;
};
