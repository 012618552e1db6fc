/*
 * Hosts one session desktop in a window: a stacked widget holds the desktop view inside a scroll
 * area, a display-name page and a lobby page, and a toolbar and participant banner slide over it
 * through geometry animations and single-shot timers. The session's signals pick the page, show
 * banners and trigger resizes, and the toolbar's signals drive full screen, options, sharing,
 * diagnostics and disconnect. With automatic resizing on, viewport changes become desktop sizes
 * sent to the session, throttled by sizeTimer. An event filter on the scroll area, its scroll
 * bars, the desktop view, the toolbar, the banner and the diagnostics window links resizes and
 * input to these parts. desktopView must exist before buildForm, and scroll must exist before the
 * filters are installed.
 */
#include "viewer/widgets/RdpWidgetDesktopCaddy.h"

#include "viewer/engine/RdpMaster.h"
#include "viewer/engine/VnCcSession.h"
#include "viewer/widgets/RdpMapping.h"
#include "viewer/widgets/RdpWidgetDesktop.h"
#include "viewer/widgets/RdpWidgetDesktopCaddySupport.h"
#include "viewer/widgets/RdpWidgetNotification.h"
#include "viewer/widgets/RdpWidgetToolbar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// Shown on the lobby page; it is passed through tr() only when the page is built.
const char* const lobbyHtml = "<div style='width:100%; text-align:center'><h1>You are in the lobby.</h1> "
                              "<p>A moderator will admit you shortly.</p></div>";

// The resize button is enabled only while our own status is empty or "input"; "lobby" or any other
// status disables it.
bool mayResize(const RdpClient& me) {
    return me.status.isEmpty() || me.status == QLatin1String("input");
}

} // namespace

