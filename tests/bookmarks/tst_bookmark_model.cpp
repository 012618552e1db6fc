/*
 * Tests BookmarkModel against a local HTTPS peer that serves the bookmark routes and records every
 * request. init gives each test a fresh peer. loadedModel builds the model over that peer's rpc
 * and waits until the first list is merged and the settle timer has stopped, so every test starts
 * from a quiet model. The helpers turn JSON records into Bookmarks, replay user actions the way
 * the dialog does, record the model's signals as short text, and count answered operations from
 * the rpc log. The later tests hold back or refuse server answers to check which of two racing
 * views, local or server, the rows end up showing.
 */
#include "BookmarkWebPeer.h"

#include "bookmarks/BookmarkModel.h"

#include <QAbstractItemModelTester>
#include <QIcon>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using HttpsPeer::BookmarkRoutes;

namespace {

// Timeout in milliseconds for every QTRY and qWaitFor in this file.
constexpr int wait = 10000;
// Column keys the model is built with: 0 name, 1 type, 2 command, 3 geometry. Key 4 is empty, and
// the cells test expects that column to show no text but still carry the whole bookmark through
// BookmarkRole.
const QVector<QString> columns{"name", "type", "command", "geometry", ""};

// Every entry gets command "xterm" and geometry "800x600", which is why the expected records end
// in ":xterm". params is inserted only when non-empty, so the "params only" merge row differs from
// the identical row in params alone.
QJsonObject entry(const QString& id, const QString& name = QStringLiteral("n"),
                  const QStringList& tags = {}, const QJsonObject& params = {}) {
    QJsonObject o = BookmarkRoutes::entry(id, name, QStringLiteral("xterm"), QStringLiteral("800x600"), tags);
    if (!params.isEmpty())
        o.insert("params", params);
    return o;
}

// Marks each parsed record with BookmarkType, as the model's own user list would be. The cells
// test expects column 1 to display exactly this type.
QList<Bookmark> userBookmarks(const QJsonArray& entries) {
    QList<Bookmark> list;
    for (const QJsonValue& v : entries) {
        Bookmark b = Bookmark::fromJson(v.toObject());
        b.setType(BookmarkType);
        list.append(b);
    }
    return list;
}

// "id:name:command" of each entry.
QStringList recordsOf(const QList<Bookmark>& bookmarks) {
    QStringList rows;
    for (const Bookmark& b : bookmarks)
        rows.append(b.id() + QLatin1Char(':') + b.name() + QLatin1Char(':') + b.command());
    return rows;
}

// The server keeps its records in insertion order. Sorting by id puts them in the order the model
// keeps its rows in (the "unsorted" merge row ends as a, b, c, e), so the two lists can be
// compared directly.
QStringList serverRecords(const BookmarkRoutes& routes) {
    QList<Bookmark> list = userBookmarks(routes.user);
    std::sort(list.begin(), list.end(), [](const Bookmark& a, const Bookmark& b) { return a.id() < b.id(); });
    return recordsOf(list);
}

// Returns -1 when the id has no row. The callers check for that before using the row for a
// follow-up edit.
int rowOf(const BookmarkModel& model, const QString& id) {
    const QList<Bookmark> rows = model.bookmarks();
    for (int row = 0; row < rows.size(); ++row) {
        if (rows.at(row).id() == id)
            return row;
    }
    return -1;
}

// What the user does to bookmark id, as the dialog does it: "rename" and "command" edit a cell,
// "add" makes it (named B) and "delete" removes its row. Returns the server operation it sends.
QString act(BookmarkModel* model, const QString& action, const QString& id) {
    // For "add" the id usually has no row yet, so the row goes unused. rename, command and delete
    // act on the bookmark's current row.
    const int row = rowOf(*model, id);
    if (action == QLatin1String("rename"))
        model->setData(model->index(row, 0), QStringLiteral("Renamed"));
    else if (action == QLatin1String("command"))
        model->setData(model->index(row, 2), QStringLiteral("C"));
    else if (action == QLatin1String("add"))
        model->addBookmark(userBookmarks(QJsonArray{entry(id, QStringLiteral("B"))}).at(0));
    else if (action == QLatin1String("delete"))
        model->deleteBookmark(row);
    // Adding a bookmark, renaming it and changing its command all reach the server as "edit". Only
    // deletion has its own operation, which is why the listOlderThanAnUnansweredChange "add" row
    // waits on "edit".
    return action == QLatin1String("delete") ? QStringLiteral("delete") : QStringLiteral("edit");
}

// Answers of an operation that the model's handlers have had (the log line comes just before them).
int answered(const RpcInstance& rpc, const QString& operation) {
    // Counts the rpc log lines that end with the operation's path and "succeeded". For example,
    // two answered renames of the same bookmark give 2 for "edit".
    const QString end = QStringLiteral("/v3/api/bookmark/%1\" succeeded").arg(operation);
    int n = 0;
    for (const QString& line : rpc.log())
        n += line.endsWith(end) ? 1 : 0;
    return n;
}

// Records as "id:name" in row order. This is enough for tests that only check which rows exist and
// what they are called.
QStringList rowsOf(const BookmarkModel& model) {
    QStringList rows;
    for (const Bookmark& b : model.bookmarks())
        rows.append(b.id() + QLatin1Char(':') + b.name());
    return rows;
}

// Every signal of the model in order, as short text.
class Recorder : public QObject {
public:
    // Each handler appends one event, in the order the model emits it. QCOMPARE inside the
    // dataChanged handler fails the test if the model ever reports more than one cell in a single
    // signal. The recorded text is the cell's value at emission time, e.g. "data 0,0 A2".
    explicit Recorder(BookmarkModel* model) {
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first) { events.append(QStringLiteral("insert %1").arg(first)); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex&, int first) { events.append(QStringLiteral("remove %1").arg(first)); });
        connect(model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& a, const QModelIndex& b) {
            QCOMPARE(a, b);
            events.append(QStringLiteral("data %1,%2 %3").arg(a.row()).arg(a.column()).arg(a.data().toString()));
        });
        connect(model, &BookmarkModel::bookmarkChanged, this,
                [this](const QModelIndex& i) { events.append(QStringLiteral("changed %1").arg(i.row())); });
        connect(model, &BookmarkModel::bookmarksUpdated, this, [this] { events.append(QStringLiteral("updated")); });
    }
    // Text of each received signal, oldest first; tests compare the whole list, so an extra or
    // missing "updated" fails them.
    QStringList events;
};

} // namespace

