/*
 * Keeps a table of sessions, sorted by id, in step with the server. A poll timer fetches either
 * the own list or the shared list, and between polls the RPC instance pushes updates, deletions
 * and whole lists, which are merged in too. Each fetch gets a growing request number: a reply
 * older than the last merged one, or fetched for the other kind of list, is dropped, and the reply
 * to the newest request is held until the settle timer runs out. Pushes to the own list are
 * numbered and kept while a request is outstanding, so that a reply fetched before them is merged
 * with them applied. Merging walks the old and new rows side by side and emits row inserts,
 * removals and cell changes, or a single reset when many rows come and go.
 */
#include "sessions/SessionModel.h"

#include "bookmarks/PromiseLifetime.h"
#include "rpc/RpcInstance.h"
#include "sessions/SessionTexts.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace {

// Column keys are matched to Column kinds in the constructor and to header titles; any other key
// becomes Column::Other, which shows no text and no title.
const QString nameKey = QStringLiteral("name");
const QString connectionsKey = QStringLiteral("connections");
const QString uptimeKey = QStringLiteral("uptime");
const QString loginKey = QStringLiteral("login");

// Compares ids only; updateSession uses it with lower_bound, which relies on m_rows being in id
// order.
bool idLess(const Session& a, const Session& b) {
    return a.id() < b.id();
}

// In id order, one record per id: the last one the server listed. The records stay where they are
// while their positions are sorted; a list already in order is taken as it is.
SessionList sortedUnique(const SessionList& list) {
    // Strictly increasing ids mean the list is sorted with no duplicates, so it is returned
    // unchanged.
    bool inOrder = true;
    for (int i = 1; i < list.size() && inOrder; ++i)
        inOrder = list.at(i - 1).id() < list.at(i).id();
    if (inOrder)
        return list;
    // The ids' characters beside each position: the sort reaches them without going through records.
    std::vector<std::pair<QStringView, int>> order;
    order.reserve(size_t(list.size()));
    for (int i = 0; i < list.size(); ++i)
        order.emplace_back(QStringView(list.at(i).id()), i);
    // The sort is stable, so records with the same id keep the server's order, and the loop below
    // lets the later one replace the earlier. Example: ids b, a, b at positions 0, 1, 2 sort to
    // a(1), b(0), b(2), and the result holds a and the b from position 2.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
    SessionList unique;
    unique.reserve(list.size());
    for (const auto& entry : order) {
        const Session& s = list.at(entry.second);
        if (!unique.isEmpty() && unique.constLast().id() == s.id())
            unique.last() = s;
        else
            unique.append(s);
    }
    return unique;
}

} // namespace

SessionModel::SessionModel(const QStringList& columns, const QSharedPointer<RpcInstance>& rpc,
                           const QSharedPointer<ConnectionContext>& context, QObject* parent)
    : QAbstractTableModel(parent)
    , m_columns(columns)
    , m_rpc(rpc)
    , m_context(context)
    , m_pollTimer(new QTimer(this))
    , m_settleTimer(new QTimer(this))
    , m_retryTimer(new QTimer(this)) {
    registerSessionMetaTypes();
    // One kind per column, in column order, so data and notifyChangedColumns look a column up by
    // index instead of comparing keys.
    for (const QString& key : columns)
        m_kinds.append(key == nameKey          ? Column::Name
                       : key == connectionsKey ? Column::Connections
                       : key == uptimeKey      ? Column::Uptime
                       : key == loginKey       ? Column::Login
                                               : Column::Other);
    // The poll timer repeats, while the settle and retry timers fire once; both poll and retry
    // call fetch.
    m_pollTimer->setInterval(pollInterval);
    m_settleTimer->setSingleShot(true);
    m_settleTimer->setInterval(settleInterval);
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(retryInterval);
    connect(m_pollTimer, &QTimer::timeout, this, &SessionModel::fetch);
    connect(m_settleTimer, &QTimer::timeout, this, &SessionModel::settle);
    connect(m_retryTimer, &QTimer::timeout, this, &SessionModel::fetch);
    // Without an RPC instance no pushes arrive, and fetch does nothing.
    if (m_rpc) {
        connect(m_rpc.data(), &RpcInstance::sessionsUpdated, this, &SessionModel::receivePushedList);
        // While the shared list is shown, pushes about the own sessions leave the rows alone and
        // are folded into the kept own list instead.
        connect(m_rpc.data(), &RpcInstance::sessionUpdated, this, [this](const Session& s) {
            if (!m_shared)
                updateSession(s);
            else
                keepOwnPush(s, false);
        });
        connect(m_rpc.data(), &RpcInstance::sessionDeleted, this, [this](const Session& s) {
            if (!m_shared)
                removeSession(s);
            else
                keepOwnPush(s, true);
        });
    }
}

