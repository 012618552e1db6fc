#pragma once

// The "vn-share" service: who takes part in a shared session, and the commands that change that.

#include "viewer/engine/VnClientCommChannel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

class VnCcShare : public VnClientCommType {
    Q_OBJECT
public:
    // One message of the service, read; never answered, whatever its id.
    struct Event {
        enum class Kind { Ignored, Hello, Clients, Me, Message };
        Kind kind = Kind::Ignored;
        QString client, role, login, version; // Hello; client also for Message
        QJsonArray clients;                   // Clients
        QJsonObject me;                       // Me
        QJsonValue message;                   // Message
    };

    explicit VnCcShare(VnClientCommChannel* channel);

    // Any thread: what a payload says; Ignored for a malformed payload or another method.
    static Event read(const QByteArray& data);
    // GUI thread: emits the signal of the event.
    void deliver(const Event& event);

    void sendHello(const QString& name);
    // "message" goes out only when not empty.
    void sendDisconnect(const QString& client, const QString& message,
                        VnClientCommCallback* callback = nullptr);
    // "client" always; each of "status", "role" and "name" only when not empty.
    void sendUpdateClient(const QString& client, const QString& status, const QString& role,
                          const QString& name, VnClientCommCallback* callback = nullptr);

signals:
    void hello(QString client, QString role, QString login, QString version);
    void client_notify(QJsonArray clients);
    void me_notify(QJsonObject me);
    void message_notify(QString client, QJsonValue message);

private:
    void request(const QString& method, const QJsonObject& params, VnClientCommCallback* callback);
};
