/*
 * Runs one viewer session. The constructor loads per-host and global preferences, builds the input
 * view and the log and diagnostics windows, and starts a VnServerConnection on its own network
 * thread. Server reports reach this thread through a VnHandoff, either in order or collapsed to
 * the newest of a kind. Meanwhile a direct connection on the surface thread applies each frame
 * into a SurfaceState held by shared pointer, and handleCommandsUpdated later turns the queued
 * changes into surface signals. Setters store a value, queue a delayed preference write and, when
 * asked, post the value to the connection through postToConnection. stop(), also run by the
 * destructor, cuts every link and lets the network thread end on its own.
 */
#include "viewer/engine/RdpMaster.h"

#include "viewer/engine/RdpInstance.h"
#include "viewer/engine/VnCcSession.h"
#include "viewer/engine/VnCcShare.h"
#include "viewer/engine/VnClientCommChannel.h"
#include "viewer/engine/VnClipboardChannel.h"
#include "viewer/engine/VnDiagnosticsChannel.h"
#include "viewer/engine/VnDiagnosticsWindow.h"
#include "viewer/engine/VnMagellanChannel.h"
#include "viewer/engine/VnMultiWindowChannel.h"
#include "viewer/engine/constants/ViewerConstants.h"
#include "viewer/widgets/KeyboardLayout.h"
#include "viewer/widgets/RdpBasic.h"
#include "viewer/widgets/RdpLogDialog.h"
#include "viewer/widgets/RdpMapping.h"
#include "viewer/widgets/RdpPreferences.h"
#include "viewer/widgets/RdpWidget.h"
#include "viewer/widgets/RdpWidgetDesktopCaddy.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <utility>

namespace {

// Channel openings are logged under this category at debug level.
Q_LOGGING_CATEGORY(lcMaster, "velnor.session")

const QString kAutodetect = QStringLiteral("Autodetect");
// Geometry strings applyGeometry recognises besides the "WxH" form.
const QString kRootless = QStringLiteral("rootless");
const QString kFullscreen = QStringLiteral("fullscreen");

// Stands in for a side channel whose own class is not part of this build: the channel is open and
// everything the server sends on it is dropped.
class RdpUnservedChannel : public QObject, public Protocol::Channel {
public:
    RdpUnservedChannel(std::string name, Protocol::Byte number, QObject* parent)
        : QObject(parent)
        , Protocol::Channel(std::move(name), number) {}
    // Incoming payloads are taken by value and discarded, so nothing builds up on the channel.
    void receive(std::vector<std::uint8_t>) override {}
};

// Two non-zero decimal integers joined by "x", each a usable surface side (1..65535).
bool parseSize(const QString& text, QSize& size) {
    // KeepEmptyParts turns "x600" or "800x" into two parts, one of them empty, so toInt fails on
    // it. "800x600x1" gives three parts and is refused.
    const QStringList parts = text.split(QLatin1Char('x'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() != 2) {
        return false;
    }
    bool widthOk = false;
    bool heightOk = false;
    // Base 10 reads "010" as ten. A leading minus parses but fails the lower bound, and digits
    // beyond the int range fail toInt itself.
    const int width = parts.at(0).toInt(&widthOk, 10);
    const int height = parts.at(1).toInt(&heightOk, 10);
    // Example: "1920x1080" passes as 1920 by 1080, "0x600" fails on its zero width, and "70000x10"
    // fails on the upper bound.
    if (!widthOk || !heightOk || width < 1 || height < 1 || width > 65535 || height > 65535) {
        return false;
    }
    size = QSize(width, height);
    return true;
}

// The share listener of an open client-communication channel, or null.
VnCcShare* shareListener(const std::shared_ptr<VnClientCommChannel>& channel) {
    // qobject_cast yields null when the listener is absent or of another class, so callers need a
    // single check.
    return channel ? qobject_cast<VnCcShare*>(channel->listener(VnConstants::ShareTypeName)) : nullptr;
}

// What the windows are told about sharing, once a pass of the hand-off from the newest state.
const char shareEnabledEffect = 0;
// Only the addresses of these constants are used, as the keys handed to markDirty. Each kind of
// sharing effect gets its own key, and their values never matter.
const char clientMeEffect = 0;
const char clientsEffect = 0;

} // namespace

// Order matters here. Settings load before applyGeometry, which needs m_scalingFactor and the main
// view. Every connection to m_connection is made before the connection moves to the network thread
// and that thread starts, so no report is emitted before it has a receiver.
RdpMaster::RdpMaster(const QList<QNetworkRequest>& requests, const QNetworkProxy& proxy,
                     const QString& displayName, const QString& password, const QString& geometry,
                     const QString& windowTitle, bool startFullScreen, const QString& sessionId,
                     const QString& realHost, QObject* parent)
    : QObject(parent)
    , m_sessionId(sessionId)
    , m_realHost(realHost)
    , m_displayName(displayName)
    , m_state(std::make_shared<SurfaceState>()) {
    // Registers the types these reports carry so that queued delivery across threads can copy
    // them.
    registerRdpClientMetaTypes();
    qRegisterMetaType<QSet<Protocol::Byte>>();
    // The surface thread checks this field under the mutex before showing anything. stop() clears
    // it to shut frame handling off.
    m_state->master = this;

    loadSettings();

    m_startFullScreen = startFullScreen;
    // The input object is also the view of surface 0.
    m_basic = new RdpBasic(this, this);
    m_mainView = m_basic;

    applyGeometry(geometry);

    m_windowTitle = windowTitle;
    m_widgetList = new RdpWidgetList(this);

    // When the variable is set and non-empty, a parentless log window opens at once, titled after
    // the window title. Only the destructor deletes it.
    if (!qEnvironmentVariableIsEmpty("VELNOR_ENABLE_SESSION_LOGGING")) {
        m_logDialog = new RdpLogDialog(nullptr);
        m_logDialog->setWindowTitle(tr("%1 Log").arg(m_windowTitle));
        m_logDialog->show();
        m_logDialog->activateWindow();
    }

    // Made for every session but shown only by diagnostics(). Channel data reaches it once the
    // diagnostics channel opens.
    m_diagnosticsWindow = createDiagnosticsWindow();
    m_diagnosticsWindow->resize(800, 600);

    // The password goes to the connection as UTF-8 bytes, and the fixed string "Velnor" is passed
    // as the first argument.
    m_connection = new VnServerConnection(QStringLiteral("Velnor"), m_displayName, password.toUtf8(), proxy);
    // The connection and this object share the same hand-off. Once it is closed,
    // NewestReports::apply stops before its next report.
    m_handoff = std::make_shared<VnHandoff>(this);
    m_connection->setHandoff(m_handoff);
    m_ccSession = new VnCcSession(this);

    // Queued, so the slot runs on this object's thread even though the connection emits on the
    // network thread.
    connect(m_connection, &VnServerConnection::connected, this,
            &RdpMaster::handleConnectFinishFromServerConnection, Qt::QueuedConnection);
    // The session's end never waits behind what the server sent before it.
    connect(m_connection, &VnServerConnection::finished, this, &RdpMaster::handleDisconnect,
            Qt::QueuedConnection);
    {
        // Runs on the connection's surface thread. It holds the shared state, not the controller, so a
        // frame being applied while the controller goes keeps its mutex and surfaces alive.
        std::shared_ptr<SurfaceState> state = m_state;
        // With the connection as the lambda's context object, Qt drops this connection when the
        // connection is destroyed, so the raw pointer is never used after that.
        VnServerConnection* connection = m_connection;
        connect(
            m_connection, &VnServerConnection::gotFrameEnd, m_connection,
            [state, connection] {
                QMutexLocker lock(&state->mutex);
                if (!state->master) {
                    return; // the session has stopped: nothing is shown any more
                }
                Surface::CommandList changes;
                // Applies the frame into the shared surfaces and queues the resulting change
                // commands, which handleCommandsUpdated takes as one batch.
                connection->applyCommands(state->surfaces, changes);
                state->pendingChanges.append(changes);
                // Still under the mutex: the controller cannot finish stopping before this returns.
                if (state->master) {
                    emit state->master->commandsUpdated();
                }
            },
            Qt::DirectConnection);
    }
    connectServerReports();
    // Focus is tracked only under a GUI application. With a plain QCoreApplication the cast fails
    // and focusChanged is never emitted.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::focusObjectChanged, this, &RdpMaster::handleFocusObjectChange);
    }

