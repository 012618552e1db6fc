/*
 * Builds a small toolbar of six flat icon buttons in a framed horizontal row and turns their
 * clicks into the widget's own signals. The resize, full-screen and diagnostics buttons are
 * checkable and pass their new checked state with the signal. The owner mirrors outside state back
 * into those three buttons through the setters. Icons come from a resource bundle that is
 * registered only once per process.
 */
#include "viewer/widgets/RdpWidgetToolbar.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QVariant>

// The resource initialiser must be called from outside any namespace.
static void initResourcesOnce() {
    // A function-local static is initialised only once, so Q_INIT_RESOURCE runs only once however
    // many toolbars are built.
    static const bool done = [] {
        Q_INIT_RESOURCE(RdpWidgetResources);
        return true;
    }();
    // The flag exists only for its initialiser; this silences the unused-variable warning.
    Q_UNUSED(done);
}

void initRdpWidgetResources() {
    initResourcesOnce();
}

namespace {

// These rules match only buttons whose dynamic property myFlat is true, as addButton sets it, so
// other push buttons under this widget keep their normal look.
const char* const toolbarStyle =
    "QPushButton[myFlat=\"true\"] { border: none; padding: 3px; }\n"
    "QPushButton[myFlat=\"true\"]::menu-indicator { image: none; width: 0px; }\n"
    "QPushButton[myFlat=\"true\"]:hover { border: 1px outset grey; border-radius: 2px; }\n"
    "QPushButton[myFlat=\"true\"]:pressed { background-color: rgb(96, 96, 96); }\n";

} // namespace

RdpWidgetToolbar::RdpWidgetToolbar(QWidget* parent)
    : QWidget(parent) {
    // Resources must be registered before addButton loads icons from ":/" paths, or the buttons
    // show no icons.
    initRdpWidgetResources();
    setObjectName(QStringLiteral("RdpWidgetToolbar"));
    resize(318, 56);
    setStyleSheet(QString::fromLatin1(toolbarStyle));

    // A zero-margin grid makes the frame fill the whole widget.
    auto* grid = new QGridLayout(this);
    grid->setSpacing(0);
    grid->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("frame"));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    frame->setLineWidth(2);
    grid->addWidget(frame, 0, 0);
    auto* row = new QHBoxLayout(frame);
    row->setObjectName(QStringLiteral("horizontalLayout"));

    auto* disconnectButton =
        addButton("DisconnectButton", ":/fontawesome/pause.svg", false, tr("Disconnect the session."));
    // Only the checkable buttons are kept as members, because the setters below reach them.
    resizeButton = addButton("ResizeButton", ":/fontawesome/resize.svg", true, tr("Toggle resize mode."));
    fullScreenButton =
        addButton("FullScreenButton", ":/fontawesome/fullscreen.svg", true, tr("Toggle fullscreen mode."));
    auto* optionsButton =
        addButton("OptionsButton", ":/fontawesome/settings.svg", false, tr("Adjust session settings."));
    diagnosticsButton =
        addButton("DiagnosticsButton", ":/fontawesome/chart-area.svg", true, tr("Show diagnostics."));
    auto* sharingButton = addButton("SharingButton", ":/fontawesome/users.svg", false, tr("Share Session"));
    for (QPushButton* button :
         {disconnectButton, resizeButton, fullScreenButton, optionsButton, diagnosticsButton, sharingButton})
        row->addWidget(button);
    // The button shows when the variable exists at all, even with an empty value; it stays
    // connected while hidden.
    diagnosticsButton->setVisible(qEnvironmentVariableIsSet("VN_DIAGNOSTICS"));

    connect(disconnectButton, &QPushButton::clicked, this, [this] { emit clickedDisconnect(); });
    // Checkable buttons connect straight through, so the signal carries the checked state after
    // the click.
    connect(resizeButton, &QPushButton::clicked, this, &RdpWidgetToolbar::clickedResize);
    connect(fullScreenButton, &QPushButton::clicked, this, &RdpWidgetToolbar::clickedFullScreen);
    connect(optionsButton, &QPushButton::clicked, this, [this] { emit clickedOptions(); });
    connect(diagnosticsButton, &QPushButton::clicked, this, &RdpWidgetToolbar::clickedDiagnostics);
    connect(sharingButton, &QPushButton::clicked, this, [this] { emit clickedSharing(); });
}

QPushButton* RdpWidgetToolbar::addButton(const char* name, const char* icon, bool checkable,
                                         const QString& toolTip) {
    auto* button = new QPushButton(this);
    button->setObjectName(QLatin1String(name));
    // The property name and value must match the style sheet's selector exactly.
    button->setProperty("myFlat", true);
    button->setFlat(true);
    // A click must leave the keyboard with the remote desktop; a focused button would take the keys
    // typed next, and Space would press it again.
    button->setFocusPolicy(Qt::NoFocus);
    button->setCheckable(checkable);
    button->setToolTip(toolTip);
    button->setIcon(QIcon(QLatin1String(icon)));
    button->setIconSize(QSize(24, 24));
    return button;
}

bool RdpWidgetToolbar::isResizeChecked() const {
    return resizeButton->isChecked();
}

void RdpWidgetToolbar::setResizeChecked(bool checked) {
    // setChecked does not emit clicked, so syncing state from outside does not re-emit
    // clickedResize.
    resizeButton->setChecked(checked);
}

void RdpWidgetToolbar::setResizeEnabled(bool enabled) {
    resizeButton->setEnabled(enabled);
}

void RdpWidgetToolbar::setFullScreenChecked(bool checked) {
    fullScreenButton->setChecked(checked);
}

void RdpWidgetToolbar::setDiagnosticsChecked(bool checked) {
    diagnosticsButton->setChecked(checked);
}
