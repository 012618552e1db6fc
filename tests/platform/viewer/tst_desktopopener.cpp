// Web addresses handed to the desktop's opener: whole, never read by a shell, without waiting for the
// opener, with nothing of this process given along or left behind, and while other threads allocate.
#include "platform/viewer/DesktopOpener.h"

#include "ProcessProbe.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// The processes whose parent is this one and that have ended without being collected.
int uncollectedChildren() {
    int count = 0;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest.at(0) == "Z" && rest.at(1) == self.toLatin1())
            ++count;
    }
    return count;
}

// A script standing in for an opener that runs on: it notes its start, its process id and whether it
// has descriptor `fd` or this process's output, then waits.
bool writeLingeringOpener(const QString& path, const QString& notes, int fd) {
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly))
        return false;
    script.write(QStringLiteral("#!/bin/sh\n"
                                "if [ -e /proc/$$/fd/%1 ]; then given=given; else given=closed; fi\n"
                                "output=$(readlink /proc/$$/fd/1)\n"
                                "echo \"started $$ $given $output\" >> '%2'\n"
                                "sleep 60\n"
                                "echo ended >> '%2'\n")
                     .arg(fd)
                     .arg(notes)
                     .toUtf8());
    script.close();
    return script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Allocates at the end of a chain of calls that the bits of `path` choose, so that allocations come
// from call stacks that the sanitizer's record of stacks has not seen: it takes its locks only to store a
// new stack.
thread_local volatile int steps = 0;
void allocateVia(quint32 path, int depth);
Q_NEVER_INLINE void viaLeft(quint32 path, int depth) {
    allocateVia(path >> 1, depth - 1);
    steps = steps + 1; // after the call: no tail call, so each step leaves its own frame
}
Q_NEVER_INLINE void viaRight(quint32 path, int depth) {
    allocateVia(path >> 1, depth - 1);
    steps = steps + 1;
}
Q_NEVER_INLINE void allocateVia(quint32 path, int depth) {
    if (depth == 0) {
        char* volatile block = new char[32];
        delete[] block;
    } else if (path & 1) {
        viaRight(path, depth);
    } else {
        viaLeft(path, depth);
    }
}

} // namespace

class TestDesktopOpener : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(opener.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        opener.install(env);
        for (const char* name : {"PATH", "VELNOR_TEST_LAUNCHES"})
            qputenv(name, env.value(QLatin1String(name)).toLocal8Bit());
        DesktopOpener::install();
    }

    void addressesReachTheOpenerWhole_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("plain") << "https://example.org/";
        QTest::newRow("query") << "http://example.org/a?b=1&c=2;d#part";
        QTest::newRow("command substitution") << "https://example.org/$(touch%20opened)`touch%20opened`";
        QTest::newRow("quotes and separators") << "https://example.org/'x'\";touch%20opened;|&";
        QTest::newRow("not ASCII") << "https://例え.example/ä ö";
    }

    void addressesReachTheOpenerWhole() {
        QFETCH(QString, address);
        opener.forget();
        const QUrl url(address);
        QVERIFY(url.isValid());
        QVERIFY(QDesktopServices::openUrl(url));
        QVERIFY(QTest::qWaitFor([this] { return opener.launches() > 0; }, 10000));
        QCOMPARE(opener.addresses(), QList<QByteArray>{url.toEncoded()});
        QVERIFY(!QFile::exists(QStringLiteral("opened")));
    }

    // The caller goes on while the opener runs; the opener has none of the caller's descriptors, and the
    // caller is left with no process to collect.
    void theCallerNeverWaits() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString notes = dir.filePath(QStringLiteral("notes"));
        // A descriptor that a child would inherit, as a session's connection might be.
        const int inherited = ::open("/dev/null", O_RDONLY);
        QVERIFY(inherited > 2);
        const auto closeIt = qScopeGuard([inherited] { ::close(inherited); });
        const QString program = dir.filePath(QStringLiteral("opener"));
        QVERIFY(writeLingeringOpener(program, notes, inherited));

        QVERIFY(DesktopOpener::launch(program, QUrl(QStringLiteral("https://example.org/"))));
        QByteArray started;
        QVERIFY(QTest::qWaitFor(
            [&] {
                QFile file(notes);
                started = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
                return started.startsWith("started");
            },
            10000));
        const QList<QByteArray> words = started.trimmed().split(' ');
        QCOMPARE(words.size(), 4);
        const pid_t lingering = pid_t(words.at(1).toInt());
        const auto stop = qScopeGuard([lingering] { ::kill(-lingering, SIGKILL); }); // it leads its group
        QCOMPARE(words.at(2), QByteArray("closed"));
        QCOMPARE(words.at(3), QByteArray("/dev/null"));
        QVERIFY(!started.contains("ended"));
        // The shell in between has ended and been collected; the opener is not this process's child.
        QVERIFY(QTest::qWaitFor([] { return uncollectedChildren() == 0; }, 10000));
        QFile parent(QStringLiteral("/proc/%1/stat").arg(lingering));
        QVERIFY(parent.open(QIODevice::ReadOnly));
        const QByteArray stat = parent.readAll();
        QVERIFY(stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1) !=
                QByteArray::number(QCoreApplication::applicationPid()));
    }

    // Other threads allocate all the while, from ever new call stacks: a copy of this process made by a
    // fork while one of them holds a lock of the allocator must not run into that lock before it starts
    // the opener, with the caller waiting for it.
    void opensWhileOtherThreadsAllocate() {
        opener.forget();
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (quint32 t = 0; t < 4; ++t)
            threads.emplace_back([&stop, t] {
                // New stacks up to a bound, then the same ones again.
                for (quint32 path = 0; !stop.load(std::memory_order_relaxed); path = (path + 1) % 40000)
                    allocateVia(path * 4 + t, 18);
            });
        const auto join = qScopeGuard([&] {
            stop = true;
            for (std::thread& t : threads)
                t.join();
        });
        constexpr int addresses = 200;
        for (int i = 0; i < addresses; ++i)
            QVERIFY(QDesktopServices::openUrl(QUrl(QStringLiteral("https://example.org/%1").arg(i))));
        QVERIFY(QTest::qWaitFor([this] { return opener.launches() == addresses; }, 60000));
    }

private:
    ProcessProbe::UrlOpenerStandIn opener;
};

QTEST_MAIN(TestDesktopOpener)
#include "tst_desktopopener.moc"
