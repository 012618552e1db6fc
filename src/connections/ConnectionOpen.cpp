// Opening a connection: its server interface, the session list page and the sign-in dialog, wired so
// that a sign-in starts the page and a failure ends up on the page.

#include "connections/HttpsConnection.h"
#include "connections/SshConnection.h"
#include "rpc/RpcInstanceSsh.h"
#include "rpc/RpcInstanceWeb.h"
#include "sessions/ConnectionContext.h"
#include "sessions/SessionListWidget.h"
#include "signin/SshDestination.h"
#include "signin/SshInitDialog.h"
#include "signin/WebInitDialog.h"

#include <QPointer>
#include <QUrl>

namespace {

// Joins the interface's log lines with newlines into the single text that the page's failure
// report carries.
QString logOf(const RpcInstance& instance) {
    return instance.log().join(QLatin1Char('\n'));
}

// The interface's end, once: closes the sign-in dialog and reports on the page with the log.
void reportEndOnPage(const QSharedPointer<RpcInstance>& rpc, SessionListWidget* page, QDialog* dialog) {
    // A weak reference, so the handler that the interface's own connection stores does not keep
    // that interface alive.
    const QWeakPointer<RpcInstance> weak = rpc;
    // Either widget may be deleted before the interface ends; the guarded pointers turn null then,
    // and the handler skips them.
    const QPointer<SessionListWidget> guardedPage(page);
    const QPointer<QDialog> guardedDialog(dialog);
    // The handle lives in shared storage so the handler can disconnect itself; it is filled in by
    // the assignment below, before any emission can reach the handler.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(rpc.data(), &RpcInstance::finished, rpc.data(),
                             [weak, guardedPage, guardedDialog, once](const QString& reason, const QString& details) {
                                 // The dialog closes even when the page is already gone.
                                 if (guardedDialog)
                                     guardedDialog->close();
                                 // Later finished emissions reach nothing, so the page is told of
                                 // the end at most once.
                                 QObject::disconnect(*once);
                                 const auto instance = weak.toStrongRef();
                                 // A report needs both the page and the interface, because the log
                                 // is read from the interface.
                                 if (guardedPage && instance)
                                     emit guardedPage->failed(reason, details, logOf(*instance));
                             });
}

} // namespace

