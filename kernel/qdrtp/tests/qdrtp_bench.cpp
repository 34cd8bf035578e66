/*
 * qdrtp_bench: how fast the relay moves packets and how long a packet
 * spends inside it, each direction, for 1 and 4 channels. Real UDP on
 * loopback at the network end, the DSP stand-in at the other; packets are
 * 172 bytes (20 ms of G.711 behind an RTP header), ptime 20.
 *
 *  - throughput: a burst of packets per channel, timed from the first send
 *    (or queueing) until the last one came out of the relay;
 *  - added latency: 50 packets a second per channel, each at a random
 *    point of its 20 ms slot, the time from the packet entering the relay (sent to its port /
 * queued at the DSP) to leaving it (written to the DSP / received at the remote port).
 *
 * Prints figures; asserts nothing.
 */
#include "dspsim.h"
#include "kcore.h"
#include "kproc.h"
#include "udp_peer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace
{

const size_t packet_len = 172;
const int max_channels = 4;

void quiet(const char *, void *) {}

std::vector<uint8_t> packet(int ch, int seq)
{
    std::vector<uint8_t> p(packet_len, 0xd5);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>(ch);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    return p;
}

int seq_of(const uint8_t *p)
{
    return p[2] << 8 | p[3];
}

struct stats {
    double mean_us = 0, p50_us = 0, p99_us = 0, max_us = 0;
    size_t n = 0;
};

stats summarise(std::vector<double> us)
{
    stats s;
    if (us.empty())
        return s;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us)
        sum += v;
    s.n = us.size();
    s.mean_us = sum / double(us.size());
    s.p50_us = us[us.size() / 2];
    s.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    s.max_us = us.back();
    return s;
}

/* When each packet of a 50-packets-a-second stream enters the relay: one
 * packet per 20 ms slot per channel, at a random point of its slot, so the
 * figures average over every phase between the streams and the tick. */
struct arrival {
    steady::time_point at;
    int ch;
    int seq;
};

std::vector<arrival> schedule(int channels, int count, steady::time_point t0)
{
    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> offset_us(0, 19999);
    std::vector<arrival> plan;
    for (int seq = 0; seq < count; seq++)
        for (int ch = 0; ch < channels; ch++)
            plan.push_back({t0 + 20ms * seq + std::chrono::microseconds(offset_us(rng)), ch, seq});
    std::sort(plan.begin(), plan.end(),
              [](const arrival &a, const arrival &b) { return a.at < b.at; });
    return plan;
}

double us_between(steady::time_point a, steady::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

struct bench_channels {
    int n;
    std::unique_ptr<udp_peer> remote[max_channels];
    uint16_t local[max_channels] = {};
    udp_peer sender;

    explicit bench_channels(int count) : n(count)
    {
        for (int ch = 0; ch < n; ch++) {
            remote[ch] = std::make_unique<udp_peer>();
            local[ch] = udp_free_port();
            std::string text = std::to_string(ch) + " 20 127.0.0.1 " + std::to_string(local[ch]) +
                               " 127.0.0.1 " + std::to_string(remote[ch]->port) + " 3";
            kplat_proc_write("qd4410/rtp_start", text.data(), text.size());
            for (auto end = steady::now() + 3s; !udp_port_in_use(local[ch]) && steady::now() < end;)
                std::this_thread::sleep_for(1ms);
        }
    }
    ~bench_channels()
    {
        for (int ch = 0; ch < n; ch++) {
            std::string text = std::to_string(ch);
            kplat_proc_write("qd4410/rtp_stop", text.data(), text.size());
        }
    }
};

/* Receives at every remote port, noting when each packet arrived. */
struct receivers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::vector<std::map<int, steady::time_point>> arrived;

    explicit receivers(bench_channels &c) : arrived(size_t(c.n))
    {
        for (int ch = 0; ch < c.n; ch++)
            threads.emplace_back([this, &c, ch] {
                uint8_t buf[1500];
                while (!stop.load()) {
                    long len = c.remote[ch]->recv(buf, sizeof(buf), nullptr, 20);
                    if (len >= 4)
                        arrived[size_t(ch)].emplace(seq_of(buf), steady::now());
                }
            });
    }
    void finish()
    {
        stop.store(true);
        for (auto &t : threads)
            t.join();
    }
    size_t total() const
    {
        size_t n = 0;
        for (auto &m : arrived)
            n += m.size();
        return n;
    }
};

