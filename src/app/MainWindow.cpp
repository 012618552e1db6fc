/*
 * Keeps a stack that shows either a page with one Open Connections button (no tabs) or a tab
 * widget of pages: connection lists, the session pages opened from them and failure pages that
 * replace a page that failed. A list's doRun leads to openConnection, which puts the connection's
 * page in the list's tab and wires the page's signals by name to the page* slots; these record
 * open connections in QSettings, show failure pages and enable Session menu entries from a bit
 * mask. Menu entries reach the current session page by invoking its methods by name, and do
 * nothing while the active window sends command keys to a session. On quit, shutDown closes every
 * tab, logs session pages out and waits, bounded, for web sign-outs.
 */
#include "app/MainWindow.h"

#include "app/AboutDialog.h"
#include "connections/ConnectionImporter.h"
#include "connections/ConnectionModel.h"
#include "connections/ConnectionWindow.h"
#include "connections/HttpsConnection.h"
#include "rpc/RpcInstanceWeb.h"
#include "sessions/SessionListFailedWidget.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcMainWindow, "velnor.main")

namespace {

// code is a single bit, matched against the page's mask in applySessionMenu and kept as the
// action's data; text is the untranslated source, passed through tr in createMenus. Bit 1 is not
// listed: it enables New Session.
struct SessionMenuEntry {
    int code;
    const char* text;
};

// The Session menu: one entry per session action, in ascending code order.
const SessionMenuEntry sessionMenuEntries[] = {
    {2, QT_TRANSLATE_NOOP("MainWindow", "&Sharing")},
    {4, QT_TRANSLATE_NOOP("MainWindow", "&Info")},
    {8, QT_TRANSLATE_NOOP("MainWindow", "&Parameters")},
    {16, QT_TRANSLATE_NOOP("MainWindow", "&Disconnect")},
    {32, QT_TRANSLATE_NOOP("MainWindow", "P&urge")},
    {64, QT_TRANSLATE_NOOP("MainWindow", "View &Logs")},
    {128, QT_TRANSLATE_NOOP("MainWindow", "E&xecute Command")},
    {256, QT_TRANSLATE_NOOP("MainWindow", "Settin&gs")},
    {512, QT_TRANSLATE_NOOP("MainWindow", "Restore &Windows")},
    {1024, QT_TRANSLATE_NOOP("MainWindow", "&Terminate")},
    {2048, QT_TRANSLATE_NOOP("MainWindow", "&Fullscreen on Connect")},
    {4096, QT_TRANSLATE_NOOP("MainWindow", "D&iagnostics")},
};

// Shared by the Open Connections button on the empty page and the button in the tab bar's corner.
const char openConnectionsIcon[] = ":/images/resources/network-wired.svg";

// The page's connectionJson is called by name; on a page without it the call fails and the empty
// object comes back, so callers find no "filename" and do nothing.
QJsonObject connectionJsonOf(QWidget* page) {
    QJsonObject json;
    QMetaObject::invokeMethod(page, "connectionJson", Qt::DirectConnection, Q_RETURN_ARG(QJsonObject, json));
    return json;
}

} // namespace

// Goes by object name only: a page named otherwise gets no View entries, no New Session and no
// updateActions call.
bool isSessionPage(const QWidget* page) {
    return page && page->objectName() == QLatin1String("SessionListWidget");
}

