/*
 * Describes the session actions once, in menuEntries, and derives both the translated texts and
 * the menu order from that table, so the page's menu and the main window's Session menu are built
 * alike by buildSessionMenu. sessionPermissionMask turns the server's permission map into an
 * allowed mask. enabledSessionActions narrows that mask by the session's state and, when given a
 * menu, enables its actions to match; this relies on each action carrying its code as data.
 * backgroundRunText formats the reply to a command run in the background.
 */
#include "sessions/SessionActions.h"

#include "sessions/Session.h"
#include "sessions/ViewerRegistry.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include <cmath>

namespace {

// The translation context for every text here. It must match the context named in each
// QT_TRANSLATE_NOOP below, or translate finds nothing and returns the source text.
const char context[] = "SessionListWidget";

struct Entry {
    int code;
    const char* text;
};

// One row per menu item in display order. A row with code 0 and no text stands for a separator:
// the text map skips it, but the order keeps it.
const Entry menuEntries[] = {
    {SessionAction::Info, QT_TRANSLATE_NOOP("SessionListWidget", "&Info")},
    {SessionAction::Sharing, QT_TRANSLATE_NOOP("SessionListWidget", "&Sharing")},
    {SessionAction::Parameters, QT_TRANSLATE_NOOP("SessionListWidget", "&Parameters")},
    {SessionAction::Disconnect, QT_TRANSLATE_NOOP("SessionListWidget", "&Disconnect")},
    {SessionAction::Purge, QT_TRANSLATE_NOOP("SessionListWidget", "P&urge")},
    {SessionAction::ViewLogs, QT_TRANSLATE_NOOP("SessionListWidget", "View &Logs")},
    {SessionAction::ExecuteCommand, QT_TRANSLATE_NOOP("SessionListWidget", "E&xecute Command")},
    {0, nullptr},
    {SessionAction::FullscreenOnConnect, QT_TRANSLATE_NOOP("SessionListWidget", "&Fullscreen on Connect")},
    {SessionAction::Settings, QT_TRANSLATE_NOOP("SessionListWidget", "Settin&gs")},
    {SessionAction::RestoreWindows, QT_TRANSLATE_NOOP("SessionListWidget", "Restore &Windows")},
    {SessionAction::Diagnostics, QT_TRANSLATE_NOOP("SessionListWidget", "D&iagnostics")},
    {0, nullptr},
    {SessionAction::Terminate, QT_TRANSLATE_NOOP("SessionListWidget", "&Terminate")},
};

// Info, Parameters, Purge, View Logs, Execute Command, Terminate and Fullscreen on Connect.
constexpr int sessionActionBits = 3308;
// Settings, Restore Windows and Diagnostics: only with a viewer of the session open here.
constexpr int viewerActionBits = 4864;
// Always allowed by the permission mask: Info, Settings, Restore Windows, Diagnostics.
constexpr int unconditionalBits = 4868;

bool isRootless(const Session& session) {
    return session.windowMode() == QLatin1String("rootless");
}

} // namespace

const QMap<int, QString>& sessionMenuActions() {
    // Built on the first call and kept for the process, so the texts stay in whatever language was
    // active at that moment.
    static const QMap<int, QString> texts = [] {
        QMap<int, QString> map;
        for (const Entry& entry : menuEntries)
            if (entry.code != 0)
                map.insert(entry.code, QCoreApplication::translate(context, entry.text));
        return map;
    }();
    return texts;
}

const QList<int>& sessionMenuOrder() {
    static const QList<int> order = [] {
        QList<int> list;
        for (const Entry& entry : menuEntries)
            list.append(entry.code);
        return list;
    }();
    return order;
}