class TestBookmarkModel : public QObject {
    Q_OBJECT
private slots:
    // Turns off the debug output of the rpc logging category so test output holds only failures.
    void initTestCase() { QLoggingCategory::setFilterRules("velnor.rpc.debug=false"); }
    void init();
    void merge_data();
    void merge();
    void cells();
    void geometryMultipleRoundTrip();
    void addAndDelete();
    void favourites();
    void replyInsideTheSettleTimeIsHeldBack();
    void staleReplyNeverRevertsAnEdit();
    void listOlderThanAnUnansweredChange_data();
    void listOlderThanAnUnansweredChange();
    void refusedChange_data();
    void refusedChange();
    void overlappingChangesOfOneBookmark_data();
    void overlappingChangesOfOneBookmark();
    void laterChangeRefused_data();
    void laterChangeRefused();
    void earlierChangeTakenLast_data();
    void earlierChangeTakenLast();
    void failedFetchOnlyLogs();
    void badEntries();

private:
    // A model over the peer, once its first list has arrived.
    BookmarkModel* loadedModel(const QJsonArray& user);

    // Members are declared peer, model, tester, so destruction runs tester, then model, then peer.
    // The tester stops watching before the model goes away, and the model, which holds the peer's
    // rpc, goes before the peer.
    std::unique_ptr<BookmarkWebPeer> m_peer;
    std::unique_ptr<BookmarkModel> m_model;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

// Resets in the same order as destruction, then starts a fresh server, so no routes, delays or
// refusals carry over from one data row to the next.
void TestBookmarkModel::init() {
    m_tester.reset();
    m_model.reset();
    m_peer.reset(new BookmarkWebPeer);
    QVERIFY(m_peer->start());
}

BookmarkModel* TestBookmarkModel::loadedModel(const QJsonArray& user) {
    m_peer->routes.user = user;
    // The model tester checks the model's structural invariants on every signal and reports any
    // violation as a QtTest failure.
    m_model.reset(new BookmarkModel(columns, m_peer->rpc));
    m_tester.reset(new QAbstractItemModelTester(m_model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest));
    // Loaded: the first list is answered, merged, and its settle time is over.
    const bool loaded = QTest::qWaitFor(
        [this, &user] {
            // Loaded means exactly one list request has reached the server, every record is a row,
            // and the settle timer that follows the merge has stopped.
            return m_peer->routes.received("list").size() == 1 && m_model->rowCount() == user.size() &&
                   !m_model->settleTimer()->isActive();
        },
        wait);
    // nullptr on timeout; every caller QVERIFYs the result before use.
    return loaded ? m_model.get() : nullptr;
}

void TestBookmarkModel::merge_data() {
    QTest::addColumn<QJsonArray>("before");
    QTest::addColumn<QJsonArray>("list");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("rows");

    // Each row loads `before`, merges `list` directly and compares the exact signal sequence and
    // the resulting rows.
    const QJsonArray ab{entry("a", "A"), entry("b", "B")};
    // An unchanged list emits nothing at all, not even "updated".
    QTest::newRow("identical list: no signal") << ab << ab << QStringList() << QStringList{"a:A", "b:B"};
    // A difference in params alone gives no signal, because no column shows params.
    QTest::newRow("params only: no signal")
        << ab << QJsonArray{entry("a", "A", {}, QJsonObject{{"k", 1}}), entry("b", "B")} << QStringList()
        << QStringList{"a:A", "b:B"};
    // A tag change emits bookmarkChanged and updated but no dataChanged, because no column shows
    // tags.
    QTest::newRow("tags only: changed, no data")
        << ab << QJsonArray{entry("a", "A"), entry("b", "B", {"t"})} << QStringList{"changed 1", "updated"}
        << QStringList{"a:A", "b:B"};
    QTest::newRow("rename: the name cell and the record")
        << ab << QJsonArray{entry("a", "A2"), entry("b", "B")} << QStringList{"data 0,0 A2", "changed 0", "updated"}
        << QStringList{"a:A2", "b:B"};
    // Emptying the list removes the rows one at a time, each at index 0.
    QTest::newRow("empty list: every row, one by one")
        << ab << QJsonArray() << QStringList{"remove 0", "remove 0", "updated"} << QStringList();
    // Trace: rows b, d. Inserting a before b gives "insert 0" (a, b, d). Inserting c after b gives
    // "insert 2" (a, b, c, d). Dropping d gives "remove 3" (a, b, c). Appending e gives "insert
    // 3". One "updated" ends the merge.
    QTest::newRow("unsorted: insert between, append, drop")
        << QJsonArray{entry("b", "B"), entry("d", "D")}
        << QJsonArray{entry("e", "E"), entry("c", "C"), entry("a", "A"), entry("b", "B")}
        << QStringList{"insert 0", "insert 2", "remove 3", "insert 3", "updated"}
        << QStringList{"a:A", "b:B", "c:C", "e:E"};
    // With two records of one id, only the first becomes a row.
    QTest::newRow("duplicate ids: the first one stays")
        << QJsonArray() << QJsonArray{entry("x", "first"), entry("x", "second")}
        << QStringList{"insert 0", "updated"} << QStringList{"x:first"};
}

void TestBookmarkModel::merge() {
    QFETCH(QJsonArray, before);
    QFETCH(QJsonArray, list);
    QFETCH(QStringList, events);
    QFETCH(QStringList, rows);
    BookmarkModel* model = loadedModel(before);
    QVERIFY(model);
    QCOMPARE(model->rowCount(), before.size());
    // The recorder is created after loading, so it sees only the merge's signals.
    Recorder recorder(model);
    // The list is merged directly, without asking the server.
    model->mergeList(userBookmarks(list));
    QCOMPARE(recorder.events, events);
    QCOMPARE(rowsOf(*model), rows);
}

void TestBookmarkModel::cells() {
    const QString icon = BookmarkRoutes::pngIcon(Qt::green, 20);
    // Empty name and "rootless" geometry check the display fallbacks; the icon is a 20-pixel PNG.
    QJsonObject rootless = entry("r", "", {}, {});
    rootless.insert("geometry", "rootless");
    rootless.insert("icon", icon);
    BookmarkModel* model = loadedModel(QJsonArray{rootless, entry("s", "Named")});
    QVERIFY(model);

    const QModelIndex geometry = model->index(0, 3);
    // Geometry "rootless" shows as "Multiple" for both display and editing. The sort role gives a
    // different text from the displayed one.
    QCOMPARE(geometry.data().toString(), QString("Multiple"));
    QCOMPARE(geometry.data(Qt::EditRole).toString(), QString("Multiple"));
    QCOMPARE(geometry.data(BookmarkModel::SortRole).toString(), QString("Multipler"));
    // The type column shows text but offers nothing to edit.
    QCOMPARE(model->index(1, 1).data().toString(), BookmarkType);
    QVERIFY(!model->index(1, 1).data(Qt::EditRole).isValid());
    QVERIFY(!model->index(1, 4).data().isValid());
    QCOMPARE(Bookmark::fromVariant(model->index(1, 4).data(BookmarkModel::BookmarkRole)).id(), QString("s"));
    // In this column set the name column carries no decoration, even though row 0 has an icon;
    // only the presentation column shows icons.
    QVERIFY(!model->index(0, 0).data(Qt::DecorationRole).isValid());

    QCOMPARE(model->headerData(3, Qt::Horizontal).toString(), QString("Window Size"));
    QVERIFY(!model->headerData(4, Qt::Horizontal).isValid());
    QVERIFY(!model->headerData(0, Qt::Vertical).isValid());
    // Name is editable and type is not. setData refuses the type column and row 5, which lies past
    // the two rows.
    QVERIFY(model->flags(model->index(0, 0)) & Qt::ItemIsEditable);
    QVERIFY(!(model->flags(model->index(0, 1)) & Qt::ItemIsEditable));
    QVERIFY(!model->setData(model->index(0, 1), "x"));
    QVERIFY(!model->setData(model->index(5, 0), "x"));

    // The icon view's column: name or command, the icon at three heights and its own, the command as tip.
    BookmarkModel presentation({"presentation"}, m_peer->rpc);
    QTRY_COMPARE_WITH_TIMEOUT(presentation.rowCount(), 2, wait);
    const QModelIndex r = presentation.index(0, 0);
    // Row 0 has an empty name, so the command "xterm" is shown in its place and also serves as the
    // tooltip.
    QCOMPARE(r.data().toString(), QString("xterm"));
    QCOMPARE(r.data(Qt::ToolTipRole).toString(), QString("xterm"));
    QCOMPARE(presentation.index(1, 0).data().toString(), QString("Named"));
    QVERIFY(!(presentation.flags(r) & Qt::ItemIsEditable));
    // Row 0 has its 20-pixel icon plus three extra heights; row 1 has only the three.
    for (int row : {0, 1}) {
        const QIcon decoration = presentation.index(row, 0).data(Qt::DecorationRole).value<QIcon>();
        QSet<int> heights;
        for (const QSize& s : decoration.availableSizes())
            heights.insert(s.height());
        // Row 1 has no icon: the default picture (128 high) stands in.
        QCOMPARE(heights, row == 0 ? (QSet<int>{20, 64, 96, 128}) : (QSet<int>{64, 96, 128}));
    }
}

// The "Multiple" display text maps back to stored geometry "rootless" when edited.
void TestBookmarkModel::geometryMultipleRoundTrip() {
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A")});
    QVERIFY(model);
    Recorder recorder(model);
    // Trace: setData stores "rootless", the cell shows "Multiple", and one data, changed and
    // updated triple is recorded.
    QVERIFY(model->setData(model->index(0, 3), "Multiple"));
    QCOMPARE(model->bookmarks().at(0).geometry(), QString("rootless"));
    QCOMPARE(model->index(0, 3).data().toString(), QString("Multiple"));
    // The edit is sent as "rootless". After the server answers with the same record and the settle
    // time runs out, the three events are still all there are.
    QCOMPARE(recorder.events, (QStringList{"data 0,3 Multiple", "changed 0", "updated"}));
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.received("edit").size(), 1, wait);
    QCOMPARE(m_peer->routes.received("edit").at(0).value("geometry").toString(), QString("rootless"));
    // The server's answer brings the same record: nothing more to tell.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.user.at(0).toObject().value("geometry").toString(), QString("rootless"),
                              wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model->settleTimer()->isActive(), wait);
    QCOMPARE(model->index(0, 3).data().toString(), QString("Multiple"));
    QCOMPARE(recorder.events.size(), 3);
}

