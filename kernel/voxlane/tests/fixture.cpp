/*
 * voxlane test fixture. The log capture is guarded by its own mutex since
 * the interrupt context prints too.
 */
#include "fixture.h"

#include "kcore.h"

#include <mutex>

namespace
{
// Each test brackets the module's life: SetUp notes the allocation counts, starts log capture,
// powers the simulated controller and then loads and binds the module. TearDown undoes this in
// reverse and compares the counts, so a block the module keeps past its unload fails the test.
std::mutex log_lock;
std::vector<std::string> log_lines;

void sink(const char *line, void *)
{
    std::lock_guard<std::mutex> g(log_lock);
    log_lines.emplace_back(line);
}
} // namespace

u32 reg(int idx)
{
    return pcmsim_peek(static_cast<unsigned>(idx));
}

int mem(int kind)
{
    return atomic_read(&memoryMonitor[kind]);
}

void Voxlane::SetUp()
{
    kmallocBase = kplat_kmalloc_live();
    dmaBase = kplat_dma_live_blocks();
    clearLog();
    kplat_set_printk_sink(sink, nullptr);
    pcmsim_power_on();
    ASSERT_EQ(kplat_load_module("voxlane"), 0);
    // Set only after a successful load. gtest runs TearDown even when SetUp fails, and unload()
    // must then skip the module.
    loaded = true;
    ASSERT_EQ(dspstub_bind(), 0);
}

void Voxlane::unload()
{
    pcmsim_stop();
    if (loaded)
        kplat_unload_module("voxlane");
    loaded = false;
}

void Voxlane::TearDown()
{
    unload();
    pcmsim_power_off();
    // Removed only after the unload, so lines printed while the module goes down are still
    // captured.
    kplat_set_printk_sink(nullptr, nullptr);
    EXPECT_EQ(kplat_kmalloc_live(), kmallocBase);
    EXPECT_EQ(kplat_dma_live_blocks(), dmaBase);
}

ConfigNode Voxlane::defaults()
{
    ConfigNode c;
    defaultConfigNodeSet(&c);
    return c;
}

void Voxlane::apply(ConfigNode cfg)
{
    int err = -1;
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(pcmConfig(&cfg, &err), 1) << "error " << err;
}

void Voxlane::runPeriods(unsigned n, u32 samples)
{
    pcmsim_run_frames(n * samples);
}

std::vector<std::string> Voxlane::logLines()
{
    std::lock_guard<std::mutex> g(log_lock);
    return log_lines;
}

bool Voxlane::logged(const std::string &text)
{
    std::lock_guard<std::mutex> g(log_lock);
    for (auto &l : log_lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

void Voxlane::clearLog()
{
    std::lock_guard<std::mutex> g(log_lock);
    log_lines.clear();
}
