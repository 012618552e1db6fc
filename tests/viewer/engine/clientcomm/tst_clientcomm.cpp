// The client-communication channel and its share, notify and URL listeners, against the simulator.

#include "ControllerFixture.h"
#include "SimClientComm.h"
#include "SimProgram.h"
#include "SimServer.h"
#include "viewer/engine/RdpMaster.h"
#include "viewer/engine/VnCcNotify.h"
#include "viewer/engine/VnCcShare.h"
#include "viewer/engine/VnCcUrl.h"
#include "viewer/engine/VnClientCommChannel.h"

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ControllerTest;
using namespace DisplaySim;

namespace {

// Tests the session controller's client-communication channel and its vn-share, vn-notify and
// vn-url listeners against a simulated server. Session starts a controller on the simulator, waits
// for the channel, then offers types through a settings frame until the matching listeners exist.
// Each test drives the client by sending frames through ClientCommPeer and reads its replies with
// awaitAnswer or awaitRequestData; noAnswerBefore shows that nothing was answered. SinkChannel
// checks request-id allocation with no connection, and UrlHandlers routes QDesktopServices to a
// catcher object. The SimProgram tests flood from a separate process while this thread holds its
// events.
const QString kShare = QStringLiteral("vn-share");
const QString kNotify = QStringLiteral("vn-notify");
const QString kUrl = QStringLiteral("vn-url");

// Polls done every 5 ms until it holds or the deadline passes. QTest::qWait keeps processing
// events between polls, so queued frames and signals advance while it waits. done is checked
// before the deadline, so a condition that already holds returns true at once.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QTest::qWait(5);
    }
    return true;
}

// A session controller on the simulator with the "clientcomm" channel open.
struct Session {
    // Members are built in declaration order and destroyed in reverse. settings is therefore built
    // first and outlives everything else, and master is destroyed before the simulator it talks
    // to.
    PrivateSettings settings;
    Server sim{simOptions()};
    std::unique_ptr<RdpMaster> master;
    ClientCommPeer cc{sim};
    // Not an owning pointer, so the controller alone decides the channel's lifetime. When the
    // channel closes, this reads as null, which anOpenBoxOutlivesItsListener checks.
    QPointer<VnClientCommChannel> channel;
    // The types the client announced in its first settings frame, in the client's order.
    QStringList clientTypes;

    // Opens the session and offers the types; returns once the listeners of the known ones exist.
    bool start(const QStringList& offered = {}) {
        if (!sim.listen()) {
            return false;
        }
        master = startMaster(sim);
        // Both the controller's session and the peer's clientcomm channel must be up before the
        // channel object can be looked for.
        if (!awaitSessionReady(sim, 4) || !cc.awaitOpen()) {
            return false;
        }
        // The channel object appears on the controller after the channel opens, not with it, so it
        // is polled for.
        if (!waitUntil([this] { return master->clientCommChannel() != nullptr; })) {
            return false;
        }
        channel = master->clientCommChannel().get();
        const auto types = cc.awaitClientTypes();
        if (!types) {
            return false;
        }
        clientTypes = *types;
        // An empty list makes offer return true without sending anything. A plain start()
        // therefore leaves every type unoffered.
        return offer(offered);
    }

    // Sends one settings frame with the types, then waits until each known type has a listener
    // that differs from the one before. Unknown types are not waited on because no listener is
    // ever made for them. For example, offer({"vn-share", "other"}) returns once vn-share's
    // listener exists, whatever happens to "other".
    bool offer(const QStringList& types) {
        if (types.isEmpty()) {
            return true;
        }
        // The snapshot is needed because offering a type again replaces its listener. Waiting only
        // for a non-null listener would return at once on a re-offer. The snapshot holds
        // QPointers, so a deleted old listener reads as null, and a new one at the same address
        // still counts as new.
        QList<QPointer<VnClientCommType>> before;
        for (const QString& type : types) {
            before << (channel ? channel->listener(type) : nullptr);
        }
        cc.sendSettings(types);
        // Capturing by reference is fine here because waitUntil runs the lambda only before it
        // returns.
        return waitUntil([&] {
            for (int i = 0; i < types.size(); ++i) {
                const bool known = types[i] == kShare || types[i] == kNotify || types[i] == kUrl;
                VnClientCommType* now = channel ? channel->listener(types[i]) : nullptr;
                if (known && (!now || now == before[i])) {
                    return false;
                }
            }
            return true;
        });
    }

    template <typename T>
    T* listener(const QString& type) const {
        // Returns null when the channel is gone, when the type has no listener, or when the
        // listener is not a T.
        return channel ? qobject_cast<T*>(channel->listener(type)) : nullptr;
    }

    // The client's next Message whose data is exactly `data`.
    std::optional<CcFrame> awaitRequestData(const QByteArray& data, int timeoutMs = 5000) {
        // Only frames on this peer's channel number count; frames for other channels of the
        // session are ignored.
        const quint8 number = cc.number();
        const auto frame = sim.awaitFrame(
            [&](const ClientFrame& f) {
                // awaitFrame hands over raw bytes, so each candidate is decoded to test it. The
                // match is decoded once more to return it.
                const CcFrame d = ClientCommPeer::decode(f.bytes);
                return f.channel == number && d.messageId == CcMsg::Message && d.data == data;
            },
            timeoutMs);
        if (!frame) {
            return std::nullopt;
        }
        return ClientCommPeer::decode(frame->bytes);
    }

    // The client's answer (Response or Nack) for the id, or nothing within the wait.
    std::optional<CcFrame> awaitAnswer(quint16 id, int timeoutMs = 5000) {
        // Matches either answer kind, so a test can tell a refusal from a reply by messageId.
        const quint8 number = cc.number();
        const auto frame = sim.awaitFrame(
            [&](const ClientFrame& f) {
                const CcFrame d = ClientCommPeer::decode(f.bytes);
                return f.channel == number &&
                       (d.messageId == CcMsg::Response || d.messageId == CcMsg::Nack) && d.requestId == id;
            },
            timeoutMs);
        if (!frame) {
            return std::nullopt;
        }
        return ClientCommPeer::decode(frame->bytes);
    }

    // True when the client sends no Response or Nack at all before a request that the test makes
    // afterwards comes back (the channel keeps order, so nothing can still be on its way).
    bool noAnswerBefore(quint16 probeId) {
        cc.sendMessage(probeId, QStringLiteral("probe-type"), "x");
        const auto probe = awaitAnswer(probeId);
        // With no refusal for the probe within awaitAnswer's wait, nothing is proved and false is
        // returned.
        if (!probe) {
            return false;
        }
        for (const ClientFrame& f : sim.pendingFrames()) {
            const CcFrame d = ClientCommPeer::decode(f.bytes);
            if (f.channel == cc.number() && (d.messageId == CcMsg::Response || d.messageId == CcMsg::Nack)) {
                return false;
            }
        }
        return true;
    }
};

