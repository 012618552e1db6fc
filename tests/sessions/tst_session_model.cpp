/*
 * Tests SessionModel, an item model of sessions, in two parts. The first covers merging whole
 * lists into rows with as few row signals as the change needs, and the cell data and sort keys of
 * each column. The second is the live path: the model is given an RpcInstanceWeb, polls the own or
 * shared list routes, and takes pushed update and delete events from the server's event stream. It
 * must order those pushes against list replies that arrive late or fail. WebPeer pairs an HTTP
 * test server, whose session state SessionRoutes holds, with a transport carrying the server's
 * token; Recorder and Shown capture the model's signals and its rows at each sessionsUpdated. Live
 * tests count list replies and failures by filtering the transport's log, and they wait for the
 * settle timer to go idle before comparing rows, since a reply can be held back by it.
 */
#include "HttpsServer.h"
#include "SessionRoutes.h"
#include "rpc/RpcInstanceWeb.h"
#include "sessions/SessionModel.h"
#include "sessions/SessionTexts.h"

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using HttpsPeer::Response;
using HttpsPeer::Server;
using HttpsPeer::SessionRoutes;

namespace {

// Default timeout in milliseconds for the QTRY waits; several tests use multiples of it.
constexpr int wait = 10000;
// Column order used by every model here: the tests address name as 0, connections as 1, uptime as
// 2 and login as 3.
const QStringList columns{"name", "connections", "uptime", "login"};

// Session JSON with an id, a command (xterm unless given) and a client count (0 unless given).
QJsonObject session(const QString& id, const QString& command = QStringLiteral("xterm"), int clients = 0) {
    return QJsonObject{{"id", id}, {"command", command}, {"clientCount", clients}};
}

// Each element goes through Session::fromJson as an object. A non-object element turns into an
// empty object, which fromJson receives as it is.
SessionList sessionsOf(const QJsonArray& array) {
    SessionList list;
    for (const QJsonValue& v : array)
        list.append(Session::fromJson(v.toObject()));
    return list;
}

// Own-list replies the instance has received so far, as its log tells them.
int listReplies(const RpcInstance& rpc) {
    // The quote right after "list" in the search text excludes "list-shared" lines, so only
    // own-list successes are counted.
    return rpc.log().filter(QStringLiteral("/v3/api/session/list\" succeeded")).size();
}

// List answers, own or shared, that the instance has seen fail, as its log tells them.
int failedLists(const RpcInstance& rpc) {
    // The optional "-shared" makes this count failures of either list route.
    return rpc.log().filter(QRegularExpression(QStringLiteral("/v3/api/session/list(-shared)?\" failed"))).size();
}

// Rows in model order as "id:command", for example "a:xterm", as the expected row lists in the
// tests are written.
QStringList rowsOf(const SessionModel& model) {
    QStringList rows;
    for (const Session& s : model.sessions())
        rows.append(s.id() + QLatin1Char(':') + s.command());
    return rows;
}

// Every signal of the model in order, as short text.
class Recorder : public QObject {
public:
    // Row signals are recorded with their first row, and dataChanged as "data row,column". The
    // QCOMPARE inside fails the test on any dataChanged whose range spans more than one cell, so
    // tests using a Recorder also prove that changes are signalled cell by cell.
    explicit Recorder(SessionModel* model) {
        connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first) {
            events.append(QStringLiteral("insert %1").arg(first));
        });
        connect(model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first) {
            events.append(QStringLiteral("remove %1").arg(first));
        });
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& a, const QModelIndex& b) {
                    QCOMPARE(a, b);
                    events.append(QStringLiteral("data %1,%2").arg(a.row()).arg(a.column()));
                });
        connect(model, &SessionModel::sessionAdded, this, [this, model](const QModelIndex& i) {
            // The id is read from the row at the time the signal arrives, which is the row that
            // was just added or changed.
            events.append(QStringLiteral("added ") + model->sessions().value(i.row()).id());
        });
        connect(model, &SessionModel::sessionChanged, this, [this, model](const QModelIndex& i) {
            events.append(QStringLiteral("changed ") + model->sessions().value(i.row()).id());
        });
        connect(model, &SessionModel::sessionRemoved, this,
                [this](const Session& s) { events.append(QStringLiteral("removed ") + s.id()); });
        connect(model, &SessionModel::sessionsUpdated, this,
                [this] { events.append(QStringLiteral("updated")); });
    }
    QStringList events;
};

// The rows each time a change of them is complete, as a view shows them.
class Shown : public QObject {
public:
    explicit Shown(SessionModel* model) {
        // One snapshot is taken per sessionsUpdated, so a test can check every state a view could
        // have shown, not just the final one.
        connect(model, &SessionModel::sessionsUpdated, this, [this, model] { rows.append(rowsOf(*model)); });
    }
    QList<QStringList> rows;
};

// A web transport with a token, talking to a test server with a session state.
struct WebPeer {
    // server is declared before routes, so it is constructed first and is ready when routes is
    // built around it.
    Server server;
    SessionRoutes routes{server};
    QSharedPointer<RpcInstance> rpc;

    bool start() {
        if (!server.start(Server::Http))
            return false;
        // The transport is pointed at the server's URL and given the server's token, so the routes
        // accept its requests. Ownership passes to rpc, which the models share.
        auto* web = new RpcInstanceWeb(server.url(), false, false, nullptr);
        web->setAuthToken(QString::fromUtf8(server.token()));
        rpc.reset(web);
        return true;
    }
    // Signs in, which opens the event stream; its first answer re-sends the whole list.
    bool signIn() {
        // The cast holds because start always stores an RpcInstanceWeb in rpc. The wait ends only
        // when exactly one stream is open.
        auto* web = static_cast<RpcInstanceWeb*>(rpc.data());
        web->sshAuth(QJsonObject());
        return QTest::qWaitFor([this] { return server.openStreams() == 1; }, wait);
    }
};

} // namespace

