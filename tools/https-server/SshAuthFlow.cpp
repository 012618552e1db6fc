/*
 * Serves a staged sign-in for tests over JSON posts. install wraps a flow in a shared pointer that
 * a POST route captures, so each request reaches handle. A request without "authtoken" opens a
 * conversation under a fresh token, and later requests name that token. handle reads the answer
 * for the conversation's current step, and next either sends that step's stage or, past the last
 * step, ends with finish or an error. For the public-key step it builds an ssh login request with
 * a random session id, sends it to be signed, and checks the returned signature with verifyEd25519
 * through the openssl program.
 */
#include "SshAuthFlow.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

namespace HttpsPeer {

namespace {

// One ssh wire string at pos; false when it runs past the end.
bool readString(const QByteArray& bytes, int& pos, QByteArray& out) {
    // Reads a 4-byte big-endian length, then that many bytes. For the 51-byte blob of an ed25519
    // key, the first call yields the 11 bytes "ssh-ed25519" and leaves pos at 15, and the next
    // call yields the 32 key bytes. On failure pos may already have moved past the length, so
    // callers drop the whole parse.
    if (bytes.size() - pos < 4)
        return false;
    const quint32 length = qFromBigEndian<quint32>(bytes.constData() + pos);
    pos += 4;
    // Compared as unsigned so a huge length read from the data cannot wrap into a negative int;
    // the cast to int below is then bounded by the bytes left.
    if (quint32(bytes.size() - pos) < length)
        return false;
    out = bytes.mid(pos, int(length));
    pos += int(length);
    return true;
}

// Writes value as an ssh string, its size as 4 big-endian bytes and then the bytes: "publickey"
// becomes 00 00 00 09 followed by its 9 characters.
void appendString(QByteArray& out, const QByteArray& value) {
    char length[4];
    qToBigEndian(quint32(value.size()), length);
    out.append(length, 4);
    out.append(value);
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The steps that can sign a user in; next uses them to decide whether running out of steps without
// a sign-in is a failure.
bool isAuthenticationStep(const QString& step) {
    return step == QLatin1String("public-key") || step == QLatin1String("password") ||
           step == QLatin1String("keyboard-interactive");
}

} // namespace

// Serializes the fields in ssh order: strings get a length prefix, the message type and the
// signature flag are single bytes, and trailing is appended raw. Only a null algorithm falls back
// to the blob's own type, so an algorithm set to an empty array is written as an empty string.
QByteArray SshAuthFlow::LoginRequest::bytes() const {
    QByteArray out;
    appendString(out, sessionId);
    out.append(char(messageType));
    appendString(out, user);
    appendString(out, service);
    appendString(out, method);
    out.append(char(hasSignature));
    appendString(out, algorithm.isNull() ? keyType(keyBlob) : algorithm);
    appendString(out, keyBlob);
    out.append(trailing);
    return out;
}

// Empty both when the blob is too short to hold its first string and when that string is itself
// empty.
QByteArray SshAuthFlow::keyType(const QByteArray& keyBlob) {
    int pos = 0;
    QByteArray type;
    return readString(keyBlob, pos, type) ? type : QByteArray();
}

// The route's lambda holds the shared pointer, so the flow lives as long as that lambda does; the
// returned raw pointer lets a test read counters and change config but owns nothing.
SshAuthFlow* SshAuthFlow::install(Server& server, const QString& path, const Config& config) {
    auto flow = QSharedPointer<SshAuthFlow>::create();
    flow->config = config;
    server.route(
        "POST", path, [flow](const Request& r) { return flow->handle(r); }, false);
    return flow.data();
}

// With no steps, the first request goes straight to finish, whose reply carries the server's
// token.
void SshAuthFlow::signInAtOnce(Server& server) {
    Config config;
    config.finalReply = QJsonObject{{"token", QString::fromUtf8(server.token())}};
    install(server, QStringLiteral("/v3/api/auth/ssh"), config);
    server.route("POST", "/v3/api/user/me", [](const Request&) {
        return Response::result(QJsonObject{{"login", QJsonObject{{"sub", "tester"}}}});
    });
}

// Requires the blob to be a type string then a key string, with type "ssh-ed25519" and exactly 32
// key bytes, before anything is written to disk.
bool SshAuthFlow::verifyEd25519(const QByteArray& keyBlob, const QByteArray& data,
                                const QByteArray& signature, QString* error) {
    int pos = 0;
    QByteArray type, key;
    if (!readString(keyBlob, pos, type) || !readString(keyBlob, pos, key) || type != "ssh-ed25519" ||
        key.size() != 32) {
        if (error)
            *error = QStringLiteral("not an ed25519 key");
        return false;
    }
    // The key as a SubjectPublicKeyInfo: the fixed DER header of an Ed25519 key, then its 32 bytes.
    const QByteArray spki = QByteArray::fromHex("302a300506032b6570032100") + key;
    const QByteArray pem = "-----BEGIN PUBLIC KEY-----\n" + spki.toBase64() + "\n-----END PUBLIC KEY-----\n";
    // The key, data and signature go to files because openssl reads them by path; the temporary
    // directory and its files are removed when dir leaves scope.
    QTemporaryDir dir;
    const QString pub = dir.filePath(QStringLiteral("key.pem"));
    const QString in = dir.filePath(QStringLiteral("data"));
    const QString sig = dir.filePath(QStringLiteral("sig"));
    if (!dir.isValid() || !writeFile(pub, pem) || !writeFile(in, data) || !writeFile(sig, signature)) {
        if (error)
            *error = QStringLiteral("cannot write the files to verify");
        return false;
    }
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("pkeyutl"), QStringLiteral("-verify"), QStringLiteral("-pubin"),
                   QStringLiteral("-inkey"), pub, QStringLiteral("-rawin"), QStringLiteral("-in"), in,
                   QStringLiteral("-sigfile"), sig});
    // Bounded at 30 seconds; a missing openssl program or a timeout leaves finished false. error
    // receives openssl's merged output whether or not the signature verified, and only a normal
    // exit with code 0 counts as verified.
    const bool finished = openssl.waitForFinished(30000);
    if (error)
        *error = QString::fromLocal8Bit(openssl.readAll());
    return finished && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

// extra is taken by value so "stage" and "authtoken" can be added without touching the caller's
// object; they overwrite same-named keys in extra.
Response SshAuthFlow::stage(const QString& token, const QString& name, QJsonObject extra) {
    extra.insert(QStringLiteral("stage"), name);
    extra.insert(QStringLiteral("authtoken"), token);
    return Response::result(extra);
}

// Removing the conversation makes any later request with this token get "Unknown sign-in
// conversation".
Response SshAuthFlow::finish(const QString& token) {
    QJsonObject reply = config.finalReply;
    reply.insert(QStringLiteral("stage"), QStringLiteral("success"));
    reply.insert(QStringLiteral("authtoken"), token);
    m_conversations.remove(token);
    return Response::result(reply);
}

// Past the last step the conversation fails if steps include public-key, password or
// keyboard-interactive and none signed the user in, and succeeds otherwise. So steps made only of
// "banner" or unknown names end in success, and an empty steps list finishes at once.
Response SshAuthFlow::next(const QString& token, Conversation& c) {
    if (c.step >= config.steps.size()) {
        bool asked = false;
        for (const QString& step : config.steps)
            asked = asked || isAuthenticationStep(step);
        if (asked && !c.signedIn) {
            m_conversations.remove(token);
            return Response::error(QStringLiteral("auth"), QStringLiteral("Authentication failed"));
        }
        return finish(token);
    }
    // Steps other than banner and keyboard-interactive send only their name, which covers
    // public-key, password and names the client does not know.
    const QString step = config.steps.at(c.step);
    if (step == QLatin1String("banner"))
        return stage(token, step, QJsonObject{{QStringLiteral("banner"), config.banner}});
    if (step == QLatin1String("keyboard-interactive"))
        return stage(token, step, QJsonObject{{QStringLiteral("prompt"), config.prompt}});
    return stage(token, step);
}

// Each request is either a first one (no authtoken) or an answer to the stage last sent for its
// conversation. c.step advances only on a passed banner, a skipped key offer, or a right password
// or answer.
Response SshAuthFlow::handle(const Request& request) {
    const QJsonObject body = request.json();
    const QString token = body.value(QLatin1String("authtoken")).toString();
    if (token.isEmpty()) {
        firstRequests.append(body);
        // Server selection opens no conversation and counts nothing; only the client's next
        // request without a token gets one.
        if (!config.servers.isEmpty() && body.value(QLatin1String("selectServer")).toBool())
            return Response::result(QJsonObject{{QStringLiteral("stage"), QStringLiteral("server")},
                                                {QStringLiteral("servers"), config.servers}});
        // Tokens run "auth-1", "auth-2" and so on; the same counter is what the test reads as
        // conversations.
        const QString fresh = QStringLiteral("auth-%1").arg(++conversations);
        Conversation& c = m_conversations[fresh];
        // toString falls back to config.user when "username" is absent or not a string.
        c.user = body.value(QLatin1String("username")).toString(config.user);
        return next(fresh, c);
    }
    if (!m_conversations.contains(token))
        return Response::error(QStringLiteral("auth"), QStringLiteral("Unknown sign-in conversation"));
    Conversation& c = m_conversations[token];
    // value rather than at: a step index past the end yields an empty name, which falls through to
    // "Unexpected answer".
    const QString step = config.steps.value(c.step);

    if (step == QLatin1String("banner")) {
        ++c.step;
        return next(token, c);
    }
    if (step == QLatin1String("public-key")) {
        // The signing data is used once. It is cleared before verifying, so a bad signature sends
        // the public-key stage again, and a new key offer gets new random data.
        if (c.awaitingSignature) {
            const QByteArray data = c.signData;
            c.signData.clear();
            c.awaitingSignature = false;
            const QByteArray signature =
                QByteArray::fromBase64(body.value(QLatin1String("signature")).toString().toLatin1());
            if (!signature.isEmpty() &&
                verifyEd25519(QByteArray::fromBase64(c.offeredKey.toLatin1()), data, signature)) {
                ++goodSignatures;
                c.signedIn = true;
                return finish(token);
            }
            ++badSignatures;
            return stage(token, step);
        }
        const QJsonValue key = body.value(QLatin1String("publicKey"));
        // A body with no string "publicKey" skips the key step and moves on; a key outside
        // acceptedKeys keeps the step and asks again.
        if (key.isString()) {
            if (!config.acceptedKeys.contains(key.toString()))
                return stage(token, step);
            c.offeredKey = key.toString();
            LoginRequest login;
            // 32 random bytes for the session id, so two offers of the same key produce different
            // data to sign.
            login.sessionId.resize(32);
            for (char& byte : login.sessionId)
                byte = char(QRandomGenerator::global()->bounded(256));
            login.user = c.user.toUtf8();
            login.keyBlob = QByteArray::fromBase64(c.offeredKey.toLatin1());
            // The conversation keeps exactly the bytes it sends, base64-encoded, under "signData",
            // and the signature is later checked over these bytes even when config.signData
            // altered them.
            c.signData = config.signData ? config.signData(login) : login.bytes();
            c.awaitingSignature = true;
            return stage(
                token, QStringLiteral("sign"),
                QJsonObject{{QStringLiteral("signData"), QString::fromLatin1(c.signData.toBase64())}});
        }
        ++c.step;
        return next(token, c);
    }
    if (step == QLatin1String("password") || step == QLatin1String("keyboard-interactive")) {
        const bool password = step == QLatin1String("password");
        const QString given =
            body.value(password ? QLatin1String("password") : QLatin1String("answer")).toString();
        // A wrong answer leaves c.step unchanged, so next sends the same stage again, with no
        // limit on tries.
        if (given != (password ? config.password : config.answer))
            return next(token, c);
        // Unlike a good signature, this does not finish at once; the remaining steps still run
        // before success.
        c.signedIn = true;
        ++c.step;
        return next(token, c);
    }
    return Response::error(QStringLiteral("auth"), QStringLiteral("Unexpected answer"));
}

} // namespace HttpsPeer
