/*
 * Simulated PCM controller: registers, DMA engine and loopback codec. One
 * mutex guards everything below; the engine thread and register accesses
 * from any context take it, and nobody holds it while waiting for the
 * interrupt context (the handler itself reads ISR through it).
 */
#include "pcmsim.h"
#include "kdma.h"
#include "kio.h"
#include "kirq.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

// Simulates the controller on an array of registers and one ring state per direction. Each clocked
// frame gathers the transmit slots from the current descriptor's buffers into a 128-byte frame,
// copies the receive slots out of that same frame, and hands finished descriptors back to the CPU
// with a status bit. The interrupt line follows the status bits that the mask lets through. Frames
// come either from pcmsim_run_frames, one by one, or from the engine thread, and only after
// pcmsim_power_on has reset the registers and claimed their address range.
const pcmsim_regdef pcmsim_regs[PCMSIM_NREGS] = {
    {"pcmCtrl", 0x00, 0x1f7f1f1f, 0x0500040a},
    {"txTimeSlotCfg0", 0x04, 0x13ff13ff, 0x00080000},
    {"txTimeSlotCfg1", 0x08, 0x13ff13ff, 0x00180010},
    {"txTimeSlotCfg2", 0x0c, 0x13ff13ff, 0x00280020},
    {"txTimeSlotCfg3", 0x10, 0x13ff13ff, 0x00380030},
    {"rxTimeSlotCfg0", 0x14, 0x13ff13ff, 0x00080000},
    {"rxTimeSlotCfg1", 0x18, 0x13ff13ff, 0x00180010},
    {"rxTimeSlotCfg2", 0x1c, 0x13ff13ff, 0x00280020},
    {"rxTimeSlotCfg3", 0x20, 0x13ff13ff, 0x00380030},
    {"ISR", 0x24, 0x000007ff, 0},
    {"INTMask", 0x28, 0x000007ff, 0},
    {"txPolling", 0x2c, 0xffffffff, 0},
    {"rxPolling", 0x30, 0xffffffff, 0},
    {"txRingBaseAddr", 0x34, 0xffffffff, 0},
    {"rxRingBaseAddr", 0x38, 0xffffffff, 0},
    {"txrxRingSizeAndOff", 0x3c, 0x000000ff, 0x000000c0},
    {"txRxDMA", 0x40, 0x0000000f, 0x0f000000},
};

