/*
 * Keeps one share state that share/load returns and share/update changes, and keeps the server's
 * sharing key in step with it, so guest connects follow the state. It starts with no key: the
 * server's key is cleared at construction, so no guest gets in until one is set. Both handlers
 * capture this, so the object must outlive the server's answering.
 */
#include "ShareRoutes.h"

namespace HttpsPeer {

ShareRoutes::ShareRoutes(Server& server)
    : m_server(server)
    , m_state{{QStringLiteral("sharingKey"), QString()},
              {QStringLiteral("public"),
               QJsonObject{{QStringLiteral("visibility"), QString()}, {QStringLiteral("role"), QString()}}},
              {QStringLiteral("users"), QJsonArray()},
              {QStringLiteral("groups"), QJsonArray()}} {
    server.setSharingKey(QString());
    server.route("POST", QStringLiteral("/v3/api/share/load"), [this](const Request&) {
        ++m_loads;
        return Response::result(m_state);
    });
    server.route("POST", QStringLiteral("/v3/api/share/update"), [this](const Request& r) {
        const QJsonObject body = r.json();
        m_updates.append(body);
        if (body.contains(QLatin1String("users")))
            m_state.insert(QStringLiteral("users"), body.value(QLatin1String("users")));
        QJsonObject pub = m_state.value(QLatin1String("public")).toObject();
        // A key in the body sets the state, the server and the visibility together. The body's own
        // "public" fields are applied afterwards, so an explicit visibility wins over the one
        // derived here.
        if (body.contains(QLatin1String("sharingKey"))) {
            const QString key = body.value(QLatin1String("sharingKey")).toString();
            m_state.insert(QStringLiteral("sharingKey"), key);
            m_server.setSharingKey(key);
            pub.insert(QStringLiteral("visibility"), key.isEmpty() ? QString() : QStringLiteral("public"));
        }
        const QJsonObject changed = body.value(QLatin1String("public")).toObject();
        for (auto it = changed.begin(); it != changed.end(); ++it)
            pub.insert(it.key(), it.value());
        m_state.insert(QStringLiteral("public"), pub);
        return Response::result(true);
    });
}

// Replaces the whole state. A state without "sharingKey" clears the server's key, which also shuts
// out joined guests.
void ShareRoutes::setState(const QJsonObject& state) {
    m_state = state;
    m_server.setSharingKey(state.value(QLatin1String("sharingKey")).toString());
}

} // namespace HttpsPeer