QMenu* buildSessionMenu(QWidget* parent, const QObject* receiver, const char* slot) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("SessionMenu"));
    menu->setTitle(QCoreApplication::translate(context, "Session"));
    const QMap<int, QString>& texts = sessionMenuActions();
    for (const int code : sessionMenuOrder()) {
        if (code == 0) {
            menu->addSeparator();
            continue;
        }
        const QString text = texts.value(code);
        if (text.isEmpty())
            continue;
        QAction* action = menu->addAction(text);
        // Only Fullscreen on Connect is a toggle; enabledSessionActions sets its check state from
        // the session's windowMode parameter.
        action->setCheckable(code == SessionAction::FullscreenOnConnect);
        action->setData(code);
        // Every action triggers the same slot, so the code stored as the action's data is what
        // tells the actions apart.
        QObject::connect(action, SIGNAL(triggered()), receiver, slot);
    }
    return menu;
}

int sessionPermissionMask(const QVariantMap& permissions) {
    // No permissions means no restriction: 0x7fff sets every bit up to 0x4000, which covers all
    // codes, bit 1 included.
    if (permissions.isEmpty())
        return 0x7fff;
    static const struct {
        const char* key;
        int bits;
    } grants[] = {
        {"share", SessionAction::Sharing},
        {"disconnect", SessionAction::Disconnect},
        {"exec", SessionAction::ExecuteCommand},
        {"params", SessionAction::Parameters | SessionAction::FullscreenOnConnect},
        {"purge", SessionAction::Purge},
        {"log", SessionAction::ViewLogs},
        {"terminate", SessionAction::Terminate},
    };
    // Info, Settings, Restore Windows and Diagnostics start out allowed, and each granted key adds
    // its bits. Example: {"log": true} gives 4868 | 64 = 4932.
    int mask = unconditionalBits;
    for (const auto& grant : grants)
        if (permissions.value(QLatin1String(grant.key)).toBool())
            mask |= grant.bits;
    return mask;
}

int enabledSessionActions(const QString& server, const Session& session, QMenu* menu, int allowed, bool own) {
    // A row without an id, such as no selected session, allows only starting a new session.
    if (session.id().isEmpty())
        return SessionAction::NewSession;
    // Example: with allowed 4932 and a session that has no clients, (4932 & 3308) | 1 = 4 | 64 | 1
    // = 69, so only Info and View Logs are enabled.
    int r = (allowed & sessionActionBits) | SessionAction::NewSession;
    const bool rootless = isRootless(session);
    // Viewer-bound actions need both connected clients and a viewer that findViewer locates for
    // this server and session id.
    if (session.clientCount() > 0 && findViewer(server, session.id()))
        r |= allowed & viewerActionBits;
    if (session.clientCount() > 0)
        r |= allowed & SessionAction::Disconnect;
    // Sharing needs the permission, a desktop session and a session that reports sharing, in the page's
    // menu and in the main window alike.
    if (!rootless && session.isSharing())
        r |= allowed & SessionAction::Sharing;
    // A rootless session has no full screen to switch to.
    if (rootless)
        r &= ~SessionAction::FullscreenOnConnect;
    Q_UNUSED(own)

    if (menu) {
        for (QAction* action : menu->actions()) {
            const int code = action->data().toInt();
            // Separators carry no data, which reads as 0, so they are left as they are.
            if (code == 0)
                continue;
            // Any nonzero overlap between the result and the action's code enables the action.
            action->setEnabled(r & code);
            if (code == SessionAction::FullscreenOnConnect)
                action->setChecked(!rootless && session.param(QStringLiteral("windowMode")).toString() ==
                                                    QLatin1String("fullscreen"));
        }
    }
    return r;
}

QString backgroundRunText(const QVariantMap& result) {
    const double pid = result.value(QStringLiteral("pid"), 0).toDouble();
    // A missing pid reads as 0. 9007199254740992 is 2^53, beyond which a double no longer holds
    // every integer. Below it, a whole pid such as 4321.0 prints as "4321". A larger finite value
    // prints in fixed notation with no decimals, and infinity or NaN prints as "0".
    QString number;
    // PIDs are whole numbers; printed in full, never in exponent notation.
    if (std::isfinite(pid) && std::fabs(pid) < 9007199254740992.0 && pid == std::trunc(pid))
        number = QString::number(qint64(pid));
    else if (std::isfinite(pid))
        number = QString::number(pid, 'f', 0);
    else
        number = QStringLiteral("0");
    return QStringLiteral("Program Started<br />PID %1").arg(number);
}
