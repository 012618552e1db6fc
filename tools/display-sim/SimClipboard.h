#pragma once

// The server side of the "clipboard" channel: sends the channel's five messages and decodes and records
// every clipboard message the client sends. Written from the wire tables with the simulator's own reader
// and writer, independently of the client.
//
//     DisplaySim::SimClipboard clipboard(server);       // number from the server's automatic channel open
//     QVERIFY(clipboard.awaitMessage(DisplaySim::ClipboardMsg::Capabilities));
//     clipboard.sendCapabilities({DisplaySim::ClipboardMsg::serverToClient()});
//     clipboard.sendFormats(0, {"text/plain"});
//     auto request = clipboard.awaitMessage(DisplaySim::ClipboardMsg::DataRequest);

#include "SimServer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QTimer;

#include <functional>
#include <optional>

namespace DisplaySim {

class Flooder;

namespace ClipboardMsg {
enum : quint8 { Capabilities = 1, Settings = 2, Formats = 3, DataRequest = 4, DataResponse = 5 };
QByteArray serverToClient(); // capability blob 1
QByteArray clientToServer(); // capability blob 2
} // namespace ClipboardMsg

// One clipboard message from the client, decoded. Fields that the message does not carry stay empty.
struct ClipboardMessage {
    quint8 id = 0;
    QList<QByteArray> blobs;   // Capabilities, Settings
    quint8 clipboardId = 0;    // Formats, DataRequest, DataResponse
    QList<QByteArray> formats; // Formats
    QByteArray format;         // DataRequest, DataResponse
    quint8 status = 0;         // DataResponse
    QByteArray data;           // DataResponse
    QByteArray bytes;          // the whole frame, channel byte included
};

class SimClipboard : public QObject {
    Q_OBJECT
public:
    // Listens to the server's client frames on the channel's number.
    explicit SimClipboard(Server& server, QObject* parent = nullptr);

    // The number the server's automatic open gave "clipboard", unless set here.
    quint8 number() const;
    void setNumber(quint8 number) { m_number = number; }

    void sendCapabilities(const QList<QByteArray>& blobs);
    void sendSettings(const QList<QByteArray>& blobs);
    void sendFormats(quint8 clipboardId, const QList<QByteArray>& formats);
    void sendDataRequest(quint8 clipboardId, const QByteArray& format);
    void sendDataResponse(quint8 status, quint8 clipboardId, const QByteArray& format,
                          const QByteArray& data);

    // Every well-formed clipboard message of the client, in order.
    const QList<ClipboardMessage>& received() const { return m_received; }
    // Client frames on the channel that could not be decoded.
    int malformed() const { return m_malformed; }

    // Waits, with the event loop running, for a message not yet taken by an earlier wait.
    std::optional<ClipboardMessage> awaitMessage(quint8 id, int timeoutMs = 5000);
    std::optional<ClipboardMessage> awaitMessage(const std::function<bool(const ClipboardMessage&)>& match,
                                                 int timeoutMs = 5000);
    // Messages not yet taken by a wait.
    QList<ClipboardMessage> pendingMessages() const { return m_pending; }

    // Offers both directions, then sends format lists for the clipboard (with and without "text/plain",
    // in turn) as fast as the client reads, for `durationMs`, and a last one with "text/plain";
    // floodDone() follows, and requestedAfterFlood() once the client asks for data after that. The
    // client's messages are counted from then on, not kept.
    void startFormatsFlood(int durationMs);
    int floodMessages() const;
    // The client's DataRequests since the flood started.
    int floodRequests() const { return m_floodRequests; }

    // Plants a text of `textBytes` on the client's clipboard (offers it and answers the client's request),
    // then asks for it back; planted() follows once the client's answer has come whole. From then on the
    // client is read at `readPace` (Server::setReadPace; 0: not at all) while the clipboard is asked for
    // `perSecond` times a second for `durationMs`; floodDone() follows. The client's answers are counted
    // from then on, not kept.
    void startUnreadRequests(int durationMs, int textBytes, int readPace, int perSecond);
    // Answers since planted() that brought the whole text, and those that brought none.
    int wholeAnswers() const { return m_wholeAnswers; }
    int emptyAnswers() const { return m_emptyAnswers; }
    static QByteArray plantedText(int bytes);

signals:
    void planted();
    void floodDone();
    void requestedAfterFlood();

    void messageReceived(const DisplaySim::ClipboardMessage& message);

private:
    void onFrame(const ClientFrame& frame);

    QPointer<Server> m_server;
    quint8 m_number = 0;
    QList<ClipboardMessage> m_received;
    QList<ClipboardMessage> m_pending;
    int m_malformed = 0;
    Flooder* m_flooder = nullptr;
    bool m_counting = false;
    bool m_flooded = false;
    int m_floodRequests = 0;
    // startUnreadRequests
    enum class Unread { Off, Planting, Flooding } m_unread = Unread::Off;
    QByteArray m_text;
    int m_readPace = 0;
    int m_perSecond = 0;
    int m_durationMs = 0;
    int m_requests = 0;
    int m_wholeAnswers = 0;
    int m_emptyAnswers = 0;
    QTimer* m_requestTimer = nullptr;
    QElapsedTimer m_requestClock;
    void onUnreadMessage(const ClipboardMessage& message);
    void requestSome();
};

// Decodes one clipboard frame (channel byte first); empty when malformed.
std::optional<ClipboardMessage> decodeClipboardFrame(const QByteArray& frame);

} // namespace DisplaySim

Q_DECLARE_METATYPE(DisplaySim::ClipboardMessage)
