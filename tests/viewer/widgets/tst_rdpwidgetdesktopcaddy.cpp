/*
 * Tests the session window (RdpWidgetDesktopCaddy) against a TestSession that runs a session and
 * records each geometry entry the server receives. init gives every test function and data row a
 * fresh started session, and cleanup drops it. Each test changes state through the master
 * (shareMe, shareClient, setDpi, setScalingFactor, setSendCommandKey) or through synthetic events,
 * then reads the window back. It polls with QTRY where the window reacts later, such as after the
 * end of a pass, an animation or the resize timer. The tests cover page choice, the participant
 * banner, the sliding toolbar, debounced and zoom-aware sizes sent to the server, physical size
 * from DPI, full screen, and the signals behind the toolbar buttons.
 */
#include "RdpWidgetDesktopTestSession.h"
#include "viewer/engine/constants/ViewerConstants.h"
#include "viewer/widgets/RdpMapping.h"
#include "viewer/widgets/RdpPreferences.h"
#include "viewer/widgets/RdpWidgetDesktop.h"
#include "viewer/widgets/RdpWidgetDesktopCaddySupport.h"
#include "viewer/widgets/RdpWidgetNotification.h"
#include "viewer/widgets/RdpWidgetToolbar.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QtTest>

#include <cmath>

namespace {

// Builds one participant entry with the keys the rows below vary: client id, display name, status
// and role. Status defaults to an empty string and role to "viewer", so most rows only name what
// differs.
QJsonObject participant(const QString& id, const QString& name, const QString& status = QString(),
                        const QString& role = QStringLiteral("viewer")) {
    return QJsonObject{{"client", id}, {"name", name}, {"status", status}, {"role", role}};
}

// findChild searches all descendants by object name, so a button nested anywhere inside the
// toolbar is found. It returns null when no child has that name.
QPushButton* button(QWidget* toolbar, const char* name) {
    return toolbar->findChild<QPushButton*>(QLatin1String(name));
}

} // namespace

class TestRdpWidgetDesktopCaddy : public QObject {
    Q_OBJECT

private slots:
    // Turns off debug output from every logging category matching the pattern, so test logs hold
    // only warnings and failures.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("velnor.*.debug=false")); }

    // Runs before each test function and each data row, so no test sees another's window,
    // participants or recorded geometry. A failed start fails that test at once.
    void init() {
        session = std::make_unique<TestSession>();
        QVERIFY(session->start());
    }
    // Destroying the session here takes down its windows and server before the next init builds
    // new ones.
    void cleanup() { session.reset(); }

    // Each row maps what the session says about this user to the page shown, whether the toolbar
    // is visible and whether the resize button is enabled. By the rows, a viewer who is only
    // watching still sees the desktop but may not resize it, and an empty name sends a non-master
    // user to the user page even from the lobby.
    void pages_data() {
        QTest::addColumn<QJsonObject>("me");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("toolbarVisible");
        QTest::addColumn<bool>("resizeEnabled");

        using C = RdpWidgetDesktopCaddy;
        // The owner row has an empty name yet reaches the view page, so the name check does not
        // apply with role "master".
        QTest::newRow("owner") << participant("a", "", "input", "master") << int(C::ViewPage) << true << true;
        QTest::newRow("holds the input")
            << participant("a", "Ann", "input") << int(C::ViewPage) << true << true;
        QTest::newRow("watching") << participant("a", "Ann", "viewing") << int(C::ViewPage) << true << false;
        // An empty object stands for a session that shares no participant data; that row shows the
        // user page with resize still enabled.
        QTest::newRow("not shared") << QJsonObject() << int(C::UserPage) << true << true;
        QTest::newRow("in the lobby")
            << participant("a", "Ann", "lobby") << int(C::LobbyPage) << false << false;
        QTest::newRow("unnamed guest")
            << participant("a", "", "viewing") << int(C::UserPage) << true << false;
        QTest::newRow("unnamed guest in the lobby")
            << participant("a", "", "lobby") << int(C::UserPage) << false << false;
    }