    // A VnDetachableThread lets stop() hand the thread off through release() instead of waiting
    // for it.
    m_networkThread = new VnDetachableThread;
    m_networkThread->setObjectName(QStringLiteral("VnNetwork"));
    {
        VnServerConnection* connection = m_connection;
        // Copied so the lambda owns the list. It runs once, on the network thread itself, when
        // that thread emits started.
        const QList<QNetworkRequest> candidates = requests;
        connect(
            m_networkThread, &QThread::started, m_connection,
            [connection, candidates] { connection->connectToServer(candidates); }, Qt::DirectConnection);
    }
    // From here on, work for the connection goes through queued invocations (postToConnection)
    // rather than direct calls.
    m_connection->moveToThread(m_networkThread);
    m_networkThread->start(QThread::InheritPriority);

    // At this point m_networkTypes holds only the "Custom" entry from loadSettings, which has no
    // "_id", so no preset matches and nothing is sent. Presets arrive later through
    // setNetworkTypes.
    applyNetworkType();
}

// stop() runs first, so the surface thread can no longer reach this object before the views and
// windows it feeds are deleted.
RdpMaster::~RdpMaster() {
    stop();
    delete m_logDialog;
    m_logDialog = nullptr;
    delete m_widgetList;
    m_widgetList = nullptr;
    delete m_basic;
    m_basic = nullptr;
    m_mainView = nullptr;
    // The diagnostics window has no parent; it goes with its session.
    delete m_diagnosticsWindow.data();
}

// Preferences are written first, flushing anything the timer still holds, even when stop() runs
// again. A second call then returns at the null connection, so the teardown below runs once.
void RdpMaster::stop() {
    writePreferences();
    if (!m_connection) {
        return;
    }
    VnServerConnection* connection = m_connection;
    VnDetachableThread* thread = m_networkThread;
    m_connection = nullptr;
    m_networkThread = nullptr;
    // Closed before anything else, so reports still waiting in the hand-off stop being applied to
    // a session that is ending.
    m_handoff->close();

    if (m_mainView) {
        m_mainView->detach();
    }
    // Removes every connection from the connection object to this object and to the input view,
    // including the queued connected and finished reports.
    disconnect(connection, nullptr, this, nullptr);
    if (m_basic) {
        disconnect(connection, nullptr, m_basic, nullptr);
    }
    // Drops focusObjectChanged and any other application signal connected to this object.
    if (auto* app = QCoreApplication::instance()) {
        disconnect(app, nullptr, this, nullptr);
    }

    // Whatever the surface thread is doing is no longer wanted; an apply in progress stops between
    // commands, so the lock below is not held long.
    connection->stopSurfaceWork();
    // Called from a slot of the fan-out (or under a read lock), this thread holds the mutex already.
    const bool inFanOut = m_state->reader.load() == QThread::currentThread();
    // The mutex is not recursive, so locking it again on the thread that already holds it would
    // deadlock.
    if (inFanOut) {
        m_state->master = nullptr;
    } else {
        QMutexLocker lock(&m_state->mutex);
        m_state->master = nullptr;
    }

    // Not waited for: the network thread ends after the event it is in, deletes the connection (which
    // lets the surface thread go in turn) and then itself. The shared state keeps what a frame still
    // being applied needs.
    thread->release([connection] { delete connection; });
}

// ---- settings ------------------------------------------------------------------------------------------

void RdpMaster::loadSettings() {
    using namespace VnConstants;
    // Per-server values are read under m_realHost, so each host keeps its own quality settings.
    // The readGlobalPreference group below is shared by every host.
    auto server = [this](const QString& key, const QVariant& defaultValue) {
        return readServerPreference(m_realHost, key, defaultValue);
    };
    m_scalingFactor = exactZoomFactor(server(ScalingFactorKey, 1.0).toDouble());
    m_networkType = server(NetworkTypeKey, kAutodetect).toString();
    m_adjustsAutomatically = server(BandwidthThrottleAdjustKey, true).toBool();
    // Every stored number is clamped on load. For example, a stored compression of 9 loads as 5, a
    // frame rate of 0 as 1, and a mouse quantum of 900 as 500.
    m_compressionLevel = qBound(1, server(CompressionKey, 5).toInt(), 5);
    m_smallBlockImageFormat = uchar(qBound(2, server(SmallBlockImageFormatKey, 3).toInt(), 7));
    m_bigBlockImageFormat = uchar(qBound(2, server(BigBlockImageFormatKey, 3).toInt(), 7));
    m_bigBlockMinimumSize = qBound(64, server(BigBlockMinimumSizeKey, 64).toInt(), 1024);
    m_framePerSecond = qBound(1, server(FpsLimitKey, 30).toInt(), 60);
    m_frameWindowSize = qBound(1, server(FrameAcknowledgeWindowKey, 2).toInt(), 60);
    m_mouseQuantum = qBound(0, server(MouseQuantumKey, 50).toInt(), 500);
    // The DPI is read without bounds, and 0 is its default.
    m_dpi = server(DpiKey, 0).toInt();
    m_drawImmediately = server(DrawImmediatelyKey, false).toBool();
    m_highQualityUpgrades = server(HighQualityUpgradesKey, true).toBool();
    m_fullScreensOnCurrentMonitor = readGlobalPreference(FullScreenToCurrentMonitorKey, true).toBool();
    m_capturesKeys = readGlobalPreference(CaptureKeysKey, true).toBool();
    m_handlePrimarySelection = readGlobalPreference(HandlePrimarySelectionKey, true).toBool();
    m_autoResize = readGlobalPreference(AutoResizeKey, true).toBool();
    m_sendCommandKey = readGlobalPreference(SendCommandKeyKey, false).toBool();
    m_commandSendsAlt = readGlobalPreference(CommandSendsAltKey, false).toBool();
    // The list starts with a single "Custom" entry without an "_id", which applyNetworkType never
    // matches.
    m_networkTypes = QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Custom")},
                                            {QStringLiteral("BandwidthThrottleAdjust"), false}}};
    KeyboardRecord keyboard;
    readKeyboardLayout(keyboard);
    m_keyboardLayout = keyboard.layout;
    m_keyboardType = keyboard.type;
}

