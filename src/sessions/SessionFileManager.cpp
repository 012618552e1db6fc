/*
 * Opens the server's file manager web page, in a view the RPC instance supplies, inside a
 * resizable dialog that deletes itself when closed. Back and forward buttons drive the view's
 * history, and their enabled state is kept in step with it by URL and load signals plus a polling
 * timer. Downloads the page requests go through a save-file prompt, and their progress and outcome
 * appear as rich text in a status label at the foot of the dialog.
 */
#include "sessions/SessionFileManager.h"

#include "rpc/RpcInstance.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineDownloadItem>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

// Uses the session list's translation context, so these texts come from the same catalog.
QString tr(const char* text) {
    return QCoreApplication::translate("SessionListWidget", text);
}

QPushButton* historyButton(QWidget* parent, const char* name, const char* icon) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setFlat(true);
    button->setProperty("myFlat", true);
    button->setIcon(QIcon(QLatin1String(icon)));
    button->setFixedWidth(32);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// Asks where to save one download; an empty answer cancels it.
void saveDownload(QWebEngineDownloadItem* download, QWidget* page, QLabel* status) {
    // Proposes the download's own directory and file name; the user's choice replaces both before
    // the download is accepted.
    const QString proposed =
        QStringLiteral("%1/%2").arg(download->downloadDirectory(), download->downloadFileName());
    const QString path = QFileDialog::getSaveFileName(page, tr("Save File"), proposed);
    if (path.isEmpty()) {
        download->cancel();
        return;
    }
    const QFileInfo target(path);
    download->setDownloadDirectory(target.absolutePath());
    download->setDownloadFileName(target.fileName());
    const QPointer<QLabel> label(status);
    // The label shows rich text; the path in it is the user's, shown as typed.
    const QString shown = QDir::toNativeSeparators(target.absoluteFilePath()).toHtmlEscaped();
    // Both handlers use the status label as their context object, so Qt drops them when the label
    // is destroyed, and label never dangles when they run.
    QObject::connect(download, &QWebEngineDownloadItem::downloadProgress, status,
                     [label, shown](qint64 received, qint64 total) {
                         label->setText(
                             QStringLiteral("Downloading %1 %2 / %3").arg(shown).arg(received).arg(total));
                     });
    QObject::connect(download, &QWebEngineDownloadItem::finished, status, [label, download, target, shown] {
        if (download->state() == QWebEngineDownloadItem::DownloadCompleted) {
            // The file URL is fully encoded and then HTML-escaped, because it sits inside a quoted
            // href attribute.
            const QString link = QUrl::fromLocalFile(target.absoluteFilePath()).toString(QUrl::FullyEncoded);
            label->setText(
                QStringLiteral("<a href='%1'>%2</a> finished downloading").arg(link.toHtmlEscaped(), shown));
        } else {
            // An interrupted or cancelled download is not reported as finished.
            label->setText(QStringLiteral("%1 was not downloaded: %2")
                               .arg(shown, download->interruptReasonString().toHtmlEscaped()));
        }
    });
    // Accepted only after the target and handlers are set, so no progress signal is missed and the
    // file goes where the user chose.
    download->accept();
}

// How often the history buttons look at the history.
constexpr int HistoryLookMs = 250;

} // namespace

QDialog* openFileManager(const QSharedPointer<RpcInstance>& rpc, const ServiceInfo& service, QWidget* page) {
    // Returns null without an RPC instance, or when the instance yields no view; callers must
    // handle that.
    if (!rpc)
        return nullptr;
    QWebEngineView* view = rpc->openWebView(QStringLiteral("/user/file-manager"), service);
    if (!view)
        return nullptr;
    // Parented to the page and deleted on close, which takes the view, buttons, label and timer
    // with it.
    auto* dialog = new QDialog(page);
    dialog->setObjectName(QStringLiteral("FileManagerDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    dialog->resize(1024, 768);
    auto* layout = new QVBoxLayout(dialog);
    auto* buttons = new QHBoxLayout();
    QPushButton* back = historyButton(dialog, "BackButton", ":/images/resources/arrow-circle-left-dark.svg");
    QPushButton* forward =
        historyButton(dialog, "ForwardButton", ":/images/resources/arrow-circle-right-dark.svg");
    buttons->addWidget(back);
    buttons->addWidget(forward);
    buttons->addStretch();
    layout->addLayout(buttons);
    // Reparenting hands the view's lifetime to the dialog.
    view->setParent(dialog);
    view->resize(1024, 768);
    layout->addWidget(view);
    auto* status = new QLabel(dialog);
    status->setObjectName(QStringLiteral("StatusLabel"));
    status->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    status->setTextFormat(Qt::RichText);
    status->setTextInteractionFlags(Qt::TextBrowserInteraction);
    status->setOpenExternalLinks(true);
    layout->addWidget(status);

    // Raw pointers are fine here: every connection that runs refresh uses the dialog as its
    // context, and the dialog owns all three widgets.
    const auto refresh = [view, back, forward] {
        back->setEnabled(view->history()->canGoBack());
        forward->setEnabled(view->history()->canGoForward());
    };
    // Sets the buttons once before any signal arrives, for a view whose history may already have
    // entries.
    refresh();
    QObject::connect(back, &QPushButton::clicked, view, &QWebEngineView::back);
    QObject::connect(forward, &QPushButton::clicked, view, &QWebEngineView::forward);
    QObject::connect(view, &QWebEngineView::urlChanged, dialog, refresh);
    QObject::connect(view, &QWebEngineView::loadFinished, dialog, refresh);
    // The history takes a new entry in its own time, on a busy machine after the load's last signal, and
    // tells no one: a light look at it now and then keeps the buttons true.
    auto* historyWatch = new QTimer(dialog);
    historyWatch->setInterval(HistoryLookMs);
    QObject::connect(historyWatch, &QTimer::timeout, dialog, refresh);
    historyWatch->start();
    // Downloads are caught on the view's profile for as long as the dialog lives; the save prompt
    // is parented to the page, not the dialog.
    QObject::connect(
        view->page()->profile(), &QWebEngineProfile::downloadRequested, dialog,
        [page, status](QWebEngineDownloadItem* download) { saveDownload(download, page, status); });
    view->show();
    dialog->show();
    return dialog;
}
