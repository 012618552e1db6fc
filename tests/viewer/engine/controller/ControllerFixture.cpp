/*
 * Implements the controller-test helpers: a settings store confined to a temporary folder,
 * simulator options, a session controller aimed at the simulator, and waits on what the simulator
 * records. settingsSentBy runs an action, then sends a marker desktop size through the same queue.
 * It polls the recorded client settings until the marker is the last relevant message, so
 * everything before the marker came from the action. Window-size messages other than the marker
 * are filtered out at each step.
 */
#include "ControllerFixture.h"

#include <QDeadlineTimer>
#include <QtTest>

namespace ControllerTest {

PrivateSettings::PrivateSettings() {
    // These calls change process-wide QSettings defaults, so every default-constructed QSettings
    // from here on uses INI files in the temporary folder.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
}

QStringList PrivateSettings::allKeys() const {
    QSettings settings;
    return settings.allKeys();
}

DisplaySim::ServerOptions simOptions() {
    DisplaySim::ServerOptions options;
    options.autoOpenChannels = true;
    options.capabilities << DisplaySim::Entry::password();
    return options;
}

std::unique_ptr<RdpMaster> startMaster(const DisplaySim::Server& sim, const QString& geometry,
                                       const QString& realHost, const QString& windowTitle) {
    return startMaster(sim.url(), geometry, realHost, windowTitle);
}

std::unique_ptr<RdpMaster> startMaster(const QUrl& url, const QString& geometry, const QString& realHost,
                                       const QString& windowTitle) {
    return std::make_unique<RdpMaster>(QList<QNetworkRequest>{QNetworkRequest(url)},
                                       QNetworkProxy(QNetworkProxy::NoProxy), QStringLiteral("tester"),
                                       QStringLiteral("secret"), geometry, windowTitle, false,
                                       QStringLiteral("session-1"), realHost);
}

bool awaitSessionReady(DisplaySim::Server& sim, int channels) {
    if (!sim.awaitMainSequence(10000)) {
        return false;
    }
    QDeadlineTimer deadline(10000);
    // qWait runs the event loop between 5 ms checks, so the simulator can receive data.
    while (sim.record().channelRequests.size() < channels && !deadline.hasExpired()) {
        QTest::qWait(5);
    }
    // Only exactly `channels` requests pass; more requests than expected fail as well.
    return sim.record().channelRequests.size() == channels;
}

namespace {

// The session window sends its own desktop size whenever it is shown or resized; those messages are
// not what the tests look at.
QList<QList<QByteArray>> relevantSettings(const QList<QList<QByteArray>>& messages,
                                          const QList<QByteArray>& marker) {
    QList<QList<QByteArray>> relevant;
    for (const QList<QByteArray>& message : messages) {
        // A window size is a single non-empty part whose first byte is the Geometry tag, and is
        // not the marker itself.
        const bool windowSize = message != marker && message.size() == 1 && !message.first().isEmpty() &&
                                quint8(message.first().at(0)) == DisplaySim::SettingTag::Geometry;
        if (!windowSize) {
            relevant.append(message);
        }
    }
    return relevant;
}

} // namespace

QList<QList<QByteArray>> settingsSentBy(DisplaySim::Server& sim, RdpMaster& master,
                                        const std::function<void()>& action) {
    // Earlier recorded messages are skipped by slicing from this index.
    const int before = sim.record().clientSettings.size();
    action();
    const QSize marker(4321, 1234);
    master.resizeDesktop(marker);
    const QList<QByteArray> markerMessage{DisplaySim::Entry::geometry(4321, 1234)};
    QDeadlineTimer deadline(10000);
    const auto arrived = [&] {
        const auto relevant = relevantSettings(sim.record().clientSettings.mid(before), markerMessage);
        return !relevant.isEmpty() && relevant.constLast() == markerMessage;
    };
    while (!deadline.hasExpired() && !arrived()) {
        QTest::qWait(5);
    }
    const QList<QList<QByteArray>> all =
        relevantSettings(sim.record().clientSettings.mid(before), markerMessage);
    if (all.isEmpty() || all.constLast() != markerMessage) {
        // On timeout a single sentinel message is returned, so a comparison with an expected list,
        // even an empty one, fails.
        return {{QByteArray("marker never arrived")}};
    }
    // Strips the trailing marker.
    return all.mid(0, all.size() - 1);
}

} // namespace ControllerTest
