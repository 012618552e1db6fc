/*
 * Shows the sessions of one connection in two views, a sortable table and a wrapping grid of cards
 * with screenshots, both fed by one SessionModel through two separate sort proxies. The
 * constructor builds the tool bar, the views and the row buttons that float over the current row.
 * It also wires the model's signals, which re-sort both proxies and re-place the buttons after
 * each batch of changes. Buttons, menus and keys all lead into sessionAction, which opens dialogs
 * or sends RPC requests whose promises belong to the page, and failures come back as warning
 * boxes. An event filter and focusNextPrevChild settle clicks, double clicks, Return and Tab
 * across rows and their buttons. closeEvent and the destructor end pending requests before the
 * widget's parts go away.
 */
#include "sessions/SessionListWidget.h"

#include "bookmarks/BookmarkDialog.h"
#include "bookmarks/PromiseLifetime.h"
#include "bookmarks/SharingSettingsDialog.h"
#include "bookmarks/StartSessionDialog.h"
#include "rpc/RpcInstance.h"
#include "sessions/ConnectionContext.h"
#include "sessions/PageWaits.h"
#include "sessions/ScreenShotCache.h"
#include "sessions/SessionActions.h"
#include "sessions/SessionConnectOp.h"
#include "sessions/SessionDelegate.h"
#include "sessions/SessionDialogs.h"
#include "sessions/SessionFileManager.h"
#include "sessions/SessionModel.h"
#include "sessions/SessionPageBoxes.h"
#include "sessions/SessionSortFilterProxyModel.h"
#include "sessions/SessionTexts.h"
#include "sessions/ViewerRegistry.h"
#include "viewer/engine/RdpInstance.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QListView>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSpacerItem>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Settings key for the start page. The constructor reads it, switchToGrid writes true, and
// switchToList writes false only when asked to remember.
const char showGridKey[] = "ShowGrid";
// Index of the fifth column, the one with the empty key in the model's column list. It holds the
// list's close button and is the last column made fixed-width.
constexpr int buttonColumn = 4;
// Pixel width resizeListSections gives the button column; the close button spans 4 to 24 px inside
// it.
constexpr int buttonColumnWidth = 28;

// Tool-bar button tagged with the "myFlat" property, which the page's style sheet set in the
// constructor selects for its borderless, hover and pressed looks.
QPushButton* flatButton(QWidget* parent, const char* name, const QString& icon, const QString& toolTip) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setProperty("myFlat", true);
    button->setIcon(QIcon(icon));
    button->setToolTip(toolTip);
    return button;
}

// Plain action with an object name; the caller adds it to menus, groups or the widget.
QAction* formAction(QObject* parent, const char* name, const QString& text, const QString& toolTip) {
    auto* action = new QAction(text, parent);
    action->setObjectName(QLatin1String(name));
    action->setToolTip(toolTip);
    return action;
}

// A row button of the grid: an image per state on no background.
QString gridButtonStyle(const QString& image, bool menu = false) {
    // The one argument fills all three %1, so a base of "x" gives x.svg, x-hover.svg and
    // x-pressed.svg.
    QString style = QStringLiteral("QPushButton { border: none; background: none; image: url(%1.svg); }"
                                   "QPushButton:hover { image: url(%1-hover.svg); }"
                                   "QPushButton:pressed { image: url(%1-pressed.svg); }")
                        .arg(image);
    // A button with a menu would otherwise draw Qt's drop-down arrow beside its image.
    if (menu)
        style += QStringLiteral("QPushButton::menu-indicator { image: none; width: 0px; }");
    return style;
}

// A row button of the list: a raised light-grey button with an image.
QString listButtonStyle(const QString& image, bool menu = false) {
    // Unlike gridButtonStyle, %1 here is a whole image path and gets no suffix.
    QString style = QStringLiteral("QPushButton { image: url(%1); background: lightgrey; padding: 3px; "
                                   "border: 1px outset gray; border-radius: 2px; }"
                                   "QPushButton:pressed { background: darkgray; }")
                        .arg(image);
    if (menu)
        style += QStringLiteral("QPushButton::menu-indicator { image: none; width: 0px; }");
    return style;
}

// Parented to a view's viewport, so its geometry is in the same coordinates visualRect returns. It
// stays hidden until placeListButtons or placeGridButtons shows it.
QPushButton* rowButton(QWidget* viewport, const char* name, const QString& style) {
    auto* button = new QPushButton(viewport);
    button->setObjectName(QLatin1String(name));
    button->setStyleSheet(style);
    button->hide();
    return button;
}

} // namespace

// Outside the unnamed namespace: the macro declares the resource's global init function.
static void initPageResources() {
    Q_INIT_RESOURCE(SessionPageResources);
}

