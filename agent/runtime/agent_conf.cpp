/*
 * agent_conf: line-per-field records kept in text files.
 *
 * One table per record says, line by line, which field the line fills and
 * how wide it is; reading and writing walk that table, so no line can land
 * outside its field.
 */
#include "agent_conf.h"

#include "atomic_file.h"
#include "cwmp_time.h"
#include "global_res.h"
#include "logger.h"

#include <tavel.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static const char LOG_UNIT[] = "agent_conf";

namespace
{

enum field_kind { F_TEXT, F_INT, F_U16 };

struct field {
    field_kind kind;
    size_t offset;
    size_t width; /* texts only */
};

#define TEXT(rec, f)                                                                               \
    {                                                                                              \
        F_TEXT, offsetof(rec, f), sizeof(rec::f)                                                   \
    }
#define INT(rec, f)                                                                                \
    {                                                                                              \
        F_INT, offsetof(rec, f), 0                                                                 \
    }
#define U16(rec, f)                                                                                \
    {                                                                                              \
        F_U16, offsetof(rec, f), 0                                                                 \
    }

const field agent_fields[] = {
    TEXT(agent_conf, url),
    TEXT(agent_conf, username),
    TEXT(agent_conf, password),
    U16(agent_conf, periodic_enable),
    INT(agent_conf, periodic_interval),
    TEXT(agent_conf, periodic_time),
    TEXT(agent_conf, aux_text),
    INT(agent_conf, ser_port),
    TEXT(agent_conf, conn_username),
    TEXT(agent_conf, conn_password),
    INT(agent_conf, max_try_time),
    TEXT(agent_conf, reboot_cmd_key),
    INT(agent_conf, flag_reboot),
};

const field udp_fields[] = {
    U16(udpdiag_info, enable),
    TEXT(udpdiag_info, interface),
    INT(udpdiag_info, udp_port),
    TEXT(udpdiag_info, source_ip),
    U16(udpdiag_info, echo_plus_enabled),
    U16(udpdiag_info, echo_plus_supported),
    INT(udpdiag_info, packets_received),
    INT(udpdiag_info, packets_responded),
    INT(udpdiag_info, bytes_received),
    INT(udpdiag_info, bytes_responded),
    TEXT(udpdiag_info, time_first_packet),
    TEXT(udpdiag_info, time_last_packet),
};

const field ul_fields[] = {
    TEXT(uldiag_info, state),
    TEXT(uldiag_info, interface),
    TEXT(uldiag_info, url),
    U16(uldiag_info, dscp),
    U16(uldiag_info, ethernet_priority),
    INT(uldiag_info, test_file_length),
    TEXT(uldiag_info, rom_time),
    TEXT(uldiag_info, bom_time),
    TEXT(uldiag_info, eom_time),
    INT(uldiag_info, total_bytes_sent),
    TEXT(uldiag_info, tcp_open_request_time),
    TEXT(uldiag_info, tcp_open_response_time),
};

const field dl_fields[] = {
    TEXT(dldiag_info, state),
    TEXT(dldiag_info, interface),
    TEXT(dldiag_info, url),
    U16(dldiag_info, dscp),
    U16(dldiag_info, ethernet_priority),
    TEXT(dldiag_info, rom_time),
    TEXT(dldiag_info, bom_time),
    TEXT(dldiag_info, eom_time),
    INT(dldiag_info, test_bytes_received),
    INT(dldiag_info, total_bytes_received),
    TEXT(dldiag_info, tcp_open_request_time),
    TEXT(dldiag_info, tcp_open_response_time),
};

#undef TEXT
#undef INT
#undef U16

template <size_t N> constexpr size_t count(const field (&)[N])
{
    return N;
}

/* Clears the record and fills it from the file at path. */
int read_record(const char *path, const field *fields, size_t nfields, void *rec, size_t size)
{
    memset(rec, 0, size);
    struct stat st;
    if (stat(path, &st) != 0) {
        printf("File %s not exist\n", path);
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Can't open file %s\n", path);
        return -1;
    }
    char buf[4097];
    ssize_t n = read(fd, buf, 4096);
    close(fd);
    if (n <= 0) {
        printf("Read file %s error\n", path);
        return -1;
    }
    buf[n] = '\0';
    char *line = buf;
    auto *base = static_cast<unsigned char *>(rec);
    for (size_t i = 0; i < nfields; i++) {
        char *nl = strchr(line, '\n');
        if (!nl)
            break; /* text after the last line feed does not count */
        *nl = '\0';
        const field &f = fields[i];
        if (f.kind == F_TEXT) {
            copy_field(reinterpret_cast<char *>(base + f.offset), f.width, line);
        } else if (f.kind == F_INT) {
            int v = atoi(line);
            memcpy(base + f.offset, &v, sizeof(v));
        } else {
            auto v = static_cast<unsigned short>(atoi(line));
            memcpy(base + f.offset, &v, sizeof(v));
        }
        line = nl + 1;
    }
    return 0;
}

/* Writes the whole file anew: temporary file in the same directory, then
 * rename, so readers see the old or the new file and never a mix. 0, -1
 * when the file can't be written, -2 when the record can't be one. */
int write_record(const char *path, const field *fields, size_t nfields, const void *rec)
{
    std::string text;
    const auto *base = static_cast<const unsigned char *>(rec);
    char num[16];
    for (size_t i = 0; i < nfields; i++) {
        const field &f = fields[i];
        if (f.kind == F_TEXT) {
            const char *s = reinterpret_cast<const char *>(base + f.offset);
            size_t len = strnlen(s, f.width);
            /* One line per field: a text holding a line feed would shift
             * every later line, so the whole write is refused. */
            if (memchr(s, '\n', len)) {
                printf("Can't store a line feed in line %zu of %s\n", i + 1, path);
                return -2;
            }
            text.append(s, len);
        } else if (f.kind == F_INT) {
            int v;
            memcpy(&v, base + f.offset, sizeof(v));
            snprintf(num, sizeof(num), "%d", v);
            text += num;
        } else {
            unsigned short v;
            memcpy(&v, base + f.offset, sizeof(v));
            snprintf(num, sizeof(num), "%d", v);
            text += num;
        }
        text += '\n';
    }
    /* agent.conf carries the ACS and connection request passwords as plain
     * lines (its format is fixed), so only the agent's own user may read it.
     * Flushed before the rename: a power cut must not lose a pending Reboot. */
    if (replace_file(path, text.data(), text.size(), 0600) != 0) {
        LOG(MOD_INIT, 1, "Can't write file %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

/* Whether the file at path holds exactly lines complete lines, all text. */
bool whole_record(const char *path, size_t lines)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4097];
    ssize_t n = read(fd, buf, 4096);
    close(fd);
    if (n <= 0 || buf[n - 1] != '\n' || memchr(buf, '\0', static_cast<size_t>(n)))
        return false;
    size_t found = 0;
    for (ssize_t i = 0; i < n; i++)
        found += buf[i] == '\n';
    return found == lines;
}

std::string diag_path(const char *name)
{
    return std::string(diag_dir()) + name;
}

void ensure_dir(const char *dir)
{
    std::string cur;
    for (const char *p = dir; *p; p++) {
        cur += *p;
        if (*p == '/' && cur.size() > 1)
            mkdir(cur.c_str(), 0755);
    }
}

} // namespace

const char *diag_dir()
{
    static char dir[PATH_BUF];
    const char *env = getenv("ORVANE_DIAG_DIR");
    if (!env || !*env)
        return "/etc/Orvane/diagnostics/";
    size_t len = strnlen(env, PATH_BUF - 2);
    memcpy(dir, env, len);
    if (dir[len - 1] != '/')
        dir[len++] = '/';
    dir[len] = '\0';
    return dir;
}

/*
 * The record as last set: readers get it from memory, so the agent goes on
 * with its settings when agent.conf can't be written (a full partition).
 * Guarded by agent_conf_lock; unset until init_agent_conf.
 */
static pthread_mutex_t agent_conf_lock = PTHREAD_MUTEX_INITIALIZER;
static agent_conf agent_conf_mem;
static char agent_conf_mem_path[PATH_BUF]; /* the file agent_conf_mem stands for */

int get_agent_conf(agent_conf *rec)
{
    pthread_mutex_lock(&agent_conf_lock);
    bool held = agent_conf_mem_path[0] && strcmp(agent_conf_mem_path, agent_conf_path) == 0;
    if (held)
        *rec = agent_conf_mem;
    pthread_mutex_unlock(&agent_conf_lock);
    if (held)
        return 0;
    return read_record(agent_conf_path, agent_fields, count(agent_fields), rec, sizeof(*rec));
}

int set_agent_conf(const agent_conf *rec)
{
    pthread_mutex_lock(&agent_conf_lock);
    int rc = write_record(agent_conf_path, agent_fields, count(agent_fields), rec);
    /* A record the file refuses (a line feed in a text) is refused in
     * memory too; one the disk can't take holds in memory. */
    if (rc != -2) {
        agent_conf_mem = *rec;
        copy_field(agent_conf_mem_path, sizeof(agent_conf_mem_path), agent_conf_path);
    }
    pthread_mutex_unlock(&agent_conf_lock);
    return rc == 0 ? 0 : -1;
}

/*
 * The PeriodicInformTime last set, so that the schedule keeps its phase
 * across a restart; unset when none was stored, or when the stored text is
 * no time from 1970 on in the 19-character form (perhaps followed by a
 * fraction of a second and "Z") (an unknown time such as
 * 0001-01-01T00:00:00Z leaves the agent its default reference).
 */
static void stored_periodic_time(int h, char *out, size_t width)
{
    char text[32] = {};
    copy_field(out, width, PERIODIC_TIME_UNSET);
    if (read_tavel(h, REC_PERIODIC_TIME, text, sizeof(text) - 1, 0) < 19)
        return;
    static const char form[] = "dddd-dd-ddTdd:dd:dd";
    for (size_t i = 0; i < 19; i++) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == 'd' ? !digit : text[i] != form[i])
            return;
    }
    /* A fraction of a second and a "Z" kept as the ACS wrote them: the
     * schedule runs to the second. */
    const char *rest = text + 19;
    if (*rest == '.') {
        size_t digits = strspn(rest + 1, "0123456789");
        rest += digits ? 1 + digits : 0;
    }
    if ((*rest != '\0' && strcmp(rest, "Z") != 0) || strncmp(text, "1970", 4) < 0)
        return;
    text[19] = '\0';
    copy_field(out, width, text);
}