// Compact JSON payloads, so the bytes compared in data rows carry no whitespace.
QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Counts what a channel sends, without a connection behind it.
class SinkChannel : public VnClientCommChannel {
public:
    SinkChannel()
        : VnClientCommChannel("clientcomm", 3, nullptr) {}
    void send(std::vector<std::uint8_t> frame) override { frames.push_back(std::move(frame)); }
    void error(std::string message, unsigned char) override { errors.push_back(message); }
    // Reads the request id from bytes 2 and 3, low byte first; bytes 0x34 then 0x12 give 0x1234.
    // Call this only after at least one frame has been sent, because frames.back() needs a frame.
    quint16 lastRequestId() const {
        const auto& f = frames.back();
        return quint16(f.at(2) | (f.at(3) << 8));
    }
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::string> errors;
};

// Captures what QDesktopServices would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

// Also notes when each address was opened, in milliseconds.
class TimedUrlCatcher : public QObject {
    Q_OBJECT
public:
    TimedUrlCatcher() { clock.start(); }
    QList<QUrl> urls;
    QList<qint64> at;
    QElapsedTimer clock;
public slots:
    void open(const QUrl& url) {
        urls << url;
        at << clock.elapsed();
    }
};

// The box the session's vn-notify listener currently shows, or null when there is no listener or
// no box.
QMessageBox* openBox(const Session& s) {
    auto* notify = s.listener<VnCcNotify>(kNotify);
    return notify ? notify->currentBox() : nullptr;
}

// Counts visible message boxes among all top-level windows of the application, not only the
// listener's, so a second box from anywhere is caught.
int visibleBoxes() {
    int boxes = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        boxes += qobject_cast<QMessageBox*>(w) && w->isVisible() ? 1 : 0;
    }
    return boxes;
}

// Sends the given schemes' URLs to a catcher for as long as it lives.
class UrlHandlers {
public:
    UrlHandlers(QObject* catcher, QStringList schemes) : m_schemes(std::move(schemes)) {
        for (const QString& scheme : m_schemes)
            QDesktopServices::setUrlHandler(scheme, catcher, "open");
    }
    ~UrlHandlers() {
        for (const QString& scheme : m_schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
    UrlHandlers(const UrlHandlers&) = delete;
    UrlHandlers& operator=(const UrlHandlers&) = delete;

private:
    const QStringList m_schemes;
};

} // namespace

// Each test builds its own Session or SimProgram, so no channel, listener or queue state carries
// over from one test to the next.
class TestClientComm : public QObject {
    Q_OBJECT

private slots:
    // Fixed organisation and application names for the whole run, set before any test creates a
    // controller.
    void initTestCase() {
        QCoreApplication::setOrganizationName(QStringLiteral("VelnorTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_clientcomm"));
    }

    // With nothing offered, the client still announces its own types in the order notify, url,
    // share. Its first frame is that settings message. The first four bytes are the channel number
    // and a fixed header, and the next nine bytes are exactly "vn-notify", the first announced
    // name.
    void announcesItsTypes() {
        Session s;
        QVERIFY(s.start());
        QCOMPARE(s.clientTypes, (QStringList{kNotify, kUrl, kShare}));
        const CcFrame settings = s.cc.received().constFirst();
        QCOMPARE(settings.bytes.left(4), QByteArray(1, char(s.cc.number())) + QByteArray::fromHex("020109"));
        QCOMPARE(settings.bytes.mid(4, 9), QByteArray("vn-notify"));
    }

    // typeEnabled fires for every offered type, including unknown "other". A listener is made only
    // for known types, and vn-url gets none because it was not in this offer.
    void offeredTypesCreateListeners() {
        Session s;
        QVERIFY(s.start());
        QSignalSpy enabled(s.channel.data(), &VnClientCommChannel::typeEnabled);
        QSignalSpy shareEnabled(s.master.get(), &RdpMaster::shareEnabledChanged);
        QVERIFY(s.offer({kShare, QStringLiteral("other")}));
        // The signals arrive in the order the types were offered.
        QTRY_COMPARE(enabled.count(), 2);
        QCOMPARE(enabled.at(0).at(0).toString(), kShare);
        QCOMPARE(enabled.at(1).at(0).toString(), QStringLiteral("other"));
        QVERIFY(s.listener<VnCcShare>(kShare));
        QVERIFY(!s.channel->listener(QStringLiteral("other")));
        QVERIFY(!s.channel->listener(kUrl));
        QCOMPARE(shareEnabled.count(), 1);

        // A second offer replaces the listener; the old one goes.
        QPointer<VnCcShare> first = s.listener<VnCcShare>(kShare);
        QVERIFY(s.offer({kShare}));
        QVERIFY(s.listener<VnCcShare>(kShare) != first);
        // The replaced listener may be deleted after the new one is in place rather than at once,
        // so this polls.
        QTRY_VERIFY(!first);
    }

    // A request for a type with no listener is refused with a Nack, unless its id is 0. A request
    // with id 0 never gets an answer, refused or not. A known type that was not offered is refused
    // like an unknown one.
    void unservedTypesAreRefused_data() {
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("id");
        QTest::addColumn<bool>("refused");

        QTest::newRow("unknown type, id 7") << QStringList{kShare} << "other" << 7 << true;
        QTest::newRow("unknown type, id 0") << QStringList{kShare} << "other" << 0 << false;
        QTest::newRow("known type not offered") << QStringList{kShare} << kUrl << 9 << true;
    }

    void unservedTypesAreRefused() {
        QFETCH(QStringList, offered);
        QFETCH(QString, type);
        QFETCH(int, id);
        QFETCH(bool, refused);
        Session s;
        QVERIFY(s.start(offered));
        s.cc.sendMessage(quint16(id), type, "{}");
        if (!refused) {
            // With id 0, success means that no answer at all came back.
            QVERIFY(s.noAnswerBefore(40000));
            return;
        }
        const auto nack = s.awaitAnswer(quint16(id));
        QVERIFY(nack);
        QCOMPARE(nack->messageId, quint8(CcMsg::Nack));
        QVERIFY(nack->wellFormed);
        // The status is compared as an exact string, spacing included, not as parsed JSON.
        QCOMPARE(nack->status,
                 QStringLiteral("{ \"error\":{\"name\":\"refused\", \"message\":\"No listener for type\"}}"));
    }