// The order of construction matters. The model and both proxies exist before buildViews gives them
// to the views, and the screenshot cache exists before the delegate takes it. The session menu is
// built before buildRowButtons hands it to the menu buttons.
SessionListWidget::SessionListWidget(QSharedPointer<RpcInstance> rpc, QSharedPointer<ConnectionContext> context,
                                     const QJsonObject& connectionJson, QWidget* parent)
    : QWidget(parent)
    , m_rpc(std::move(rpc))
    , m_context(std::move(context))
    , m_connectionJson(connectionJson) {
    // Registered before any button below loads its icon from a ":/" path.
    initPageResources();
    setObjectName(QStringLiteral("SessionListWidget"));
    resize(900, 516);
    // Applies to every descendant button whose myFlat property is true, which flatButton sets.
    setStyleSheet(QStringLiteral(
        "QPushButton[myFlat=\"true\"] { border: none; padding: 3px; }"
        "QPushButton[myFlat=\"true\"]::menu-indicator { image: none; width: 0px; }"
        "QPushButton[myFlat=\"true\"]:hover { border: 1px outset gray; border-radius: 2px; }"
        "QPushButton[myFlat=\"true\"]:pressed, QPushButton[myFlat=\"true\"]:checked:enabled "
        "{ background: darkgray; border: 1px outset gray; border-radius: 2px; }"));

    // The grid layout has three rows: the tool frame in row 0, the stacked pages in row 1 and the
    // waits in row 2.
    auto* layout = new QGridLayout(this);
    layout->setObjectName(QStringLiteral("gridLayout"));
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    buildToolFrame();
    layout->addWidget(m_frame, 0, 0);

    // Five column keys. The empty fifth one is the button column, and column 2, the third key, is
    // what both views first sort by.
    m_model = new SessionModel({QStringLiteral("name"), QStringLiteral("connections"), QStringLiteral("uptime"),
                                QStringLiteral("login"), QString()},
                               m_rpc, m_context, this);
    m_listProxy = new QSortFilterProxyModel(this);
    // With dynamic sorting off, a data change does not re-sort. The sessionsUpdated handler sorts
    // each proxy once per batch instead.
    m_listProxy->setDynamicSortFilter(false);
    m_listProxy->setSortLocaleAware(true);
    m_listProxy->setSortRole(SessionModel::SortRole);
    m_listProxy->setSourceModel(m_model);
    // A second proxy for the grid, so the grid's order and current row stay apart from the list's.
    m_gridProxy = new SessionSortFilterProxyModel(this);
    m_gridProxy->setDynamicSortFilter(false);
    m_gridProxy->setSessionRole(SessionModel::SessionRole);
    m_gridProxy->setSortLocaleAware(true);
    m_gridProxy->setSortRole(SessionModel::SortRole);
    m_gridProxy->setSourceModel(m_model);
    // Grid cards start ordered by column 2, descending.
    m_gridProxy->sort(2, Qt::DescendingOrder);
    m_screenShots = QSharedPointer<ScreenShotCache>::create(m_rpc);
    // Only the card of the session whose screenshot changed is repainted, and only if that session
    // is in the grid proxy.
    connect(m_screenShots.data(), &ScreenShotCache::updatedScreenShot, this, [this](const QString& id) {
        const QModelIndex index = m_gridProxy->mapFromSource(m_model->indexOfSession(id));
        if (index.isValid())
            m_grid->update(index);
    });

    buildViews();
    layout->addWidget(m_pages, 1, 0);
    // Row 2 of the layout shows requests the page waits on; cancelling one only writes a line to
    // the RPC log.
    m_waits = new PageWaits(this);
    layout->addWidget(m_waits, 2, 0);
    connect(m_waits, &PageWaits::cancelled, this, [this](const QString& method) {
        if (m_rpc)
            m_rpc->appendLog(tr("Request to \"%1\" cancelled").arg(method));
    });
    // The cache asks the page whether a card is visible; the destructor clears this callback
    // again.
    m_screenShots->setOnScreen([this](const QString& id) { return gridCardOnScreen(id); });

    // After each batch both proxies sort again with their current column and order, and the
    // buttons move to wherever the current row now is. With no current row, the first row becomes
    // current. The grid gets the model's session order before it sorts, so the sort starts from
    // the fresh order.
    connect(m_model, &SessionModel::sessionsUpdated, this, [this] {
        m_listProxy->sort(m_listProxy->sortColumn(), m_listProxy->sortOrder());
        if (m_list->currentIndex().isValid())
            placeListButtons(m_list->currentIndex().row());
        else
            selectFirstListRow();
        m_gridProxy->setInitialOrder(m_model->sessions());
        m_gridProxy->sort(m_gridProxy->sortColumn(), m_gridProxy->sortOrder());
        if (m_grid->currentIndex().isValid())
            placeGridButtons(m_grid->currentIndex().row());
        else if (m_gridProxy->rowCount() > 0)
            m_grid->setCurrentIndex(m_gridProxy->index(0, 0));
        updateActions();
    });
    // The model asks again by itself; the user learns why the list may be out of date.
    connect(m_model, &SessionModel::listFailed, this, [this](const QString& name, const QString& message) {
        showConnectFailure(tr("Failed to get the session list."), name, message);
    });
    // The model ends every batch of row signals with sessionsUpdated, which updates the actions once.
    connect(m_model, &SessionModel::sessionRemoved, this,
            [this](const Session& session) { m_screenShots->remove(session.id()); });
    // A row whose Session has an empty id is not repainted in the grid. Listeners learn through
    // the boolean whether a real session changed.
    connect(m_model, &SessionModel::sessionChanged, this, [this](const QModelIndex& index) {
        const Session session = index.data(SessionModel::SessionRole).value<Session>();
        if (!session.id().isEmpty())
            m_grid->update(m_gridProxy->mapFromSource(index));
        emit sessionChanged(!session.id().isEmpty());
    });
    // A large list resets the model; the user's current session stays current in both views.
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        // The ids are kept per view because the list and the grid can each have a different
        // current session.
        m_currentBeforeReset = {currentSessionOf(m_list).id(), currentSessionOf(m_grid).id()};
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        // Moving the current rows below may change the last started session id, so it is saved
        // here and put back afterwards.
        const QString started = m_lastStartedSessionId;
        const QModelIndex list = m_listProxy->mapFromSource(m_model->indexOfSession(m_currentBeforeReset.first));
        const QModelIndex grid = m_gridProxy->mapFromSource(m_model->indexOfSession(m_currentBeforeReset.second));
        // A session that vanished in the reset maps to an invalid index, and that view's current
        // row is then left as the reset left it.
        if (list.isValid())
            m_list->setCurrentIndex(list);
        if (grid.isValid())
            m_grid->setCurrentIndex(grid);
        m_lastStartedSessionId = started;
    });

    // The Session menu: on the menu buttons and as a context menu of the rows of either view.
    m_sessionMenu = buildSessionMenu(this, this, SLOT(sessionMenuAction()));
    buildRowButtons();
    // A right click on a row of either view opens the same menu for that row.
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_list), static_cast<QAbstractItemView*>(m_grid)}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this,
                [this, view](const QPoint& pos) { showSessionMenuAt(view, pos); });
    }

    // The chain runs from the list to its buttons, then the grid and its buttons, then the tool
    // buttons. focusNextPrevChild overrides steps of it inside the views.
    QWidget::setTabOrder(m_list, m_listEditButton);
    QWidget::setTabOrder(m_listEditButton, m_listMenuButton);
    QWidget::setTabOrder(m_listMenuButton, m_listCloseButton);
    QWidget::setTabOrder(m_listCloseButton, m_grid);
    QWidget::setTabOrder(m_grid, m_gridMenuButton);
    QWidget::setTabOrder(m_gridMenuButton, m_gridCloseButton);
    QWidget::setTabOrder(m_gridCloseButton, m_gridPlayButton);
    QWidget::setTabOrder(m_gridPlayButton, m_gridEditButton);
    QWidget::setTabOrder(m_gridEditButton, m_more);
    QWidget::setTabOrder(m_more, m_bookmarkButton);
    QWidget::setTabOrder(m_bookmarkButton, m_logButton);
    QWidget::setTabOrder(m_logButton, m_newSession);

    setUpConnectAndStart();

    // The start page is set at once; it is announced from the event loop, where the caller has
    // connected to the page by then. A mistyped setting falls back to the grid.
    const QVariant setting = QSettings().value(QLatin1String(showGridKey), true);
    // A missing setting gives true, which means the grid. A bool false gives the list. A QSettings
    // file often hands back the string "false", which toBool reads as false and which differs from
    // "true", so it also gives the list. The string "true" gives the grid.
    const bool grid =
        !(setting.canConvert<bool>() && !setting.toBool() && setting.toString() != QLatin1String("true"));
    (grid ? m_showGridAction : m_showListAction)->setChecked(true);
    // Page 0 holds the list and page 1 the grid, in the order buildViews adds them.
    m_pages->setCurrentIndex(grid ? 1 : 0);
    // Whoever gives the page the focus gives it to the rows shown, where Return connects.
    setFocusProxy(grid ? static_cast<QWidget*>(m_grid) : static_cast<QWidget*>(m_list));
    QTimer::singleShot(0, this, [this, grid] {
        // If switchToList or switchToGrid already ran before the event loop got here, the start
        // page is stale and is not announced.
        if (m_pageChosen)
            return;
        m_pageChosen = true;
        if (grid)
            emit gridView();
        else
            emit listView();
    });
}

