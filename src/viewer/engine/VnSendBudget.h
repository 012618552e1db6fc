#pragma once

// What a session has written for the server and the server has not taken yet, in bytes: frames on their
// way to the socket's thread and everything that waits in the socket's buffers (those under a WebSocket
// or a SOCKS5 proxy included). Every frame is charged before it goes; one that would pass the bound is
// not sent. Shared between the connection and its channels, which may charge from any thread.
//
//     if (!budget.charge(frame.size()))
//         return; // refused: the server has not taken what came before
//     ... later, on the socket's thread, once the frame is in the socket:
//     budget.handed(frame.size(), socketBytesToWrite());

#include <QtGlobal>

#include <atomic>
#include <memory>

class VnSendBudget {
public:
    // Far above what a server that reads, however slowly, leaves waiting in normal use, and still a
    // bounded part of the viewer's memory.
    static constexpr qint64 MaxOwedBytes = 64 * 1024 * 1024;
    // Large answers (clipboard texts) may fill the bound only up to this much short of it, so that the
    // small messages behind them (frame acknowledgements, input) still go.
    static constexpr qint64 SmallMessageRoom = 1024 * 1024;
    static constexpr qint64 MaxAnswerBytes = MaxOwedBytes - SmallMessageRoom;

    // From any thread: reserves `bytes` for a frame; false, and nothing reserved, when that would pass
    // `limit`.
    bool charge(qint64 bytes, qint64 limit = MaxOwedBytes);
    // Whether a large answer of `bytes` would fit now (nothing reserved); a no counts as a refusal.
    bool hasRoom(qint64 bytes, qint64 limit = MaxAnswerBytes);
    // Gives back a reservation whose frame was never sent.
    void release(qint64 bytes);

    // Socket's thread: the socket's buffers now hold `bytes`; handed(): they hold `inSocket` now that a
    // frame charged `charged` bytes is in them (the frame counts in one place or in both, never nowhere).
    void setInSocket(qint64 bytes);
    void handed(qint64 charged, qint64 inSocket);

    qint64 owed() const { return m_posted.load() + m_inSocket.load(); }
    // The most that was ever owed at once, and how many frames were refused.
    qint64 peakOwed() const { return m_peak.load(); }
    quint64 refusals() const { return m_refusals.load(); }
    // Whether anything was refused since the last call.
    bool takeRefused() { return m_refusedSinceLook.exchange(false); }

    // A reservation made before a frame is built, taken by the send of that frame on the same thread
    // (the frame goes through code that does not know of the budget). What the frame does not use is given
    // back when the reservation goes.
    class Prepaid {
    public:
        Prepaid(VnSendBudget* budget, qint64 bytes, qint64 limit = MaxAnswerBytes);
        ~Prepaid();
        Prepaid(const Prepaid&) = delete;
        Prepaid& operator=(const Prepaid&) = delete;
        bool granted() const { return m_granted; }

    private:
        VnSendBudget* m_budget;
        bool m_granted = false;
    };
    // The send's side: takes `bytes` from a reservation of this budget made on this thread.
    bool takePrepaid(qint64 bytes);

private:
    void notePeak(qint64 owed);

    std::atomic<qint64> m_posted{0};   // charged, not yet in the socket
    std::atomic<qint64> m_inSocket{0}; // in the socket's buffers when last looked
    std::atomic<qint64> m_peak{0};
    std::atomic<quint64> m_refusals{0};
    std::atomic<bool> m_refusedSinceLook{false};
};

// A channel that builds large answers reserves their bytes first; the connection's factory hands it
// the session's budget.
class VnSendBudgetUser {
public:
    virtual ~VnSendBudgetUser() = default;
    void setSendBudget(std::shared_ptr<VnSendBudget> budget) { m_sendBudget = std::move(budget); }
    const std::shared_ptr<VnSendBudget>& sendBudget() const { return m_sendBudget; }

private:
    std::shared_ptr<VnSendBudget> m_sendBudget;
};