void TestBookmarkModel::addAndDelete() {
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A"), entry("c", "C")});
    QVERIFY(model);
    Recorder recorder(model);

    Bookmark taken = userBookmarks(QJsonArray{entry("c", "other")}).at(0);
    // Adding an id that already has a row returns an invalid index and emits no signal.
    QVERIFY(!model->addBookmark(taken).isValid());
    QCOMPARE(recorder.events, QStringList());

    Bookmark b = userBookmarks(QJsonArray{entry("b", "B")}).at(0);
    const QModelIndex added = model->addBookmark(b);
    // b lands at row 1, between a and c, because rows are kept in id order.
    QCOMPARE(added.row(), 1);
    QCOMPARE(rowsOf(*model), (QStringList{"a:A", "b:B", "c:C"}));
    model->deleteBookmark(0);
    // Row 7 is out of range and is ignored without any signal, as the event list shows.
    model->deleteBookmark(7);
    QCOMPARE(rowsOf(*model), (QStringList{"b:B", "c:C"}));
    QCOMPARE(recorder.events, (QStringList{"insert 1", "updated", "remove 0", "updated"}));

    // The delete request carries the removed id; the add goes out as an edit of b.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.received("delete").size(), 1, wait);
    QCOMPARE(m_peer->routes.received("delete").at(0).value("id").toString(), QString("a"));
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.received("edit").size(), 1, wait);
    QCOMPARE(m_peer->routes.received("edit").at(0).value("id").toString(), QString("b"));
    // The server's list after both changes is the one the model settles on.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.user.size(), 2, wait);
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(*model), (QStringList{"b:B", "c:C"}), wait);
}

