// Velnor3: the connection manager with the built-in viewer, or one bookmark's session brought up
// from the command line.

#include "app/CloseHelper.h"
#include "app/LaunchModes.h"
#include "platform/viewer/DesktopOpener.h"
#include "rpc/ServerWebView.h"

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QSettings>

#include <cstring>

#include <unistd.h>

static void initAppResources() {
    Q_INIT_RESOURCE(AppResources);
}

// The web engine refuses its sandbox to root and ends the whole program at the first web page it
// shows. Run as root, the pages run without the sandbox, unless the user chose already.
static void webEngineSandboxForRoot(int argc, char* argv[]) {
    if (geteuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return;
    if (qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(QLatin1Char(' ')).contains(QLatin1String("--no-sandbox")))
        return;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-sandbox") == 0)
            return;
    }
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

int main(int argc, char* argv[]) {
    webEngineSandboxForRoot(argc, argv);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Floor);
    QCoreApplication::setAttribute(Qt::AA_UseSoftwareOpenGL);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    QApplication application(argc, argv);
    initAppResources();
    QCoreApplication::setApplicationName(QStringLiteral("Velnor"));
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.32"));
    QCoreApplication::setOrganizationName(QStringLiteral("Halvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("halvane.example"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/velnor.png")));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    CloseHelper::instance();
    installServerWebView();
    DesktopOpener::install();

    const QStringList arguments = QCoreApplication::arguments();
    switch (launchModeOf(arguments)) {
    case LaunchMode::Ssh:
        return runSshLaunch(application, arguments);
    case LaunchMode::Web:
        return runWebLaunch(application, arguments);
    case LaunchMode::Manager:
        break;
    }
    return runConnectionManager(application);
}
