/*
 * Host configuration store: one file per record, replaced by rename.
 *
 * Invariant: a record file is only ever created complete (temporary name,
 * write, fdatasync, rename), so it is always either absent, the old value or
 * the new value. Temporary files start with "." and are never records; those
 * of writers that died are removed the first time a process opens the store.
 * The library keeps no state between calls (handles only count opens),
 * except the open transaction of a thread.
 *
 * Transactions: the writes and deletions a thread makes between tavel_begin
 * and tavel_commit are held in memory (its own reads see them), then each
 * new record is written complete under a ".txn." name, and one rename of the
 * journal, which lists them, makes the whole set the store's: renames and
 * unlinks that take no room carry it out, and an open that finds a journal
 * (left by a process cut in the middle) carries it out again before
 * anything is read. A cut before the journal's rename leaves the old
 * records and ".txn." files that the next open sweeps.
 * Records hold credentials (ACS and connection request passwords), so they
 * are readable by their owner only.
 */
#include "tavel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

int ensure_dir(const char *dir);

std::atomic<int> next_handle{1};
std::atomic<unsigned> tmp_seq{0};

std::string record_path(unsigned int id)
{
    char name[16];
    snprintf(name, sizeof(name), "/%08x", id);
    return std::string(tavel_dir()) + name;
}

int mkdirs(const std::string &path)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty())
            continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

/* Fault injection for power-cut and full-flash tests. TAVEL_FAIL_WRITE=k
 * makes this process's k-th record write fail with ENOSPC and change nothing
 * ("k+" fails the k-th and every later one: a full store);
 * TAVEL_KILL_WRITE=k ends the process with SIGKILL at its k-th record write,
 * before the record is replaced. Writes are counted per process, and only
 * while one of the two is set (0 counts without failing); TAVEL_WRITE_LOG
 * then names a file that gets "<count> <record id>" for each, so a test can
 * find the writes of the step it cuts. A transaction's commit counts each
 * record it writes under its ".txn." name, the journal's rename ("journal")
 * and each record it then moves into place (a cut there is after the
 * commit point; those steps take no room and never fail). */
std::atomic<unsigned long> write_count{0};

bool hook_hits(const char *setting, unsigned long n)
{
    char *end = nullptr;
    errno = 0;
    unsigned long k = strtoul(setting, &end, 10);
    if (end == setting || errno != 0 || k == 0)
        return false;
    if (*end == '+' && end[1] == '\0')
        return n >= k;
    return *end == '\0' && n == k;
}

/* Returns true when the write must fail without touching the store. */
bool write_fault_hook(const char *label)
{
    const char *fail = getenv("TAVEL_FAIL_WRITE");
    const char *kill_at = getenv("TAVEL_KILL_WRITE");
    if ((!fail || !*fail) && (!kill_at || !*kill_at))
        return false;
    unsigned long n = write_count.fetch_add(1) + 1;
    const char *trace = getenv("TAVEL_WRITE_LOG");
    if (trace && *trace) {
        if (FILE *f = fopen(trace, "a")) {
            fprintf(f, "%lu %s\n", n, label);
            fclose(f);
        }
    }
    if (kill_at && *kill_at && hook_hits(kill_at, n)) {
        raise(SIGKILL);
        _exit(137); // SIGKILL cannot be caught; never reached
    }
    if (fail && *fail && hook_hits(fail, n)) {
        errno = ENOSPC;
        return true;
    }
    return false;
}

/* TAVEL_FAIL_READ=<hex id> makes every read of that record fail with EIO
 * (a failing flash block), while the file TAVEL_FAIL_READ_WHILE names
 * exists when that is set, so a test can make the fault come and go. */