void TestBookmarkModel::favourites() {
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A")});
    QVERIFY(model);
    // favoriteUpdated carries true after favorite and false after unfavorite. The bookmark's
    // favourite flag follows with the next list.
    QSignalSpy favourite(model, &BookmarkModel::favoriteUpdated);
    model->favorite("a");
    QTRY_COMPARE_WITH_TIMEOUT(favourite.size(), 1, wait);
    QCOMPARE(favourite.at(0).at(0).toBool(), true);
    QTRY_VERIFY_WITH_TIMEOUT(model->bookmarks().at(0).isFavorite(), wait);
    model->unfavorite("a");
    QTRY_COMPARE_WITH_TIMEOUT(favourite.size(), 2, wait);
    QCOMPARE(favourite.at(1).at(0).toBool(), false);
    QTRY_VERIFY_WITH_TIMEOUT(!model->bookmarks().at(0).isFavorite(), wait);
}

// Trace: the first list request is held for 300 ms. When the server receives it, the handler
// changes the server to a, c and fetches again. The first answer, a, b, arrives while the second
// request is still open and is dropped, so only "insert 1" for c is seen.
void TestBookmarkModel::replyInsideTheSettleTimeIsHeldBack() {
    // The second request is sent as soon as the server has the first; the first answer (with b)
    // comes while the second is outstanding and is never shown.
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A")});
    QVERIFY(model);
    Recorder recorder(model);
    m_peer->routes.user.append(entry("b", "B"));
    m_peer->routes.delayNext("list", {300});
    bool sent = false;
    // `sent` limits the handler to the first list request, so the second fetch does not trigger a
    // third.
    connect(&m_peer->server, &HttpsPeer::Server::requestReceived, model, [this, model, &sent](const QString& path) {
        if (sent || path != QLatin1String("/v3/api/bookmark/list"))
            return;
        sent = true;
        m_peer->routes.user = QJsonArray{entry("a", "A"), entry("c", "C")};
        model->fetch();
    });
    model->fetch();
    QTRY_VERIFY_WITH_TIMEOUT(rowsOf(*model).contains("c:C"), wait);
    QCOMPARE(rowsOf(*model), (QStringList{"a:A", "c:C"}));
    QCOMPARE(recorder.events, (QStringList{"insert 1", "updated"}));
}

