/*
 * Keeps the shared count of a session's unsent bytes with atomics alone. charge() reserves room
 * with a compare-and-swap loop, so senders on several threads cannot pass the bound together.
 * handed() and setInSocket() move bytes from the posted count to the socket's count, and
 * notePeak() keeps the highest total ever owed. A thread-local credit lets a Prepaid reservation
 * made before a frame is built pay for that frame's send on the same thread.
 */
#include "viewer/engine/VnSendBudget.h"

namespace {

struct PrepaidCredit {
    VnSendBudget* budget = nullptr;
    qint64 bytes = 0;
    VnSendBudget::Prepaid* holder = nullptr;
};
// Per thread, so a reservation is seen only by sends on the thread that made it; holder marks that
// one is open there.
thread_local PrepaidCredit credit;

} // namespace

bool VnSendBudget::charge(qint64 bytes, qint64 limit) {
    qint64 posted = m_posted.load();
    for (;;) {
        const qint64 owed = posted + m_inSocket.load();
        if (owed + bytes > limit) {
            ++m_refusals;
            m_refusedSinceLook = true;
            return false;
        }
        // On failure `posted` is reloaded with the current value and the bound is checked again,
        // so a reservation never rests on a stale total.
        if (m_posted.compare_exchange_weak(posted, posted + bytes)) {
            notePeak(owed + bytes);
            return true;
        }
    }
}

bool VnSendBudget::hasRoom(qint64 bytes, qint64 limit) {
    if (owed() + bytes <= limit)
        return true;
    ++m_refusals;
    m_refusedSinceLook = true;
    return false;
}

void VnSendBudget::release(qint64 bytes) {
    m_posted -= bytes;
}

void VnSendBudget::handed(qint64 charged, qint64 inSocket) {
    m_inSocket = inSocket;
    m_posted -= charged;
    notePeak(owed());
}

void VnSendBudget::setInSocket(qint64 bytes) {
    m_inSocket = bytes;
    notePeak(owed());
}

void VnSendBudget::notePeak(qint64 owed) {
    qint64 peak = m_peak.load();
    while (owed > peak && !m_peak.compare_exchange_weak(peak, owed)) {
    }
}

bool VnSendBudget::takePrepaid(qint64 bytes) {
    // Fails for another budget, or when what is left of the credit is smaller than the frame;
    // send() then charges the frame itself.
    if (credit.budget != this || credit.bytes < bytes)
        return false;
    credit.bytes -= bytes;
    return true;
}

VnSendBudget::Prepaid::Prepaid(VnSendBudget* budget, qint64 bytes, qint64 limit)
    : m_budget(budget) {
    // One reservation at a time on a thread.
    if (!budget || credit.holder)
        return;
    m_granted = budget->charge(bytes, limit);
    if (m_granted)
        credit = PrepaidCredit{budget, bytes, this};
}

VnSendBudget::Prepaid::~Prepaid() {
    if (!m_granted)
        return;
    // credit.bytes is what the frames sent under the reservation did not take: charging 10 000 and
    // sending 6 000 gives back 4 000.
    m_budget->release(credit.bytes);
    credit = PrepaidCredit{};
}
