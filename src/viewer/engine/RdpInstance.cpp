/*
 * RdpInstance holds at most one RdpMaster at a time and passes its change signals on under its own
 * names, so that a window can follow the instance across sessions. When the master reports
 * finished, the instance records the message and level, tears the master down and emits
 * runningChanged(false) and then finished. Property getters and setters pass through to the master
 * while one exists. RdpDefaultHandlers answers an instance's wants-to signals: quit is queued to
 * the instance, and the options or sharing panel is created once, tracked by a QPointer, and
 * raised or shown again on later requests. Two free functions report the primary screen's geometry
 * and whether a rectangle touches any screen.
 */
#include "viewer/engine/RdpInstance.h"

#include "viewer/engine/RdpMaster.h"
#include "viewer/widgets/RdpOptionsWidget.h"
#include "viewer/widgets/RdpSharingWidget.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QLabel>
#include <QMetaObject>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

RdpInstance::RdpInstance(QObject* parent)
    : QObject(parent) {
    // The client meta types are registered here, before start can create a master whose signals
    // carry them.
    registerRdpClientMetaTypes();
}

RdpInstance::~RdpInstance() {
    // A session still running when the instance is destroyed is deleted here at once, without
    // stop(); no handleFinished runs for it, so runningChanged(false) and finished are not emitted
    // from this class.
    delete m_master;
}

void RdpInstance::start(const QNetworkRequest& request, const QNetworkProxy& proxy,
                        const QString& displayName, const QString& password, const QString& geometry,
                        const QString& windowTitle, bool startFullScreen, const QVariantMap& connectInfo) {
    // A single endpoint becomes a one-element request list; all session setup lives in
    // startWithRequests.
    startWithRequests({request}, proxy, displayName, password, geometry, windowTitle, startFullScreen,
                      connectInfo);
}