// Three forms are accepted. "rootless" switches to per-window mode and takes the view's current
// size. "fullscreen" takes the primary screen's size in server units. Anything else is parsed as
// "WxH", falling back to 80% of that screen. Example: a screen that maps to 2560x1440, given an
// unparsable geometry, yields int(2048.0) by int(1152.0).
void RdpMaster::applyGeometry(const QString& geometry) {
    if (geometry == kRootless) {
        m_isSingleApplication = true;
        // Returns before setDefaultSize, so in rootless mode the main view keeps its own size.
        m_defaultViewSize = m_mainView->surfaceSize();
        return;
    }
    const QRect screen = mapRectToServer(primaryScreenGeometry(), false, m_scalingFactor);
    QSize size;
    if (geometry == kFullscreen) {
        size = screen.size();
    } else if (!parseSize(geometry, size)) {
        size = QSize(int(screen.width() * 0.8), int(screen.height() * 0.8));
    }
    // Never a surface the server cannot have, whatever the screen reports.
    size = QSize(qBound(1, size.width(), 65535), qBound(1, size.height(), 65535));
    m_defaultViewSize = size;
    m_mainView->setDefaultSize(size);
}

// Runs f on the connection's thread through a queued invocation. The connection is read at posting
// time, so nothing is queued after stop() clears it. Because the connection is the context object,
// calls still queued are dropped when the network thread deletes it.
void RdpMaster::postToConnection(std::function<void(VnServerConnection&)> f) const {
    VnServerConnection* connection = m_connection;
    if (!connection) {
        return;
    }
    QMetaObject::invokeMethod(
        connection, [connection, f = std::move(f)] { f(*connection); }, Qt::QueuedConnection);
}

// Rounds to the nearest table factor before comparing, so two requests that round to the same
// factor store and emit only once.
void RdpMaster::setScalingFactor(double factor) {
    if (!isValidScalingFactor(factor)) {
        return;
    }
    // Only the table's factors can be shown and remembered alike.
    factor = nearestZoomFactor(factor);
    if (factor == m_scalingFactor) {
        return;
    }
    m_scalingFactor = factor;
    rememberServerPreference(VnConstants::ScalingFactorKey, roundedZoomFactor(factor));
    emit scalingFactorChanged(factor);
}

// A "Custom" entry is always appended, so callers never include one. The current network type is
// then applied again and may now find its preset.
void RdpMaster::setNetworkTypes(const QJsonArray& types) {
    QJsonArray list = types;
    list.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("Custom")}});
    m_networkTypes = list;
    emit networkTypesChanged(m_networkTypes);
    applyNetworkType();
}

// Applying happens before the signal, so listeners of networkTypeChanged already see the preset's
// values.
void RdpMaster::setNetworkType(const QString& id) {
    if (id == m_networkType) {
        return;
    }
    m_networkType = id;
    rememberServerPreference(VnConstants::NetworkTypeKey, id);
    applyNetworkType();
    emit networkTypeChanged(id);
}

// Finds the preset whose "_id" equals the current network type and applies its fields one by one.
// A field that is missing or of the wrong JSON type leaves its setting unchanged. Adjust,
// compression, frame rate and frame window are set without sending and go out together in the
// batch at the end. Block formats, minimum size and upgrades are sent one by one, while mouse
// quantum and DPI stay local.
void RdpMaster::applyNetworkType() {
    QJsonObject preset;
    bool found = false;
    for (const QJsonValue& value : qAsConst(m_networkTypes)) {
        const QJsonObject object = value.toObject();
        // An empty network type is "custom": it never picks a preset, not even one with an empty id.
        if (!m_networkType.isEmpty() && object.value(QStringLiteral("_id")).toString() == m_networkType) {
            preset = object;
            found = true;
            break;
        }
    }
    if (!found) {
        return;
    }
    auto number = [&preset](const char* key, double& out) {
        const QJsonValue value = preset.value(QLatin1String(key));
        // Accepts only JSON numbers that are finite, so NaN or infinity never reaches the int
        // conversion below.
        if (!value.isDouble() || !std::isfinite(value.toDouble())) {
            return false;
        }
        out = value.toDouble();
        return true;
    };
    auto boolean = [&preset](const char* key, bool& out) {
        const QJsonValue value = preset.value(QLatin1String(key));
        if (!value.isBool()) {
            return false;
        }
        out = value.toBool();
        return true;
    };
    // Numbers from a preset become ints only inside the int range.
    auto toInt = [](double value) { return int(qBound(-2147483648.0, value, 2147483647.0)); };
    // Codec numbers outside 0..255 are ignored rather than wrapped into a uchar.
    auto isByte = [](double value) { return value >= 0 && value <= 255; };

    bool flag = false;
    double value = 0;
    if (boolean("automaticAdjust", flag)) {
        setAdjustsAutomatically(flag, false);
    }
    // Example: a compression of 1e12 becomes 2147483647 through toInt and then 7 in
    // setCompressionLevel, while 3.9 truncates to 3.
    if (number("compression", value)) {
        setCompressionLevel(toInt(value), false);
    }
    if (number("frameRate", value)) {
        setFramePerSecond(toInt(value), false);
    }
    if (number("frameWindow", value)) {
        setFrameWindowSize(toInt(value), false);
    }
    if (number("MouseQuantum", value)) {
        setMouseQuantum(toInt(value));
    }
    if (number("dpi", value)) {
        setDpi(toInt(value));
    }
    if (number("bigBlockImageFormat", value) && isByte(value)) {
        setBigBlockImageFormat(uchar(value), true);
    }
    if (number("smallBlockImageFormat", value) && isByte(value)) {
        setSmallBlockImageFormat(uchar(value), true);
    }
    // Written as "WxH". Only the width is kept by setBigBlockMinimumSize, so "128x256" sets 128,
    // and any unparsable part leaves the value unchanged.
    const QJsonValue minimumSize = preset.value(QStringLiteral("bigBlockMinimumSize"));
    if (minimumSize.isString()) {
        const QStringList parts = minimumSize.toString().split(QLatin1Char('x'));
        bool widthOk = false;
        bool heightOk = false;
        const int width = parts.size() == 2 ? parts.at(0).toInt(&widthOk, 10) : 0;
        const int height = parts.size() == 2 ? parts.at(1).toInt(&heightOk, 10) : 0;
        if (widthOk && heightOk) {
            setBigBlockMinimumSize(width, height, true);
        }
    }
    // Done inline so that, unlike a call to setDrawImmediately, this path also emits
    // drawImmediatelyChanged.
    if (boolean("ignoreFrame", flag) && flag != m_drawImmediately) {
        m_drawImmediately = flag;
        rememberServerPreference(VnConstants::DrawImmediatelyKey, flag);
        postToConnection([flag](VnServerConnection& c) { c.setIgnoreFrame(flag); });
        emit drawImmediatelyChanged(flag);
    }
    if (boolean("highQualityUpgrades", flag)) {
        setHighQualityUpgrades(flag, true);
    }
    // A scale of zero or below would make an infinite or negative factor: such a preset keeps the factor.
    if (number("scaling", value) && value > 0) {
        // The preset gives a scale and the view uses its inverse as the zoom factor. Example:
        // scaling 2 gives 1/2 = 0.5, then the nearest table factor. Validity is checked on the raw
        // inverse, not on the rounded one.
        const double factor = nearestZoomFactor(1.0 / value);
        if (isValidScalingFactor(1.0 / value) && factor != m_scalingFactor) {
            m_scalingFactor = factor;
            rememberServerPreference(VnConstants::ScalingFactorKey, roundedZoomFactor(factor));
            emit scalingFactorChanged(factor);
        }
    }

    // Read from the members after the setters ran, so the batch carries the clamped values,
    // including those that did not change. It is posted whenever a preset was found.
    const quint8 adjust = m_adjustsAutomatically ? 1 : 0;
    const quint8 compression = quint8(m_compressionLevel);
    const quint8 rate = quint8(m_framePerSecond);
    const quint8 window = quint8(m_frameWindowSize);
    postToConnection(
        [=](VnServerConnection& c) { c.sendQualitySettings(adjust, compression, rate, window); });
}