bool read_fault_hook(unsigned int id)
{
    const char *setting = getenv("TAVEL_FAIL_READ");
    if (!setting || !*setting)
        return false;
    char *end = nullptr;
    unsigned long want = strtoul(setting, &end, 16);
    if (end == setting || *end != '\0' || want != id)
        return false;
    const char *gate = getenv("TAVEL_FAIL_READ_WHILE");
    if (gate && *gate && access(gate, F_OK) != 0)
        return false;
    errno = EIO;
    return true;
}

bool record_write_hook(unsigned int id)
{
    char label[16];
    snprintf(label, sizeof(label), "%08x", id);
    return write_fault_hook(label);
}

int write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

/* Eight hex digits of this boot's identifier: temporaries named with
 * another boot's are stale whatever process id they carry (a gateway
 * starts its programs in the same order, with the same ids, every boot). */
const char *boot_tag()
{
    static std::once_flag once;
    static char tag[9] = "00000000";
    std::call_once(once, [] {
        char buf[64] = {};
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        size_t k = 0;
        for (ssize_t i = 0; i < n && k < 8; i++)
            if (isxdigit(static_cast<unsigned char>(buf[i])))
                tag[k++] = static_cast<char>(tolower(static_cast<unsigned char>(buf[i])));
        while (k < 8)
            tag[k++] = '0';
    });
    return tag;
}

std::string in_dir(const char *name)
{
    return std::string(tavel_dir()) + "/" + name;
}