// Creates the tool-bar actions, buttons and the View menu, and connects them to the page's slots.
void SessionListWidget::buildToolFrame() {
    m_connectionListAction = formAction(this, "ConnectionListAction", tr("Connections"),
                                        tr("Show the Connection list."));
    m_showListAction = formAction(this, "ShowListAction", tr("&List"), tr("Show the List view."));
    m_showListAction->setCheckable(true);
    // The key sequence goes through tr, so a translation may change the shortcut.
    m_showListAction->setShortcut(QKeySequence(tr("Ctrl+L")));
    m_showGridAction = formAction(this, "ShowGridAction", tr("&Grid"), tr("Show the Grid view."));
    m_showGridAction->setCheckable(true);
    m_showGridAction->setShortcut(QKeySequence(tr("Ctrl+G")));
    m_connectionLogAction = formAction(this, "ConnectionLogAction", tr("Connection Log"), QString());
    // The page carries the two view actions too, so that their shortcuts work outside the menu.
    addAction(m_showListAction);
    addAction(m_showGridAction);

    m_frame = new QFrame(this);
    m_frame->setObjectName(QStringLiteral("frame"));
    m_frame->setStyleSheet(QStringLiteral("#frame { border: 1px solid rgb(186, 189, 182); border-top: none; "
                                          "border-bottom: none; }"));
    auto* bar = new QHBoxLayout(m_frame);
    bar->setObjectName(QStringLiteral("horizontalLayout"));
    bar->setContentsMargins(3, 3, 3, 3);
    m_newSession = flatButton(m_frame, "NewSessionButton", QStringLiteral(":/fontawesome/create.svg"),
                              tr("Start a new session."));
    // Ctrl+N clicks New Session, but only while that button is enabled.
    m_newSession->setShortcut(QKeySequence(tr("Ctrl+N")));
    m_fileBrowser = flatButton(m_frame, "OpenFileBrowserButton", QStringLiteral(":/images/resources/folders-dark.svg"),
                               tr("Open file browser."));
    // Enabled by the user's profile when it allows downloads.
    m_fileBrowser->setEnabled(false);
    m_shared = new QComboBox(m_frame);
    m_shared->setObjectName(QStringLiteral("SharedWithMeComboBox"));
    // Index 0 shows the user's own sessions and index 1 sessions shared with the user. Other code
    // compares against 0 and 1 by these positions.
    m_shared->addItems({tr("My Sessions"), tr("Sessions Shared With Me")});
    m_bookmarkButton = flatButton(m_frame, "BookmarkButton",
                                  QStringLiteral(":/images/resources/ios-bookmarks-outline.svg"),
                                  tr("Manage bookmarks and history."));
    m_logButton = flatButton(m_frame, "LogButton", QStringLiteral(":/images/resources/ios-paper-outline.svg"),
                             tr("Show the log."));
    m_more = flatButton(m_frame, "MoreButton", QStringLiteral(":/fontawesome/more.svg"), QString());
    bar->addWidget(m_newSession);
    bar->addWidget(m_fileBrowser);
    bar->addWidget(m_shared);
    // The expanding spacer pushes the bookmark, log and More buttons to the right edge.
    bar->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    bar->addWidget(m_bookmarkButton);
    bar->addWidget(m_logButton);
    bar->addItem(new QSpacerItem(6, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    bar->addWidget(m_more);

    // In an exclusive group, checking one view action unchecks the other. The triggered slots
    // therefore act only on checked == true.
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    group->addAction(m_showListAction);
    group->addAction(m_showGridAction);
    // The menu is parented to the More button and opens from it.
    m_viewMenu = new QMenu(tr("&View"), m_more);
    m_viewMenu->setObjectName(QStringLiteral("viewMenu"));
    m_viewMenu->addAction(m_showListAction);
    m_viewMenu->addAction(m_showGridAction);
    m_viewMenu->addSeparator();
    m_bookmarksAction = m_viewMenu->addAction(tr("&Bookmarks"));
    m_bookmarksAction->setObjectName(QStringLiteral("bookmarksAction"));
    // The user profile enables it when the user may keep bookmarks.
    m_bookmarksAction->setEnabled(false);
    m_viewMenu->addSeparator();
    m_viewMenu->addAction(m_connectionLogAction);
    m_more->setMenu(m_viewMenu);
    m_more->show();
    // Both buttons stay hidden, so their dialogs are reached through the View menu's actions.
    m_bookmarkButton->hide();
    m_logButton->hide();
    // A menu closing over the button leaves its hover look behind otherwise.
    connect(m_viewMenu, &QMenu::aboutToHide, this, [this] {
        m_more->setAttribute(Qt::WA_UnderMouse, false);
        m_more->update();
    });

    connect(m_connectionListAction, &QAction::triggered, this, &SessionListWidget::on_ConnectionListAction_triggered);
    connect(m_showListAction, &QAction::triggered, this, &SessionListWidget::on_ShowListAction_triggered);
    connect(m_showGridAction, &QAction::triggered, this, &SessionListWidget::on_ShowGridAction_triggered);
    connect(m_connectionLogAction, &QAction::triggered, this, &SessionListWidget::on_ConnectionLogAction_triggered);
    connect(m_bookmarksAction, &QAction::triggered, this, &SessionListWidget::on_BookmarkButton_clicked);
    connect(m_newSession, &QPushButton::clicked, this, &SessionListWidget::on_NewSessionButton_clicked);
    connect(m_fileBrowser, &QPushButton::clicked, this, &SessionListWidget::on_OpenFileBrowserButton_clicked);
    connect(m_bookmarkButton, &QPushButton::clicked, this, &SessionListWidget::on_BookmarkButton_clicked);
    connect(m_logButton, &QPushButton::clicked, this, &SessionListWidget::on_LogButton_clicked);
    connect(m_shared, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SessionListWidget::on_SharedWithMeComboBox_currentIndexChanged);
    // These tool buttons swallow arrow keys in eventFilter.
    for (QWidget* button : {m_bookmarkButton, m_more, m_newSession})
        button->installEventFilter(this);
}

// Builds both pages and their views, installs the event filters and connects current-row changes
// to the buttons and the actions.
void SessionListWidget::buildViews() {
    m_pages = new QStackedWidget(this);
    m_pages->setObjectName(QStringLiteral("stackedWidget"));
    auto* listPage = new QWidget(m_pages);
    listPage->setObjectName(QStringLiteral("SessionListPage"));
    auto* listLayout = new QGridLayout(listPage);
    listLayout->setObjectName(QStringLiteral("gridLayout_2"));
    listLayout->setSpacing(0);
    listLayout->setContentsMargins(0, 0, 0, 0);
    m_list = new QTableView(listPage);
    m_list->setObjectName(QStringLiteral("SessionListView"));
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setAlternatingRowColors(true);
    // One row is selected as a whole, so the current row and the selection agree.
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->verticalHeader()->hide();
    m_list->setModel(m_listProxy);
    m_list->setSortingEnabled(true);
    // The list proxy starts ordered by column 2, ascending, the opposite of the grid.
    m_list->sortByColumn(2, Qt::AscendingOrder);
    // Tab leaves the view instead of moving between cells, and focusNextPrevChild decides where it
    // goes.
    m_list->setTabKeyNavigation(false);
    listLayout->addWidget(m_list, 0, 0);

    auto* gridPage = new QWidget(m_pages);
    gridPage->setObjectName(QStringLiteral("SessionGridPage"));
    auto* gridLayout = new QGridLayout(gridPage);
    gridLayout->setObjectName(QStringLiteral("gridLayout_3"));
    gridLayout->setSpacing(0);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    m_grid = new QListView(gridPage);
    m_grid->setObjectName(QStringLiteral("SessionGridView"));
    // A click on a card takes the keys there, as one on a row of the list does; Tab reaches the grid
    // through the page's own focus ring.
    m_grid->setFocusPolicy(Qt::ClickFocus);
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Cards run left to right and wrap. Adjust lays them out again whenever the view is resized.
    m_grid->setFlow(QListView::LeftToRight);
    m_grid->setWrapping(true);
    m_grid->setResizeMode(QListView::Adjust);
    m_grid->setSpacing(6);
    // Every card has the delegate's one size: the layout need not ask each of thousands.
    m_grid->setUniformItemSizes(true);
    // Cells take the card's size from the delegate.
    m_delegate = new SessionDelegate(m_screenShots, m_grid);
    m_grid->setItemDelegate(m_delegate);
    m_grid->setModel(m_gridProxy);
    m_grid->setStyleSheet(QStringLiteral("color: darkgrey"));
    m_grid->setTabKeyNavigation(false);
    gridLayout->addWidget(m_grid, 0, 0);
    // This adding order fixes the page indices that currentView, switchToList and switchToGrid
    // rely on.
    m_pages->addWidget(listPage);
    m_pages->addWidget(gridPage);

    // The views are filtered for keys and focus, their viewports for mouse, resize and show
    // events.
    m_list->installEventFilter(this);
    m_list->viewport()->installEventFilter(this);
    m_grid->installEventFilter(this);
    m_grid->viewport()->installEventFilter(this);
    QHeaderView* header = m_list->horizontalHeader();
    header->setStretchLastSection(false);
    // The widths are computed; the style's minimum would widen the button column.
    header->setMinimumSectionSize(0);
    // All five columns are fixed, so only resizeListSections sets their widths.
    for (int column = 0; column <= buttonColumn; ++column)
        header->setSectionResizeMode(column, QHeaderView::Fixed);
    // This filter lets eventFilter stop clicks on the button column's header from sorting.
    header->viewport()->installEventFilter(this);
    // A new sort moves the current row, and its buttons must follow.
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this] { setListButtons(); });

    connect(m_list, &QAbstractItemView::doubleClicked, this, &SessionListWidget::on_SessionListView_doubleClicked);
    // A double click acts on the grid's current card, which the first click has made current.
    connect(m_grid, &QAbstractItemView::doubleClicked, this, [this] { connectCurrentSession(m_grid->currentIndex()); });
    auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    open->setContext(Qt::WidgetWithChildrenShortcut);
    // Ctrl+O works anywhere inside the page and passes an invalid index, as the Return key does.
    connect(open, &QShortcut::activated, this, [this] { connectCurrentSession(QModelIndex()); });

    // The row buttons follow the current row, and the enabled actions follow the current session.
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                placeListButtons(current.row());
                updateActions();
            });
    connect(m_grid->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                placeGridButtons(current.row());
                updateActions();
            });
    connect(m_pages, &QStackedWidget::currentChanged, this, [this](int index) {
        // The stacked widget reports -1 when it has no current page, and that is skipped.
        if (index >= 0)
            updateActions();
    });
}