// send is false for values that came from the server, which need not be echoed, and for fields
// that applyNetworkType sends in its batch. The preference is remembered either way.
void RdpMaster::setAdjustsAutomatically(bool on, bool send) {
    if (on == m_adjustsAutomatically) {
        return;
    }
    m_adjustsAutomatically = on;
    rememberServerPreference(VnConstants::BandwidthThrottleAdjustKey, on);
    if (send) {
        postToConnection([on](VnServerConnection& c) { c.sendAutomaticAdjustSetting(on ? 1 : 0); });
    }
    emit adjustsAutomaticallyChanged(on);
}

// Example: 9 becomes 7 and -1 becomes 0 before the comparison, so an out-of-range request that
// clamps to the current level changes nothing.
void RdpMaster::setCompressionLevel(int level, bool send) {
    level = qBound(0, level, 7);
    if (level == m_compressionLevel) {
        return;
    }
    m_compressionLevel = level;
    rememberServerPreference(VnConstants::CompressionKey, level);
    if (send) {
        postToConnection([level](VnServerConnection& c) { c.sendCompressionSetting(quint8(level)); });
    }
    emit compressionLevelChanged(level);
}

// Codec numbers are taken as given here. Only loadSettings bounds them, to 2..7, when reading
// preferences.
void RdpMaster::setSmallBlockImageFormat(uchar codec, bool send) {
    if (codec == m_smallBlockImageFormat) {
        return;
    }
    m_smallBlockImageFormat = codec;
    rememberServerPreference(VnConstants::SmallBlockImageFormatKey, int(codec));
    if (send) {
        postToConnection([codec](VnServerConnection& c) { c.sendSmallBlockImageFormatSetting(codec); });
    }
    emit smallBlockImageFormatChanged(codec);
}

void RdpMaster::setBigBlockImageFormat(uchar codec, bool send) {
    if (codec == m_bigBlockImageFormat) {
        return;
    }
    m_bigBlockImageFormat = codec;
    rememberServerPreference(VnConstants::BigBlockImageFormatKey, int(codec));
    if (send) {
        postToConnection([codec](VnServerConnection& c) { c.sendBigBlockImageFormatSetting(codec); });
    }
    emit bigBlockImageFormatChanged(codec);
}

void RdpMaster::setBigBlockMinimumSize(int width, int, bool send) {
    // The wire carries 16 bits; a wider value would arrive truncated.
    width = qBound(0, width, 65535);
    if (width == m_bigBlockMinimumSize) {
        return;
    }
    m_bigBlockMinimumSize = width;
    rememberServerPreference(VnConstants::BigBlockMinimumSizeKey, width);
    if (send) {
        postToConnection([width](VnServerConnection& c) {
            // The same width goes out in both 16-bit fields.
            c.sendBigBlockMinimumSizeSetting(quint16(width), quint16(width));
        });
    }
    emit bigBlockMinimumSizeChanged(width, width);
}

// Example: 0 becomes 1 and 120 becomes 60.
void RdpMaster::setFramePerSecond(int fps, bool send) {
    fps = qBound(1, fps, 60);
    if (fps == m_framePerSecond) {
        return;
    }
    m_framePerSecond = fps;
    rememberServerPreference(VnConstants::FpsLimitKey, fps);
    if (send) {
        postToConnection([fps](VnServerConnection& c) { c.sendFrameRateSetting(quint8(fps)); });
    }
    emit framesPerSecondChanged(fps);
}

void RdpMaster::setFrameWindowSize(int frames, bool send) {
    frames = qBound(1, frames, 60);
    if (frames == m_frameWindowSize) {
        return;
    }
    m_frameWindowSize = frames;
    rememberServerPreference(VnConstants::FrameAcknowledgeWindowKey, frames);
    if (send) {
        postToConnection([frames](VnServerConnection& c) { c.sendFrameWindowSetting(quint8(frames)); });
    }
    emit frameWindowSizeChanged(frames);
}

// Local only: the quantum is stored, remembered and announced but never posted to the connection.
void RdpMaster::setMouseQuantum(int msecs) {
    msecs = qBound(0, msecs, 500);
    if (msecs == m_mouseQuantum) {
        return;
    }
    m_mouseQuantum = msecs;
    rememberServerPreference(VnConstants::MouseQuantumKey, msecs);
    emit mouseQuantumChanged(msecs);
}

// Any value is accepted unclamped, and nothing is sent to the server.
void RdpMaster::setDpi(int dpi) {
    if (dpi == m_dpi) {
        return;
    }
    m_dpi = dpi;
    rememberServerPreference(VnConstants::DpiKey, dpi);
    emit dpiChanged(dpi);
}

// Posts the change to the connection but emits no drawImmediatelyChanged.
void RdpMaster::setDrawImmediately(bool on) {
    if (on == m_drawImmediately) {
        return;
    }
    m_drawImmediately = on;
    rememberServerPreference(VnConstants::DrawImmediatelyKey, on);
    postToConnection([on](VnServerConnection& c) { c.setIgnoreFrame(on); });
}

void RdpMaster::setHighQualityUpgrades(bool on, bool send) {
    if (on == m_highQualityUpgrades) {
        return;
    }
    m_highQualityUpgrades = on;
    rememberServerPreference(VnConstants::HighQualityUpgradesKey, on);
    if (send) {
        postToConnection([on](VnServerConnection& c) { c.sendHighQualityUpgradesSetting(on ? 1 : 0); });
    }
    emit highQualityUpgradesChanged(on);
}

