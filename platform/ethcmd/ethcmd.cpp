/*
 * ethcmd: host stand-in for the gateway's Ethernet switch control command.
 *
 * The switch's VLAN table lives in a state file ($ETHCMD_STATE, default
 * /var/lib/ethcmd/state) so that tests can see what portbind programmed:
 *
 *   ethcmd vlan active 0|1                       VLAN mode off/on
 *   ethcmd vlan pvid PORT VID                    default VLAN of a switch port
 *   ethcmd vlan vid IDX VALID VID MEMBERS UNTAG  one VLAN table entry
 *   ethcmd vlan show                             print the state
 *   ethcmd IF lanchip enable|disable             switch ports on/off
 *
 * Each change reads the whole state, applies one command and replaces the
 * file by a rename under an exclusive lock, so a reader sees the old or the
 * new table. Bad arguments leave the state alone: message on stderr, exit 1.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace
{

constexpr int PORTS = 7;    /* switch ports 0..5 and the CPU port 6 */
constexpr int ENTRIES = 32; /* VLAN table entries */
constexpr long VID_LIMIT = 4095;

struct vlan_entry {
    int valid;
    int vid;
    int members;
    int untag;
};

struct switch_state {
    int active;
    int lanchip;
    int pvid[PORTS];
    vlan_entry entry[ENTRIES];
};

std::string state_path()
{
    const char *p = getenv("ETHCMD_STATE");
    return p && *p ? p : "/var/lib/ethcmd/state";
}

void defaults(switch_state *s)
{
    memset(s, 0, sizeof(*s));
    s->lanchip = 1;
    for (int i = 0; i < PORTS; i++)
        s->pvid[i] = 1;
}

void print_state(const switch_state &s, FILE *f)
{
    fprintf(f, "active %d\n", s.active);
    fprintf(f, "lanchip %s\n", s.lanchip ? "enable" : "disable");
    for (int i = 0; i < PORTS; i++)
        fprintf(f, "port %d pvid %d\n", i, s.pvid[i]);
    for (int i = 0; i < ENTRIES; i++)
        if (s.entry[i].valid || s.entry[i].vid || s.entry[i].members)
            fprintf(f, "entry %d valid %d vid %d members 0x%02x untag 0x%02x\n", i,
                    s.entry[i].valid, s.entry[i].vid, s.entry[i].members, s.entry[i].untag);
}

bool load(switch_state *s)
{
    defaults(s);
    FILE *f = fopen(state_path().c_str(), "r");
    if (!f)
        return errno == ENOENT;
    char line[160];
    while (fgets(line, sizeof(line), f)) {
        int a, b, c, d, e;
        char word[16];
        if (sscanf(line, "active %d", &a) == 1)
            s->active = a;
        else if (sscanf(line, "lanchip %15s", word) == 1)
            s->lanchip = strcmp(word, "disable") != 0;
        else if (sscanf(line, "port %d pvid %d", &a, &b) == 2 && a >= 0 && a < PORTS)
            s->pvid[a] = b;
        else if (sscanf(line, "entry %d valid %d vid %d members %x untag %x", &a, &b, &c, &d, &e) ==
                     5 &&
                 a >= 0 && a < ENTRIES)
            s->entry[a] = {b, c, d, e};
    }
    fclose(f);
    return true;
}

bool save(const switch_state &s)
{
    std::string path = state_path();
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    print_state(s, f);
    bool ok = fflush(f) == 0;
    ok = fclose(f) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

bool number(const char *s, long lo, long hi, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (!*s || *end || errno || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

int usage()
{
    fprintf(stderr, "usage: ethcmd vlan active 0|1\n"
                    "       ethcmd vlan pvid PORT VID\n"
                    "       ethcmd vlan vid IDX VALID VID MEMBERS UNTAG\n"
                    "       ethcmd vlan show\n"
                    "       ethcmd IF lanchip enable|disable\n");
    return 1;
}

/* Applies one command to s; false on a bad command. */
bool apply(switch_state *s, int argc, char **argv)
{
    const long mask_limit = (1L << PORTS) - 1;
    if (argc == 4 && !strcmp(argv[1], "vlan") && !strcmp(argv[2], "active"))
        return number(argv[3], 0, 1, &s->active);
    if (argc == 5 && !strcmp(argv[1], "vlan") && !strcmp(argv[2], "pvid")) {
        int port, vid;
        if (!number(argv[3], 0, PORTS - 1, &port) || !number(argv[4], 1, VID_LIMIT, &vid))
            return false;
        s->pvid[port] = vid;
        return true;
    }
    if (argc == 8 && !strcmp(argv[1], "vlan") && !strcmp(argv[2], "vid")) {
        int idx;
        vlan_entry e;
        if (!number(argv[3], 0, ENTRIES - 1, &idx) || !number(argv[4], 0, 1, &e.valid) ||
            !number(argv[5], 1, VID_LIMIT, &e.vid) || !number(argv[6], 0, mask_limit, &e.members) ||
            !number(argv[7], 0, mask_limit, &e.untag))
            return false;
        s->entry[idx] = e;
        return true;
    }
    if (argc == 4 && !strcmp(argv[2], "lanchip")) {
        if (!strcmp(argv[3], "enable"))
            s->lanchip = 1;
        else if (!strcmp(argv[3], "disable"))
            s->lanchip = 0;
        else
            return false;
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    std::string lock_path = state_path() + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) < 0) {
        fprintf(stderr, "ethcmd: cannot lock %s: %s\n", lock_path.c_str(), strerror(errno));
        return 1;
    }
    switch_state s;
    if (!load(&s)) {
        fprintf(stderr, "ethcmd: cannot read %s: %s\n", state_path().c_str(), strerror(errno));
        return 1;
    }
    if (argc == 3 && !strcmp(argv[1], "vlan") && !strcmp(argv[2], "show")) {
        print_state(s, stdout);
        return 0;
    }
    if (!apply(&s, argc, argv))
        return usage();
    if (!save(s)) {
        fprintf(stderr, "ethcmd: cannot write %s: %s\n", state_path().c_str(), strerror(errno));
        return 1;
    }
    return 0;
}