// Creates the buttons that float over the current row of each view, and connects each to its
// action.
void SessionListWidget::buildRowButtons() {
    const QString images = QStringLiteral(":/images/resources/");
    // The list's buttons live on the list's viewport and the grid's on the grid's, so each scrolls
    // with its own view.
    m_listEditButton = rowButton(m_list->viewport(), "listEditButton", listButtonStyle(images + "tavik-edit.svg"));
    m_listMenuButton =
        rowButton(m_list->viewport(), "listMenuButton", listButtonStyle(images + "ellipsis-h-dark.svg", true));
    m_listCloseButton = rowButton(m_list->viewport(), "listCloseButton", listButtonStyle(images + "tavik-close.svg"));
    m_gridPlayButton = rowButton(m_grid->viewport(), "gridPlayButton", gridButtonStyle(images + "tavik-grid-play"));
    m_gridEditButton = rowButton(m_grid->viewport(), "gridEditButton", gridButtonStyle(images + "tavik-grid-edit"));
    // The grid menu button has one image with no hover or pressed variants, so it does not use
    // gridButtonStyle.
    m_gridMenuButton = rowButton(m_grid->viewport(), "gridMenuButton",
                                 QStringLiteral("QPushButton { border: none; background: none; image: url(%1); }"
                                                "QPushButton::menu-indicator { image: none; width: 0px; }")
                                     .arg(images + "ellipsis-h-light.svg"));
    m_gridCloseButton =
        rowButton(m_grid->viewport(), "gridCloseButton", gridButtonStyle(images + "tavik-grid-close"));
    m_listCloseButton->setShortcut(QKeySequence(Qt::Key_Backspace));
    m_gridCloseButton->setShortcut(QKeySequence(Qt::Key_Backspace));
    // Filtered for the double-click handling and for arrow keys in eventFilter.
    for (QPushButton* button : {m_listEditButton, m_listMenuButton, m_listCloseButton, m_gridPlayButton,
                                m_gridEditButton, m_gridMenuButton, m_gridCloseButton})
        button->installEventFilter(this);

    connect(m_gridPlayButton, &QPushButton::clicked, this, [this] {
        // A second click within a second is the same wish: one connect.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // A click at t and another at t+0.4 s count as one, and the second is ignored. A click at
        // t+1.2 s connects again and becomes the new reference time.
        if (m_lastGridConnect.isValid() && now < m_lastGridConnect.addSecs(1))
            return;
        m_lastGridConnect = now;
        connectCurrentSession(m_grid->currentIndex());
    });
    connect(m_listEditButton, &QPushButton::clicked, this, [this] {
        const QModelIndex current = m_list->currentIndex();
        // edit() opens the name editor even though edit triggers are off, and only on column 0.
        if (current.isValid())
            m_list->edit(current.sibling(current.row(), 0));
    });
    connect(m_gridEditButton, &QPushButton::clicked, this, [this] {
        const QModelIndex current = m_grid->currentIndex();
        if (current.isValid())
            m_grid->edit(current.sibling(current.row(), 0));
    });
    // The list's close button goes through sessionAction and the grid's calls confirmTerminate
    // directly; both ask before terminating.
    connect(m_listCloseButton, &QPushButton::clicked, this, [this] {
        const QModelIndex current = m_list->currentIndex();
        const Session session =
            current.sibling(current.row(), 0).data(SessionModel::SessionRole).value<Session>();
        if (!session.id().isEmpty())
            sessionAction(session, SessionAction::Terminate);
    });
    connect(m_gridCloseButton, &QPushButton::clicked, this, [this] {
        const Session session = m_grid->currentIndex().data(SessionModel::SessionRole).value<Session>();
        if (!session.id().isEmpty())
            confirmTerminate(session);
    });
    // One menu serves both menu buttons and both context menus, and updateActions keeps its
    // entries matching the current session.
    m_listMenuButton->setMenu(m_sessionMenu);
    m_gridMenuButton->setMenu(m_sessionMenu);
}

SessionListWidget::~SessionListWidget() {
    // Its requests end, and it signs out, while the page's fields still exist.
    logout();
    // The fields go before the child widgets and models do: nothing of theirs may call back here.
    m_destroying = true;
    // The cache may outlive the page.
    m_screenShots->setOnScreen({});
    // These are the objects whose signals were connected to the page's lambdas and slots in the
    // constructor and the build methods.
    const QList<QObject*> senders{m_list->selectionModel(), m_grid->selectionModel(), m_model,
                                  m_pages, m_shared, m_list->horizontalHeader(), m_screenShots.data()};
    for (QObject* sender : senders)
        QObject::disconnect(sender, nullptr, this, nullptr);
}

// Returns false while the grid is hidden, for example on the list page. A card counts as visible
// if any part of it overlaps the viewport.
bool SessionListWidget::gridCardOnScreen(const QString& id) const {
    if (!m_grid->isVisible())
        return false;
    const QModelIndex index = m_gridProxy->mapFromSource(m_model->indexOfSession(id));
    return index.isValid() && m_grid->visualRect(index).intersects(m_grid->viewport()->rect());
}

void SessionListWidget::endPageRequests() {
    // The waits first: their ops go with them, so no viewer of this page starts later.
    if (m_waits)
        m_waits->endAll();
    // Every other request the page, its model and its dialogs asked: nothing of theirs acts any more,
    // and the promises go, ending their requests, from the event loop (one may be signalling now).
    for (RpcPromiseBase* promise : findChildren<RpcPromiseBase*>()) {
        // All connections go at once, so no succeeded or failed handler runs between now and the
        // deferred deletion.
        QObject::disconnect(promise, nullptr, nullptr, nullptr);
        promise->deleteLater();
    }
}