namespace
{

/* The settings an ACS may change through ManagementServer that agent.conf
 * holds as texts: the record of each and its field. */
struct held_text {
    unsigned id;
    size_t offset;
    size_t width;
};
const held_text HELD_TEXTS[] = {
    {0x300005, offsetof(agent_conf, url), sizeof(agent_conf::url)},
    {0x300006, offsetof(agent_conf, username), sizeof(agent_conf::username)},
    {0x300007, offsetof(agent_conf, password), sizeof(agent_conf::password)},
    {0x300012, offsetof(agent_conf, conn_username), sizeof(agent_conf::conn_username)},
    {0x300013, offsetof(agent_conf, conn_password), sizeof(agent_conf::conn_password)},
};

/* Each held text from its record (absent: empty), bounded by its field. */
void read_held_texts(int h, agent_conf *rec)
{
    auto *base = reinterpret_cast<unsigned char *>(rec);
    for (const held_text &t : HELD_TEXTS) {
        char *field = reinterpret_cast<char *>(base + t.offset);
        memset(field, 0, t.width);
        read_tavel(h, t.id, field, static_cast<int>(t.width - 1), 0);
    }
}

} // namespace

int init_agent_conf()
{
    agent_conf rec;
    memset(&rec, 0, sizeof(rec));
    int h = open_tavel(0, 0);
    read_held_texts(h, &rec);
    read_tavel(h, 0x300020, &rec.periodic_enable, 2, 0x8000);
    read_tavel(h, 0x300021, &rec.periodic_interval, 4, 0);
    stored_periodic_time(h, rec.periodic_time, sizeof(rec.periodic_time));
    read_tavel(h, 0x80300110, rec.aux_text, sizeof(rec.aux_text) - 1, 4);
    read_tavel(h, 0x300011, &rec.ser_port, 4, 0);
    /* Failed attempts after which the retry wait stops growing: TR-069's
     * table grows ten times (5-10 s up to 2560-5120 s). */
    rec.max_try_time = 10;
    read_tavel(h, 0x300014, rec.reboot_cmd_key, sizeof(rec.reboot_cmd_key) - 1, 4);
    rec.flag_reboot = 0;
    close_tavel(h);
    /* A stored text holding a line feed can't be written as one line: it is
     * refused (left empty) here as set_agent_conf refuses it, so that the
     * agent still starts. */
    for (char *text : {rec.url, rec.username, rec.password, rec.aux_text, rec.conn_username,
                       rec.conn_password, rec.reboot_cmd_key}) {
        if (strchr(text, '\n')) {
            printf("Stored text with a line feed left out of %s\n", agent_conf_path);
            text[0] = '\0';
        }
    }

    /* A Reboot accepted before the restart is still to be reported. */
    agent_conf old;
    if (access(agent_conf_path, F_OK) == 0) {
        /* Everything else is rebuilt from the store; only a pending Reboot
         * is taken over, and only from a whole file. */
        if (!whole_record(agent_conf_path, count(agent_fields)))
            LOG(MOD_INIT, 1, "%s damaged: rebuilt from the store, no pending Reboot kept\n",
                agent_conf_path);
        else if (read_record(agent_conf_path, agent_fields, count(agent_fields), &old,
                             sizeof(old)) == 0 &&
                 old.flag_reboot == 1) {
            copy_field(rec.reboot_cmd_key, sizeof(rec.reboot_cmd_key), old.reboot_cmd_key);
            rec.flag_reboot = 1;
        }
    }
    memset(&old, 0, sizeof(old));
    /* The settings hold in memory even when the file can't be written. */
    if (set_agent_conf(&rec) != 0)
        LOG(MOD_INIT, 1, "Set agent info error: %s not written, the settings hold in memory\n",
            agent_conf_path);
    memset(&rec, 0, sizeof(rec));
    return 0;
}

