// session_soak: runs the real agent against the test ACS for many sessions in
// a row (periodic inform every second) and checks that its resident memory
// does not grow and that every session completes.
//
//   session_soak [--sessions N] [--margin-kib K] [--report-rss-only]
//
// Exit status 0 when all N sessions completed and the resident anonymous
// memory (heap and stacks, RssAnon) after the last one exceeds that after the
// tenth by at most K KiB (default 256); 1 otherwise. VmRSS is printed too,
// but code pages read in when a path first runs are no leak.
// --report-rss-only prints the figures without judging them: a sanitizer's
// allocator keeps freed blocks resident in its quarantine, so growth there
// says nothing about the agent.
// The ACS and the agent's world belong to main; nothing is shared between
// threads here except through the ACS's own locked interface.
#include "agent_fixture.h"

#include <acs_sim.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace std::chrono_literals;

static int usage()
{
    fprintf(stderr, "usage: session_soak [--sessions N] [--margin-kib K] [--report-rss-only]\n");
    return 2;
}

// Counts completed sessions and whether any session failed.
static size_t completed(const acs_sim::acs &acs, size_t *failed)
{
    size_t done = 0, bad = 0;
    for (const auto &s : acs.sessions()) {
        if (s.completed)
            done++;
        else if (s.ended)
            bad++;
    }
    if (failed)
        *failed = bad;
    return done;
}

int main(int argc, char **argv)
{
    long sessions = 300, margin = 256;
    bool judge_rss = true;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--sessions") && i + 1 < argc)
            sessions = strtol(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--margin-kib") && i + 1 < argc)
            margin = strtol(argv[++i], nullptr, 10);
        else if (!strcmp(argv[i], "--report-rss-only"))
            judge_rss = false;
        else
            return usage();
    }
    const long warm_up = 10;
    if (sessions <= warm_up || sessions > 100000 || margin < 0)
        return usage();

    acs_sim::acs acs;
    acs_sim::options opt;
    if (acs.start(opt) <= 0) {
        fprintf(stderr, "session_soak: ACS: %s\n", acs.last_error().c_str());
        return 1;
    }
    AgentWorld world;
    world.point_at(acs.url());
    world.periodic(1, 1);
    world.start({"-L", "1", "-M", "1"});

    // A session takes about two seconds; allow five per session.
    auto wait_for = [&](long n) {
        return eventually([&] { return completed(acs, nullptr) >= size_t(n) || !world.alive(); },
                          std::chrono::milliseconds(5000 * n));
    };
    if (!wait_for(warm_up) || !world.alive()) {
        fprintf(stderr, "session_soak: warm-up failed (%zu sessions completed)\n%s\n",
                completed(acs, nullptr), world.log().c_str());
        return 1;
    }
    long rss_start = world.rss_kib(), anon_start = world.anon_kib();
    wait_for(sessions);
    long rss_end = world.alive() ? world.rss_kib() : -1;
    long anon_end = world.alive() ? world.anon_kib() : -1;
    size_t failed = 0;
    size_t done = completed(acs, &failed);
    world.stop();
    acs.stop();

    printf("sessions completed: %zu of %ld, failed: %zu\n", done, sessions, failed);
    printf("VmRSS after %ld sessions: %ld KiB, after %zu: %ld KiB\n", warm_up, rss_start, done,
           rss_end);
    printf("RssAnon after %ld sessions: %ld KiB, after %zu: %ld KiB, growth %ld KiB "
           "(margin %ld KiB)\n",
           warm_up, anon_start, done, anon_end, anon_end - anon_start, margin);
    if (done < size_t(sessions) || failed != 0 || anon_start < 0 || anon_end < 0) {
        fprintf(stderr, "session_soak: FAILED: a session failed or the agent died\n");
        return 1;
    }
    if (judge_rss && anon_end - anon_start > margin) {
        fprintf(stderr, "session_soak: FAILED: resident memory grew\n");
        return 1;
    }
    printf("session_soak: OK\n");
    return 0;
}