// Generates the setters for preferences shared by every host: compare, store, remember under the
// global key, then emit. None of these setters contacts the server.
#define VN_GLOBAL_SETTER(Setter, member, Key, signal)                                                        \
    void RdpMaster::Setter(bool on) {                                                                        \
        if (on == member) {                                                                                  \
            return;                                                                                          \
        }                                                                                                    \
        member = on;                                                                                         \
        rememberGlobalPreference(VnConstants::Key, on);                                                      \
        emit signal(on);                                                                                     \
    }

VN_GLOBAL_SETTER(setFullScreensOnCurrentMonitor, m_fullScreensOnCurrentMonitor, FullScreenToCurrentMonitorKey,
                 fullScreensOnCurrentMonitorChanged)
VN_GLOBAL_SETTER(setCapturesKeys, m_capturesKeys, CaptureKeysKey, capturesKeysChanged)
VN_GLOBAL_SETTER(setSendCommandKey, m_sendCommandKey, SendCommandKeyKey, sendCommandKeyChanged)
VN_GLOBAL_SETTER(setCommandSendsAlt, m_commandSendsAlt, CommandSendsAltKey, commandSendsAltChanged)
VN_GLOBAL_SETTER(setHandlePrimarySelection, m_handlePrimarySelection, HandlePrimarySelectionKey,
                 handlePrimarySelectionChanged)
VN_GLOBAL_SETTER(setAutoResize, m_autoResize, AutoResizeKey, autoResizeChanged)

#undef VN_GLOBAL_SETTER

void RdpMaster::setCursorPos(QPoint pos) {
    // Only a real change is announced, and equal positions are dropped.
    if (pos == m_cursorPos) {
        return;
    }
    m_cursorPos = pos;
    emit cursorPosChanged(pos);
}

void RdpMaster::setCursorDown(bool down) {
    if (down == m_cursorDown) {
        return;
    }
    m_cursorDown = down;
    emit cursorDownChanged(down);
}

// Stored with no signal and no preference write. The values reach the server only through
// pushSettings.
void RdpMaster::setKeyboard(quint32 layout, quint32 type) {
    m_keyboardLayout = layout;
    m_keyboardType = type;
}

// ---- session -------------------------------------------------------------------------------------------

void RdpMaster::handleConnectFinishFromServerConnection() {
    // Once per session: a second report would open a second desktop window that no registry holds.
    if (!m_connection || m_connected) {
        return;
    }
    // In rootless mode no desktop caddy is made.
    if (!m_isSingleApplication) {
        createDesktopWindow();
    }
    m_connected = true;
    emit connectedChanged(true);
}

// The same handling whichever side reports first, and the m_connected check makes the second
// report do nothing.
void RdpMaster::handleConnectFinishFromTransportLoop() {
    handleConnectFinishFromServerConnection();
}

void RdpMaster::createDesktopWindow() {
    auto* window = new RdpWidgetDesktopCaddy(this, 1, m_startFullScreen);
    window->setWindowTitle(m_windowTitle);
    window->show();
    window->activateWindow();
    // The widget list keeps the window so restoreWindows can reach it.
    m_widgetList->addWidget(window);
}

QWidget* RdpMaster::createDiagnosticsWindow() {
    return new VnDiagnosticsWindow(nullptr);
}

// The hand-off is closed before the end is announced, so reports still waiting in it stop at their
// next step.
void RdpMaster::handleDisconnect(QString reason, uchar level) {
    m_handoff->close();
    emit finished(reason, level);
}

// Settings are posted before the held desktop size and the channel requests. m_inMainSequence is
// set before the size is replayed, so resizeDesktop sends it instead of holding it again.
void RdpMaster::handleEnteredMainSequence() {
    VnServerConnection* c = m_connection;
    if (!c) {
        return;
    }
    pushSettings();
    m_inMainSequence = true;
    if (m_pendingDesktopSize) {
        // Only the newest size requested before the main sequence is kept. An invalid sizeMM means
        // the one-argument form was used.
        const auto [size, sizeMM] = *m_pendingDesktopSize;
        m_pendingDesktopSize.reset();
        if (sizeMM.isValid()) {
            resizeDesktop(size, sizeMM);
        } else {
            resizeDesktop(size);
        }
    }
    requestChannels();
}

// Every report of the connection that reaches this thread, connected before the network thread starts
// (the server's first values come in the same message as the main sequence). Each becomes a step of the
// hand-off, in the order the server sent them, or, where only the newest counts, takes the place of the
// one of its kind that still waits. The server's values go through the setters without being sent back.
// The session's end is the one report that does not wait behind them.
void RdpMaster::connectServerReports() {
    VnServerConnection* c = m_connection;
    connectThroughHandoff(c, &VnServerConnection::supportedCodecsChanged, this,
                          [this](QSet<Protocol::Byte> codecs) { handleSupportedCodecs(codecs); });
    connectThroughHandoff(c, &VnServerConnection::enteredMainSequence, this,
                          [this] { handleEnteredMainSequence(); });
    // The same report has a second receiver, the input view, and each receiver becomes its own
    // step.
    connectThroughHandoff(c, &VnServerConnection::enteredMainSequence, m_basic,
                          [basic = m_basic] { basic->handleMainSequenceFromMaster(); });
    connectThroughHandoff(c, &VnServerConnection::channelOpened, this,
                          [this](QString name) { handleChannelOpened(name); });
    // Emitted on the network thread once a frame's commands are applied; one pass shows every change
    // applied so far.
    connectNewestThroughHandoff(this, &RdpMaster::commandsUpdated, this, [this] { handleCommandsUpdated(); });

    // Each setting is state: however many values come while the GUI thread is busy, it takes the newest.
    connectNewestThroughHandoff(c, &VnServerConnection::gotAutomaticAdjustSetting, this,
                                [this](bool on) { setAdjustsAutomatically(on, false); });
    // Only the first byte of these three-byte reports is used here.
    connectNewestThroughHandoff(c, &VnServerConnection::gotCompressionSetting, this,
                                [this](uchar value, uchar, uchar) { setCompressionLevel(value, false); });
    connectNewestThroughHandoff(c, &VnServerConnection::gotSmallBlockImageFormatSetting, this,
                                [this](uchar codec) { setSmallBlockImageFormat(codec, false); });
    connectNewestThroughHandoff(c, &VnServerConnection::gotBigBlockImageFormatSetting, this,
                                [this](uchar codec) { setBigBlockImageFormat(codec, false); });
    connectNewestThroughHandoff(
        c, &VnServerConnection::gotBigBlockMinimumSizeSetting, this,
        [this](ushort width, ushort height) { setBigBlockMinimumSize(width, height, false); });
    connectNewestThroughHandoff(c, &VnServerConnection::gotFrameRateSetting, this,
                                [this](uchar value, uchar, uchar) { setFramePerSecond(value, false); });
    connectNewestThroughHandoff(c, &VnServerConnection::gotFrameWindowSetting, this,
                                [this](uchar value, uchar, uchar) { setFrameWindowSize(value, false); });
    connectNewestThroughHandoff(c, &VnServerConnection::gotKeyboardSetting, this,
                                [this](uint layout, uint type) { setKeyboard(layout, type); });
    connectNewestThroughHandoff(c, &VnServerConnection::gotHighQualityUpgradesSetting, this,
                                [this](bool on) { setHighQualityUpgrades(on, false); });

    // The server's pointer: its shapes and which one shows. The cursor is made once per slice, from the
    // newest of them.
    RdpBasic* basic = m_basic;
    // A new shape is decoded and made current at once. setPointer only switches among shapes
    // already received.
    connectThroughHandoff(c, &VnServerConnection::createPointer, basic,
                          [basic](uchar id, QPoint hotspot, QByteArray png) {
                              basic->handleEncodedPointer(id, png, hotspot);
                              basic->callback_handlePointerSet(id);
                          });
    connectThroughHandoff(c, &VnServerConnection::setPointer, basic,
                          [basic](uchar id) { basic->callback_handlePointerSet(id); });
    connectThroughHandoff(c, &VnServerConnection::hidePointer, basic,
                          [basic] { basic->callback_handlePointerSetNull(); });
    connectThroughHandoff(c, &VnServerConnection::setSystemPointer, basic,
                          [basic] { basic->callback_handlePointerSetDefault(); });
}