// Applies one change for the session's id, either a deletion or the new record, to the kept own
// list; a push with an empty id is ignored.
void SessionModel::keepOwnPush(const Session& session, bool deleted) {
    if (!session.id().isEmpty())
        m_keptRows[0] = withChanges(m_keptRows[0], {{session.id(), SessionChange{deleted, session}}});
}

// Switches between the own list (false) and the shared list (true). No fetch is started here, so
// the rows keep the old kind of list until a reply or a pushed list for the new kind is merged.
void SessionModel::setShared(bool shared) {
    if (m_shared != shared) {
        // The rows are saved as the kept list of the kind being left only when they hold that
        // kind; after an earlier switch with no merge since, they still hold the other kind.
        if (m_rowsShared == m_shared)
            m_keptRows[m_shared ? 1 : 0] = m_rows;
        // A reply fetched for the other kind of list must not fill this one.
        supersedeRequests();
        // The other list's failure is its own.
        m_failing = false;
        m_retryTimer->stop();
    }
    m_shared = shared;
}

// Binary search over the id-sorted rows; gives the column 0 index, or an invalid index when the id
// is absent.
QModelIndex SessionModel::indexOfSession(const QString& id) const {
    auto it = std::lower_bound(m_rows.cbegin(), m_rows.cend(), id,
                               [](const Session& s, const QString& wanted) { return s.id() < wanted; });
    if (it == m_rows.cend() || it->id() != id)
        return QModelIndex();
    return index(int(it - m_rows.cbegin()), 0);
}

// A flat table: cells have no children.
int SessionModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_rows.size();
}

int SessionModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_columns.size();
}

// Uses m_now when it is set, so that texts and sort keys can be computed against a fixed time.
QDateTime SessionModel::now() const {
    return m_now.isValid() ? m_now : QDateTime::currentDateTime();
}

// SessionRole gives the whole record for any column; otherwise only the display, edit and sort
// roles give values.
QVariant SessionModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size() || index.column() < 0 ||
        index.column() >= m_columns.size())
        return QVariant();
    const Session& s = m_rows.at(index.row());
    if (role == SessionRole)
        return QVariant::fromValue(s);
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != SortRole)
        return QVariant();
    const Column kind = m_kinds.at(index.column());
    if (kind == Column::Name) {
        if (role != SortRole)
            return sessionDisplayName(s);
        // A sort asks for each row's key many times: it is put together once.
        if (m_nameSortKeys.isEmpty())
            m_nameSortKeys.resize(m_rows.size());
        QString& key = m_nameSortKeys[index.row()];
        // A key is the display name followed by the id, so rows with the same name still sort in a
        // fixed order. A null slot marks a key not yet built, and forgetSortKeys follows every
        // change of the rows.
        if (key.isNull())
            key = sessionDisplayName(s) + s.id();
        return key;
    }
    // Only the name cell has an edit value.
    if (role == Qt::EditRole)
        return QVariant();
    if (kind == Column::Connections) {
        // Sessions with clients sort first in ascending order, more clients first: 3 clients give
        // -3 and 1 client gives -1. A session with no clients gives the milliseconds since its
        // last disconnect, so one left 5 seconds ago (5000) comes before one left a minute ago
        // (60000).
        if (role == SortRole) {
            if (s.clientCount() >= 1)
                return qint64(-s.clientCount());
            return qint64(s.lastDisconnect().msecsTo(now()));
        }
        return sessionClientCountText(s, now());
    }
    // Uptime sorts by the start time, not by the shown text.
    if (kind == Column::Uptime)
        return role == SortRole ? QVariant(s.started()) : QVariant(sessionUptimeText(s, now()));
    if (kind == Column::Login)
        return sessionLoginText(s);
    return QVariant();
}