class TestSessionModel : public QObject {
    Q_OBJECT
private slots:
    // Registers the Session meta types before any test, so a Session can travel in a QVariant, as
    // the SessionRole cell in cells() does.
    void initTestCase() { registerSessionMetaTypes(); }
    void merge_data();
    void merge();
    void cells();
    void nameSortKeysFollowTheRows_data();
    void nameSortKeysFollowTheRows();
    void settleAgainstTheServersDelay_data();
    void settleAgainstTheServersDelay();
    void replySlowerThanTheNextPoll();
    void replyOvertakenByPushes_data();
    void replyOvertakenByPushes();
    void pushesKeepComing();
    void pushes();
    void pushesWhileShared();
    void switchWhoseListFails_data();
    void switchWhoseListFails();
    void replyOlderThanAReopenedStreamsList();
    void pushWhileTheReopenedStreamsListIsOnItsWay();
    void refusedRenameStaysUntilTheNextMerge();
    void largeListsWithoutASignalPerRow();
};

void TestSessionModel::merge_data() {
    // before is merged without recording, and then list is merged while a Recorder watches. events
    // is the exact signal sequence the second merge must produce, and rows the result. In every
    // row the final rows are in id order, whatever order the list has.
    QTest::addColumn<QJsonArray>("before");
    QTest::addColumn<QJsonArray>("list");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("rows");

    // Traced: a is kept but changed ("data 0,2", "changed a"); b is inserted at 1; c, now at 2, is
    // removed; d is inserted at 2; and one "updated" closes the merge.
    QTest::newRow("[a,c] with [d,b,a]")
        << QJsonArray{session("a", "xterm", 1), session("c", "xterm", 1)}
        << QJsonArray{session("d"), session("b"), session("a", "top", 1)}
        << QStringList{"data 0,2",  "changed a", "insert 1", "added b", "remove 2",
                       "removed c", "insert 2",  "added d",  "updated"}
        << QStringList{"a:top", "b:xterm", "d:xterm"};
    // The same sessions in another order: only cell refreshes, for a's uptime and b's connections
    // and uptime. There is no sessionChanged and no sessionsUpdated.
    QTest::newRow("identical: uptime and idle connections only")
        << QJsonArray{session("a", "xterm", 2), session("b")}
        << QJsonArray{session("b"), session("a", "xterm", 2)}
        << QStringList{"data 0,2", "data 1,1", "data 1,2"} << QStringList{"a:xterm", "b:xterm"};
    // An empty list removes the rows one at a time, each at index 0 as the rows below move up.
    QTest::newRow("empty list") << QJsonArray{session("a"), session("b")} << QJsonArray()
                                << QStringList{"remove 0", "removed a", "remove 0", "removed b", "updated"}
                                << QStringList();
    // b appears twice in the list, and the later entry, "y", wins; a is new and goes in before it.
    QTest::newRow("duplicate ids: the last one")
        << QJsonArray{session("b", "old", 1)}
        << QJsonArray{session("b", "x", 1), session("a"), session("b", "y", 1)}
        << QStringList{"insert 0", "added a", "data 1,2", "changed b", "updated"}
        << QStringList{"a:xterm", "b:y"};
    QJsonObject renamed = session("a", "xterm", 1);
    renamed.insert("params", QJsonObject{{"name", "Work"}});
    renamed.insert("login", "ann");
    // Setting a name and a login refreshes the name and login cells as well as uptime, and counts
    // as a change of a.
    QTest::newRow("name and login cells")
        << QJsonArray{session("a", "xterm", 1)} << QJsonArray{renamed}
        << QStringList{"data 0,0", "data 0,2", "data 0,3", "changed a", "updated"} << QStringList{"a:xterm"};
    QJsonObject sharing = session("a");
    sharing.insert("plugins", QJsonObject{{"sharing", QJsonObject{{"result", QJsonObject()}}}});
    // Turning on the sharing plugin refreshes only the connections and uptime cells and sends no
    // changed or updated signal, yet the session reports isSharing afterwards.
    QTest::newRow("sharing flag alone") << QJsonArray{session("a")} << QJsonArray{sharing}
                                        << QStringList{"data 0,1", "data 0,2"} << QStringList{"a:xterm"};
}

void TestSessionModel::merge() {
    QFETCH(QJsonArray, before);
    QFETCH(QJsonArray, list);
    QFETCH(QStringList, events);
    QFETCH(QStringList, rows);
    SessionModel model(columns, nullptr, nullptr);
    // The tester checks the model's consistency through every signal of both merges.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.mergeSessions(sessionsOf(before));
    // The Recorder is attached after the first merge, so only the second merge's signals are
    // compared.
    Recorder recorder(&model);
    model.mergeSessions(sessionsOf(list));
    QCOMPARE(recorder.events, events);
    QCOMPARE(rowsOf(model), rows);
    const SessionList shown = model.sessions();
    // Every shown id maps to column 0 of its own row, and an unknown id maps to an invalid index.
    for (int r = 0; r < shown.size(); ++r)
        QCOMPARE(model.indexOfSession(shown.at(r).id()), model.index(r, 0));
    QVERIFY(!model.indexOfSession(QStringLiteral("zz")).isValid());
    if (QByteArray(QTest::currentDataTag()) == "sharing flag alone")
        QVERIFY(shown.at(0).isSharing());
}

