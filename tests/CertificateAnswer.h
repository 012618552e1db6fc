#pragma once

// The user at the question about an untrusted server certificate ("Your connection is not private."):
// whenever it is the active modal box, they give their answer. Return and Escape both take Abort;
// accepting the certificate takes a click on Ignore.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTest>
#include <QTimer>

class CertificateAnswer : public QObject {
public:
    enum Answer { ClickIgnore, PressReturn, PressEscape };

    explicit CertificateAnswer(Answer answer)
        : m_answer(answer) {
        // The question runs its own event loop; this timer fires inside it, as the user would act.
        connect(&m_poll, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || box->text() != QLatin1String("Your connection is not private."))
                return;
            ++asked;
            switch (m_answer) {
            case ClickIgnore:
                if (QAbstractButton* ignore = box->button(QMessageBox::Ignore))
                    QTest::mouseClick(ignore, Qt::LeftButton);
                break;
            case PressReturn:
                QTest::keyClick(box, Qt::Key_Return);
                break;
            case PressEscape:
                QTest::keyClick(box, Qt::Key_Escape);
                break;
            }
        });
        m_poll.start(20);
    }

    int asked = 0;

private:
    Answer m_answer;
    QTimer m_poll;
};
