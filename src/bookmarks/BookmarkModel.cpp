/*
 * Keeps a table of bookmarks, sorted by id, in step with a server reached through an RPC instance,
 * while letting the user edit, add and delete rows before the server answers. Every request goes
 * through track, which numbers it and restarts a settle timer, and each change also becomes a
 * pending Change record. Only the answer to the latest request is kept as the fetched list. Once
 * the settle timer is idle, settled lays the pending changes back over that list with withChanges
 * and folds the result into the rows with mergeList. A refresh timer asks for the list again at a
 * fixed interval.
 */
#include "bookmarks/BookmarkModel.h"

#include "bookmarks/PromiseLifetime.h"
#include "rpc/RpcInstance.h"
#include "rpc/RpcPromise.h"

#include <QIcon>
#include <QPixmap>
#include <QTimer>

#include <algorithm>

// Registers the BookmarkModel resource bundle so the fallback image path in iconOf can load; the
// constructor calls it before any row is shown.
static void initBookmarkModelResources() {
    Q_INIT_RESOURCE(BookmarkModelResources);
}

namespace {

// Stored geometry value that the table shows as "Multiple"; displayGeometry and setData translate
// between the two.
const QString rootless = QStringLiteral("rootless");
const QString multiple = QStringLiteral("Multiple");

// Orders bookmarks by id. m_bookmarks is kept sorted with it, which addBookmark's lower_bound and
// mergeList's single walk both rely on.
bool byId(const Bookmark& a, const Bookmark& b) {
    return a.id() < b.id();
}

// An empty stored image falls back to the suggestion image, and if that still gives no pixmap the
// icon is left empty. Otherwise the icon holds copies 64, 96 and 128 pixels high plus the original
// size.
QIcon iconOf(const QImage& stored) {
    QImage image = stored;
    if (image.isNull())
        image.load(QStringLiteral(":/images/resources/suggestion.png"));
    const QPixmap pixmap = QPixmap::fromImage(image);
    QIcon icon;
    if (pixmap.isNull())
        return icon;
    for (const int height : {64, 96, 128})
        icon.addPixmap(pixmap.scaledToHeight(height, Qt::FastTransformation));
    icon.addPixmap(pixmap);
    return icon;
}

} // namespace

// The refresh timer repeats fetch every refreshInterval. The settle timer is single-shot, is
// restarted by every request, and calls settled once no request has been made for settleInterval.
// The first fetch goes out at once rather than after the first interval.
BookmarkModel::BookmarkModel(const QVector<QString>& columns, const QSharedPointer<RpcInstance>& rpc,
                             QObject* parent)
    : QAbstractTableModel(parent)
    , m_columns(columns)
    , m_rpc(rpc)
    , m_refreshTimer(new QTimer(this))
    , m_settleTimer(new QTimer(this)) {
    initBookmarkModelResources();
    connect(m_refreshTimer, &QTimer::timeout, this, &BookmarkModel::fetch);
    connect(m_settleTimer, &QTimer::timeout, this, &BookmarkModel::settled);
    m_refreshTimer->setInterval(refreshInterval);
    m_settleTimer->setInterval(settleInterval);
    m_settleTimer->setSingleShot(true);
    m_refreshTimer->start();
    fetch();
}

BookmarkModel::~BookmarkModel() = default;

// A column out of range gives an empty key, which data, setData, headerData and flags then treat
// as an unknown column.
QString BookmarkModel::columnKey(int column) const {
    return m_columns.value(column);
}

// Example: a stored "rootless" shows as "Multiple"; any other value, such as "800x600", shows
// unchanged.
QString BookmarkModel::displayGeometry(const QString& geometry) {
    return geometry == rootless ? multiple : geometry;
}

// A table: its rows have no children of their own.
int BookmarkModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_bookmarks.size();
}

int BookmarkModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_columns.size();
}