QVariant SessionModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= m_columns.size())
        return QVariant();
    const QString& key = m_columns.at(section);
    if (key == nameKey)
        return tr("Name");
    if (key == connectionsKey)
        return tr("Connections");
    if (key == uptimeKey)
        return tr("Uptime");
    if (key == loginKey)
        return tr("Login");
    return QVariant();
}

// Only the name column is editable, matching what setData accepts.
Qt::ItemFlags SessionModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() < m_columns.size() && m_columns.at(index.column()) == nameKey)
        f |= Qt::ItemIsEditable;
    return f;
}

// Renames the row locally at once, then sends the new name to the server; the promise is deleted
// once it settles, and its reply is not waited for.
bool SessionModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole || index.row() >= m_rows.size() ||
        index.column() >= m_columns.size() || m_columns.at(index.column()) != nameKey)
        return false;
    Session& s = m_rows[index.row()];
    s.setParam(nameKey, value);
    forgetSortKeys();
    if (m_rpc)
        deleteWhenSettled(m_rpc->setSessionParam(s.id(), nameKey, value.toString()), this);
    emit dataChanged(index, index);
    emit sessionChanged(this->index(index.row(), 0));
    emit sessionsUpdated();
    return true;
}

// Starts polling only once, since later calls while the timer runs do nothing; the first fetch
// happens now rather than a full interval later.
void SessionModel::startUpdating() {
    if (m_pollTimer->isActive())
        return;
    m_pollTimer->start();
    fetch();
}

// Restarting the timer puts the next poll a full interval after this fetch.
void SessionModel::forceUpdate() {
    m_pollTimer->start();
    fetch();
}

// Asks for whichever kind of list is shown at the moment of the call.
void SessionModel::fetch() {
    if (!m_rpc)
        return;
    m_retryTimer->stop();
    RpcPromise<QList<Session>>* promise = m_shared ? m_rpc->sharedSessionList() : m_rpc->sessionList();
    deleteWhenSettled(promise, this);
    // Replies are judged by this number against m_lastMerged and m_lastRequest.
    const quint64 request = ++m_lastRequest;
    const bool shared = m_shared;
    // For the own list, the push count now is noted, so that the reply can be merged with every
    // push numbered after it.
    if (!shared)
        m_pushesAtRequest.insert(request, m_pushCount);
    connect(promise, &RpcPromiseBase::succeeded, this, [this, promise, request, shared] {
        // The server answers the list again.
        if (shared == m_shared)
            m_failing = false;
        receiveSessions(promise->value, request, shared);
    });
    connect(promise, &RpcPromiseBase::failed, this,
            [this, request, shared](const QString& name, const QString& message) {
                requestFailed(request, shared, name, message);
            });
    // Restarted by each fetch: while it runs, a reply to the newest request is held, and settle
    // merges it when the timer runs out.
    m_settleTimer->start();
}

void SessionModel::requestFailed(quint64 request, bool shared, const QString& name, const QString& message) {
    // Older than what is shown, or fetched for the other kind of list.
    if (shared != m_shared || request <= m_lastMerged) {
        forgetRequest(request);
        return;
    }
    // A newer request on its way tells more than this one.
    if (request == m_lastRequest) {
        // The retry timer fetches again once. listFailed is emitted only for the first failure in
        // a row, until a success, a pushed list or a switch of list clears m_failing.
        m_retryTimer->start();
        if (!m_failing) {
            m_failing = true;
            emit listFailed(name, message);
        }
    }
    // After a switch the rows still hold the other kind of list, which must not stand for this one,
    // nor keep the own pushes from showing: the rows this list had when it was left stand in.
    if (shared != m_rowsShared) {
        receiveSessions(m_keptRows[shared ? 1 : 0], request, shared);
        return;
    }
    forgetRequest(request);
}