MainWindow::MainWindow(QApplication* application, QString userConnectionFolder, QString systemConnectionFolder,
                       QWidget* parent)
    : QMainWindow(parent)
    , m_userConnectionFolder(std::move(userConnectionFolder))
    , m_systemConnectionFolder(std::move(systemConnectionFolder))
    , m_application(application) {
    setObjectName(QStringLiteral("MainWindow"));
    resize(900, 668);
    setWindowTitle(QStringLiteral("Velnor"));
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("CentralWidget"));
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setObjectName(QStringLiteral("verticalLayout_3"));
    m_stack = new QStackedWidget(central);
    m_stack->setObjectName(QStringLiteral("StackedWidget"));
    centralLayout->addWidget(m_stack);
    setCentralWidget(central);

    // Shown while there are no tabs; the two expanding spacers keep the button in the middle.
    m_noneStack = new QWidget(m_stack);
    m_noneStack->setObjectName(QStringLiteral("NoneStack"));
    auto* noneOuter = new QVBoxLayout(m_noneStack);
    noneOuter->setObjectName(QStringLiteral("verticalLayout_4"));
    auto* noneInner = new QVBoxLayout;
    noneInner->setObjectName(QStringLiteral("verticalLayout_2"));
    noneOuter->addLayout(noneInner);
    auto* noneLayout = new QHBoxLayout;
    noneLayout->setObjectName(QStringLiteral("horizontalLayout"));
    noneInner->addLayout(noneLayout);
    noneLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* openButton = new QPushButton(tr("Open Connections"), m_noneStack);
    openButton->setObjectName(QStringLiteral("OpenConnectionButton"));
    openButton->setIcon(QIcon(QLatin1String(openConnectionsIcon)));
    openButton->setIconSize(QSize(32, 32));
    openButton->setAutoDefault(false);
    noneLayout->addWidget(openButton);
    noneLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_stack->addWidget(m_noneStack);

    m_tabStack = new QWidget(m_stack);
    m_tabStack->setObjectName(QStringLiteral("TabStack"));
    auto* tabLayout = new QVBoxLayout(m_tabStack);
    tabLayout->setObjectName(QStringLiteral("verticalLayout"));
    m_tabs = new QTabWidget(m_tabStack);
    m_tabs->setObjectName(QStringLiteral("TabWidget"));
    m_tabs->setMinimumSize(0, 48);
    m_tabs->setDocumentMode(true);
    m_tabs->setTabsClosable(true);
    m_tabs->setMovable(true);
    m_tabs->setStyleSheet(
        QStringLiteral("QTabWidget::right-corner {\nheight: 48px;\ntop:-5px;\n\n}\nQTabBar::tab {\nheight: 32px;\n}"));
    m_tabs->tabBar()->setMinimumHeight(24);
    tabLayout->addWidget(m_tabs);
    m_stack->addWidget(m_tabStack);
    // The empty page first; adding the first tab emits currentChanged, and updateForCurrentTab
    // then switches to the tab stack.
    m_stack->setCurrentWidget(m_noneStack);

    auto* corner = new QPushButton(m_tabs);
    corner->setIcon(QIcon(QLatin1String(openConnectionsIcon)));
    corner->setToolTip(tr("Open Connections"));
    corner->setMinimumHeight(24);
    corner->setMaximumSize(24, 24);
    m_tabs->setCornerWidget(corner, Qt::TopRightCorner);

    qCDebug(lcMainWindow) << "System Path" << m_systemConnectionFolder;
    createMenus();
    QMenu* help = menuBar()->addMenu(tr("Help"));
    QAction* documentation = help->addAction(tr("Documentation"));
    documentation->setShortcut(QKeySequence(Qt::Key_F1));
    // F1 and About do nothing while the active window sends command keys to a session.
    connect(documentation, &QAction::triggered, this, [this] {
        if (!commandKeysGoToASession())
            openDocumentation();
    });
    connect(help->addAction(tr("About")), &QAction::triggered, this, [this] {
        if (!commandKeysGoToASession())
            showAboutDialog();
    });

    connect(openButton, &QPushButton::clicked, this, &MainWindow::openConnectionList);
    connect(corner, &QPushButton::clicked, this, &MainWindow::openConnectionList);
    connect(m_tabs, &QTabWidget::currentChanged, this, &MainWindow::updateForCurrentTab);
    connect(m_tabs, &QTabWidget::tabCloseRequested, this, &MainWindow::closeTab);
    // Without an application object, aboutToQuit never runs shutDown.
    if (m_application)
        connect(m_application, &QCoreApplication::aboutToQuit, this, &MainWindow::shutDown);
}