QVariant BookmarkModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_bookmarks.size() || index.column() < 0 ||
        index.column() >= m_columns.size())
        return QVariant();
    const Bookmark& b = m_bookmarks.at(index.row());
    // BookmarkRole hands out the whole bookmark whichever column the index names.
    if (role == BookmarkRole)
        return QVariant::fromValue(b);
    const QString key = columnKey(index.column());

    QString text;
    bool editable = true;
    if (key == QLatin1String("name")) {
        text = b.name();
    } else if (key == QLatin1String("type")) {
        text = b.type();
        editable = false;
    } else if (key == QLatin1String("command")) {
        text = b.command();
    } else if (key == QLatin1String("geometry")) {
        text = displayGeometry(b.geometry());
    } else if (key == QLatin1String("presentation")) {
        text = b.name().isEmpty() ? b.command() : b.name();
        editable = false;
        if (role == Qt::DecorationRole)
            return iconOf(b.icon());
        if (role == Qt::ToolTipRole)
            return b.command();
    } else {
        return QVariant();
    }
    switch (role) {
    case Qt::DisplayRole:
        return text;
    case Qt::EditRole:
        return editable ? QVariant(text) : QVariant();
    // The id is appended so rows with equal text still sort in a fixed order, e.g. two names "web"
    // with ids "a1" and "b2" give "weba1" and "webb2".
    case SortRole:
        return text + b.id();
    default:
        return QVariant();
    }
}

// The row changes at once and goes to the server as an Edit change, which later merges keep over
// older lists until the answer is known. Geometry typed as "Multiple" is stored back as
// "rootless", the reverse of displayGeometry.
bool BookmarkModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.row() < 0 || index.row() >= m_bookmarks.size() ||
        index.column() < 0 || index.column() >= m_columns.size())
        return false;
    const QString key = columnKey(index.column());
    const QString text = value.toString();
    Bookmark& b = m_bookmarks[index.row()];
    if (key == QLatin1String("name"))
        b.setName(text);
    else if (key == QLatin1String("command"))
        b.setCommand(text);
    else if (key == QLatin1String("geometry"))
        b.setGeometry(text == multiple ? rootless : text);
    else
        return false;

    editBookmark(b);
    emit dataChanged(index, index, {});
    // bookmarkChanged names column 0 of the row, as mergeList does.
    emit bookmarkChanged(this->index(index.row(), 0));
    emit bookmarksUpdated();
    return true;
}

// Only the name, type, command and geometry columns have header text; presentation and unknown
// keys get none.
QVariant BookmarkModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_columns.size())
        return QVariant();
    const QString key = columnKey(section);
    if (key == QLatin1String("name"))
        return tr("Name");
    if (key == QLatin1String("type"))
        return tr("Type");
    if (key == QLatin1String("command"))
        return tr("Command");
    if (key == QLatin1String("geometry"))
        return tr("Window Size");
    return QVariant();
}

// The editable keys here match the ones setData accepts.
Qt::ItemFlags BookmarkModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.row() < m_bookmarks.size() && index.column() < m_columns.size()) {
        const QString key = columnKey(index.column());
        if (key == QLatin1String("name") || key == QLatin1String("command") || key == QLatin1String("geometry"))
            f |= Qt::ItemIsEditable;
    }
    return f;
}

// The answer becomes the fetched list only if no later request has been made by the time it
// arrives.
void BookmarkModel::fetch() {
    track(m_rpc->bookmarkList(), Request::Fetch);
}

// The pending Change is tied to its request number, so withChanges can lay it over lists that may
// predate the server taking it.
void BookmarkModel::editBookmark(const Bookmark& bookmark) {
    Change change;
    change.bookmark = bookmark;
    change.request = track(m_rpc->editBookmark(bookmark), Request::Edit);
    m_changes.append(change);
}

void BookmarkModel::favorite(const QString& id) {
    track(m_rpc->favoriteBookmark(id), Request::Favorite);
}

void BookmarkModel::unfavorite(const QString& id) {
    track(m_rpc->unfavoriteBookmark(id), Request::Unfavorite);
}

// Out-of-range rows are ignored. The row leaves the table at once, and the Change marked remove
// keeps it out of fetched lists until the server's answer is known.
void BookmarkModel::deleteBookmark(int row) {
    if (row < 0 || row >= m_bookmarks.size())
        return;
    Change change;
    change.remove = true;
    change.bookmark = m_bookmarks.at(row);
    change.request = track(m_rpc->deleteBookmark(m_bookmarks.at(row).id()), Request::Delete);
    m_changes.append(change);
    beginRemoveRows(QModelIndex(), row, row);
    m_bookmarks.removeAt(row);
    endRemoveRows();
    emit bookmarksUpdated();
}