QWidget* HttpsConnection::open(QWidget* parent) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host());
    url.setUserName(user());
    // A port of 0 means the default, 3300.
    url.setPort(port() == 0 ? 3300 : port());
    // The path always starts with a slash unless it is empty: "api" becomes "/api", "/api" and ""
    // stay as they are.
    url.setPath(uri().isEmpty() || uri().startsWith(QLatin1Char('/')) ? uri() : QLatin1Char('/') + uri());
    QSharedPointer<RpcInstanceWeb> rpc(
        new RpcInstanceWeb(QUrl(url.toString()), ignoreSslErrors(), disableDirectMode(), nullptr));
    // A trust decision held from an earlier opening is handed to the new interface.
    if (m_earlierTrust)
        rpc->acceptAgain(*m_earlierTrust);
    auto context = QSharedPointer<ConnectionContext>::create();
    context->hostInfo.insert(QStringLiteral("hostname"), url.host(QUrl::FullyDecoded));
    context->userInfo.insert(QStringLiteral("displayName"), user());
    context->userInfo.insert(QStringLiteral("login"), user());

    auto* page = new SessionListWidget(rpc, context, toJson(), nullptr);
    // The page has no parent and is deleted when it is closed.
    page->setAttribute(Qt::WA_DeleteOnClose);
    rpc->setQuestionOwner(page);
    attachCertificateTrust(page, rpc->certificateTrust());
    // Titled by the connection's own name (the host when it has none), as its list row is.
    page->setWindowTitle(QCoreApplication::translate("HttpsConnection", "%1 (%2)")
                             .arg(m_connectionName.isEmpty() ? host() : m_connectionName, url.toString()));

    // Guarded because the dialog deletes itself; each handler below checks it before use.
    QPointer<WebInitDialog> dialog = new WebInitDialog(rpc, context->userInfo, authMethod(), parent);
    dialog->setModal(true);
    QPointer<SessionListWidget> guardedPage(page);
    QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    // Cancelling the sign-in closes the page, which deletes it.
    QObject::connect(dialog, &QDialog::rejected, page, &QWidget::close);
    QWeakPointer<RpcInstanceWeb> weak = rpc;
    // Only the first token is stored and starts the page; the handler disconnects itself after
    // that.
    auto tokenOnce = std::make_shared<QMetaObject::Connection>();
    *tokenOnce = QObject::connect(dialog, &WebInitDialog::tokenAdded, page, [weak, page, dialog, tokenOnce](const QString& token) {
        if (const auto instance = weak.toStrongRef())
            instance->setAuthToken(token);
        QObject::disconnect(*tokenOnce);
        page->beginInteraction();
        // A signed-in dialog has done its work: deleting it releases its web view and the interface.
        if (dialog)
            dialog->deleteLater();
    });
    QObject::connect(dialog, &WebInitDialog::succeeded, page, [page, dialog] {
        page->beginInteraction();
        if (dialog)
            dialog->deleteLater();
    });
    reportEndOnPage(rpc, page, dialog);
    // Like the token handler, the failure handler runs once and then disconnects itself.
    auto failedOnce = std::make_shared<QMetaObject::Connection>();
    *failedOnce = QObject::connect(dialog, &WebInitDialog::failed, page,
                                   [weak, guardedPage, dialog, failedOnce](const QString& name, const QString& message) {
        if (dialog)
            dialog->close();
        QObject::disconnect(*failedOnce);
        const auto instance = weak.toStrongRef();
        // When the interface is already gone, the report has an empty log.
        if (guardedPage)
            emit guardedPage->failed(name, message, instance ? logOf(*instance) : QString());
    });
    dialog->show();
    return page;
}

// The parent widget is not used: the sign-in dialog hangs on the page instead.
QWidget* SshConnection::open(QWidget*) {
    const SshLaunchSettings& launch = settings();
    QSharedPointer<RpcInstanceSsh> rpc(new RpcInstanceSsh(launch));
    // Who logs in where, as ssh reads the host (user@host, ssh://user@host:port).
    const SshDestination login = sshLoginOf(launch);
    auto context = QSharedPointer<ConnectionContext>::create();
    context->hostInfo.insert(QStringLiteral("hostname"), login.host);
    context->userInfo.insert(QStringLiteral("displayName"), login.user);
    context->userInfo.insert(QStringLiteral("login"), login.user);

    auto* page = new SessionListWidget(rpc, context, toJson(), nullptr);
    page->setAttribute(Qt::WA_DeleteOnClose);
    const QString port =
        login.port <= 0 || login.port == 22 ? QString() : QStringLiteral(":%1").arg(login.port);
    page->setWindowTitle(
        QStringLiteral("%1 (ssh://%2@%3%4)")
            .arg(m_connectionName.isEmpty() ? launch.host : m_connectionName, login.user, login.host, port));

    // As a child of the page, the dialog is also deleted when the page goes.
    QPointer<SshInitDialog> dialog = new SshInitDialog(rpc, page);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    QObject::connect(dialog, &QDialog::rejected, page, &QWidget::close);
    // The dialog is hidden rather than closed: closing a visible dialog rejects it, and its
    // rejected signal closes the page.
    QObject::connect(rpc.data(), &RpcInstance::ready, page, [page, dialog] {
        page->beginInteraction();
        if (dialog)
            dialog->hide();
    });
    reportEndOnPage(rpc, page, dialog);
    // Shown only if the dialog still exists at this point.
    if (dialog)
        dialog->show();
    return page;
}