void TestBookmarkModel::staleReplyNeverRevertsAnEdit() {
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "Old")});
    QVERIFY(model);
    // A slow list request goes out first and answers with the old name after the edit has settled.
    m_peer->routes.delayNext("list", {1500, 2500});
    model->fetch();
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.received("list").size(), 2, wait);
    // The recorder starts just before the edit, so any revert to "Old" would show up as "data 0,0
    // Old".
    Recorder recorder(model);
    QVERIFY(model->setData(model->index(0, 0), "New"));
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.received("edit").size(), 1, wait);
    // The later fetch brings z; once z is a row, the slow answers have been handled too.
    m_peer->routes.user.append(entry("z", "Later"));
    model->fetch();
    QTRY_VERIFY_WITH_TIMEOUT(rowsOf(*model).contains("z:Later"), wait);
    QCOMPARE(rowsOf(*model), (QStringList{"a:New", "z:Later"}));
    QVERIFY2(!recorder.events.contains("data 0,0 Old"), qPrintable(recorder.events.join(", ")));
}

void TestBookmarkModel::listOlderThanAnUnansweredChange_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("rows");
    // Expected rows right after the local change, and still after the older list: add gives a, b,
    // c; deleting row 0 leaves c; renaming row 0 gives a:Renamed.
    QTest::newRow("add") << "edit" << QStringList{"a:A", "b:B", "c:C"};
    QTest::newRow("delete") << "delete" << QStringList{"c:C"};
    QTest::newRow("rename") << "edit" << QStringList{"a:Renamed", "c:C"};
}

void TestBookmarkModel::listOlderThanAnUnansweredChange() {
    QFETCH(QString, operation);
    QFETCH(QStringList, rows);
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A"), entry("c", "C")});
    QVERIFY(model);
    const QList<Bookmark> before = model->bookmarks();
    // The change stays unanswered for a while.
    m_peer->routes.delayNext(operation, {2000});
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    if (tag == QLatin1String("add"))
        QVERIFY(model->addBookmark(userBookmarks(QJsonArray{entry("b", "B")}).at(0)).isValid());
    else if (tag == QLatin1String("delete"))
        model->deleteBookmark(0);
    else
        QVERIFY(model->setData(model->index(0, 0), QStringLiteral("Renamed")));
    QCOMPARE(rowsOf(*model), rows);
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.received(operation).size(), 1, wait);
    // A list asked for after the change, made by the server before it took the change.
    m_peer->routes.delayNext("list", {1500});
    // The model is handed the pre-change rows as its fetched list just after sending a fetch.
    // While the change is unanswered, this must produce no signal and leave the local rows in
    // place.
    model->fetch();
    model->setFetchedList(before);
    Recorder recorder(model);
    QTRY_VERIFY_WITH_TIMEOUT(!model->settleTimer()->isActive(), wait);
    QCOMPARE(rowsOf(*model), rows);
    QCOMPARE(recorder.events, QStringList());
    // The server's own answers agree.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.received("list").size(), 2, wait);
    // 2.5 s outlasts both the 2 s change answer and the 1.5 s list delay, so every late answer has
    // been merged when the rows are checked again.
    QTest::qWait(2500);
    QCOMPARE(rowsOf(*model), rows);
}