RdpWidgetDesktopCaddy::RdpWidgetDesktopCaddy(RdpMaster* master, quint32 windowId, bool fullScreen,
                                             QWidget* parent)
    : RdpWidget(master, windowId, parent) {
    // Made before buildForm, which puts it into the scroll area; the scroll area then becomes its
    // parent.
    desktopView = new RdpWidgetDesktop(master, 0, nullptr);
    // Single-shot: after each size is sent, later viewport changes are only computed until the
    // timeout calls maybeSendSize with the latest one.
    sizeTimer.setSingleShot(true);
    sizeTimer.setInterval(sizeIntervalMs);
    connect(&sizeTimer, &QTimer::timeout, this, &RdpWidgetDesktopCaddy::maybeSendSize);

    toolbarWidget = new RdpWidgetToolbar(this);
    // The toolbar slides by animating its geometry between the hidden and shown rectangles.
    toolbarAnimation = new QPropertyAnimation(toolbarWidget, "geometry", this);
    toolbarAnimation->setDuration(slideMs);
    toolbarTimer.setSingleShot(true);
    // When this fires, a toolbar left in the shown rectangle slides back out.
    toolbarTimer.setInterval(stayMs);
    connect(&toolbarTimer, &QTimer::timeout, this, &RdpWidgetDesktopCaddy::animateToolbarOut);

    notificationWidget = new RdpWidgetNotification(this);
    notificationAnimation = new QPropertyAnimation(notificationWidget, "geometry", this);
    notificationAnimation->setDuration(slideMs);
    notificationTimer.setSingleShot(true);
    notificationTimer.setInterval(stayMs);
    connect(&notificationTimer, &QTimer::timeout, this, &RdpWidgetDesktopCaddy::animateNotificationOut);

    buildForm();
    toolbarWidget->hide();

    // Without a session, the window is still built but none of the session's signals are wired.
    if (master) {
        setProperty("SendCommandKey", master->sendCommandKey());
        if (!master->windowTitle().isEmpty())
            setWindowTitle(master->windowTitle());

        connect(master, &RdpMaster::sendCommandKeyChanged, this,
                [this](bool on) { setProperty("SendCommandKey", on); });
        // A zoom change refits the desktop only while the resize button is checked.
        connect(master, &RdpMaster::scalingFactorChanged, this, [this](double factor) {
            if (toolbarWidget->isResizeChecked())
                resizeDesktopToViewport(factor);
        });
        // Any change to sharing sends the hello again with the current display name.
        connect(master, &RdpMaster::shareEnabledChanged, this, [this](bool) {
            if (RdpMaster* session = this->master())
                session->sendHello(session->displayName());
        });
        connect(master, &RdpMaster::clientMeChanged, this, &RdpWidgetDesktopCaddy::selectPage);
        connect(master, &RdpMaster::clientsChanged, this, &RdpWidgetDesktopCaddy::notifyParticipants);
        // The millimetre size depends on the session's dpi, so a dpi change recomputes the desired
        // size.
        connect(master, &RdpMaster::dpiChanged, this, [this](int) {
            if (RdpMaster* session = this->master(); session && toolbarWidget->isResizeChecked())
                resizeDesktopToViewport(session->scalingFactor());
        });
    }

    scroll->installEventFilter(this);
    scroll->horizontalScrollBar()->installEventFilter(this);
    scroll->verticalScrollBar()->installEventFilter(this);
    desktopView->installEventFilter(this);
    toolbarWidget->installEventFilter(this);
    notificationWidget->installEventFilter(this);
    // Keys go to the desktop view first, not to the toolbar or the scroll area.
    desktopView->setFocus(Qt::OtherFocusReason);

    connect(toolbarWidget, &RdpWidgetToolbar::clickedDisconnect, this,
            &RdpWidgetDesktopCaddy::disconnectFromSession);
    // The options and sharing views are asked to close before the window's flags and geometry
    // change.
    connect(toolbarWidget, &RdpWidgetToolbar::clickedFullScreen, this, [this](bool on) {
        if (RdpMaster* session = this->master()) {
            emit session->wantsToCloseOptions();
            emit session->wantsToCloseSharing();
        }
        if (on)
            enterFullScreen();
        else
            leaveFullScreen();
    });
    connect(toolbarWidget, &RdpWidgetToolbar::clickedOptions, this,
            &RdpWidgetDesktopCaddy::showOptionsDialog);
    // The choice is stored in the session; turning it on fits the desktop at once, and turning it
    // off sends nothing.
    connect(toolbarWidget, &RdpWidgetToolbar::clickedResize, this, [this](bool on) {
        RdpMaster* session = this->master();
        if (!session)
            return;
        session->setAutoResize(on);
        if (on)
            resizeDesktopToViewport(session->scalingFactor());
    });
    connect(toolbarWidget, &RdpWidgetToolbar::clickedSharing, this, [this] {
        if (RdpMaster* session = this->master())
            emit session->wantsToShowSharing();
    });
    connect(toolbarWidget, &RdpWidgetToolbar::clickedDiagnostics, this,
            &RdpWidgetDesktopCaddy::toggleDiagnostics);
    // The session owns this window; the QPointer only watches it, and the button starts out
    // matching its visibility.
    if (master && master->diagnosticsWindow()) {
        diagnosticsView = master->diagnosticsWindow();
        diagnosticsView->installEventFilter(this);
        toolbarWidget->setDiagnosticsChecked(diagnosticsView->isVisible());
    }

    toolbarWidget->setAutoFillBackground(true);
    toolbarWidget->setMouseTracking(true);
    // The way out of the session stays open while the server holds a notification box up.
    toolbarWidget->setProperty(VnCcSession::WindowControlProperty, true);
    // At this point `me` is still the member's initial value, since no clientMeChanged has arrived
    // yet.
    toolbarWidget->setResizeEnabled(mayResize(me));
    toolbarWidget->setResizeChecked(master && master->autoResize());
    toolbarWidget->show();
    toolbarWidget->raise();
    notificationWidget->setMouseTracking(true);
    notificationWidget->show();
    notificationWidget->raise();
    // A finished slide-in leaves the banner off the hidden rectangle, so it starts the stay timer;
    // a finished slide-out does not.
    connect(notificationAnimation, &QPropertyAnimation::finished, this, [this] {
        if (notificationWidget->geometry() != notificationHiddenGeometry())
            notificationTimer.start();
    });

    // The size the session asks for, also when the server's desktop of another size came before this
    // window was made.
    const QSize asked = master ? master->defaultViewSize() : QSize();
    // The session's default view size is mapped through its scaling factor; if that size is not
    // valid, the desktop view's size is used instead.
    resize(asked.isValid() ? mapSizeFromServer(asked, master->scalingFactor()) : desktopView->size());
    // The hidden rectangles depend on the window's size, so both widgets are placed for the new
    // size.
    snapBoth();
    // Entered after the resize, so the saved geometry is the normal window's size.
    if (fullScreen)
        enterFullScreen();
}

RdpWidgetDesktopCaddy::~RdpWidgetDesktopCaddy() = default;

