/*
 * Reads and sends the JSON payloads of the share service. read() can run on any thread: it turns a
 * payload shaped as {"method", "params"} into an Event, or Ignored when the shape does not fit.
 * deliver() then runs on the GUI thread and emits the signal that matches the event's kind. The
 * send functions build a params object and pass it to request(). request() wraps it as {"method",
 * "params"} and hands it to the owning channel under the share type name.
 */
#include "viewer/engine/VnCcShare.h"

#include "viewer/engine/constants/ViewerConstants.h"

#include <QJsonDocument>

VnCcShare::VnCcShare(VnClientCommChannel* channel)
    : VnClientCommType(channel) {}

VnCcShare::Event VnCcShare::read(const QByteArray& data) {
    Event event;
    const QJsonDocument document = QJsonDocument::fromJson(data);
    // A payload that is not JSON, or whose top level is an array or scalar, gives Ignored with
    // every field empty.
    if (!document.isObject()) {
        return event;
    }
    const QJsonObject payload = document.object();
    const QJsonValue method = payload.value(QStringLiteral("method"));
    const QJsonValue paramsValue = payload.value(QStringLiteral("params"));
    // Both parts are required: a missing "params", or "params" given as an array, makes the whole
    // message Ignored.
    if (!method.isString() || !paramsValue.isObject()) {
        return event;
    }
    const QJsonObject params = paramsValue.toObject();
    const QString name = method.toString();
    // A key that is missing or not a string reads as an empty string, so a bare {"params":{}}
    // still counts as a Hello.
    if (name == QLatin1String("hello")) {
        event.kind = Event::Kind::Hello;
        event.client = params.value(QStringLiteral("client")).toString();
        event.role = params.value(QStringLiteral("role")).toString();
        event.login = params.value(QStringLiteral("login")).toString();
        event.version = params.value(QStringLiteral("version")).toString();
    } else if (name == QLatin1String("client-notify")) {
        const QJsonValue clients = params.value(QStringLiteral("clients"));
        // A "clients" that is not an array leaves the kind at Ignored, so no signal is emitted for
        // it.
        if (clients.isArray()) {
            event.kind = Event::Kind::Clients;
            event.clients = clients.toArray();
        }
    } else if (name == QLatin1String("me-notify")) {
        const QJsonValue me = params.value(QStringLiteral("me"));
        if (me.isObject()) {
            event.kind = Event::Kind::Me;
            event.me = me.toObject();
        }
    } else if (name == QLatin1String("message")) {
        event.kind = Event::Kind::Message;
        event.client = params.value(QStringLiteral("client")).toString();
        // The message is kept as any JSON value: a string, object or array as sent, or undefined
        // when the key is absent.
        event.message = params.value(QStringLiteral("message"));
    }
    return event;
}

void VnCcShare::deliver(const Event& event) {
    switch (event.kind) {
    case Event::Kind::Hello:
        emit hello(event.client, event.role, event.login, event.version);
        break;
    case Event::Kind::Clients:
        emit client_notify(event.clients);
        break;
    case Event::Kind::Me:
        emit me_notify(event.me);
        break;
    case Event::Kind::Message:
        emit message_notify(event.client, event.message);
        break;
    // Ignored events emit nothing; the channel already drops them before they reach this point.
    case Event::Kind::Ignored:
        break;
    }
}

void VnCcShare::sendHello(const QString& name) {
    // With no callback the request goes out with id 0, so the server is not expected to answer it.
    request(QStringLiteral("hello"),
            QJsonObject{{QStringLiteral("name"), name},
                        {QStringLiteral("version"), VnConstants::ShareProtocolVersion}},
            nullptr);
}

void VnCcShare::sendDisconnect(const QString& client, const QString& message,
                               VnClientCommCallback* callback) {
    QJsonObject params{{QStringLiteral("client"), client}};
    // An empty message leaves the key out entirely rather than sending "message": "".
    if (!message.isEmpty()) {
        params.insert(QStringLiteral("message"), message);
    }
    request(QStringLiteral("disconnect"), params, callback);
}

void VnCcShare::sendUpdateClient(const QString& client, const QString& status, const QString& role,
                                 const QString& name, VnClientCommCallback* callback) {
    QJsonObject params{{QStringLiteral("client"), client}};
    if (!status.isEmpty()) {
        params.insert(QStringLiteral("status"), status);
    }
    if (!role.isEmpty()) {
        params.insert(QStringLiteral("role"), role);
    }
    if (!name.isEmpty()) {
        params.insert(QStringLiteral("name"), name);
    }
    request(QStringLiteral("update-client"), params, callback);
}

void VnCcShare::request(const QString& method, const QJsonObject& params, VnClientCommCallback* callback) {
    // When the channel is gone the request is dropped and the callback never hears anything.
    if (VnClientCommChannel* target = channel()) {
        // Compact, keys in sorted order (QJsonObject keeps them sorted).
        const QJsonObject payload{{QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
        target->sendRequest(VnConstants::ShareTypeName, QJsonDocument(payload).toJson(QJsonDocument::Compact),
                            callback);
    }
}
