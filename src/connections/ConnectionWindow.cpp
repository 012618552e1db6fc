/*
 * Runs the window that lists connections: a bar with new, filter and join controls, a notice for
 * unreadable files, and a one-column table over ConnectionModel whose delegate supplies each row's
 * buttons. The filter combo hides rows as favorite, user or system. Its index is stored in
 * QSettings and applied again after every model reload. Key presses on the table and on the window
 * pass through the event filter to one key handler that runs, edits, deletes or moves between
 * visible rows. Running stamps "lastRun" in the file, asks for a login when none is known, stores
 * the typed connection in m_current and emits doRun. Editing and deleting act on the files and
 * then reload all models.
 */
#include "connections/ConnectionWindow.h"

#include "connections/ConnectionEditorDialog.h"
#include "connections/ConnectionItemDelegate.h"
#include "connections/ConnectionModel.h"
#include "connections/HttpsConnection.h"
#include "connections/SshConnection.h"
#include "sessions/JoinSessionDialog.h"
#include "sessions/SessionJoin.h"
#include "signin/SshDestination.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// The settings key for the filter index. Combo items are in this order: 0 Favorites, 1 User, 2
// System, 3 All.
const char filterKey[] = "ConnectionFilterIndex";
constexpr int favoritesFilter = 0;
constexpr int systemFilter = 2;
constexpr int allFilter = 3;

// Sets "lastRun" in the file's current content, written to a temporary file and renamed into place.
// A file that no longer parses is left alone.
QString stampLastRun(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QObject::tr("%1 is not a connection file any more.").arg(QDir::toNativeSeparators(path));
    QJsonObject object = document.object();
    object.insert(QStringLiteral("lastRun"), QDateTime::currentSecsSinceEpoch());
    QSaveFile out(path);
    // A folder the user cannot write may still hold a file they can.
    out.setDirectWriteFallback(true);
    // write returns -1 on failure. In that case commit is never called, and QSaveFile discards its
    // temporary file, so the old file stays whole.
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) < 0 ||
        !out.commit())
        return out.errorString();
    return QString();
}

} // namespace

