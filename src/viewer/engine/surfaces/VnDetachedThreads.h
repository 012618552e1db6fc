#pragma once

// Threads that a session's end lets go instead of waiting for: the session's network thread and its surface
// thread finish what they are in on their own, delete what lives on them, and then their objects go. Nothing
// on the GUI thread waits for them while the program runs; at the program's end they are given a short
// while to finish before the application object and the process's globals go from under them.

#include <QMutex>
#include <QThread>

#include <functional>

// A thread running an event loop that its owner lets go rather than waits for. Create it on the
// application's main thread.
class VnDetachableThread : public QThread {
    Q_OBJECT
public:
    explicit VnDetachableThread(QObject* parent = nullptr);

    // Ends the event loop after the event in progress; then `cleanup` runs on the thread (deleting what
    // lives there), and once the thread has returned its object is deleted on the main thread. Call once,
    // from any thread; the caller must not touch the object afterwards.
    void release(std::function<void()> cleanup);

protected:
    void run() override;

private:
    QMutex m_mutex;
    std::function<void()> m_cleanup; // guarded by m_mutex
};

class VnDetachedThreads {
public:
    // How long the program's end waits for let-go threads at most.
    static constexpr int SettleMs = 5000;

    // Let-go threads whose objects are not gone yet.
    static int running();

    // Waits up to `boundMs` for the let-go threads to finish, deleting their objects as they do; false
    // when some still run. Main thread only.
    static bool settle(int boundMs = SettleMs);
    // For the end of main(): settles; when a thread still runs after that, the process ends at once with
    // `exitCode` (after flushing its output) rather than destroying what that thread still uses.
    static int exitCode(int exitCode, int boundMs = SettleMs);

private:
    friend class VnDetachableThread;
    static void count(QThread* thread);
};