void RdpInstance::startWithRequests(const QList<QNetworkRequest>& requests, const QNetworkProxy& proxy,
                                    const QString& displayName, const QString& password,
                                    const QString& geometry, const QString& windowTitle, bool startFullScreen,
                                    const QVariantMap& connectInfo) {
    // A second start while a session runs is ignored; a new one can only begin once handleFinished
    // has cleared m_master.
    if (m_master) {
        return;
    }
    // The master has no QObject parent: this instance owns it through m_master and frees it either
    // in the destructor or through deleteLater in handleFinished. Missing connectInfo keys yield
    // empty strings here and an empty array for NetworkTypes below.
    auto* master = new RdpMaster(requests, proxy, displayName, password, geometry, windowTitle,
                                 startFullScreen, connectInfo.value(QStringLiteral("SessionId")).toString(),
                                 connectInfo.value(QStringLiteral("RealHost")).toString(), nullptr);
    m_master = master;
    master->setNetworkTypes(connectInfo.value(QStringLiteral("NetworkTypes")).toJsonArray());

    connect(master, &RdpMaster::scalingFactorChanged, this, &RdpInstance::scalingFactorChanged);
    connect(master, &RdpMaster::networkTypesChanged, this, &RdpInstance::networkTypesChanged);
    connect(master, &RdpMaster::networkTypeChanged, this, &RdpInstance::networkTypeChanged);
    connect(master, &RdpMaster::adjustsAutomaticallyChanged, this, &RdpInstance::adjustsAutomaticallyChanged);
    connect(master, &RdpMaster::smallBlockImageFormatChanged, this,
            &RdpInstance::smallBlockImageFormatChanged);
    connect(master, &RdpMaster::bigBlockImageFormatChanged, this, &RdpInstance::bigBlockImageFormatChanged);
    connect(master, &RdpMaster::bigBlockMinimumSizeChanged, this, &RdpInstance::bigBlockMinimumSizeChanged);
    connect(master, &RdpMaster::compressionLevelChanged, this, &RdpInstance::compressionLevelChanged);
    connect(master, &RdpMaster::framesPerSecondChanged, this, &RdpInstance::framesPerSecondChanged);
    connect(master, &RdpMaster::frameWindowSizeChanged, this, &RdpInstance::frameWindowSizeChanged);
    connect(master, &RdpMaster::mouseQuantumChanged, this, &RdpInstance::mouseQuantumChanged);
    connect(master, &RdpMaster::fullScreensOnCurrentMonitorChanged, this,
            &RdpInstance::fullScreensOnCurrentMonitorChanged);
    connect(master, &RdpMaster::capturesKeysChanged, this, &RdpInstance::capturesKeysChanged);
    connect(master, &RdpMaster::highQualityUpgradesChanged, this, &RdpInstance::highQualityUpgradesChanged);
    connect(master, &RdpMaster::dpiChanged, this, &RdpInstance::dpiChanged);
    connect(master, &RdpMaster::connectedChanged, this, &RdpInstance::connectedChanged);
    connect(master, &RdpMaster::drawImmediatelyChanged, this, &RdpInstance::drawImmediatelyChanged);
    // m_wasConnected only ever becomes true in this file, so it still records a connection after
    // the session drops or ends.
    connect(master, &RdpMaster::connectedChanged, this, [this](bool connected) {
        if (connected) {
            m_wasConnected = true;
        }
    });
    connect(master, &RdpMaster::focusChanged, this, &RdpInstance::focusChanged);
    connect(master, &RdpMaster::shareEnabledChanged, this, &RdpInstance::shareEnabledChanged);
    connect(master, &RdpMaster::clientMeChanged, this, &RdpInstance::clientMeChanged);
    connect(master, &RdpMaster::clientsChanged, this, &RdpInstance::clientsChanged);
    connect(master, &RdpMaster::cursorPosChanged, this, &RdpInstance::cursorPosChanged);
    connect(master, &RdpMaster::cursorDownChanged, this, &RdpInstance::cursorDownChanged);
    connect(master, &RdpMaster::wantsToShowOptions, this, &RdpInstance::wantsToShowOptions);
    connect(master, &RdpMaster::wantsToCloseOptions, this, &RdpInstance::wantsToCloseOptions);
    connect(master, &RdpMaster::wantsToShowSharing, this, &RdpInstance::wantsToShowSharing);
    connect(master, &RdpMaster::wantsToCloseSharing, this, &RdpInstance::wantsToCloseSharing);
    connect(master, &RdpMaster::wantsToQuit, this, &RdpInstance::wantsToQuit);
    // Also the changes that only arrive later (codecs at the handshake), so that a window following the
    // instance never misses them.
    connect(master, &RdpMaster::supportedCodecsChanged, this, &RdpInstance::supportedCodecsChanged);
    connect(master, &RdpMaster::sendCommandKeyChanged, this, &RdpInstance::sendCommandKeyChanged);
    connect(master, &RdpMaster::commandSendsAltChanged, this, &RdpInstance::commandSendsAltChanged);
    connect(master, &RdpMaster::handlePrimarySelectionChanged, this,
            &RdpInstance::handlePrimarySelectionChanged);
    connect(master, &RdpMaster::autoResizeChanged, this, &RdpInstance::autoResizeChanged);
    // Queued so that handleFinished runs from the event loop after the master's own emitting code
    // has returned, never inside it.
    connect(master, &RdpMaster::finished, this, &RdpInstance::handleFinished, Qt::QueuedConnection);

    // The previous session's result is cleared, so finishMessage and finishLevel describe only the
    // session being started once it ends.
    m_finishMessage.clear();
    m_finishLevel = 0;
    emit runningChanged(true);
}

void RdpInstance::handleFinished(QString message, uchar level) {
    // A finished arriving after the session was already ended, for example quit followed by the
    // master's own finished, finds m_master null and does nothing, so finished is emitted once per
    // session.
    RdpMaster* master = m_master;
    if (!master) {
        return;
    }
    // The title and whether the session got into its main sequence are read while the master still
    // exists; m_reachedSession stays true once any session reached it.
    m_lastWindowTitle = master->windowTitle();
    m_reachedSession = m_reachedSession || master->inMainSequence();
    // m_master is cleared before the signals below, so handlers of runningChanged or finished
    // already get the defaults from the getters and may start a new session.
    m_master = nullptr;
    // The session may end from an event handler of one of its own windows: stop it now, delete it (and
    // with it its windows) once that handler has returned.
    disconnect(master, nullptr, this, nullptr);
    // Disconnecting first means anything the master emits while stopping or before its deferred
    // deletion no longer reaches this instance.
    master->stop();
    master->deleteLater();
    m_finishMessage = message;
    m_finishLevel = level;
    emit runningChanged(false);
    // finished comes last, after the level is stored: main's handler reads finishLevel to choose
    // the exit code.
    emit finished();
}