// Page order in the stack must match the Page enum: view 0, user 1, lobby 2.
void RdpWidgetDesktopCaddy::buildForm() {
    setObjectName(QStringLiteral("RdpWidgetDesktopCaddy"));
    // These sizes are the form's defaults; the constructor resizes the window again after
    // buildForm returns.
    resize(1103, 798);
    setMinimumSize(320, 240);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetMaximumSize);
    stack = new QStackedWidget(this);
    stack->setObjectName(QStringLiteral("StackedWidget"));
    layout->addWidget(stack);

    auto* viewPage = new QWidget();
    viewPage->setObjectName(QStringLiteral("ViewPage"));
    auto* viewLayout = new QVBoxLayout(viewPage);
    viewLayout->setObjectName(QStringLiteral("verticalLayout_5"));
    viewLayout->setSpacing(0);
    viewLayout->setContentsMargins(0, 0, 0, 0);
    scroll = new QScrollArea(viewPage);
    scroll->setObjectName(QStringLiteral("ScrollArea"));
    scroll->setFocusPolicy(Qt::ClickFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFrameShadow(QFrame::Plain);
    scroll->setLineWidth(0);
    // A desktop smaller than the viewport sits at the top-left, not centred.
    scroll->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll->setWidget(desktopView);
    viewLayout->addWidget(scroll);
    stack->addWidget(viewPage);

    auto* userPage = new QWidget();
    userPage->setObjectName(QStringLiteral("UserPage"));
    auto* userLayout = new QVBoxLayout(userPage);
    userLayout->setObjectName(QStringLiteral("verticalLayout_4"));
    userLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* nameLabel = new QLabel(userPage);
    nameLabel->setObjectName(QStringLiteral("NameLabel"));
    nameLabel->setTextFormat(Qt::PlainText);
    nameLabel->setText(tr("Display Name"));
    userLayout->addWidget(nameLabel);
    auto* nameEdit = new QLineEdit(userPage);
    nameEdit->setObjectName(QStringLiteral("NameLineEdit"));
    userLayout->addWidget(nameEdit);
    auto* buttons = new QDialogButtonBox(userPage);
    buttons->setObjectName(QStringLiteral("JoinButtonBox"));
    buttons->setStandardButtons(QDialogButtonBox::NoButton);
    buttons->setCenterButtons(true);
    buttons->addButton(tr("Join"), QDialogButtonBox::AcceptRole);
    userLayout->addWidget(buttons);
    userLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    stack->addWidget(userPage);
    // The name is sent as typed, even when empty; the line edit belongs to userPage and lives as
    // long as the window.
    connect(buttons, &QDialogButtonBox::accepted, this, [this, nameEdit] {
        if (RdpMaster* session = master())
            session->sendHello(nameEdit->text());
    });

    auto* lobbyPage = new QWidget();
    lobbyPage->setObjectName(QStringLiteral("LobbyPage"));
    auto* lobbyLayout = new QVBoxLayout(lobbyPage);
    lobbyLayout->setObjectName(QStringLiteral("verticalLayout_2"));
    lobbyLayout->setSpacing(0);
    lobbyLayout->setContentsMargins(0, 0, 0, 0);
    auto* browser = new QTextBrowser(lobbyPage);
    browser->setObjectName(QStringLiteral("TextBrowser"));
    browser->setFrameShadow(QFrame::Plain);
    browser->setLineWidth(0);
    browser->setAlignment(Qt::AlignCenter);
    browser->setHtml(tr(lobbyHtml));
    lobbyLayout->addWidget(browser);
    stack->addWidget(lobbyPage);

    stack->setCurrentIndex(ViewPage);
    // Connects any slots named on_<objectName>_<signal> to the objects named above.
    QMetaObject::connectSlotsByName(this);
}

int RdpWidgetDesktopCaddy::currentPage() const {
    return stack->currentIndex();
}

// Sizes and positions

QRect RdpWidgetDesktopCaddy::toolbarHiddenGeometry() const {
    // Computed from the current window rectangle on each call, so the result follows resizes;
    // eventFilter relies on exact equality with these rectangles.
    return CaddySupport::toolbarHiddenGeometry(rect(), toolbarWidget->size());
}

QRect RdpWidgetDesktopCaddy::toolbarShownGeometry() const {
    return CaddySupport::toolbarShownGeometry(rect(), toolbarWidget->size());
}

QRect RdpWidgetDesktopCaddy::notificationHiddenGeometry() const {
    return CaddySupport::bannerHiddenGeometry(rect(), notificationWidget->size());
}

QRect RdpWidgetDesktopCaddy::notificationShownGeometry() const {
    return CaddySupport::bannerShownGeometry(rect(), notificationWidget->size());
}