int sync_dir()
{
    int fd = open(tavel_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

/* Writes a complete file: flushed before it is closed. */
int put_file(const std::string &path, int flags, const void *buf, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    if (fd < 0)
        return -1;
    int rc = write_all(fd, static_cast<const unsigned char *>(buf), size);
    if (rc == 0 && fdatasync(fd) != 0)
        rc = -1;
    if (close(fd) != 0)
        rc = -1;
    if (rc != 0) {
        int e = errno;
        unlink(path.c_str());
        errno = e;
    }
    return rc;
}

/* Replaces one record: a private temporary renamed over it. A temporary of
 * the same name can only be a stale one (the names are this process's own
 * and used once): it gives way. */
int replace_record(unsigned int id, const void *buf, size_t size)
{
    char tmpname[96];
    snprintf(tmpname, sizeof(tmpname), ".tmp.%08x.%s.%d.%u", id, boot_tag(),
             static_cast<int>(getpid()), tmp_seq.fetch_add(1));
    std::string tmp = in_dir(tmpname);
    int rc = put_file(tmp, O_EXCL, buf, size);
    if (rc != 0 && errno == EEXIST && unlink(tmp.c_str()) == 0)
        rc = put_file(tmp, O_EXCL, buf, size);
    if (rc != 0 && errno == ENOENT && ensure_dir(tavel_dir()) == 0)
        rc = put_file(tmp, O_EXCL, buf, size);
    if (rc != 0)
        return -1;
    if (rename(tmp.c_str(), record_path(id).c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

/* ---- transactions ---- */

const char JOURNAL[] = ".journal";
const char JOURNAL_TMP[] = ".journal.new";
const char LOCK[] = ".lock";
const uint32_t JOURNAL_MAGIC = 0x54564a31; // "TVJ1"
enum : uint8_t { OP_WRITE = 1, OP_DELETE = 2 };

struct transaction {
    int depth = 0;
    bool doomed = false; // an inner part gave up: the whole is dropped
    std::map<unsigned int, std::optional<std::vector<unsigned char>>> ops;
};
thread_local transaction txn;

std::string staged_name(unsigned int id)
{
    char name[32];
    snprintf(name, sizeof(name), ".txn.%08x", id);
    return in_dir(name);
}

uint32_t crc32_of(const unsigned char *p, size_t n)
{
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put32(std::vector<unsigned char> &out, uint32_t v)
{
    const auto *b = reinterpret_cast<const unsigned char *>(&v);
    out.insert(out.end(), b, b + 4);
}

uint32_t get32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

/* Commits of all processes and threads, and the recovery of a cut one, go
 * one at a time: an advisory lock on a file of the store. Without one (a
 * read-only store) nothing can be committed anyway. */
struct store_lock {
    int fd = -1;
    store_lock()
    {
        fd = open(in_dir(LOCK).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            fd = open(in_dir(LOCK).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~store_lock()
    {
        if (fd >= 0)
            close(fd); // releases the lock
    }
    store_lock(const store_lock &) = delete;
    store_lock &operator=(const store_lock &) = delete;
};

struct journal_op {
    uint8_t op;
    unsigned int id;
};

/* The journal's operations, or false when there is none or it is not
 * whole (it is renamed into place only once complete and flushed). */
bool read_journal(std::vector<journal_op> &ops)
{
    int fd = open(in_dir(JOURNAL).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<unsigned char> bytes;
    unsigned char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            bytes.insert(bytes.end(), buf, buf + n);
    close(fd);
    if (n < 0 || bytes.size() < 12 || get32(bytes.data()) != JOURNAL_MAGIC)
        return false;
    uint32_t count = get32(bytes.data() + 4);
    if (count > (bytes.size() - 12) / 5 || bytes.size() != 12 + size_t(count) * 5 ||
        get32(bytes.data() + bytes.size() - 4) != crc32_of(bytes.data(), bytes.size() - 4))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char *e = bytes.data() + 8 + i * 5;
        ops.push_back({e[0], get32(e + 1)});
    }
    return true;
}

/* Carries out a committed journal (again: every step may already have been
 * done) and removes it. Called with the store lock held. */
void roll_forward(const std::vector<journal_op> &ops, bool counted)
{
    for (const journal_op &o : ops) {
        if (counted)
            record_write_hook(o.id); // a cut here is after the commit point
        if (o.op == OP_WRITE) {
            rename(staged_name(o.id).c_str(), record_path(o.id).c_str());
        } else if (o.op == OP_DELETE) {
            unlink(record_path(o.id).c_str());
        }
    }
    sync_dir();
    unlink(in_dir(JOURNAL).c_str());
    sync_dir();
}

/* Removes what a commit cut before its journal's rename left: the records
 * it had staged and its unfinished journal. Called with the store lock held
 * and no journal present. */
void drop_staged()
{
    DIR *d = opendir(tavel_dir());
    if (!d)
        return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d))
        if (strncmp(e->d_name, ".txn.", 5) == 0 || strcmp(e->d_name, JOURNAL_TMP) == 0)
            stale.emplace_back(e->d_name);
    closedir(d);
    for (const std::string &name : stale)
        unlink(in_dir(name.c_str()).c_str());
}

/* A journal left by a process cut in the middle of its commit is carried
 * out before this process reads anything. */
void recover(bool sweep)
{
    if (!sweep && access(in_dir(JOURNAL).c_str(), F_OK) != 0)
        return;
    store_lock lock;
    std::vector<journal_op> ops;
    if (read_journal(ops))
        roll_forward(ops, false);
    else
        unlink(in_dir(JOURNAL).c_str()); // never complete: never committed
    drop_staged();
}

int commit_ops(const transaction &t)
{
    if (t.ops.empty())
        return 0;
    store_lock lock;
    drop_staged();
    std::vector<unsigned char> journal;
    put32(journal, JOURNAL_MAGIC);
    put32(journal, static_cast<uint32_t>(t.ops.size()));
    std::vector<journal_op> ops;
    for (const auto &[id, data] : t.ops) {
        uint8_t op = data ? OP_WRITE : OP_DELETE;
        if (data) {
            if (record_write_hook(id) ||
                put_file(staged_name(id), O_TRUNC, data->data(), data->size()) != 0) {
                int e = errno;
                drop_staged();
                errno = e;
                return -1;
            }
        }
        journal.push_back(op);
        put32(journal, id);
        ops.push_back({op, id});
    }
    put32(journal, crc32_of(journal.data(), journal.size()));
    if (write_fault_hook("journal") ||
        put_file(in_dir(JOURNAL_TMP), O_TRUNC, journal.data(), journal.size()) != 0 ||
        rename(in_dir(JOURNAL_TMP).c_str(), in_dir(JOURNAL).c_str()) != 0) {
        int e = errno;
        unlink(in_dir(JOURNAL_TMP).c_str());
        drop_staged();
        errno = e;
        return -1;
    }
    /* The commit point: from here on the new records are the store's. */
    sync_dir();
    roll_forward(ops, true);
    return 0;
}

bool record_exists(unsigned int id)
{
    return access(record_path(id).c_str(), F_OK) == 0;
}

} // namespace

extern "C" const char *tavel_dir(void)
{
    const char *d = getenv("TAVEL_DIR");
    return (d && *d) ? d : TAVEL_DEFAULT_DIR;
}

namespace
{

/*
 * Removes the temporary files of writers that were killed before their
 * rename: ".tmp.<id>.<boot>.<pid>.<seq>" of another boot, or whose process
 * no longer runs or is this one (which has written nothing yet), and the
 * older ".tmp.<id>.<pid>.<seq>" likewise by process. Temporaries of live
 * processes of this boot (writes in progress elsewhere) are left alone.
 */
void remove_stale_temporaries()
{
    DIR *d = opendir(tavel_dir());
    if (!d)
        return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        unsigned id = 0, seq = 0;
        int pid = 0, used = 0;
        char boot[9] = {};
        bool other_boot = false;
        if (sscanf(e->d_name, ".tmp.%8x.%8[0-9a-f].%d.%u%n", &id, boot, &pid, &seq, &used) == 4 &&
            e->d_name[used] == '\0' && strlen(boot) == 8) {
            other_boot = strcmp(boot, boot_tag()) != 0;
        } else if (sscanf(e->d_name, ".tmp.%8x.%d.%u%n", &id, &pid, &seq, &used) != 3 ||
                   e->d_name[used] != '\0') {
            continue;
        }
        if (pid <= 0 && !other_boot)
            continue;
        if (other_boot || pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH))
            stale.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : stale)
        unlink(in_dir(name.c_str()).c_str());
}

/* The directory exists (made when missing) and is a directory. */
int ensure_dir(const char *dir)
{
    struct stat st;
    if (stat(dir, &st) != 0 && (mkdirs(dir) != 0 || stat(dir, &st) != 0))
        return -1;
    return S_ISDIR(st.st_mode) ? 0 : -1;
}

} // namespace

extern "C" int open_tavel(int, int)
{
    /* A whole-tree read opens the store once per value, so the directory is
     * checked (and made) and its temporaries swept only at the first open
     * of a process and directory; a store removed later is made again by
     * the write that needs it, and reads of it find nothing. A journal of a
     * cut commit is looked for at every open (one access call): another
     * process may have been cut since. */
    static std::mutex ready_lock;
    static std::string ready;
    const char *dir = tavel_dir();
    bool first = false;
    {
        std::lock_guard<std::mutex> g(ready_lock);
        if (ready != dir) {
            if (ensure_dir(dir) != 0)
                return -1;
            remove_stale_temporaries();
            ready = dir;
            first = true;
        }
    }
    if (txn.depth == 0)
        recover(first);
    return next_handle.fetch_add(1) & 0x7fffffff;
}

extern "C" int close_tavel(int handle)
{
    return handle < 0 ? -1 : 0;
}

extern "C" int read_tavel(int handle, unsigned int id, void *buf, int size, int)
{
    if (handle < 0 || size < 0 || (size > 0 && !buf))
        return -1;
    if (txn.depth > 0) {
        auto it = txn.ops.find(id);
        if (it != txn.ops.end()) {
            if (!it->second) {
                errno = ENOENT;
                return -1;
            }
            int n = std::min(size, static_cast<int>(it->second->size()));
            if (n > 0)
                memcpy(buf, it->second->data(), static_cast<size_t>(n));
            return n;
        }
    }
    if (read_fault_hook(id))
        return -1;
    int fd = open(record_path(id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1; // errno ENOENT: absent
    int got = 0;
    auto *p = static_cast<unsigned char *>(buf);
    while (got < size) {
        ssize_t r = read(fd, p + got, static_cast<size_t>(size - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r < 0) {
                int e = errno;
                close(fd);
                errno = e;
                return -1;
            }
            break;
        }
        got += static_cast<int>(r);
        /* Records are regular files: a short read is their end, and the
         * extra read to see it would cost a system call per value. */
        if (got < size)
            break;
    }
    close(fd);
    return got;
}

extern "C" int write_tavel(int handle, unsigned int id, const void *buf, int size, int)
{
    if (handle < 0 || size < 0 || (size > 0 && !buf))
        return -1;
    if (txn.depth > 0) {
        const auto *p = static_cast<const unsigned char *>(buf);
        txn.ops[id] = std::vector<unsigned char>(p, p + size);
        return 0;
    }
    if (record_write_hook(id))
        return -1;
    return replace_record(id, buf, static_cast<size_t>(size));
}

extern "C" int tavel_begin(int handle)
{
    if (handle < 0)
        return -1;
    if (txn.depth++ == 0) {
        txn.doomed = false;
        txn.ops.clear();
    }
    return 0;
}

extern "C" int tavel_commit(int handle)
{
    if (txn.depth <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (--txn.depth > 0)
        return txn.doomed ? -1 : 0;
    transaction t;
    std::swap(t, txn);
    if (handle < 0 || t.doomed) {
        errno = ECANCELED;
        return -1;
    }
    return commit_ops(t);
}

extern "C" void tavel_abort(int)
{
    if (txn.depth <= 0)
        return;
    txn.doomed = true;
    if (--txn.depth == 0) {
        txn.ops.clear();
        txn.doomed = false;
    }
}

extern "C" int tavel_in_transaction(void)
{
    return txn.depth > 0;
}

extern "C" int delete_tavel(int handle, unsigned int id)
{
    if (handle < 0)
        return -1;
    if (txn.depth > 0) {
        auto it = txn.ops.find(id);
        bool present = it != txn.ops.end() ? it->second.has_value() : record_exists(id);
        if (!present)
            return -1;
        txn.ops[id] = std::nullopt;
        return 0;
    }
    return unlink(record_path(id).c_str()) == 0 ? 0 : -1;
}

extern "C" int list_tavel(int handle, void (*fn)(unsigned int, void *), void *arg)
{
    if (handle < 0)
        return -1;
    DIR *d = opendir(tavel_dir());
    if (!d)
        return errno == ENOENT ? 0 : -1; // a store removed since holds nothing
    std::vector<unsigned int> ids;
    /* readdir ends with a null both at the end and on an error (a 32-bit
     * program without large-file support on a big file system stops with
     * EOVERFLOW): only errno tells them apart, and a half-read list must not
     * pass for the whole store. */
    errno = 0;
    while (dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (strlen(n) != 8 || strspn(n, "0123456789abcdef") != 8)
            continue;
        ids.push_back(static_cast<unsigned int>(strtoul(n, nullptr, 16)));
        errno = 0;
    }
    int err = errno;
    closedir(d);
    if (err != 0)
        return -1;
    if (txn.depth > 0) {
        for (const auto &[id, data] : txn.ops) {
            auto at = std::find(ids.begin(), ids.end(), id);
            if (data && at == ids.end())
                ids.push_back(id);
            else if (!data && at != ids.end())
                ids.erase(at);
        }
    }
    std::sort(ids.begin(), ids.end());
    if (fn)
        for (unsigned int id : ids)
            fn(id, arg);
    return static_cast<int>(ids.size());
}
