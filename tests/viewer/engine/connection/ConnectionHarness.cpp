/*
 * Records what a VnServerConnection reports and drives it from a test. The connection runs on its
 * own QThread, while the Recorder and the channels the tests use stay on the thread that creates
 * them. Each of the connection's signals reaches the Recorder as a queued slot that appends to a
 * plain list, so a list changes only when the test thread processes events. ClientSession posts
 * work to the connection's thread with invokeMethod. Its blocking helpers wait until that thread
 * has run what was posted, and its destructor stops the thread and flushes deferred deletes so a
 * test can then check TestChannel::alive.
 */
#include "ConnectionHarness.h"

#include <QMutexLocker>

// Counts TestChannel objects built and not yet destroyed; it is atomic because channels can be
// made and released on the network thread while the test thread reads the count.
std::atomic<int> TestChannel::alive{0};

// Every connection is queued, so each slot runs on the Recorder's own thread and not on the
// emitting network thread. The lists are then touched by that one thread only, but an entry
// appears only after its events are processed, which is why the tests poll them with the QTRY
// macros.
Recorder::Recorder(VnServerConnection* c) {
    const auto q = Qt::QueuedConnection;
    using C = VnServerConnection;
    connect(
        c, &C::finished, this,
        [this](const QString& m, uchar l) {
            // Each finished signal adds one entry holding its message and level, so a test can
            // assert that exactly one ending happened and what it said.
            endings.append({m, l});
        },
        q);
    connect(
        c, &C::connected, this, [this] { ++connectedCount; }, q);
    connect(
        c, &C::enteredMainSequence, this, [this] { ++mainSequenceCount; }, q);
    connect(
        c, &C::gotFrameEnd, this, [this] { ++frameEnds; }, q);
    connect(
        c, &C::supportedCodecsChanged, this, [this](const QSet<Protocol::Byte>& s) { codecs.append(s); }, q);
    connect(
        c, &C::channelOpened, this, [this](const QString& n) { opened.append(n); }, q);
    connect(
        c, &C::channelClosed, this, [this](const QString& n) { closed.append(n); }, q);
    connect(
        c, &C::gotKeyboardSetting, this,
        [this](uint a, uint b) {
            // All setting signals go into one list, each as a QVariantList whose first element
            // names the kind, so one comparison checks both the values and their order across
            // kinds.
            settings.append({"keyboard", a, b});
        },
        q);
    connect(
        c, &C::gotGeometrySetting, this,
        [this](ushort w, ushort h, uint wmm, uint hmm) {
            settings.append({"geometry", w, h, wmm, hmm});
        },
        q);
    connect(
        c, &C::gotAutomaticAdjustSetting, this,
        [this](bool on) {
            settings.append({"adjust", on});
        },
        q);
    connect(
        c, &C::gotCompressionSetting, this,
        [this](uchar v, uchar lo, uchar hi) {
            settings.append({"compression", v, lo, hi});
        },
        q);
    connect(
        c, &C::gotFrameRateSetting, this,
        [this](uchar v, uchar lo, uchar hi) {
            settings.append({"frameRate", v, lo, hi});
        },
        q);
    connect(
        c, &C::gotFrameWindowSetting, this,
        [this](uchar v, uchar lo, uchar hi) {
            settings.append({"frameWindow", v, lo, hi});
        },
        q);
    connect(
        c, &C::gotSmallBlockImageFormatSetting, this,
        [this](uchar id) {
            settings.append({"small", id});
        },
        q);
    connect(
        c, &C::gotBigBlockImageFormatSetting, this,
        [this](uchar id) {
            settings.append({"big", id});
        },
        q);
    connect(
        c, &C::gotBigBlockMinimumSizeSetting, this,
        [this](ushort w, ushort h) {
            settings.append({"bigMin", w, h});
        },
        q);
    connect(
        c, &C::gotHighQualityUpgradesSetting, this,
        [this](bool on) {
            settings.append({"hq", on});
        },
        q);
    connect(
        c, &C::createPointer, this,
        [this](uchar id, QPoint hot, const QByteArray& png) {
            // Only the decoded dimensions of the pointer image are kept, not its bytes, so a test
            // compares a QSize with the image it had the server send.
            pointers.append({"create", id, hot, QImage::fromData(png, "PNG").size()});
        },
        q);
    connect(
        c, &C::hidePointer, this, [this] { pointers.append({"hide"}); }, q);
    connect(
        c, &C::movePointer, this,
        [this](QPoint p) {
            pointers.append({"move", p});
        },
        q);
    connect(
        c, &C::setPointer, this,
        [this](uchar id) {
            pointers.append({"set", id});
        },
        q);
    connect(
        c, &C::setSystemPointer, this, [this] { pointers.append({"system"}); }, q);
}