void RdpInstance::quit() {
    // A quit ends the session synchronously as if the server had closed it without naming a fault;
    // main's endedWithError counts that level as a normal end, so exit code 0.
    handleFinished(QString(), Protocol::ErrorLevel::Unspecified);
}

// Getters answer fixed defaults without a session; setters and methods then do nothing.
QString RdpInstance::sessionId() const {
    return m_master ? m_master->sessionId() : QString();
}
bool RdpInstance::isSingleApplication() const {
    return m_master ? m_master->isSingleApplication() : false;
}
QString RdpInstance::windowTitle() const {
    return m_master ? m_master->windowTitle() : QString();
}
double RdpInstance::scalingFactor() const {
    return m_master ? m_master->scalingFactor() : 0.0;
}
void RdpInstance::setScalingFactor(double factor) {
    if (m_master) {
        m_master->setScalingFactor(factor);
    }
}
QJsonArray RdpInstance::networkTypes() const {
    return m_master ? m_master->networkTypes() : QJsonArray();
}
void RdpInstance::setNetworkTypes(const QJsonArray& types) {
    if (m_master) {
        m_master->setNetworkTypes(types);
    }
}
QString RdpInstance::networkType() const {
    return m_master ? m_master->networkType() : QString();
}
void RdpInstance::setNetworkType(const QString& id) {
    if (m_master) {
        m_master->setNetworkType(id);
    }
}
bool RdpInstance::adjustsAutomatically() const {
    // Unlike the other flags, the default without a session is true.
    return m_master ? m_master->adjustsAutomatically() : true;
}
void RdpInstance::setAdjustsAutomatically(bool on) {
    if (m_master) {
        m_master->setAdjustsAutomatically(on);
    }
}
int RdpInstance::compressionLevel() const {
    return m_master ? m_master->compressionLevel() : 0;
}
void RdpInstance::setCompressionLevel(int level) {
    if (m_master) {
        m_master->setCompressionLevel(level);
    }
}
uchar RdpInstance::smallBlockImageFormat() const {
    // Both image formats default to Rfx7 without a session.
    return m_master ? m_master->smallBlockImageFormat() : Protocol::Codecs::Rfx7;
}
void RdpInstance::setSmallBlockImageFormat(uchar codec) {
    if (m_master) {
        m_master->setSmallBlockImageFormat(codec);
    }
}
uchar RdpInstance::bigBlockImageFormat() const {
    return m_master ? m_master->bigBlockImageFormat() : Protocol::Codecs::Rfx7;
}
void RdpInstance::setBigBlockImageFormat(uchar codec) {
    if (m_master) {
        m_master->setBigBlockImageFormat(codec);
    }
}
int RdpInstance::bigBlockMinimumSize() const {
    return m_master ? m_master->bigBlockMinimumSize() : 256;
}
void RdpInstance::setBigBlockMinimumSize(int size) {
    if (m_master) {
        // The single size is passed for both of the master's minimum-size arguments, so the
        // minimum block is square, for example 256 by 256.
        m_master->setBigBlockMinimumSize(size, size);
    }
}
int RdpInstance::framePerSecond() const {
    return m_master ? m_master->framePerSecond() : 0;
}
void RdpInstance::setFramePerSecond(int fps) {
    if (m_master) {
        m_master->setFramePerSecond(fps);
    }
}
int RdpInstance::frameWindowSize() const {
    return m_master ? m_master->frameWindowSize() : 0;
}
void RdpInstance::setFrameWindowSize(int frames) {
    if (m_master) {
        m_master->setFrameWindowSize(frames);
    }
}
int RdpInstance::mouseQuantum() const {
    return m_master ? m_master->mouseQuantum() : 0;
}
void RdpInstance::setMouseQuantum(int msecs) {
    if (m_master) {
        m_master->setMouseQuantum(msecs);
    }
}
bool RdpInstance::fullScreensOnCurrentMonitor() const {
    return m_master ? m_master->fullScreensOnCurrentMonitor() : false;
}
void RdpInstance::setFullScreensOnCurrentMonitor(bool on) {
    if (m_master) {
        m_master->setFullScreensOnCurrentMonitor(on);
    }
}
bool RdpInstance::capturesKeys() const {
    return m_master ? m_master->capturesKeys() : false;
}
void RdpInstance::setCapturesKeys(bool on) {
    if (m_master) {
        m_master->setCapturesKeys(on);
    }
}
bool RdpInstance::sendCommandKey() const {
    return m_master ? m_master->sendCommandKey() : false;
}
void RdpInstance::setSendCommandKey(bool on) {
    if (m_master) {
        m_master->setSendCommandKey(on);
    }
}
bool RdpInstance::commandSendsAlt() const {
    return m_master ? m_master->commandSendsAlt() : false;
}
void RdpInstance::setCommandSendsAlt(bool on) {
    if (m_master) {
        m_master->setCommandSendsAlt(on);
    }
}
bool RdpInstance::handlePrimarySelection() const {
    return m_master ? m_master->handlePrimarySelection() : false;
}
void RdpInstance::setHandlePrimarySelection(bool on) {
    if (m_master) {
        m_master->setHandlePrimarySelection(on);
    }
}
bool RdpInstance::drawImmediately() const {
    return m_master ? m_master->drawImmediately() : false;
}
void RdpInstance::setDrawImmediately(bool on) {
    if (m_master) {
        m_master->setDrawImmediately(on);
    }
}
int RdpInstance::dpi() const {
    // 96 is answered without a session.
    return m_master ? m_master->dpi() : 96;
}
void RdpInstance::setDpi(int dpi) {
    if (m_master) {
        m_master->setDpi(dpi);
    }
}
bool RdpInstance::highQualityUpgrades() const {
    return m_master ? m_master->highQualityUpgrades() : false;
}
void RdpInstance::setHighQualityUpgrades(bool on) {
    if (m_master) {
        m_master->setHighQualityUpgrades(on);
    }
}
bool RdpInstance::autoResize() const {
    return m_master ? m_master->autoResize() : false;
}
void RdpInstance::setAutoResize(bool on) {
    if (m_master) {
        m_master->setAutoResize(on);
    }
}
bool RdpInstance::connected() const {
    return m_master ? m_master->connected() : false;
}
bool RdpInstance::focus() const {
    return m_master ? m_master->focus() : false;
}
void RdpInstance::setShareEnabled(bool enabled) {
    // Sharing state lives on the instance itself rather than on the master, so it can be set
    // without a session; the signal fires only on a real change, so setting true twice emits once.
    if (enabled == m_shareEnabled) {
        return;
    }
    m_shareEnabled = enabled;
    emit shareEnabledChanged(enabled);
}
RdpClient RdpInstance::clientMe() const {
    return m_master ? m_master->clientMe() : RdpClient();
}
QList<RdpClient> RdpInstance::clients() const {
    return m_master ? m_master->clients() : QList<RdpClient>();
}
QPoint RdpInstance::cursorPos() const {
    return m_master ? m_master->cursorPos() : QPoint();
}
bool RdpInstance::cursorDown() const {
    return m_master ? m_master->cursorDown() : false;
}
QSet<Protocol::Byte> RdpInstance::supportedCodecs() const {
    return m_master ? m_master->supportedCodecs() : QSet<Protocol::Byte>();
}