// Swapping under the lock leaves the waiting map empty, so reports that arrive while these run
// wait for a later pass. std::map runs them in ascending order of their kind key, not in arrival
// order.
void RdpMaster::NewestReports::apply(const VnHandoff& handoff) {
    std::map<int, std::function<void()>> reports;
    {
        QMutexLocker lock(&mutex);
        reports.swap(waiting);
        posted = false;
    }
    for (auto& [kind, report] : reports) {
        if (handoff.isClosed()) {
            return; // one of them ended the session
        }
        report();
    }
}

// A later value for the same key replaces the earlier one, so only the last is written.
void RdpMaster::rememberServerPreference(const QString& key, const QVariant& value) {
    m_serverPreferencesToWrite[key] = value;
    schedulePreferenceWrite();
}

void RdpMaster::rememberGlobalPreference(const QString& key, const QVariant& value) {
    m_globalPreferencesToWrite[key] = value;
    schedulePreferenceWrite();
}

// Writes at most once per PreferenceWriteMs. The timer is made on first use, and a running timer
// is left as it is. Otherwise the delay is PreferenceWriteMs minus the time since the last write,
// bounded to 0..PreferenceWriteMs. Example if it were 1000: a write 300 ms ago gives a 700 ms
// delay, and no previous write gives 0.
void RdpMaster::schedulePreferenceWrite() {
    if (!m_preferenceTimer) {
        m_preferenceTimer = new QTimer(this);
        m_preferenceTimer->setSingleShot(true);
        connect(m_preferenceTimer, &QTimer::timeout, this, &RdpMaster::writePreferences);
    }
    if (m_preferenceTimer->isActive()) {
        return;
    }
    const qint64 since = m_sinceLastPreferenceWrite.isValid() ? m_sinceLastPreferenceWrite.elapsed()
                                                              : qint64(PreferenceWriteMs);
    m_preferenceTimer->start(int(qBound<qint64>(0, PreferenceWriteMs - since, PreferenceWriteMs)));
}

// The pending maps are swapped out before writing, so a preference remembered during the writes
// waits for the next round. The clock restarts only when something is actually written.
void RdpMaster::writePreferences() {
    if (m_preferenceTimer) {
        m_preferenceTimer->stop();
    }
    if (m_serverPreferencesToWrite.empty() && m_globalPreferencesToWrite.empty()) {
        return;
    }
    m_sinceLastPreferenceWrite.start();
    std::map<QString, QVariant> server;
    std::map<QString, QVariant> global;
    server.swap(m_serverPreferencesToWrite);
    global.swap(m_globalPreferencesToWrite);
    for (const auto& [key, value] : server) {
        writeServerPreference(m_realHost, key, value);
    }
    for (const auto& [key, value] : global) {
        writeGlobalPreference(key, value);
    }
}

// Snapshots every setting on this thread and posts one closure that sends them all, so the
// connection thread never reads this object's members.
void RdpMaster::pushSettings() {
    const quint8 adjust = m_adjustsAutomatically ? 1 : 0;
    const quint8 compression = quint8(qBound(0, m_compressionLevel, 255));
    const quint8 small = m_smallBlockImageFormat;
    const quint8 big = m_bigBlockImageFormat;
    const quint16 minimum = quint16(qBound(0, m_bigBlockMinimumSize, 65535));
    const quint8 rate = quint8(m_framePerSecond);
    const quint8 window = quint8(m_frameWindowSize);
    const quint32 layout = m_keyboardLayout;
    const quint32 type = m_keyboardType;
    const bool ignoreFrame = m_drawImmediately;
    const quint8 upgrades = m_highQualityUpgrades ? 1 : 0;
    postToConnection([=](VnServerConnection& c) {
        c.sendAutomaticAdjustSetting(adjust);
        c.sendCompressionSetting(compression);
        c.sendSmallBlockImageFormatSetting(small);
        c.sendBigBlockImageFormatSetting(big);
        c.sendBigBlockMinimumSizeSetting(minimum, minimum);
        c.sendFrameRateSetting(rate);
        c.sendFrameWindowSetting(window);
        c.sendKeyboardSetting(layout, type);
        c.setIgnoreFrame(ignoreFrame);
        c.sendHighQualityUpgradesSetting(upgrades);
    });
}

// The multiwindow channel is asked for only in rootless mode. Each request carries the factory
// from channelFactoryFor, built on this thread before being posted.
void RdpMaster::requestChannels() {
    using namespace VnConstants;
    QStringList names;
    if (m_isSingleApplication) {
        names << MultiWindowChannelName;
    }
    names << ClipboardChannelName << MagellanChannelName << DiagnosticsChannelName << ClientCommChannelName;
    for (const QString& name : qAsConst(names)) {
        VnServerConnection::ChannelFactory factory = channelFactoryFor(name);
        postToConnection([name, factory](VnServerConnection& c) { c.requestChannel(name, factory); });
    }
}

