// velnor-display-sim: the display-server simulator as a program, for running the viewer by hand and for
// benchmarks. Prints the URL to connect to on its first line of standard output.

#include "SimClientComm.h"
#include "SimClipboard.h"
#include "SimControlFlood.h"
#include "SimDesktop.h"
#include "SimFlood.h"
#include "SimMultiWindow.h"
#include "SimServer.h"
#include "SimStall.h"
#include "SimSurfaceFlood.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QSize>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include <unistd.h>

using namespace DisplaySim;

namespace {

// Splits on commas, skipping empty parts, and parses each trimmed part as an unsigned number; any
// part that is not a number or is above 255 clears `ok` and returns an empty list. For example "
// 2, 7,,4" gives [2, 7, 4], and "2,300" gives an empty list with `ok` false. An empty text gives
// an empty list with `ok` true. Order and duplicates are kept as written.
QList<quint8> parseCodecs(const QString& text, bool& ok) {
    QList<quint8> codecs;
    ok = true;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool partOk = false;
        const uint id = part.trimmed().toUInt(&partOk);
        // toUInt already rejects signs and non-digits, but 256 and above still fit a uint, so the
        // byte range needs its own check before the narrowing cast.
        if (!partOk || id > 255) {
            ok = false;
            return {};
        }
        codecs.append(static_cast<quint8>(id));
    }
    return codecs;
}

// What the client sent during its session, for tests that run the viewer as a program.
QJsonObject sessionReport(const Server& server) {
    // Most fields come from the server's session record; the upgrade requests come from the server
    // itself.
    const SessionRecord& record = server.record();
    QJsonArray settings;
    // Each settings message becomes an array with one hex string per entry, so binary entries
    // survive JSON. For example, the entry bytes 0x0a 0xff become "0aff".
    for (const QList<QByteArray>& message : record.clientSettings) {
        QJsonArray entries;
        for (const QByteArray& entry : message)
            entries.append(QString::fromLatin1(entry.toHex()));
        settings.append(entries);
    }
    QJsonArray channels;
    for (const QString& name : record.channelRequests)
        channels.append(name);
    // Where each WebSocket client asked to be let in: a direct URL or the server's relay.
    QJsonArray upgrades;
    // The token is turned into text as UTF-8, while the path and query are already strings.
    for (const UpgradeRequest& upgrade : server.upgrades())
        upgrades.append(QJsonObject{{QStringLiteral("path"), upgrade.path},
                                    {QStringLiteral("query"), upgrade.query},
                                    {QStringLiteral("token"), QString::fromUtf8(upgrade.token)}});
    // Only the number of frame acknowledgements is reported, not their contents. The password is
    // written as hex of its raw bytes, so a non-text password still round-trips.
    return QJsonObject{
        {QStringLiteral("upgrades"), upgrades},
        {QStringLiteral("clientIdentity"), record.clientIdentity},
        {QStringLiteral("gotSecurity"), record.gotSecurity},
        {QStringLiteral("displayName"), record.displayName},
        {QStringLiteral("passwordHex"), QString::fromLatin1(record.password.toHex())},
        {QStringLiteral("settings"), settings},
        {QStringLiteral("channelRequests"), channels},
        {QStringLiteral("frameAcks"), record.frameAcks.size()},
        {QStringLiteral("mainSequence"), record.mainSequence},
    };
}