void net_to_dsp(int channels)
{
    /* throughput: 200 packets per channel in one burst */
    {
        dspsim_reset();
        bench_channels c(channels);
        const int burst = 200;
        auto t0 = steady::now();
        for (int seq = 0; seq < burst; seq++)
            for (int ch = 0; ch < channels; ch++) {
                std::vector<uint8_t> p = packet(ch, seq);
                c.sender.send_to(c.local[ch], p.data(), p.size());
            }
        size_t want = size_t(burst * channels);
        dspsim_wait_written(want, 30s);
        std::vector<dspsim_packet> w = dspsim_written();
        double secs = us_between(t0, w.back().when) / 1e6;
        printf("  network -> DSP, %d channel%s: %zu of %zu packets in %.2f s = %.0f packets/s "
               "(%.0f per channel)\n",
               channels, channels > 1 ? "s" : "", w.size(), want, secs, double(w.size()) / secs,
               double(w.size()) / secs / channels);
    }
    /* latency: 50 packets a second per channel for 3 seconds */
    {
        dspsim_reset();
        bench_channels c(channels);
        const int count = 150;
        auto sent = std::vector<std::vector<steady::time_point>>(
            static_cast<size_t>(channels), std::vector<steady::time_point>(count));
        for (const arrival &a : schedule(channels, count, steady::now() + 10ms)) {
            std::this_thread::sleep_until(a.at);
            std::vector<uint8_t> p = packet(a.ch, a.seq);
            sent[size_t(a.ch)][size_t(a.seq)] = steady::now();
            c.sender.send_to(c.local[a.ch], p.data(), p.size());
        }
        dspsim_wait_written(size_t(count * channels), 5s);
        std::vector<double> us;
        for (const dspsim_packet &w : dspsim_written()) {
            int seq = seq_of(w.bytes.data() + 4);
            us.push_back(us_between(sent[size_t(w.ch)][size_t(seq)], w.when));
        }
        stats s = summarise(us);
        printf("  network -> DSP, %d channel%s, 50 packets/s each: added latency mean %.0f us, "
               "median %.0f us, p99 %.0f us, max %.0f us (%zu packets)\n",
               channels, channels > 1 ? "s" : "", s.mean_us, s.p50_us, s.p99_us, s.max_us, s.n);
    }
}

void dsp_to_net(int channels)
{
    /* throughput: 2000 packets per channel queued at once */
    {
        dspsim_reset();
        bench_channels c(channels);
        receivers r(c);
        const int burst = 2000;
        auto t0 = steady::now();
        for (int seq = 0; seq < burst; seq++)
            for (int ch = 0; ch < channels; ch++) {
                std::vector<uint8_t> p = packet(ch, seq);
                dspsim_queue(ch, 1, p.data(), p.size());
            }
        size_t want = size_t(burst * channels);
        for (auto end = steady::now() + 30s; r.total() < want && steady::now() < end;)
            std::this_thread::sleep_for(1ms);
        r.finish();
        steady::time_point last = t0;
        for (auto &m : r.arrived)
            for (auto &e : m)
                last = std::max(last, e.second);
        double secs = us_between(t0, last) / 1e6;
        printf("  DSP -> network, %d channel%s: %zu of %zu packets in %.3f s = %.0f packets/s\n",
               channels, channels > 1 ? "s" : "", r.total(), want, secs, double(r.total()) / secs);
    }
    /* latency: 50 packets a second per channel for 3 seconds */
    {
        dspsim_reset();
        bench_channels c(channels);
        receivers r(c);
        const int count = 150;
        auto queued = std::vector<std::vector<steady::time_point>>(
            static_cast<size_t>(channels), std::vector<steady::time_point>(count));
        for (const arrival &a : schedule(channels, count, steady::now() + 10ms)) {
            std::this_thread::sleep_until(a.at);
            std::vector<uint8_t> p = packet(a.ch, a.seq);
            queued[size_t(a.ch)][size_t(a.seq)] = steady::now();
            dspsim_queue(a.ch, 1, p.data(), p.size());
        }
        for (auto end = steady::now() + 5s;
             r.total() < size_t(count * channels) && steady::now() < end;)
            std::this_thread::sleep_for(1ms);
        r.finish();
        std::vector<double> us;
        for (int ch = 0; ch < channels; ch++)
            for (auto &e : r.arrived[size_t(ch)])
                us.push_back(us_between(queued[size_t(ch)][size_t(e.first)], e.second));
        stats s = summarise(us);
        printf("  DSP -> network, %d channel%s, 50 packets/s each: added latency mean %.0f us, "
               "median %.0f us, p99 %.0f us, max %.0f us (%zu packets)\n",
               channels, channels > 1 ? "s" : "", s.mean_us, s.p50_us, s.p99_us, s.max_us, s.n);
    }
}

} // namespace

int main()
{
    kplat_set_printk_sink(quiet, nullptr);
    if (kplat_load_module("qdrtp") != 0) {
        fprintf(stderr, "qdrtp_bench: the module did not load\n");
        return 1;
    }
    printf("qdrtp relay, %zu-byte packets, ptime 20 ms, HZ 100\n", packet_len);
    for (int channels : {1, 4}) {
        net_to_dsp(channels);
        dsp_to_net(channels);
    }
    kplat_unload_module("qdrtp");
    return 0;
}
