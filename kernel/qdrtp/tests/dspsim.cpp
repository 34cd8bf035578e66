/*
 * The voice DSP driver stand-in. dspDev_read hands out queued packets in
 * queue order and sets the wait flag once nothing more is queued, as the
 * DSP does at the end of a packet period; with nothing to give it answers
 * with an empty response and the wait flag set.
 */
#include "dspsim.h"
#include "dspdev.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace
{

std::mutex lock;
// Signalled when the hold flag changes, when a queued packet is read and when the relay writes
// one. The waiters test different conditions, so every signal is a notify_all: waking a single
// thread could pick one whose condition still fails.
std::condition_variable changed;
std::deque<dspsim_packet> outgoing;
std::vector<uint8_t> handed_out; /* bytes of the last packet read */
std::vector<dspsim_packet> written;
bool reads_fail = false;
bool fail_asks_to_wait = true;
bool reads_on_hold = false;
long reads_held = 0;
bool echo = false;
long reads = 0;

} // namespace

// reads_held is left as it is, because it belongs to threads still inside dspDev_read: zeroing it
// would let their later decrement take it to -1. Nothing is notified either, so a held read is
// woken with dspsim_hold_reads(false).
void dspsim_reset()
{
    std::lock_guard<std::mutex> g(lock);
    outgoing.clear();
    written.clear();
    reads_fail = false;
    fail_asks_to_wait = true;
    reads_on_hold = false;
    echo = false;
    reads = 0;
}

void dspsim_echo(bool on)
{
    std::lock_guard<std::mutex> g(lock);
    echo = on;
}

// No notification is needed: dspDev_read does not wait for packets, it answers empty and the relay
// asks again.
void dspsim_queue(int ch, int type, const void *bytes, size_t len)
{
    std::lock_guard<std::mutex> g(lock);
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    outgoing.push_back(dspsim_packet{ch, type, std::vector<uint8_t>(b, b + len),
                                     static_cast<uint32_t>(len), std::chrono::steady_clock::now()});
}

void dspsim_fail_reads(bool fail, bool ask_to_wait)
{
    std::lock_guard<std::mutex> g(lock);
    reads_fail = fail;
    fail_asks_to_wait = ask_to_wait;
}

void dspsim_hold_reads(bool hold)
{
    std::lock_guard<std::mutex> g(lock);
    reads_on_hold = hold;
    changed.notify_all();
}

long dspsim_reads_held()
{
    std::lock_guard<std::mutex> g(lock);
    return reads_held;
}

long dspsim_reads()
{
    std::lock_guard<std::mutex> g(lock);
    return reads;
}

size_t dspsim_pending()
{
    std::lock_guard<std::mutex> g(lock);
    return outgoing.size();
}

std::vector<dspsim_packet> dspsim_written()
{
    std::lock_guard<std::mutex> g(lock);
    return written;
}

// n counts from the last reset, not from this call, so packets already written satisfy it at once.
bool dspsim_wait_written(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, timeout, [n] { return written.size() >= n; });
}

// Drained means taken from the queue. The signal comes from inside dspDev_read, so the last packet
// may not yet have been sent when this returns true.
bool dspsim_wait_drained(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, timeout, [] { return outgoing.empty(); });
}

ssize_t dspDev_read(struct file *, char __user *buf, size_t, loff_t *)
{
    auto *req = reinterpret_cast<struct DspReadReq *>(buf);
    struct DspReadResp *resp = req->resp;
    std::unique_lock<std::mutex> g(lock);
    if (reads_on_hold) {
        // The wait gives up the mutex, so tests can still queue, count and release. A held read
        // enters the reads total only after its release.
        reads_held++;
        changed.wait(g, [] { return !reads_on_hold; });
        reads_held--;
    }
    reads++;
    // A failed read fills in the wait flag alone and leaves the queue untouched, so its packets
    // come out once reads work again.
    if (req->cmd != DSP_CMD_READ || reads_fail) {
        resp->wait = fail_asks_to_wait ? 1 : 0;
        return -EIO;
    }
    if (outgoing.empty()) {
        resp->ch = 0;
        resp->data = nullptr;
        resp->len = 0;
        resp->type = 0;
        resp->wait = 1;
        return 0;
    }
    dspsim_packet p = std::move(outgoing.front());
    outgoing.pop_front();
    handed_out = std::move(p.bytes);
    resp->ch = p.ch;
    resp->data = handed_out.data();
    resp->len = static_cast<s32>(handed_out.size());
    resp->type = p.type;
    // With two packets queued the first goes out with wait 0 and the second with wait 1, so the
    // relay reads twice before it sleeps.
    resp->wait = outgoing.empty() ? 1 : 0;
    changed.notify_all();
    return 0;
}

ssize_t dspDev_write(struct file *, const char __user *buf, size_t, loff_t *)
{
    auto *req = reinterpret_cast<const struct DspWriteReq *>(buf);
    if (req->cmd != DSP_CMD_WRITE || !req->data)
        return -EINVAL;
    const struct DspWriteData *d = req->data;
    dspsim_packet p;
    p.ch = req->ch;
    p.type = 0;
    p.len = d->len;
    // d->len leaves out the four header bytes: for a 172-byte datagram 176 bytes are copied while
    // p.len stays 172.
    p.bytes.assign(d->data, d->data + 4 + d->len);
    p.when = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(lock);
    // This must come before the move below, which empties p.bytes. The header is dropped, so the
    // far end gets exactly the datagram that came in.
    if (echo)
        outgoing.push_back(dspsim_packet{p.ch, DSP_PKT_VOICE,
                                         std::vector<uint8_t>(p.bytes.begin() + 4, p.bytes.end()),
                                         p.len, p.when});
    written.push_back(std::move(p));
    changed.notify_all();
    return static_cast<ssize_t>(d->len);
}