bool cwmp_enabled()
{
    int h = open_tavel(0, 0);
    int v = 1;
    int n = read_tavel(h, DEV_REC_ENABLE_CWMP, &v, 4, 0);
    close_tavel(h);
    return n != 4 || v != 0;
}

int notification_throttle()
{
    int h = open_tavel(0, 0);
    int v = 0;
    int n = read_tavel(h, DEV_REC_NOTIFY_THROTTLE, &v, 4, 0);
    close_tavel(h);
    return n == 4 && v > 0 ? v : 0;
}

int keep_periodic_setting(char which, long long value)
{
    /* The store is what agent.conf is rebuilt from at the next start. A
     * setting the device library stored before it told us is there
     * already: nothing is written, so the command is applied at once. */
    int h = open_tavel(0, 0);
    int rc = -1;
    if (which == '5' && value >= 1 && value <= 0x7fffffff) {
        int v = static_cast<int>(value), held = 0;
        bool same = read_tavel(h, 0x300021, &held, 4, 0) == 4 && held == v;
        rc = same ? 0 : write_tavel(h, 0x300021, &v, 4, 0);
    } else if (which == '8' && (value == 0 || value == 1)) {
        unsigned short v = static_cast<unsigned short>(value), held = 2;
        bool same = read_tavel(h, 0x300020, &held, 2, 0) == 2 && held == v;
        rc = same ? 0 : write_tavel(h, 0x300020, &v, 2, 0);
    } else if (which == '9' && value >= 0 && value <= 0x7fffffff) {
        char stored[CWMP_TIME_LEN];
        if (format_time(value, stored, sizeof(stored)) == 0) {
            /* The device library stores an ACS's time as the ACS wrote it
             * (its fraction of a second, its "Z", TR-069's unknown time)
             * and then tells us the instant: that record stays. */
            char held[32] = {};
            read_tavel(h, REC_PERIODIC_TIME, held, sizeof(held) - 1, 0);
            bool same =
                strncmp(held, stored, 19) == 0 || (value == PERIODIC_TIME_DEFAULT_SECONDS &&
                                                   strncmp(held, PERIODIC_TIME_UNSET, 19) == 0);
            rc = same ? 0
                      : write_tavel(h, REC_PERIODIC_TIME, stored,
                                    static_cast<int>(strlen(stored) + 1), 0);
        }
    }
    close_tavel(h);
    return rc == 0 ? 0 : -1;
}