ConnectionWindow::ConnectionWindow(QString userFolder, QString systemFolder, QWidget* parent)
    : QWidget(parent)
    , m_userFolder(std::move(userFolder))
    , m_systemFolder(std::move(systemFolder)) {
    // Registered before the model is built, because the model hands out ConnectionPtr values
    // through QVariant.
    registerConnectionPtrMetaType();
    setObjectName(QStringLiteral("ConnectionWindow"));
    resize(758, 538);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    auto* bar = new QHBoxLayout;
    bar->setObjectName(QStringLiteral("horizontalLayout"));
    m_newButton = new QPushButton(this);
    m_newButton->setObjectName(QStringLiteral("newConnectionButton"));
    m_newButton->setToolTip(tr("New Connection"));
    m_filter = new QComboBox(this);
    m_filter->setObjectName(QStringLiteral("FilterConnectionsComboBox"));
    m_joinButton = new QPushButton(this);
    m_joinButton->setObjectName(QStringLiteral("JoinSessionButton"));
    m_joinButton->setToolTip(tr("Join Session"));
    bar->addWidget(m_newButton);
    bar->addWidget(m_filter);
    bar->addWidget(m_joinButton);
    bar->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    layout->addLayout(bar);
    m_skippedNotice = new QLabel(this);
    m_skippedNotice->setObjectName(QStringLiteral("SkippedFilesNotice"));
    // Plain text, so file names are shown literally and never read as markup.
    m_skippedNotice->setTextFormat(Qt::PlainText);
    m_skippedNotice->setWordWrap(true);
    m_skippedNotice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_skippedNotice->hide();
    layout->addWidget(m_skippedNotice);
    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("tableView"));
    layout->addWidget(m_table);
    setWindowTitle(tr("Connections"));

    m_table->setAlternatingRowColors(true);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setShowGrid(false);
    m_table->horizontalHeader()->hide();
    m_table->verticalHeader()->hide();

    // The model has one column, "name"; the delegate draws the rest of each row.
    m_model = new ConnectionModel(m_userFolder, m_systemFolder, {QStringLiteral("name")}, this);
    m_delegate = new ConnectionItemDelegate(this);
    m_table->setModel(m_model);
    m_table->setItemDelegate(m_delegate);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->resizeRowsToContents();
    // With all triggers, the delegate's row widget opens as soon as a row becomes current.
    m_table->setEditTriggers(QAbstractItemView::AllEditTriggers);
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(50);

    // The filter items come after the model, so filling the combo applies nothing yet.
    {
        // Without the blocker, adding the first item would make index 0 current and fire the slot.
        // That would store Favorites in the settings before the saved filter is read below.
        const QSignalBlocker blocker(m_filter);
        m_filter->addItems({tr("Favorites"), tr("User"), tr("System"), tr("All")});
    }

    connect(m_delegate, &ConnectionItemDelegate::deleteIndex, this, [this](const QModelIndex& index) {
        // Held before the reload: the row may then belong to another connection.
        const ConnectionPtr connection = connectionAt(index);
        if (!connection)
            return;
        // deleteConnection asks first. A declined question or a failed removal leaves the file,
        // and with it the favorite mark.
        deleteConnection(connection->toJson());
        // The mark goes only once the file is really gone.
        if (!QFileInfo::exists(connection->filePath())) {
            connection->setFavorite(false);
            m_model->updateFavorite(connection);
        }
    });
    connect(m_delegate, &ConnectionItemDelegate::editIndex, this, [this](const QModelIndex& index) {
        if (const ConnectionPtr connection = connectionAt(index))
            editConnection(connection->toJson());
    });
    connect(m_delegate, &ConnectionItemDelegate::doubleClicked, this, [this] {
        if (const ConnectionPtr connection = connectionAt(m_table->currentIndex()))
            runConnection(connection->toJson());
    });
    connect(m_delegate, &ConnectionItemDelegate::favoriteIndex, this, [this](const QModelIndex& index, bool checked) {
        const ConnectionPtr connection = connectionAt(index);
        // A repeated state changes nothing.
        if (!connection || connection->isFavorite() == checked)
            return;
        connection->setFavorite(checked);
        m_model->updateFavorite(connection);
        // Under the Favorites filter, an unmarked row disappears at once, without a reload.
        m_table->setRowHidden(index.row(), m_filter->currentIndex() == favoritesFilter && !checked);
        m_table->setFocus(Qt::OtherFocusReason);
    });
    // An empty object opens the editor for a new connection.
    connect(m_newButton, &QPushButton::clicked, this, [this] { editConnection(QJsonObject()); });
    connect(m_joinButton, &QPushButton::clicked, this, &ConnectionWindow::joinSession);
    connect(m_model, &ConnectionModel::skippedFilesChanged, this, &ConnectionWindow::showSkippedFiles);
    // Rows that come with a reload, also one started by another page, pass the filter too.
    connect(m_model, &ConnectionModel::connectionsUpdated, this,
            [this] { applyFilter(m_filter->currentIndex()); });
    // The current list of skipped files is shown once now; later changes come through the signal.
    showSkippedFiles(m_model->skippedFiles());
    connect(m_table, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (const ConnectionPtr connection = connectionAt(index))
            runConnection(connection->toJson());
    });

    // Both filters lead to handleKey, so keys work whether the table or the window has focus.
    m_table->installEventFilter(this);
    installEventFilter(this);
    m_newButton->setIcon(QIcon(QStringLiteral(":/images/resources/plus-round-dark.svg")));
    m_joinButton->setIcon(QIcon(QStringLiteral(":/images/resources/android-share-alt.svg")));
    // This wires on_FilterConnectionsComboBox_currentIndexChanged by the combo's object name, so
    // renaming that object would cut the filter off.
    QMetaObject::connectSlotsByName(this);

    // A replaceable function for the login question; this default asks through an input dialog.
    askLogin = [this](const QString& suggestion, bool* ok) {
        return QInputDialog::getText(this, tr("Login"), tr("Username:"), QLineEdit::Normal, suggestion, ok);
    };

    // A mistyped setting counts as absent.
    bool valid = false;
    // A stored "abc" fails toInt, and a stored 7 is out of range; both fall back to All.
    int filter = QSettings().value(QLatin1String(filterKey), allFilter).toInt(&valid);
    if (!valid || filter < 0 || filter > allFilter)
        filter = allFilter;
    // An empty list forces All. Through the slot, this also stores All as the saved filter.
    if (m_model->rowCount() == 0)
        filter = allFilter;
    // After filling, index 0 is current. Setting the same index emits nothing, so the slot is
    // called directly to apply the filter and store it.
    if (m_filter->currentIndex() == filter)
        on_FilterConnectionsComboBox_currentIndexChanged(filter);
    else
        m_filter->setCurrentIndex(filter);
    // Selects the first visible row. When every row is hidden, row 0 is selected even though it is
    // hidden.
    if (m_model->rowCount() > 0) {
        int first = 0;
        while (first < m_model->rowCount() && m_table->isRowHidden(first))
            ++first;
        selectRow(first < m_model->rowCount() ? first : 0);
    }
}