// A bookmark whose id is already present is not sent, and an invalid index is returned. Otherwise
// it is sent as an edit and inserted where lower_bound keeps rows sorted by id; e.g. ids "a","c"
// with new "b" gives row 1.
QModelIndex BookmarkModel::addBookmark(const Bookmark& bookmark) {
    const auto at = std::lower_bound(m_bookmarks.begin(), m_bookmarks.end(), bookmark, byId);
    const int row = int(at - m_bookmarks.begin());
    if (at != m_bookmarks.end() && at->id() == bookmark.id())
        return QModelIndex();
    editBookmark(bookmark);
    beginInsertRows(QModelIndex(), row, row);
    m_bookmarks.insert(row, bookmark);
    endInsertRows();
    emit bookmarksUpdated();
    return index(row, 0);
}

// Request numbers only grow, so comparing them orders requests by when they were made. Starting
// one clears any waiting fetched list and restarts the settle timer, so a list is merged only
// after requests pause. A null promise still uses up a number but gets no answer.
quint64 BookmarkModel::track(RpcPromise<QList<Bookmark>>* promise, Request kind) {
    const quint64 request = ++m_lastRequest;
    // A list fetched before this request may not show its change yet.
    m_haveFetched = false;
    m_settleTimer->start();
    if (!promise)
        return request;
    deleteWhenSettled(promise, this);
    connect(promise, &RpcPromiseBase::succeeded, this, [this, promise, kind, request] {
        // The server took this change after a later one of the same bookmark: it holds this one,
        // while the row shows the later. Its answer may predate that; a list asked for now does not.
        if (m_overtaken.remove(request))
            fetch();
        changeAnswered(request);
        // Only the answer to the latest request can hold every change made so far.
        if (request == m_lastRequest)
            setFetchedList(promise->value);
        // Favorite answers also report the new state. The answer's list is used only when it
        // belongs to the latest request.
        if (kind == Request::Favorite)
            emit favoriteUpdated(true);
        else if (kind == Request::Unfavorite)
            emit favoriteUpdated(false);
    });
    // The request's pending change is dropped, so the row returns to the server's version at the
    // next merge. The error is logged through the RPC instance.
    connect(promise, &RpcPromiseBase::failed, this, [this, kind, request](const QString&, const QString& message) {
        m_overtaken.remove(request);
        m_changes.erase(std::remove_if(m_changes.begin(), m_changes.end(),
                                       [request](const Change& change) { return change.request == request; }),
                        m_changes.end());
        QString line;
        switch (kind) {
        case Request::Fetch:
            line = tr("Failed to get bookmarks: %1");
            break;
        case Request::Edit:
            line = tr("Failed to edit a bookmark: %1");
            break;
        case Request::Delete:
            line = tr("Failed to delete a bookmark: %1");
            break;
        case Request::Favorite:
            line = tr("Failed to favorite a bookmark: %1");
            break;
        case Request::Unfavorite:
            line = tr("Failed to unfavorite a bookmark: %1");
            break;
        }
        m_rpc->appendLog(line.arg(message));
        // A refused change must not look accepted: bring the server's view back now.
        if (kind != Request::Fetch)
            fetch();
    });
    return request;
}

// Called only for the latest request, so m_fetchedRequest is that request's own number. While the
// settle timer runs the merge waits for it, and any new request before then clears m_haveFetched
// and the list is dropped.
void BookmarkModel::setFetchedList(const QList<Bookmark>& list) {
    m_fetched = list;
    m_fetchedRequest = m_lastRequest;
    m_haveFetched = true;
    if (!m_settleTimer->isActive())
        settled();
}

// Merges each fetched list at most once.
void BookmarkModel::settled() {
    if (!m_haveFetched)
        return;
    m_haveFetched = false;
    mergeList(withChanges(m_fetched, m_fetchedRequest));
}

// answeredAt records the newest request number when the answer came, e.g. edit 5 answered while
// fetch 6 is out gets 6. Earlier changes of the same id are dropped, and any still unanswered goes
// into m_overtaken so its own answer brings a fresh fetch.
void BookmarkModel::changeAnswered(quint64 request) {
    const auto own = std::find_if(m_changes.begin(), m_changes.end(),
                                  [request](const Change& change) { return change.request == request; });
    if (own == m_changes.end())
        return;
    own->answeredAt = m_lastRequest;
    // The server has taken a later change of this bookmark, which replaces whatever the older ones
    // did: putting one of those back into a list would undo the user's later edit or delete.
    const QString id = own->bookmark.id();
    m_changes.erase(std::remove_if(m_changes.begin(), m_changes.end(),
                                   [this, request, &id](const Change& change) {
                                       if (change.request >= request || change.bookmark.id() != id)
                                           return false;
                                       if (change.answeredAt == 0)
                                           m_overtaken.insert(change.request);
                                       return true;
                                   }),
                    m_changes.end());
}