MainWindow::~MainWindow() {
    // The pages go with the window; none of the window's reactions to a page or tab leaving may run
    // on a window half destroyed.
    m_tabs->disconnect(this);
    // The pages' own signals (destroyed, begin, failed and the others) are cut too, not only the
    // tab widget's.
    for (int index = 0; index < m_tabs->count(); ++index)
        m_tabs->widget(index)->disconnect(this);
}

// True only when the active window carries a true "SendCommandKey" property; each shortcut handler
// returns early then.
bool MainWindow::commandKeysGoToASession() const {
    const QWidget* active = QApplication::activeWindow();
    return active && active->property("SendCommandKey").toBool();
}

void MainWindow::createMenus() {
    QMenu* file = menuBar()->addMenu(tr("File"));
    m_newSessionAction = file->addAction(tr("New Session"));
    m_newSessionAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    // The menu shows the key, but on a session page it is the page's own New Session button that
    // takes it: one live binding, where a window-wide one beside the button's made the key ambiguous.
    m_newSessionAction->setShortcutContext(Qt::WidgetShortcut);
    // Enabled only by bit 1 of a current session page's mask; updateForCurrentTab turns it off
    // again on any other page.
    m_newSessionAction->setEnabled(false);
    connect(m_newSessionAction, &QAction::triggered, this, [this] {
        if (!commandKeysGoToASession() && isSessionPage(m_tabs->currentWidget()))
            QMetaObject::invokeMethod(m_tabs->currentWidget(), "on_NewSessionButton_clicked");
    });
    file->addSeparator();
    QAction* connections = file->addAction(QCoreApplication::translate("MainFile", "Connections"));
    connections->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    connect(connections, &QAction::triggered, this, &MainWindow::openConnectionList);
    connect(file->addAction(QCoreApplication::translate("MainFile", "Import Connections")), &QAction::triggered,
            this, &MainWindow::importConnections);
    connect(file->addAction(QCoreApplication::translate("MainFile", "Connections Folder")), &QAction::triggered,
            this, [this] {
                // Without a desktop opener nothing would show at all; the user is told instead.
                if (!QDesktopServices::openUrl(QUrl::fromLocalFile(m_userConnectionFolder)))
                    QMessageBox::warning(this, QCoreApplication::translate("MainFile", "Connections Folder"),
                                         tr("Failed to open URL."));
            });
    file->addSeparator();
    m_quitAction = file->addAction(tr("Quit"));
    m_quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Ends the event loop; aboutToQuit then runs shutDown.
    connect(m_quitAction, &QAction::triggered, this, [this] {
        if (!commandKeysGoToASession())
            QCoreApplication::exit(0);
    });
    QAction* closeTabAction = file->addAction(QCoreApplication::translate("MainFile", "Close Tab"));
    closeTabAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    connect(closeTabAction, &QAction::triggered, this, [this] {
        if (!commandKeysGoToASession() && m_tabs->count() > 0)
            closeTab(m_tabs->currentIndex());
    });

    m_sessionMenu = menuBar()->addMenu(tr("Session"));
    // Each action starts disabled. Separators go before Terminate (1024) and after Sharing (2);
    // their data is empty, so they read as code 0 and applySessionMenu and sessionMenuAction skip
    // them.
    for (const SessionMenuEntry& entry : sessionMenuEntries) {
        if (entry.code == 1024)
            m_sessionMenu->addSeparator();
        QAction* action = m_sessionMenu->addAction(tr(entry.text));
        action->setData(entry.code);
        action->setEnabled(false);
        if (entry.code == 16)
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
        if (entry.code == 256) {
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
            // NoRole keeps Qt's text heuristic from moving an entry titled like Settings into the
            // application menu, as it may on macOS.
            action->setMenuRole(QAction::NoRole);
        }
        connect(action, &QAction::triggered, this, &MainWindow::sessionMenuAction);
        if (entry.code == 2)
            m_sessionMenu->addSeparator();
    }

    m_viewMenu = menuBar()->addMenu(tr("View"));
    // Makes a handler that calls the named method on the current tab, only when that tab is a
    // session page.
    const auto onPage = [this](const char* method) {
        return [this, method] {
            if (isSessionPage(m_tabs->currentWidget()))
                QMetaObject::invokeMethod(m_tabs->currentWidget(), method);
        };
    };
    m_listAction = m_viewMenu->addAction(tr("List"));
    connect(m_listAction, &QAction::triggered, this, onPage("showListPage"));
    m_gridAction = m_viewMenu->addAction(tr("Grid"));
    connect(m_gridAction, &QAction::triggered, this, onPage("showGridPage"));
    m_viewMenu->addSeparator();
    QAction* bookmarks = m_viewMenu->addAction(tr("Bookmarks"));
    connect(bookmarks, &QAction::triggered, this, onPage("on_BookmarkButton_clicked"));
    m_viewMenu->addSeparator();
    QAction* log = m_viewMenu->addAction(tr("Connection Log"));
    connect(log, &QAction::triggered, this, onPage("on_LogButton_clicked"));
    m_viewActions = {m_listAction, m_gridAction, bookmarks, log};
    for (QAction* action : m_viewActions)
        action->setEnabled(false);
    // Runs before updateForCurrentTab, which is connected after this.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this] {
        const bool session = isSessionPage(m_tabs->currentWidget());
        for (QAction* action : m_viewActions)
            action->setEnabled(session);
    });
}