void RdpInstance::enableOutput() {
    if (m_master) {
        m_master->enableOutput();
    }
}
void RdpInstance::disableOutput() {
    if (m_master) {
        m_master->disableOutput();
    }
}
void RdpInstance::resizeDesktop(QSize size) {
    if (m_master) {
        m_master->resizeDesktop(size);
    }
}
void RdpInstance::resizeDesktop(QSize size, QSize sizeMM) {
    if (m_master) {
        m_master->resizeDesktop(size, sizeMM);
    }
}
void RdpInstance::restoreWindows() {
    if (m_master) {
        m_master->restoreWindows();
    }
}
void RdpInstance::diagnostics() {
    if (m_master) {
        m_master->diagnostics();
    }
}
void RdpInstance::sendHello(QString name) {
    if (m_master) {
        m_master->sendHello(name);
    }
}
void RdpInstance::renameClient(QString id, QString name) {
    if (m_master) {
        m_master->renameClient(id, name);
    }
}
void RdpInstance::updateClient(QString id, QString status, QString role, QString name) {
    if (m_master) {
        m_master->updateClient(id, status, role, name);
    }
}
void RdpInstance::kickClient(QString id) {
    if (m_master) {
        // Kicking from here always passes an empty second argument to the master.
        m_master->kickClient(id, QString());
    }
}
void RdpInstance::giveInputToClient(QString id) {
    if (m_master) {
        m_master->giveInputToClient(id);
    }
}
void RdpInstance::sendClientToLobby(QString id) {
    if (m_master) {
        m_master->sendClientToLobby(id);
    }
}
void RdpInstance::admitClientFromLobby(QString id) {
    if (m_master) {
        m_master->admitClientFromLobby(id);
    }
}