VnServerConnection::ChannelFactory RdpMaster::channelFactoryFor(const QString& name) {
    // Each channel's own class takes its place here as it is built in.
    if (name == VnConstants::MultiWindowChannelName) {
        // Joined to this session before the server's first frame on it arrives.
        VnServerConnection::ChannelFactory make = m_connection->channelFactory<VnMultiWindowChannel>(thread());
        // A QPointer, because the factory may run after this object is gone. self.data() then
        // passes null.
        QPointer<RdpMaster> self(this);
        return [make, self](std::string channelName, uchar number) {
            std::shared_ptr<Protocol::Channel> channel = make(std::move(channelName), number);
            if (auto* multiWindow = dynamic_cast<VnMultiWindowChannel*>(channel.get())) {
                multiWindow->attach(self.data());
            }
            return channel;
        };
    }
    if (name == VnConstants::ClipboardChannelName) {
        return VnClipboardChannel::factory(*m_connection, this);
    }
    if (name == VnConstants::ClientCommChannelName) {
        // Joined to the session's services before the server's first frame on it arrives.
        VnServerConnection::ChannelFactory make = m_connection->channelFactory<VnClientCommChannel>(thread());
        // The session is held through a QPointer, while the URL places are shared and stay alive
        // with the factory.
        const QPointer<VnCcSession> session(m_ccSession);
        const std::shared_ptr<VnCcUrlPlaces> urlPlaces = m_ccSession->urlPlaces();
        return [make, session, urlPlaces](std::string channelName, uchar number) {
            std::shared_ptr<Protocol::Channel> channel = make(std::move(channelName), number);
            if (auto* clientComm = dynamic_cast<VnClientCommChannel*>(channel.get())) {
                clientComm->attach(session, urlPlaces);
            }
            return channel;
        };
    }
    if (name == VnConstants::DiagnosticsChannelName) {
        // Decoded and kept on the network thread; only the deltas cross to the window.
        return m_connection->channelFactory<VnDiagnosticsChannel>();
    }
    if (name == VnConstants::MagellanChannelName) {
        VnServerConnection::ChannelFactory make = m_connection->channelFactory<VnMagellanChannel>(thread());
        QPointer<RdpMaster> self(this);
        return [make, self](std::string channelName, uchar number) {
            std::shared_ptr<Protocol::Channel> channel = make(std::move(channelName), number);
            if (auto* magellan = dynamic_cast<VnMagellanChannel*>(channel.get())) {
                magellan->setMaster(self.data());
            }
            return channel;
        };
    }
    // Any other name gets a channel that accepts and drops its data.
    return m_connection->channelFactory<RdpUnservedChannel>(thread());
}

void RdpMaster::handleChannelOpened(QString name) {
    if (!m_connection) {
        return;
    }
    // Wiring of each channel as it opens: "multiwindow" (per-window mode only) sends its capabilities
    // with an empty list, "clipboard" sends its capabilities, "diagnostics" feeds the diagnostics window,
    // "clientcomm" connects typeEnabled to handleTypeEnabled and announces its types. Channels served by
    // a stand-in have nothing to wire.
    qCDebug(lcMaster) << "Channel opened:" << name;
    if (name == VnConstants::MultiWindowChannelName && m_isSingleApplication) {
        if (auto channel = multiWindowChannel(this)) {
            channel->sendCapabilities({});
        }
    }
    if (name == VnConstants::ClipboardChannelName) {
        if (auto clipboard = std::dynamic_pointer_cast<VnClipboardChannel>(m_connection->channel(name))) {
            clipboard->sendCapabilities();
        }
    }
    if (name == VnConstants::ClientCommChannelName) {
        if (const std::shared_ptr<VnClientCommChannel> channel = clientCommChannel()) {
            // UniqueConnection keeps a repeated opening report from connecting the slot twice.
            connect(channel.get(), &VnClientCommChannel::typeEnabled, this, &RdpMaster::handleTypeEnabled,
                    Qt::UniqueConnection);
            channel->announceTypes();
        }
    }
    if (name == VnConstants::DiagnosticsChannelName) {
        auto channel = std::dynamic_pointer_cast<VnDiagnosticsChannel>(m_connection->channel(name));
        auto* window = qobject_cast<VnDiagnosticsWindow*>(m_diagnosticsWindow.data());
        if (channel && window) {
            connectDiagnosticsWindow(channel.get(), window);
        }
    }
}

// Only the share type is handled, and its four listener signals are connected once each, however
// often the type is offered.
void RdpMaster::handleTypeEnabled(QString type) {
    if (type != VnConstants::ShareTypeName) {
        return;
    }
    const std::shared_ptr<VnClientCommChannel> channel = clientCommChannel(); // keeps the listener alive
    if (VnCcShare* share = shareListener(channel)) {
        connect(share, &VnCcShare::hello, this, &RdpMaster::shareHello, Qt::UniqueConnection);
        connect(share, &VnCcShare::client_notify, this, &RdpMaster::shareClient, Qt::UniqueConnection);
        connect(share, &VnCcShare::me_notify, this, &RdpMaster::shareMe, Qt::UniqueConnection);
        connect(share, &VnCcShare::message_notify, this, &RdpMaster::shareMessage, Qt::UniqueConnection);
    }
    // The window greets the server on it: once a pass, however often the server offers the type.
    m_handoff->markDirty(&shareEnabledEffect, [this] { emit shareEnabledChanged(true); });
}

// Null after stop(), and also when the channel is not open or is of another class.
std::shared_ptr<VnClientCommChannel> RdpMaster::clientCommChannel() const {
    if (!m_connection) {
        return {};
    }
    return std::dynamic_pointer_cast<VnClientCommChannel>(
        m_connection->channel(VnConstants::ClientCommChannelName));
}

void RdpMaster::handleSupportedCodecs(QSet<Protocol::Byte> codecs) {
    m_supportedCodecs = codecs;
    emit supportedCodecsChanged(codecs);
}

// This session has focus only when the focused object is an RdpWidget whose master is this one.
// Widgets of other sessions and other objects count as no focus.
void RdpMaster::handleFocusObjectChange(QObject* object) {
    const auto* widget = qobject_cast<RdpWidget*>(object);
    const bool focus = widget && widget->masterObject() == this;
    if (focus == m_focus) {
        return;
    }
    m_focus = focus;
    emit focusChanged(focus);
}

// ---- participants --------------------------------------------------------------------------------------

void RdpMaster::shareHello(QString client, QString role, QString login, QString version) {
    // The hello fills only client, role and login, so the other fields of m_clientMe keep their
    // values.
    Q_UNUSED(version)
    m_clientMe.client = client;
    m_clientMe.role = role;
    m_clientMe.login = login;
    clientMeUpdated();
}

// Replaces every field, and a key missing from the object becomes an empty string.
void RdpMaster::shareMe(QJsonObject me) {
    m_clientMe.client = me.value(QStringLiteral("client")).toString();
    m_clientMe.role = me.value(QStringLiteral("role")).toString();
    m_clientMe.version = me.value(QStringLiteral("version")).toString();
    m_clientMe.name = me.value(QStringLiteral("name")).toString();
    m_clientMe.login = me.value(QStringLiteral("login")).toString();
    m_clientMe.status = me.value(QStringLiteral("status")).toString();
    clientMeUpdated();
}

// Rebuilds the list from scratch. Entries without a non-empty string "client" are skipped, so the
// list can be shorter than the array.
void RdpMaster::shareClient(QJsonArray clients) {
    m_clients.clear();
    for (const QJsonValue& value : qAsConst(clients)) {
        const QJsonObject object = value.toObject();
        const QJsonValue id = object.value(QStringLiteral("client"));
        if (!id.isString() || id.toString().isEmpty()) {
            continue;
        }
        RdpClient client;
        client.client = id.toString();
        client.role = object.value(QStringLiteral("role")).toString();
        client.status = object.value(QStringLiteral("status")).toString();
        client.name = object.value(QStringLiteral("name")).toString();
        client.login = object.value(QStringLiteral("login")).toString();
        client.version = object.value(QStringLiteral("version")).toString();
        m_clients.append(client);
    }
    // The windows (the participant notice, the sharing panel's model) follow the newest list.
    m_handoff->markDirty(&clientsEffect, [this] { emit clientsChanged(m_clients); });
}

