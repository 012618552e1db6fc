// The clipboard channel's decoder and encoders, checked against the simulator's own reader, and the
// channel on a platform without a primary selection (the offscreen platform's clipboard).
#include "ClipboardSession.h"

#include "../controller/ControllerFixture.h"
#include "../controller/SimProgram.h"
#include "viewer/engine/ClipboardClientChannel.h"
#include "viewer/engine/VnSendBudget.h"
#include "viewer/protocol/Wire.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>

using namespace ClipboardTest;
using namespace Protocol::Clipboard;
using DisplaySim::ClipboardMessage;
namespace Msg = DisplaySim::ClipboardMsg;

namespace {

// Takes an explicit size so that embedded NUL bytes stay in the array instead of ending it.
QByteArray bytes(const char* data, int size) {
    return QByteArray(data, size);
}

// Copies the blob's bytes one for one into a QByteArray so they can be hex-encoded and compared
// with Qt types.
QByteArray toBytes(const Protocol::Blob& blob) {
    return QByteArray(reinterpret_cast<const char*>(blob.data()), int(blob.size()));
}

// Hex-encodes each blob and joins them with commas; for blobs {1}, {2,7} and {} this gives
// "01,0207,", and a single empty blob gives the same empty text as no blobs at all.
QString join(const std::list<Protocol::Blob>& blobs) {
    QStringList parts;
    for (const Protocol::Blob& b : blobs) {
        parts << QString::fromLatin1(toBytes(b).toHex());
    }
    return parts.join(QLatin1Char(','));
}

// Records what the decoder hands to the handlers, and what the encoders send and report.
class RecordingChannel : public ClipboardClientChannel {
public:
    explicit RecordingChannel(Protocol::Byte number)
        : ClipboardClientChannel("clipboard", number) {}

    // Keeps the outgoing frame instead of writing it anywhere; decode() relies on this to check
    // that a bad frame produces no reply.
    void send(std::vector<std::uint8_t> frame) override { frames.push_back(std::move(frame)); }
    // The level is written before the message, so the expected texts read "error 4: ..." for the
    // failures this test provokes.
    void error(std::string message, unsigned char level) override {
        calls << QStringLiteral("error %1: %2").arg(level).arg(QString::fromStdString(message));
    }

    void onCapabilities(std::list<Protocol::Blob> capabilities) override {
        calls << QStringLiteral("capabilities [%1]").arg(join(capabilities));
    }
    void onSettings(std::list<Protocol::Blob> settings) override {
        calls << QStringLiteral("settings [%1]").arg(join(settings));
    }
    // The clipboard id is printed as a plain number, so an id with no named value still shows up
    // in the recorded line.
    void onFormats(ClipboardIds id, std::list<Protocol::String> formats) override {
        QStringList names;
        for (const Protocol::String& f : formats) {
            names << QString::fromStdString(f);
        }
        calls << QStringLiteral("formats %1 [%2]").arg(int(id)).arg(names.join(QLatin1Char(',')));
    }
    void onDataRequest(ClipboardIds id, Protocol::String format) override {
        calls << QStringLiteral("request %1 %2").arg(int(id)).arg(QString::fromStdString(format));
    }
    // Fields are recorded in the order status, clipboard id, format, hex data, which is the order
    // the decode_data expectations use.
    void onDataResponse(RequestStatus status, ClipboardIds id, Protocol::String format,
                        Protocol::Blob data) override {
        calls << QStringLiteral("response %1 %2 %3 %4")
                     .arg(int(status))
                     .arg(int(id))
                     .arg(QString::fromStdString(format))
                     .arg(QString::fromLatin1(toBytes(data).toHex()));
    }

    // One entry per handler or error call, in the order the channel made them.
    QStringList calls;
    // Whole frames as passed to send, each beginning with the channel number.
    std::vector<std::vector<std::uint8_t>> frames;
};

std::vector<std::uint8_t> toVector(const QByteArray& b) {
    return std::vector<std::uint8_t>(b.begin(), b.end());
}

} // namespace

