// The hand-off from a session's network thread to the GUI thread: order, slices, dirty effects, the
// bound and closing.

#include "viewer/engine/VnHandoff.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>
#include <vector>

class TestVnHandoff : public QObject {
    Q_OBJECT

private slots:
    void stepsRunInOrderOnTheGuiThread();
    void eventsComeBetweenSlices();
    void dirtyEffectRunsOncePerSliceFromTheNewestState();
    void overflowClosesAndTellsOnce_data();
    void overflowClosesAndTellsOnce();
    void closeDropsWhatWaits();
    void handoffGoneWithADrainPosted();
};

// Posts from a thread of its own, as the network thread does.
template <typename F>
static void onOtherThread(F&& f) {
    QThread* thread = QThread::create(std::forward<F>(f));
    thread->start();
    QVERIFY(thread->wait(60000));
    delete thread;
}

void TestVnHandoff::stepsRunInOrderOnTheGuiThread() {
    QObject gui;
    auto handoff = std::make_shared<VnHandoff>(&gui);
    std::vector<int> seen;
    bool allOnGui = true;
    QThread* guiThread = QThread::currentThread();
    onOtherThread([&] {
        for (int i = 0; i < 5000; ++i) {
            handoff->post([&, i] {
                seen.push_back(i);
                allOnGui = allOnGui && QThread::currentThread() == guiThread;
            });
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(int(seen.size()), 5000, 30000);
    QVERIFY(allOnGui);
    for (int i = 0; i < 5000; ++i)
        QCOMPARE(seen[std::size_t(i)], i);
    QCOMPARE(handoff->waitingSteps(), 0);
    handoff->close();
}

void TestVnHandoff::eventsComeBetweenSlices() {
    QObject gui;
    auto handoff = std::make_shared<VnHandoff>(&gui);
    // Each step takes a millisecond; a slice is a few of them, so an event posted once the steps are
    // queued runs long before the last one.
    const int total = 20 * VnHandoff::SliceMs;
    int ran = 0;
    for (int i = 0; i < total; ++i)
        handoff->post([&] {
            QThread::msleep(1);
            ++ran;
        });
    int ranWhenTheEventCame = -1;
    QTimer::singleShot(0, &gui, [&] { ranWhenTheEventCame = ran; });
    QTRY_COMPARE_WITH_TIMEOUT(ran, total, 60000);
    QVERIFY(ranWhenTheEventCame >= 0);
    QVERIFY2(ranWhenTheEventCame < total / 2, qPrintable(QString::number(ranWhenTheEventCame)));
    handoff->close();
}

void TestVnHandoff::dirtyEffectRunsOncePerSliceFromTheNewestState() {
    QObject gui;
    auto handoff = std::make_shared<VnHandoff>(&gui);
    int state = 0;
    std::vector<int> effects;
    int key = 0;
    for (int i = 1; i <= 100; ++i) {
        handoff->post([&, i] {
            state = i;
            handoff->markDirty(&key, [&] { effects.push_back(state); });
        });
    }
    QTRY_VERIFY_WITH_TIMEOUT(!effects.empty() && effects.back() == 100, 30000);
    // Quick steps fit in one slice; whatever the slicing, each effect saw the state after its slice.
    QVERIFY(effects.size() < 100);
    for (std::size_t i = 1; i < effects.size(); ++i)
        QVERIFY(effects[i] > effects[i - 1]);

    // Marked outside a slice, it still runs, once.
    effects.clear();
    state = 7;
    handoff->markDirty(&key, [&] { effects.push_back(state); });
    handoff->markDirty(&key, [&] { effects.push_back(-1); });
    QTRY_COMPARE_WITH_TIMEOUT(int(effects.size()), 1, 30000);
    QCOMPARE(effects.front(), 7);
    QCoreApplication::processEvents();
    QCOMPARE(int(effects.size()), 1);
    handoff->close();
}

void TestVnHandoff::overflowClosesAndTellsOnce_data() {
    QTest::addColumn<qint64>("bytesPerStep");
    QTest::addColumn<int>("acceptedSteps");
    QTest::newRow("steps") << qint64(0) << VnHandoff::MaxSteps;
    QTest::newRow("bytes") << VnHandoff::MaxBytes / 4 << 4;
    QTest::newRow("one step beyond the bytes") << VnHandoff::MaxBytes + 1 << 0;
}

void TestVnHandoff::overflowClosesAndTellsOnce() {
    QFETCH(qint64, bytesPerStep);
    QFETCH(int, acceptedSteps);
    QObject gui;
    auto handoff = std::make_shared<VnHandoff>(&gui);
    QAtomicInt told = 0;
    handoff->setOverflowHandler([&] { told.fetchAndAddOrdered(1); });
    int ran = 0;
    int accepted = 0;
    bool refused = false;
    // The GUI thread does not run meanwhile: nothing drains.
    onOtherThread([&] {
        for (int i = 0; i < acceptedSteps + 10; ++i) {
            if (handoff->post([&] { ++ran; }, bytesPerStep))
                ++accepted;
            else
                refused = true;
        }
    });
    QCOMPARE(accepted, acceptedSteps);
    QVERIFY(refused);
    QCOMPARE(told.loadAcquire(), 1);
    QVERIFY(handoff->overflowed());
    QVERIFY(handoff->isClosed());
    QCOMPARE(handoff->waitingSteps(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(ran, 0);
}

void TestVnHandoff::closeDropsWhatWaits() {
    QObject gui;
    auto handoff = std::make_shared<VnHandoff>(&gui);
    int ran = 0;
    int effects = 0;
    int key = 0;
    handoff->post([&] {
        ++ran;
        handoff->markDirty(&key, [&] { ++effects; });
        // The session ends in the middle of a slice: nothing after this runs.
        handoff->close();
    });
    for (int i = 0; i < 10; ++i)
        handoff->post([&] { ++ran; });
    QTRY_COMPARE_WITH_TIMEOUT(ran, 1, 30000);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(ran, 1);
    QCOMPARE(effects, 0);
    QVERIFY(!handoff->post([&] { ++ran; }));
    QVERIFY(!handoff->overflowed());
}

void TestVnHandoff::handoffGoneWithADrainPosted() {
    QObject gui;
    int ran = 0;
    {
        auto handoff = std::make_shared<VnHandoff>(&gui);
        handoff->post([&] { ++ran; });
        handoff->close();
    }
    QCoreApplication::processEvents();
    QCOMPARE(ran, 0);
}

QTEST_GUILESS_MAIN(TestVnHandoff)
#include "tst_vnhandoff.moc"