// Each call adds one more list tab, even when one is open. Delete-on-close matters: openConnection
// closes the list, which then goes away and its tab with it.
void MainWindow::openConnectionList() {
    auto* page = new ConnectionWindow(m_userConnectionFolder, m_systemConnectionFolder, this);
    const int index = m_tabs->addTab(page, QStringLiteral("Connections"));
    m_tabs->setCurrentIndex(index);
    page->setFocusPolicy(Qt::StrongFocus);
    page->setFocus(Qt::OtherFocusReason);
    page->focusTable();
    page->setAttribute(Qt::WA_DeleteOnClose);
    watchConnectionList(page);
}

// The page pointer is captured, so the handler opens from the list that emitted, which may be a
// hidden runner from reconnect.
void MainWindow::watchConnectionList(ConnectionWindow* page) {
    connect(page, &ConnectionWindow::doRun, this, [this, page] { openConnection(page); });
}

// The list's index is read before anything moves. The new page goes in at that index: with the
// list at 2, the page takes 2 and the list moves to 3 until its deletion removes its tab. A list
// in no tab (index -1, a runner) is not closed, and insertTab with -1 appends the page at the end.
void MainWindow::openConnection(ConnectionWindow* listPage) {
    const ConnectionPtr connection = listPage->currentConnection();
    if (!connection)
        return;
    const int index = m_tabs->indexOf(listPage);
    // A connection run again in its tab (Reconnect) keeps the certificates the user accepted there.
    if (auto https = std::dynamic_pointer_cast<HttpsConnection>(connection))
        https->setEarlierCertificates(attachedCertificateTrust(listPage));
    QWidget* page = connection->open(this);
    if (!page)
        return;
    page->show();
    if (index >= 0)
        listPage->close();
    const int at = m_tabs->insertTab(index, page, page->windowTitle());
    m_tabs->setCurrentIndex(at);

    // Only the address is used: indexOf on a widget being destroyed.
    connect(page, &QObject::destroyed, this, [this](QObject* gone) { removePageTab(static_cast<QWidget*>(gone)); });
    // String-based: the page type belongs to the sessions library, which the shell does not need.
    connect(page, SIGNAL(begin()), this, SLOT(pageBegan()));
    connect(page, SIGNAL(widgetClosed()), this, SLOT(pageClosed()));
    connect(page, SIGNAL(failed(QString, QString, QString)), this, SLOT(pageFailed(QString, QString, QString)));
    connect(page, SIGNAL(showSessionMenu(int)), this, SLOT(pageSessionMenu(int)));
    connect(page, SIGNAL(gridView()), this, SLOT(pageViewChanged()));
    connect(page, SIGNAL(listView()), this, SLOT(pageViewChanged()));
}