class TestVnClipboardChannel : public QObject {
    Q_OBJECT

private slots:
    // watchThreadWarnings starts the collection that cleanup() checks after each test function.
    void initTestCase() {
        QCoreApplication::setOrganizationName(QStringLiteral("VelnorTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_vnclipboardchannel"));
        QVERIFY(settings.isValid());
        watchThreadWarnings();
    }

    // Qt Test calls this after every test function, so any warning gathered by
    // watchThreadWarnings() during that function fails it.
    void cleanup() { QCOMPARE(threadWarnings(), QStringList()); }

    // Each row holds a frame without its leading channel byte and the single line the decoder must
    // record for it.
    void decode_data() {
        QTest::addColumn<QByteArray>("frame"); // after the channel byte
        QTest::addColumn<QString>("call");

        // The leading byte 0x0a is the length of the name, 10 for "text/plain", just as 0x09 below
        // is 9 for "image/png".
        const QByteArray text = "\x0atext/plain";
        QTest::newRow("capabilities") << QByteArray::fromHex("010201010102") << "capabilities [01,02]";
        QTest::newRow("capabilities, empty blob") << QByteArray::fromHex("010100") << "capabilities []";
        QTest::newRow("settings, none") << QByteArray::fromHex("0200") << "settings []";
        QTest::newRow("formats") << QByteArray::fromHex("030102") + text + "\x09image/png"
                                 << "formats 1 [text/plain,image/png]";
        QTest::newRow("formats, none") << QByteArray::fromHex("030000") << "formats 0 []";
        // Clipboard id 7 is decoded and passed on as is rather than refused.
        QTest::newRow("data request, unknown clipboard id kept")
            << QByteArray::fromHex("0407") + text << "request 7 text/plain";
        // The literal is split after "\x03" because a hex escape runs on through hex digits, so
        // "\x03ab" would become a single byte; bytes() keeps the trailing NUL.
        QTest::newRow("data response") << QByteArray::fromHex("050200") + text +
                                              bytes("\x03"
                                                    "ab\0",
                                                    4)
                                       << "response 2 0 text/plain 616200";
        // Trailing bytes after the last field are not an error, and the decoded format here is
        // empty.
        QTest::newRow("bytes after the last field ignored")
            << QByteArray::fromHex("040000ffff") << "request 0 ";

        // Every decoding failure below is reported at level 4.
        const QString level = QStringLiteral("error 4: ");
        QTest::newRow("empty frame") << QByteArray() << level + "Failed to read message id";
        QTest::newRow("id 0") << QByteArray::fromHex("00") << level + "Invalid message id";
        QTest::newRow("id 6") << QByteArray::fromHex("06") << level + "Invalid message id";
        QTest::newRow("capabilities without count")
            << QByteArray::fromHex("01") << level + "failed to read the capabilities message";
        QTest::newRow("capabilities count beyond the blobs")
            << QByteArray::fromHex("01020101") << level + "failed to read the capabilities message";
        QTest::newRow("capabilities count beyond the frame")
            << QByteArray::fromHex("01ffffff7f") << level + "failed to read the capabilities message";
        // The zero padding gives one byte per entry, so the frame is long enough and only the
        // entry cap can reject the count.
        QTest::newRow("capabilities count over the entry cap")
            << QByteArray::fromHex("01") + toBytes(Protocol::encodeLeb128(MaxListEntries + 1)) +
                   QByteArray(int(MaxListEntries) + 1, '\0')
            << level + "failed to read the capabilities message";
        QTest::newRow("settings cut short")
            << QByteArray::fromHex("020102") << level + "failed to read the settings message";
        QTest::newRow("formats without clipboard id")
            << QByteArray::fromHex("03") << level + "failed to read the formats message";
        QTest::newRow("formats count beyond the names")
            << QByteArray::fromHex("030002") + text << level + "failed to read the formats message";
        QTest::newRow("data request without format")
            << QByteArray::fromHex("0400") << level + "failed to read the data request message";
        QTest::newRow("data response without data")
            << QByteArray::fromHex("050100") + text << level + "failed to read the data response message";
        // Split for the same reason as the data response row: the length 5 is read as its own byte
        // and only "ab" follows, two bytes where five are promised.
        QTest::newRow("data response, data longer than the frame")
            << QByteArray::fromHex("050100") + text +
                   "\x05"
                   "ab"
            << level + "failed to read the data response message";
    }