// Runs endPageRequests on every call. The sign-out itself happens at most once, guarded by
// m_loggedOut.
void SessionListWidget::logout() {
    // Signing out ends the page's requests first: none of them waits in front of the sign-out.
    endPageRequests();
    // Only the web transport signs out; an ssh connection just ends with its process.
    if (m_loggedOut || !m_rpc || m_rpc->transportName() != QLatin1String("Web"))
        return;
    m_loggedOut = true;
    m_rpc->dispose(m_rpc);
}

// Marks the page as chosen, moves the focus, and drops the screenshot cache because no card is
// shown on the list page. The start-page setting is written only when remember is true.
void SessionListWidget::switchToList(bool remember) {
    m_pageChosen = true;
    setFocusProxy(m_list);
    m_list->setFocus(Qt::OtherFocusReason);
    m_pages->setCurrentIndex(0);
    m_screenShots->clear();
    update();
    if (remember)
        QSettings().setValue(QLatin1String(showGridKey), false);
    emit listView();
}

// Unlike switchToList, this always writes the setting and leaves the screenshot cache as it is.
void SessionListWidget::switchToGrid() {
    // The host has no screenshots: the list stays.
    if (!m_showGridAction->isEnabled()) {
        // The exclusive group has already moved the check to the grid action, so the check is put
        // back on the list.
        m_showListAction->setChecked(true);
        return;
    }
    m_pageChosen = true;
    setFocusProxy(m_grid);
    m_grid->setFocus(Qt::OtherFocusReason);
    m_pages->setCurrentIndex(1);
    update();
    QSettings().setValue(QLatin1String(showGridKey), true);
    emit gridView();
}

// setChecked does not emit triggered, so the check and the switch happen once each.
void SessionListWidget::showListPage() {
    m_showListAction->setChecked(true);
    switchToList();
}

void SessionListWidget::showGridPage() {
    m_showGridAction->setChecked(true);
    switchToGrid();
}

void SessionListWidget::on_ShowListAction_triggered(bool checked) {
    if (checked)
        switchToList();
}

void SessionListWidget::on_ShowGridAction_triggered(bool checked) {
    if (checked)
        switchToGrid();
}

void SessionListWidget::on_SessionListView_doubleClicked(const QModelIndex&) {
    connectCurrentSession(m_list->currentIndex());
}

// Own sessions allow New Session, while shared ones do not. The model is reloaded at once, and
// both sets of buttons are re-placed because shared rows hide edit and close.
void SessionListWidget::on_SharedWithMeComboBox_currentIndexChanged(int index) {
    m_newSession->setEnabled(index == 0);
    m_model->setShared(index != 0);
    m_model->forceUpdate();
    setListButtons();
    setGridButtons();
    updateActions();
}

// Splits the viewport into the fixed button column and five equal shares, two for the name and one
// each for columns 1 to 3. With a 528 px viewport, rest is 500 and fifth is 100, so the name gets
// 200 and the others 100. At 503 px the rounding remainder goes to the name, which gets 203.
void SessionListWidget::resizeListSections() {
    QHeaderView* header = m_list->horizontalHeader();
    const int rest = m_list->viewport()->width() - buttonColumnWidth;
    const int fifth = rest / 5;
    header->resizeSection(0, rest - 3 * fifth);
    for (int column = 1; column <= 3; ++column)
        header->resizeSection(column, fifth);
    header->resizeSection(buttonColumn, buttonColumnWidth);
}

// Called by name through queued invokeMethod in eventFilter, so it must stay invokable under this
// name.
void SessionListWidget::setListButtons() {
    placeListButtons(m_list->currentIndex().row());
}

void SessionListWidget::setGridButtons() {
    placeGridButtons(m_grid->currentIndex().row());
}

// Positions the three list buttons within the cells of one row, or hides them all when the row is
// not a real session. Row -1 gives an invalid index and also hides them.
void SessionListWidget::placeListButtons(int row) {
    const QModelIndex name = m_listProxy->index(row, 0);
    const Session session = name.data(SessionModel::SessionRole).value<Session>();
    if (!name.isValid() || session.id().isEmpty()) {
        m_listEditButton->hide();
        m_listMenuButton->hide();
        m_listCloseButton->hide();
        return;
    }
    const bool shared = m_shared->currentIndex() == 1;
    const QRect r0 = m_list->visualRect(name);
    const QRect r1 = m_list->visualRect(m_listProxy->index(row, 1));
    const QRect r4 = m_list->visualRect(m_listProxy->index(row, buttonColumn));
    const int h0 = m_list->sizeHintForIndex(name).width();
    // The edit box starts 4 px past the name text's hinted width and is centred on the row's
    // height.
    const QRect edit(QPoint(r0.left() + h0 + 4, r0.center().y() - 10), QPoint(r0.left() + h0 + 24, r0.center().y() + 10));
    m_listEditButton->setGeometry(edit);
    // The edit button shows only if it ends at least 4 px inside column 0. With the cell at x 0 to
    // 199 and a 150 px name, it spans 154 to 174 and shows; with a 180 px name it ends at 204 and
    // hides.
    m_listEditButton->setVisible(!shared && edit.right() <= r0.right() - 4);
    m_listMenuButton->setGeometry(
        QRect(QPoint(r1.right() - 24, r1.center().y() - 10), QPoint(r1.right() - 4, r1.center().y() + 10)));
    m_listMenuButton->show();
    m_listCloseButton->setGeometry(
        QRect(QPoint(r4.left() + 4, r4.center().y() - 10), QPoint(r4.left() + 24, r4.center().y() + 10)));
    m_listCloseButton->setVisible(!shared);
}

// Positions the four grid buttons over one card using rectangles the delegate computes for it, or
// hides them when the row is not a real session.
void SessionListWidget::placeGridButtons(int row) {
    const QModelIndex index = m_gridProxy->index(row, 0);
    const Session session = index.data(SessionModel::SessionRole).value<Session>();
    const QList<QPushButton*> buttons{m_gridEditButton, m_gridPlayButton, m_gridCloseButton, m_gridMenuButton};
    if (!index.isValid() || session.id().isEmpty()) {
        for (QPushButton* button : buttons)
            button->hide();
        return;
    }
    const QStyleOptionViewItem option;
    // The rectangles follow the order of the buttons list: edit, centre for play, top right for
    // close and top left for menu.
    const QRect rects[] = {m_delegate->editButtonRect(option, index), m_delegate->centerButtonRect(option, index),
                           m_delegate->topRightButtonRect(option, index),
                           m_delegate->topLeftButtonRect(option, index)};
    const bool shared = m_shared->currentIndex() == 1;
    for (int i = 0; i < buttons.size(); ++i) {
        QPushButton* button = buttons.at(i);
        const bool editOrClose = button == m_gridEditButton || button == m_gridCloseButton;
        // An empty rectangle leaves the button's old geometry alone and hides it.
        if (!rects[i].isEmpty())
            button->setGeometry(rects[i]);
        // For shared sessions edit and close stay hidden even where the delegate gives them room.
        button->setVisible(!rects[i].isEmpty() && !(shared && editOrClose));
    }
}

// Does nothing on an empty list.
void SessionListWidget::selectFirstListRow() {
    if (m_listProxy->rowCount() > 0)
        m_list->setCurrentIndex(m_listProxy->index(0, 0));
}

QAbstractItemView* SessionListWidget::currentView() const {
    // The pages are the list's and the grid's containers.
    return m_pages->currentIndex() == 0 ? static_cast<QAbstractItemView*>(m_list)
                                        : static_cast<QAbstractItemView*>(m_grid);
}

// Reads the Session from column 0 of the view's current row. Callers treat an empty id as no
// session, which includes the case of no current row.
Session SessionListWidget::currentSessionOf(const QAbstractItemView* view) {
    const QModelIndex current = view->currentIndex();
    return current.sibling(current.row(), 0).data(SessionModel::SessionRole).value<Session>();
}