void TestBookmarkModel::refusedChange_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("line");
    // Each refused operation is logged as "Failed to <operation> a bookmark:" followed by the
    // server's message.
    QTest::newRow("edit") << "edit"
                          << "Failed to edit a bookmark: Not allowed";
    QTest::newRow("delete") << "delete"
                            << "Failed to delete a bookmark: Not allowed";
    QTest::newRow("favorite") << "favorite"
                              << "Failed to favorite a bookmark: Not allowed";
    QTest::newRow("unfavorite") << "unfavorite"
                                << "Failed to unfavorite a bookmark: Not allowed";
}

void TestBookmarkModel::refusedChange() {
    QFETCH(QString, operation);
    QFETCH(QString, line);
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A"), entry("b", "B")});
    QVERIFY(model);
    m_peer->routes.refuse({operation});
    QSignalSpy favourite(model, &BookmarkModel::favoriteUpdated);
    if (operation == "edit")
        QVERIFY(model->setData(model->index(0, 0), "Renamed"));
    else if (operation == "delete")
        model->deleteBookmark(0);
    else if (operation == "favorite")
        model->favorite("a");
    else
        model->unfavorite("a");
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->rpc->log().contains(line), wait);
    // The server's view comes back at once, not with the next poll.
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->routes.received("list").size(), 2, wait);
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(*model), (QStringList{"a:A", "b:B"}), wait);
    // A refused favourite change never emits favoriteUpdated.
    QCOMPARE(favourite.size(), 0);
}

void TestBookmarkModel::overlappingChangesOfOneBookmark_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("reload");
    QTest::addColumn<QStringList>("rows");

    // Without a reload, z, added on the server between the changes, is what shows the second
    // answer was merged. With a reload, y also arrives through a fetch made before the first
    // answer.
    QTest::newRow("rename, then command") << "rename" << "command" << "a" << false
                                          << QStringList{"a:Renamed:C", "z:Z:xterm"};
    QTest::newRow("rename, then command; a list reload between the answers")
        << "rename" << "command" << "a" << true << QStringList{"a:Renamed:C", "y:Y:xterm", "z:Z:xterm"};
    // The bookmark is added and then deleted while the add is still unanswered; neither the model
    // nor the server keeps b.
    QTest::newRow("add, then delete") << "add" << "delete" << "b" << false << QStringList{"a:A:xterm", "z:Z:xterm"};
    QTest::newRow("add, then delete; a list reload between the answers")
        << "add" << "delete" << "b" << true << QStringList{"a:A:xterm", "y:Y:xterm", "z:Z:xterm"};
    QTest::newRow("add, then rename") << "add" << "rename" << "b" << false
                                      << QStringList{"a:A:xterm", "b:Renamed:xterm", "z:Z:xterm"};
    QTest::newRow("rename, then delete") << "rename" << "delete" << "a" << false << QStringList{"z:Z:xterm"};
}