ConnectionPtr ConnectionWindow::connectionAt(const QModelIndex& index) const {
    // An invalid index gives a null pointer, which callers check before use.
    return index.isValid() ? index.data(ConnectionModel::ConnectionPtrRole).value<ConnectionPtr>() : nullptr;
}

void ConnectionWindow::showSkippedFiles(const QStringList& paths) {
    QStringList names;
    for (const QString& path : paths)
        names.append(QDir::toNativeSeparators(path));
    m_skippedNotice->setText(tr("These connection files could not be read and are left as they are: %1")
                                 .arg(names.join(QStringLiteral(", "))));
    // The notice lists native paths separated by commas and hides itself when the list is empty.
    m_skippedNotice->setVisible(!paths.isEmpty());
}

void ConnectionWindow::joinSession() {
    auto* dialog = new JoinSessionDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // Each accept builds a throwaway HTTPS connection from the URL that the dialog returns.
    connect(dialog, &QDialog::accepted, this, [dialog] {
        const QUrl server = dialog->serverUrl();
        HttpsConnection connection;
        connection.setHost(server.host(QUrl::FullyDecoded));
        // A URL without a port gives 443.
        connection.setPort(static_cast<quint16>(server.port(443)));
        // The server may live under a path; the guest link keeps it.
        connection.setUri(server.path(QUrl::FullyEncoded));
        joinSharedSession(connection, dialog->sessionId(), dialog->sharingKey(), QString());
    });
    dialog->open();
}

void ConnectionWindow::focusTable() {
    m_table->setFocus(Qt::OtherFocusReason);
}

void ConnectionWindow::selectRow(int row) {
    const QModelIndex index = m_model->index(row, 0);
    // A row out of range, such as -1 or one past the end, makes no change.
    if (!index.isValid())
        return;
    m_table->setCurrentIndex(index);
    m_table->selectRow(row);
    m_table->setFocus(Qt::OtherFocusReason);
    openRowWidget(index);
}

// Also called when the table gains focus, so the current row's widget opens then too.
void ConnectionWindow::openRowWidget(const QModelIndex& index) {
    // Making a row current opens its editor already; asked to edit a row it is editing, the view
    // refuses and says so on standard error.
    if (!m_table->indexWidget(index))
        m_table->edit(index);
}

// Steps over hidden rows and stops at either end without wrapping. Example: current row 2, rows 3
// and 4 hidden, step 1 selects row 5 if it exists, and nothing otherwise.
void ConnectionWindow::moveSelection(int step) {
    const int current = m_table->currentIndex().row();
    for (int row = current + step; row >= 0 && row < m_model->rowCount(); row += step) {
        if (!m_table->isRowHidden(row)) {
            selectRow(row);
            return;
        }
    }
}

// Reached both from the combo, through connectSlotsByName, and by direct calls. Each call applies
// the filter and stores it.
void ConnectionWindow::on_FilterConnectionsComboBox_currentIndexChanged(int index) {
    applyFilter(index);
    QSettings().setValue(QLatin1String(filterKey), index);
}