// Milliseconds on the system's monotonic clock, which every process on the machine shares.
qint64 monotonicMs() {
    // A fresh timer's msecsSinceReference is the clock's own current reading, not an interval.
    // That is why the printed times can be compared with readings taken by another process on the
    // same clock.
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

// Returns 2 so that main can `return fail(...)` and exit with that status. Messages go to standard
// error, prefixed with the program name, and standard output keeps only the line protocol.
int fail(const QString& message) {
    QTextStream(stderr) << "velnor-display-sim: " << message << '\n';
    return 2;
}

// Calls `command` with each line that comes on standard input, trimmed.
void readCommands(QObject* context, std::function<void(const QByteArray&)> command) {
    // The notifier is parented to `context`, so it stops when that object is destroyed. The shared
    // buffer lives in the lambda, so a partial line is kept between activations.
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(input, &QSocketNotifier::activated, context, [input, buffer, command] {
        char chunk[256];
        // At most 256 bytes are read per activation. Anything left stays readable, so the notifier
        // fires again.
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input or a read error disables the notifier, so a descriptor that stays readable
        // at EOF cannot keep firing. Bytes after the last newline are then never delivered.
        if (n <= 0) {
            input->setEnabled(false);
            return;
        }
        buffer->append(chunk, int(n));
        int end = 0;
        // Every complete line in the buffer is handed on in order. For example, the chunk
        // "flood\nen" delivers "flood" and keeps "en" until "d\n" arrives. Trimming lets "end\r"
        // match "end". Blank lines reach `command` as empty arrays.
        while ((end = buffer->indexOf('\n')) >= 0) {
            const QByteArray line = buffer->left(end).trimmed();
            buffer->remove(0, end + 1);
            command(line);
        }
    });
}

// The flush pushes each line out at once: when standard output is a pipe it is block-buffered, and
// the scripts reading it wait line by line.
void printLine(const QByteArray& line) {
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

} // namespace

// Parses the options, then starts one of two things. One is a stalling peer that never finishes
// the handshake. The other is a full Server with optional extras: a scripted desktop, an ending
// after acknowledgements, a report, size printing, and at most one flood mode. The flood modes are
// per-window, control, side-channel or surface. Any bad option value returns status 2 before the
// event loop starts. The URL is printed only after every connection is made.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velnor-display-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Display-server simulator on 127.0.0.1. Prints the session URL on its first line of "
        "output, then serves one client at a time.\n"
        "Example: velnor-display-sim --transport tcp --port 4000 --password secret --desktop"));
    parser.addHelpOption();
    const QCommandLineOption transport(QStringLiteral("transport"),
                                       QStringLiteral("ws (default), wss or tcp."), QStringLiteral("kind"),
                                       QStringLiteral("ws"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port to listen on; 0 picks a free one."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption path(QStringLiteral("path"), QStringLiteral("WebSocket path."),
                                  QStringLiteral("path"), QStringLiteral("/client/protocol"));
    const QCommandLineOption identity(QStringLiteral("identity"),
                                      QStringLiteral("Identity the server announces."),
                                      QStringLiteral("text"), QStringLiteral("DisplaySim"));
    const QCommandLineOption password(QStringLiteral("password"),
                                      QStringLiteral("Ask for a password and accept only this one."),
                                      QStringLiteral("password"));
    const QCommandLineOption askPassword(QStringLiteral("ask-password"),
                                         QStringLiteral("Ask for a password but accept any."));
    const QCommandLineOption codecs(QStringLiteral("codecs"),
                                    QStringLiteral("Codec list announced, e.g. 2,3,4,7."),
                                    QStringLiteral("ids"), QStringLiteral("2,3,4,7"));
    const QCommandLineOption geometry(QStringLiteral("geometry"), QStringLiteral("Desktop size WxH."),
                                      QStringLiteral("WxH"), QStringLiteral("1024x768"));
    const QCommandLineOption desktop(
        QStringLiteral("desktop"),
        QStringLiteral("Run a scripted desktop (a moving square) after the handshake."));
    const QCommandLineOption fps(QStringLiteral("fps"),
                                 QStringLiteral("Frames per second of the scripted desktop."),
                                 QStringLiteral("n"), QStringLiteral("20"));
    const QCommandLineOption window(
        QStringLiteral("frame-window"),
        QStringLiteral("Frames in flight before the desktop waits for acknowledges."), QStringLiteral("n"),
        QStringLiteral("4"));
    const QCommandLineOption codec(
        QStringLiteral("codec"),
        QStringLiteral("Codec of the scripted desktop's updates: 2 (RFX7), 7 (RFX7 progressive), "
                       "3 (JPEG) or 4 (PNG)."),
        QStringLiteral("id"), QStringLiteral("4"));
    const QCommandLineOption channels(QStringLiteral("open-channels"),
                                      QStringLiteral("Open every channel the client requests."));
    const QCommandLineOption writeMode(
        QStringLiteral("write-mode"),
        QStringLiteral("TCP writes: whole (default), bytes (one byte per write) or "
                       "coalesced (many frames per write)."),
        QStringLiteral("mode"), QStringLiteral("whole"));
    const QCommandLineOption delay(QStringLiteral("write-delay"),
                                   QStringLiteral("Milliseconds between writes."), QStringLiteral("ms"),
                                   QStringLiteral("0"));
    const QCommandLineOption cert(QStringLiteral("cert"),
                                  QStringLiteral("PEM certificate for wss (default: a new self-signed one)."),
                                  QStringLiteral("file"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("PEM private key for wss."),
                                 QStringLiteral("file"));
    const QCommandLineOption once(QStringLiteral("once"), QStringLiteral("Exit when the first client goes."));
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("Print the transcript on exit."));
    const QCommandLineOption endAfterAcks(
        QStringLiteral("end-after-acks"),
        QStringLiteral("End the session with a Disconnect once this many frames are acknowledged."),
        QStringLiteral("n"));
    const QCommandLineOption endAfterChannels(
        QStringLiteral("end-after-channels"),
        QStringLiteral("With --end-after-acks, the Disconnect also waits until the client has asked for this "
                       "many channels."),
        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption endReason(QStringLiteral("end-reason"),
                                       QStringLiteral("Reason text of that Disconnect."),
                                       QStringLiteral("text"), QStringLiteral("Session ended"));
    const QCommandLineOption endLevel(QStringLiteral("end-level"),
                                      QStringLiteral("Level of that Disconnect (none by default)."),
                                      QStringLiteral("level"));
    const QCommandLineOption report(
        QStringLiteral("report"),
        QStringLiteral("Write what the client sent (JSON) to this file when it goes."),
        QStringLiteral("file"));
    const QCommandLineOption fullFrames(
        QStringLiteral("full-frames"),
        QStringLiteral("The scripted desktop repaints the whole desktop in every frame."));
    const QCommandLineOption backgroundTiles(
        QStringLiteral("background-tiles"),
        QStringLiteral("Send the first frame's background as n x n image tiles of one update."),
        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption endDelay(
        QStringLiteral("end-delay"),
        QStringLiteral("Milliseconds between the last counted acknowledge and the Disconnect."),
        QStringLiteral("ms"), QStringLiteral("0"));
    // Every option must be registered before process(), which parses the arguments and handles
    // --help.
    parser.addOptions({transport, port, path,    identity,     password,  askPassword, codecs, geometry,
                       desktop,   fps,  window,  codec,        channels,  writeMode,   delay,  cert,
                       key,       once, verbose, endAfterAcks, endReason, endLevel,    report});
    const QCommandLineOption printSizes(
        QStringLiteral("print-sizes"),
        QStringLiteral("Print each desktop size the client asks for (\"size WxH\"), as it arrives."));
    parser.addOptions({fullFrames, backgroundTiles, endDelay, endAfterChannels, printSizes});
    const QCommandLineOption rails(
        QStringLiteral("rails"),
        QStringLiteral("Per-window mode (with --open-channels): show n windows titled \"rail 1\" and on once "
                       "the client's capabilities arrive on the \"multiwindow\" channel; prints \"windows n\"."),
        QStringLiteral("n"));
    const QCommandLineOption flood(
        QStringLiteral("flood"),
        QStringLiteral("On the line \"flood\" on standard input, send the client zorders, updates, "
                       "create-delete (windows created and deleted in turn), churn (windows created and "
                       "deleted, a few alive at once), popups (windows owned by those, created and deleted in "
                       "turn) or desktop-sync (desktop syncs that leave one of those windows out in turn) as "
                       "fast as it reads, for --flood-ms; then print \"flooded <messages>\", \"order <ids, "
                       "bottom to top>\" (the last z-order sent) and \"geometry <id> <x> <y> <width> "
                       "<height>\" (the last geometry sent to each window). Without --rails, control "
                       "messages: settings (every tag), geometry (settings), pointers (shapes and "
                       "positions), positions, network-detect, channel-closes or magellan (the 3D-mouse channel's "
                       "capabilities again and again), with \"results <n>\" (the client's network detection results so far) "
                       "on the line \"results\"; \"ready\" is printed once "
                       "the client is in its main sequence, \"flooded <messages>\" after the flood. Without "
                       "--rails (and with --open-channels), side-channel messages: urls, urls-offered "
                       "(\"vn-url\" offered again before each), notifications, notifications-offered, "
                       "notifications-refill (33 notifications, then one more for each answered, until the "
                       "client goes; \"flooded\" follows the first 33), participants (lists of 300), unknown-type (client-communication requests), or "
                       "clipboard-formats (\"requested\" once the client asks for the data of the last list); "
                       "\"ready\" is printed once the client's channel is up, \"flooded <messages>\" after the "
                       "flood, \"answered <n>\" once each request of the flood has its answer, \"answers <n>\" (its "
                       "answers so far) on the line \"answers\", and \"replies <n>\" when the client goes (its answers, "
                       "or its clipboard data requests). A server that "
                       "stops reading (--read-pace): clipboard-unread (a text of --clipboard-bytes planted on "
                       "the client's clipboard, \"planted\" once the client gave it back whole, then asked for "
                       "--request-rate times a second while the client is not read; \"answers <whole> <empty>\" "
                       "when the client goes) or frames-unread (empty frames as fast as the client reads, whose "
                       "acknowledgements are not read). Surface messages, "
                       "\"ready\" once the client has acknowledged the desktop's first frame, and on the line "
                       "\"acked\", \"acked <frames acknowledged> <frames sent> <surface 0's last size> <the "
                       "surface created last>\": ") +
            SurfaceFlood::kindNames().join(QStringLiteral(", ")) +
            QStringLiteral(" (wall, cache-noise and cache-flat send each frame once the one before is "
                           "acknowledged, and count the frames acknowledged)."),
        QStringLiteral("kind"));
    const QCommandLineOption floodMs(QStringLiteral("flood-ms"),
                                     QStringLiteral("How long a flood lasts."), QStringLiteral("ms"),
                                     QStringLiteral("1000"));
    const QCommandLineOption afterFlood(
        QStringLiteral("after-flood"),
        QStringLiteral("disconnect (default): a Disconnect right after the flood; hold: the Disconnect "
                       "when the line \"end\" comes on standard input; close (without --rails): the connection closed "
                       "right after the flood. Prints \"disconnected <ms>\" (\"closed <ms>\") once done, with "
                       "the time on the system's monotonic clock."),
        QStringLiteral("what"), QStringLiteral("disconnect"));
    const QCommandLineOption floodCount(
        QStringLiteral("flood-count"),
        QStringLiteral("With a flood of control messages: end it after about this many messages, however "
                       "long --flood-ms is."),
        QStringLiteral("n"));
    parser.addOptions({rails, flood, floodMs, afterFlood, floodCount});
    // A server that stops reading what the client sends (the floods clipboard-unread and frames-unread).
    const QCommandLineOption clipboardBytes(
        QStringLiteral("clipboard-bytes"),
        QStringLiteral("With --flood clipboard-unread: the size of the text planted on the client's clipboard."),
        QStringLiteral("bytes"), QString::number(1024 * 1024));
    const QCommandLineOption readPace(
        QStringLiteral("read-pace"),
        QStringLiteral("With --flood clipboard-unread or frames-unread: once the flood starts, read at most "
                       "this many of the client's bytes every 50 ms (0: stop reading; -1: read as the bytes come)."),
        QStringLiteral("bytes"), QStringLiteral("0"));
    const QCommandLineOption requestRate(
        QStringLiteral("request-rate"),
        QStringLiteral("With --flood clipboard-unread: clipboard data requests a second."),
        QStringLiteral("n"), QStringLiteral("1000"));
    parser.addOptions({clipboardBytes, readPace, requestRate});
    const QCommandLineOption stall(
        QStringLiteral("stall"),
        QStringLiteral(
            "Stop the handshake (ws or tcp) at a step and stay silent: open (say nothing), identity, "
            "capabilities (Identity and Capabilities) or half-settings (and half a Settings)."),
        QStringLiteral("step"));
    const QCommandLineOption trickle(
        QStringLiteral("trickle-ms"),
        QStringLiteral("With --stall: then send a message the client ignores at this interval."),
        QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOptions({stall, trickle});
    // For --help or an unknown option, process() prints and ends the program itself, so nothing
    // below runs in those cases.
    parser.process(app);

    ServerOptions options;
    const QString kind = parser.value(transport);
    // Only the three transport names are accepted; anything else exits with status 2 before
    // anything listens.
    if (kind == QLatin1String("ws"))
        options.transport = Transport::WebSocket;
    else if (kind == QLatin1String("wss"))
        options.transport = Transport::SecureWebSocket;
    else if (kind == QLatin1String("tcp"))
        options.transport = Transport::Tcp;
    else
        return fail(QStringLiteral("unknown transport \"%1\"").arg(kind));

    bool ok = false;
    // Port 0 passes and lets the system pick a free port. Values above 65535 are rejected here,
    // before the cast to quint16 below.
    const uint portNumber = parser.value(port).toUInt(&ok);
    if (!ok || portNumber > 65535)
        return fail(QStringLiteral("bad port \"%1\"").arg(parser.value(port)));

    // Stall mode leaves out everything else. No Server is built, the geometry and codecs are not
    // even parsed, and only --once applies. The URL is still printed as the first line, the same
    // as in the normal path.
    if (parser.isSet(stall)) {
        QString error;
        const auto peer =
            StallPeer::fromOptions(options.transport, parser.value(stall), parser.value(trickle), error);
        // fromOptions returns an empty pointer and fills `error` for a step or trickle value it
        // rejects.
        if (!peer)
            return fail(error);
        if (!peer->listen(static_cast<quint16>(portNumber)))
            return fail(QStringLiteral("cannot listen: ") + peer->errorString());
        if (parser.isSet(once))
            QObject::connect(peer.get(), &StallPeer::clientGone, &app, &QCoreApplication::quit);
        std::printf("%s\n", peer->url().toString().toUtf8().constData());
        std::fflush(stdout);
        return app.exec();
    }

    // "1920x1080" splits into two numbers. "1920x1080x1" fails because there are three parts,
    // "0x5" fails because the width is below 1, and "70000x10" fails because each side is later
    // sent as a 16-bit number.
    const QStringList size = parser.value(geometry).split(QLatin1Char('x'));
    bool wOk = false, hOk = false;
    const int width = size.value(0).toInt(&wOk);
    const int height = size.value(1).toInt(&hOk);
    if (size.size() != 2 || !wOk || !hOk || width < 1 || height < 1 || width > 65535 || height > 65535)
        return fail(QStringLiteral("bad geometry \"%1\"").arg(parser.value(geometry)));

    // `ok` is reused from the port check; parseCodecs overwrites it.
    const QList<quint8> codecList = parseCodecs(parser.value(codecs), ok);
    if (!ok)
        return fail(QStringLiteral("bad codec list \"%1\"").arg(parser.value(codecs)));

    options.path = parser.value(path);
    options.identity = parser.value(identity);
    // The capability list is rebuilt from scratch. The RFX7 entry is added only when 2 is listed
    // and the JPEG entry only when 3 is. The codec list entry is always added, and the password
    // entry is added for either password option. For example, "--codecs 3,4" gives the JPEG entry
    // followed by the list [3, 4].
    options.capabilities.clear();
    if (codecList.contains(2))
        options.capabilities << Entry::rfx7();
    if (codecList.contains(3))
        options.capabilities << Entry::jpeg();
    options.capabilities << Entry::codecList(codecList);
    if (parser.isSet(password) || parser.isSet(askPassword))
        options.capabilities << Entry::password();
    // Only --password sets the expected password. With --ask-password alone it stays unset, which
    // the help text describes as accepting any password.
    if (parser.isSet(password))
        options.expectedPassword = parser.value(password).toUtf8();
    // The casts are within range because the geometry check capped both sides at 65535.
    options.firstSettings = {Entry::geometry(static_cast<quint16>(width), static_cast<quint16>(height))};
    options.autoOpenChannels = parser.isSet(channels);
    options.historyLimit = 2000; // long benchmark runs keep only the recent past
    if (parser.value(flood) == QLatin1String("clipboard-unread"))
        options.historyLimit = 50; // the client's answers are large

    const QString mode = parser.value(writeMode);
    if (mode == QLatin1String("whole"))
        options.writeMode = WriteMode::Whole;
    else if (mode == QLatin1String("bytes"))
        options.writeMode = WriteMode::ByteAtATime;
    else if (mode == QLatin1String("coalesced"))
        options.writeMode = WriteMode::Coalesced;
    else
        return fail(QStringLiteral("unknown write mode \"%1\"").arg(mode));
    // A non-numeric value reads as 0, and negative values are raised to 0.
    options.writeDelayMs = qMax(0, parser.value(delay).toInt());

    // Certificates matter only for wss. --cert and --key must be given together or not at all.
    if (options.transport == Transport::SecureWebSocket) {
        if (parser.isSet(cert) != parser.isSet(key))
            return fail(QStringLiteral("--cert and --key go together"));
        if (parser.isSet(cert)) {
            // The files are read whole; their contents are not checked here.
            QFile certFile(parser.value(cert)), keyFile(parser.value(key));
            if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("cannot read the certificate or key"));
            options.certificatePem = certFile.readAll();
            options.keyPem = keyFile.readAll();
        } else {
            // Without files, a new self-signed pair is made on every run, and a failure to make it
            // ends the program.
            const CertificatePair pair = makeSelfSignedCertificate();
            if (!pair.error.isEmpty())
                return fail(pair.error);
            options.certificatePem = pair.certificatePem;
            options.keyPem = pair.keyPem;
        }
    }

    // The Server is built only after `options` is complete, and it starts listening before any of
    // the extras below are attached.
    Server server(options);
    if (!server.listen(static_cast<quint16>(portNumber)))
        return fail(QStringLiteral("cannot listen: ") + server.errorString());

    // The scripted desktop is parented to the server, so it lives exactly as long as the server
    // does.
    Desktop* scripted = nullptr;
    if (parser.isSet(desktop)) {
        scripted = new Desktop(&server, QSize(width, height), &server);
        // Non-numeric or non-positive values for frames per second and the acknowledgement window
        // are raised to 1.
        scripted->setFramesPerSecond(qMax(1, parser.value(fps).toInt()));
        scripted->setAcknowledgeWindow(qMax(1, parser.value(window).toInt()));
        // The codec is checked after the Desktop exists; a failure returns before the event loop
        // starts.
        const int codecId = parser.value(codec).toInt();
        if (codecId != 2 && codecId != 3 && codecId != 4 && codecId != 7)
            return fail(QStringLiteral("unsupported desktop codec \"%1\"").arg(parser.value(codec)));
        // Codecs 2 and 7 both need the RFX7 tile encoder, and whether it was built in is known
        // only at run time.
        if ((codecId == 2 || codecId == 7) && !Server::canEncodeRfx7())
            return fail(QStringLiteral("built without the RFX7 tile encoder"));
        scripted->setCodec(static_cast<quint8>(codecId));
        scripted->setFullFrames(parser.isSet(fullFrames));
        // The background tile count is passed on as parsed, with no check here.
        scripted->setBackgroundTiles(parser.value(backgroundTiles).toInt());
    }
    if (parser.isSet(endAfterAcks)) {
        const int acks = parser.value(endAfterAcks).toInt(&ok);
        if (!ok || acks < 1)
            return fail(QStringLiteral("bad acknowledge count \"%1\"").arg(parser.value(endAfterAcks)));
        // The Disconnect carries a level only when --end-level is given.
        std::optional<quint8> level;
        if (parser.isSet(endLevel)) {
            const uint value = parser.value(endLevel).toUInt(&ok);
            if (!ok || value > 255)
                return fail(QStringLiteral("bad level \"%1\"").arg(parser.value(endLevel)));
            level = static_cast<quint8>(value);
        }
        const int channels = parser.value(endAfterChannels).toInt(&ok);
        if (!ok || channels < 0)
            return fail(QStringLiteral("bad channel count \"%1\"").arg(parser.value(endAfterChannels)));
        const QString reason = parser.value(endReason);
        const int delayMs = qMax(0, parser.value(endDelay).toInt());
        // `ended` is shared by the lambdas below. It makes the Disconnect happen once per client,
        // and clientConnected resets it.
        auto ended = std::make_shared<bool>(false);
        // The lambda is checked on every acknowledgement and every channel request, so whichever
        // condition is met last triggers it. For example, with 3 acknowledgements and 2 channels,
        // a third acknowledgement with one channel waits, and the second channel request then
        // fires it.
        const auto endWhenDue = [&server, scripted, acks, channels, reason, level, delayMs, ended] {
            if (*ended || server.record().frameAcks.size() < acks ||
                server.record().channelRequests.size() < channels)
                return;
            *ended = true;
            // Stopping the scripted frames keeps the client idle and stops further frames from
            // being counted before the Disconnect.
            if (scripted)
                scripted->stopFrames();
            // For scripts that measure the client while it is idle.
            std::printf("acknowledged %d\n", acks);
            std::fflush(stdout);
            // With no delay the Disconnect goes out at once. Otherwise a timer parented to the
            // server sends it later, but only if a client is still there by then.
            if (delayMs == 0) {
                server.sendDisconnect(reason, level);
                return;
            }
            QTimer::singleShot(delayMs, &server, [&server, reason, level] {
                if (server.hasClient())
                    server.sendDisconnect(reason, level);
            });
        };
        // Each client's session is counted afresh.
        QObject::connect(&server, &Server::clientConnected, &server, [ended] { *ended = false; });
        // Both triggers go to the same check, so the order of acknowledgements and channel
        // requests does not matter.
        QObject::connect(&server, &Server::ackReceived, &server, endWhenDue);
        QObject::connect(&server, &Server::channelRequested, &server, endWhenDue);
    }
    // The report is rewritten, truncated, on every client disconnect, so the file holds the last
    // session's report. If the file cannot be opened, nothing is written and nothing is printed.
    if (parser.isSet(report)) {
        const QString file = parser.value(report);
        QObject::connect(&server, &Server::clientDisconnected, &server, [&server, file] {
            QFile out(file);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                out.write(QJsonDocument(sessionReport(server)).toJson());
        });
    }
    // With --once the event loop ends after the first client goes, and main then returns its
    // status.
    if (parser.isSet(once))
        QObject::connect(&server, &Server::clientDisconnected, &app, &QCoreApplication::quit);
    if (parser.isSet(printSizes)) {
        // Geometry entries: the tag, then width and height as little-endian 16-bit numbers.
        const char geometryTag = Entry::geometry(1, 1).at(0);
        // `seen` counts the settings messages already scanned, so each one is printed once even
        // though every client frame runs the scan.
        auto seen = std::make_shared<int>(0);
        // This runs on every client frame, whatever its type, but looks only at settings messages
        // added since the last run.
        QObject::connect(&server, &Server::frameReceived, &server, [&server, seen, geometryTag] {
            const QList<QList<QByteArray>>& messages = server.record().clientSettings;
            for (; *seen < messages.size(); ++*seen) {
                for (const QByteArray& entry : messages.at(*seen)) {
                    // An entry needs the tag plus two 16-bit numbers, which is 5 bytes. Shorter
                    // entries and other tags are skipped.
                    if (entry.size() < 5 || entry.at(0) != geometryTag)
                        continue;
                    // Reads a little-endian 16-bit number. For example, the bytes 0x80 then 0x07
                    // give 0x0780, which is 1920.
                    const auto u16 = [&entry](int at) {
                        return unsigned(quint8(entry.at(at))) | unsigned(quint8(entry.at(at + 1))) << 8;
                    };
                    std::printf("size %ux%u\n", u16(1), u16(3));
                    std::fflush(stdout);
                }
            }
        });
    }

    // What follows a flood: a Disconnect (or, without --rails, a close) at once, or a Disconnect when the
    // line "end" comes on standard input.
    const QString after = parser.value(afterFlood);
    // "close" is refused with --rails, so "--after-flood close --rails 3" fails. "disconnect" and
    // "hold" are accepted in every mode.
    if (after != QLatin1String("disconnect") && after != QLatin1String("hold") &&
        (after != QLatin1String("close") || parser.isSet(rails)))
        return fail(QStringLiteral("unknown --after-flood \"%1\"").arg(after));
    const bool hold = after == QLatin1String("hold");
    // Non-numeric or negative values become 0.
    const int floodFor = qMax(0, parser.value(floodMs).toInt());
    const bool closeAfter = after == QLatin1String("close");
    // One disconnect action is shared by every flood mode, both after a flood and for the line
    // "end". With "close" the connection is dropped without a Disconnect message.
    const auto disconnect = [&server, closeAfter] {
        // On the monotonic clock, which the client's process shares.
        if (closeAfter) {
            server.closeClient();
            printLine("closed " + QByteArray::number(monotonicMs()));
            return;
        }
        server.sendDisconnect(QStringLiteral("Session ended"));
        printLine("disconnected " + QByteArray::number(monotonicMs()));
        // A server that stopped reading reads again once it has said goodbye: the client's going reaches
        // it only behind what the client sent before.
        server.setReadPace(Server::Unpaced);
    };
    // Per-window mode. Nothing is sent until the client's capabilities arrive on the channel, and
    // the flood starts only on the line "flood".
    if (parser.isSet(rails)) {
        const int railCount = parser.value(rails).toInt(&ok);
        // The window count must be between 1 and 200.
        if (!ok || railCount < 1 || railCount > 200)
            return fail(QStringLiteral("bad window count \"%1\"").arg(parser.value(rails)));
        // Without --flood, or with "zorders", the flood is z-orders. Any other unmatched name
        // fails.
        Flood kind = Flood::ZOrders;
        const QString floodKind = parser.value(flood);
        if (floodKind == QLatin1String("updates"))
            kind = Flood::Updates;
        else if (floodKind == QLatin1String("create-delete"))
            kind = Flood::CreateDelete;
        else if (floodKind == QLatin1String("churn"))
            kind = Flood::Churn;
        else if (floodKind == QLatin1String("popups"))
            kind = Flood::Popups;
        else if (floodKind == QLatin1String("desktop-sync"))
            kind = Flood::DesktopSync;
        else if (parser.isSet(flood) && floodKind != QLatin1String("zorders"))
            return fail(QStringLiteral("unknown flood \"%1\"").arg(floodKind));
        // The peer is parented to the server, so it lasts as long as the server does.
        auto* windows = new MultiWindowPeer(server, QStringLiteral("multiwindow"));
        windows->setParent(&server);
        QList<quint32> ids;
        // The window ids are 1 to n, in order. The same list is used to create the windows and to
        // flood them.
        for (int i = 1; i <= railCount; ++i)
            ids << quint32(i);
        // This acts only on message 0 on the channel. It sends the windows each time such a
        // message arrives, not only the first time.
        QObject::connect(&server, &Server::frameReceived, windows, [windows, ids](const ClientFrame& frame) {
            // The client's capabilities are its first message on the channel.
            if (!windows->number() || frame.channel != windows->number() || frame.messageId != quint8(0))
                return;
            // Windows are laid out ten to a row. x is 20 plus the column times 60, and y is 40
            // plus the row times 70, and each window is 160x120. For example, id 13 is in column 2
            // and row 1, so it is placed at (140, 110).
            for (quint32 id : ids)
                windows->sendUpdate(id, WindowUpdate::created(qint16(20 + (id - 1) % 10 * 60),
                                                              qint16(40 + (id - 1) / 10 * 70), 160, 120)
                                            .setTitle(QStringLiteral("rail %1").arg(id)));
            std::printf("windows %d\n", int(ids.size()));
            std::fflush(stdout);
        });
        // The results are printed before any Disconnect. With hold, the Disconnect waits for the
        // line "end".
        QObject::connect(windows, &MultiWindowPeer::floodDone, windows, [windows, hold, disconnect] {
            QStringList order;
            for (quint32 id : windows->lastZOrder())
                order << QString::number(id);
            std::printf("flooded %d\norder %s\n", windows->floodMessages(), qPrintable(order.join(' ')));
            const QHash<quint32, QRect> geometries = windows->lastGeometries();
            // QHash order is unspecified, so the geometry lines can come in any order.
            for (auto it = geometries.cbegin(); it != geometries.cend(); ++it)
                std::printf("geometry %u %d %d %d %d\n", it.key(), it->x(), it->y(), it->width(), it->height());
            std::fflush(stdout);
            if (!hold)
                disconnect();
        });
        // Commands, one a line.
        readCommands(&server, [windows, ids, kind, floodFor, disconnect](const QByteArray& line) {
            if (line == "flood")
                windows->startFlood(kind, ids, floodFor);
            else if (line == "end")
                disconnect();
        });
    } else if (parser.isSet(flood) && ControlFlood::kindNamed(parser.value(flood))) {
        // A flood of control messages.
        const ControlFloodKind kind = *ControlFlood::kindNamed(parser.value(flood));
        // -1 means no message limit. Otherwise the count must be at least 1.
        int maxMessages = -1;
        if (parser.isSet(floodCount)) {
            maxMessages = parser.value(floodCount).toInt(&ok);
            if (!ok || maxMessages < 1)
                return fail(QStringLiteral("bad message count \"%1\"").arg(parser.value(floodCount)));
        }
        // The control flood is parented to the server.
        auto* control = new ControlFlood(server, &server);
        // "ready" is printed on every entry into the main sequence, whether or not a flood is ever
        // asked for.
        QObject::connect(&server, &Server::mainSequenceEntered, control, [] { printLine("ready"); });
        QObject::connect(control, &ControlFlood::done, control, [control, hold, disconnect] {
            printLine("flooded " + QByteArray::number(control->messages()));
            if (!hold)
                disconnect();
        });
        // The line "results" can be sent at any time, before, during or after the flood.
        readCommands(&server, [&server, control, kind, floodFor, maxMessages, disconnect](const QByteArray& line) {
            if (line == "flood")
                control->start(kind, floodFor, maxMessages);
            else if (line == "results") // the client's network detection results so far
                printLine("results " + QByteArray::number(server.record().networkDetectResults.size()));
            else if (line == "end")
                disconnect();
        });
    } else if (parser.isSet(flood)) {
        // A flood on a side channel of the session, or of surface messages.
        const QString floodKind = parser.value(flood);
        // The name is matched against every kind of flood in this branch. The command handler
        // below then tries them in a fixed order: clipboard-unread, frames-unread, surface,
        // client-communication, and finally clipboard formats.
        const std::optional<CcFlood> ccKind = ccFloodKind(floodKind);
        // The starting value matters only if kindFromName leaves it as it is. A SurfaceFlood is
        // built only when kindFromName returns true.
        SurfaceFlood::Kind surfaceKind = SurfaceFlood::Kind::CreateDestroy;
        const bool surfaceFlood = SurfaceFlood::kindFromName(floodKind, surfaceKind);
        const bool clipboardUnread = floodKind == QLatin1String("clipboard-unread");
        const bool framesUnread = floodKind == QLatin1String("frames-unread");
        // The read pace, the clipboard size and the request rate are checked for every flood in
        // this branch, even those that ignore them. Their defaults of 0, 1048576 and 1000 all
        // pass.
        const int pace = parser.value(readPace).toInt(&ok);
        if (!ok || pace < Server::Unpaced)
            return fail(QStringLiteral("bad read pace \"%1\"").arg(parser.value(readPace)));
        const int textBytes = parser.value(clipboardBytes).toInt(&ok);
        // The cap of 1 << 27 allows at most 134217728 bytes.
        if (!ok || textBytes < 1 || textBytes > (1 << 27))
            return fail(QStringLiteral("bad clipboard size \"%1\"").arg(parser.value(clipboardBytes)));
        const int rate = parser.value(requestRate).toInt(&ok);
        if (!ok || rate < 1 || rate > 100000)
            return fail(QStringLiteral("bad request rate \"%1\"").arg(parser.value(requestRate)));
        // An unknown name fails with a list of every flood name accepted without --rails, the
        // control and surface kinds included.
        if (!ccKind && !surfaceFlood && !clipboardUnread && !framesUnread &&
            floodKind != QLatin1String("clipboard-formats"))
            return fail(QStringLiteral("unknown flood \"%1\" (without --rails: %2, urls, urls-offered, "
                                       "notifications, notifications-offered, notifications-refill, participants, "
                                       "unknown-type, clipboard-formats, clipboard-unread, frames-unread, %3)")
                            .arg(floodKind, ControlFlood::kindNames().join(QLatin1String(", ")),
                                 SurfaceFlood::kindNames().join(QLatin1String(", "))));
        // The client-communication and clipboard peers are built for every flood in this branch,
        // but only one flood is ever started.
        auto* cc = new ClientCommPeer(server, &server);
        auto* clipboard = new SimClipboard(server, &server);
        // The surface flood starts at the geometry's desktop size.
        auto* surfaces = surfaceFlood ? new SurfaceFlood(server, surfaceKind, QSize(width, height), &server) : nullptr;
        // Ready: the client has announced its types, or sent its clipboard capabilities.
        const quint8 readyChannelMessage = ccKind ? quint8(CcMsg::Settings) : quint8(ClipboardMsg::Capabilities);
        const QString readyChannel = ccKind ? ClientCommPeer::ChannelName : QStringLiteral("clipboard");
        // `announced` is never reset, so "ready" from the channel is printed once per process, not
        // once per client.
        auto announced = std::make_shared<bool>(false);
        QObject::connect(&server, &Server::frameReceived, &server,
                         [&server, readyChannel, readyChannelMessage, announced, surfaces](const ClientFrame& frame) {
                             // Surface floods print "ready" from their own signal, so this path is
                             // muted for them. A frame on channel 0 is never taken as the ready
                             // message.
                             if (surfaces || *announced || frame.channel == 0 ||
                                 frame.channel != server.channelNumber(readyChannel) ||
                                 frame.messageId != readyChannelMessage)
                                 return;
                             *announced = true;
                             printLine("ready");
                         });
        // Shared by every flood that ends with a message count. Without hold, it disconnects right
        // after printing.
        const auto flooded = [hold, disconnect](int messages) {
            printLine("flooded " + QByteArray::number(messages));
            if (!hold)
                disconnect();
        };
        // Once every request of the flood has its answer.
        auto allAnswered = std::make_shared<bool>(false);
        // Prints "answered" once, when three things hold: the flood has ended, it sent at least
        // one message, and the answers have caught up. It is called both at the end of the flood
        // and on every answer, because the last answer can come before or after the end.
        const auto reportAnswers = [cc, allAnswered] {
            if (*allAnswered || cc->flooding() || cc->floodMessages() == 0 ||
                cc->floodAnswers() < cc->floodMessages())
                return;
            *allAnswered = true;
            printLine("answered " + QByteArray::number(cc->floodAnswers()));
        };
        // "flooded" is printed before any "answered", even when every answer is already in.
        QObject::connect(cc, &ClientCommPeer::floodDone, cc, [cc, flooded, reportAnswers] {
            flooded(cc->floodMessages());
            reportAnswers();
        });
        QObject::connect(cc, &ClientCommPeer::floodAnswered, cc, reportAnswers);
        QObject::connect(clipboard, &SimClipboard::floodDone, clipboard,
                         [clipboard, flooded] { flooded(clipboard->floodMessages()); });
        // Surface floods report "ready" and "flooded" through their own signals.
        if (surfaces) {
            QObject::connect(surfaces, &SurfaceFlood::ready, surfaces, [] { printLine("ready"); });
            QObject::connect(surfaces, &SurfaceFlood::done, surfaces,
                             [surfaces, flooded] { flooded(surfaces->messages()); });
        }
        QObject::connect(clipboard, &SimClipboard::requestedAfterFlood, clipboard, [] { printLine("requested"); });
        QObject::connect(clipboard, &SimClipboard::planted, clipboard, [] { printLine("planted"); });
        // Printed on every client disconnect. clipboard-unread prints the whole and empty answers.
        // Every other flood in this branch prints "replies": the communication answers for the
        // client-communication kinds, and the clipboard's request count for all the rest.
        QObject::connect(&server, &Server::clientDisconnected, &server, [cc, clipboard, ccKind, clipboardUnread] {
            if (clipboardUnread)
                printLine("answers " + QByteArray::number(clipboard->wholeAnswers()) + ' ' +
                          QByteArray::number(clipboard->emptyAnswers()));
            else
                printLine("replies " + QByteArray::number(ccKind ? cc->floodAnswers() : clipboard->floodRequests()));
        });
        // The plain frame flooder is built only for frames-unread.
        auto* frames = framesUnread ? new Flooder(server, &server) : nullptr;
        if (frames)
            QObject::connect(frames, &Flooder::done, frames, [frames, flooded] { flooded(frames->sent()); });
        readCommands(&server, [&server, cc, clipboard, surfaces, frames, ccKind, clipboardUnread, floodFor, textBytes,
                               pace, rate, disconnect](const QByteArray& line) {
            if (line == "flood") {
                // The branches are tried in this order, so clipboard-unread and frames-unread win
                // over any other reading of the name.
                if (clipboardUnread) {
                    clipboard->startUnreadRequests(floodFor, textBytes, pace, rate);
                } else if (frames) {
                    // The read pace is applied only when the flood starts, so the handshake and
                    // the first frames are read normally.
                    server.setReadPace(pace);
                    // The frame counter is shared by the calls below. The first frame sent is 1,
                    // and after 65535 the quint16 wraps to 0.
                    auto frameId = std::make_shared<quint16>(0);
                    // Each call sends an empty frame, just a begin and an end with the same id.
                    frames->start(floodFor, [&server, frameId] {
                        ++*frameId;
                        server.sendFrameBegin(*frameId);
                        server.sendFrameEnd(*frameId);
                    });
                } else if (surfaces)
                    surfaces->startFlood(floodFor);
                else if (ccKind)
                    cc->startFlood(*ccKind, floodFor);
                else
                    clipboard->startFormatsFlood(floodFor);
            } else if (line == "acked" && surfaces) {
                // Frames acknowledged of those sent; surface 0's last size; the surface created last.
                const QSize size = surfaces->lastSize();
                // The line looks like "acked 5 7 1920x1080 1003": acknowledged frames, frames
                // sent, surface 0's last size, and the surface created last (0 when none is left).
                printLine(QStringLiteral("acked %1 %2 %3x%4 %5")
                              .arg(surfaces->acknowledged())
                              .arg(surfaces->frames())
                              .arg(size.width())
                              .arg(size.height())
                              .arg(surfaces->lastLiving())
                              .toUtf8());
            } else if (line == "answers") {
                // The client's answers to the flood's requests so far.
                printLine("answers " + QByteArray::number(cc->floodAnswers()));
            } else if (line == "end") {
                // The same disconnect as after a flood, so with hold the line "end" ends the
                // session.
                disconnect();
            }
        });
    }

    // The URL is printed only after every connection above is made, so a script that connects as
    // soon as it reads this line cannot miss a signal.
    std::printf("%s\n", server.url().toString().toUtf8().constData());
    std::fflush(stdout);
    // The transcript is printed only after the event loop ends, and it goes to standard error so
    // that standard output keeps only its line protocol.
    const int rc = app.exec();
    if (parser.isSet(verbose))
        std::fprintf(stderr, "%s\n", server.transcriptText().toUtf8().constData());
    return rc;
}