// ---- default handlers ----------------------------------------------------------------------------------

RdpDefaultHandlers::RdpDefaultHandlers(RdpInstance* instance, QObject* parent)
    : QObject(parent)
    , m_instance(instance) {
    // The handlers listen to the instance, not to a master, so they keep working for every session
    // the instance starts.
    connect(instance, &RdpInstance::wantsToQuit, this, &RdpDefaultHandlers::handleWantsToQuitFromInstance);
    connect(instance, &RdpInstance::wantsToShowOptions, this,
            &RdpDefaultHandlers::handleWantsToShowOptionsFromInstance);
    connect(instance, &RdpInstance::wantsToCloseOptions, this,
            &RdpDefaultHandlers::handleWantsToCloseOptionsFromInstance);
    connect(instance, &RdpInstance::wantsToShowSharing, this,
            &RdpDefaultHandlers::handleWantsToShowSharingFromInstance);
    connect(instance, &RdpInstance::wantsToCloseSharing, this,
            &RdpDefaultHandlers::handleWantsToCloseSharingFromInstance);
}

RdpDefaultHandlers::~RdpDefaultHandlers() = default;

void RdpDefaultHandlers::handleWantsToQuitFromInstance() {
    // Queued so that quit, and with it handleFinished and the master's stop, runs only after the
    // emitting code has returned.
    QMetaObject::invokeMethod(m_instance, "quit", Qt::QueuedConnection);
}

QWidget* RdpDefaultHandlers::createPanel(Panel panel, RdpInstance* instance) {
    // Sharing gets the sharing widget; every other panel value gets the options widget.
    if (panel == Panel::Sharing) {
        return new RdpSharingWidget(instance);
    }
    return new RdpOptionsWidget(instance, nullptr);
}

void RdpDefaultHandlers::showPanel(QPointer<QWidget>& window, Panel panel) {
    if (!window) {
        window = createPanel(panel, m_instance);
        // Delete-on-close together with the QPointer means a closed panel is freed and the pointer
        // nulled, so the next request builds a fresh one.
        window->setAttribute(Qt::WA_DeleteOnClose);
        // When the handlers are destroyed, the open panel is closed and, by delete-on-close,
        // deleted with them.
        connect(this, &QObject::destroyed, window, &QWidget::close);
        // The title is taken from the session at creation; without a session the part before the
        // dash is empty.
        window->setWindowTitle(QStringLiteral("%1 - %2").arg(
            m_instance->windowTitle(), panel == Panel::Options ? tr("Options") : tr("Sharing")));
        window->show();
    }
    // Three cases: a visible but minimized panel has its minimized flag cleared and is made
    // active; a visible one is raised and activated; a hidden one is shown again. A panel created
    // just above is visible and takes the second branch.
    if (window->isVisible() && window->isMinimized()) {
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    } else if (window->isVisible()) {
        window->raise();
        window->activateWindow();
    } else {
        window->show();
        window->activateWindow();
    }
}

void RdpDefaultHandlers::handleWantsToShowOptionsFromInstance() {
    showPanel(m_optionsWindow, Panel::Options);
}

void RdpDefaultHandlers::handleWantsToCloseOptionsFromInstance() {
    // Closing also deletes the panel through delete-on-close; nothing happens if it was never
    // opened or is already gone.
    if (m_optionsWindow) {
        m_optionsWindow->close();
    }
}

void RdpDefaultHandlers::handleWantsToShowSharingFromInstance() {
    showPanel(m_sharingWindow, Panel::Sharing);
}

void RdpDefaultHandlers::handleWantsToCloseSharingFromInstance() {
    if (m_sharingWindow) {
        m_sharingWindow->close();
    }
}

// ---- screens -------------------------------------------------------------------------------------------

QRect primaryScreenGeometry() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the result is a null QRect.
    return screen ? screen->geometry() : QRect();
}

// With no screens, or an empty rect, which has no pixel in common with any screen, the answer is
// false.
bool intersectsAnyScreen(const QRect& rect) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (const QScreen* screen : screens) {
        if (screen->geometry().intersects(rect)) {
            return true;
        }
    }
    return false;
}