void TestSessionModel::cells() {
    SessionModel model(QStringList{"name", "connections", "uptime", "login", "other"}, nullptr, nullptr);
    // The clock is fixed at 12:00, so the idle and uptime texts below are exact.
    model.setNow(QDateTime::fromString("2026-03-02T12:00:00Z", Qt::ISODate));
    QJsonObject a = session("a", "xterm", 0);
    a.insert("lastDisconnect", "2026-03-02T11:00:00Z");
    a.insert("started", "2026-03-02T10:00:00Z");
    a.insert("login", "ann");
    a.insert("hostname", "h1");
    model.mergeSessions(sessionsOf(QJsonArray{a, session("b", "top", 3)}));

    const auto cell = [&model](int row, int column, int role) { return model.index(row, column).data(role); };
    // The name column shows the command when no name is set. Its sort key is the shown text
    // followed by the id: "xterm" + "a" gives "xterma".
    QCOMPARE(cell(0, 0, Qt::DisplayRole).toString(), QStringLiteral("xterm"));
    QCOMPARE(cell(0, 0, Qt::EditRole).toString(), QStringLiteral("xterm"));
    QCOMPARE(cell(0, 0, SessionModel::SortRole).toString(), QStringLiteral("xterma"));
    // Session a has no clients and last disconnected at 11:00: 12:00 − 11:00 = 1 hr, shown as
    // "Idle 1 hr" with a sort key of 3 600 000 ms.
    QCOMPARE(cell(0, 1, Qt::DisplayRole).toString(), QStringLiteral("Idle 1 hr"));
    QCOMPARE(cell(0, 1, SessionModel::SortRole).toLongLong(), qint64(3600000));
    // Session b has 3 clients, and its connections sort key is the negated count, −3.
    QCOMPARE(cell(1, 1, SessionModel::SortRole).toLongLong(), qint64(-3));
    // a started at 10:00: 12:00 − 10:00 = 2 hr of uptime, and the sort key is the start time
    // itself.
    QCOMPARE(cell(0, 2, Qt::DisplayRole).toString(), QStringLiteral("2 hr"));
    QCOMPARE(cell(0, 2, SessionModel::SortRole).toDateTime(),
             QDateTime::fromString("2026-03-02T10:00:00Z", Qt::ISODate));
    QCOMPARE(cell(0, 3, Qt::DisplayRole).toString(), QStringLiteral("ann@h1"));
    QCOMPARE(cell(0, 3, SessionModel::SortRole).toString(), QStringLiteral("ann@h1"));
    QCOMPARE(cell(1, 3, SessionModel::SessionRole).value<Session>().id(), QStringLiteral("b"));
    // "other" is not a column the model knows, so its cells and header give invalid values.
    QVERIFY(!cell(0, 4, Qt::DisplayRole).isValid());
    // Only the name cell answers EditRole; connections gives nothing for it.
    QVERIFY(!cell(0, 1, Qt::EditRole).isValid());
    QVERIFY(!cell(0, 0, Qt::DecorationRole).isValid());
    // Row 2 is past the two rows present, so it gives nothing.
    QVERIFY(!cell(2, 0, Qt::DisplayRole).isValid());

    // The header for "uptime" is "Uptime", given only horizontally and only in the display role.
    QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("Uptime"));
    QVERIFY(!model.headerData(2, Qt::Vertical).isValid());
    QVERIFY(!model.headerData(2, Qt::Horizontal, Qt::ToolTipRole).isValid());
    QVERIFY(!model.headerData(4, Qt::Horizontal).isValid());
    QVERIFY(model.flags(model.index(0, 0)) & Qt::ItemIsEditable);
    QVERIFY(!(model.flags(model.index(0, 1)) & Qt::ItemIsEditable));
    // setData refuses columns other than the name, and refuses any role but EditRole.
    QVERIFY(!model.setData(model.index(0, 1), "x"));
    QVERIFY(!model.setData(model.index(0, 0), "x", Qt::DisplayRole));
}

// The name column's sort key of every row, after the keys were read once before a change.
void TestSessionModel::nameSortKeysFollowTheRows_data() {
    // Each value selects one kind of change in the switch below: a merge, a large merge, a pushed
    // update, a push of a new session, a deletion, or an edit of the name cell.
    QTest::addColumn<int>("change");
    QTest::newRow("merge renames") << 0;
    QTest::newRow("merge inserts before and removes") << 1;
    QTest::newRow("large merge") << 2;
    QTest::newRow("pushed update") << 3;
    QTest::newRow("pushed new session") << 4;
    QTest::newRow("pushed deletion") << 5;
    QTest::newRow("rename in the cell") << 6;
}

// The keys are read once before the change, so any key the model keeps from that read must follow
// the rows it belongs to. The expected key is sessionDisplayName plus id; for example, "top" + "b"
// gives "topb".
void TestSessionModel::nameSortKeysFollowTheRows() {
    QFETCH(int, change);
    SessionModel model(columns, nullptr, nullptr);
    const QJsonArray before{session("b", "top"), session("d", "vi")};
    model.mergeSessions(sessionsOf(before));
    const auto keys = [&model] {
        QStringList list;
        for (int r = 0; r < model.rowCount(); ++r)
            list.append(model.index(r, 0).data(SessionModel::SortRole).toString());
        return list;
    };
    QCOMPARE(keys(), (QStringList{"topb", "vid"}));
    QJsonArray many;
    // 100 sessions a000 to a099, zero-padded so that they sort before b and d. Only case 2 merges
    // them, together with d.
    for (int i = 0; i < 100; ++i)
        many.append(session(QStringLiteral("a%1").arg(i, 3, 10, QLatin1Char('0')), "sh"));
    switch (change) {
    case 0:
        model.mergeSessions(sessionsOf(QJsonArray{session("b", "top"), session("d", "emacs")}));
        break;
    case 1:
        // a is inserted before b's row, and b is removed, shifting d's position.
        model.mergeSessions(sessionsOf(QJsonArray{session("a", "sh"), session("d", "vi")}));
        break;
    case 2:
        many.append(session("d", "emacs"));
        model.mergeSessions(sessionsOf(many));
        break;
    case 3:
        model.updateSession(Session::fromJson(session("b", "htop")));
        break;
    case 4:
        model.updateSession(Session::fromJson(session("c", "sh")));
        break;
    case 5:
        model.removeSession(Session::fromJson(session("b", "top")));
        break;
    case 6:
        // Renames row 1, d, in the cell. The model has no transport here, so the edit only changes
        // the row locally.
        QVERIFY(model.setData(model.index(1, 0), QStringLiteral("mine")));
        break;
    }
    QStringList expected;
    for (const Session& s : model.sessions())
        expected.append(sessionDisplayName(s) + s.id());
    QCOMPARE(keys(), expected);
}