void TestBookmarkModel::overlappingChangesOfOneBookmark() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, id);
    QFETCH(bool, reload);
    QFETCH(QStringList, rows);
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A")});
    QVERIFY(model);
    BookmarkRoutes& routes = m_peer->routes;

    // The first change is answered late; the server holds it from the start.
    routes.delayNext(first == "delete" ? "delete" : "edit", {1500});
    const QString firstOperation = act(model, first, id);
    QTRY_COMPARE_WITH_TIMEOUT(routes.received(firstOperation).size(), 1, wait);
    // Someone else adds a bookmark, so the merge of the second answer shows.
    routes.user.append(entry("z", "Z"));
    const QString secondOperation = act(model, second, id);
    // When both actions are edits, the server has two edit requests; otherwise it has one of each.
    QTRY_COMPARE_WITH_TIMEOUT(routes.received(secondOperation).size(), firstOperation == secondOperation ? 2 : 1,
                              wait);
    if (reload) {
        // The refresh asks for the list once the second answer is in, before the first one.
        QTRY_VERIFY_WITH_TIMEOUT(answered(*m_peer->rpc, secondOperation) >= 1, wait);
        routes.user.append(entry("y", "Y"));
        model->fetch();
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(*model, "y") >= 0, wait);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(rowOf(*model, "z") >= 0, wait);
    }
    QCOMPARE(recordsOf(model->bookmarks()), rows);
    QCOMPARE(serverRecords(routes), rows);

    // A further edit sends what the row shows, and the server keeps the user's last word.
    const int row = rowOf(*model, id);
    if (row >= 0) {
        const int edits = routes.received("edit").size();
        QVERIFY(model->setData(model->index(row, 3), QStringLiteral("640x480")));
        QTRY_COMPARE_WITH_TIMEOUT(routes.received("edit").size(), edits + 1, wait);
        QCOMPARE(serverRecords(routes), rows);
        for (const QJsonValue& v : qAsConst(routes.user)) {
            if (v.toObject().value("id").toString() == id)
                QCOMPARE(v.toObject().value("geometry").toString(), QString("640x480"));
        }
    }
    // Once the late answer is in too, the next list changes nothing.
    QTRY_VERIFY_WITH_TIMEOUT(answered(*m_peer->rpc, "edit") == routes.received("edit").size() &&
                                 answered(*m_peer->rpc, "delete") == routes.received("delete").size(),
                             wait);
    Recorder recorder(model);
    routes.user.append(entry("x", "X"));
    model->fetch();
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(*model, "x") >= 0, wait);
    QCOMPARE(recorder.events, (QStringList{"insert " + QString::number(rowOf(*model, "x")), "updated"}));
}

void TestBookmarkModel::laterChangeRefused_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QStringList>("rows");
    // The row shows what the server took: the first change, not the refused one, nor what was before.
    QTest::newRow("rename, then command") << "rename" << "command" << "a" << QStringList{"a:Renamed:xterm"};
    QTest::newRow("rename, then delete") << "rename" << "delete" << "a" << QStringList{"a:Renamed:xterm"};
    QTest::newRow("add, then delete") << "add" << "delete" << "b" << QStringList{"a:A:xterm", "b:B:xterm"};
}

void TestBookmarkModel::laterChangeRefused() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, id);
    QFETCH(QStringList, rows);
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A")});
    QVERIFY(model);
    BookmarkRoutes& routes = m_peer->routes;
    // The server takes the first change late: the list it sends after the refusal still lacks it.
    routes.takeLate("edit", {1500});
    act(model, first, id);
    QTRY_COMPARE_WITH_TIMEOUT(routes.received("edit").size(), 1, wait);
    const bool deleting = second == "delete";
    routes.refuse({deleting ? "delete" : "edit"});
    act(model, second, id);
    const QString failure =
        deleting ? "Failed to delete a bookmark: Not allowed" : "Failed to edit a bookmark: Not allowed";
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->rpc->log().contains(failure), wait);
    // The list fetched after the refusal is merged.
    QTRY_VERIFY_WITH_TIMEOUT(answered(*m_peer->rpc, "list") >= 2 && !model->settleTimer()->isActive(), wait);
    QCOMPARE(recordsOf(model->bookmarks()), rows);
    // Once the server has taken the first change, its lists agree.
    QTRY_COMPARE_WITH_TIMEOUT(answered(*m_peer->rpc, "edit"), 1, wait);
    QCOMPARE(serverRecords(routes), rows);
    const int lists = answered(*m_peer->rpc, "list");
    model->fetch();
    QTRY_VERIFY_WITH_TIMEOUT(answered(*m_peer->rpc, "list") > lists && !model->settleTimer()->isActive(), wait);
    QCOMPARE(recordsOf(model->bookmarks()), rows);
}

void TestBookmarkModel::earlierChangeTakenLast_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QStringList>("rows");
    // What the server holds once it has taken the first change after the second one.
    QTest::newRow("rename, then command") << "rename" << "command" << "a" << QStringList{"a:Renamed:xterm"};
    QTest::newRow("rename, then delete") << "rename" << "delete" << "a" << QStringList{"a:Renamed:xterm"};
    QTest::newRow("add, then rename") << "add" << "rename" << "b" << QStringList{"a:A:xterm", "b:B:xterm"};
    QTest::newRow("add, then delete") << "add" << "delete" << "b" << QStringList{"a:A:xterm", "b:B:xterm"};
    QTest::newRow("delete, then add again") << "delete" << "add" << "a" << QStringList{};
}

