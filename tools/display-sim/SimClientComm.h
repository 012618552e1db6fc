#pragma once

// The server side of the "clientcomm" channel: its five messages, the "vn-share", "vn-notify" and
// "vn-url" services, and a decoded record of what the client sends on the channel. For tests of a hostile
// server it also floods the client with one kind of message.
//
//     DisplaySim::ClientCommPeer cc(server);
//     QVERIFY(cc.awaitOpen());                             // the client asked and the server opened it
//     QCOMPARE(cc.awaitClientTypes(), QStringList({"vn-notify", "vn-url", "vn-share"}));
//     cc.sendSettings({"vn-share"});
//     cc.shareHello(0, "c1", "master", "alice", "1.0");
//     auto request = cc.awaitFrame(DisplaySim::CcMsg::Message);   // e.g. the client's hello

#include "SimServer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

namespace DisplaySim {

class Flooder;

namespace CcMsg {
enum : quint8 { Capabilities = 1, Settings = 2, Message = 3, Response = 4, Nack = 5 };
}

// One frame the client sent on the channel, decoded by the simulator's own reader.
struct CcFrame {
    quint8 messageId = 0;
    bool wellFormed = false;
    quint16 requestId = 0; // Message, Response, Nack
    QString type;          // Message
    QByteArray data;       // Message, Response
    QString status;        // Nack
    quint8 format = 0;     // Settings
    QStringList types;     // Settings
    QByteArray bytes;      // the whole frame

    // The data parsed as a JSON object (empty when it is not one).
    QJsonObject json() const;
};

// What a flood sends, over and over.
enum class CcFlood {
    Urls,                    // "vn-url" requests, each with an id
    UrlsOfferedEachTime,     // the same, with "vn-url" offered again before each
    Notifications,           // "vn-notify" requests, each with an id
    NotificationsOfferedEachTime,
    ParticipantLists,        // "vn-share" lists of ParticipantsPerList participants
    UnknownType,             // requests of a type the client does not serve, each with an id
    NotificationRefill,      // RefillWaiting + 1 "vn-notify" requests, then one more for each answer, for ever
};
// By the names the simulator program takes: "urls", "urls-offered", "notifications",
// "notifications-offered", "participants", "unknown-type", "notifications-refill".
std::optional<CcFlood> ccFloodKind(const QString& name);

class ClientCommPeer : public QObject {
    Q_OBJECT
public:
    static const QString ChannelName;

    explicit ClientCommPeer(Server& server, QObject* parent = nullptr);

    // The number the server gave the channel; 0 while it is not open.
    quint8 number() const;
    bool awaitOpen(int timeoutMs = 5000);

    // Messages, on the open channel.
    void sendCapabilities(const QList<QByteArray>& entries);
    void sendSettings(const QStringList& types, quint8 format = 1);
    void sendMessage(quint16 id, const QString& type, const QByteArray& data);
    void sendResponse(quint16 id, const QByteArray& data);
    void sendNack(quint16 id, const QString& status);
    // Any bytes after the channel number, for malformed frames.
    void sendRaw(const QByteArray& afterChannelByte);

    // "vn-share" events.
    void shareHello(quint16 id, const QString& client, const QString& role, const QString& login,
                    const QString& version);
    void shareClientNotify(const QJsonArray& clients);
    void shareMeNotify(const QJsonObject& me);
    void shareMessage(const QString& client, const QJsonValue& message);
    static QJsonObject participant(const QString& client, const QString& role, const QString& status,
                                   const QString& name, const QString& login = QString(),
                                   const QString& version = QString());
    // "vn-notify" and "vn-url" requests.
    void notify(quint16 id, const QJsonObject& request);
    void openUrl(quint16 id, const QJsonObject& request);

    // What the client sent on the channel, in order (taken frames included).
    const QList<CcFrame>& received() const { return m_received; }
    // Takes the client's next frame of that message id (and, when given, request type).
    std::optional<CcFrame> awaitFrame(quint8 messageId, int timeoutMs = 5000);
    std::optional<CcFrame> awaitRequest(const QString& type, int timeoutMs = 5000);
    // The types named by the client's Settings.
    std::optional<QStringList> awaitClientTypes(int timeoutMs = 5000);

    static CcFrame decode(const QByteArray& frame);

    // Offers the type the kind needs, then sends as fast as the client reads for `durationMs`;
    // floodDone() follows. The client's frames on the channel are counted from then on, not kept.
    static constexpr int ParticipantsPerList = 300;
    // Notifications a refill keeps waiting behind the one on screen.
    static constexpr int RefillWaiting = 32;
    void startFlood(CcFlood kind, int durationMs);
    int floodMessages() const;
    bool flooding() const;
    // The client's Responses and Nacks since the flood started.
    int floodAnswers() const { return m_floodAnswers; }

signals:
    void floodDone();
    void floodAnswered();

private:
    void onFrame(const ClientFrame& frame);

    QByteArray participantList(int serial) const;

    Server& m_server;
    QList<CcFrame> m_received;
    Flooder* m_flooder = nullptr;
    bool m_counting = false; // flooded: count the client's answers instead of keeping its frames
    int m_floodAnswers = 0;
    quint16 m_nextId = 0;
    std::function<void()> m_refill; // sends one more notification for each answer
    int m_refillSent = 0;
};

} // namespace DisplaySim