namespace
{

// Indexes into both pcmsim_regs and regs, so they must follow the table's order. An index is the
// register's offset divided by 4: ISR at 0x24 is 9.
enum {
    R_CTRL = 0,
    R_TXTS0 = 1,
    R_RXTS0 = 5,
    R_ISR = 9,
    R_INTMASK = 10,
    R_TXPOLL = 11,
    R_RXPOLL = 12,
    R_TXBASE = 13,
    R_RXBASE = 14,
    R_RINGSIZE = 15,
    R_DMA = 16,
};

constexpr u32 CTRL_RESET_N = 1u << 24; /* 0 holds the controller in reset */
constexpr u32 CTRL_VALID = 1u << 26;
constexpr u32 DESC_OWN = 1u << 31;
constexpr u32 ISR_TX_DONE = 1u << 0;
constexpr u32 ISR_TX_EMPTY = 1u << 1;
constexpr u32 ISR_RX_DONE = 1u << 3;
constexpr u32 ISR_RX_LOST = 1u << 5;
constexpr u32 ISR_TX_BUSERR = 1u << 6;
constexpr u32 ISR_RX_BUSERR = 1u << 7;
constexpr unsigned kFrameBytes = 128; /* 1024 bit positions */
constexpr u8 kIdle = 0xff;

// Progress through one ring. w0, size, mask and slot are copies made at fetch, so later changes to
// the descriptor in memory do not affect the one in progress. A poll kick lifts suspended; halted
// goes away only when the whole direction is reset.
struct direction {
    u32 cur = 0;         /* descriptor index the engine works on */
    u32 pos = 0;         /* frame within that descriptor */
    bool loaded = false; /* descriptor fetched and owned */
    bool suspended = false;
    bool halted = false;
    u32 w0 = 0;
    u32 size = 0;
    u32 mask = 0;
    u32 slot[8] = {};
};

// Start bit and width of each channel, copied from the slot registers by latch_layout so that
// writes to them do not move slots on a running bus.
struct layout {
    u32 start[8] = {};
    u32 bytes[8] = {};
};

std::mutex mu;
bool powered;
u32 regs[PCMSIM_NREGS];
direction tx, rx;
layout txl, rxl;
bool valid;
std::chrono::steady_clock::time_point valid_cleared;
bool stalled;
pcmsim_stats st;

std::thread engine;
bool engine_run;
std::atomic<int> cpu_waiting; /* CPU register accesses queued for the lock */

// Announces itself before it blocks. The engine takes the lock again and again, and steps aside
// between frames when it sees the count. The lock is held until the object goes out of scope.
struct cpu_access {
    std::unique_lock<std::mutex> g;
    cpu_access() : g(mu, std::defer_lock)
    {
        cpu_waiting.fetch_add(1, std::memory_order_relaxed);
        g.lock();
        cpu_waiting.fetch_sub(1, std::memory_order_relaxed);
    }
};
std::condition_variable engine_cv;

u32 *seg(u32 phys)
{
    return static_cast<u32 *>(kseg_ptr(KSEG1 | phys));
}

// Called with mu held after a change to ISR or INTMask. A masked status bit stays pending and
// raises the line once the mask admits it.
void update_line()
{
    kplat_irq_set_line(PCMSIM_IRQ, (regs[R_ISR] & regs[R_INTMASK] & 0x7ff) != 0);
}

bool line_up()
{
    return (regs[R_ISR] & regs[R_INTMASK] & 0x7ff) != 0;
}

void reset_dir(direction &d)
{
    d = direction{};
}

// Each register describes two channels, the even one in its low half and the odd one in its high
// half. The reset value 0x00180010 of txTimeSlotCfg1 puts channel 2 at bit 16 and channel 3 at bit
// 24, one byte each.
void latch_layout()
{
    for (int n = 0; n < 4; n++) {
        u32 t = regs[R_TXTS0 + n], r = regs[R_RXTS0 + n];
        txl.start[2 * n] = t & 0x3ff;
        txl.bytes[2 * n] = (t >> 12) & 1 ? 2 : 1;
        txl.start[2 * n + 1] = (t >> 16) & 0x3ff;
        txl.bytes[2 * n + 1] = (t >> 28) & 1 ? 2 : 1;
        rxl.start[2 * n] = r & 0x3ff;
        rxl.bytes[2 * n] = (r >> 12) & 1 ? 2 : 1;
        rxl.start[2 * n + 1] = (r >> 16) & 0x3ff;
        rxl.bytes[2 * n + 1] = (r >> 28) & 1 ? 2 : 1;
    }
}

void reset_all()
{
    for (int i = 0; i < PCMSIM_NREGS; i++)
        regs[i] = pcmsim_regs[i].reset;
    reset_dir(tx);
    reset_dir(rx);
    latch_layout();
    // The control register's reset value has bits 24 and 26 set, so the controller comes up out of
    // reset and valid, with the default layout already latched.
    valid = (regs[R_CTRL] & CTRL_VALID) != 0;
    stalled = false;
}

/* ---- the PCM bus: bit positions 0..1023, most significant bit first ---- */

void bus_put(u8 *bus, u32 start, u32 nbytes, const u8 *src)
{
    // Whole bytes that fit in the frame are copied directly: start 16 with 2 bytes fills bytes 2
    // and 3.
    if (start % 8 == 0 && start / 8 + nbytes <= kFrameBytes) {
        memcpy(bus + start / 8, src, nbytes);
        return;
    }
    // Bits past the end of the frame are dropped: one byte at start 1020 sends only its upper four
    // bits.
    for (u32 b = 0; b < nbytes * 8 && start + b < kFrameBytes * 8; b++) {
        u32 p = start + b;
        u8 bit = (src[b / 8] >> (7 - b % 8)) & 1;
        // Clears the target bit, then sets it. Position 12 is the 0x08 bit of byte 1.
        bus[p / 8] = static_cast<u8>((bus[p / 8] & ~(0x80 >> (p % 8))) | (bit << (7 - p % 8)));
    }
}

void bus_get(const u8 *bus, u32 start, u32 nbytes, u8 *dst)
{
    if (start % 8 == 0 && start / 8 + nbytes <= kFrameBytes) {
        memcpy(dst, bus + start / 8, nbytes);
        return;
    }
    for (u32 b = 0; b < nbytes * 8; b++) {
        u32 p = start + b;
        // Positions past the frame read as 1, the same level as an idle bus.
        u8 bit = p < kFrameBytes * 8 ? (bus[p / 8] >> (7 - p % 8)) & 1 : 1;
        dst[b / 8] = static_cast<u8>((dst[b / 8] & ~(0x80 >> (b % 8))) | (bit << (7 - b % 8)));
    }
}

/* ---- descriptors ---- */

u32 ring_count()
{
    return regs[R_RINGSIZE] & 0xf;
}
u32 ring_words()
{
    return (regs[R_RINGSIZE] >> 4) & 0xf;
}

void bus_error(direction &d, u32 bit)
{
    // dir_ready refuses a halted direction, so the error is raised once and not on every frame.
    d.halted = true;
    d.loaded = false;
    regs[R_ISR] |= bit;
    st.bus_errors++;
}

/* Fetches the descriptor at d.cur; false when the CPU owns it or on a bus error. */
bool fetch(direction &d, u32 base, const layout &lay, u32 errbit)
{
    u32 words = ring_words();
    u32 phys = base + d.cur * words * 4;
    if (!kplat_dma_live_range(phys, words * 4)) {
        bus_error(d, errbit);
        return false;
    }
    // The acquire load keeps the slot words below from being read before the ownership bit.
    u32 w0 = __atomic_load_n(seg(phys), __ATOMIC_ACQUIRE);
    if (!(w0 & DESC_OWN))
        return false;
    d.w0 = w0;
    d.size = w0 & 0x3ff;
    // A channel runs only if both the descriptor and the top byte of txRxDMA enable it. That byte
    // is 0x0f after reset, so a descriptor mask of 0xff leaves channels 0 to 3.
    d.mask = ((w0 >> 16) & 0xff) & (regs[R_DMA] >> 24);
    for (u32 k = 0; k < 8; k++) {
        // Word 0 is the header, so channel k uses word k + 1; five words per descriptor reach only
        // channels 0 to 3.
        d.slot[k] = k + 1 < words ? __atomic_load_n(seg(phys + 4 * (k + 1)), __ATOMIC_RELAXED) : 0;
        if (!(d.mask & (1u << k)))
            continue;
        // The whole buffer is checked here, before any frame uses it: a size of 80 with 2-byte
        // slots needs 160 live bytes. Disabled channels are not checked.
        if (k + 1 >= words || !kplat_dma_live_range(d.slot[k], d.size * lay.bytes[k])) {
            bus_error(d, errbit);
            return false;
        }
    }
    d.pos = 0;
    d.loaded = true;
    return true;
}

void complete(direction &d, u32 base, u32 donebit)
{
    u32 phys = base + d.cur * ring_words() * 4;
    // Release order makes received samples visible before the CPU sees the descriptor as its own.
    // The other header bits go back as fetched.
    __atomic_store_n(seg(phys), d.w0 & ~DESC_OWN, __ATOMIC_RELEASE);
    regs[R_ISR] |= donebit;
    d.cur = (d.cur + 1) % ring_count();
    d.pos = 0;
    d.loaded = false;
}

// Also refuses a ring with zero descriptors or zero words, which protects the modulo in complete.
bool dir_ready(const direction &d, u32 enbit)
{
    return (regs[R_DMA] & enbit) && !d.halted && !d.suspended && ring_count() && ring_words();
}

bool clocking()
{
    return powered && (regs[R_CTRL] & CTRL_RESET_N) && valid && !stalled;
}

/* One PCM frame. */
void clock_frame()
{
    if (!clocking())
        return;
    st.frames++;
    u8 bus[kFrameBytes];
    // Slots that nobody transmits stay at the idle level, and the receive side records them as
    // 0xff.
    memset(bus, kIdle, sizeof(bus));

    if (dir_ready(tx, 1) && (tx.loaded || fetch(tx, regs[R_TXBASE], txl, ISR_TX_BUSERR))) {
        // The test on size lets a descriptor of size 0 complete after one frame without moving a
        // byte.
        for (u32 k = 0; k < 8 && tx.pos < tx.size; k++)
            if (tx.mask & (1u << k)) {
                const u8 *src =
                    reinterpret_cast<const u8 *>(seg(tx.slot[k])) + tx.pos * txl.bytes[k];
                bus_put(bus, txl.start[k], txl.bytes[k], src);
            }
        if (++tx.pos >= tx.size) {
            complete(tx, regs[R_TXBASE], ISR_TX_DONE);
            st.tx_done++;
        }
    } else if (dir_ready(tx, 1) && !tx.halted) {
        // The fetch found a descriptor the CPU still owns. Suspending reports this once;
        // transmission then waits for a txPolling kick.
        tx.suspended = true;
        regs[R_ISR] |= ISR_TX_EMPTY;
        st.tx_empty++;
    }

    /* the codec loops the transmit frame back to the receive side */
    if (dir_ready(rx, 2) && (rx.loaded || fetch(rx, regs[R_RXBASE], rxl, ISR_RX_BUSERR))) {
        for (u32 k = 0; k < 8 && rx.pos < rx.size; k++)
            if (rx.mask & (1u << k)) {
                u8 *dst = reinterpret_cast<u8 *>(seg(rx.slot[k])) + rx.pos * rxl.bytes[k];
                // Reads the frame filled just above, so looped samples arrive in the same frame,
                // without delay.
                bus_get(bus, rxl.start[k], rxl.bytes[k], dst);
            }
        if (++rx.pos >= rx.size) {
            complete(rx, regs[R_RXBASE], ISR_RX_DONE);
            st.rx_done++;
        }
    } else if (dir_ready(rx, 2) && !rx.halted) {
        rx.suspended = true;
        regs[R_ISR] |= ISR_RX_LOST;
        st.rx_lost++;
    } else if ((regs[R_DMA] & 2) && rx.suspended) {
        // While suspended, each further frame counts as lost but does not raise the status bit
        // again.
        st.rx_lost++;
    }
    update_line();
}

/* ---- register access from the CPU ---- */

u32 reg_read(u32 phys, void *)
{
    u32 off = phys - PCMSIM_PHYS;
    if (off % 4 || off / 4 >= PCMSIM_NREGS)
        return 0;
    cpu_access g;
    u32 idx = off / 4;
    u32 v = regs[idx];
    // Reading ISR returns the pending bits and clears them all, which also drops the line; a
    // second read gives 0 unless something new has happened.
    if (idx == R_ISR) {
        regs[R_ISR] = 0;
        update_line();
    }
    return v;
}

void reg_write(u32 phys, u32 v, void *)
{
    u32 off = phys - PCMSIM_PHYS;
    if (off % 4 || off / 4 >= PCMSIM_NREGS)
        return;
    cpu_access g;
    u32 idx = off / 4;
    u32 old = regs[idx];
    switch (idx) {
    case R_ISR:
        // Writing 1 to a status bit clears it; zeros leave bits alone.
        regs[R_ISR] &= ~v;
        break;
    case R_INTMASK:
        regs[R_INTMASK] = v & 0x7ff;
        break;
    case R_TXPOLL:
        regs[idx] = v;
        if (v & 1) {
            st.tx_kicks++;
            // The descriptor index is kept, so the engine retries the one it stopped at.
            tx.suspended = false;
        }
        break;
    case R_RXPOLL:
        regs[idx] = v;
        if (v & 1) {
            st.rx_kicks++;
            rx.suspended = false;
        }
        break;
    case R_TXBASE:
        regs[idx] = v;
        // A new base address starts again at descriptor 0 and clears a halt.
        reset_dir(tx);
        break;
    case R_RXBASE:
        regs[idx] = v;
        reset_dir(rx);
        break;
    case R_DMA:
        regs[idx] = v;
        // Only a change of the enable bit restarts the ring; writing the same value again keeps
        // its position.
        if ((v & 1) != (old & 1))
            reset_dir(tx);
        if ((v & 2) != (old & 2))
            reset_dir(rx);
        break;
    case R_CTRL:
        regs[idx] = v;
        // Entering reset drops ring progress and pending status, while the other registers keep
        // their contents.
        if ((old & CTRL_RESET_N) && !(v & CTRL_RESET_N)) {
            reset_dir(tx);
            reset_dir(rx);
            regs[R_ISR] = 0;
        }
        if ((old & CTRL_VALID) && !(v & CTRL_VALID)) {
            valid = false;
            valid_cleared = std::chrono::steady_clock::now();
        } else if (!(old & CTRL_VALID) && (v & CTRL_VALID)) {
            // A return of the valid bit within 5 ms of its clearing is counted for the tests; the
            // layout is latched either way.
            if (std::chrono::steady_clock::now() - valid_cleared < std::chrono::microseconds(5000))
                st.early_latch++;
            latch_layout();
            valid = true;
        }
        break;
    default:
        regs[idx] = v;
        break;
    }
    update_line();
    // Any write may have given the engine something to do.
    engine_cv.notify_all();
}

/* ---- free-running engine ---- */

/* The free-running engine clocks a frame only when the transmit side has a
 * descriptor to play, so a driver that is slower than the simulated bus
 * never sees gaps in its loopback; an empty ring suspends transmission until
 * the next txPolling kick, exactly as a frame would. */
bool tx_can_run()
{
    if (!clocking() || !dir_ready(tx, 1))
        return false;
    // A descriptor fetched here stays loaded, so clock_frame goes on with it instead of fetching
    // again.
    if (tx.loaded || fetch(tx, regs[R_TXBASE], txl, ISR_TX_BUSERR))
        return true;
    if (!tx.halted) {
        tx.suspended = true;
        regs[R_ISR] |= ISR_TX_EMPTY;
        st.tx_empty++;
    }
    update_line();
    return false;
}

void engine_main()
{
    struct timespec t0, t1;
    // Measures processor time of this thread alone, so waiting costs nothing in the statistic.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    std::unique_lock<std::mutex> g(mu);
    while (engine_run) {
        if (!tx_can_run()) {
            // Releases mu while waiting. The limit lets the engine notice changes that come
            // without a notification, such as pcmsim_power_on.
            engine_cv.wait_for(g, std::chrono::milliseconds(10));
            continue;
        }
        clock_frame();
        bool up = line_up();
        if (up || cpu_waiting.load(std::memory_order_relaxed)) {
            /* a CPU access never waits longer than one frame, as on the bus */
            g.unlock();
            // The handler needs mu to read ISR, so the engine waits for it with the lock released.
            if (up)
                kplat_irq_wait_idle(PCMSIM_IRQ, 1000);
            else
                std::this_thread::yield();
            g.lock();
        }
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    // The unsigned sum is right even when the nanoseconds run backwards: from 1.9 s to 2.1 s it is
    // 1000000000 + 100000000 - 900000000, or 0.2 s.
    st.engine_cpu_ns += static_cast<u64>(t1.tv_sec - t0.tv_sec) * 1000000000ull +
                        static_cast<u64>(t1.tv_nsec) - static_cast<u64>(t0.tv_nsec);
}

} // namespace

void pcmsim_power_on()
{
    kplat_window_init();
    kplat_map_ram(PCMSIM_SOC_PAGE, 4096);
    {
        std::lock_guard<std::mutex> g(mu);
        reset_all();
        st = pcmsim_stats{};
        powered = true;
        memset(kseg_ptr(KSEG1 | PCMSIM_SOC_PAGE), 0, 4096);
        update_line();
    }
    // Claimed last, so the first register access already finds the reset state.
    kplat_mmio_claim(PCMSIM_PHYS, 0x1000, reg_read, reg_write, nullptr);
}

void pcmsim_power_off()
{
    // The engine must have ended before mu is taken here, because it needs mu to leave its loop.
    pcmsim_stop();
    kplat_mmio_release(PCMSIM_PHYS);
    std::lock_guard<std::mutex> g(mu);
    powered = false;
    regs[R_ISR] = 0;
    update_line();
}

// Reads without side effects: unlike a CPU read, it leaves ISR pending. An index past the table
// gives 0.
u32 pcmsim_peek(unsigned idx)
{
    std::lock_guard<std::mutex> g(mu);
    return idx < PCMSIM_NREGS ? regs[idx] : 0;
}

u32 pcmsim_soc_reg(u32 phys)
{
    return __atomic_load_n(seg(phys), __ATOMIC_ACQUIRE);
}

pcmsim_stats pcmsim_get_stats()
{
    std::lock_guard<std::mutex> g(mu);
    return st;
}

// After a frame that leaves the line up, waits with mu released so that the handler can run before
// the next frame.
void pcmsim_run_frames(unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        bool up;
        {
            std::lock_guard<std::mutex> g(mu);
            clock_frame();
            up = line_up();
        }
        if (up)
            kplat_irq_wait_idle(PCMSIM_IRQ, 2000);
    }
}

// A second start does nothing. The new thread blocks on mu until this call returns.
void pcmsim_start()
{
    std::lock_guard<std::mutex> g(mu);
    if (engine_run)
        return;
    engine_run = true;
    engine = std::thread(engine_main);
}

void pcmsim_stop()
{
    std::thread t;
    {
        std::lock_guard<std::mutex> g(mu);
        if (!engine_run)
            return;
        engine_run = false;
        engine_cv.notify_all();
        // Moved out under the lock and joined outside it, since the engine takes mu again before
        // it can finish. Its processor time is in the statistics once the join returns.
        t = std::move(engine);
    }
    t.join();
}

// Keeps the eleven status bits; the line rises only for those enabled in INTMask.
void pcmsim_inject_isr(u32 bits)
{
    std::lock_guard<std::mutex> g(mu);
    regs[R_ISR] |= bits & 0x7ff;
    update_line();
}

// Stops the frame clock while registers stay accessible; ring positions are kept, so clearing it
// resumes in place.
void pcmsim_stall(bool on)
{
    std::lock_guard<std::mutex> g(mu);
    stalled = on;
    engine_cv.notify_all();
}