int reload_agent_settings()
{
    agent_conf rec;
    if (get_agent_conf(&rec) != 0)
        return -1;
    int h = open_tavel(0, 0);
    read_held_texts(h, &rec);
    close_tavel(h);
    /* A text with a line feed cannot be one line of agent.conf; the device
     * library refuses such values, so one here is a damaged record. */
    int rc = set_agent_conf(&rec);
    memset(&rec, 0, sizeof(rec));
    return rc;
}

int get_conn_req_credentials(conn_req_credentials *out)
{
    memset(out, 0, sizeof(*out));
    agent_conf conf;
    if (get_agent_conf(&conf) != 0)
        return -1;
    COPY_FIELD(out->username, conf.conn_username);
    COPY_FIELD(out->password, conf.conn_password);
    memset(&conf, 0, sizeof(conf));
    return 0;
}

extern "C" int get_udpdiag_info(udpdiag_info *rec)
{
    return read_record(diag_path("udpechodiag.info").c_str(), udp_fields, count(udp_fields), rec,
                       sizeof(*rec));
}

extern "C" int get_uldiag_info(uldiag_info *rec)
{
    return read_record(diag_path("http_uldiag.info").c_str(), ul_fields, count(ul_fields), rec,
                       sizeof(*rec));
}

extern "C" int get_dldiag_info(dldiag_info *rec)
{
    return read_record(diag_path("http_dldiag.info").c_str(), dl_fields, count(dl_fields), rec,
                       sizeof(*rec));
}