// The page* slots find their page through sender(), so they act only through the connections made
// in openConnection; called directly they do nothing.
void MainWindow::pageBegan() {
    if (auto* page = qobject_cast<QWidget*>(sender()))
        rememberOpenConnection(page);
}

void MainWindow::pageClosed() {
    if (auto* page = qobject_cast<QWidget*>(sender()))
        forgetOpenConnection(page);
}

void MainWindow::pageFailed(const QString& reason, const QString& details, const QString& log) {
    if (auto* page = qobject_cast<QWidget*>(sender()))
        showSessionFailure(page, reason, details, log);
}

void MainWindow::pageSessionMenu(int mask) {
    if (auto* page = qobject_cast<QWidget*>(sender()))
        applySessionMenu(page, mask);
}

void MainWindow::pageViewChanged() {
    // The entries are not checkable, so there is no mark to set.
}

// The last tab gone brings back a list, but not during shutdown, where closing every tab must
// leave the window empty.
void MainWindow::removePageTab(QWidget* page) {
    const int index = m_tabs->indexOf(page);
    if (index >= 0)
        m_tabs->removeTab(index);
    if (m_tabs->count() == 0 && !m_shutDownLoop && !m_shuttingDown)
        openConnectionList();
}

// A session page is asked to refresh its actions itself; on any other page New Session and every
// Session entry are turned off, and with no page the empty page shows and the View entries go off
// as well.
void MainWindow::updateForCurrentTab() {
    QWidget* page = m_tabs->currentWidget();
    if (isSessionPage(page)) {
        m_stack->setCurrentWidget(m_tabStack);
        QMetaObject::invokeMethod(page, "updateActions");
        return;
    }
    m_newSessionAction->setEnabled(false);
    for (QAction* action : m_sessionMenu->actions())
        if (!action->isSeparator())
            action->setEnabled(false);
    if (page) {
        m_stack->setCurrentWidget(m_tabStack);
    } else {
        m_stack->setCurrentWidget(m_noneStack);
        for (QAction* action : m_viewActions)
            action->setEnabled(false);
    }
}

// A mask from a page behind another tab is ignored. Example: mask 81 (1 + 16 + 64) enables New
// Session, Disconnect and View Logs and disables every other entry.
void MainWindow::applySessionMenu(QWidget* page, int mask) {
    if (page != m_tabs->currentWidget())
        return;
    m_newSessionAction->setEnabled(mask & 1);
    for (QAction* action : m_sessionMenu->actions()) {
        const int code = action->data().toInt();
        if (code != 0)
            action->setEnabled(mask & code);
    }
}

// The action's code goes to the current page's currentSessionAction; an action with code 0 or no
// current tab sends nothing.
void MainWindow::sessionMenuAction() {
    auto* action = qobject_cast<QAction*>(sender());
    const int code = action ? action->data().toInt() : 0;
    if (code != 0 && m_tabs->currentWidget())
        QMetaObject::invokeMethod(m_tabs->currentWidget(), "currentSessionAction", Q_ARG(int, code));
}

// The count is emitted before the filename check, so pages without a file still report it. The
// connection's JSON is stored compact under OpenConnections, keyed by its file;
// forgetOpenConnection removes the same key.
void MainWindow::rememberOpenConnection(QWidget* page) {
    emit connectionCountChanged(m_tabs->count());
    // The keys go to the rows of the page shown, so that Return connects at once; a page signed in
    // behind another tab leaves the focus where the user has it.
    if (page == m_tabs->currentWidget())
        page->setFocus(Qt::OtherFocusReason);
    const QJsonObject json = connectionJsonOf(page);
    const QString file = json.value(QLatin1String("filename")).toString();
    if (file.isEmpty())
        return;
    QSettings settings;
    settings.beginGroup(QStringLiteral("OpenConnections"));
    settings.setValue(file, QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)));
}

