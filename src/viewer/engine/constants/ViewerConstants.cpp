/*
 * Holds the engine's shared constants and a few start-up helpers. Preference keys, channel names
 * and type names are QStrings built during static initialisation, and a custom event type is
 * registered then too. A Qt pre-routine waits for a QGuiApplication, builds the startup window
 * from the installed factory on the first event-loop pass, and deletes it when the application is
 * about to quit. The remaining functions map notification button names to dialog buttons and read
 * millisecond bounds from the environment.
 */
#include "viewer/engine/constants/ViewerConstants.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace VnConstants {

const QString BandwidthThrottleAdjustKey = QStringLiteral("BandwidthThrottleAdjust");
const QString AutoResizeKey = QStringLiteral("AutoResize");
const QString BigBlockImageFormatKey = QStringLiteral("BigBlockImageFormat");
const QString BigBlockMinimumSizeKey = QStringLiteral("BigBlockMinimumSize");
const QString CaptureKeysKey = QStringLiteral("CaptureKeys");
const QString CommandSendsAltKey = QStringLiteral("CommandSendsAlt");
const QString CompressionKey = QStringLiteral("Compression");
const QString DpiKey = QStringLiteral("DPI");
const QString DrawImmediatelyKey = QStringLiteral("DrawImmediately");
const QString FrameAcknowledgeWindowKey = QStringLiteral("FrameAcknowledgeWindow");
const QString FpsLimitKey = QStringLiteral("FPSLimit");
const QString FullScreenToCurrentMonitorKey = QStringLiteral("FullScreenToCurrentMonitor");
const QString HandlePrimarySelectionKey = QStringLiteral("HandlePrimarySelection");
const QString HighQualityUpgradesKey = QStringLiteral("HighQualityUpgrades");
const QString MouseQuantumKey = QStringLiteral("MouseQuantum");
const QString NetworkTypeKey = QStringLiteral("NetworkType");
const QString NetworkTypesKey = QStringLiteral("NetworkTypes");
const QString ScalingFactorKey = QStringLiteral("ScalingFactor");
const QString SendCommandKeyKey = QStringLiteral("SendCommandKey");
const QString SmallBlockImageFormatKey = QStringLiteral("SmallBlockImageFormat");

const QString MultiWindowChannelName = QStringLiteral("multiwindow");
const QString ClipboardChannelName = QStringLiteral("clipboard");
const QString MagellanChannelName = QStringLiteral("magellan");
const QString DiagnosticsChannelName = QStringLiteral("diagnostics");
const QString ClientCommChannelName = QStringLiteral("clientcomm");

const QString ShareTypeName = QStringLiteral("vn-share");
const QString NotifyTypeName = QStringLiteral("vn-notify");
const QString UrlTypeName = QStringLiteral("vn-url");

const QString ShareProtocolVersion = QStringLiteral("1.0");

const char ClipboardMimeType[] = "text/plain";

namespace {

// registerEventType hands out a fresh id on each call, so it is called once here during static
// initialisation and every caller of surfaceImageEventType sees the same id.
const QEvent::Type imageEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// Function-local statics: another translation unit may install its factory during its own static
// initialisation, before or after this one runs.
StartupWindowFactory& factorySlot() {
    static StartupWindowFactory factory = nullptr;
    return factory;
}

QPointer<QWindow>& windowSlot() {
    static QPointer<QWindow> window;
    return window;
}

// Qt calls this through qAddPreRoutine once the application object is constructed, before any
// event loop runs.
void startupRoutine() {
    // A window needs a GUI application; tools and tests that run a QCoreApplication get none.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) {
        return;
    }
    // The zero-delay timer fires only once the event loop runs, and the factory is read at that
    // moment, not when this routine runs.
    QTimer::singleShot(0, app, [] {
        StartupWindowFactory factory = factorySlot();
        if (!factory) {
            return;
        }
        // Any window left from an earlier run is deleted before it is replaced; an empty QPointer
        // gives null, and deleting null does nothing.
        delete windowSlot().data();
        windowSlot() = factory();
    });
    // A direct connection deletes the window inside the aboutToQuit emission, while the
    // application still exists; resetting the slot makes startupWindow return null afterwards.
    QObject::connect(
        app, &QCoreApplication::aboutToQuit, app,
        [] {
            delete windowSlot().data();
            windowSlot() = nullptr;
        },
        Qt::DirectConnection);
}

struct StartupRegistration {
    StartupRegistration() { qAddPreRoutine(startupRoutine); }
};
// Constructing this object during static initialisation is what registers the pre-routine.
const StartupRegistration startupRegistration;

} // namespace

const QMap<QString, QMessageBox::StandardButton>& notificationButtons() {
    // Built on the first call. Keys are lower-case and the QMap lookup is exact, so callers must
    // pass lower-case names.
    static const QMap<QString, QMessageBox::StandardButton> buttons{
        {QStringLiteral("ok"), QMessageBox::Ok},
        {QStringLiteral("open"), QMessageBox::Open},
        {QStringLiteral("save"), QMessageBox::Save},
        {QStringLiteral("cancel"), QMessageBox::Cancel},
        {QStringLiteral("close"), QMessageBox::Close},
        {QStringLiteral("discard"), QMessageBox::Discard},
        {QStringLiteral("apply"), QMessageBox::Apply},
        {QStringLiteral("reset"), QMessageBox::Reset},
        {QStringLiteral("restoredefaults"), QMessageBox::RestoreDefaults},
        {QStringLiteral("help"), QMessageBox::Help},
        {QStringLiteral("saveall"), QMessageBox::SaveAll},
        {QStringLiteral("yes"), QMessageBox::Yes},
        {QStringLiteral("yestoall"), QMessageBox::YesToAll},
        {QStringLiteral("no"), QMessageBox::No},
        {QStringLiteral("notoall"), QMessageBox::NoToAll},
        {QStringLiteral("abort"), QMessageBox::Abort},
        {QStringLiteral("retry"), QMessageBox::Retry},
        {QStringLiteral("ignore"), QMessageBox::Ignore},
    };
    return buttons;
}

QEvent::Type surfaceImageEventType() {
    return imageEventType;
}

void setStartupWindowFactory(StartupWindowFactory factory) {
    factorySlot() = factory;
}

QWindow* startupWindow() {
    return windowSlot().data();
}

// Examples with ceiling 600000: "00150" gives 150; "1e3", "-5" or "0" give defaultMs;
// "99999999999" gives 600000.
int millisecondsFromEnvironment(const char* name, int defaultMs, int ceilingMs) {
    const QByteArray text = qgetenv(name);
    if (text.isEmpty())
        return defaultMs;
    // However many digits there are, the value stops growing once it is past the ceiling.
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return defaultMs;
        // Capping at ceiling+1 keeps the running value from overflowing however long the digit
        // string is, and still marks it as past the ceiling for the final cut.
        value = qMin<qint64>(value * 10 + (c - '0'), qint64(ceilingMs) + 1);
    }
    // A string made only of zeros ends at 0 and falls back to the default.
    if (value <= 0)
        return defaultMs;
    return static_cast<int>(qMin<qint64>(value, ceilingMs));
}

} // namespace VnConstants