// Indices 0 to 2 keep only favorite, user or system rows; any other index shows every row.
void ConnectionWindow::applyFilter(int index) {
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex cell = m_model->index(row, 0);
        bool shown = true;
        if (index == 0)
            shown = cell.data(ConnectionModel::FavoriteRole).toBool();
        else if (index == 1)
            shown = cell.data(ConnectionModel::UserConnectionRole).toBool();
        else if (index == 2)
            shown = cell.data(ConnectionModel::SystemRole).toBool();
        m_table->setRowHidden(row, !shown);
    }
    const int current = m_table->currentIndex().row();
    // A current row that became hidden moves to the first visible row. When none is visible, the
    // current row stays where it is.
    if (current >= 0 && m_table->isRowHidden(current)) {
        for (int row = 0; row < m_model->rowCount(); ++row) {
            if (!m_table->isRowHidden(row)) {
                selectRow(row);
                break;
            }
        }
    }
}

bool ConnectionWindow::eventFilter(QObject* watched, QEvent* event) {
    // Focus entering the table opens the widget of the current row, or of row 0 when there is no
    // current row.
    if (watched == m_table && event->type() == QEvent::FocusIn) {
        QModelIndex current = m_table->currentIndex();
        if (!current.isValid())
            current = m_model->index(0, 0);
        if (current.isValid()) {
            m_table->setCurrentIndex(current);
            openRowWidget(current);
        }
    }
    // Key presses are consumed when handleKey returns true; the others go on as usual.
    if ((watched == m_table || watched == this) && event->type() == QEvent::KeyPress)
        return handleKey(static_cast<QKeyEvent*>(event));
    return QWidget::eventFilter(watched, event);
}

bool ConnectionWindow::handleKey(QKeyEvent* event) {
    // Gives the keys a current row to act on when none is set.
    if (!m_table->currentIndex().isValid() && m_model->rowCount() > 0) {
        m_table->setCurrentIndex(m_model->index(0, 0));
        m_table->setFocus(Qt::OtherFocusReason);
    }
    // A row the filter hides is not there for the user: nothing to run, edit or delete.
    const QModelIndex current = m_table->currentIndex();
    const ConnectionPtr connection =
        current.isValid() && !m_table->isRowHidden(current.row()) ? connectionAt(current) : nullptr;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (connection)
            runConnection(connection->toJson());
        // Listed keys are consumed even when they do nothing, so they never reach the table's own
        // handling.
        return true;
    case Qt::Key_Space:
        // A system connection is neither edited nor deleted, as its row buttons say.
        if (connection && !connection->isSystem())
            editConnection(connection->toJson());
        return true;
    // N needs no row: it always opens the editor for a new connection.
    case Qt::Key_N:
        editConnection(QJsonObject());
        return true;
    case Qt::Key_Backspace:
        if (connection && !connection->isSystem())
            deleteConnection(connection->toJson());
        return true;
    case Qt::Key_Escape:
        close();
        return true;
    case Qt::Key_Left:
    case Qt::Key_Up:
        moveSelection(-1);
        return true;
    case Qt::Key_Right:
    case Qt::Key_Down:
        moveSelection(1);
        return true;
    default:
        return false;
    }
}

void ConnectionWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_N)
        editConnection(QJsonObject());
    else if (event->key() == Qt::Key_Escape)
        close();
    else
        QWidget::keyPressEvent(event);
}