void TestSessionModel::settleAgainstTheServersDelay_data() {
    // delay is how long the server waits before answering a list, settle is the settle timer's
    // interval, and heldBack says whether the reply must be seen waiting for that timer.
    QTest::addColumn<int>("delay");
    QTest::addColumn<int>("settle");
    QTest::addColumn<bool>("heldBack");
    // The settle interval is stretched where the test must see a reply held back.
    QTest::newRow("early reply waits for the settle timer") << 100 << 10000 << true;
    // An 800 ms reply under the default settle interval arrives after the timer has run out, so it
    // is merged as soon as it comes.
    QTest::newRow("late reply is merged on arrival") << 800 << SessionModel::settleInterval << false;
}

void TestSessionModel::settleAgainstTheServersDelay() {
    QFETCH(int, delay);
    QFETCH(int, settle);
    QFETCH(bool, heldBack);
    WebPeer peer;
    QVERIFY(peer.start());
    peer.routes.setOwn(QJsonArray{session("a")});
    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.startUpdating();
    // The first list is merged before the settle interval is changed, so only the later poll is
    // affected by the new value.
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model), QStringList{"a:xterm"}, wait);
    model.settleTimer()->setInterval(settle);

    // A pushed session, then a poll whose reply comes after the settle timer: nothing older
    // than the push may be merged meanwhile.
    Recorder recorder(&model);
    // The server now lists a, b and c, but the push announces only b.
    peer.routes.setOwn(QJsonArray{session("a"), session("b"), session("c")});
    peer.routes.setListDelay(delay);
    // The rpc's signal is emitted directly, so the model sees a push with no event stream
    // involved.
    emit peer.rpc->sessionUpdated(Session::fromJson(session("b")));
    // The push takes effect at once, ahead of any list.
    QCOMPARE(rowsOf(model), (QStringList{"a:xterm", "b:xterm"}));
    model.forceUpdate();
    if (heldBack) {
        // The second request is the one forceUpdate made, counted after the startup list.
        QTRY_COMPARE_WITH_TIMEOUT(peer.routes.listRequests(), 2, wait);
        // The reply has had delay + 600 ms to arrive, yet the 10 s settle timer is still running
        // and the rows are unchanged: the reply is being held back.
        QTest::qWait(delay + 600);
        QVERIFY(model.settleTimer()->isActive());
        QCOMPARE(model.rowCount(), 2);
    }
    // Twice the usual timeout, because the stretched settle interval alone equals wait.
    QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 3, 2 * wait);
    // No row was removed in the process, so merging the held reply never rolled back the pushed b.
    QCOMPARE(recorder.events.filter(QStringLiteral("removed")), QStringList());
}

void TestSessionModel::replySlowerThanTheNextPoll() {
    WebPeer peer;
    QVERIFY(peer.start());
    peer.routes.setOwn(QJsonArray{session("a")});
    // The first request is answered after 1.5 s; the delay is lowered to 0 before the second, so
    // the second reply arrives first.
    peer.routes.setListDelay(1500);
    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    Recorder recorder(&model);
    model.startUpdating();
    // The first request has reached the server before the delay is lowered, so it keeps its 1.5 s
    // delay.
    QTRY_COMPARE_WITH_TIMEOUT(peer.routes.listRequests(), 1, wait);

    peer.routes.setOwn(QJsonArray{session("a"), session("b")});
    peer.routes.setListDelay(0);
    model.forceUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model), (QStringList{"a:xterm", "b:xterm"}), wait);
    // The first reply comes after the second was merged and is older news.
    QTest::qWait(2000);
    QCOMPARE(rowsOf(model), (QStringList{"a:xterm", "b:xterm"}));
    // The late reply, which lacks b, removed nothing.
    QCOMPARE(recorder.events.filter(QStringLiteral("removed")), QStringList());
}

// How the rows stand when the list is asked for that the pushes overtake.
enum class Start { Complete, Empty, PushedFirst, Shared };
// Needed so that Start can be a QTest data column.
Q_DECLARE_METATYPE(Start)

void TestSessionModel::replyOvertakenByPushes_data() {
    // The pushes column lists event types and sessions in turn. warning is a message the test
    // expects to be logged, or empty when none is expected.
    QTest::addColumn<Start>("start");
    QTest::addColumn<QJsonArray>("listed"); // what the server lists when asked
    QTest::addColumn<int>("delay");
    QTest::addColumn<QJsonArray>("pushes"); // [type, session] pairs
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("warning");

    // The server lists a (1 client), b, c and z. The pushes update a to top with 3 clients, add d
    // and delete b, so a:top, c, d and z must remain.
    const QJsonArray listed{session("a", "xterm", 1), session("b"), session("c"), session("z")};
    const QJsonArray changes{"update", session("a", "top", 3), "update", session("d"), "delete", session("b")};
    const QStringList changed{"a:top", "c:xterm", "d:xterm", "z:xterm"};
    // With delay 0 the reply arrives within the settle time and is held; in the next row it
    // arrives after the settle time.
    QTest::newRow("rows complete, reply held by the settle timer")
        << Start::Complete << listed << 0 << changes << changed << QString();
    QTest::newRow("rows complete, reply after the settle timer")
        << Start::Complete << listed << 800 << changes << changed << QString();
    QTest::newRow("first list") << Start::Empty << listed << 800 << QJsonArray{"update", session("z", "top")}
                                << QStringList{"a:xterm", "b:xterm", "c:xterm", "z:top"} << QString();
    // Deleting q, which neither the list nor the rows hold, logs a warning and leaves the list as
    // it was.
    QTest::newRow("first list, deletion of an id nobody knows")
        << Start::Empty << listed << 800 << QJsonArray{"delete", session("q")}
        << QStringList{"a:xterm", "b:xterm", "c:xterm", "z:xterm"}
        << QStringLiteral("Attempted delete of unknown session q");
    // The list is made after the push and holds its change.
    QJsonArray afterPush = listed;
    // Index 3 is z, replaced by its pushed form.
    afterPush.replace(3, session("z", "top"));
    QTest::newRow("push before the updating starts")
        << Start::PushedFirst << afterPush << 800 << QJsonArray{"update", session("z", "top")}
        << QStringList{"a:xterm", "b:xterm", "c:xterm", "z:top"} << QString();
    // The rows start with the shared list. The pushed d is not in the own list the server answers
    // with, yet it must end up among the own rows.
    QTest::newRow("back from the shared list")
        << Start::Shared << listed << 800 << QJsonArray{"update", session("d")}
        << QStringList{"a:xterm", "b:xterm", "c:xterm", "d:xterm", "z:xterm"} << QString();
}