void MainWindow::forgetOpenConnection(QWidget* page) {
    const QString file = connectionJsonOf(page).value(QLatin1String("filename")).toString();
    if (file.isEmpty())
        return;
    QSettings settings;
    settings.beginGroup(QStringLiteral("OpenConnections"));
    settings.remove(file);
}

// A page in no tab is first put in at the current index so that the failure page has a place. The
// failure page takes the page's index, and its JSON and accepted certificates are read from the
// page before the page is closed.
void MainWindow::showSessionFailure(QWidget* page, const QString& reason, const QString& details,
                                    const QString& log) {
    int index = m_tabs->indexOf(page);
    if (index < 0) {
        page->show();
        index = m_tabs->insertTab(m_tabs->currentIndex(), page, page->windowTitle());
    }
    auto* failure = new SessionListFailedWidget(this);
    failure->setReason(reason);
    failure->setDetails(details);
    failure->setLog(log);
    const QString title = page->windowTitle();
    const int at = m_tabs->insertTab(index, failure, title);
    m_tabs->setCurrentIndex(at);
    failure->setAttribute(Qt::WA_DeleteOnClose);
    failure->setFocus(Qt::OtherFocusReason);
    failure->show();
    failure->focusReconnect();
    failure->setConnectionJson(connectionJsonOf(page));
    attachCertificateTrust(failure, attachedCertificateTrust(page));
    // A window of the failed page (its sign-in dialog) may have held the keyboard. Gone in a moment, it
    // can leave the toolkit with no active window while the window system gives this one the keys: the
    // window's shortcuts would then wait for a click. The window takes the keyboard back.
    const QWidget* active = QApplication::activeWindow();
    // The keyboard counts as the page's when no visible window is active or the active window is
    // the page or lies under it, found by walking parentWidget up from the active window.
    bool keyboardWithPage = !active || !active->isVisible();
    for (const QWidget* w = active; w && !keyboardWithPage; w = w->parentWidget())
        keyboardWithPage = w == page;
    page->close();
    if (keyboardWithPage && isVisible() && !isMinimized()) {
        activateWindow();
        QApplication::setActiveWindow(this);
        failure->focusReconnect();
    }
    // done closes the failure page; its destruction removes its tab, and a last tab gone opens a
    // list again.
    connect(failure, &SessionListFailedWidget::done, this, [this, failure] {
        failure->close();
    });
    connect(failure, &QObject::destroyed, this, [this, failure] { removePageTab(failure); });
    connect(failure, &SessionListFailedWidget::reconnect, this,
            [this, failure](const QJsonObject& json) { reconnect(failure, json); });
}

// The runner is parented to the failure page, hidden and in no tab: if it runs the connection,
// openConnection appends the new page and leaves the runner open until the failure page, its
// parent, is deleted. The certificates accepted on the failure page pass on to it.
void MainWindow::reconnect(QWidget* failurePage, const QJsonObject& json) {
    const int index = m_tabs->indexOf(failurePage);
    if (index < 0)
        return;
    // A list page that is never shown runs the connection; it goes with the failure page.
    auto* runner = new ConnectionWindow(m_userConnectionFolder, m_systemConnectionFolder, failurePage);
    runner->hide();
    attachCertificateTrust(runner, attachedCertificateTrust(failurePage));
    watchConnectionList(runner);
    m_tabs->setCurrentIndex(index);
    runner->runConnection(json, false);
    failurePage->close();
}

// The tab is removed at once, not at the page's deletion, so the count below is already right; the
// last tab closed opens a list, with no shutdown check here.
void MainWindow::closeTab(int index) {
    QWidget* page = m_tabs->widget(index);
    if (!page)
        return;
    page->close();
    const int still = m_tabs->indexOf(page);
    if (still >= 0)
        m_tabs->removeTab(still);
    if (m_tabs->count() == 0)
        openConnectionList();
}

void MainWindow::importConnections() {
    const QStringList files =
        QFileDialog::getOpenFileNames(this, tr("Select files to import"), m_userConnectionFolder,
                                      tr("Velnor Files (*.velnor *.xml)"));
    if (files.isEmpty())
        return;
    const QStringList problems = importFiles(files);
    if (!problems.isEmpty())
        QMessageBox::warning(this, tr("Import Connections"), problems.join(QLatin1Char('\n')));
}

