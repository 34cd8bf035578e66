/*
 * udp: UDP connection request validation, in the STUN thread.
 *
 * Checks run in a fixed order (timestamp, message ID, user name, signature)
 * and only an accepted request changes the replay state. The signature is
 * compared in time independent of its content.
 */
#include "connreq/udp.h"

#include "connreq/conn_req_common.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "transport/sha1.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Takes a datagram apart and decides whether it is a genuine, new connection request.
// check_udp_request drives the rest: the first line is cut out, then its target, then the five
// values, each step refusing what it cannot use. The values are compared with the last accepted
// timestamp and ID, which live in file-wide variables and are loaded before the first comparison.
// After the signature matches, the new pair is stored in memory and on disk, and then the event is
// raised. The shared variables and the path buffer have no lock and rely on one calling thread.
static const char LOG_UNIT[] = "udp";

char time_stamp[UDP_TS_MAX + 1];
// -1 stands for no accepted request; a request's ID has digits only and can never equal it.
long long udp_last_msg_id = -1;
// Set even when there is no state file, so its absence does not cause a new read for each
// datagram.
static bool replay_loaded;
// The 16 extra bytes hold "udp_replay.conf" and the terminator.
static char replay_path[PATH_BUF + 16];

// Built anew on each call, so it follows a change of conf_dir. The result points to a shared
// buffer that the next call overwrites.
const char *udp_replay_path()
{
    snprintf(replay_path, sizeof(replay_path), "%sudp_replay.conf", conf_dir);
    return replay_path;
}

void load_udp_replay_state()
{
    replay_loaded = true;
    time_stamp[0] = '\0';
    udp_last_msg_id = -1;
    FILE *f = fopen(udp_replay_path(), "r");
    if (!f)
        return;
    char ts[64] = "", id[64] = "";
    // Both lines must be there before either is used; a file with only a timestamp leaves the
    // state empty.
    if (fgets(ts, sizeof(ts), f) && fgets(id, sizeof(id), f)) {
        ts[strcspn(ts, "\r\n")] = '\0';
        COPY_FIELD(time_stamp, ts);
        udp_last_msg_id = atoll(id);
    }
    fclose(f);
}