    void pages() {
        QFETCH(QJsonObject, me);
        QFETCH(int, page);
        QFETCH(bool, toolbarVisible);
        QFETCH(bool, resizeEnabled);

        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->show();
        // Counting the change signal lets the test wait for the master to pass the new data on
        // before it checks the window.
        QSignalSpy told(session->master.get(), &RdpMaster::clientMeChanged);
        session->master->shareMe(me);
        // The windows hear of it at the end of the pass.
        QTRY_COMPARE(told.count(), 1);
        QCOMPARE(caddy->currentPage(), page);
        QCOMPARE(caddy->toolbar()->isVisible(), toolbarVisible);
        // By the rows, resize is enabled only for the owner, the input holder and the unshared
        // case.
        QCOMPARE(button(caddy->toolbar(), "ResizeButton")->isEnabled(), resizeEnabled);
    }

    // Checks what the pages hold: the scroll area wraps the desktop widget, the join box has
    // exactly one Accept-role button labelled Join, and the lobby text carries both sentences.
    void pageContents() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        QCOMPARE(caddy->findChild<QScrollArea*>("ScrollArea")->widget(), caddy->desktop());
        auto* join = caddy->findChild<QDialogButtonBox*>("JoinButtonBox");
        QCOMPARE(join->buttons().size(), 1);
        QCOMPARE(join->buttons().first()->text(), QStringLiteral("Join"));
        QCOMPARE(join->buttonRole(join->buttons().first()), QDialogButtonBox::AcceptRole);
        const QString lobby = caddy->findChild<QTextBrowser*>("TextBrowser")->toPlainText();
        QVERIFY2(lobby.contains("You are in the lobby.") &&
                     lobby.contains("A moderator will admit you shortly."),
                 qPrintable(lobby));
    }

    // The first list sets the baseline and the banner describes how the second differs from it. In
    // the several-lines row, Bob leaves, Ann takes input and Cy joins. The expected text lists the
    // control change, then the join, then the leave, one per line.
    void banner_data() {
        QTest::addColumn<QJsonArray>("first");
        QTest::addColumn<QJsonArray>("second");
        QTest::addColumn<QString>("text");

        const QJsonObject ann = participant("a", "Ann");
        const QJsonObject bob = participant("b", "Bob");
        QTest::newRow("control change")
            << QJsonArray{ann, bob} << QJsonArray{ann, participant("b", "Bob", "input")}
            << "Bob now has control of the session.";
        QTest::newRow("unnamed join") << QJsonArray{ann} << QJsonArray{ann, participant("c", "")}
                                      << "A new user has joined the session.";
        QTest::newRow("leave") << QJsonArray{ann, bob} << QJsonArray{ann} << "Bob has left the session.";
        // A name holding markup must show literally, so the banner renders the name as plain text
        // and not as rich text.
        QTest::newRow("markup stays text")
            << QJsonArray{ann} << QJsonArray{ann, participant("m", "<b>Mal</b>")}
            << "<b>Mal</b> has joined the session.";
        QTest::newRow("several lines")
            << QJsonArray{ann, bob} << QJsonArray{participant("a", "Ann", "input"), participant("c", "Cy")}
            << "Ann now has control of the session.\nCy has joined the session.\n"
               "Bob has left the session.";
    }

    void banner() {
        QFETCH(QJsonArray, first);
        QFETCH(QJsonArray, second);
        QFETCH(QString, text);

        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->show();
        RdpWidgetNotification* banner = caddy->notification();
        // Captured so the test can show that the first list leaves the banner text untouched.
        const QString before = banner->text();

        // The first list after connecting never produces a banner.
        QSignalSpy told(session->master.get(), &RdpMaster::clientsChanged);
        session->master->shareClient(first);
        QTRY_COMPARE(told.count(), 1);
        QCOMPARE(banner->text(), before);
        // The hidden geometry is the banner's slid-away position, so equality means nothing was
        // shown.
        QCOMPARE(banner->geometry(), caddy->notificationHiddenGeometry());

        session->master->shareClient(second);
        QTRY_COMPARE(told.count(), 2);
        QCOMPARE(banner->text(), text);
        // QTRY because the banner reaches its shown geometry by sliding, not at once.
        QTRY_COMPARE(banner->geometry(), caddy->notificationShownGeometry());
        // Once in, it leaves by itself after a while.
        QTRY_VERIFY(caddy->isNotificationTimerActive());

        // A click opens the sharing panel and removes the banner at once.
        QSignalSpy sharing(session->master.get(), &RdpMaster::wantsToShowSharing);
        // The click hides the banner and stops its timer synchronously, so the next checks use
        // plain comparisons and not QTRY.
        QTest::mouseClick(banner, Qt::LeftButton);
        QCOMPARE(sharing.count(), 1);
        QCOMPARE(banner->geometry(), caddy->notificationHiddenGeometry());
        QVERIFY(!caddy->isNotificationTimerActive());
    }

    // Sending the same list twice yields no differences on the second pass, so the banner must
    // stay at its hidden geometry.
    void unchangedListShowsNothing() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->show();
        const QJsonArray list{participant("a", "Ann", "input"), participant("b", "Bob")};
        QSignalSpy told(session->master.get(), &RdpMaster::clientsChanged);
        session->master->shareClient(list);
        QTRY_COMPARE(told.count(), 1);
        session->master->shareClient(list);
        QTRY_COMPARE(told.count(), 2);
        QCOMPARE(caddy->notification()->geometry(), caddy->notificationHiddenGeometry());
    }

    void toolbarSlides() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->show();
        // The hidden geometry is only compared once the window is exposed and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(caddy));
        QWidget* toolbar = caddy->toolbar();
        QCOMPARE(toolbar->geometry(), caddy->toolbarHiddenGeometry());

        QEvent enter(QEvent::Enter);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(toolbar, &enter);
        QTRY_COMPARE(toolbar->geometry(), caddy->toolbarShownGeometry());
        // While the pointer is over the toolbar no countdown runs, so it cannot slide away under
        // the user.
        QVERIFY(!caddy->isToolbarTimerActive());

        // Leaving starts the countdown, coming back stops it.
        QCoreApplication::sendEvent(toolbar, &leave);
        QVERIFY(caddy->isToolbarTimerActive());
        QCoreApplication::sendEvent(toolbar, &enter);
        QVERIFY(!caddy->isToolbarTimerActive());
        QCoreApplication::sendEvent(toolbar, &leave);

        // A click in the desktop slides it out at once.
        QTest::mousePress(caddy->desktop(), Qt::LeftButton, {}, QPoint(100, 200));
        QVERIFY(!caddy->isToolbarTimerActive());
        QTRY_COMPARE(toolbar->geometry(), caddy->toolbarHiddenGeometry());
        QTest::mouseRelease(caddy->desktop(), Qt::LeftButton, {}, QPoint(100, 200));
    }

    // Relies on the slide lasting longer than QTRY's polling step, so the toolbar can be caught
    // between its hidden and shown geometry.
    void toolbarCaughtHalfWay() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->show();
        QWidget* toolbar = caddy->toolbar();
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(toolbar, &enter);
        QTRY_VERIFY(toolbar->geometry() != caddy->toolbarHiddenGeometry());
        QVERIFY(toolbar->geometry() != caddy->toolbarShownGeometry());

        // Entering again while it moves does not restart the slide.
        const QRect moving = toolbar->geometry();
        QCoreApplication::sendEvent(toolbar, &enter);
        // The bottom edge must not have moved back toward the hidden position, which shows the
        // slide went on instead of restarting from the start.
        QVERIFY(toolbar->geometry().bottom() >= moving.bottom());

        // A wheel turn in the desktop while it is on its way snaps it back.
        QWheelEvent wheel(QPointF(50, 50), QPointF(caddy->desktop()->mapToGlobal(QPoint(50, 50))), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // The wheel snaps the toolbar hidden synchronously, with no animation, hence QCOMPARE
        // straight after sendEvent.
        QCoreApplication::sendEvent(caddy->desktop(), &wheel);
        QCOMPARE(toolbar->geometry(), caddy->toolbarHiddenGeometry());
    }

    // A DPI of -1 makes entries carry pixel size only, matching Entry::geometry(w, h). Trace:
    // 800x600 goes out at once and starts the timer. 810x600 and 820x610 arrive while the timer
    // runs and only change desiredSize. When the timer fires, 820x610 is sent, so the server sees
    // exactly 800x600 then 820x610 and never 810x600.
    void resizeIsDebounced() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        QVERIFY(caddy->toolbar()->isResizeChecked());
        session->master->setDpi(-1);
        caddy->resize(700, 500);
        caddy->show();
        QVERIFY(QTest::qWaitForWindowExposed(caddy));
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        // value() on an empty list returns an empty QByteArray, so this keeps polling instead of
        // failing on an empty recording.
        QTRY_COMPARE(session->geometryEntries().value(session->geometryEntries().size() - 1),
                     DisplaySim::Entry::geometry(700, 500));
        const int before = session->geometryEntries().size();

        // The first size goes at once, the ones within 100 ms only update what is wanted ...
        caddy->resize(800, 600);
        QCOMPARE(caddy->sentSize(), QSize(800, 600));
        QVERIFY(caddy->isSizeTimerActive());
        caddy->resize(810, 600);
        caddy->resize(820, 610);
        QCOMPARE(caddy->sentSize(), QSize(800, 600));
        QCOMPARE(caddy->desiredSize(), QSize(820, 610));

        // ... and the last one always arrives.
        QTRY_COMPARE(caddy->sentSize(), QSize(820, 610));
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        QTRY_COMPARE(session->geometryEntries().size(), before + 2);
        const QList<QByteArray> entries = session->geometryEntries().mid(before);
        QCOMPARE(entries, (QList<QByteArray>{DisplaySim::Entry::geometry(800, 600),
                                             DisplaySim::Entry::geometry(820, 610)}));
    }

    // When the window is first shown its own resize comes before the layout has sized the scroll area;
    // the server must never hear the scroll area's size from before then.
    void firstSizeFitsTheWindow() {
        // A second window is built on the same master. The server may also hear the first window's
        // scroll-area size again, so only 700x500 and that size are allowed among what follows.
        RdpWidgetDesktopCaddy* sessionWindow = session->caddy();
        QTRY_VERIFY(!sessionWindow->isSizeTimerActive());
        const QSize sessionWindowSize = sessionWindow->scrollArea()->size();
        const int before = session->geometryEntries().size();

        session->ownCaddy = std::make_unique<RdpWidgetDesktopCaddy>(session->master.get(), 0, false);
        RdpWidgetDesktopCaddy* caddy = session->ownCaddy.get();
        caddy->resize(700, 500);
        caddy->show();
        QVERIFY(QTest::qWaitForWindowExposed(caddy));
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        // Only entries recorded after the new window existed are counted, through the `before`
        // offset.
        QTRY_VERIFY(sentPixelSizes(before).contains(QSize(700, 500)));
        for (QSize size : sentPixelSizes(before))
            QVERIFY2(size == QSize(700, 500) || size == sessionWindowSize,
                     qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())));
    }

    // A window asked for W x H server pixels at a stored zoom asks the server for exactly W x H, and a
    // zoom change and back or full screen and back asks for it again.
    void zoomRoundTrips_data() {
        // Each zoom table row is paired with an even and an odd size. The odd one is there so that
        // rounding when scaling by the factor and back shows up as a wrong size.
        QTest::addColumn<double>("factor");
        QTest::addColumn<QSize>("geometry");
        for (int row = 0; row < int(zoomTable.size()); ++row) {
            for (QSize geometry : {QSize(1024, 768), QSize(1025, 769)})
                QTest::addRow("%s, %dx%d", zoomTable[row].label, geometry.width(), geometry.height())
                    << zoomTable[row].exactFactor << geometry;
        }
    }

    void zoomRoundTrips() {
        QFETCH(double, factor);
        QFETCH(QSize, geometry);
        const QString host = QStringLiteral("zoom-host");
        // The default session is replaced because the stored zoom must be written before the
        // session starts and reads its preferences.
        session.reset();
        session = std::make_unique<TestSession>();
        // The stored value is the rounded factor, while the next check expects the master to hold
        // the exact factor again.
        writeServerPreference(host, VnConstants::ScalingFactorKey, roundedZoomFactor(factor));
        QVERIFY(session->start(QStringLiteral("%1x%2").arg(geometry.width()).arg(geometry.height()), false,
                               host));
        QCOMPARE(session->master->scalingFactor(), factor);
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        QVERIFY(QTest::qWaitForWindowExposed(caddy));
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        QTRY_VERIFY(!sentPixelSizes(0).isEmpty());
        for (QSize sent : sentPixelSizes(0))
            QCOMPARE(sent, geometry);

        // Picks a factor that surely differs from the current one, so both calls below are real
        // changes.
        const double other = factor == 1.0 ? 2.0 : 1.0;
        session->master->setScalingFactor(other);
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        session->master->setScalingFactor(factor);
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        // After the zoom round trip the window asks for the same server pixel size again, with no
        // drift from rounding.
        QCOMPARE(caddy->sentSize(), geometry);

        QPushButton* fullScreenButton = button(caddy->toolbar(), "FullScreenButton");
        fullScreenButton->click();
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        fullScreenButton->click();
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        // Leaving full screen restores the window, and the last size sent must again be the
        // requested geometry.
        QTRY_COMPARE(caddy->sentSize(), geometry);
        QTRY_COMPARE(sentPixelSizes(0).value(sentPixelSizes(0).size() - 1), geometry);
    }

    // A resize while the lobby is shown sends nothing until the desktop is back, then the size it has.
    void resizeInTheLobby() {
        // Once in the lobby the desktop page is gone, so the resize must not reach the server.
        // Returning to input sends the window's current size first, with no stale or intermediate
        // size before it.
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        session->master->setDpi(-1);
        caddy->resize(700, 500);
        caddy->show();
        QVERIFY(QTest::qWaitForWindowExposed(caddy));
        QTRY_COMPARE(caddy->sentSize(), QSize(700, 500));
        session->master->shareMe(participant("a", "Ann", "lobby"));
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        const int before = session->geometryEntries().size();

        caddy->resize(900, 650);
        // Checked at once after the resize: nothing was sent while in the lobby.
        QCOMPARE(caddy->sentSize(), QSize(700, 500));
        session->master->shareMe(participant("a", "Ann", "input"));
        QTRY_COMPARE(caddy->sentSize(), QSize(900, 650));
        QTRY_VERIFY(sentPixelSizes(before).contains(QSize(900, 650)));
        QCOMPARE(sentPixelSizes(before).first(), QSize(900, 650));
    }

    void resizeOffSendsNothing() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->show();
        QVERIFY(QTest::qWaitForWindowExposed(caddy));
        // Clicking the resize button turns auto-resize off in the master, which the next line
        // confirms.
        button(caddy->toolbar(), "ResizeButton")->click();
        QVERIFY(!session->master->autoResize());
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        const QSize sent = caddy->sentSize();

        // The toolbar and banner still snap back.
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(caddy->toolbar(), &enter);
        // The resize snaps the toolbar hidden even though it sends nothing to the server and
        // starts no timer.
        caddy->resize(caddy->width() + 30, caddy->height() + 20);
        QCOMPARE(caddy->toolbar()->geometry(), caddy->toolbarHiddenGeometry());
        QCOMPARE(caddy->sentSize(), sent);
        QVERIFY(!caddy->isSizeTimerActive());

        // Switching it back on sends the size for the window as it is now.
        button(caddy->toolbar(), "ResizeButton")->click();
        QVERIFY(session->master->autoResize());
        // Turning resize back on sends the current scroll-area size synchronously, without waiting
        // for a resize event.
        QCOMPARE(caddy->sentSize(), caddy->scrollArea()->size());
    }

    void physicalSize_data() {
        QTest::addColumn<int>("dpi");
        // -1 sends no physical size, 0 derives it from the screens, and a positive value is used
        // as given.
        QTest::newRow("server's DPI") << -1;
        QTest::newRow("automatic") << 0;
        QTest::newRow("96") << 96;
    }

    void physicalSize() {
        QFETCH(int, dpi);
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->resize(960, 480);
        caddy->show();
        QVERIFY(QTest::qWaitForWindowExposed(caddy));
        // Setting another value first makes sure setDpi(dpi) is a change and triggers a fresh
        // geometry entry.
        session->master->setDpi(dpi == 0 ? 1 : 0); // make the next change a real one
        session->master->setDpi(dpi);
        QTRY_VERIFY(!caddy->isSizeTimerActive());

        QByteArray expected = DisplaySim::Entry::geometry(960, 480);
        if (dpi >= 0) {
            int dpiX = dpi;
            int dpiY = dpi;
            if (dpi == 0) {
                dpiX = dpiY = 0;
                // Automatic DPI takes the largest physical DPI of any screen, for each axis on its
                // own.
                for (QScreen* screen : QGuiApplication::screens()) {
                    dpiX = std::max(dpiX, int(screen->physicalDotsPerInchX()));
                    dpiY = std::max(dpiY, int(screen->physicalDotsPerInchY()));
                }
            }
            // Physical size is pixels times 25.4 over DPI, truncated, plus one. At 96 DPI:
            // 960*254/960 = 254, giving 255, and 480*254/960 = 127, giving 128. If no screen
            // reports at least 1 DPI, the entry keeps pixel size only.
            if (dpiX >= 1 && dpiY >= 1)
                expected = DisplaySim::Entry::geometry(960, 480, quint32(960 * 254 / (dpiX * 10) + 1),
                                                       quint32(480 * 254 / (dpiY * 10) + 1));
        }
        QTRY_COMPARE(session->geometryEntries().value(session->geometryEntries().size() - 1), expected);
    }

    void scalingFactorChangesTheSize() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        session->master->setDpi(-1);
        caddy->resize(600, 400);
        caddy->show();
        QVERIFY(QTest::qWaitForWindowExposed(caddy));
        QTRY_VERIFY(!caddy->isSizeTimerActive());
        // A factor of 2.0 doubles the 600x400 window to 1200x800 server pixels in the last entry.
        session->master->setScalingFactor(2.0);
        QTRY_COMPARE(session->geometryEntries().value(session->geometryEntries().size() - 1),
                     DisplaySim::Entry::geometry(1200, 800));
    }

    void fullScreen_data() {
        QTest::addColumn<bool>("startInFullScreen");
        QTest::newRow("entered from the toolbar") << false;
        QTest::newRow("started in full screen") << true;
    }

    void fullScreen() {
        QFETCH(bool, startInFullScreen);
        // Each row builds its own window so that the constructor's full-screen argument can be
        // tested. The spies are made after construction, so anything emitted while it was built is
        // not counted.
        session->ownCaddy =
            std::make_unique<RdpWidgetDesktopCaddy>(session->master.get(), 0, startInFullScreen);
        RdpWidgetDesktopCaddy* caddy = session->ownCaddy.get();
        QPushButton* fullScreenButton = button(caddy->toolbar(), "FullScreenButton");
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QSignalSpy closeOptions(session->master.get(), &RdpMaster::wantsToCloseOptions);
        QSignalSpy closeSharing(session->master.get(), &RdpMaster::wantsToCloseSharing);

        // Only the windowed row has a known normal geometry, and only that row checks that leaving
        // full screen restores it.
        const QRect normal(40, 50, 640, 480);
        if (!startInFullScreen) {
            caddy->setGeometry(normal);
            caddy->show();
            QVERIFY(QTest::qWaitForWindowExposed(caddy));
            fullScreenButton->click();
        }
        QVERIFY(caddy->isInFullScreen());
        QVERIFY(fullScreenButton->isChecked());
        QVERIFY(caddy->windowFlags().testFlag(Qt::FramelessWindowHint));
        QTRY_COMPARE(caddy->geometry(), screen);

        // The window system does not call a frameless window full screen; the button keeps to our state.
        caddy->setWindowState(Qt::WindowMaximized);
        caddy->setWindowState(Qt::WindowNoState);
        QVERIFY(fullScreenButton->isChecked());

        // It can always be left from the toolbar.
        fullScreenButton->click();
        QVERIFY(!caddy->isInFullScreen());
        QVERIFY(!fullScreenButton->isChecked());
        QVERIFY(!caddy->windowFlags().testFlag(Qt::FramelessWindowHint));
        if (!startInFullScreen)
            QTRY_COMPARE(caddy->geometry(), normal);
        QVERIFY(caddy->isVisible());
        // Entering and leaving full screen each ask to close the options and sharing panels: once
        // when started in full screen, twice when entered from the toolbar.
        QCOMPARE(closeOptions.count(), startInFullScreen ? 1 : 2);
        QCOMPARE(closeSharing.count(), closeOptions.count());
    }

    // Closing the window and the disconnect button each emit wantsToQuit once, and the window
    // stays usable after the close for the second check.
    void closingQuits() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->show();
        QSignalSpy quit(session->master.get(), &RdpMaster::wantsToQuit);
        caddy->close();
        QCOMPARE(quit.count(), 1);
        button(caddy->toolbar(), "DisconnectButton")->click();
        QCOMPARE(quit.count(), 2);
    }

    void toolbarButtonsReachTheSession() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->show();
        QSignalSpy options(session->master.get(), &RdpMaster::wantsToShowOptions);
        QSignalSpy sharing(session->master.get(), &RdpMaster::wantsToShowSharing);
        button(caddy->toolbar(), "OptionsButton")->click();
        button(caddy->toolbar(), "SharingButton")->click();
        QCOMPARE(options.count(), 1);
        QCOMPARE(sharing.count(), 1);

        // The diagnostics button toggles the master's diagnostics window: one click shows it, the
        // next hides it.
        QWidget* diagnostics = session->master->diagnosticsWindow();
        QVERIFY(diagnostics);
        button(caddy->toolbar(), "DiagnosticsButton")->click();
        QVERIFY(diagnostics->isVisible());
        button(caddy->toolbar(), "DiagnosticsButton")->click();
        QVERIFY(!diagnostics->isVisible());
    }

    void tabStaysInTheDesktop() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        caddy->show();
        QVERIFY(QTest::qWaitForWindowExposed(caddy));
        caddy->activateWindow();
        caddy->desktop()->setFocus();
        QTest::keyClick(caddy->desktop(), Qt::Key_Tab);
        // Tab must not move focus to another widget; the desktop keeps it.
        QCOMPARE(QApplication::focusWidget(), caddy->desktop());
    }

    void sendCommandKeyIsMirrored() {
        RdpWidgetDesktopCaddy* caddy = session->caddy();
        const bool before = session->master->sendCommandKey();
        // The window exposes the master's SendCommandKey setting as a property and updates it
        // synchronously when the master changes.
        QCOMPARE(caddy->property("SendCommandKey").toBool(), before);
        session->master->setSendCommandKey(!before);
        QCOMPARE(caddy->property("SendCommandKey").toBool(), !before);
    }

private:
    // Pixel sizes of the geometry settings the server received, from the `from`th on.
    QList<QSize> sentPixelSizes(int from) const {
        // Each entry is read from offset 1, past its type byte, as two 16-bit fields for width and
        // height. Entries too short for both are skipped.
        QList<QSize> sizes;
        for (const QByteArray& entry : session->geometryEntries().mid(from)) {
            DisplaySim::FrameReader fields(entry, 1);
            quint16 width = 0, height = 0;
            if (fields.u16(width) && fields.u16(height))
                sizes.append(QSize(width, height));
        }
        return sizes;
    }

    // Owned by the test object; init replaces it, cleanup resets it, and zoomRoundTrips swaps it
    // mid-test.
    std::unique_ptr<TestSession> session;
};

// QTEST_MAIN creates the application and runs every private slot above. The moc include is needed
// because the Q_OBJECT class lives in this .cpp file.
QTEST_MAIN(TestRdpWidgetDesktopCaddy)
#include "tst_rdpwidgetdesktopcaddy.moc"
