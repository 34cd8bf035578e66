/*
 * Host kernel layer: the /proc tree. tree_lock guards the links and names of
 * the tree; call_lock is held shared while a handler runs and exclusively
 * while an entry is removed, so removal waits for running handlers. A
 * handler may create entries (tree_lock only) but must not remove any.
 *
 * The `kproc` command's server thread owns its socket; it holds no lock
 * between requests.
 */
#include "kproc.h"
#include "kcore.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{

// Where both locks are needed, call_lock is taken first and tree_lock second. tree_lock is not
// recursive, so it has to be free again before a handler runs, or a handler that creates an entry
// would deadlock.
std::mutex tree_lock;
std::shared_mutex call_lock;
// Counts removals that have not yet got call_lock, which lets a caller see that a removal is
// blocked behind a running handler.
std::atomic<long> removals_waiting{0};
struct proc_dir_entry proc_root_dir = {"",      0555,    nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, true,    nullptr};

// name need not end at len, as walk_dirs passes a piece of a longer path. Comparing the lengths
// first keeps "gpio" from matching "gpio2". The caller holds tree_lock.
struct proc_dir_entry *find_child(struct proc_dir_entry *dir, const char *name, size_t len)
{
    for (struct proc_dir_entry *e = dir->subdir; e; e = e->next)
        if (strlen(e->name) == len && memcmp(e->name, name, len) == 0)
            return e;
    return nullptr;
}

/* Walks every component but the last; *last is the final component. */
struct proc_dir_entry *walk_dirs(const char *name, struct proc_dir_entry *parent, const char **last)
{
    struct proc_dir_entry *dir = parent ? parent : &proc_root_dir;
    const char *p = name;
    // Empty components are skipped, so leading and doubled slashes do no harm. For "/a/b" the
    // first slash is skipped, "a" is looked up as a directory and *last becomes "b". For "a/"
    // *last is the empty string, which matches no entry because add_entry refuses empty names.
    for (const char *slash; (slash = strchr(p, '/')) != nullptr; p = slash + 1) {
        if (slash == p)
            continue;
        dir = find_child(dir, p, static_cast<size_t>(slash - p));
        if (!dir || !dir->is_dir)
            return nullptr;
    }
    *last = p;
    return dir;
}

struct proc_dir_entry *lookup(const char *path)
{
    const char *last = nullptr;
    struct proc_dir_entry *dir = walk_dirs(path, nullptr, &last);
    return dir ? find_child(dir, last, strlen(last)) : nullptr;
}

struct proc_dir_entry *add_entry(const char *name, mode_t mode, struct proc_dir_entry *parent,
                                 bool is_dir)
{
    std::lock_guard<std::mutex> g(tree_lock);
    const char *last = nullptr;
    struct proc_dir_entry *dir = walk_dirs(name, parent, &last);
    if (!dir)
        return nullptr;
    size_t len = strlen(last);
    // The length limit leaves room for the terminating zero that memcpy brings along. Refusing
    // duplicates keeps each name unique in its directory, so removal can stop at the first match.
    if (len == 0 || len >= PROC_NAME_LEN || find_child(dir, last, len))
        return nullptr;
    auto *e = new proc_dir_entry{};
    memcpy(e->name, last, len + 1);
    e->mode = mode;
    e->is_dir = is_dir;
    e->parent = dir;
    // New entries go to the head of the list, so siblings are linked newest first.
    e->next = dir->subdir;
    dir->subdir = e;
    return e;
}

void free_tree(struct proc_dir_entry *e)
{
    while (e->subdir) {
        struct proc_dir_entry *c = e->subdir;
        // Each child is unlinked before it is freed, so the loop never reads a deleted entry. The
        // entry e itself must already be unlinked by the caller.
        e->subdir = c->next;
        free_tree(c);
    }
    delete e;
}

/* The SoC platform code makes its directory at boot. */
struct soc_dir {
    // Runs during static initialization. It has to stay below tree_lock and proc_root_dir, which
    // proc_mkdir uses.
    soc_dir() { proc_mkdir("qd4410", nullptr); }
} soc_dir_at_boot;

} // namespace

struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
                                         struct proc_dir_entry *parent)
{
    // A mode of 0 stands for the default, read permission for everyone.
    return add_entry(name, mode ? mode : 0444, parent, false);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return add_entry(name, 0555, parent, true);
}

long kplat_proc_removals_waiting(void)
{
    return removals_waiting.load();
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    // Raised before the lock is asked for and lowered once it is held, so the count covers just
    // the wait.
    removals_waiting++;
    std::unique_lock<std::shared_mutex> calls(call_lock);
    removals_waiting--;
    std::lock_guard<std::mutex> g(tree_lock);
    const char *last = nullptr;
    struct proc_dir_entry *dir = walk_dirs(name, parent, &last);
    if (!dir)
        return;
    // pp points at the link that leads to the entry, so the first child and later ones are
    // unlinked in the same way. Removing a directory frees everything below it; an unknown name
    // changes nothing.
    for (struct proc_dir_entry **pp = &dir->subdir; *pp; pp = &(*pp)->next) {
        if (strcmp((*pp)->name, last) == 0) {
            struct proc_dir_entry *e = *pp;
            *pp = e->next;
            free_tree(e);
            return;
        }
    }
}