// Trace: edit 5 with answeredAt 6. A list from request 6 is not past 6, so edit 5 is laid over it
// again; a list from request 7 skips it. A change numbered the same as the list is that list's own
// request.
QList<Bookmark> BookmarkModel::withChanges(QList<Bookmark> list, quint64 request) {
    // A change's own answer holds it. A list asked for later but before that answer came may have
    // been made before the server took the change; one asked for after the answer holds it for sure.
    // Changes go back in the order they were made, so the latest one of a bookmark decides its row.
    for (const Change& change : qAsConst(m_changes)) {
        if (change.request >= request || (change.answeredAt != 0 && request > change.answeredAt))
            continue;
        const QString id = change.bookmark.id();
        list.erase(std::remove_if(list.begin(), list.end(), [&id](const Bookmark& b) { return b.id() == id; }),
                   list.end());
        if (!change.remove)
            list.append(change.bookmark);
    }
    // Changes the list surely holds are pruned; unanswered ones stay for later lists.
    m_changes.erase(std::remove_if(m_changes.begin(), m_changes.end(),
                                   [request](const Change& change) {
                                       return change.answeredAt != 0 && request > change.answeredAt;
                                   }),
                    m_changes.end());
    return list;
}

// std::unique keeps one entry per id, the first in sorted order, so both sides are sorted and
// unique for one merge walk. E.g. rows a,c,d and list a,b,d: a stays, b is inserted at row 1, c is
// removed, d stays.
void BookmarkModel::mergeList(QList<Bookmark> list) {
    std::stable_sort(list.begin(), list.end(), byId);
    list.erase(std::unique(list.begin(), list.end(),
                           [](const Bookmark& a, const Bookmark& b) { return a.id() == b.id(); }),
               list.end());

    bool changed = false;
    int r = 0;
    int next = 0;
    while (r < m_bookmarks.size() && next < list.size()) {
        const Bookmark& incoming = list.at(next);
        const QString oldId = m_bookmarks.at(r).id();
        // An old id below the incoming one is absent from the list, so that row goes and r stays
        // on the next old row.
        if (oldId < incoming.id()) {
            beginRemoveRows(QModelIndex(), r, r);
            m_bookmarks.removeAt(r);
            endRemoveRows();
            changed = true;
        } else if (incoming.id() < oldId) {
            beginInsertRows(QModelIndex(), r, r);
            m_bookmarks.insert(r, incoming);
            endInsertRows();
            changed = true;
            ++r;
            ++next;
        } else {
            // Matching ids: the row is replaced and dataChanged goes out for each column whose
            // field differs. bookmarkChanged and the update signal follow only when the bookmarks
            // compare unequal.
            const Bookmark old = m_bookmarks.at(r);
            m_bookmarks[r] = incoming;
            for (int c = 0; c < m_columns.size(); ++c) {
                const QString& key = m_columns.at(c);
                const bool differs = (key == QLatin1String("name") && old.name() != incoming.name()) ||
                                     (key == QLatin1String("type") && old.type() != incoming.type()) ||
                                     (key == QLatin1String("command") && old.command() != incoming.command()) ||
                                     (key == QLatin1String("geometry") && old.geometry() != incoming.geometry());
                if (differs)
                    emit dataChanged(index(r, c), index(r, c), {});
            }
            if (old != incoming) {
                changed = true;
                emit bookmarkChanged(index(r, 0));
            }
            ++r;
            ++next;
        }
    }
    // Only one side can have entries left: new ones go at the end, old ones past r go.
    for (; next < list.size(); ++next, ++r) {
        beginInsertRows(QModelIndex(), r, r);
        m_bookmarks.append(list.at(next));
        endInsertRows();
        changed = true;
    }
    while (r < m_bookmarks.size()) {
        beginRemoveRows(QModelIndex(), r, r);
        m_bookmarks.removeAt(r);
        endRemoveRows();
        changed = true;
    }
    // Listeners hear bookmarksUpdated once per merge, and not at all when nothing changed.
    if (changed)
        emit bookmarksUpdated();
}