// The server pushes changes while a list it answered before them is on its way: the list still
// reaches the rows, and the pushes stay on top of it.
void TestSessionModel::replyOvertakenByPushes() {
    QFETCH(Start, start);
    QFETCH(QJsonArray, listed);
    QFETCH(int, delay);
    QFETCH(QJsonArray, pushes);
    QFETCH(QStringList, rows);
    QFETCH(QString, warning);
    WebPeer peer;
    QVERIFY(peer.start());
    peer.routes.setOwn(listed);
    peer.routes.setShared(QJsonArray{session("x", "vi"), session("y", "vi")}, true);
    // Signed in before the page exists, as the program does; the stream's first list goes nowhere.
    QSignalSpy pushedLists(peer.rpc.data(), &RpcInstance::sessionsUpdated);
    // Signing in before the model exists sends the stream's first list to a signal with no model
    // connected. pushedLists only confirms that it came.
    QVERIFY(peer.signIn());
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 1, wait);

    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    if (start == Start::Complete) {
        model.startUpdating();
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 4, wait);
    } else if (start == Start::Shared) {
        // The shared rows x and y are shown first, so the switch back can be checked against them.
        model.setShared(true);
        model.startUpdating();
        QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model), (QStringList{"x:vi", "y:vi"}), wait);
    }
    // Waiting for the settle timer to stop ensures the reply count taken next is not followed by a
    // merge still in progress.
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);
    const int replies = listReplies(*peer.rpc);

    QSignalSpy updates(peer.rpc.data(), &RpcInstance::sessionUpdated);
    QSignalSpy deletions(peer.rpc.data(), &RpcInstance::sessionDeleted);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    // Sends the pushes in pairs and then waits until the transport has emitted one update or
    // deletion signal per pair.
    const auto push = [&] {
        for (int i = 0; i + 1 < pushes.size(); i += 2)
            peer.server.pushEvent(pushes.at(i).toString(), pushes.at(i + 1).toObject());
        QTRY_COMPARE_WITH_TIMEOUT(updates.size() + deletions.size(), pushes.size() / 2, wait);
    };
    if (start == Start::PushedFirst)
        push();

    peer.routes.setListDelay(delay);
    // Baseline count, so the wait below sees exactly the request that this step makes.
    const int requests = peer.routes.listRequests();
    // Shown is created here, so its snapshots cover only the states from the switch onward.
    const Shown shown(&model);
    if (start == Start::Complete) {
        model.forceUpdate();
    } else if (start == Start::Shared) {
        model.setShared(false);
        model.forceUpdate();
    } else {
        model.startUpdating();
    }
    // The pushes are sent only after the server has received the list request, so they postdate
    // the list it answers with. In PushedFirst they were sent before the updating started.
    QTRY_COMPARE_WITH_TIMEOUT(peer.routes.listRequests(), requests + 1, wait);
    if (start != Start::PushedFirst)
        push();

    QTRY_COMPARE_WITH_TIMEOUT(listReplies(*peer.rpc), replies + 1, wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);
    QCOMPARE(rowsOf(model), rows);
    if (start == Start::Complete)
        QCOMPARE(model.sessions().at(0).clientCount(), 3);
    // The shared rows left from before a switch never show an own push: it waits for the own list.
    const QStringList shared{"x:vi", "y:vi"};
    // Any snapshot containing x or y must be exactly the shared rows; an own push never appears
    // beside them.
    for (const QStringList& at : shown.rows)
        if (at.contains(shared.first()) || at.contains(shared.last()))
            QVERIFY2(at == shared, qPrintable(at.join(QLatin1Char(' '))));
}

// A push a second while the first list is on its way: the list still reaches the rows, and the
// poll that the first push put off is not put off again by each later one.
void TestSessionModel::pushesKeepComing() {
    WebPeer peer;
    QVERIFY(peer.start());
    peer.routes.setOwn(QJsonArray{session("a"), session("b"), session("c")});
    QSignalSpy pushedLists(peer.rpc.data(), &RpcInstance::sessionsUpdated);
    QVERIFY(peer.signIn());
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 1, wait);
    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    const int listed = listReplies(*peer.rpc);

    // The first list takes 2.5 s, so all five pushes land while it is outstanding.
    peer.routes.setListDelay(2500);
    const int requests = peer.routes.listRequests();
    model.startUpdating();
    QTRY_COMPARE_WITH_TIMEOUT(peer.routes.listRequests(), requests + 1, wait);
    QStringList pushed;
    QElapsedTimer sinceFirstPush;
    int firstRemaining = 0;
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            QTest::qWait(1000);
        const QString id = QStringLiteral("p%1").arg(i);
        pushed.append(id + QStringLiteral(":xterm"));
        peer.server.pushEvent("update", session(id));
        // Each pushed row appears at once, even while the list is still on its way.
        QTRY_VERIFY_WITH_TIMEOUT(model.indexOfSession(id).isValid(), wait);
        if (i == 0) {
            // The first push changes the poll interval; the remaining time it leaves is the
            // reference point.
            QCOMPARE(model.pollTimer()->interval(), SessionModel::pollIntervalAfterPush);
            firstRemaining = model.pollTimer()->remainingTime();
            sinceFirstPush.start();
        }
    }
    // The timer counts in whole seconds at this length: a second's leeway either way.
    const int remaining = model.pollTimer()->remainingTime();
    // Worked example: if the first push left F ms and 4 000 ms have passed since, the remaining
    // time must be at most F − 4000 + 1500. A timer restarted by the last push would show close to
    // F and fail.
    QVERIFY2(remaining <= firstRemaining - int(sinceFirstPush.elapsed()) + 1500,
             qPrintable(QStringLiteral("next poll in %1 ms, %2 ms after the first push, which left %3 ms")
                            .arg(remaining)
                            .arg(sinceFirstPush.elapsed())
                            .arg(firstRemaining)));

    // The slow list reply does arrive and is merged in the end.
    QTRY_COMPARE_WITH_TIMEOUT(listReplies(*peer.rpc), listed + 1, wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);
    // The list's a, b and c sit alongside the five pushed rows; none of the pushed rows was lost
    // to the list, which never held them.
    QCOMPARE(rowsOf(model), QStringList({"a:xterm", "b:xterm", "c:xterm"}) + pushed);
}