long kplat_proc_write(const char *path, const void *buf, unsigned long count)
{
    std::shared_lock<std::shared_mutex> calls(call_lock);
    write_proc_t *handler = nullptr;
    void *data = nullptr;
    {
        // Handler and data are copied out under tree_lock, which is then dropped. The shared
        // call_lock, held until the handler returns, keeps the entry from being removed in the
        // meantime.
        std::lock_guard<std::mutex> g(tree_lock);
        struct proc_dir_entry *e = lookup(path);
        if (!e || e->is_dir)
            return -ENOENT;
        handler = e->write_proc;
        data = e->data;
    }
    // An entry without a write handler fails with -EIO, while kplat_proc_read answers 0, an empty
    // file, when there is no read handler.
    if (!handler)
        return -EIO;
    struct file f = {};
    return handler(&f, static_cast<const char *>(buf), count, data);
}

long kplat_proc_read(const char *path, char *buf, unsigned long size)
{
    std::shared_lock<std::shared_mutex> calls(call_lock);
    read_proc_t *handler = nullptr;
    void *data = nullptr;
    {
        std::lock_guard<std::mutex> g(tree_lock);
        struct proc_dir_entry *e = lookup(path);
        if (!e || e->is_dir)
            return -ENOENT;
        handler = e->read_proc;
        data = e->data;
    }
    if (!handler)
        return 0;
    /* one page per read, as the legacy interface hands out */
    static thread_local char page[4096];
    char *start = nullptr;
    int eof = 0;
    // The offset is 0 on each call, so a read starts at the beginning and output beyond size is
    // dropped: a handler result of 100 with size 10 copies and returns 10. A handler that sets
    // start has its bytes taken from there instead of from page.
    int n = handler(page, &start, 0, static_cast<int>(sizeof(page)), &eof, data);
    if (n <= 0)
        return n;
    unsigned long len = static_cast<unsigned long>(n) < size ? static_cast<unsigned long>(n) : size;
    memcpy(buf, start ? start : page, len);
    return static_cast<long>(len);
}

// True for directories as well as files. It takes tree_lock alone, so it does not wait for running
// handlers.
int kplat_proc_exists(const char *path)
{
    std::lock_guard<std::mutex> g(tree_lock);
    return lookup(path) != nullptr;
}

/*
 * The `kproc` command's server. A request is one datagram, "w PATH\n" then
 * the bytes to write, or "r PATH\n"; the answer is one datagram, the
 * handler's result in decimal and a line feed, then for a read the bytes
 * read.
 */
namespace
{

std::mutex serve_lock;
std::thread server;
int server_fd = -1;
std::atomic<bool> serving{false};

void serve_loop(int fd)
{
    char req[4096 + PROC_NAME_LEN + 4];
    while (serving.load()) {
        sockaddr_un peer{};
        socklen_t plen = sizeof(peer);
        ssize_t n =
            recvfrom(fd, req, sizeof(req) - 1, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
        if (n < 0)
            continue; /* receive timeout: look at `serving` again */
        // recvfrom was given one byte less than the buffer, so this zero fits even after a
        // datagram of full length.
        req[n] = '\0';
        char *nl = static_cast<char *>(memchr(req, '\n', static_cast<size_t>(n)));
        std::string answer;
        // The shortest request that passes is three bytes, "r \n", whose empty path then gives
        // -ENOENT. A malformed request is answered as well, so the client is not left waiting.
        if (n < 3 || req[1] != ' ' || !nl || (req[0] != 'w' && req[0] != 'r')) {
            answer = std::to_string(-EINVAL) + "\n";
        } else {
            *nl = '\0';
            const char *path = req + 2;
            const char *body = nl + 1;
            // The body may hold zero bytes, so its length comes from the datagram size: "w a\nhi"
            // has n = 6 and the body at index 4, which gives 2.
            unsigned long blen = static_cast<unsigned long>(req + n - body);
            if (req[0] == 'w') {
                answer = std::to_string(kplat_proc_write(path, body, blen)) + "\n";
            } else {
                char out[4096];
                long r = kplat_proc_read(path, out, sizeof(out));
                answer = std::to_string(r) + "\n";
                if (r > 0)
                    answer.append(out, static_cast<size_t>(r));
            }
        }
        sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&peer), plen);
    }
}

} // namespace

int kplat_proc_serve(const char *sockpath)
{
    std::lock_guard<std::mutex> g(serve_lock);
    // server_fd doubles as the running flag: it is set only after the bind succeeded and goes back
    // to -1 in kplat_proc_serve_stop.
    if (server_fd >= 0)
        return -EBUSY;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(sockpath) >= sizeof(addr.sun_path))
        return -ENAMETOOLONG;
    strncpy(addr.sun_path, sockpath, sizeof(addr.sun_path) - 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    // bind fails if the path exists, so a socket file left by an earlier run is removed first.
    unlink(sockpath);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        // errno is saved because close may overwrite it.
        int e = errno;
        close(fd);
        return -e;
    }
    // The 100 ms timeout makes serve_loop return from recvfrom without traffic. Without it a stop
    // would hang in join until the next request came.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    server_fd = fd;
    // Set before the thread starts, as serve_loop would otherwise find false and end at once.
    serving.store(true);
    server = std::thread(serve_loop, fd);
    return 0;
}

void kplat_proc_serve_stop(void)
{
    std::lock_guard<std::mutex> g(serve_lock);
    if (server_fd < 0)
        return;
    serving.store(false);
    // The thread is joined before the descriptor is closed, so it can't use a closed or reused
    // number. The wait is about 100 ms at most when idle, longer if a handler is still running.
    server.join();
    sockaddr_un addr{};
    socklen_t len = sizeof(addr);
    // The path was not stored, so it is read back from the socket, which has to happen before the
    // close.
    if (getsockname(server_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 && addr.sun_path[0])
        unlink(addr.sun_path);
    close(server_fd);
    server_fd = -1;
}