// The server takes an earlier change of a bookmark after a later one, and answers it last: the row
// must show what the server holds at once, not only with the next refresh.
void TestBookmarkModel::earlierChangeTakenLast() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, id);
    QFETCH(QStringList, rows);
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A")});
    QVERIFY(model);
    QSignalSpy refreshes(model->refreshTimer(), &QTimer::timeout);
    // Far enough from the next refresh that only the model's own fetch can bring the list in time.
    if (model->refreshTimer()->remainingTime() < BookmarkModel::refreshInterval / 2) {
        QVERIFY(refreshes.wait(wait));
        refreshes.clear();
    }
    BookmarkRoutes& routes = m_peer->routes;
    const QString firstOperation = first == "delete" ? "delete" : "edit";
    // The server applies the first change late, so its answer comes after the second one.
    routes.takeLate(firstOperation, {1500});
    act(model, first, id);
    QTRY_COMPARE_WITH_TIMEOUT(routes.received(firstOperation).size(), 1, wait);
    const QString secondOperation = act(model, second, id);
    // The second answer comes first. When both are edits, the single answered "edit" is the second
    // change's.
    QTRY_VERIFY_WITH_TIMEOUT(answered(*m_peer->rpc, secondOperation) == 1 &&
                                 answered(*m_peer->rpc, firstOperation) == (firstOperation == secondOperation ? 1 : 0),
                             wait);
    const int lists = routes.received("list").size();
    QTRY_COMPARE_WITH_TIMEOUT(answered(*m_peer->rpc, "edit") + answered(*m_peer->rpc, "delete"), 2, wait);
    QCOMPARE(serverRecords(routes), rows);
    QTRY_COMPARE_WITH_TIMEOUT(recordsOf(model->bookmarks()), rows, wait);
    // No refresh fired, yet a new list was requested. The model fetched on its own when the late
    // answer came in, and the rows match the server without waiting for the next poll.
    QCOMPARE(refreshes.size(), 0);
    QVERIFY(routes.received("list").size() > lists);
    // The list stays so once the settle time is over.
    QTRY_VERIFY_WITH_TIMEOUT(!model->settleTimer()->isActive(), wait);
    QCOMPARE(recordsOf(model->bookmarks()), rows);
}

void TestBookmarkModel::failedFetchOnlyLogs() {
    BookmarkModel* model = loadedModel(QJsonArray{entry("a", "A")});
    QVERIFY(model);
    // The list request is refused with code "busy" and message "Try later". The log line carries
    // only the message.
    m_peer->routes.refuse({"list"}, "busy", "Try later");
    Recorder recorder(model);
    model->fetch();
    QTRY_VERIFY_WITH_TIMEOUT(m_peer->rpc->log().contains("Failed to get bookmarks: Try later"), wait);
    // Exactly one further list request: a failed fetch is not retried at once, and the rows and
    // signals stay untouched.
    QCOMPARE(m_peer->routes.received("list").size(), 2);
    QCOMPARE(rowsOf(*model), QStringList{"a:A"});
    QCOMPARE(recorder.events, QStringList());
}

void TestBookmarkModel::badEntries() {
    // No id, mistyped fields, icons that are not PNG data URLs or declare a huge picture.
    const QString huge = QStringLiteral("data:image/png;base64,") +
                         QString::fromLatin1(QByteArray::fromHex(
                             "89504e470d0a1a0a0000000d49484452000186a0000186a00802000000").toBase64());
    // These records go in the system list, which the presentation model shows as well. The record
    // without an id is dropped, leaving four rows in id order: f, g, h, j.
    m_peer->routes.system = QJsonArray{
        QJsonObject{{"name", "no id"}, {"command", "x"}},
        QJsonObject{{"id", "f"}, {"form", 3}, {"tags", "t"}, {"params", QJsonArray{1}}, {"command", "x"}},
        QJsonObject{{"id", "j"}, {"icon", "data:image/jpeg;base64,AAAA"}},
        QJsonObject{{"id", "h"}, {"icon", huge}},
        QJsonObject{{"id", "g"}, {"icon", "data:image/png;base64,bm90IGFuIGltYWdl"}}};
    BookmarkModel model({"presentation"}, m_peer->rpc);
    QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 4, wait);
    const Bookmark f = model.bookmarks().at(0);
    QCOMPARE(f.id(), QString("f"));
    // Fields of the wrong JSON type in "f" are read as empty rather than rejecting the record.
    QVERIFY(f.form().isEmpty() && f.tags().isEmpty() && f.params().isEmpty());
    for (int row = 0; row < 4; ++row) {
        // Every icon here is rejected, yet each row still gets a decoration from the default
        // picture.
        QVERIFY(model.bookmarks().at(row).icon().isNull());
        QVERIFY(!model.index(row, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
    }
}

// QTEST_MAIN rather than the GUI-less variant, because the icon checks build QIcon pixmaps, which
// need a GUI application.
QTEST_MAIN(TestBookmarkModel)
#include "tst_bookmark_model.moc"