void TestSessionModel::pushes() {
    WebPeer peer;
    QVERIFY(peer.start());
    // Entries that are no object or have no id never become rows.
    peer.routes.setOwn(QJsonArray{session("b"), 1, QJsonObject{{"command", "x"}}, session("d")});
    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.startUpdating();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model), (QStringList{"b:xterm", "d:xterm"}), wait);
    // Before any stream is open, the poll timer runs at the plain interval.
    QCOMPARE(model.pollTimer()->interval(), SessionModel::pollInterval);
    QSignalSpy pushedLists(peer.rpc.data(), &RpcInstance::sessionsUpdated);
    QVERIFY(peer.signIn());
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 1, wait);

    Recorder recorder(&model);
    peer.server.pushEvent("update", session("c", "top"));
    // c is inserted at row 1, between b and d, and the push ends with one "updated".
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{"insert 1", "added c", "updated"}), wait);
    // The first push switches the timer to the post-push interval and leaves it running.
    QCOMPARE(model.pollTimer()->interval(), SessionModel::pollIntervalAfterPush);
    QVERIFY(model.pollTimer()->isActive());

    recorder.events.clear();
    peer.server.pushEvent("update", session("c", "top", 2));
    // Going from 0 to 2 clients refreshes the connections and uptime cells of c.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{"data 1,1", "data 1,2", "changed c", "updated"}),
                              wait);

    recorder.events.clear();
    // The expected warning must be registered before the message is logged. The unknown id
    // produces no model signal at all.
    QTest::ignoreMessage(QtWarningMsg, "Attempted delete of unknown session zz");
    peer.server.pushEvent("delete", session("zz"));
    peer.server.pushEvent("delete", session("b"));
    // Only b's removal shows in the events, as row 0.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.events, (QStringList{"remove 0", "removed b", "updated"}), wait);
    QCOMPARE(rowsOf(model), (QStringList{"c:top", "d:xterm"}));

    // Later polls keep the longer interval.
    model.forceUpdate();
    QCOMPARE(model.pollTimer()->interval(), SessionModel::pollIntervalAfterPush);
}

void TestSessionModel::pushesWhileShared() {
    WebPeer peer;
    QVERIFY(peer.start());
    peer.routes.setOwn(QJsonArray{session("own1"), session("own2")});
    peer.routes.setShared(QJsonArray{session("shared1", "top")}, true);
    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // In shared mode the rows hold the shared list, and pushes about own sessions must not touch
    // them.
    model.setShared(true);
    model.startUpdating();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model), QStringList{"shared1:top"}, wait);

    // Signing in opens the stream, whose answer re-sends the own list; a forced reconnect again.
    QSignalSpy pushedLists(peer.rpc.data(), &RpcInstance::sessionsUpdated);
    QVERIFY(peer.signIn());
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 1, wait);
    QSignalSpy updates(peer.rpc.data(), &RpcInstance::sessionUpdated);
    QSignalSpy deletions(peer.rpc.data(), &RpcInstance::sessionDeleted);
    // An own session is pushed, and so is a deletion of the shown shared row. The expected rows
    // further on show that neither changed the shared rows.
    peer.server.pushEvent("update", session("own3"));
    peer.server.pushEvent("delete", session("shared1"));
    QTRY_COMPARE_WITH_TIMEOUT(deletions.size(), 1, wait);
    QCOMPARE(updates.size(), 1);
    // Ending the streams forces a reconnect, whose new stream re-sends the own list. This second
    // pushed list must also leave the shared rows alone.
    peer.server.endStreams();
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 2, wait);
    QCOMPARE(rowsOf(model), QStringList{"shared1:top"});
    // Pushes ignored in shared mode do not switch the timer to the post-push interval.
    QCOMPARE(model.pollTimer()->interval(), SessionModel::pollInterval);

    // Back to the own sessions: the pushes count again.
    model.setShared(false);
    model.forceUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model), (QStringList{"own1:xterm", "own2:xterm"}), wait);
    // Waits for the stream to be open again before pushing, so the push is not lost.
    QTRY_COMPARE_WITH_TIMEOUT(peer.server.openStreams(), 1, wait);
    peer.server.pushEvent("update", session("own3"));
    // In own mode the pushed own3 becomes a third row.
    QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 3, wait);
}

void TestSessionModel::switchWhoseListFails_data() {
    // toShared gives the direction of the switch. A delay of 0 makes the failure arrive within the
    // settle time, and 800 makes it arrive after.
    QTest::addColumn<bool>("toShared");
    QTest::addColumn<int>("delay");
    for (const int delay : {0, 800}) {
        const QByteArray when = delay == 0 ? "failure within the settle time" : "failure after the settle time";
        QTest::newRow("back to the own list, " + when) << false << delay;
        QTest::newRow("to the shared list, " + when) << true << delay;
    }
}