Session SessionListWidget::currentSession() const {
    return currentSessionOf(currentView());
}

// Pass through to the free functions of the same names; the :: picks the global ones.
QMap<int, QString> SessionListWidget::sessionMenuActions() {
    return ::sessionMenuActions();
}

QList<int> SessionListWidget::sessionMenuOrder() {
    return ::sessionMenuOrder();
}

int SessionListWidget::enabledSessionActions(const Session& session, QMenu* menu, int allowed,
                                             bool own) const {
    // The viewer server is looked up from this page's RPC instance on each call.
    return ::enabledSessionActions(viewerServerOf(m_rpc.data()), session, menu, allowed, own);
}

// Enables the session menu's entries for the current session and emits the resulting action bits
// for the main window.
void SessionListWidget::updateActions() {
    const Session session = currentSession();
    if (m_shared->currentIndex() > 0) {
        // Others' sessions: only their information; no new session from this list.
        const int r = ::enabledSessionActions(viewerServerOf(m_rpc.data()), session, m_sessionMenu,
                                              SessionAction::Info, false);
        emit showSessionMenu(r & ~SessionAction::NewSession);
        return;
    }
    const QVariantMap start = startPermissions();
    // With no start permissions at all, New Session stays enabled. Otherwise it needs the bookmark
    // or the custom permission.
    m_newSession->setEnabled(start.isEmpty() || start.value(QStringLiteral("bookmark")).toBool() ||
                             start.value(QStringLiteral("custom")).toBool());
    int r = ::enabledSessionActions(viewerServerOf(m_rpc.data()), session, m_sessionMenu,
                                    sessionPermissionMask(sessionPermissions()), true);
    // The main window's New Session follows the page's button.
    if (!m_newSession->isEnabled())
        r &= ~SessionAction::NewSession;
    emit showSessionMenu(r);
}

// Does nothing without a current session.
void SessionListWidget::currentSessionAction(int code) {
    const Session session = currentSession();
    if (!session.id().isEmpty())
        sessionAction(session, code);
}

// The sender is the triggered action of the session menu, and its data holds the action code.
void SessionListWidget::sessionMenuAction() {
    auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    currentSessionAction(action->data().toInt());
}

// A right click on empty space opens nothing. Otherwise the row under the pointer becomes current
// first, so the menu acts on it.
void SessionListWidget::showSessionMenuAt(QAbstractItemView* view, const QPoint& pos) {
    const QModelIndex index = view->indexAt(pos);
    if (!index.isValid())
        return;
    view->setCurrentIndex(index);
    // Called directly because a right click on the row that is already current emits no
    // currentChanged.
    updateActions();
    m_sessionMenu->popup(view->viewport()->mapToGlobal(pos));
}

// codes is a bit mask. Each set bit is handled in this fixed order, so one call can open several
// dialogs.
void SessionListWidget::sessionAction(const Session& session, int codes) {
    if (session.id().isEmpty())
        return;
    if (codes & SessionAction::Info)
        showSessionInfo(session);
    if (codes & SessionAction::Parameters)
        editParameters(session);
    if (codes & SessionAction::Disconnect)
        disconnectSession(session.id());
    if (codes & SessionAction::Purge)
        confirmPurge(session);
    if (codes & SessionAction::ViewLogs)
        showSessionLogs(session.id());
    if (codes & SessionAction::ExecuteCommand)
        executeCommand(session);
    if (codes & (SessionAction::Settings | SessionAction::RestoreWindows | SessionAction::Diagnostics)) {
        // Settings, window restore and diagnostics need an open viewer for this session; without
        // one these bits do nothing.
        if (RdpInstance* viewer = findViewer(viewerServerOf(m_rpc.data()), session.id())) {
            if (codes & SessionAction::Settings)
                emit viewer->wantsToShowOptions();
            if (codes & SessionAction::RestoreWindows)
                viewer->restoreWindows();
            if (codes & SessionAction::Diagnostics)
                viewer->diagnostics();
        }
    }
    if (codes & SessionAction::FullscreenOnConnect)
        toggleFullscreen(session);
    if (codes & SessionAction::Terminate)
        confirmTerminate(session);
    if ((codes & SessionAction::Sharing) && m_rpc) {
        // Empty when the profile has no config map or it holds no baseUrl.
        const QString baseUrl =
            m_profile.value(QStringLiteral("config")).toMap().value(QStringLiteral("baseUrl")).toString();
        auto* dialog = new SharingSettingsDialog(session.id(), m_rpc, baseUrl, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
    }
}

namespace {

using namespace SessionPageBoxes;

// The box comes from looseBox and is shown without blocking, so later failures can appear beside
// it.
void showOperationFailure(const QString& title, const QString& text) {
    looseBox(QMessageBox::Warning, title, text)->show();
}

} // namespace

void SessionListWidget::showSessionInfo(const Session& session) {
    auto* dialog = new InfoDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->addButton(tr("Close"));
    dialog->addRow(tr("Session Id"), session.id());
    dialog->addRow(tr("Login"), session.login());
    dialog->addRow(tr("Hostname"), session.hostname());
    dialog->addRow(tr("Server Version"), session.version());
    dialog->addRow(tr("Command"), session.command());
    dialog->addRow(tr("Window Mode"), session.windowMode());
    dialog->addRow(tr("Geometry"), session.geometry());
    // An invalid date gives an empty string from toString.
    dialog->addRow(tr("Started"), session.started().toString(Qt::TextDate));
    dialog->addRow(tr("Last Connected"), session.lastConnect().toString(Qt::TextDate));
    dialog->addRow(tr("Last Disconnected"), session.lastDisconnect().toString(Qt::TextDate));
    dialog->addRow(tr("Sharing"), session.isSharing() ? QStringLiteral("true") : QStringLiteral("false"));
    dialog->show();
}

// The session is captured by value, so the parameters sent refer to this snapshot's id.
void SessionListWidget::editParameters(const Session& session) {
    auto* dialog = new ParamsDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &ParamsDialog::newParams, this,
            [this, session](const QVariantMap& params) { setParameters(session, params); });
    const QVariantMap params = session.params();
    // Parameters with an empty name are not shown.
    for (auto it = params.begin(); it != params.end(); ++it)
        if (!it.key().isEmpty())
            dialog->addParam(it.key(), it.value());
    dialog->show();
}

void SessionListWidget::setParameters(const Session& session, const QVariantMap& params) {
    // Nothing changed: nothing to send.
    if (!m_rpc || params.isEmpty())
        return;
    RpcPromise<QVariantMap>* promise = m_rpc->setSessionParams(session.id(), params);
    connect(promise, &RpcPromiseBase::failed, this, [](const QString&, const QString& message) {
        showOperationFailure(errorTitle("SessionConnectOp"),
                             shortForm(tr("Failed to set session parameters:<br><br>%1"), message));
    });
}

void SessionListWidget::toggleFullscreen(const Session& session) {
    // If windowMode is "fullscreen", an empty string is sent to clear it; any other value sends
    // "fullscreen". The map is never empty, so setParameters does send it.
    const bool fullscreen =
        session.param(QStringLiteral("windowMode")).toString() == QLatin1String("fullscreen");
    setParameters(session, QVariantMap{{QStringLiteral("windowMode"),
                                        fullscreen ? QString() : QStringLiteral("fullscreen")}});
}

void SessionListWidget::disconnectSession(const QString& id) {
    if (!m_rpc)
        return;
    RpcPromise<void>* promise = m_rpc->disconnectSession(id);
    // The promise's lifetime is tied to the page through deleteWhenSettled; only failures are
    // reported.
    deleteWhenSettled(promise, this);
    connect(promise, &RpcPromiseBase::failed, this, [](const QString&, const QString& message) {
        showOperationFailure(errorTitle("SessionListWidget"),
                             shortForm(tr("Failed to disconnect session:<br><br>%1"), message));
    });
}