    // The channel is numbered 5, but the frames carry no channel byte; exactly one recorded line
    // and no sent frame are expected even when decoding fails.
    void decode() {
        QFETCH(QByteArray, frame);
        QFETCH(QString, call);
        RecordingChannel channel(5);
        channel.receive(toVector(frame));
        QCOMPARE(channel.calls, QStringList{call});
        QVERIFY(channel.frames.empty());
    }

    // Every encoder's frame reads back through the simulator's independent decoder.
    void encodersAgreeWithTheSimulator() {
        // Each message below carries channel 9, matching this channel, so every send must succeed.
        RecordingChannel channel(9);
        CapabilitiesMessage capabilities;
        capabilities.channel = 9;
        // The empty third blob checks that a zero-length entry survives encoding.
        capabilities.capabilities = {{1}, {2, 7}, {}};
        SettingsMessage settingsMessage;
        settingsMessage.channel = 9;
        FormatsMessage formats;
        formats.channel = 9;
        formats.clipboardId = Selection;
        // An empty format name must also come through as an empty entry.
        formats.formats = {"text/plain", ""};
        DataRequestMessage request;
        request.channel = 9;
        request.clipboardId = Clipboard;
        request.format = "text/plain";
        DataResponseMessage response;
        response.channel = 9;
        response.status = Available;
        response.clipboardId = Selection;
        response.format = "text/plain";
        // The NUL in the middle checks that data is sent by its length, not cut at the first zero
        // byte.
        response.data = {'h', 0, 'i'};
        QVERIFY(channel.sendMessage(capabilities));
        QVERIFY(channel.sendMessage(settingsMessage));
        QVERIFY(channel.sendMessage(formats));
        QVERIFY(channel.sendMessage(request));
        QVERIFY(channel.sendMessage(response));
        // A successful send reports no error.
        QCOMPARE(channel.calls, QStringList());
        QCOMPARE(channel.frames.size(), std::size_t(5));

        QList<ClipboardMessage> decoded;
        for (const auto& frame : channel.frames) {
            QCOMPARE(frame.front(), std::uint8_t(9));
            // The simulator's decoder takes the whole frame, channel byte included.
            const auto m = DisplaySim::decodeClipboardFrame(toBytes(frame));
            // On failure the frame is printed as spaced hex for inspection.
            QVERIFY2(m, qPrintable(toBytes(frame).toHex(' ')));
            decoded << *m;
        }
        QCOMPARE(decoded[0].id, quint8(Msg::Capabilities));
        QCOMPARE(decoded[0].blobs, (QList<QByteArray>{bytes("\x01", 1), bytes("\x02\x07", 2), QByteArray()}));
        QCOMPARE(decoded[1].id, quint8(Msg::Settings));
        QCOMPARE(decoded[1].blobs, QList<QByteArray>());
        QCOMPARE(decoded[2].id, quint8(Msg::Formats));
        QCOMPARE(decoded[2].clipboardId, quint8(1));
        QCOMPARE(decoded[2].formats, (QList<QByteArray>{TextPlain, QByteArray()}));
        QCOMPARE(decoded[3].id, quint8(Msg::DataRequest));
        QCOMPARE(decoded[3].clipboardId, quint8(0));
        QCOMPARE(decoded[3].format, TextPlain);
        QCOMPARE(decoded[4].id, quint8(Msg::DataResponse));
        // Available reads back as 1, and Selection as clipboard id 1 (Clipboard as 0 above).
        QCOMPARE(decoded[4].status, quint8(1));
        QCOMPARE(decoded[4].clipboardId, quint8(1));
        QCOMPARE(decoded[4].format, TextPlain);
        QCOMPARE(decoded[4].data, bytes("h\0i", 3));
    }