// The list request of a switch fails: the rows of the other kind must not stand for the new list.
// Never shown before, it shows empty, with the own sessions pushed since laid over it, until the
// list is fetched again.
void TestSessionModel::switchWhoseListFails() {
    QFETCH(bool, toShared);
    QFETCH(int, delay);
    WebPeer peer;
    QVERIFY(peer.start());
    peer.routes.setOwn(QJsonArray{session("a"), session("b")});
    peer.routes.setShared(QJsonArray{session("x", "vi"), session("y", "vi")}, true);
    QSignalSpy pushedLists(peer.rpc.data(), &RpcInstance::sessionsUpdated);
    QVERIFY(peer.signIn());
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 1, wait);
    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Not fetched again by itself while the test looks at what stands in for the list.
    model.retryTimer()->setInterval(10 * wait);
    // The model starts on the kind it will switch away from, so the rows at the switch belong to
    // the other list.
    model.setShared(!toShared);
    model.startUpdating();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model),
                              toShared ? QStringList({"a:xterm", "b:xterm"}) : QStringList({"x:vi", "y:vi"}), wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);

    QSignalSpy updates(peer.rpc.data(), &RpcInstance::sessionUpdated);
    peer.routes.setListDelay(delay);
    // The next request to the new kind's route fails with this error.
    peer.routes.failNext(toShared ? "/v3/api/session/list-shared" : "/v3/api/session/list", "unavailable",
                         "Try again later");
    // Baseline failure count; the count must rise by exactly one for the switch's request.
    const int failed = failedLists(*peer.rpc);
    model.setShared(toShared);
    model.forceUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(failedLists(*peer.rpc), failed + 1, wait);
    // An own session starts meanwhile; the server pushes it.
    peer.routes.setOwn(QJsonArray{session("a"), session("b"), session("c", "top")});
    peer.server.pushEvent("update", session("c", "top"));
    QTRY_COMPARE_WITH_TIMEOUT(updates.size(), 1, wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);
    // Switching to shared gives empty rows, since the own push has no place there. Switching to
    // own shows only the pushed c: the failed own list is not replaced by the old shared rows.
    QCOMPARE(rowsOf(model), toShared ? QStringList() : QStringList{"c:top"});

    // Another own session starts after the empty list is shown.
    peer.routes.setOwn(QJsonArray{session("a"), session("b"), session("c", "top"), session("d")});
    peer.server.pushEvent("update", session("d"));
    QTRY_COMPARE_WITH_TIMEOUT(updates.size(), 2, wait);
    // A second own push adds d to the own rows, while the shared rows stay empty.
    QCOMPARE(rowsOf(model), toShared ? QStringList() : QStringList({"c:top", "d:xterm"}));

    // The next fetch fills it.
    const int replies = peer.rpc->log().filter(QRegularExpression("/v3/api/session/list(-shared)?\" succeeded")).size();
    model.forceUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(
        peer.rpc->log().filter(QRegularExpression("/v3/api/session/list(-shared)?\" succeeded")).size(),
        replies + 1, wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);
    // After a successful fetch, the rows are the full list of the kind switched to, the pushed c
    // and d included on the own side.
    const QStringList filled = toShared ? QStringList({"x:vi", "y:vi"})
                                        : QStringList({"a:xterm", "b:xterm", "c:top", "d:xterm"});
    QCOMPARE(rowsOf(model), filled);

    // A poll of the list already shown that fails leaves its rows as they are.
    peer.routes.failNext(toShared ? "/v3/api/session/list-shared" : "/v3/api/session/list", "unavailable",
                         "Try again later");
    model.forceUpdate();
    // The second failure on the route, counted from the same baseline as the first.
    QTRY_COMPARE_WITH_TIMEOUT(failedLists(*peer.rpc), failed + 2, wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);
    // A failure on the list already shown changes nothing, unlike the failure at the switch.
    QCOMPARE(rowsOf(model), filled);
}

// The stream drops while a poll is on its way; once reopened it re-sends the whole list, which
// already holds what changed meanwhile. The poll's answer, made before, comes after it and must not
// take those changes back: no push would bring them again, and the next poll is minutes away.
void TestSessionModel::replyOlderThanAReopenedStreamsList() {
    // The slow poll takes 8 s, which is long enough to reopen the stream and receive its list
    // meanwhile.
    constexpr int slow = 8000;
    WebPeer peer;
    QVERIFY(peer.start());
    peer.routes.setOwn(QJsonArray{session("a"), session("b")});
    QSignalSpy pushedLists(peer.rpc.data(), &RpcInstance::sessionsUpdated);
    QVERIFY(peer.signIn());
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 1, wait);
    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.startUpdating();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model), (QStringList{"a:xterm", "b:xterm"}), wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);

    // A poll the server answers slowly, with the list as it is when asked.
    const int replies = listReplies(*peer.rpc);
    const int requests = peer.routes.listRequests();
    peer.routes.setListDelay(slow);
    model.forceUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(peer.routes.listRequests(), requests + 1, wait);
    // Only the poll already taken keeps the slow delay; the reopened stream's list request is
    // answered at once.
    peer.routes.setListDelay(0);

    // Meanwhile a session starts and "a" ends, and the stream drops before telling either.
    peer.routes.setOwn(QJsonArray{session("b"), session("c", "top")});
    peer.server.endStreams();
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 2, wait);
    const QStringList current{"b:xterm", "c:top"};
    // The reopened stream's list has already brought the current rows.
    QCOMPARE(rowsOf(model), current);
    // The stream's list counts as one own-list reply in the log, and the slow poll has not
    // answered yet.
    QCOMPARE(listReplies(*peer.rpc), replies + 1);

    // The timeout allows for the 8 s delay. Once the older reply is in and settled, the rows must
    // still be the current ones.
    QTRY_COMPARE_WITH_TIMEOUT(listReplies(*peer.rpc), replies + 2, slow + wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);
    QCOMPARE(rowsOf(model), current);
}

