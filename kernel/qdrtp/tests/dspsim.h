/*
 * A stand-in for the voice DSP driver that qdrtp calls: dspDev_read hands
 * out the packets a test queued (per channel, in queue order), and
 * dspDev_write records every packet the relay writes to it. One mutex
 * guards both queues; the relay's threads and the test thread meet only
 * here. Packet bytes handed out by dspDev_read stay valid until the next
 * read, as the real driver's do.
 */
#ifndef QDRTP_TESTS_DSPSIM_H
#define QDRTP_TESTS_DSPSIM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

struct dspsim_packet {
    int ch;
    int type;
    std::vector<uint8_t> bytes; /* written: the four header bytes, then the datagram */
    uint32_t len;               /* written: the length the relay gave */
    std::chrono::steady_clock::time_point when;
};

void dspsim_reset();
/* A packet for the relay to send. */
void dspsim_queue(int ch, int type, const void *bytes, size_t len);
/* Make dspDev_read fail (non-zero, nothing filled) until switched back;
 * with ask_to_wait false the failed read leaves the wait flag at 0. */
void dspsim_fail_reads(bool fail, bool ask_to_wait = true);
/* Hold every dspDev_read inside the driver until released, as a DSP that
 * stalls would; dspsim_reads_held counts the reads waiting there. */
void dspsim_hold_reads(bool hold);
long dspsim_reads_held();
/* Loop every packet written to the DSP back out on its channel (type 1),
 * as a far end that echoes the call's audio would. */
void dspsim_echo(bool on);
long dspsim_reads();
size_t dspsim_pending();

/* Packets the relay wrote so far. */
std::vector<dspsim_packet> dspsim_written();
/* Waits until at least n packets were written or the timeout passed;
 * true when they were. */
bool dspsim_wait_written(size_t n, std::chrono::milliseconds timeout);
/* Waits until the relay has read every queued packet. */
bool dspsim_wait_drained(std::chrono::milliseconds timeout);

#endif