extern "C" int set_udpdiag_info(const udpdiag_info *rec)
{
    return write_record(diag_path("udpechodiag.info").c_str(), udp_fields, count(udp_fields), rec);
}

extern "C" int set_uldiag_info(const uldiag_info *rec)
{
    return write_record(diag_path("http_uldiag.info").c_str(), ul_fields, count(ul_fields), rec);
}

extern "C" int set_dldiag_info(const dldiag_info *rec)
{
    return write_record(diag_path("http_dldiag.info").c_str(), dl_fields, count(dl_fields), rec);
}

extern "C" int init_udpdiag_info()
{
    udpdiag_info rec;
    memset(&rec, 0, sizeof(rec));
    rec.udp_port = 1500;
    rec.echo_plus_supported = 1;
    COPY_FIELD(rec.time_first_packet, DIAG_TIME_DEFAULT);
    COPY_FIELD(rec.time_last_packet, DIAG_TIME_DEFAULT);
    ensure_dir(diag_dir());
    if (set_udpdiag_info(&rec) != 0) {
        printf("Set UDP echo diagnostics info error\n");
        return -1;
    }
    return 0;
}

extern "C" int init_uldiag_info()
{
    uldiag_info rec;
    memset(&rec, 0, sizeof(rec));
    COPY_FIELD(rec.state, "None");
    COPY_FIELD(rec.url, DEFAULT_UL_DIAG_URL);
    rec.test_file_length = 4096;
    for (char *t : {rec.rom_time, rec.bom_time, rec.eom_time, rec.tcp_open_request_time,
                    rec.tcp_open_response_time})
        copy_field(t, 32, DIAG_TIME_DEFAULT);
    ensure_dir(diag_dir());
    if (set_uldiag_info(&rec) != 0) {
        printf("Set upload diagnostics info error\n");
        return -1;
    }
    return 0;
}

extern "C" int init_dldiag_info()
{
    dldiag_info rec;
    memset(&rec, 0, sizeof(rec));
    COPY_FIELD(rec.state, "None");
    COPY_FIELD(rec.url, DEFAULT_DL_DIAG_URL);
    for (char *t : {rec.rom_time, rec.bom_time, rec.eom_time, rec.tcp_open_request_time,
                    rec.tcp_open_response_time})
        copy_field(t, 32, DIAG_TIME_DEFAULT);
    ensure_dir(diag_dir());
    if (set_dldiag_info(&rec) != 0) {
        printf("Set download diagnostics info error\n");
        return -1;
    }
    return 0;
}