// The stream is reopened and asks for the whole list, which the server makes at once but which is
// slow to arrive. A session starts meanwhile; its push comes first, and a poll made after it is
// answered after the list. The list, older than the push, must not take the session back, nor
// leave it out for good once the poll's answer has come. An update naming no session, sent
// meanwhile, must not come back with the list as a row of its own.
void TestSessionModel::pushWhileTheReopenedStreamsListIsOnItsWay() {
    // Both the reopened stream's list and the later poll take 3 s, so the poll, asked later, is
    // also answered later.
    constexpr int slow = 3000;
    WebPeer peer;
    QVERIFY(peer.start());
    peer.routes.setOwn(QJsonArray{session("a"), session("b")});
    QSignalSpy pushedLists(peer.rpc.data(), &RpcInstance::sessionsUpdated);
    QVERIFY(peer.signIn());
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 1, wait);
    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.startUpdating();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model), (QStringList{"a:xterm", "b:xterm"}), wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);

    const int replies = listReplies(*peer.rpc);
    const int requests = peer.routes.listRequests();
    peer.routes.setListDelay(slow);
    peer.server.endStreams();
    // Ending the streams makes the reopened stream ask for the list; the request is counted here
    // and delayed by slow.
    QTRY_COMPARE_WITH_TIMEOUT(peer.routes.listRequests(), requests + 1, wait);
    QTRY_COMPARE_WITH_TIMEOUT(peer.server.openStreams(), 1, wait);

    const QStringList current{"a:xterm", "b:xterm", "c:top"};
    peer.routes.setOwn(QJsonArray{session("a"), session("b"), session("c", "top")});
    // An update with no id, which must never turn into a row.
    peer.server.pushEvent("update", QJsonObject{{"command", "top"}});
    peer.server.pushEvent("update", session("c", "top"));
    // The pushed c shows at once, before the stream's slow list arrives.
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(model), current, wait);
    model.forceUpdate(); // answered after the stream's list
    QTRY_COMPARE_WITH_TIMEOUT(peer.routes.listRequests(), requests + 2, wait);

    // The stream's list, made before c started, arrives without removing c.
    QTRY_COMPARE_WITH_TIMEOUT(pushedLists.size(), 2, slow + wait);
    QCOMPARE(rowsOf(model), current);
    // The poll's reply, which does include c, arrives last, and the rows stay as they are.
    QTRY_COMPARE_WITH_TIMEOUT(listReplies(*peer.rpc), replies + 2, slow + wait);
    QTRY_VERIFY_WITH_TIMEOUT(!model.settleTimer()->isActive(), wait);
    QCOMPARE(rowsOf(model), current);
}

void TestSessionModel::refusedRenameStaysUntilTheNextMerge() {
    WebPeer peer;
    QVERIFY(peer.start());
    peer.routes.setOwn(QJsonArray{session("a")});
    SessionModel model(columns, peer.rpc, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.startUpdating();
    QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 1, wait);

    const QString paramsPath = QStringLiteral("/v3/api/session/params");
    // The next POST to the params route is answered with a refusal.
    peer.server.script("POST", paramsPath, Response::error("denied", "not yours"));
    Recorder recorder(&model);
    QVERIFY(model.setData(model.index(0, 0), QStringLiteral("Work")));
    // The rename shows locally at once, as a cell change, a changed signal and an update, before
    // the server has answered.
    QCOMPARE(recorder.events, (QStringList{"data 0,0", "changed a", "updated"}));
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("Work"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.server.requests(paramsPath).size(), 1, wait);
    const QJsonObject body = peer.server.requests(paramsPath).at(0).json();
    // The request names the session by id and carries the new name.
    QCOMPARE(body.value("id").toString(), QStringLiteral("a"));
    QCOMPARE(body.value("name").toString(), QStringLiteral("Work"));
    // By now the refusal has come back, yet the cell still shows "Work".
    QTest::qWait(300);
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("Work"));

    model.forceUpdate();
    // The next merged list, which has no name, brings the cell back to the command.
    QTRY_COMPARE_WITH_TIMEOUT(model.index(0, 0).data().toString(), QStringLiteral("xterm"), wait);
    // The refused rename was sent once and not retried.
    QCOMPARE(peer.server.requests(paramsPath).size(), 1);
}

void TestSessionModel::largeListsWithoutASignalPerRow() {
    const auto numbered = [](int from, int to, int clients) {
        QJsonArray list;
        for (int i = from; i < to; ++i)
            list.append(session(QStringLiteral("s%1").arg(i, 5, 10, QLatin1Char('0')), "xterm", clients));
        return sessionsOf(list);
    };
    SessionModel model(columns, nullptr, nullptr);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy cells(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy added(&model, &SessionModel::sessionAdded);
    QSignalSpy gone(&model, &SessionModel::sessionRemoved);
    QSignalSpy updated(&model, &SessionModel::sessionsUpdated);

    // A first list of 3,000: one reset, and still one sessionAdded per session.
    model.mergeSessions(numbered(0, 3000, 1));
    QCOMPARE(model.rowCount(), 3000);
    QCOMPARE(inserted.size(), 0);
    QCOMPARE(resets.size(), 1);
    QCOMPARE(added.size(), 3000);
    QCOMPARE(updated.size(), 1);

    // The same sessions again: the refreshed cells of each column in one range.
    model.mergeSessions(numbered(0, 3000, 1));
    // Re-merging the same 3 000 sessions gives one dataChanged spanning column 2 from row 0 to row
    // 2999. The merge into the empty model gave none.
    QCOMPARE(cells.size(), 1);
    QCOMPARE(cells.at(0).at(0).toModelIndex(), model.index(0, 2));
    QCOMPARE(cells.at(0).at(1).toModelIndex(), model.index(2999, 2));
    QCOMPARE(resets.size(), 1);

    // A thousand gone and a thousand new: one reset again, each removal told.
    model.mergeSessions(numbered(1000, 4000, 1));
    QCOMPARE(model.rowCount(), 3000);
    QCOMPARE(model.sessions().first().id(), QStringLiteral("s01000"));
    QCOMPARE(inserted.size() + removed.size(), 0);
    QCOMPARE(resets.size(), 2);
    QCOMPARE(gone.size(), 1000);
    QCOMPARE(added.size(), 4000);
    QCOMPARE(updated.size(), 2);

    // A few changes to a long list stay row by row.
    model.mergeSessions(numbered(1001, 4001, 1));
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(resets.size(), 2);
}

// QTEST_MAIN creates the application whose event loop the live tests' waits rely on.
QTEST_MAIN(TestSessionModel)
#include "tst_session_model.moc"
