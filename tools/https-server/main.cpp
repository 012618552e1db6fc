// velnor-https-server: the HTTPS test server as a program, for trying the web transport by hand.
// Prints the URL to use on its first line of standard output and each request on standard error.

#include "HttpsServer.h"
#include "SshAuthFlow.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

// Builds the server from the options in order: it checks the port, loads an optional certificate,
// sets the token and starts listening, then adds the optional routes, all before the event loop
// runs. Each invalid option prints one line to standard error and exits with status 1.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A test server for the REST paths and the event stream. Every session is shared "
                       "under the sharing key \"k1\": a guest link URL/client/guest;id=ID;key=k1 joins "
                       "session ID without signing in, through the --relay display."));
    parser.addHelpOption();
    const QCommandLineOption http(QStringLiteral("http"),
                                  QStringLiteral("Serve plain HTTP instead of HTTPS."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port to listen on (default: any free one)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption token(
        QStringLiteral("token"),
        QStringLiteral("Token the API requires (empty: none); the sign-in route hands it out."),
        QStringLiteral("token"));
    const QCommandLineOption signInSteps(
        QStringLiteral("sign-in-steps"),
        QStringLiteral("Run the staged sign-in on /v3/api/auth/ssh with these steps (comma-separated; "
                       "empty: signed in at once). The password is \"secret\"."),
        QStringLiteral("steps"));
    const QCommandLineOption shortcutDisplay(
        QStringLiteral("shortcut-display"),
        QStringLiteral("Answer /v3/api/bookmark/shortcut with a session shown at this display URL."),
        QStringLiteral("url"));
    const QCommandLineOption shortcutName(QStringLiteral("shortcut-name"),
                                          QStringLiteral("The \"name\" of that session (none by default)."),
                                          QStringLiteral("name"));
    const QCommandLineOption streamCloses(
        QStringLiteral("stream-closes"),
        QStringLiteral("Accept the event stream and close it at once, as a server or proxy that ends "
                       "idle streams."));
    const QCommandLineOption sessions(QStringLiteral("sessions"),
                                      QStringLiteral("Sessions the lists report (default: none)."),
                                      QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption relay(
        QStringLiteral("relay"),
        QStringLiteral("Pass the viewer's connections to /client/protocol on to this plain WebSocket "
                       "display (ws://host:port), as the server's relay."),
        QStringLiteral("url"));
    const QCommandLineOption cert(QStringLiteral("cert"),
                                  QStringLiteral("PEM certificate to show (default: a new self-signed one)."),
                                  QStringLiteral("file"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("PEM private key of --cert."),
                                 QStringLiteral("file"));
    parser.addOptions({http, port, token, signInSteps, shortcutDisplay, shortcutName, streamCloses, sessions,
                       relay, cert, key});
    parser.process(app);

    bool ok = false;
    // toUInt fails on text such as "abc", and values above 65535 are refused separately, so
    // "70000" also exits; the default "0" passes.
    const uint portNumber = parser.value(port).toUInt(&ok);
    if (!ok || portNumber > 65535) {
        std::fprintf(stderr, "velnor-https-server: \"%s\" is not a port number\n",
                     qPrintable(parser.value(port)));
        return 1;
    }
    HttpsPeer::Server server;
    // Giving only one of --cert and --key is an error; with neither, the server keeps the
    // certificate it has by default.
    if (parser.isSet(cert) != parser.isSet(key)) {
        std::fprintf(stderr, "velnor-https-server: --cert and --key go together\n");
        return 1;
    }
    if (parser.isSet(cert)) {
        QFile certFile(parser.value(cert)), keyFile(parser.value(key));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "velnor-https-server: cannot read the certificate or key\n");
            return 1;
        }
        HttpsPeer::Certificate given;
        given.certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
        const QByteArray keyPem = keyFile.readAll();
        // The key is tried as EC first and as RSA when that gives a null key; the key file was
        // read once into keyPem, so both attempts parse the same bytes.
        given.key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
        if (given.key.isNull())
            given.key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
        if (given.isNull()) {
            std::fprintf(stderr, "velnor-https-server: the certificate or key is not readable PEM\n");
            return 1;
        }
        server.setCertificate(given);
    }
    // The token is set before the sign-in route is built, so finalReply below carries it.
    if (parser.isSet(token))
        server.setToken(parser.value(token).toUtf8());
    if (!server.start(parser.isSet(http) ? HttpsPeer::Server::Http : HttpsPeer::Server::Https,
                      static_cast<quint16>(portNumber))) {
        std::fprintf(stderr, "velnor-https-server: %s\n", qPrintable(server.error()));
        return 1;
    }
    if (parser.isSet(signInSteps)) {
        HttpsPeer::SshAuthFlow::Config config;
        // With SkipEmptyParts, "--sign-in-steps=" gives no steps, which SshAuthFlow::next finishes
        // at once. "password,,banner" gives the two steps password and banner.
        config.steps = parser.value(signInSteps).split(QLatin1Char(','), Qt::SkipEmptyParts);
        config.finalReply = QJsonObject{{QStringLiteral("token"), QString::fromUtf8(server.token())}};
        HttpsPeer::SshAuthFlow::install(server, QStringLiteral("/v3/api/auth/ssh"), config);
    }
    if (parser.isSet(shortcutDisplay)) {
        // The shortcut reply is built once and copied into the route's lambda, so every request
        // gets the same session, "shortcut-1", at the given display URL. "params" is present even
        // when empty.
        QJsonObject reply = HttpsPeer::connectReply(QStringLiteral("shortcut-1"));
        reply.insert(QStringLiteral("urls"), QJsonArray{parser.value(shortcutDisplay)});
        QJsonObject params;
        if (parser.isSet(shortcutName))
            params.insert(QStringLiteral("name"), parser.value(shortcutName));
        reply.insert(QStringLiteral("params"), params);
        server.route("POST", QStringLiteral("/v3/api/bookmark/shortcut"),
                     [reply](const HttpsPeer::Request&) { return HttpsPeer::Response::result(reply); });
    }
    if (parser.isSet(relay)) {
        const QUrl display(parser.value(relay));
        if (display.scheme() != QLatin1String("ws") || display.host().isEmpty() || display.port() < 1) {
            std::fprintf(stderr, "velnor-https-server: --relay takes ws://host:port\n");
            return 1;
        }
        server.relayTo(QStringLiteral("/client/protocol"), display);
    }
    if (parser.isSet(streamCloses))
        server.route("GET", QStringLiteral("/sse/my-sessions"),
                     [](const HttpsPeer::Request&) { return HttpsPeer::Response::stream({}, true); });
    // toInt gives 0 for text that is not a number, so such a value, like a negative count, reports
    // no sessions. --sessions 3 reports session-0, session-1 and session-2, each named after its
    // id.
    const int sessionCount = parser.value(sessions).toInt();
    if (sessionCount > 0) {
        QJsonArray list;
        for (int i = 0; i < sessionCount; ++i) {
            const QString id = QStringLiteral("session-%1").arg(i);
            list.append(QJsonObject{{QStringLiteral("id"), id},
                                    {QStringLiteral("command"), QStringLiteral("xterm")},
                                    {QStringLiteral("clientCount"), 0},
                                    {QStringLiteral("windowMode"), QStringLiteral("desktop")},
                                    {QStringLiteral("started"), QStringLiteral("2026-01-01T10:00:00Z")},
                                    {QStringLiteral("params"), QJsonObject{{QStringLiteral("name"), id}}}});
        }
        server.setSessions(list);
    }
    // The URL goes out before anything else on standard output and is flushed at once; when
    // standard output is a pipe, it would otherwise sit in the buffer while the event loop runs.
    std::printf("%s\n", server.url().toString().toUtf8().constData());
    std::fflush(stdout);
    // Logs each request from the server's recorded list rather than from the signal's argument;
    // only the first 200 bytes of a body are printed.
    QObject::connect(&server, &HttpsPeer::Server::requestReceived, [&server](const QString&) {
        const HttpsPeer::Request r = server.requests().constLast();
        std::fprintf(stderr, "%s %s %s\n", r.method.constData(), qPrintable(r.path),
                     r.body.left(200).constData());
    });
    return app.exec();
}