// The animation and its stay timer are stopped first, so a slide always restarts from `from`, even
// in the middle of another slide, and a pending slide-out cannot fire during it.
void RdpWidgetDesktopCaddy::slide(QPropertyAnimation* animation, QTimer& timer, const QRect& from,
                                  const QRect& to) {
    animation->stop();
    timer.stop();
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setCurrentTime(0);
    animation->start();
}

void RdpWidgetDesktopCaddy::animateNotificationIn() {
    slide(notificationAnimation, notificationTimer, notificationHiddenGeometry(),
          notificationShownGeometry());
}

void RdpWidgetDesktopCaddy::animateNotificationOut() {
    slide(notificationAnimation, notificationTimer, notificationShownGeometry(),
          notificationHiddenGeometry());
}

void RdpWidgetDesktopCaddy::animateToolbarIn() {
    slide(toolbarAnimation, toolbarTimer, toolbarHiddenGeometry(), toolbarShownGeometry());
}

void RdpWidgetDesktopCaddy::animateToolbarOut() {
    slide(toolbarAnimation, toolbarTimer, toolbarShownGeometry(), toolbarHiddenGeometry());
}

// Places the banner at once, with no animation, and cancels any pending slide-out.
void RdpWidgetDesktopCaddy::hideNotification() {
    notificationAnimation->stop();
    notificationTimer.stop();
    notificationWidget->setGeometry(notificationHiddenGeometry());
}

void RdpWidgetDesktopCaddy::hideToolbar() {
    toolbarAnimation->stop();
    toolbarTimer.stop();
    toolbarWidget->setGeometry(toolbarHiddenGeometry());
}

// A new window size moves the hidden and shown rectangles, so both widgets are put back to hidden
// and any banner showing is dropped.
void RdpWidgetDesktopCaddy::snapBoth() {
    hideToolbar();
    hideNotification();
}

// Desktop size

void RdpWidgetDesktopCaddy::computeDesiredSize(double factor) {
    RdpMaster* session = master();
    if (!session)
        return;
    // The scroll area's full size, scroll bars included, is the viewport sent to the server
    // sizing.
    const QSize viewport = scroll->size();
    // While the view exactly fills the viewport, the size it shows is the size to ask for: at zooms
    // below 1x not every server size has a local size of its own.
    const QSize shown = session->mainView() ? session->mainView()->surfaceSize() : QSize();
    // serverSizes remembers the server size the window was fitted to, so the same viewport gives
    // back that size across zoom changes.
    wantedSize = CaddySupport::boundedServerSize(serverSizes.serverSize(viewport, factor, shown));
    // When no millimetre size can be derived, wantedSizeMM becomes an invalid QSize, and
    // maybeSendSize then sends the pixel size alone.
    const std::optional<QSize> millimetres = CaddySupport::desktopMillimetreSize(
        viewport, factor, session->dpi(), CaddySupport::screenPhysicalDpis());
    wantedSizeMM = millimetres ? CaddySupport::boundedServerSize(*millimetres) : QSize();
}

// Sends at once, whether or not sizeTimer is running; only viewportResized waits for the timer.
void RdpWidgetDesktopCaddy::resizeDesktopToViewport(double factor) {
    computeDesiredSize(factor);
    maybeSendSize();
}

void RdpWidgetDesktopCaddy::maybeSendSize() {
    RdpMaster* session = master();
    if (!session)
        return;
    // A repeated size is skipped and does not restart the timer, so the next real change is not
    // held back.
    if (lastSentSize == wantedSize && lastSentSizeMM == wantedSizeMM)
        return;
    if (!wantedSize.isValid())
        return;
    // A negative session dpi or a missing millimetre size sends only the pixel size.
    if (session->dpi() < 0 || !wantedSizeMM.isValid())
        session->resizeDesktop(wantedSize);
    else
        session->resizeDesktop(wantedSize, wantedSizeMM);
    lastSentSize = wantedSize;
    lastSentSizeMM = wantedSizeMM;
    // Example: resizes at 0, 30 and 60 ms send the first size at once and compute the other two;
    // at 100 ms the timeout sends the 60 ms size and starts the timer again.
    sizeTimer.start();
}

// Full screen