    // Each message names channel 8 while the channel is 9: each send must return false, send
    // nothing and record the same error once.
    void encodersRefuseAnotherChannelNumber() {
        RecordingChannel channel(9);
        CapabilitiesMessage capabilities;
        SettingsMessage settingsMessage;
        FormatsMessage formats;
        DataRequestMessage request;
        DataResponseMessage response;
        capabilities.channel = settingsMessage.channel = formats.channel = request.channel =
            response.channel = 8;
        QVERIFY(!channel.sendMessage(capabilities));
        QVERIFY(!channel.sendMessage(settingsMessage));
        QVERIFY(!channel.sendMessage(formats));
        QVERIFY(!channel.sendMessage(request));
        QVERIFY(!channel.sendMessage(response));
        QVERIFY(channel.frames.empty());
        const QString refused =
            QStringLiteral("error 4: Message channel number does not match assigned channel number");
        QCOMPARE(channel.calls, (QStringList{refused, refused, refused, refused, refused}));
    }

    // Data that no length field can carry is answered "not available" rather than with a broken frame.
    void dataTooLongForTheWire() {
        // The data length fits one length field, but the complete frame does not, so fitsOnWire()
        // is false; sendMessage still returns true and sends a substitute frame.
        RecordingChannel channel(3);
        DataResponseMessage response;
        response.channel = 3;
        response.status = Available;
        response.clipboardId = Clipboard;
        response.format = "text/plain";
        response.data.assign(Protocol::MaxLeb128 - 8, 'x'); // fits one length field, not the whole frame
        QVERIFY(!response.fitsOnWire());
        QVERIFY(channel.sendMessage(response));
        // The large buffer is released before the sent frame is inspected, since the frame checked
        // below carries no data.
        response.data.clear();
        response.data.shrink_to_fit();
        QCOMPARE(channel.frames.size(), std::size_t(1));
        const auto m = DisplaySim::decodeClipboardFrame(toBytes(channel.frames.front()));
        QVERIFY(m);
        // The substitute is a status 0 response for clipboard 0 with the same format and empty
        // data.
        QCOMPARE(m->status, quint8(0));
        QCOMPARE(m->clipboardId, quint8(0));
        QCOMPARE(m->format, TextPlain);
        QCOMPARE(m->data, QByteArray());
    }

    // The frame the controller sends as soon as the channel opens.
    void clientCapabilitiesOnTheWire() {
        // Only one message is expected to reach the simulator, and its body is the same frame that
        // decode_data's first row decodes as capabilities [01,02].
        Session s;
        QVERIFY(s.start({}, false));
        const QList<ClipboardMessage> sent = s.clipboard.received();
        QCOMPARE(sent.size(), 1);
        const char n = char(s.clipboard.number());
        QCOMPARE(sent.first().bytes, QByteArray(1, n) + QByteArray::fromHex("010201010102"));
    }

    void withoutSelection_data() {
        QTest::addColumn<bool>("handlePrimarySelection");
        QTest::newRow("primary selection handled") << true;
        QTest::newRow("primary selection left alone") << false;
    }

