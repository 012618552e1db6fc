// The first start: scripts/run.sh builds only the "programs" target, so every program the README
// tells a user to run from build/bin/ must be part of it, and so must the keyboard-hook stand-in
// that the programs load from beside them.

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

class TestFirstStart : public QObject {
    Q_OBJECT
private slots:
    void programsTargetBuildsWhatTheReadmeRuns() {
        const QByteArray generator(VELNOR_CMAKE_GENERATOR);
        if (generator != "Ninja")
            QSKIP("the target's outputs are read from Ninja");
        QFile readme(qEnvironmentVariable("VELNOR_SOURCE_DIR") + QStringLiteral("/README.md"));
        QVERIFY2(readme.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(readme.fileName()));
        const QString text = QString::fromUtf8(readme.readAll());
        QSet<QString> needed{QStringLiteral("libgrapnel.so")};
        static const QRegularExpression program(QStringLiteral("build/bin/([A-Za-z0-9_.+-]*[A-Za-z0-9_+])"));
        for (auto it = program.globalMatch(text); it.hasNext();)
            needed.insert(it.next().captured(1));
        QVERIFY2(needed.contains(QStringLiteral("Velnor3")), "the README names build/bin/Velnor3");

        QProcess ninja;
        ninja.start(QStringLiteral(VELNOR_MAKE_PROGRAM),
                    {QStringLiteral("-C"), qEnvironmentVariable("VELNOR_BINARY_DIR"), QStringLiteral("-t"),
                     QStringLiteral("query"), QStringLiteral("programs")});
        QVERIFY(ninja.waitForFinished(60000));
        const QByteArray query = ninja.readAllStandardOutput();
        QVERIFY2(ninja.exitStatus() == QProcess::NormalExit && ninja.exitCode() == 0,
                 ninja.readAllStandardError().constData() + query);
        QSet<QString> built;
        for (const QByteArray& line : query.split('\n')) {
            const QString entry = QString::fromUtf8(line.trimmed());
            if (entry.startsWith(QLatin1String("bin/")))
                built.insert(entry.mid(4));
        }
        QStringList missing;
        for (const QString& name : qAsConst(needed)) {
            if (!built.contains(name))
                missing << name;
        }
        missing.sort();
        QVERIFY2(missing.isEmpty(),
                 qPrintable(QStringLiteral("not built by \"programs\": ") + missing.join(", ")));
    }
};

QTEST_GUILESS_MAIN(TestFirstStart)
#include "tst_first_start.moc"