void RdpWidgetDesktopCaddy::enterFullScreen() {
    // Entering twice only syncs the button; the saved state from the first entry is kept.
    if (fullScreenActive) {
        toolbarWidget->setFullScreenChecked(true);
        return;
    }
    RdpMaster* session = master();
    savedWindowFlags = windowFlags();
    savedMaximized = isMaximized();
    // A maximised window saves its normal geometry, so leaving full screen restores that size and
    // then maximises again.
    savedGeometry = savedMaximized ? normalGeometry() : geometry();
    QScreen* primary = QGuiApplication::primaryScreen();
    QRect target;
    // With no session, or with the current-monitor setting, the window's own screen is used, then
    // the primary screen, then its own geometry; otherwise the whole virtual desktop.
    if (!session || session->fullScreensOnCurrentMonitor()) {
        QScreen* screen = windowHandle() && windowHandle()->screen() ? windowHandle()->screen() : primary;
        target = screen ? screen->geometry() : geometry();
    } else {
        target = primary ? primary->virtualGeometry() : geometry();
    }
    // Set before the state and flag changes below, because changeEvent fires during them and
    // checks the button from this flag.
    fullScreenActive = true;
    // The window manager keeps a maximised window in its work area, whatever size the window asks for.
    if (savedMaximized)
        setWindowState(windowState() & ~Qt::WindowMaximized);
    // The saved flags plus frameless, over the chosen screen rectangle.
    replaceWindow(savedWindowFlags | Qt::FramelessWindowHint, target);
    toolbarWidget->setFullScreenChecked(true);
    snapBoth();
}

void RdpWidgetDesktopCaddy::replaceWindow(Qt::WindowFlags flags, const QRect& geometry) {
    if (isVisible() && windowHandle()) {
        // A shown window gets its new flags through its native window, which stays shown. The widget's own
        // setWindowFlags hides the window and shows it again, and a window manager still busy letting go of
        // the hidden window then loses it (it stays hidden), keeps its old size or fits it into the work
        // area instead of the screen.
        overrideWindowFlags(flags);
        windowHandle()->setFlags(flags);
        setGeometry(geometry);
        return;
    }
    // New flags hide the window, and showing it again does not bring the keyboard back: a window not
    // shown before forgets its focused child, and the application keeps the window as its focus window
    // but no longer as its active one, so keys would reach nothing until the next click.
    //
    // The geometry follows the show: a window manager fits a window that it takes on with a size beyond its
    // work area into that area, and honours the size asked for once it has the window.
    const QPointer<QWidget> focused = focusWidget();
    setWindowFlags(flags);
    show();
    setGeometry(geometry);
    if (focused)
        focused->setFocus(Qt::OtherFocusReason);
    activateWindow();
    if (QGuiApplication::focusWindow() == windowHandle() && QApplication::activeWindow() != this)
        QApplication::setActiveWindow(this);
}

void RdpWidgetDesktopCaddy::leaveFullScreen() {
    // Leaving when not in full screen only unchecks the button.
    if (!fullScreenActive) {
        toolbarWidget->setFullScreenChecked(false);
        return;
    }
    fullScreenActive = false;
    // The flags and geometry are restored first; maximising afterwards lets the window manager
    // maximise from the normal geometry.
    replaceWindow(savedWindowFlags, savedGeometry);
    if (savedMaximized)
        setWindowState(windowState() | Qt::WindowMaximized);
    toolbarWidget->setFullScreenChecked(false);
    snapBoth();
    // Cleared so that a later entry starts from fresh values.
    savedWindowFlags = Qt::WindowFlags();
    savedGeometry = QRect();
    savedMaximized = false;
}

// Participants

void RdpWidgetDesktopCaddy::selectPage(const RdpClient& client) {
    me = client;
    // A lobby status shows the lobby page with no toolbar; any other status shows the desktop with
    // the toolbar.
    if (me.status == QLatin1String("lobby")) {
        stack->setCurrentIndex(LobbyPage);
        toolbarWidget->hide();
    } else {
        stack->setCurrentIndex(ViewPage);
        toolbarWidget->show();
    }
    toolbarWidget->setResizeEnabled(mayResize(me));
    // An empty name overrides the page for anyone not "master": a lobby client with no name gets
    // the user page, and the toolbar stays hidden.
    if (me.name.isEmpty() && me.role != QLatin1String("master"))
        stack->setCurrentIndex(UserPage);
}

void RdpWidgetDesktopCaddy::notifyParticipants(const QList<RdpClient>& list) {
    // Messages come from comparing the previous participant list with the new one.
    const QStringList messages = CaddySupport::participantMessages(clients, list);
    // The first list only sets the baseline, so nobody already present is announced; a later list
    // arriving after an empty one is not announced either.
    if (!clients.isEmpty() && !messages.isEmpty()) {
        notificationWidget->setText(messages.join(QLatin1Char('\n')));
        animateNotificationIn();
    }
    // Stored whether or not a banner was shown.
    clients = list;
}