// Every reply passes through here; a stale one is dropped and its push mark forgotten.
void SessionModel::receiveSessions(const SessionList& list, quint64 request, bool shared) {
    // Older than what is shown, or fetched for the other kind of list.
    if (shared != m_shared || request <= m_lastMerged) {
        forgetRequest(request);
        return;
    }
    // The newest reply arriving before the settle timer runs out waits for settle. Older replies
    // that are still newer than the merged one, and the newest arriving later, are merged at once.
    if (request == m_lastRequest && m_settleTimer->isActive()) {
        m_pendingSessions = list;
        m_pendingRequest = request;
        return;
    }
    mergeReply(list, request, shared);
}

void SessionModel::settle() {
    // Only a reply not yet merged; one still on its way is merged when it comes.
    if (m_pendingRequest == 0 || m_pendingRequest <= m_lastMerged)
        return;
    mergeReply(m_pendingSessions, m_pendingRequest, m_shared);
}

// Own-list replies get the pushes numbered after their request's mark applied on top. A request
// with no mark counts as mark 0, so every kept push is applied to it.
void SessionModel::mergeReply(const SessionList& list, quint64 request, bool shared) {
    const SessionList reply = shared ? list : withPushesSince(list, m_pushesAtRequest.value(request));
    m_lastMerged = request;
    m_pendingSessions.clear();
    m_pendingRequest = 0;
    // Replies to this request and any before it will not be merged any more.
    for (auto it = m_pushesAtRequest.begin(); it != m_pushesAtRequest.end();)
        it = it.key() <= request ? m_pushesAtRequest.erase(it) : std::next(it);
    dropOldPushes();
    // Records which kind of list the rows now hold, for requestFailed, updateSession and
    // setShared.
    m_rowsShared = shared;
    mergeSessions(reply);
}

// Counts every request sent so far as merged, so any reply still on its way is dropped; also
// clears the held reply and all push records.
void SessionModel::supersedeRequests() {
    m_lastMerged = m_lastRequest;
    m_pendingSessions.clear();
    m_pendingRequest = 0;
    m_pushesAtRequest.clear();
    m_pushes.clear();
}

// Removes the request's push mark, and any pushes that only this request still needed.
void SessionModel::forgetRequest(quint64 request) {
    if (m_pushesAtRequest.remove(request))
        dropOldPushes();
}

// Builds the id-to-change map of the pushes numbered after the given mark, and applies it to the
// list.
SessionList SessionModel::withPushesSince(const SessionList& list, quint64 push) const {
    QHash<QString, SessionChange> later;
    for (auto it = m_pushes.cbegin(); it != m_pushes.cend(); ++it)
        if (it->number > push)
            later.insert(it.key(), it->change);
    return withChanges(list, later);
}

// Keeps only the pushes newer than the oldest mark still outstanding. Example: with marks 4 and 7
// and pushes numbered 3, 5 and 8, the oldest mark is 4, so push 3 goes while 5 and 8 stay. With no
// request outstanding, no push is kept.
void SessionModel::dropOldPushes() {
    if (m_pushesAtRequest.isEmpty()) {
        m_pushes.clear();
        return;
    }
    quint64 oldest = m_pushCount;
    for (quint64 count : qAsConst(m_pushesAtRequest))
        oldest = qMin(oldest, count);
    for (auto it = m_pushes.begin(); it != m_pushes.end();)
        it = it->number <= oldest ? m_pushes.erase(it) : std::next(it);
}

// Every push is counted, even when it is not kept. Because m_pushes is keyed by id, a later push
// for the same session replaces the earlier one.
void SessionModel::recordPush(const Session& session, bool deleted) {
    ++m_pushCount;
    // Kept only for a reply that may still come; otherwise the next reply is newer anyway.
    if (!m_pushesAtRequest.isEmpty())
        m_pushes.insert(session.id(), Push{m_pushCount, SessionChange{deleted, session}});
}