void RdpMaster::clientMeUpdated() {
    m_handoff->markDirty(&clientMeEffect, [this] { emit clientMeChanged(m_clientMe); });
}

// Share messages are received but not acted on.
void RdpMaster::shareMessage(QString, QJsonValue) {}

// Share commands go through the "vn-share" listener of the open client-communication channel; without
// it they do nothing.
void RdpMaster::sendHello(QString name) {
    const std::shared_ptr<VnClientCommChannel> channel = clientCommChannel(); // keeps the listener alive
    if (VnCcShare* share = shareListener(channel)) {
        share->sendHello(name);
    }
}
void RdpMaster::renameClient(QString id, QString name) {
    // Passes the new name with empty status and role.
    updateClient(id, QString(), QString(), name);
}
void RdpMaster::updateClient(QString id, QString status, QString role, QString name) {
    const std::shared_ptr<VnClientCommChannel> channel = clientCommChannel(); // keeps the listener alive
    if (VnCcShare* share = shareListener(channel)) {
        share->sendUpdateClient(id, status, role, name);
    }
}
// The message travels with the disconnect request, and the one-argument form sends an empty one.
void RdpMaster::kickClient(QString id, QString message) {
    const std::shared_ptr<VnClientCommChannel> channel = clientCommChannel(); // keeps the listener alive
    if (VnCcShare* share = shareListener(channel)) {
        share->sendDisconnect(id, message);
    }
}
void RdpMaster::kickClient(QString id) {
    kickClient(id, QString());
}
void RdpMaster::giveInputToClient(QString id) {
    updateClient(id, QStringLiteral("input"), QString(), QString());
}
void RdpMaster::sendClientToLobby(QString id) {
    updateClient(id, QStringLiteral("lobby"), QString(), QString());
}
void RdpMaster::admitClientFromLobby(QString id) {
    updateClient(id, QStringLiteral("viewing"), QString(), QString());
}

// ---- other methods -------------------------------------------------------------------------------------

void RdpMaster::resizeDesktop(QSize size) {
    // Before the main sequence the size is held, replacing any size held earlier, and
    // handleEnteredMainSequence sends it later.
    if (!m_inMainSequence) {
        m_pendingDesktopSize = std::make_pair(size, QSize());
        return;
    }
    postToConnection([size](VnServerConnection& c) { c.sendGeometrySetting(size); });
}

void RdpMaster::resizeDesktop(QSize size, QSize sizeMM) {
    if (!m_inMainSequence) {
        m_pendingDesktopSize = std::make_pair(size, sizeMM);
        return;
    }
    postToConnection([size, sizeMM](VnServerConnection& c) { c.sendGeometrySetting(size, sizeMM); });
}

void RdpMaster::restoreWindows() {
    if (m_widgetList) {
        m_widgetList->restoreWindows();
    }
}

// The window made at construction is shown again. If it has been deleted the QPointer is null and
// nothing happens.
void RdpMaster::diagnostics() {
    if (m_diagnosticsWindow) {
        m_diagnosticsWindow->show();
    }
}

// ---- surfaces ------------------------------------------------------------------------------------------

const Surface::SurfaceMap& RdpMaster::surfaceMap() const {
    // Returns the map without taking the lock, unlike readSurfaces and surfaceImage.
    return m_state->surfaces;
}

// The callback runs under the surface mutex, or under the hold this thread already has during a
// fan-out pass.
void RdpMaster::readSurfaces(const std::function<void(const Surface::SurfaceMap&)>& read) const {
    SurfaceReadLock lock(*this);
    read(m_state->surfaces);
}

// Counts commands that the surface thread has queued and handleCommandsUpdated has not yet taken.
int RdpMaster::waitingSurfaceChanges() const {
    QMutexLocker lock(&m_state->mutex);
    return int(m_state->pendingChanges.size());
}

// Re-entrant per thread through reader. If this thread is already the reader, whether in
// handleCommandsUpdated or an outer lock, nothing is taken here and the destructor releases
// nothing.
RdpMaster::SurfaceReadLock::SurfaceReadLock(const RdpMaster& master) {
    if (master.m_state->reader.load() == QThread::currentThread()) {
        return;
    }
    m_locked = master.m_state;
    m_locked->mutex.lock();
    m_locked->reader.store(QThread::currentThread());
}

RdpMaster::SurfaceReadLock::~SurfaceReadLock() {
    if (m_locked) {
        m_locked->reader.store(nullptr);
        m_locked->mutex.unlock();
    }
}

// Negative ids, unknown ids and null image pointers give a null QImage. Otherwise the image is
// returned by value, read under the lock.
QImage RdpMaster::surfaceImage(int surfaceId) const {
    if (surfaceId < 0) {
        return QImage();
    }
    SurfaceReadLock lock(*this);
    const auto it = m_state->surfaces.find(Surface::SurfaceId(surfaceId));
    return it == m_state->surfaces.end() || !it->second ? QImage() : *it->second;
}

void RdpMaster::handleCommandsUpdated() {
    std::shared_ptr<SurfaceState> state = m_state; // a slot may end the session
    if (state->reader.load() == QThread::currentThread()) {
        // A nested event loop in one of the fan-out's slots delivered another pass. This thread holds the
        // mutex and the outer pass has taken every change, so there is nothing to do (and locking again
        // would deadlock).
        return;
    }
    QMutexLocker lock(&state->mutex);
    state->reader.store(QThread::currentThread());
    // take() empties the queue, so changes applied after this wait for the next pass. The mutex
    // stays held through the loop, so the surface thread blocks at its next frame until the loop
    // ends.
    const Surface::CommandList changes = state->pendingChanges.take();
    for (const Surface::CommandPtr& change : changes) {
        if (state->master != this) {
            break; // stopped by one of the slots
        }
        // A creation emits attach, then its size, so views know the surface before sizing it. A
        // copy marks the source region moved by the offset on the destination. Example: 10,10
        // 10x10 with offset 5,0 marks 15,10 10x10.
        if (auto* create = dynamic_cast<Surface::CreateCommand*>(change.get())) {
            emit surfaceAttached(int(create->id));
            emit surfaceSizeChanged(int(create->id), create->size);
        } else if (auto* resize = dynamic_cast<Surface::ResizeCommand*>(change.get())) {
            emit surfaceSizeChanged(int(resize->id), resize->size);
        } else if (auto* destroy = dynamic_cast<Surface::DestroyCommand*>(change.get())) {
            emit surfaceDetached(int(destroy->id));
        } else if (auto* copy = dynamic_cast<Surface::CopyCommand*>(change.get())) {
            emit surfaceContentsChanged(int(copy->destinationId),
                                        copy->sourceRegion.translated(copy->offset));
        } else if (auto* update = dynamic_cast<Surface::UpdateCommand*>(change.get())) {
            emit surfaceContentsChanged(int(update->id), update->region);
        }
    }
    // Cleared while the mutex is still held, even after an early break, so no thread sees a reader
    // that has already left.
    state->reader.store(nullptr);
}
