// The first start: scripts/run.sh builds only the "programs" target, so every program the README
// tells a user to run from build/bin/ must be part of it, and so must the keyboard-hook stand-in
// that the programs load from beside them. The build writes the files of that target, whatever its
// generator.

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

class TestFirstStart : public QObject {
    Q_OBJECT
private slots:
    void programsTargetBuildsWhatTheReadmeRuns() {
        QFile readme(qEnvironmentVariable("VELNOR_SOURCE_DIR") + QStringLiteral("/README.md"));
        QVERIFY2(readme.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(readme.fileName()));
        const QString text = QString::fromUtf8(readme.readAll());
        QSet<QString> needed{QStringLiteral("libgrapnel.so")};
        static const QRegularExpression program(QStringLiteral("build/bin/([A-Za-z0-9_.+-]*[A-Za-z0-9_+])"));
        for (auto it = program.globalMatch(text); it.hasNext();)
            needed.insert(it.next().captured(1));
        QVERIFY2(needed.contains(QStringLiteral("Velnor3")), "the README names build/bin/Velnor3");

        const QDir binary(qEnvironmentVariable("VELNOR_BINARY_DIR"));
        QFile target(binary.filePath(QStringLiteral("programs-target.txt")));
        QVERIFY2(target.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(target.fileName()));
        QSet<QString> built;
        for (const QByteArray& line : target.readAll().split('\n')) {
            const QString path = binary.relativeFilePath(QString::fromUtf8(line.trimmed()));
            if (path.startsWith(QLatin1String("bin/")))
                built.insert(path.mid(4));
        }
        QVERIFY2(built.contains(QStringLiteral("Velnor3")), "the target's list names bin/Velnor3");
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