    // Each row pairs a frame body with the exact reason the session must end with. Short reads,
    // out-of-range message ids and bad settings formats all end the session rather than being
    // skipped.
    void malformedFramesEndTheSession_data() {
        QTest::addColumn<QByteArray>("body"); // after the channel number
        QTest::addColumn<QString>("text");

        QTest::newRow("empty") << QByteArray() << "Failed to read message id";
        QTest::newRow("id 0") << QByteArray::fromHex("00") << "Invalid message id";
        QTest::newRow("id 6") << QByteArray::fromHex("06") << "Invalid message id";
        QTest::newRow("capabilities short")
            << QByteArray::fromHex("0103016100") << "failed to read the capabilities message";
        // 65,537 empty entries: the bytes hold them, the cap does not.
        QTest::newRow("capabilities beyond the cap")
            << QByteArray::fromHex("01818004") + QByteArray(65537, '\0')
            << "failed to read the capabilities message";
        QTest::newRow("settings without format")
            << QByteArray::fromHex("02") << "failed to read the settings message";
        QTest::newRow("settings format 2") << QByteArray::fromHex("020208") + "vn-share"
                                           << "failed to read the settings message";
        QTest::newRow("settings name past end") << QByteArray::fromHex("02010a") + "vn-share"
                                                << "failed to read the settings message";
        QTest::newRow("message id short")
            << QByteArray::fromHex("0307") << "failed to read the message message";
        QTest::newRow("message data missing") << QByteArray::fromHex("03070002") + "ab"
                                              << "failed to read the message message";
        QTest::newRow("response id short")
            << QByteArray::fromHex("0401") << "failed to read the response message";
        QTest::newRow("response data past end") << QByteArray::fromHex("04010005") + "ab"
                                                << "failed to read the response message";
        QTest::newRow("nack status missing")
            << QByteArray::fromHex("050100") << "failed to read the nack message";
    }

    // Sends the body as raw bytes, so the peer's encoder cannot tidy it. The controller must
    // report finished exactly once, with the row's text, and leave no vn-share listener behind.
    void malformedFramesEndTheSession() {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        Session s;
        QVERIFY(s.start());
        QSignalSpy finished(s.master.get(), &RdpMaster::finished);
        s.cc.sendRaw(body);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QCOMPARE(finished.at(0).at(0).toString(), text);
        QCOMPARE(finished.at(0).at(1).value<uchar>(), uchar(4));
        QVERIFY(s.channel.isNull() || !s.channel->listener(kShare));
    }

    // Shapes that are odd but well formed must pass without effect. These are a capabilities list
    // with an empty entry, a settings frame with a format byte and no types, and a Response and a
    // Nack for ids never requested. None enables a type, ends the session or draws an answer.
    void validEdgeFramesAreAccepted() {
        Session s;
        QVERIFY(s.start());
        QSignalSpy finished(s.master.get(), &RdpMaster::finished);
        QSignalSpy enabled(s.channel.data(), &VnClientCommChannel::typeEnabled);
        s.cc.sendCapabilities({QByteArray("a"), QByteArray()});
        s.cc.sendSettings({});                  // the format byte alone: no types
        s.cc.sendResponse(123, "nobody asked"); // no request with that id
        s.cc.sendNack(124, QStringLiteral("nobody asked"));
        QVERIFY(s.noAnswerBefore(40001));
        QCOMPARE(enabled.count(), 0);
        QCOMPARE(finished.count(), 0);
    }

    // Each kind of share event moves a different part of the controller. hello and me-notify set
    // clientMe, client-notify replaces the client list, and message is forwarded from the listener
    // as message_notify.
    void shareEventsReachTheController() {
        Session s;
        QVERIFY(s.start({kShare}));
        RdpMaster& master = *s.master;
        QSignalSpy me(&master, &RdpMaster::clientMeChanged);
        QSignalSpy clients(&master, &RdpMaster::clientsChanged);
        QSignalSpy messages(s.listener<VnCcShare>(kShare), &VnCcShare::message_notify);

        // hello is never answered, even with an id.
        s.cc.shareHello(5, "c1", "master", "alice", "2.0");
        QTRY_COMPARE(me.count(), 1);
        QCOMPARE(master.clientMe().client, QStringLiteral("c1"));
        QCOMPARE(master.clientMe().role, QStringLiteral("master"));
        QCOMPARE(master.clientMe().login, QStringLiteral("alice"));
        QVERIFY(s.noAnswerBefore(40002));

        // Three entries are sent and the one without an id is dropped. Two clients remain, in the
        // order sent, which the index checks below depend on.
        s.cc.shareClientNotify(
            {ClientCommPeer::participant("c2", "viewer", "lobby", "Bob"), QJsonObject{{"name", "no id"}},
             ClientCommPeer::participant("c1", "master", "input", "Alice", "alice", "2.0")});
        QTRY_COMPARE(clients.count(), 1);
        const QList<RdpClient> list = master.clients();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).client, QStringLiteral("c2"));
        QCOMPARE(list.at(0).status, QStringLiteral("lobby"));
        QCOMPARE(list.at(1).name, QStringLiteral("Alice"));

        s.cc.shareMeNotify(
            ClientCommPeer::participant("c1", "controller", "viewing", "Alice", "alice", "2.0"));
        QTRY_COMPARE(me.count(), 2);
        QCOMPARE(master.clientMe().role, QStringLiteral("controller"));
        QCOMPARE(master.clientMe().name, QStringLiteral("Alice"));

