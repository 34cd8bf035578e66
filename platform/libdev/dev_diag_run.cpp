/*
 * Host device library: the run state of the diagnostics (dev_diag_run.h).
 */
#include "dev_diag_run.h"

#include "dev_util.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace devdiag
{

namespace
{
const int OP_READ = 0;
const int OP_WRITE = 1;

struct run_slot {
    unsigned gen = 1;
    unsigned running_gen = 0; /* 0: not running */
};

run_slot slots[T_KINDS];
} // namespace

std::mutex &lock()
{
    static std::mutex m;
    return m;
}

int set_state(test_kind k, const char *value, char *state, size_t width, bool cancel_allowed,
              void (*clear)())
{
    run_slot &s = slots[k];
    bool request = !strcmp(value, "Requested");
    if (!request && !(cancel_allowed && !strcmp(value, "Canceled")))
        return -2;
    s.gen++;
    snprintf(state, width, "%s", request ? "Requested" : "None");
    if (clear)
        clear();
    return request ? 2 : 0;
}

int input_written(test_kind k, char *state, size_t width, void (*clear)())
{
    run_slot &s = slots[k];
    bool running = s.running_gen == s.gen;
    s.gen++;
    if (!running && !strcmp(state, "Requested"))
        return 2;
    snprintf(state, width, "None");
    if (clear)
        clear();
    return 0;
}

bool begin(test_kind k, const char *state, unsigned *gen)
{
    run_slot &s = slots[k];
    if (strcmp(state, "Requested") != 0 || s.running_gen == s.gen)
        return false;
    s.running_gen = s.gen;
    *gen = s.gen;
    return true;
}

bool cancelled(test_kind k, unsigned gen)
{
    std::lock_guard<std::mutex> g(lock());
    return slots[k].gen != gen;
}

bool finish(test_kind k, unsigned gen)
{
    run_slot &s = slots[k];
    if (s.running_gen == gen)
        s.running_gen = 0;
    return s.gen == gen;
}

void utc_now_text(char *out, size_t width)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    char base[24];
    strftime(base, sizeof(base), "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(out, width, "%.19s.%06dZ", base, static_cast<int>(tv.tv_usec % 1000000));
}

long long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool run_stopped(const void *arg)
{
    const run_ref *r = static_cast<const run_ref *>(arg);
    return cancelled(r->kind, r->gen);
}

int text_param(const test_desc &t, char *field, size_t width, bool (*check)(const char *), int op,
               void *value)
{
    if (!value)
        return -1;
    std::lock_guard<std::mutex> g(lock());
    if (op == OP_READ)
        return devutil::text_out(value, field);
    if (op != OP_WRITE)
        return -1;
    const char *text = static_cast<const char *>(value);
    if (strlen(text) >= width || !devutil::valid_text(text, width - 1) || (check && !check(text)))
        return -2;
    snprintf(field, width, "%s", text);
    return input_written(t.kind, t.state, t.state_width, t.clear);
}

int uint_param(const test_desc &t, int *field, int low, int high, int op, void *value)
{
    if (!value)
        return -1;
    std::lock_guard<std::mutex> g(lock());
    if (op == OP_READ) {
        *static_cast<int *>(value) = *field;
        return 0;
    }
    if (op != OP_WRITE)
        return -1;
    /* The agent hands an unsignedInt over as an int: a value above
     * 2147483647 arrives negative and is out of every range here. */
    int v = *static_cast<int *>(value);
    if (v < low || v > high)
        return -2;
    *field = v;
    return input_written(t.kind, t.state, t.state_width, t.clear);
}

int state_param(const test_desc &t, bool cancel_allowed, int op, void *value)
{
    if (!value)
        return -1;
    std::lock_guard<std::mutex> g(lock());
    if (op == OP_READ)
        return devutil::text_out(value, t.state);
    if (op != OP_WRITE)
        return -1;
    return set_state(t.kind, static_cast<const char *>(value), t.state, t.state_width,
                     cancel_allowed, t.clear);
}

int text_result(const char *field, int op, void *value)
{
    if (op != OP_READ || !value)
        return -1;
    std::lock_guard<std::mutex> g(lock());
    return devutil::text_out(value, field);
}

int uint_result(const unsigned *field, int op, void *value)
{
    if (op != OP_READ || !value)
        return -1;
    std::lock_guard<std::mutex> g(lock());
    *static_cast<int *>(value) = static_cast<int>(*field);
    return 0;
}

unsigned ms_of_us(unsigned long long us)
{
    return us == 0 ? 0 : static_cast<unsigned>((us + 999) / 1000);
}

} // namespace devdiag
