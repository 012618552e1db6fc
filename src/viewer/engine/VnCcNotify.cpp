/*
 * Turns a "vn-notify" payload into a Notification and passes it to the session, which shows one
 * box at a time. parse reads a JSON object for the message, title, icon and buttons. When the
 * message is missing it falls back to the raw payload text, and when the title is missing it uses
 * DefaultTitle. It then cuts over-long text. show and currentBox reach the session through the
 * channel; with no channel or no session, show drops the notification and currentBox returns null.
 */
#include "viewer/engine/VnCcNotify.h"

#include "viewer/engine/VnCcSession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

const QString VnCcNotify::BusyStatus =
    QStringLiteral("{ \"error\":{\"name\":\"busy\", \"message\":\"Too many notifications waiting\"}}");
const QString VnCcNotify::DefaultTitle = QStringLiteral("Velnor Notice");
const QString VnCcNotify::CutMark = QStringLiteral(" [\u2026]");

namespace {

// Cuts `text` to MaxTextLength characters, not inside a surrogate pair, and marks it; true when cut.
bool cutText(QString& text) {
    // Text of exactly MaxTextLength characters is kept whole; only longer text is cut.
    if (text.size() <= VnCcNotify::MaxTextLength) {
        return false;
    }
    text.truncate(VnCcNotify::MaxTextLength);
    // Dropping a high surrogate whose low half was cut off keeps the UTF-16 valid. Example: with
    // 65537 characters and a high surrogate at index 65535, truncate leaves 65536, chop leaves
    // 65535, and then the mark is added.
    if (text.at(text.size() - 1).isHighSurrogate()) {
        text.chop(1);
    }
    text += VnCcNotify::CutMark;
    return true;
}

} // namespace

VnCcNotify::VnCcNotify(VnClientCommChannel* channel)
    : VnClientCommType(channel) {}

QMessageBox* VnCcNotify::currentBox() const {
    VnClientCommChannel* target = channel();
    VnCcSession* session = target ? target->session() : nullptr;
    return session ? session->currentBox() : nullptr;
}

void VnCcNotify::show(const Notification& notification) {
    VnClientCommChannel* target = channel();
    if (VnCcSession* session = target ? target->session() : nullptr) {
        session->notify(target, notification);
    }
}

VnCcNotify::Notification VnCcNotify::parse(quint16 id, const QByteArray& data) {
    Notification n;
    n.id = id;
    QString icon;
    // Invalid JSON or a non-object document leaves message, title and icon empty, so the fallbacks
    // below supply all three.
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (document.isObject()) {
        const QJsonObject object = document.object();
        n.message = object.value(QStringLiteral("message")).toString();
        n.title = object.value(QStringLiteral("title")).toString();
        icon = object.value(QStringLiteral("icon")).toString();
        const QJsonValue buttons = object.value(QStringLiteral("buttons"));
        // Buttons may be one string or an array; non-string entries in the array are skipped, and
        // any other type leaves the list empty.
        if (buttons.isString()) {
            n.buttons << buttons.toString();
        } else if (buttons.isArray()) {
            for (const QJsonValue& button : buttons.toArray()) {
                if (button.isString()) {
                    n.buttons << button.toString();
                }
            }
        }
    }
    // Any other or missing icon name falls back to Information.
    if (icon == QLatin1String("question")) {
        n.icon = QMessageBox::Question;
    } else if (icon == QLatin1String("none")) {
        n.icon = QMessageBox::NoIcon;
    } else if (icon == QLatin1String("warning")) {
        n.icon = QMessageBox::Warning;
    } else if (icon == QLatin1String("critical")) {
        n.icon = QMessageBox::Critical;
    } else {
        n.icon = QMessageBox::Information;
    }
    // A plain-text payload shows as is. An object without a usable message shows its whole JSON
    // text.
    if (n.message.isEmpty()) {
        n.message = QString::fromUtf8(data);
    }
    if (n.title.isEmpty()) {
        n.title = DefaultTitle;
    }
    // Each text is cut on its own, so both stay bounded, and cut is set if either was shortened.
    const bool titleCut = cutText(n.title);
    const bool messageCut = cutText(n.message);
    n.cut = titleCut || messageCut;
    return n;
}