        s.cc.shareMessage("c2", QJsonValue(QStringLiteral("hi")));
        QTRY_COMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("c2"));
        QCOMPARE(messages.at(0).at(1).value<QJsonValue>(), QJsonValue(QStringLiteral("hi")));

        // Payloads that are not share events change nothing.
        for (const QByteArray& bad :
             {QByteArray("not json"), QByteArray("[1]"), QByteArray("{\"method\":\"hello\"}"),
              QByteArray("{\"method\":\"hello\",\"params\":[]}"), QByteArray("{\"method\":7,\"params\":{}}"),
              QByteArray("{\"method\":\"client-notify\",\"params\":{\"clients\":{}}}"),
              QByteArray("{\"method\":\"me-notify\",\"params\":{\"me\":\"c1\"}}"),
              QByteArray("{\"method\":\"other\",\"params\":{}}")}) {
            s.cc.sendMessage(6, kShare, bad);
        }
        QVERIFY(s.noAnswerBefore(40003));
        QCOMPARE(me.count(), 2);
        QCOMPARE(clients.count(), 1);
        QCOMPARE(messages.count(), 1);
    }

    // The payloads are compared byte for byte. QJsonObject orders keys alphabetically, so the full
    // update writes client, name, role, status in that order. Empty arguments to update are left
    // out, as in "update, status only". hello escapes the quotes in the name and adds the fixed
    // version.
    void shareCommandsSendRequests_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("payload");

        QTest::newRow("hello")
            << "hello" << QStringList{"Al \"x\""}
            << QByteArray(
                   "{\"method\":\"hello\",\"params\":{\"name\":\"Al \\\"x\\\"\",\"version\":\"1.0\"}}");
        QTest::newRow("kick") << "kick" << QStringList{"c2"}
                              << QByteArray("{\"method\":\"disconnect\",\"params\":{\"client\":\"c2\"}}");
        QTest::newRow("kick with message")
            << "kick" << QStringList{"c2", "bye"}
            << QByteArray("{\"method\":\"disconnect\",\"params\":{\"client\":\"c2\",\"message\":\"bye\"}}");
        QTest::newRow("admit")
            << "admit" << QStringList{"c2"}
            << QByteArray(
                   "{\"method\":\"update-client\",\"params\":{\"client\":\"c2\",\"status\":\"viewing\"}}");
        QTest::newRow("input")
            << "input" << QStringList{"c2"}
            << QByteArray(
                   "{\"method\":\"update-client\",\"params\":{\"client\":\"c2\",\"status\":\"input\"}}");
        QTest::newRow("lobby")
            << "lobby" << QStringList{"c2"}
            << QByteArray(
                   "{\"method\":\"update-client\",\"params\":{\"client\":\"c2\",\"status\":\"lobby\"}}");
        QTest::newRow("rename")
            << "rename" << QStringList{"c2", "Bobby"}
            << QByteArray("{\"method\":\"update-client\",\"params\":{\"client\":\"c2\",\"name\":\"Bobby\"}}");
        QTest::newRow("update, status only")
            << "update" << QStringList{"c2", "input", "", ""}
            << QByteArray(
                   "{\"method\":\"update-client\",\"params\":{\"client\":\"c2\",\"status\":\"input\"}}");
        QTest::newRow("update, all")
            << "update" << QStringList{"c2", "viewing", "controller", "Bob"}
            << QByteArray("{\"method\":\"update-client\",\"params\":{\"client\":\"c2\",\"name\":\"Bob\","
                          "\"role\":\"controller\",\"status\":\"viewing\"}}");
    }

    // The operation selects which controller method runs. Every command goes out as a vn-share
    // Message with request id 0, so no answer is expected for it.
    void shareCommandsSendRequests() {
        QFETCH(QString, operation);
        QFETCH(QStringList, args);
        QFETCH(QByteArray, payload);
        Session s;
        QVERIFY(s.start({kShare}));
        RdpMaster& m = *s.master;
        if (operation == "hello") {
            m.sendHello(args[0]);
        } else if (operation == "kick" && args.size() == 1) {
            m.kickClient(args[0]);
        } else if (operation == "kick") {
            m.kickClient(args[0], args[1]);
        } else if (operation == "admit") {
            m.admitClientFromLobby(args[0]);
        } else if (operation == "input") {
            m.giveInputToClient(args[0]);
        } else if (operation == "lobby") {
            m.sendClientToLobby(args[0]);
        } else if (operation == "rename") {
            m.renameClient(args[0], args[1]);
        } else if (operation == "update") {
            m.updateClient(args[0], args[1], args[2], args[3]);
        }
        const auto request = s.awaitRequestData(payload);
        QVERIFY2(request, payload.constData());
        QCOMPARE(request->type, kShare);
        QCOMPARE(request->requestId, quint16(0));
    }

    // Without a vn-share listener, share commands send nothing. The probe flushes the channel
    // first, so every frame the client would have sent has been received before checking that none
    // is a Message.
    void shareCommandsNeedTheListener() {
        Session s;
        QVERIFY(s.start()); // "vn-share" never offered
        s.master->giveInputToClient("c2");
        s.master->sendHello("x");
        QVERIFY(s.noAnswerBefore(40004));
        for (const CcFrame& f : s.cc.received()) {
            QVERIFY(f.messageId != CcMsg::Message);
        }
    }

    // Button names match any letter case. Entries that are not button names, such as 3 or "bogus",
    // are ignored. When two entries name the same button, the last spelling listed is the one sent
    // back: "ok" then "OK" answers "OK". Plain text that is not JSON is shown as is with the
    // default title, an Information icon and an Ok button. When no buttons were requested, the
    // reply data is empty.
    void notifyAnswersWithThePressedButton_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QList<int>>("buttons");
        QTest::addColumn<int>("press");
        QTest::addColumn<QByteArray>("answer"); // empty with id 0: no answer at all

        QTest::newRow("yes and no, any case")
            << compact({{"message", "Proceed?"},
                        {"title", "Server"},
                        {"icon", "question"},
                        {"buttons", QJsonArray{"Yes", "NO", 3}}})
            << 11 << "Server"
            << "Proceed?" << int(QMessageBox::Question) << QList<int>{QMessageBox::Yes, QMessageBox::No}
            << int(QMessageBox::No) << QByteArray("NO");
        QTest::newRow("one button as a string")
            << compact({{"message", "Done"}, {"icon", "warning"}, {"buttons", "Retry"}}) << 12
            << "Velnor Notice"
            << "Done" << int(QMessageBox::Warning) << QList<int>{QMessageBox::Retry}
            << int(QMessageBox::Retry) << QByteArray("Retry");
        QTest::newRow("last listed name wins")
            << compact({{"message", "m"}, {"icon", "critical"}, {"buttons", QJsonArray{"ok", "OK", "bogus"}}})
            << 13 << "Velnor Notice"
            << "m" << int(QMessageBox::Critical) << QList<int>{QMessageBox::Ok} << int(QMessageBox::Ok)
            << QByteArray("OK");
        QTest::newRow("plain text") << QByteArray("Maintenance at <b>noon</b>") << 14 << "Velnor Notice"
                                    << "Maintenance at <b>noon</b>" << int(QMessageBox::Information)
                                    << QList<int>{QMessageBox::Ok} << int(QMessageBox::Ok) << QByteArray("");
        QTest::newRow("markup stays text, no icon")
            << compact({{"message", "<img src=x><a href='file:///'>x</a>"}, {"icon", "none"}}) << 15
            << "Velnor Notice"
            << "<img src=x><a href='file:///'>x</a>" << int(QMessageBox::NoIcon)
            << QList<int>{QMessageBox::Ok} << int(QMessageBox::Ok) << QByteArray("");
        QTest::newRow("id 0") << compact({{"message", "fyi"}, {"buttons", "ok"}}) << 0 << "Velnor Notice"
                              << "fyi" << int(QMessageBox::Information) << QList<int>{QMessageBox::Ok}
                              << int(QMessageBox::Ok) << QByteArray();
    }

    // The box must be a visible top-level window with no parent, and it must show its text as
    // plain text, so markup in the message is never rendered.
    void notifyAnswersWithThePressedButton() {
        QFETCH(QByteArray, payload);
        QFETCH(int, id);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(int, icon);
        QFETCH(QList<int>, buttons);
        QFETCH(int, press);
        QFETCH(QByteArray, answer);
        Session s;
        QVERIFY(s.start({kNotify}));
        s.cc.sendMessage(quint16(id), kNotify, payload);
        QTRY_VERIFY(openBox(s));
        QMessageBox* box = openBox(s);
        QVERIFY(box->isVisible());
        QVERIFY(!box->parent());
        QCOMPARE(box->windowTitle(), title);
        QCOMPARE(box->text(), text);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(int(box->icon()), icon);
        QList<int> shown;
        // buttons() need not follow the order in which buttons were listed, so both sides are
        // sorted before comparing.
        for (QAbstractButton* b : box->buttons()) {
            shown << int(box->standardButton(b));
        }
        std::sort(shown.begin(), shown.end());
        std::sort(buttons.begin(), buttons.end());
        QCOMPARE(shown, buttons);

        box->button(QMessageBox::StandardButton(press))->click();
        // The box closes when clicked, and only then is the answer sent. A box that was asked for
        // with id 0 closes without sending any answer.
        QTRY_VERIFY(!openBox(s));
        if (id == 0) {
            QVERIFY(s.noAnswerBefore(40005));
            return;
        }
        const auto response = s.awaitAnswer(quint16(id));
        QVERIFY(response);
        QCOMPARE(response->messageId, quint8(CcMsg::Response));
        QCOMPARE(response->data, answer);
    }

    // A second notification waits, unanswered, while the first is on screen. Answering the first
    // shows the second, and each reply carries the button name as the server spelled it.
    void notificationsShowOneAtATime() {
        Session s;
        QVERIFY(s.start({kNotify}));
        s.cc.notify(21, {{"message", "first"}, {"buttons", "ok"}});
        s.cc.notify(22, {{"message", "second"}, {"buttons", QJsonArray{"yes", "no"}}});
        QTRY_VERIFY(openBox(s));
        QCOMPARE(openBox(s)->text(), QStringLiteral("first"));
        QVERIFY(s.noAnswerBefore(40006)); // the second waits; nothing is answered yet
        QCOMPARE(visibleBoxes(), 1);

        openBox(s)->button(QMessageBox::Ok)->click();
        const auto first = s.awaitAnswer(21);
        QVERIFY(first);
        QCOMPARE(first->data, QByteArray("ok"));
        QTRY_VERIFY(openBox(s) && openBox(s)->text() == QStringLiteral("second"));
        openBox(s)->button(QMessageBox::Yes)->click();
        const auto second = s.awaitAnswer(22);
        QVERIFY(second);
        QCOMPARE(second->data, QByteArray("yes"));
    }

    // The session's notifications wait in one line behind the open box, however often the server offers
    // the type again (each offer makes a new listener).
    void tooManyWaitingNotificationsAreRefused_data() {
        QTest::addColumn<bool>("offeredEachTime");
        QTest::newRow("offered once") << false;
        QTest::newRow("offered again before each") << true;
    }

    // MaxWaiting + 1 notifications fill the screen and the waiting line: one is shown and
    // MaxWaiting wait. With MaxWaiting = N, ids 100 to 100 + N are kept and id 200 is refused at
    // once with BusyStatus. When the type is re-offered before each notification, a new listener
    // is made each time, yet the same single line holds, so the limit and the single visible box
    // still apply.
    void tooManyWaitingNotificationsAreRefused() {
        QFETCH(bool, offeredEachTime);
        Session s;
        QVERIFY(s.start({kNotify}));
        const auto notify = [&](quint16 id, const QString& message) {
            if (offeredEachTime) {
                s.cc.sendSettings({kNotify});
            }
            s.cc.notify(id, {{"message", message}, {"buttons", "ok"}});
        };
        // One on screen, then the waiting line fills up.
        for (int i = 0; i <= VnCcNotify::MaxWaiting; ++i) {
            notify(quint16(100 + i), QString::number(i));
        }
        notify(200, QStringLiteral("one too many"));
        const auto refused = s.awaitAnswer(200);
        QVERIFY(refused);
        QCOMPARE(refused->messageId, quint8(CcMsg::Nack));
        QCOMPARE(refused->status, VnCcNotify::BusyStatus);
        QCOMPARE(visibleBoxes(), 1);
        QTRY_VERIFY(openBox(s));
        QCOMPARE(openBox(s)->text(), QStringLiteral("0"));

        // The next in line follows the answer.
        openBox(s)->button(QMessageBox::Ok)->click();
        const auto first = s.awaitAnswer(100);
        QVERIFY(first);
        QCOMPARE(first->data, QByteArray("ok"));
        QTRY_VERIFY(openBox(s) && openBox(s)->text() == QStringLiteral("1"));
        QCOMPARE(visibleBoxes(), 1);
    }

    // Texts longer than MaxTextLength are cut to that many UTF-16 units and the cut mark is added.
    // A text of exactly that length is left whole. Titles are cut the same way as messages.
    void longNotificationTextsAreCut_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const int max = VnCcNotify::MaxTextLength;
        const QString longText(1000 * 1000, QLatin1Char('m'));
        const QString longTitle(max + 1, QLatin1Char('t'));
        QTest::newRow("message") << compact({{"message", longText}, {"title", "Server"}}) << "Server"
                                 << longText.left(max) + VnCcNotify::CutMark;
        QTest::newRow("title") << compact({{"message", "short"}, {"title", longTitle}})
                               << longTitle.left(max) + VnCcNotify::CutMark << "short";
        QTest::newRow("plain text") << longText.toUtf8() << VnCcNotify::DefaultTitle
                                    << longText.left(max) + VnCcNotify::CutMark;
        QTest::newRow("exactly the bound") << compact({{"message", QString(max, QLatin1Char('e'))}})
                                           << VnCcNotify::DefaultTitle << QString(max, QLatin1Char('e'));
        // A character outside the BMP across the bound is not split.
        const QString pairs =
            QString(max - 1, QLatin1Char('p')) + QString::fromUtf8("\xf0\x9f\x98\x80") + "tail";
        QTest::newRow("surrogate pair at the bound")
            << compact({{"message", pairs}}) << VnCcNotify::DefaultTitle
            << QString(max - 1, QLatin1Char('p')) + VnCcNotify::CutMark;
    }

    // The payload with a million-character message takes longer to carry and parse, hence the
    // 10-second wait for the box.
    void longNotificationTextsAreCut() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Session s;
        QVERIFY(s.start({kNotify}));
        s.cc.sendMessage(51, kNotify, payload);
        QTRY_VERIFY_WITH_TIMEOUT(openBox(s), 10000);
        QCOMPARE(openBox(s)->windowTitle(), title);
        QCOMPARE(openBox(s)->text(), text);
        openBox(s)->button(QMessageBox::Ok)->click();
        const auto answer = s.awaitAnswer(51);
        QVERIFY(answer);
        QCOMPARE(answer->messageId, quint8(CcMsg::Response));
    }

    // The box belongs to the session: offered again, the type gets a new listener and the box stays to be
    // answered; a closed channel takes its box along unanswered.
    void anOpenBoxOutlivesItsListener_data() {
        QTest::addColumn<bool>("closeChannel"); // else the type is offered again

        QTest::newRow("type offered again") << false;
        QTest::newRow("channel closed") << true;
    }

    // With closeChannel set, closing the channel deletes the old listener, the box and the channel
    // object, and no answer is sent. Otherwise, re-offering the type deletes the old listener
    // while the box stays visible and becomes the new listener's current box. Clicking it still
    // answers the original id 31.
    void anOpenBoxOutlivesItsListener() {
        QFETCH(bool, closeChannel);
        Session s;
        QVERIFY(s.start({kNotify}));
        s.cc.notify(31, {{"message", "pending"}, {"buttons", "ok"}});
        QTRY_VERIFY(openBox(s));
        QPointer<QMessageBox> box = openBox(s);
        QPointer<VnCcNotify> old = s.listener<VnCcNotify>(kNotify);
        if (closeChannel) {
            s.sim.sendChannelClose(s.cc.number());
            QTRY_VERIFY(!old);
            QTRY_VERIFY(!box);
            QTRY_VERIFY(!s.channel);
            return;
        }
        QVERIFY(s.offer({kNotify}));
        QTRY_VERIFY(!old);
        QVERIFY(s.noAnswerBefore(40007));
        QVERIFY(box && box->isVisible());
        QCOMPARE(openBox(s), box.data());
        box->button(QMessageBox::Ok)->click();
        const auto answer = s.awaitAnswer(31);
        QVERIFY(answer);
        QCOMPARE(answer->messageId, quint8(CcMsg::Response));
        QCOMPARE(answer->data, QByteArray("ok"));
    }

    // Only http and https addresses are opened. The url key is read first, href is used when url
    // is empty, and a payload that is not JSON is taken as the address itself. A missing address
    // gives "required", one that will not parse gives "url_invalid", and any other scheme or a
    // bare path gives "url_refused".
    void urlsOpenOnlyForTheWeb_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("opened");    // empty: nothing may be opened
        QTest::addColumn<QString>("errorName"); // empty: a Response

        QTest::newRow("url") << compact({{"url", "https://example.org/a?b=1"}}) << 41
                             << "https://example.org/a?b=1"
                             << "";
        QTest::newRow("href when url is empty")
            << compact({{"url", ""}, {"href", "http://example.org/h"}}) << 42 << "http://example.org/h"
            << "";
        QTest::newRow("plain text address")
            << QByteArray("https://example.org/t") << 43 << "https://example.org/t"
            << "";
        QTest::newRow("missing") << compact({{"other", 1}}) << 44 << ""
                                 << "required";
        QTest::newRow("missing, id 0") << compact({}) << 0 << ""
                                       << "required";
        QTest::newRow("invalid") << compact({{"url", "http://[::1"}}) << 45 << ""
                                 << "url_invalid";
        QTest::newRow("file") << compact({{"url", "file:///etc/passwd"}}) << 46 << ""
                              << "url_refused";
        QTest::newRow("mailto") << compact({{"url", "mailto:a@example.org"}}) << 47 << ""
                                << "url_refused";
        QTest::newRow("custom handler") << compact({{"href", "ssh://example.org"}}) << 48 << ""
                                        << "url_refused";
        QTest::newRow("relative path") << QByteArray("/usr/bin/xterm") << 49 << ""
                                       << "url_refused";
    }

    // Handlers are registered for file, mailto and ssh too. If a refused address were opened
    // anyway, it would reach the catcher instead of disappearing, so the empty check means
    // something.
    void urlsOpenOnlyForTheWeb() {
        QFETCH(QByteArray, payload);
        QFETCH(int, id);
        QFETCH(QString, opened);
        QFETCH(QString, errorName);
        UrlCatcher catcher;
        const UrlHandlers handlers(&catcher, {"http", "https", "file", "mailto", "ssh"});
        Session s;
        QVERIFY(s.start({kUrl}));
        s.cc.sendMessage(quint16(id), kUrl, payload);
        if (id == 0) {
            QVERIFY(s.noAnswerBefore(40008));
            QVERIFY(catcher.urls.isEmpty());
            return;
        }
        const auto answer = s.awaitAnswer(quint16(id));
        QVERIFY(answer);
        if (errorName.isEmpty()) {
            QCOMPARE(answer->messageId, quint8(CcMsg::Response));
            QCOMPARE(answer->data, QByteArray("The URL was received and processed."));
            QCOMPARE(catcher.urls, QList<QUrl>{QUrl(opened)});
            return;
        }
        QCOMPARE(answer->messageId, quint8(CcMsg::Nack));
        QVERIFY(catcher.urls.isEmpty());
        // Error statuses are multi-line, indented JSON ending in a newline, unlike the one-line
        // status of the unserved-type refusal.
        QVERIFY2(answer->status.endsWith(QLatin1Char('\n')), qPrintable(answer->status));
        QVERIFY(answer->status.contains(QStringLiteral("\n        \"name\"")));
        const QJsonObject error =
            QJsonDocument::fromJson(answer->status.toUtf8()).object().value("error").toObject();
        QCOMPARE(error.value("name").toString(), errorName);
        if (errorName == QLatin1String("required")) {
            QCOMPARE(error.value("message").toString(), QStringLiteral("URL is required, but missing."));
        }
        QVERIFY(!error.value("message").toString().isEmpty());
    }

    // However many addresses the server sends, the browser is started once per interval; a few wait
    // their turn and the rest are refused with the listener's failure reply. The pace is the session's:
    // offering the type again (which makes a new listener) changes nothing.
    void urlsAreOpenedAtAPace_data() {
        QTest::addColumn<bool>("offeredEachTime");
        QTest::newRow("offered once") << false;
        QTest::newRow("offered again before each") << true;
    }

    // One address opens at once, MaxQueued wait their turn, and the three beyond are refused with
    // url_failed. The refusals are awaited first because they come back immediately, while each
    // accepted address is answered only when it opens. The accepted ones therefore get an extra
    // LaunchIntervalMs for each.
    void urlsAreOpenedAtAPace() {
        QFETCH(bool, offeredEachTime);
        TimedUrlCatcher catcher;
        const UrlHandlers handlers(&catcher, {"http", "https"});
        Session s;
        QVERIFY(s.start({kUrl}));
        const int accepted = 1 + VnCcUrl::MaxQueued;
        const int sent = accepted + 3;
        for (int i = 0; i < sent; ++i) {
            if (offeredEachTime) {
                s.cc.sendSettings({kUrl});
            }
            s.cc.sendMessage(quint16(60 + i), kUrl,
                             compact({{"url", QStringLiteral("https://example.org/%1").arg(i)}}));
        }
        for (int i = accepted; i < sent; ++i) {
            const auto refused = s.awaitAnswer(quint16(60 + i));
            QVERIFY(refused);
            QVERIFY2(refused->messageId == quint8(CcMsg::Nack),
                     qPrintable(QStringLiteral("%1 addresses opened at once").arg(catcher.urls.size())));
            const QJsonObject error =
                QJsonDocument::fromJson(refused->status.toUtf8()).object().value("error").toObject();
            QCOMPARE(error.value("name").toString(), QStringLiteral("url_failed"));
            QVERIFY(!error.value("message").toString().isEmpty());
        }
        for (int i = 0; i < accepted; ++i) {
            const auto opened = s.awaitAnswer(quint16(60 + i), 5000 + VnCcUrl::LaunchIntervalMs * accepted);
            QVERIFY(opened);
            QCOMPARE(opened->messageId, quint8(CcMsg::Response));
        }
        QCOMPARE(catcher.urls.size(), accepted);
        for (int i = 0; i < accepted; ++i) {
            QCOMPARE(catcher.urls.at(i), QUrl(QStringLiteral("https://example.org/%1").arg(i)));
        }
        // Timers may fire a little early; never a whole interval.
        for (int i = 1; i < accepted; ++i) {
            // Neighbouring launches must be at least nine tenths of an interval apart. If the
            // interval were 1000 ms, a gap of 900 ms would pass and one of 899 ms would fail.
            QVERIFY2(catcher.at.at(i) - catcher.at.at(i - 1) >= VnCcUrl::LaunchIntervalMs * 9 / 10,
                     qPrintable(QString::number(catcher.at.at(i) - catcher.at.at(i - 1))));
        }
        // Once the line is empty and the interval over, the next address opens at once.
        QTest::qWait(VnCcUrl::LaunchIntervalMs);
        s.cc.sendMessage(70, kUrl, compact({{"url", "https://example.org/later"}}));
        const auto later = s.awaitAnswer(70);
        QVERIFY(later);
        QCOMPARE(later->messageId, quint8(CcMsg::Response));
    }

    // Requests of a type the viewer does not serve are refused on the network thread: every answer comes
    // while the GUI thread is busy elsewhere, and none waits for it.
    void unservedTypesAreRefusedWhileTheGuiThreadIsBusy() {
        PrivateSettings settings;
        SimProgram sim({"--flood", "unknown-type", "--flood-ms", "300", "--after-flood", "hold"});
        QVERIFY(!sim.url().isEmpty());
        const std::unique_ptr<RdpMaster> master = startMaster(sim.url());
        QVERIFY(!sim.awaitLine(QStringLiteral("ready"), 30000).isEmpty());
        QSignalSpy finished(master.get(), &RdpMaster::finished);

        // From here until every request is answered this thread does not return to its event loop.
        sim.command("flood");
        const QString flooded = sim.awaitLineHoldingEvents(QStringLiteral("flooded"), 30000);
        QVERIFY(!flooded.isEmpty());
        const QString answered = sim.awaitLineHoldingEvents(QStringLiteral("answered"), 30000);
        QVERIFY2(!answered.isEmpty(), "the requests wait for the GUI thread");
        QCOMPARE(answered.section(' ', 1), flooded.section(' ', 1));

        sim.command("end");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        // The session must end because the simulator ended it, not because of the flood.
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("Session ended"));
    }

    // A server floods addresses (with "vn-url" offered again before each, or once) while the GUI thread is
    // busy: the addresses that would be refused anyway (more than one to open and VnCcUrl::MaxQueued
    // waiting) are refused on the network thread, and the offers that come again wait as one. What waits
    // for the GUI thread stays a handful of steps however long the flood, and the session ends as the
    // server ends it, not with the hand-off's overflow.
    void urlFloodWaitsAsItsAddresses_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("urls") << QStringLiteral("urls");
        QTest::newRow("urls offered again before each") << QStringLiteral("urls-offered");
    }

    // waitingBefore is a baseline, so only the steps the flood adds are counted. The loop asks the
    // simulator for its answer count until all addresses beyond the kept ones are answered or 30
    // seconds pass. The highest number of steps ever waiting for the GUI thread must then stay
    // within kept + 2.
    void urlFloodWaitsAsItsAddresses() {
        QFETCH(QString, kind);
        UrlCatcher catcher;
        const UrlHandlers handlers(&catcher, {"http", "https"});
        PrivateSettings settings;
        SimProgram sim({"--flood", kind, "--flood-ms", "300", "--after-flood", "hold"});
        QVERIFY(!sim.url().isEmpty());
        const std::unique_ptr<RdpMaster> master = startMaster(sim.url());
        QVERIFY(!sim.awaitLine(QStringLiteral("ready"), 30000).isEmpty());
        QSignalSpy finished(master.get(), &RdpMaster::finished);
        const int waitingBefore = master->handoff()->waitingSteps();

        // From here until every address beyond those the session keeps is answered, this thread does not
        // return to its event loop.
        sim.command("flood");
        const QString flooded = sim.awaitLineHoldingEvents(QStringLiteral("flooded"), 30000);
        QVERIFY(!flooded.isEmpty());
        const int requests = flooded.section(' ', 1).toInt(); // an address each, after its offer or not
        // The flood must be more than twice what the session keeps, so that most addresses are
        // refused and the bound on waiting steps is really tested.
        QVERIFY(requests > 2 * (1 + VnCcUrl::MaxQueued));
        const int kept = 1 + VnCcUrl::MaxQueued;
        int answers = 0;
        QDeadlineTimer deadline(30000);
        while (answers < requests - kept && !deadline.hasExpired()) {
            sim.command("answers");
            answers = sim.awaitLineHoldingEvents(QStringLiteral("answers"), 10000).section(' ', 1).toInt();
        }
        const int waiting = master->handoff()->mostWaitingSteps() - waitingBefore;
        QVERIFY2(answers == requests - kept,
                 qPrintable(QStringLiteral("%1 of %2 addresses answered while the GUI thread was busy; %3 steps "
                                           "waited for it")
                                .arg(answers)
                                .arg(requests)
                                .arg(waiting)));
        QVERIFY2(waiting <= kept + 2, qPrintable(QStringLiteral("%1 steps waited").arg(waiting)));

        // The addresses the session kept are opened at its pace; the rest were refused.
        const QString answered = sim.awaitLine(QStringLiteral("answered"), 10000 + VnCcUrl::LaunchIntervalMs * kept);
        QCOMPARE(answered.section(' ', 1).toInt(), requests);
        QCOMPARE(catcher.urls.size(), kept);
        sim.command("end");
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 10000);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("Session ended"));
    }

    // Participant lists that come faster than the GUI thread takes them: the session takes the newest
    // and tells the windows once, not once per list, and holds no backlog of lists meanwhile.
    void participantListsFollowTheNewest() {
        PrivateSettings settings;
        SimProgram sim({"--flood", "participants", "--flood-ms", "500", "--after-flood", "hold"});
        QVERIFY(!sim.url().isEmpty());
        const std::unique_ptr<RdpMaster> master = startMaster(sim.url());
        QVERIFY(!sim.awaitLine(QStringLiteral("ready"), 30000).isEmpty());
        QSignalSpy clients(master.get(), &RdpMaster::clientsChanged);

        sim.command("flood");
        const QString flooded = sim.awaitLineHoldingEvents(QStringLiteral("flooded"), 30000);
        QVERIFY(!flooded.isEmpty());
        const int lists = flooded.section(' ', 1).toInt();
        QVERIFY(lists >= 20);
        // The simulator sends 16 different lists in turn; the last one names its number.
        const QString newest = QStringLiteral("Person 0 of list %1").arg((lists - 1) % 16);
        const auto firstName = [&] {
            return master->clients().isEmpty() ? QString() : master->clients().first().name;
        };
        QTRY_COMPARE_WITH_TIMEOUT(firstName(), newest, 20000);
        QCOMPARE(master->clients().size(), ClientCommPeer::ParticipantsPerList);
        QVERIFY2(clients.count() * 10 <= lists,
                 qPrintable(QStringLiteral("told %1 times for %2 lists").arg(clients.count()).arg(lists)));
        // The last signal must carry the list the controller now holds.
        QCOMPARE(clients.constLast().at(0).value<QList<RdpClient>>(), master->clients());
        sim.command("end");
    }

    // Request ids start at 1. A request sent with no callback gets id 0, so no answer is expected
    // for it. An answer whose callback was deleted is dropped. Once an id has been answered, it is
    // released, so a second Response for it is dropped as well.
    void answersReachLiveCallbacksOnly() {
        Session s;
        QVERIFY(s.start());
        auto gone = std::make_unique<VnClientCommCallback>();
        VnClientCommCallback live;
        QSignalSpy responses(&live, &VnClientCommCallback::gotResponse);
        QSignalSpy nacks(&live, &VnClientCommCallback::gotNack);
        QVERIFY(s.channel->sendRequest("svc", "one", gone.get()));
        QVERIFY(s.channel->sendRequest("svc", "two", &live));
        QVERIFY(s.channel->sendRequest("svc", "three", nullptr));
        const auto one = s.awaitRequestData("one");
        const auto two = s.awaitRequestData("two");
        const auto three = s.awaitRequestData("three");
        QVERIFY(one && two && three);
        QCOMPARE(one->requestId, quint16(1));
        QCOMPARE(two->requestId, quint16(2));
        QCOMPARE(three->requestId, quint16(0));

        gone.reset();
        s.cc.sendResponse(1, "for the deleted one");
        s.cc.sendResponse(2, "yours");
        QTRY_COMPARE(responses.count(), 1);
        QCOMPARE(responses.at(0).at(0).value<ushort>(), ushort(2));
        QCOMPARE(responses.at(0).at(1).toByteArray(), QByteArray("yours"));

        // The id was taken by the answer: a second one is dropped.
        s.cc.sendResponse(2, "again");
        QVERIFY(s.channel->sendRequest("svc", "four", &live));
        const auto four = s.awaitRequestData("four");
        QVERIFY(four);
        // The counter moves on to 3 even though id 1's callback is gone, so a freed id is not
        // taken straight away.
        QCOMPARE(four->requestId, quint16(3));
        s.cc.sendNack(3, QStringLiteral("n\u00e4h"));
        QTRY_COMPARE(nacks.count(), 1);
        QCOMPARE(nacks.at(0).at(0).value<ushort>(), ushort(3));
        // A non-ASCII status reaches gotNack unchanged.
        QCOMPARE(nacks.at(0).at(1).toString(), QStringLiteral("n\u00e4h"));
        QCOMPARE(responses.count(), 1);
    }

    // 65,535 live callbacks take every id from 1 to 65535, each one in turn; id 0 is never handed
    // to a callback.
    void requestIdsRunOutWithoutLooping() {
        SinkChannel channel;
        std::vector<std::unique_ptr<VnClientCommCallback>> callbacks;
        callbacks.reserve(65535);
        for (int i = 1; i <= 65535; ++i) {
            callbacks.push_back(std::make_unique<VnClientCommCallback>());
            QVERIFY(channel.sendRequest("svc", {}, callbacks.back().get()));
            if (channel.lastRequestId() != quint16(i)) {
                QFAIL(qPrintable(QStringLiteral("request %1 got id %2").arg(i).arg(channel.lastRequestId())));
            }
        }
        const size_t sent = channel.frames.size();

        VnClientCommCallback refused;
        QSignalSpy nack(&refused, &VnClientCommCallback::gotNack);
        // With every id taken, sendRequest returns false and sends no frame. The callback still
        // learns of it through gotNack, with id 0 and NoRequestIdStatus, and that signal may come
        // later, hence the QTRY.
        QVERIFY(!channel.sendRequest("svc", {}, &refused));
        QCOMPARE(channel.frames.size(), sent);
        QTRY_COMPARE(nack.count(), 1);
        QCOMPARE(nack.at(0).at(0).value<ushort>(), ushort(0));
        QCOMPARE(nack.at(0).at(1).toString(), VnClientCommChannel::NoRequestIdStatus);

        // After 65535 the count wraps past 0 to the first id whose callback is gone.
        callbacks[4].reset(); // id 5
        QVERIFY(channel.sendRequest("svc", {}, &refused));
        QCOMPARE(channel.lastRequestId(), quint16(5));
        QVERIFY(channel.errors.empty());
    }
};

// QTEST_MAIN creates the application object that QMessageBox and QDesktopServices need. The moc
// include is needed because Q_OBJECT classes are declared in this .cpp file.
QTEST_MAIN(TestClientComm)
#include "tst_clientcomm.moc"
