/*
 * Checks a registry of live viewers keyed by a server string and a session id. Registrations under
 * one key stack, and lookup returns the newest live one. An entry leaves on the viewer's
 * `finished` signal, on its destruction, or through `unregisterViewer`, which returns how many
 * entries it removed. The registry is shared between the test slots, so each slot unregisters or
 * destroys its viewers before it returns. The last pair of slots checks how `viewerServerOfUrl`
 * turns a connection address into that server string.
 */
#include "sessions/ViewerRegistry.h"

#include "viewer/engine/RdpInstance.h"

#include <QTest>
#include <QUrl>

#include <memory>

namespace {

const QString serverA = QStringLiteral("https://a.example:443");
const QString serverB = QStringLiteral("ssh://ann@b.example:22");

} // namespace

class TestViewerRegistry : public QObject {
    Q_OBJECT
private slots:
    // After `newer` finishes, the lookup falls back to `older`, which shows that finishing removes
    // only the finishing viewer's entry.
    void newerViewerIsFoundFirst() {
        auto older = std::make_unique<RdpInstance>();
        auto newer = std::make_unique<RdpInstance>();
        RdpInstance other;
        registerViewer(serverA, "s1", older.get());
        registerViewer(serverA, "s1", newer.get());
        registerViewer(serverA, "s2", &other);
        QCOMPARE(findViewer(serverA, "s1"), newer.get());
        QCOMPARE(findViewer(serverA, "s2"), &other);
        QCOMPARE(findViewer(serverA, "s3"), nullptr);

        emit newer->finished();
        QCOMPARE(findViewer(serverA, "s1"), older.get());
        emit older->finished();
        QCOMPARE(findViewer(serverA, "s1"), nullptr);
        QCOMPARE(findViewer(serverA, "s2"), &other);
        // `other` never emitted `finished`, so its entry is still present and one entry is
        // removed.
        QCOMPARE(unregisterViewer(serverA, "s2", &other), 1);
        QCOMPARE(findViewer(serverA, "s2"), nullptr);
    }

    // One id on two servers is two sessions: each server finds its own viewer, and one ending leaves
    // the other's entry.
    void serversKeepTheirOwnViewers() {
        auto onA = std::make_unique<RdpInstance>();
        RdpInstance onB;
        registerViewer(serverA, "s1", onA.get());
        QCOMPARE(findViewer(serverB, "s1"), nullptr);
        registerViewer(serverB, "s1", &onB);
        QCOMPARE(findViewer(serverA, "s1"), onA.get());
        QCOMPARE(findViewer(serverB, "s1"), &onB);
        // An entry matches only when server, id and viewer all agree, so this mismatched pair
        // removes nothing.
        QCOMPARE(unregisterViewer(serverB, "s1", onA.get()), 0);
        emit onA->finished();
        QCOMPARE(findViewer(serverA, "s1"), nullptr);
        QCOMPARE(findViewer(serverB, "s1"), &onB);
        // `onA` is destroyed after its entry has already left on `finished`, and `onB`'s entry
        // stays untouched.
        onA.reset();
        QCOMPARE(unregisterViewer(serverB, "s1", &onB), 1);
    }

    void repeatedEntriesGoTogether() {
        RdpInstance viewer;
        registerViewer(serverA, "s1", &viewer);
        registerViewer(serverA, "s1", &viewer);
        registerViewer(serverA, "s9", &viewer);
        registerViewer(serverB, "s1", &viewer);
        // Both registrations under the same server and id go in one call, while the same viewer's
        // entries under other keys stay.
        QCOMPARE(unregisterViewer(serverA, "s1", &viewer), 2);
        QCOMPARE(findViewer(serverA, "s9"), &viewer);
        QCOMPARE(findViewer(serverB, "s1"), &viewer);
        QCOMPARE(unregisterViewer(serverA, "s9", &viewer), 1);
        QCOMPARE(unregisterViewer(serverB, "s1", &viewer), 1);
    }

    // A viewer destroyed without finishing leaves no dangling entry behind.
    void destroyedViewerLeaves() {
        auto kept = std::make_unique<RdpInstance>();
        registerViewer(serverA, "s1", kept.get());
        {
            // `gone` is destroyed at the closing brace without emitting `finished`, and its entry
            // still leaves, uncovering `kept`.
            RdpInstance gone;
            registerViewer(serverA, "s1", &gone);
            QCOMPARE(findViewer(serverA, "s1"), &gone);
        }
        QCOMPARE(findViewer(serverA, "s1"), kept.get());
        kept.reset();
        QCOMPARE(findViewer(serverA, "s1"), nullptr);
    }

    // Every connection to one server names it the same way; other servers differ.
    void serverOfAnAddress_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("server");
        // The rows show the rules: the host is lowercased, a missing port becomes the scheme's
        // default (443, 80, 22), the path is kept without a trailing slash, and user, query and
        // fragment are dropped. An empty address gives an empty string.
        QTest::newRow("https, default port") << "https://Host.Example/" << "https://host.example:443";
        QTest::newRow("https, port, path, query")
            << "https://host.example:8443/velnor/?x=1#f" << "https://host.example:8443/velnor";
        QTest::newRow("http") << "http://127.0.0.1" << "http://127.0.0.1:80";
        // A page signs in as its user; a guest link to the same server names none.
        QTest::newRow("https, user") << "https://ann@host.example:8443" << "https://host.example:8443";
        QTest::newRow("ssh, no port") << "ssh://ann@host.example" << "ssh://host.example:22";
        QTest::newRow("ssh, port") << "ssh://ann@host.example:2222" << "ssh://host.example:2222";
        QTest::newRow("ssh, no user") << "ssh://host.example:22" << "ssh://host.example:22";
        QTest::newRow("nothing") << "" << "";
    }
    void serverOfAnAddress() {
        QFETCH(QString, url);
        QFETCH(QString, server);
        QCOMPARE(viewerServerOfUrl(QUrl(url)), server);
    }
};

QTEST_MAIN(TestViewerRegistry)
#include "tst_viewer_registry.moc"