// Shown without blocking. Only accepting sends the purge, and Keep or closing the dialog does
// nothing.
void SessionListWidget::confirmPurge(const Session& session) {
    auto* question = new QuestionDialog(this);
    question->setAttribute(Qt::WA_DeleteOnClose);
    question->setQuestion(tr("Purge \"%1\"?").arg(sessionDisplayName(session)));
    question->addAcceptButton(tr("Purge"));
    question->addRejectButton(tr("Keep"));
    // Only the id is captured, so the lambda holds no copy of the Session.
    const QString id = session.id();
    connect(question, &QDialog::accepted, this, [this, id] {
        if (!m_rpc)
            return;
        RpcPromise<void>* promise = m_rpc->purgeSession(id);
        deleteWhenSettled(promise, this);
        connect(promise, &RpcPromiseBase::failed, this,
                [](const QString& name, const QString& message) {
                    showOperationFailure(errorTitle("SessionListWidget"),
                                         longForm(tr("Failed to purge the session."), message, name));
                });
    });
    question->show();
}

void SessionListWidget::confirmTerminate(const Session& session) {
    auto* question = new QuestionDialog(this);
    question->setAttribute(Qt::WA_DeleteOnClose);
    question->setQuestion(tr("Terminate \"%1\"?").arg(sessionDisplayName(session)));
    question->addAcceptButton(tr("Terminate"));
    question->addRejectButton(tr("Keep"));
    const QString id = session.id();
    connect(question, &QDialog::accepted, this, [this, id] { terminateSession(id); });
    // open() shows the question window-modal, unlike confirmPurge's show().
    question->open();
}

void SessionListWidget::terminateSession(const QString& id) {
    if (!m_rpc)
        return;
    RpcPromise<void>* promise = m_rpc->terminateSession(id);
    deleteWhenSettled(promise, this);
    connect(promise, &RpcPromiseBase::failed, this, [](const QString& name, const QString& message) {
        showOperationFailure(errorTitle("SessionListWidget"),
                             longForm(tr("Failed to terminate the session."), message, name));
    });
}

void SessionListWidget::executeCommand(const Session& session) {
    auto* dialog = new ExecDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const QString id = session.id();
    connect(dialog, &ExecDialog::execCommand, this,
            [this, id](const QJsonObject& params, bool background) { runCommand(id, params, background); });
    dialog->show();
}

