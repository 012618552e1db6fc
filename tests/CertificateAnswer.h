#pragma once

// The user at the question about an untrusted server certificate ("Your connection is not private."):
// whenever it is the active modal box, they press the key (Return takes Ignore, Escape takes Abort).

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTest>
#include <QTimer>

class CertificateAnswer : public QObject {
public:
    explicit CertificateAnswer(Qt::Key key)
        : m_key(key) {
        // The question runs its own event loop; this timer fires inside it, as the user would act.
        connect(&m_poll, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->text() != QLatin1String("Your connection is not private."))
                return;
            ++asked;
            QTest::keyClick(box, m_key);
        });
        m_poll.start(20);
    }

    int asked = 0;

private:
    Qt::Key m_key;
    QTimer m_poll;
};
