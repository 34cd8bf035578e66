/*
 * Host configuration store: one file per record, replaced by rename.
 *
 * Invariant: a record file is only ever created complete (temporary name,
 * write, fdatasync, rename), so it is always either absent, the old value or
 * the new value. Temporary files start with "." and are never records; those
 * of writers that died are removed the first time a process opens the store.
 * The library keeps no state between calls: handles only count opens.
 * Records hold credentials (ACS and connection request passwords), so they
 * are readable by their owner only.
 */
#include "tavel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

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
 * find the writes of the step it cuts. */
std::atomic<unsigned long> write_count{0};

bool hook_hits(const char *spec, unsigned long n)
{
    char *end = nullptr;
    errno = 0;
    unsigned long k = strtoul(spec, &end, 10);
    if (end == spec || errno != 0 || k == 0)
        return false;
    if (*end == '+' && end[1] == '\0')
        return n >= k;
    return *end == '\0' && n == k;
}

/* Returns true when the write must fail without touching the store. */
bool write_fault_hook(unsigned int id)
{
    const char *fail = getenv("TAVEL_FAIL_WRITE");
    const char *kill_at = getenv("TAVEL_KILL_WRITE");
    if ((!fail || !*fail) && (!kill_at || !*kill_at))
        return false;
    unsigned long n = write_count.fetch_add(1) + 1;
    const char *trace = getenv("TAVEL_WRITE_LOG");
    if (trace && *trace) {
        if (FILE *f = fopen(trace, "a")) {
            fprintf(f, "%lu %08x\n", n, id);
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
 * rename: ".tmp.<id>.<pid>.<seq>" whose process no longer runs. Temporaries
 * of live processes (writes in progress elsewhere) are left alone.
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
        if (sscanf(e->d_name, ".tmp.%8x.%d.%u%n", &id, &pid, &seq, &used) != 3 ||
            e->d_name[used] != '\0' || pid <= 0)
            continue;
        if (kill(pid, 0) != 0 && errno == ESRCH)
            stale.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : stale)
        unlink((std::string(tavel_dir()) + "/" + name).c_str());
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
     * the write that needs it, and reads of it find nothing. */
    static std::mutex ready_lock;
    static std::string ready;
    const char *dir = tavel_dir();
    std::lock_guard<std::mutex> g(ready_lock);
    if (ready != dir) {
        if (ensure_dir(dir) != 0)
            return -1;
        remove_stale_temporaries();
        ready = dir;
    }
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
    int fd = open(record_path(id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int got = 0;
    auto *p = static_cast<unsigned char *>(buf);
    while (got < size) {
        ssize_t r = read(fd, p + got, static_cast<size_t>(size - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r < 0)
                got = -1;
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
    if (write_fault_hook(id))
        return -1;
    char tmpname[96];
    snprintf(tmpname, sizeof(tmpname), "/.tmp.%08x.%d.%u", id, static_cast<int>(getpid()),
             tmp_seq.fetch_add(1));
    std::string tmp = std::string(tavel_dir()) + tmpname;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT && ensure_dir(tavel_dir()) == 0)
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int rc = write_all(fd, static_cast<const unsigned char *>(buf), static_cast<size_t>(size));
    if (rc == 0 && fdatasync(fd) != 0)
        rc = -1;
    if (close(fd) != 0)
        rc = -1;
    if (rc == 0 && rename(tmp.c_str(), record_path(id).c_str()) != 0)
        rc = -1;
    if (rc != 0)
        unlink(tmp.c_str());
    return rc;
}

extern "C" int delete_tavel(int handle, unsigned int id)
{
    if (handle < 0)
        return -1;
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
    std::sort(ids.begin(), ids.end());
    if (fn)
        for (unsigned int id : ids)
            fn(id, arg);
    return static_cast<int>(ids.size());
}
