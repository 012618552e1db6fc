#include "viewer/engine/surfaces/VnDetachedThreads.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QMutexLocker>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

QMutex countMutex;
int runningThreads = 0;        // guarded by countMutex
bool postRoutineAdded = false; // guarded by countMutex

void settleAtApplicationEnd() {
    // Reached from the application object's destructor, also when main() did not settle itself.
    VnDetachedThreads::settle();
}

} // namespace

VnDetachableThread::VnDetachableThread(QObject* parent)
    : QThread(parent) {
    // Its object is deleted by the main thread's event loop, which outlives every other.
    QCoreApplication* app = QCoreApplication::instance();
    if (!parent && app && thread() != app->thread()) {
        moveToThread(app->thread());
    }
}

void VnDetachableThread::release(std::function<void()> cleanup) {
    VnDetachedThreads::count(this);
    {
        QMutexLocker lock(&m_mutex);
        m_cleanup = std::move(cleanup);
    }
    // Nothing was or will be run there: what lives on it goes here. (Only release() ends its loop.)
    if (!isRunning() && !isFinished()) {
        std::function<void()> now;
        {
            QMutexLocker lock(&m_mutex);
            now = std::exchange(m_cleanup, nullptr);
        }
        if (now) {
            now();
        }
        deleteLater();
        return;
    }
    // The object goes once the thread has returned; by then what lived on it is gone too.
    connect(this, &QThread::finished, this, &QObject::deleteLater, Qt::DirectConnection);
    quit();
}

void VnDetachableThread::run() {
    exec();
    std::function<void()> cleanup;
    {
        QMutexLocker lock(&m_mutex);
        cleanup = std::exchange(m_cleanup, nullptr);
    }
    if (cleanup) {
        cleanup();
    }
}

void VnDetachedThreads::count(QThread* thread) {
    bool addPostRoutine = false;
    {
        QMutexLocker lock(&countMutex);
        ++runningThreads;
        addPostRoutine = !postRoutineAdded;
        postRoutineAdded = true;
    }
    if (addPostRoutine && QCoreApplication::instance()) {
        qAddPostRoutine(settleAtApplicationEnd);
    }
    QObject::connect(thread, &QObject::destroyed, [] {
        QMutexLocker lock(&countMutex);
        --runningThreads;
    });
}

int VnDetachedThreads::running() {
    QMutexLocker lock(&countMutex);
    return runningThreads;
}

bool VnDetachedThreads::settle(int boundMs) {
    const QDeadlineTimer deadline(boundMs);
    for (;;) {
        // The objects of the threads that finished, and what went with them.
        if (QCoreApplication::instance()) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        if (running() == 0) {
            return true;
        }
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(5);
    }
}

int VnDetachedThreads::exitCode(int exitCode, int boundMs) {
    if (!settle(boundMs)) {
        std::fflush(nullptr);
        std::_Exit(exitCode);
    }
    return exitCode;
}
