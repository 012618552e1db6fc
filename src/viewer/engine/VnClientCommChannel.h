#pragma once

// The client-communication channel: a request/answer bus between the remote session and the viewer.
// Each message names a service type; the server's Settings offer types, and for each one the viewer
// serves the channel creates a listener that handles that type's messages on the GUI thread.
//
// The network thread reads each message as far as that takes no GUI: it refuses types without a
// listener, addresses that are not to be opened and addresses beyond those the session keeps, and reads
// the JSON. Only what needs the GUI thread crosses, through the session's hand-off; of the participant
// lists only the newest, and of offers that come again while one waits, only the one waiting.

#include "viewer/engine/VnHandoff.h"
#include "viewer/protocol/ClientCommChannel.h"

#include <QByteArray>
#include <QJsonArray>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

class RdpMaster;
class VnCcSession;
class VnCcUrlPlaces;
class VnClientCommChannel;

// A requester's handle on one request. The requester owns it; a callback deleted before the answer
// arrives is simply not told.
class VnClientCommCallback : public QObject {
    Q_OBJECT
public:
    explicit VnClientCommCallback(QObject* parent = nullptr);

signals:
    void gotResponse(ushort number, QByteArray data);
    void gotNack(ushort number, QString status);
};

// A listener for one service type, on the GUI thread. It is owned by its channel and keeps a guarded
// pointer to it; what it does for the server on this computer belongs to the session (VnCcSession).
class VnClientCommType : public QObject {
    Q_OBJECT
public:
    explicit VnClientCommType(VnClientCommChannel* channel);

protected:
    VnClientCommChannel* channel() const { return m_channel; }

private:
    QPointer<VnClientCommChannel> m_channel;
};

class VnClientCommChannel : public QObject,
                            public Protocol::ClientComm::ClientCommClientChannel,
                            public VnHandoffUser {
    Q_OBJECT
public:
    // The status of the Nack for a type that has no listener.
    static const QString NoListenerStatus;
    // The status a callback gets when every request id is waiting for an answer.
    static const QString NoRequestIdStatus;

    // A non-null master takes the channel to its thread.
    VnClientCommChannel(std::string name, Protocol::Byte number, RdpMaster* master,
                        QObject* parent = nullptr);
    // What the channel's listeners left with the session goes with it.
    ~VnClientCommChannel() override;

    // Joins the channel to its session's services: from any thread, before the first message. `urlPlaces`
    // are the session's (VnCcSession::urlPlaces); without them the channel has places of its own.
    void attach(QPointer<VnCcSession> session, std::shared_ptr<VnCcUrlPlaces> urlPlaces = {});
    // GUI thread: the session's services (a channel never attached has its own); null once the session
    // has gone.
    VnCcSession* session();

    // Tells the server which types the viewer serves.
    void announceTypes();
    // Sends a Message of the type. With a callback the request gets an id and the callback is told the
    // answer; without one the id is 0 and no answer comes. False when nothing was sent; a callback then
    // gets a Nack with id 0 from the event loop.
    bool sendRequest(const QString& type, const QByteArray& data, VnClientCommCallback* callback = nullptr);
    void sendResponse(quint16 id, const QByteArray& data);
    void sendNack(quint16 id, const QString& status);

    // The live listener of the type, or null. GUI thread.
    VnClientCommType* listener(const QString& type) const;

signals:
    // Once for every type name in every Settings message from the server, but for an offer that came
    // again while the same offer still waited for this thread: that one stands for both.
    void typeEnabled(QString type);

protected:
    void onCapabilities(Protocol::ClientComm::CapabilitiesMessage message) override;
    void onSettings(Protocol::ClientComm::SettingsMessage message) override;
    void onMessage(Protocol::ClientComm::MessageMessage message) override;
    void onResponse(Protocol::ClientComm::ResponseMessage message) override;
    void onNack(Protocol::ClientComm::NackMessage message) override;

private:
    // Network thread: hands `step` to the GUI thread behind the steps before it.
    void toGui(VnHandoff::Step step, qint64 bytes);
    template <typename T>
    T* listenerOf(const QString& type) const;
    void enableTypes(const QStringList& types);
    void offerTaken(quint64 offer);
    void takeNewestClients();
    QPointer<VnClientCommCallback> takeCallback(quint16 id);
    // The next free request id, or 0 when every id has a live callback.
    quint16 allocateRequestId();

    RdpMaster* m_master = nullptr; // not owned
    quint16 m_nextRequestId = 0;   // the last id handed out
    std::map<quint16, QPointer<VnClientCommCallback>> m_pendingCallbacks;
    std::map<QString, QPointer<VnClientCommType>> m_listeners;
    QPointer<VnCcSession> m_session;
    bool m_attached = false;

    // Network thread: the types the server offered that have a listener (or will, once the GUI thread
    // has come to the offer).
    std::set<QString> m_served;
    // The places of the addresses on their way to the browser, and whether a refusal was logged.
    std::shared_ptr<VnCcUrlPlaces> m_urlPlaces;
    bool m_urlRefusalLogged = false;
    // The newest participant list that waits for the GUI thread; a newer one replaces it.
    QMutex m_newestMutex;
    std::optional<QJsonArray> m_newestClients;
    // The newest offer that waits for the GUI thread (its number and types); an offer of no other types
    // is that one again, and waits as it.
    quint64 m_offers = 0;
    std::optional<std::pair<quint64, QStringList>> m_offerWaiting;
};