TestChannel::TestChannel(std::string name, Protocol::Byte number, QObject* parent)
    : QObject(parent)
    , Protocol::Channel(std::move(name), number) {
    // Paired with the decrement in the destructor; cleanup() expects the count to be back at zero
    // after every test.
    ++alive;
}

TestChannel::~TestChannel() {
    --alive;
}

// Called with each frame the connection routes to this channel. The mutex guards the store because
// this can run on a different thread from the one that calls received().
void TestChannel::receive(std::vector<std::uint8_t> bytes) {
    QMutexLocker lock(&m_mutex);
    m_received.push_back(std::move(bytes));
}

void TestChannel::sendMessage(Protocol::Byte id, const std::vector<std::uint8_t>& fields) {
    // A frame is the channel number, then the message id, then the fields. For example, number 5,
    // id 3 and fields {0x10, 0x20} give 05 03 10 20, which is what the channels test expects on
    // the wire.
    std::vector<std::uint8_t> frame{number, id};
    frame.insert(frame.end(), fields.begin(), fields.end());
    send(std::move(frame));
}

bool TestChannel::sendMessageOn(Protocol::Byte messageChannel, Protocol::Byte id) {
    // Stamps the frame with messageChannel instead of this channel's own number and passes on
    // sendChecked's answer, so a test can use a mismatched number and see the send refused.
    return sendChecked(messageChannel, {messageChannel, id});
}

// Returns a copy taken under the lock, so the caller can inspect it while more frames keep
// arriving.
std::vector<std::vector<std::uint8_t>> TestChannel::received() const {
    QMutexLocker lock(&m_mutex);
    return m_received;
}

ClientSession::ClientSession(const QByteArray& password, const QNetworkProxy& proxy) {
    // The connection is built and the Recorder wired to it before moveToThread. This means the
    // Recorder is listening before the worker thread can run the connection. Tying deleteLater to
    // the thread's finished signal destroys the connection on its own thread as that thread ends.
    connection = new VnServerConnection(QStringLiteral("Velnor"), QStringLiteral("Tester"), password, proxy);
    recorder = std::make_unique<Recorder>(connection);
    connection->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, connection, &QObject::deleteLater);
    m_thread.start();
}

ClientSession::~ClientSession() {
    // quit and then wait stop the worker's event loop and block until the thread has ended, so the
    // connection's deleteLater from finished has been handled before the flush below.
    m_thread.quit();
    m_thread.wait();
    // Channel objects living on this thread were handed to deleteLater by the network thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void ClientSession::connectTo(const QList<QNetworkRequest>& requests) {
    VnServerConnection* c = connection;
    // The request list is captured by value and connectToServer runs on the network thread. This
    // call returns at once, and every outcome reaches the test only through the Recorder.
    QMetaObject::invokeMethod(
        c, [c, requests] { c->connectToServer(requests); }, Qt::QueuedConnection);
}

void ClientSession::onNetworkThread(const std::function<void()>& f) {
    // Blocks the caller until f has run on the connection's thread. Calling it from that thread
    // itself would wait for ever, since the queued call could never run.
    QMetaObject::invokeMethod(connection, f, Qt::BlockingQueuedConnection);
}

void ClientSession::settle() {
    // Two rounds: work the first round posts (frame writes) runs in the second.
    onNetworkThread([] {});
    onNetworkThread([] {});
    // Once both rounds have run, this delivers on the test thread the Recorder slots those rounds
    // queued.
    QCoreApplication::processEvents();
}

QNetworkRequest ClientSession::request(const QUrl& url, bool verifyPeer) {
    QNetworkRequest r(url);
    // Without verification, the default SSL configuration is copied with peer verification off, so
    // a self-signed simulator certificate is accepted. With verifyPeer true, the request keeps
    // Qt's default checks.
    if (!verifyPeer) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        r.setSslConfiguration(config);
    }
    return r;
}

// Binds to port 0 so the system picks a free localhost port, then closes the listener and returns
// that number. Tests use it as an address where a connection is refused.
quint16 refusedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