    // Without a platform selection the clipboard stands in for it: every copy is announced as both, the
    // server's selection lands in the clipboard only when the option is on.
    void withoutSelection() {
        QFETCH(bool, handlePrimarySelection);
        // The test needs a platform without a selection, such as the offscreen platform; elsewhere
        // it fails here.
        QClipboard* clipboard = QGuiApplication::clipboard();
        QVERIFY(!clipboard->supportsSelection());

        Session s;
        QVERIFY(s.start({Msg::serverToClient(), Msg::clientToServer()}));
        s.master->setHandlePrimarySelection(handlePrimarySelection);
        // A local copy must be announced twice, once for clipboard id 0 and once for id 1.
        clipboard->setText(QStringLiteral("local"));
        QVERIFY(s.settle());
        const QList<ClipboardMessage> announced = s.take();
        QCOMPARE(announced.size(), 2);
        QVERIFY(isAnnouncement(announced[0], 0));
        QVERIFY(isAnnouncement(announced[1], 1));

        // The server asks for the selection (id 1); the answer is status 1 with the clipboard's
        // text, since the clipboard stands in for it.
        s.clipboard.sendDataRequest(1, TextPlain);
        const auto response = s.clipboard.awaitMessage(Msg::DataResponse, Timeout);
        QVERIFY(response);
        QCOMPARE(response->status, quint8(1));
        QCOMPARE(response->data, QByteArray("local"));
        // Discards whatever else arrived, so the next take() counts only what the formats below
        // cause.
        s.take();

        // The server offers selection formats; the client asks for the data only when the option
        // is on.
        s.clipboard.sendFormats(1, {TextPlain});
        QVERIFY(s.settle());
        const QList<ClipboardMessage> requests = s.take();
        QCOMPARE(requests.size(), handlePrimarySelection ? 1 : 0);
        // The response is sent either way, and only with the option on does it replace "local" in
        // the clipboard.
        s.clipboard.sendDataResponse(1, 1, TextPlain, "selection\n");
        QVERIFY(s.settle());
        QCOMPARE(clipboard->text(),
                 handlePrimarySelection ? QStringLiteral("selection\n") : QStringLiteral("local"));
        s.master->setHandlePrimarySelection(true);
    }

    // Texts for one clipboard: the newest that would be written wins; one that would not (unavailable,
    // or another format) does not take the place of the text before it.
    void newestTextWins_data() {
        // Each entry is split on spaces into exactly three parts, so neither the format nor the
        // data may contain a space.
        QTest::addColumn<QList<QByteArray>>("texts"); // "status format data", in order
        QTest::addColumn<QString>("written");
        QTest::newRow("texts in a row") << QList<QByteArray>{"1 text/plain one", "1 text/plain two",
                                                             "1 text/plain three"}
                                        << "three";
        QTest::newRow("then unavailable")
            << QList<QByteArray>{"1 text/plain one", "0 text/plain two"} << "one";
        QTest::newRow("then another format")
            << QList<QByteArray>{"1 text/plain one", "1 text/html <b>two</b>"} << "one";
    }

    void newestTextWins() {
        QFETCH(QList<QByteArray>, texts);
        QFETCH(QString, written);
        QClipboard* clipboard = QGuiApplication::clipboard();
        // Every row has at least one available text/plain entry first, so "before" is always
        // replaced.
        clipboard->setText(QStringLiteral("before"));
        Session s;
        QVERIFY(s.start({Msg::serverToClient(), Msg::clientToServer()}));
        for (const QByteArray& text : texts) {
            const QList<QByteArray> parts = text.split(' ');
            // All texts go to clipboard id 0, the same clipboard, so they compete.
            s.clipboard.sendDataResponse(quint8(parts[0].toInt()), 0, parts[1], parts[2]);
        }
        QVERIFY(s.settle());
        QCOMPARE(clipboard->text(), written);
    }