/* Replaces the state file whole: a crash leaves the old or the new one. */
static int save_replay_state()
{
    // The temporary file lies in the same directory because rename() replaces a file in one step
    // only within a file system.
    std::string tmp = std::string(udp_replay_path()) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    char buf[64];
    int n = snprintf(buf, sizeof(buf), "%s\n%lld\n", time_stamp, udp_last_msg_id);
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    bool ok = write(fd, buf, static_cast<size_t>(n)) == n && fsync(fd) == 0;
    // close() stands first so that it runs even after a failed write and the descriptor is not
    // leaked.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), replay_path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// size must be at least 1. A longer line is cut without an error, and an empty first line returns
// 0, which the caller refuses.
int get_http_header(char *out, size_t size, const char *text)
{
    size_t len = strcspn(text, "\r\n");
    if (len > size - 1)
        len = size - 1;
    memcpy(out, text, len);
    out[len] = '\0';
    return static_cast<int>(len);
}

int check_http_header(const char *line, char *target)
{
    const char *p = line;
    while (*p == ' ')
        p++;
    const char *method = p;
    while (*p && *p != ' ')
        p++;
    // The length test keeps out words that merely begin with GET; the comparison is
    // case-sensitive.
    if (p - method != 3 || strncmp(method, "GET", 3) != 0) {
        LOG(MOD_STUN, 2, "NOT GET request.\n");
        return -1;
    }
    while (*p == ' ')
        p++;
    const char *t = p;
    while (*p && *p != ' ')
        p++;
    size_t len = static_cast<size_t>(p - t);
    // The longest target is 199 characters, leaving room for the terminator.
    if (len >= UDP_TARGET_MAX) {
        LOG(MOD_STUN, 2, "path is too longer!\n");
        return -1;
    }
    // A target that runs to the end of the line has no closing blank and is refused.
    if (*p != ' ' || len == 0)
        return -1;
    memcpy(target, t, len);
    target[len] = '\0';
    return 0;
}

// Works in two passes: the first finds all five keys, the second measures and copies the values. A
// value's end is known only once the next key is found. After a failure some out buffers may
// already be filled.
int paser_oui_path(const char *target, char *ts, char *id, char *un, char *cn, char *sig)
{
    struct {
        const char *key;
        char *out;
        size_t max;
    } parts[] = {
        {"?ts=", ts, UDP_TS_MAX}, {"&id=", id, UDP_ID_MAX},    {"&un=", un, UDP_UN_MAX},
        {"&cn=", cn, UDP_CN_MAX}, {"&sig=", sig, UDP_SIG_MAX},
    };
    const size_t count = sizeof(parts) / sizeof(parts[0]);
    const char *starts[count];
    const char *from = target;
    for (size_t i = 0; i < count; i++) {
        const char *k = strstr(from, parts[i].key);
        if (!k)
            return -1;
        starts[i] = k + strlen(parts[i].key);
        // The next search starts behind this key, which enforces the order.
        from = starts[i];
    }
    for (size_t i = 0; i < count; i++) {
        // A value ends where the next key begins. In "/?ts=5&id=12" the ts value starts at 5 and
        // the id value at 10; 10 - 4 = 6, so ts is one character long.
        const char *end = i + 1 < count ? starts[i + 1] - strlen(parts[i + 1].key)
                                        : starts[i] + strlen(starts[i]);
        size_t len = static_cast<size_t>(end - starts[i]);
        if (len > parts[i].max) {
            LOG(MOD_STUN, 2, "Value of %s is too long\n", parts[i].key + 1);
            return -1;
        }
        memcpy(parts[i].out, starts[i], len);
        parts[i].out[len] = '\0';
    }
    return 0;
}

/* A hex digit's letter in lower case, any other character as it is, with
 * no branch on the value (the signature is compared in constant time). */
static unsigned char fold_hex(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    unsigned char upper = static_cast<unsigned char>((u >= 'A') & (u <= 'F'));
    return static_cast<unsigned char>(u | (upper << 5));
}

int check_sig_digest(const unsigned char digest[20], const char *sig)
{
    /* TR-111 writes the signature in hexadecimal; ACSs write it in upper
     * case or, as GenieACS does, in lower case: either is the same digest. */
    static const char hex[] = "0123456789abcdef";
    if (strlen(sig) != 2 * SHA1_DIGEST_LEN)
        return -1;
    unsigned char diff = 0;
    for (int i = 0; i < SHA1_DIGEST_LEN; i++) {
        diff |= static_cast<unsigned char>(fold_hex(sig[2 * i]) ^ hex[digest[i] >> 4]);
        diff |= static_cast<unsigned char>(fold_hex(sig[2 * i + 1]) ^ hex[digest[i] & 15]);
    }
    return diff == 0 ? 0 : -1;
}

/* A timestamp is seconds since 1970 in decimal digits: its value, or false
 * for any other text. UDP_TS_MAX digits fit in an unsigned 64-bit value. */
static bool ts_value(const char *ts, unsigned long long *out)
{
    if (!*ts || strlen(ts) > UDP_TS_MAX)
        return false;
    unsigned long long v = 0;
    for (const char *c = ts; *c; c++) {
        // Signs and blanks are refused too, which strtoull would have let through.
        if (*c < '0' || *c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(*c - '0');
    }
    *out = v;
    return true;
}

int check_udp_request(const char *text)
{
    if (!replay_loaded)
        load_udp_replay_state();
    char line[UDP_FIRST_LINE_MAX + 1];
    if (get_http_header(line, sizeof(line), text) == 0) {
        LOG(MOD_STUN, 2, "get http packet first line fail!\n");
        return -1;
    }
    char target[UDP_TARGET_MAX];
    if (check_http_header(line, target) != 0) {
        LOG(MOD_STUN, 2, "Paser http fail!\n");
        return -1;
    }
    char ts[UDP_TS_MAX + 1], id[UDP_ID_MAX + 1], un[UDP_UN_MAX + 1], cn[UDP_CN_MAX + 1],
        sig[UDP_SIG_MAX + 1];
    if (paser_oui_path(target, ts, id, un, cn, sig) != 0) {
        LOG(MOD_STUN, 2, "Paser request target fail!\n");
        return -1;
    }
    unsigned long long ts_new, ts_old = 0;
    if (!ts_value(ts, &ts_new)) {
        LOG(MOD_STUN, 2, "Timestamp is not a number!\n");
        return -1;
    }
    /* Nothing accepted yet, or a state written before timestamps were
     * numbers: the message ID alone guards against a replay. */
    if (time_stamp[0] && !ts_value(time_stamp, &ts_old))
        ts_old = 0;
    // Equal timestamps are refused as well, so at most one request is accepted for each second.
    // The test of time_stamp lets the first request in whatever its value.
    if (time_stamp[0] && ts_new <= ts_old) {
        LOG(MOD_STUN, 2, "Timestamp is not greater than old Timestamp!\n");
        return -1;
    }
    for (const char *c = id; *c; c++)
        if (!isdigit(static_cast<unsigned char>(*c))) {
            LOG(MOD_STUN, 2, "Message is not conist of digit!\n");
            return -1;
        }
    long long msg_id = atoll(id);
    // Only the last ID is remembered; older requests are already stopped by their timestamps.
    if (msg_id == udp_last_msg_id) {
        LOG(MOD_STUN, 2, "Message ID is equal to the recently recevied Message ID!\n");
        return -1;
    }
    cr_credentials cred;
    if (get_cr_credentials(&cred) != 0)
        return -1; /* unreadable, or not set: nothing can be accepted */
    if (strcmp(un, cred.username) != 0) {
        clear_cr_credentials(&cred);
        LOG(MOD_STUN, 2, "check UDP CON REQ name is fail!\n");
        return -1;
    }
    // Same order as in the target, without keys or separators; the sender must sign exactly this
    // text.
    std::string input = std::string(ts) + id + un + cn;
    unsigned char digest[SHA1_DIGEST_LEN];
    hmac_sha1(input.data(), input.size(), cred.password, strlen(cred.password), digest);
    // The password is wiped as soon as the digest exists, so no path below has to remember it.
    clear_cr_credentials(&cred);
    if (check_sig_digest(digest, sig) != 0) {
        LOG(MOD_STUN, 2, "UDP CON REQ HMAC SHA1 authenticate failed!\n");
        LOG(MOD_STUN, 2, "check HMAC-SHM1 fail!\n");
        return -1;
    }
    // Stored only now, so a wrongly signed datagram with a huge timestamp cannot block the genuine
    // requests that follow.
    COPY_FIELD(time_stamp, ts);
    udp_last_msg_id = msg_id;
    // A failed save does not refuse the request: the state in memory still stops a replay until
    // the agent restarts.
    if (save_replay_state() != 0)
        LOG(MOD_STUN, 1, "Can't save the UDP connection request state to %s\n", replay_path);
    raise_connection_request();
    LOG(MOD_STUN, 3, "UDP connection request accepted (ts %s, id %lld)\n", ts, msg_id);
    return 0;
}