void SessionModel::receivePushedList(const SessionList& list) {
    // The server re-sends the user's own list; it has no place among the shared sessions.
    if (m_shared) {
        // The pushed own list replaces the kept own list, which is kept for a switch back to the
        // own list.
        m_keptRows[0] = list;
        return;
    }
    // The whole list, as the server has it now: replies to the requests sent so far may be older,
    // and would take back what it brought with nothing to bring it again.
    supersedeRequests();
    m_rowsShared = false;
    m_failing = false;
    m_retryTimer->stop();
    mergeSessions(list);
}

// Counts the ids that appear in only one of the two sorted lists, walking both at once. Example:
// rows a, b, d against incoming a, c, d, e: b is removed and c and e are added, giving 3.
int SessionModel::addedAndRemoved(const SessionList& incoming) const {
    int count = 0;
    int r = 0;
    int head = 0;
    while (head < incoming.size() && r < m_rows.size()) {
        const QString& rowId = m_rows.at(r).id();
        const QString& nextId = incoming.at(head).id();
        if (rowId < nextId) {
            ++r;
            ++count;
        } else if (nextId < rowId) {
            ++head;
            ++count;
        } else {
            ++r;
            ++head;
        }
    }
    return count + (incoming.size() - head) + (m_rows.size() - r);
}

// Replaces all rows under one model reset, so views rebuild once. The walk afterwards still emits
// sessionRemoved, sessionAdded and sessionChanged for each session, with indexes into the new
// rows.
void SessionModel::replaceRows(const SessionList& incoming) {
    beginResetModel();
    const SessionList before = m_rows;
    m_rows = incoming;
    forgetSortKeys();
    endResetModel();
    // The record signals still tell each session, once the rows are in place.
    int b = 0;
    int r = 0;
    while (b < before.size() || r < m_rows.size()) {
        if (r >= m_rows.size() || (b < before.size() && before.at(b).id() < m_rows.at(r).id())) {
            emit sessionRemoved(before.at(b++));
        } else if (b >= before.size() || m_rows.at(r).id() < before.at(b).id()) {
            emit sessionAdded(index(r++, 0));
        } else {
            if (before.at(b) != m_rows.at(r))
                emit sessionChanged(index(r, 0));
            ++b;
            ++r;
        }
    }
    emit sessionsUpdated();
}

void SessionModel::mergeSessions(const SessionList& incomingList) {
    // The side-by-side walk below needs the incoming list in id order with one record per id.
    const SessionList incoming = sortedUnique(incomingList);
    // Row by row, a long list keeps every view and proxy busy for each row: one reset instead.
    if (addedAndRemoved(incoming) > rowByRowLimit) {
        replaceRows(incoming);
        return;
    }
    QVector<QPair<int, int>> ranges;
    // Past cellByCellLimit rows, the changed cells of each column are gathered as one
    // first-to-last row range and announced with one dataChanged per column at the end; such a
    // range may span unchanged rows.
    const bool ranged = qMax(m_rows.size(), incoming.size()) > cellByCellLimit;
    if (ranged)
        ranges.fill(qMakePair(-1, -1), m_columns.size());
    bool changed = false;
    int r = 0;
    int head = 0;
    while (head < incoming.size() && r < m_rows.size()) {
        const Session& next = incoming.at(head);
        const QString rowId = m_rows.at(r).id();
        // A row id below the next incoming id is absent from the reply, so the row is removed, and
        // r stays put, now on the following row.
        if (rowId < next.id()) {
            beginRemoveRows(QModelIndex(), r, r);
            const Session removed = m_rows.takeAt(r);
            forgetSortKeys();
            endRemoveRows();
            changed = true;
            emit sessionRemoved(removed);
        } else if (next.id() < rowId) {
            beginInsertRows(QModelIndex(), r, r);
            m_rows.insert(r, next);
            forgetSortKeys();
            endInsertRows();
            changed = true;
            emit sessionAdded(index(r, 0));
            ++r;
            ++head;
        } else {
            const Session before = m_rows.at(r);
            m_rows[r] = next;
            forgetSortKeys();
            if (notifyChangedColumns(before, next, r, ranged ? &ranges : nullptr))
                changed = true;
            ++r;
            ++head;
        }
    }
    // Incoming ids left over lie past the last row and are appended.
    for (; head < incoming.size(); ++head, ++r) {
        changed = true;
        beginInsertRows(QModelIndex(), r, r);
        m_rows.insert(r, incoming.at(head));
        forgetSortKeys();
        endInsertRows();
        emit sessionAdded(index(r, 0));
    }
    // Rows left past the end of the reply are removed.
    while (r < m_rows.size()) {
        beginRemoveRows(QModelIndex(), r, r);
        const Session removed = m_rows.takeAt(r);
        forgetSortKeys();
        endRemoveRows();
        changed = true;
        emit sessionRemoved(removed);
    }
    for (int c = 0; c < ranges.size(); ++c)
        if (ranges.at(c).first >= 0)
            emit dataChanged(index(ranges.at(c).first, c), index(ranges.at(c).second, c));
    if (changed)
        emit sessionsUpdated();
}

