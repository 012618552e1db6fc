/*
 * Shows a bar with one line per pending request, each with its text and a Cancel button. The bar
 * is visible only while a line exists. A line goes away when its promise succeeds, fails or is
 * destroyed. Cancel instead deletes the promise, runs the caller's ended callback and emits
 * cancelled with the promise's method name. endAll, also run from the destructor, ends every
 * remaining line the same way but emits no cancelled signal.
 */
#include "sessions/PageWaits.h"

#include "rpc/RpcPromise.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

PageWaits::PageWaits(QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("WaitBar"));
    setStyleSheet(QStringLiteral("#WaitBar { border-top: 1px solid rgb(186, 189, 182); }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 3, 6, 3);
    layout->setSpacing(2);
    hide();
}

PageWaits::~PageWaits() {
    endAll();
}

void PageWaits::add(RpcPromiseBase* promise, const QString& text, std::function<void()> ended) {
    // A null or already settled promise would never signal again, so it gets no line.
    if (!promise || promise->isSettled())
        return;
    auto* line = new QWidget(this);
    line->setObjectName(QStringLiteral("WaitLine"));
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(text, line);
    label->setObjectName(QStringLiteral("WaitText"));
    label->setTextFormat(Qt::PlainText);
    // A long command does not widen the page; the line shows what fits.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setToolTip(text);
    row->addWidget(label, 1);
    auto* cancel = new QPushButton(tr("Cancel"), line);
    cancel->setObjectName(QStringLiteral("CancelWaitButton"));
    cancel->setAutoDefault(false);
    row->addWidget(cancel);
    static_cast<QVBoxLayout*>(layout())->addWidget(line);
    // key keeps the bare address for lookups, which stay valid after the promise is destroyed
    // because the pointer is only compared, never dereferenced.
    m_waits.append(Wait{promise, promise, line, std::move(ended)});
    show();

    // Settled or gone: the line goes, nothing else happens here.
    const auto settled = [this, promise] {
        const int index = indexOf(promise);
        if (index >= 0)
            forget(index);
    };
    connect(promise, &RpcPromiseBase::succeeded, this, settled);
    connect(promise, &RpcPromiseBase::failed, this, settled);
    connect(promise, &QObject::destroyed, this, settled);
    // indexOf returns the first match, so if the same promise was added twice, Cancel ends the
    // first line.
    connect(cancel, &QPushButton::clicked, this, [this, promise] {
        const int index = indexOf(promise);
        if (index >= 0)
            end(index, true);
    });
}

void PageWaits::endAll() {
    // Works from the back, so the remaining indices stay valid while entries are removed.
    while (!m_waits.isEmpty())
        end(m_waits.size() - 1, false);
}

QStringList PageWaits::texts() const {
    QStringList result;
    // Texts come in the order the lines were added.
    for (const Wait& wait : m_waits)
        if (auto* label = wait.line->findChild<QLabel*>(QStringLiteral("WaitText")))
            result << label->text();
    return result;
}

int PageWaits::indexOf(const QObject* key) const {
    for (int i = 0; i < m_waits.size(); ++i)
        if (m_waits.at(i).key == key)
            return i;
    return -1;
}

void PageWaits::forget(int index) {
    // Taken out at once, so a lookup made during the line's deferred deletion no longer finds it.
    const Wait wait = m_waits.takeAt(index);
    // From the event loop: the line's own Cancel button may be the one that is signalling.
    wait.line->hide();
    wait.line->deleteLater();
    if (m_waits.isEmpty())
        hide();
}

void PageWaits::end(int index, bool byUser) {
    // Copied before forget removes the entry from m_waits.
    const Wait wait = m_waits.at(index);
    // Forgotten before the delete, so the promise's destroyed signal finds no entry and does not
    // remove the line a second time.
    forget(index);
    // The method is read before the promise is deleted.
    const QString method = wait.promise ? wait.promise->method : QString();
    // Nothing of the request acts any more: its handlers go with it.
    delete wait.promise.data();
    if (wait.ended)
        wait.ended();
    if (byUser)
        emit cancelled(method);
}
