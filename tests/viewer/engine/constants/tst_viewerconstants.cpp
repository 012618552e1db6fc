// Runs under a plain QCoreApplication, as command-line tools and most tests do.
#include "viewer/engine/constants/ViewerConstants.h"

#include <QMetaEnum>
#include <QScopeGuard>
#include <QWindow>
#include <QtTest>

namespace {

int factoryCalls = 0;

QWindow* countingFactory() {
    ++factoryCalls;
    // Constructing a window here would abort a process without a GUI application.
    return new QWindow;
}

// Installed during static initialisation, as the 3D-mouse code will do.
const bool factoryInstalled = (VnConstants::setStartupWindowFactory(countingFactory), true);

} // namespace

class TestViewerConstants : public QObject {
    Q_OBJECT

private slots:
    void coreApplicationGetsNoStartupWindow() {
        QVERIFY(factoryInstalled);
        // The start-up routine's single shot, had it been posted, runs here.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(factoryCalls, 0);
        QCOMPARE(VnConstants::startupWindow(), nullptr);
    }

    void notificationButtonsMatchStandardButtonNames() {
        const QMetaEnum buttonEnum = QMetaEnum::fromType<QMessageBox::StandardButtons>();
        const auto& buttons = VnConstants::notificationButtons();
        QCOMPARE(buttons.size(), 18);
        for (auto it = buttons.cbegin(); it != buttons.cend(); ++it) {
            const char* key = buttonEnum.valueToKey(it.value());
            QVERIFY2(key, qPrintable(it.key()));
            QCOMPARE(QString::fromLatin1(key).toLower(), it.key());
        }
        QVERIFY(!buttons.contains(QStringLiteral("nobutton")));
        QVERIFY(!buttons.contains(QStringLiteral("Ok")));
    }

    void surfaceImageEventTypeIsOwnAndStable() {
        const QEvent::Type type = VnConstants::surfaceImageEventType();
        QVERIFY(type >= QEvent::User && type <= QEvent::MaxUser);
        QCOMPARE(VnConstants::surfaceImageEventType(), type);
        QVERIFY(QEvent::registerEventType() != type);
    }

    // A bound is read as a plain decimal number of milliseconds: no sign, blanks or C prefixes (a
    // leading zero is not octal); zero and anything unreadable give the default; beyond the ceiling,
    // however long the number, gives the ceiling.
    void millisecondsFromEnvironment_data() {
        QTest::addColumn<QByteArray>("value"); // null: the variable is not set
        QTest::addColumn<int>("expected");
        const int fallback = 7000;
        const int ceiling = 600000;
        QTest::newRow("not set") << QByteArray() << fallback;
        QTest::newRow("empty") << QByteArray("") << fallback;
        QTest::newRow("plain") << QByteArray("2000") << 2000;
        QTest::newRow("leading zero is decimal") << QByteArray("030000") << 30000;
        QTest::newRow("many leading zeros") << QByteArray("00000000000000002000") << 2000;
        QTest::newRow("hex") << QByteArray("0x7d0") << fallback;
        QTest::newRow("negative") << QByteArray("-5") << fallback;
        QTest::newRow("plus sign") << QByteArray("+5") << fallback;
        QTest::newRow("leading blanks") << QByteArray("  5") << fallback;
        QTest::newRow("trailing blank") << QByteArray("5 ") << fallback;
        QTest::newRow("unit") << QByteArray("5s") << fallback;
        QTest::newRow("zero") << QByteArray("0") << fallback;
        QTest::newRow("at the ceiling") << QByteArray("600000") << ceiling;
        QTest::newRow("above the ceiling") << QByteArray("600001") << ceiling;
        QTest::newRow("beyond int") << QByteArray("4294967296") << ceiling;
        QTest::newRow("huge") << QByteArray(40, '9') << ceiling;
    }

    void millisecondsFromEnvironment() {
        QFETCH(QByteArray, value);
        QFETCH(int, expected);
        const char* name = "VELNOR_TEST_BOUND_MS";
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
        const auto restore = qScopeGuard([name] { qunsetenv(name); });
        QCOMPARE(VnConstants::millisecondsFromEnvironment(name, 7000, 600000), expected);
    }
};

QTEST_GUILESS_MAIN(TestViewerConstants)
#include "tst_viewerconstants.moc"