// Emits dataChanged for each cell whose text may differ, or widens that column's range when ranges
// are given. Then emits sessionChanged only if the records differ at all, and returns whether they
// did.
bool SessionModel::notifyChangedColumns(const Session& before, const Session& after, int row,
                                        QVector<QPair<int, int>>* ranges) {
    for (int c = 0; c < m_columns.size(); ++c) {
        const Column kind = m_kinds.at(c);
        bool refresh = false;
        if (kind == Column::Name)
            refresh = before.param(nameKey, QString()) != after.param(nameKey, QString());
        else if (kind == Column::Connections)
            refresh = !(before.clientCount() == after.clientCount() && before.clientCount() != 0);
        else if (kind == Column::Uptime)
            refresh = true;
        else if (kind == Column::Login)
            refresh = before.login() != after.login();
        if (refresh && ranges) {
            QPair<int, int>& range = (*ranges)[c];
            if (range.first < 0)
                range.first = row;
            range.second = row;
        } else if (refresh) {
            const QModelIndex cell = index(row, c);
            emit dataChanged(cell, cell);
        }
    }
    // Cells such as uptime may already have been refreshed even though the records are equal.
    if (before == after)
        return false;
    emit sessionChanged(index(row, 0));
    return true;
}

void SessionModel::pushed() {
    // A server that pushes is polled less often. Only the change of interval restarts a running
    // timer: a steady stream of pushes must not put the next poll off for ever, and a model not
    // yet started stays idle so that starting it still fetches at once.
    if (m_pollTimer->interval() != pollIntervalAfterPush)
        m_pollTimer->setInterval(pollIntervalAfterPush);
}

// Handles a pushed update to the own list. The push is recorded for replies still on their way,
// even when the rows hold the shared list, in which case the rows are left as they are.
void SessionModel::updateSession(const Session& session) {
    pushed();
    if (session.id().isEmpty())
        return;
    recordPush(session, false);
    if (m_rowsShared)
        return;
    // The insert position keeps id order: with rows a and c, an update for a new b lands at row 1.
    auto it = std::lower_bound(m_rows.begin(), m_rows.end(), session, idLess);
    const int r = int(it - m_rows.begin());
    if (it != m_rows.end() && it->id() == session.id()) {
        const Session before = *it;
        *it = session;
        forgetSortKeys();
        if (notifyChangedColumns(before, session, r))
            emit sessionsUpdated();
        return;
    }
    beginInsertRows(QModelIndex(), r, r);
    m_rows.insert(r, session);
    forgetSortKeys();
    endInsertRows();
    emit sessionAdded(index(r, 0));
    emit sessionsUpdated();
}

// Handles a pushed deletion for the own list. It is recorded like an update, and a deletion for an
// id that is not among the rows is only logged as a warning.
void SessionModel::removeSession(const Session& session) {
    pushed();
    if (session.id().isEmpty())
        return;
    recordPush(session, true);
    if (m_rowsShared)
        return;
    const QModelIndex found = indexOfSession(session.id());
    if (!found.isValid()) {
        qWarning().noquote() << "Attempted delete of unknown session" << session.id();
        return;
    }
    const int r = found.row();
    beginRemoveRows(QModelIndex(), r, r);
    const Session removed = m_rows.takeAt(r);
    forgetSortKeys();
    endRemoveRows();
    emit sessionRemoved(removed);
    emit sessionsUpdated();
}