    // A server that asks for a large clipboard again and again while it reads nothing: the client builds
    // no more answers than fit in what may wait for the server, answers the rest without data, and every
    // text the server gets once it reads again is whole.
    void answersBoundedByWhatTheServerTakes() {
        QClipboard* clipboard = QGuiApplication::clipboard();
        // 4 << 20 is 4 MiB of text for each answer.
        const QByteArray text = DisplaySim::SimClipboard::plantedText(4 << 20);
        clipboard->setText(QString::fromUtf8(text));
        Session s;
        QVERIFY(s.start({Msg::serverToClient(), Msg::clientToServer()}));
        const std::shared_ptr<VnSendBudget> budget = s.channel()->sendBudget();
        QVERIFY(budget);
        // With pace 0 the server is meant to read nothing, so answers can only pile up in what is
        // owed to it.
        s.sim.setReadPace(0);
        // 40 answers of 4 MiB each would be 160 MiB.
        constexpr int requests = 40; // 160 MiB of answers
        for (int i = 0; i < requests; ++i)
            s.clipboard.sendDataRequest(0, TextPlain);
        // The integer division counts how many whole answers fit under MaxOwedBytes; every request
        // beyond that count must be refused, so the wait ends once at least that many refusals are
        // counted.
        QTRY_VERIFY_WITH_TIMEOUT(budget->refusals() >= quint64(requests - VnSendBudget::MaxOwedBytes / text.size()),
                                 Timeout);
        // Reading resumes so that everything owed is delivered before settle() returns.
        s.sim.setReadPace(DisplaySim::Server::Unpaced);
        QVERIFY(s.settle());
        int whole = 0;
        int empty = 0;
        // Only data responses are counted; other messages are skipped.
        for (const ClipboardMessage& m : s.take()) {
            if (m.id != Msg::DataResponse)
                continue;
            if (m.data.isEmpty()) {
                ++empty;
            } else {
                // Sizes are compared first so that a short answer reports its length instead of a
                // full comparison failing silently on content.
                QCOMPARE(m.data.size(), text.size());
                QVERIFY(m.data == text);
                ++whole;
            }
        }
        // Every request is answered exactly once, whole or empty.
        QCOMPARE(whole + empty, requests);
        // At least one answer carries data, and the whole answers together never exceed the
        // budget's cap.
        QVERIFY2(whole >= 1 && qint64(whole) * text.size() <= VnSendBudget::MaxOwedBytes,
                 qPrintable(QStringLiteral("%1 whole answers").arg(whole)));
        // The cap also held at its highest point, not just at the end.
        QVERIFY(budget->peakOwed() <= VnSendBudget::MaxOwedBytes);
    }

    // Format lists that come faster than the GUI thread takes them: the client asks for the data of the
    // newest list, not once for every list that offered text.
    void formatListsFollowTheNewest() {
        // The simulator floods format lists for 500 ms and then holds until told to end.
        SimProgram sim({"--flood", "clipboard-formats", "--flood-ms", "500", "--after-flood", "hold"});
        QVERIFY(!sim.url().isEmpty());
        const std::unique_ptr<RdpMaster> master = ControllerTest::startMaster(sim.url());
        QVERIFY(!sim.awaitLine(QStringLiteral("ready"), 30000).isEmpty());

        // This thread does not return to its event loop until the flood is over.
        sim.command("flood");
        // Events stay held while waiting, so the lists arrive faster than the GUI thread can take
        // them.
        const QString flooded = sim.awaitLineHoldingEvents(QStringLiteral("flooded"), 30000);
        QVERIFY(!flooded.isEmpty());
        // The count of lists sent is the second space-separated field of the "flooded" line.
        const int lists = flooded.section(' ', 1).toInt();
        QVERIFY(lists >= 20);
        // The last list offers text.
        QVERIFY2(!sim.awaitLine(QStringLiteral("requested"), 20000).isEmpty(), "the client asks for the text");
        sim.command("end");
        const QString replies = sim.awaitLine(QStringLiteral("replies"), 20000);
        QVERIFY(!replies.isEmpty());
        // The number of data requests the simulator saw is the second field of the "replies" line.
        const int requests = replies.section(' ', 1).toInt();
        // At most one request per ten lists is allowed; with 20 lists that is 2 requests.
        QVERIFY2(requests * 10 <= lists,
                 qPrintable(QStringLiteral("%1 data requests for %2 format lists").arg(requests).arg(lists)));
    }

private:
    ControllerTest::PrivateSettings settings;
};

// A QApplication is created because the tests use QGuiApplication::clipboard().
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TestVnClipboardChannel test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_vnclipboardchannel.moc"
