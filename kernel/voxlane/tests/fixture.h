/*
 * Test fixture for voxlane: powers the simulated controller, loads the
 * module, binds the stand-in voice driver and captures kernel log lines.
 * Every test ends by unloading the module and checking that every kmalloc
 * and coherent DMA block it took has been returned.
 */
#ifndef VOXLANE_FIXTURE_H
#define VOXLANE_FIXTURE_H

#include "dspstub.h"
#include "pcm_priv.h"
#include "pcmsim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class Voxlane : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    void unload();
    static ConfigNode defaults();
    void apply(ConfigNode cfg); /* pcmConfig that must succeed */
    void runPeriods(unsigned n, u32 samples = curConfigNode.sampleNum);

    std::vector<std::string> logLines();
    bool logged(const std::string &text);
    void clearLog();

    bool loaded = false;
    long kmallocBase = 0;
    long dmaBase = 0;
};

u32 reg(int idx); /* register value without side effects */
int mem(int kind);

#endif