// params is taken by value, so inserting the id changes only this copy and replaces any id already
// in it.
void SessionListWidget::runCommand(const QString& id, QJsonObject params, bool background) {
    if (!m_rpc)
        return;
    params.insert(QStringLiteral("id"), id);
    // The command as one line, as the wait shows it.
    const QString command = params.value(QStringLiteral("command")).toString().simplified();
    RpcPromise<QVariantMap>* promise = m_rpc->exec(params, background);
    deleteWhenSettled(promise, this);
    // A command in the foreground runs as long as it takes on the server: the page shows it.
    if (!background)
        m_waits->add(promise, tr("Running \"%1\"...").arg(command));
    connect(promise, &RpcPromiseBase::succeeded, this, [this, promise, background] {
        const QVariantMap result = promise->value;
        if (background) {
            // A background command gets only a notice built from the reply, not the output dialog.
            looseBox(QMessageBox::NoIcon, QStringLiteral("Command Executed in background"), backgroundRunText(result))
                ->show();
            return;
        }
        auto* dialog = new ExecOutputDialog(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // The exit code and output come from the "code" and "output" keys; missing keys give 0 and
        // an empty list.
        dialog->setExitCode(result.value(QStringLiteral("code")).toInt());
        dialog->setOutput(ExecOutputDialog::outputHtml(result.value(QStringLiteral("output")).toList()));
        dialog->show();
    });
    connect(promise, &RpcPromiseBase::failed, this, [](const QString&, const QString& message) {
        showOperationFailure(errorTitle("SessionConnectOp"),
                             shortForm(tr("Failed to execute command:<br><br>%1"), message));
    });
}

void SessionListWidget::on_OpenFileBrowserButton_clicked() {
    if (!m_rpc)
        return;
    // The file manager opens only once the service info has arrived.
    RpcPromise<ServiceInfo>* promise = m_rpc->serviceInfo();
    deleteWhenSettled(promise, this);
    connect(promise, &RpcPromiseBase::succeeded, this,
            [this, promise] { openFileManager(m_rpc, promise->value, this); });
    connect(promise, &RpcPromiseBase::failed, this, [](const QString& name, const QString& message) {
        showOperationFailure(errorTitle("SessionListWidget"),
                             longForm(tr("Failed to start file service."), message, name));
    });
}

void SessionListWidget::showSessionLogs(const QString& id) {
    if (!m_rpc)
        return;
    // The empty second argument is passed as it stands.
    RpcPromise<QVariantMap>* promise = m_rpc->sessionLog(id, QString());
    deleteWhenSettled(promise, this);
    connect(promise, &RpcPromiseBase::succeeded, this, [this, promise, id] {
        auto* dialog = new SessionLogDialog(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QStringLiteral("Session Logs: %1").arg(id));
        const QVariantMap logs = promise->value;
        // Each key of the reply becomes one log in the dialog.
        for (auto it = logs.begin(); it != logs.end(); ++it)
            dialog->addLog(it.key(), it.value());
        dialog->show();
    });
    connect(promise, &RpcPromiseBase::failed, this, [](const QString& name, const QString& message) {
        showOperationFailure(errorTitle("SessionListWidget"), longForm(tr("Failed to get logs."), message, name));
    });
}

void SessionListWidget::on_BookmarkButton_clicked() {
    auto* dialog = new BookmarkDialog(m_rpc, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Without bookmark permissions the dialog keeps its own default. Otherwise user bookmarks are
    // editable only if "user" is true, and a missing key counts as false.
    if (!m_bookmarkPermissions.isEmpty())
        dialog->setUserBookmarksEditable(m_bookmarkPermissions.value(QStringLiteral("user"), false).toBool());
    dialog->show();
}

void SessionListWidget::on_LogButton_clicked() {
    auto* dialog = new LogDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(tr("Connection Log"));
    // The RPC instance's lines come first and the page's own lines after them, each ending in a
    // newline.
    QStringList lines = m_rpc ? m_rpc->log() : QStringList();
    lines += m_log;
    for (const QString& line : lines)
        dialog->append(line + QLatin1Char('\n'));
    dialog->show();
}

// Kept for the log dialog and also passed on to listeners.
void SessionListWidget::appendLog(const QString& line) {
    m_log << line;
    emit logAppended(line);
}

void SessionListWidget::closeEvent(QCloseEvent* event) {
    // A closed page asks nothing more and waits for nothing.
    endPageRequests();
    emit widgetClosed();
    QWidget::closeEvent(event);
}

// indexWidget returns the editor that edit() opened, so a non-null result means a rename is in
// progress.
bool SessionListWidget::editorOpen(const QAbstractItemView* view) {
    // Names are edited only in column 0 of the current row.
    const QModelIndex current = view->currentIndex();
    return current.isValid() && view->indexWidget(current.sibling(current.row(), 0));
}

// Tells which view a row button floats over, or null for any other object.
QAbstractItemView* SessionListWidget::rowButtonView(QObject* object) const {
    for (QPushButton* button : {m_listEditButton, m_listMenuButton, m_listCloseButton})
        if (object == button)
            return m_list;
    for (QPushButton* button : {m_gridPlayButton, m_gridEditButton, m_gridMenuButton, m_gridCloseButton})
        if (object == button)
            return m_grid;
    return nullptr;
}

// Handles, in turn, double clicks that land on a row button, Return in the views, focus entering
// an empty view, and resizes that move the buttons. It also blocks clicks on the button column's
// header and routes arrow keys from buttons to their view.
bool SessionListWidget::eventFilter(QObject* watched, QEvent* event) {
    if (m_destroying)
        return false;
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
        type == QEvent::MouseButtonRelease) {
        // A click on a row that is not current makes it current, and one of its buttons may then sit
        // under the pointer. Qt hands the second press of a double click to the widget under it as
        // the double click alone: when the first press went to the row, the double click is the
        // row's, which connects, and the button sees none of it.
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (watched == m_list->viewport() || watched == m_grid->viewport()) {
            // A viewport's parent is its view. A press with any other button clears the record, so
            // a later double click on a row button acts as an ordinary click.
            if (type == QEvent::MouseButtonPress)
                m_rowPressView = mouse->button() == Qt::LeftButton
                                     ? static_cast<QAbstractItemView*>(watched->parent())
                                     : nullptr;
        } else if (QAbstractItemView* view = rowButtonView(watched)) {
            // A fresh press directly on a button clears both records, so that click reaches the
            // button as usual.
            if (type == QEvent::MouseButtonPress) {
                m_rowPressView = nullptr;
                m_rowDoubleClickButton = nullptr;
            } else if (type == QEvent::MouseButtonDblClick && mouse->button() == Qt::LeftButton &&
                       m_rowPressView == view) {
                m_rowPressView = nullptr;
                // The button is remembered so that the release following the double click is
                // swallowed too, and the button never clicks.
                m_rowDoubleClickButton = static_cast<QPushButton*>(watched);
                connectCurrentSession(view->currentIndex());
                return true;
            } else if (watched == m_rowDoubleClickButton) {
                if (type == QEvent::MouseButtonRelease)
                    m_rowDoubleClickButton = nullptr;
                return true;
            }
        }
    }
    if ((watched == m_list || watched == m_grid) && type == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Return in a name editor comes on here once the editor has taken it: it only
            // finishes the rename.
            if (!editorOpen(static_cast<QAbstractItemView*>(watched)))
                connectCurrentSession(QModelIndex());
            // Return and Enter are consumed either way, so the view does not act on them itself.
            return true;
        }
    }
    // Focus arriving in a view with no current row makes the first row current, so its buttons and
    // actions appear.
    if (watched == m_list && type == QEvent::FocusIn && !m_list->currentIndex().isValid())
        selectFirstListRow();
    if (watched == m_grid && type == QEvent::FocusIn && !m_grid->currentIndex().isValid() &&
        m_gridProxy->rowCount() > 0)
        m_grid->setCurrentIndex(m_gridProxy->index(0, 0));
    if (watched == m_list->viewport()) {
        if (type == QEvent::Resize) {
            // Queued, so the sections and buttons are computed after the viewport's resize has
            // been handled.
            QMetaObject::invokeMethod(this, "resizeListSections", Qt::QueuedConnection);
            QMetaObject::invokeMethod(this, "setListButtons", Qt::QueuedConnection);
        } else if (type == QEvent::Show) {
            QMetaObject::invokeMethod(this, "setListButtons", Qt::QueuedConnection);
        }
    }
    if (watched == m_grid->viewport() && (type == QEvent::Resize || type == QEvent::Show))
        QMetaObject::invokeMethod(this, "setGridButtons", Qt::QueuedConnection);
    // The button column does not sort.
    if (watched == m_list->horizontalHeader()->viewport() &&
        (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
         type == QEvent::MouseButtonDblClick)) {
        const QPoint pos = static_cast<QMouseEvent*>(event)->pos();
        // Swallowing the press, release and double click keeps the header from sorting by the
        // button column.
        if (m_list->horizontalHeader()->logicalIndexAt(pos) == buttonColumn)
            return true;
    }
    // Arrows on a row button move the current row of its view; on the tool buttons they do nothing.
    if (type == QEvent::KeyPress && qobject_cast<QPushButton*>(watched)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Left || key == Qt::Key_Up || key == Qt::Key_Right || key == Qt::Key_Down) {
            // A row button's parent is a viewport and the viewport's parent is the view. A tool
            // button's grandparent is not a view, so its arrow key is swallowed without effect.
            QObject* parent = watched->parent() ? watched->parent()->parent() : nullptr;
            if (auto* view = qobject_cast<QAbstractItemView*>(parent))
                QCoreApplication::sendEvent(view, event);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Moves Tab focus through the current view's rows: from New Session into the first row, from a row
// to its usable buttons, and then on to the next row. Shift+Tab runs the same path backwards,
// entering each row at its last usable button. Every other case goes to Qt's default focus chain.
bool SessionListWidget::focusNextPrevChild(bool next) {
    const bool grid = m_pages->currentIndex() == 1;
    QAbstractItemView* view = grid ? static_cast<QAbstractItemView*>(m_grid) : static_cast<QAbstractItemView*>(m_list);
    // The grid's button order matches the tab order set in the constructor.
    const QList<QPushButton*> buttons =
        grid ? QList<QPushButton*>{m_gridMenuButton, m_gridCloseButton, m_gridPlayButton, m_gridEditButton}
             : QList<QPushButton*>{m_listEditButton, m_listMenuButton, m_listCloseButton};
    const auto usable = [](QWidget* widget) { return widget->isVisible() && widget->isEnabled(); };
    // Counts the rows of the proxy behind the current view.
    const int rows = view->model()->rowCount();
    // Makes the row current (which places its buttons) and focuses the last usable button, or the view.
    const auto enterRowAtEnd = [&](int row) {
        view->setCurrentIndex(view->model()->index(row, 0));
        for (int i = buttons.size() - 1; i >= 0; --i) {
            if (usable(buttons.at(i))) {
                buttons.at(i)->setFocus(Qt::BacktabFocusReason);
                return;
            }
        }
        view->setFocus(Qt::BacktabFocusReason);
    };
    QWidget* focus = focusWidget();
    const int position = buttons.indexOf(qobject_cast<QPushButton*>(focus));
    if (usable(view)) {
        if (next) {
            if (focus == m_newSession && rows > 0) {
                view->setCurrentIndex(view->model()->index(0, 0));
                view->setFocus(Qt::TabFocusReason);
                return true;
            }
            if (focus == view || position >= 0) {
                for (int i = position + 1; i < buttons.size(); ++i) {
                    if (usable(buttons.at(i))) {
                        buttons.at(i)->setFocus(Qt::TabFocusReason);
                        return true;
                    }
                }
                // With no current row this is 0, which the check rejects, so Tab leaves through
                // the default chain. After the last row it also leaves.
                const int row = view->currentIndex().row() + 1;
                if (row > 0 && row < rows) {
                    view->setCurrentIndex(view->model()->index(row, 0));
                    view->setFocus(Qt::TabFocusReason);
                    return true;
                }
            }
        } else {
            if (position >= 0) {
                for (int i = position - 1; i >= 0; --i) {
                    if (usable(buttons.at(i))) {
                        buttons.at(i)->setFocus(Qt::BacktabFocusReason);
                        return true;
                    }
                }
                // From the first usable button, Shift+Tab returns to the row itself.
                view->setFocus(Qt::BacktabFocusReason);
                return true;
            }
            if (focus == view && view->currentIndex().row() > 0) {
                enterRowAtEnd(view->currentIndex().row() - 1);
                return true;
            }
            // Shift+Tab from More enters the last row at its last usable button.
            if (focus == m_more && rows > 0) {
                enterRowAtEnd(rows - 1);
                return true;
            }
        }
    }
    return QWidget::focusNextPrevChild(next);
}