void ConnectionWindow::runConnection(QJsonObject json, bool stamp) {
    const QString path = json.value(QLatin1String("filename")).toString();
    const ConnectionPtr listed = connectionAt(m_table->currentIndex());
    // A connection counts as system only when the current table row is the same file and is marked
    // system.
    const bool system = listed && listed->filePath() == path && listed->isSystem();
    // System connections are not stamped: their folder is normally read-only.
    if (stamp && !path.isEmpty() && !system) {
        const QString error = stampLastRun(path);
        if (!error.isEmpty())
            QMessageBox::critical(this, tr("Save file failed"), error);
    }
    const QString type = json.value(QLatin1String("type")).toString();
    // ssh takes the user a host names (user@host, ssh://user@host) as it is.
    const QString host = json.value(QLatin1String("host")).toString();
    const bool ssh = type == QLatin1String("ssh");
    const bool hostNamesUser = ssh && !SshDestination::parse(host).user.isEmpty();
    // No user name helps a destination ssh refuses: the page says what is wrong with it instead.
    const bool refused = ssh && !sshHostRefusal(host).isEmpty();
    // Asks only when no user is set, the host names none and ssh would accept the host. Example:
    // host "me@box" parses to user "me", so there is no question.
    if (json.value(QLatin1String("user")).toString().isEmpty() && !hostNamesUser && !refused) {
        bool ok = false;
        // The name of the home folder is offered as the suggestion.
        const QString answer = askLogin(QDir::home().dirName(), &ok);
        // Cancelling or giving an empty answer stops the run.
        if (!ok || answer.isEmpty())
            return;
        json.insert(QStringLiteral("user"), answer);
    }
    ConnectionPtr connection;
    // An unknown type stops the run without a message.
    if (type == QLatin1String("ssh"))
        connection = std::make_shared<SshConnection>();
    else if (type == QLatin1String("https"))
        connection = std::make_shared<HttpsConnection>();
    else
        return;
    connection->fromJson(json);
    connection->setFilePath(path);
    connection->setSystem(system);
    // The built connection waits in m_current for whoever handles doRun.
    m_current = connection;
    emit doRun();
}

void ConnectionWindow::editConnection(const QJsonObject& json) {
    QJsonObject form = json;
    QByteArray content;
    const QString path = json.value(QLatin1String("filename")).toString();
    if (!path.isEmpty()) {
        // The editor starts from the file as it is now: another page may have changed it since this
        // one listed it.
        QString error;
        // A file counts as system when its folder is the system folder.
        const bool system = !m_systemFolder.isEmpty() && QDir(QFileInfo(path).path()) == QDir(m_systemFolder);
        const ConnectionPtr current = ConnectionModel::readFile(path, system, &content, &error);
        // An unreadable file gets an error message and a reload, so every list shows the files as
        // they are now.
        if (!current) {
            QMessageBox::critical(this, tr("Edit Connection"),
                                  tr("%1 cannot be edited: %2").arg(QDir::toNativeSeparators(path), error));
            ConnectionModel::reloadAll();
            focusTable();
            return;
        }
        form = current->toJson();
    }
    auto* dialog = new ConnectionEditorDialog(m_userFolder, this);
    // A form without a type, as for a new connection, leaves the editor blank.
    if (form.contains(QLatin1String("type")))
        dialog->setConnection(form);
    if (!path.isEmpty())
        dialog->setFileContent(content);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    // A top-level dialog: the page hides while it is open.
    dialog->setWindowFlag(Qt::Window);
    connect(dialog, &QDialog::accepted, this, [this] {
        // A saved connection may be neither a favorite nor a system one, so these two filters give
        // way to All to keep it visible.
        if (m_filter->currentIndex() == favoritesFilter || m_filter->currentIndex() == systemFilter)
            m_filter->setCurrentIndex(allFilter);
        // The reload comes before the filter is applied again, so the new rows pass the filter
        // too.
        ConnectionModel::reloadAll();
        on_FilterConnectionsComboBox_currentIndexChanged(m_filter->currentIndex());
    });
    // Runs after accept and after cancel alike, bringing back the window that was hidden at
    // opening.
    connect(dialog, &QDialog::finished, this, [this] {
        show();
        focusTable();
    });
    dialog->show();
    hide();
}

void ConnectionWindow::deleteConnection(const QJsonObject& json) {
    QString name = json.value(QLatin1String("name")).toString();
    // A connection without a name is asked about by its host.
    if (name.isEmpty())
        name = json.value(QLatin1String("host")).toString();
    // Any answer other than Yes leaves the file alone.
    if (QMessageBox::question(this, tr("Remove Connection"), tr("Are you sure you want to delete %1?").arg(name),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    const QString path = json.value(QLatin1String("filename")).toString();
    // A failed removal is reported, but the lists are reloaded anyway.
    if (!QFile::remove(path))
        QMessageBox::critical(this, tr("Remove Connection Failed"), tr("Could not remove file: %1").arg(path));
    // reloadAll reloads every model, including those behind other pages.
    ConnectionModel::reloadAll();
    focusTable();
}