// Returns one "name: reason" line per file that was not imported. .velnor files must hold a JSON
// object with a non-empty host; any other file goes through the importer. Every open list reloads
// afterwards, and ssh connections with sshOptions are named in a notice.
QStringList MainWindow::importFiles(const QStringList& files) {
    QStringList problems;
    QStringList withOptions;
    ConnectionImporter importer;
    QDir().mkpath(m_userConnectionFolder);
    for (const QString& path : files) {
        const QString name = QFileInfo(path).fileName();
        QJsonObject json;
        if (QFileInfo(path).suffix() == QLatin1String("velnor")) {
            QFile file(path);
            QJsonParseError error{};
            QJsonDocument document;
            if (file.open(QIODevice::ReadOnly))
                document = QJsonDocument::fromJson(file.readAll(), &error);
            // isOpen comes first: when the file did not open, error keeps its zero-initialised
            // value, which is NoError, and would not catch it.
            if (!file.isOpen() || error.error != QJsonParseError::NoError || !document.isObject() ||
                document.object().value(QLatin1String("host")).toString().isEmpty()) {
                problems << tr("%1: not a connection file").arg(name);
                continue;
            }
            json = document.object();
        } else {
            json = importer.read(path);
            if (importer.hasError() || json.isEmpty()) {
                problems << tr("%1: %2").arg(name, importer.errorString());
                continue;
            }
        }
        // Written under its own name or the next free one: nothing existing is replaced.
        const bool productFile = QFileInfo(path).suffix() == QLatin1String("velnor");
        // A .velnor file keeps its name; the importer picks one for other files.
        if (!importer.save(json, m_userConnectionFolder, productFile ? name : QString())) {
            problems << tr("%1: %2").arg(name, importer.errorString());
            continue;
        }
        if (json.value(QLatin1String("type")).toString() == QLatin1String("ssh") &&
            !json.value(QLatin1String("sshOptions")).toArray().isEmpty())
            withOptions << name;
    }
    for (ConnectionWindow* list : findChildren<ConnectionWindow*>())
        list->model()->reload();
    if (!withOptions.isEmpty())
        QMessageBox::information(
            this, tr("Import Connections"),
            tr("These connections pass options to ssh; check them before use, since such options can run "
               "local commands:\n%1")
                .arg(withOptions.join(QLatin1Char('\n'))));
    return problems;
}

// Tabs are closed from the last down, so removing one leaves the indexes still to visit unchanged.
// With disposals pending, a nested loop polls logout every 100 ms and ends either when none are
// left or after m_shutDownLimitMs.
void MainWindow::shutDown() {
    m_shuttingDown = true;
    for (int index = m_tabs->count() - 1; index >= 0; --index) {
        QWidget* page = m_tabs->widget(index);
        page->close();
        if (isSessionPage(page))
            QMetaObject::invokeMethod(page, "logout");
        const int still = m_tabs->indexOf(page);
        if (still >= 0)
            m_tabs->removeTab(still);
    }
    if (RpcInstanceWeb::pendingDisposals(this) == 0)
        return;
    // Bounded: a sign-out that never answers must not keep the process alive.
    QEventLoop loop;
    m_shutDownLoop = &loop;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, &MainWindow::logout);
    poll.start(100);
    QTimer::singleShot(m_shutDownLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    m_shutDownLoop = nullptr;
}

// The poll of shutDown's loop; outside that loop it does nothing.
void MainWindow::logout() {
    if (m_shutDownLoop && RpcInstanceWeb::pendingDisposals() == 0)
        m_shutDownLoop->quit();
}

// Every move and resize writes the geometry to QSettings under MainGeometry.
void MainWindow::saveGeometry() {
    QSettings().setValue(QStringLiteral("MainGeometry"), QMainWindow::saveGeometry());
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    saveGeometry();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    saveGeometry();
}