void RdpWidgetDesktopCaddy::toggleDiagnostics(bool on) {
    RdpMaster* session = master();
    if (!session)
        return;
    // The button's checked state follows through the Show and Hide events that eventFilter
    // watches.
    if (QWidget* window = session->diagnosticsWindow())
        window->setVisible(on);
}

void RdpWidgetDesktopCaddy::disconnectFromSession() {
    if (RdpMaster* session = master())
        emit session->wantsToQuit();
}

void RdpWidgetDesktopCaddy::showOptionsDialog() {
    if (RdpMaster* session = master())
        emit session->wantsToShowOptions();
}

// Events

void RdpWidgetDesktopCaddy::closeEvent(QCloseEvent* event) {
    // The window always closes; the session is then asked to quit.
    event->accept();
    disconnectFromSession();
}

void RdpWidgetDesktopCaddy::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        // Uses the window's own flag rather than the window state, then resets both sliding
        // widgets for the new geometry.
        toolbarWidget->setFullScreenChecked(fullScreenActive);
        snapBoth();
    }
    RdpWidget::changeEvent(event);
}

void RdpWidgetDesktopCaddy::resizeEvent(QResizeEvent* event) {
    RdpWidget::resizeEvent(event);
    // While the scroll area is not shown (the window's first show, the way back from full screen, another
    // page) the layout has not sized it yet; it reports its own resize once it has.
    if (scroll->isVisible())
        viewportResized();
    snapBoth();
}

void RdpWidgetDesktopCaddy::viewportResized() {
    RdpMaster* session = master();
    // Nothing is computed while automatic resizing is off.
    if (session && toolbarWidget->isResizeChecked()) {
        computeDesiredSize(session->scalingFactor());
        // While the timer runs, only wantedSize changes; the timeout sends whatever is latest.
        if (!sizeTimer.isActive())
            maybeSendSize();
    }
}

// Returning false means Tab and Shift+Tab never move focus between the window's widgets, so they
// stay keys for the desktop.
bool RdpWidgetDesktopCaddy::focusNextPrevChild(bool) {
    return false;
}

bool RdpWidgetDesktopCaddy::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // Covers the resizes that resizeEvent skips while the scroll area is hidden.
    if (watched == scroll) {
        if (type == QEvent::Resize)
            viewportResized();
    } else if (watched == toolbarWidget) {
        // Hovering a hidden toolbar slides it in; hovering a shown one cancels its slide-out;
        // while it is mid-slide, hovering does neither.
        if (type == QEvent::Enter) {
            if (toolbarWidget->geometry() == toolbarHiddenGeometry())
                animateToolbarIn();
            else if (toolbarWidget->geometry() == toolbarShownGeometry())
                toolbarTimer.stop();
        } else if (type == QEvent::Leave) {
            // Only a fully shown toolbar starts its stay timer when the pointer leaves.
            if (toolbarWidget->geometry() == toolbarShownGeometry())
                toolbarTimer.start();
        }
    } else if (watched == diagnosticsView) {
        // Closed from its title bar or shown by the session, the window leads and the button follows.
        if (type == QEvent::Show || type == QEvent::Hide)
            toolbarWidget->setDiagnosticsChecked(diagnosticsView->isVisible());
    } else if (watched == notificationWidget) {
        // A click on the banner opens the sharing view and removes the banner at once.
        if (type == QEvent::MouseButtonPress) {
            if (RdpMaster* session = master())
                emit session->wantsToShowSharing();
            hideNotification();
        }
    } else if (watched == desktopView || watched == scroll->horizontalScrollBar() ||
               watched == scroll->verticalScrollBar()) {
        // Input on the desktop slides a shown toolbar out, snaps a toolbar caught mid-slide to
        // hidden, and leaves a hidden one alone.
        if (type == QEvent::MouseButtonPress || type == QEvent::KeyPress || type == QEvent::Wheel) {
            if (toolbarWidget->geometry() == toolbarShownGeometry()) {
                toolbarTimer.stop();
                animateToolbarOut();
            } else if (toolbarWidget->geometry() != toolbarHiddenGeometry()) {
                hideToolbar();
            }
        }
    }
    // Events are never consumed here; the base filter decides the result.
    return RdpWidget::eventFilter(watched, event);
}
