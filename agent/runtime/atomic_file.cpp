/*
 * atomic_file: temporary file, fsync, rename, directory fsync.
 */
#include "runtime/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

// Loops because write may take only part of the buffer: of 10 bytes with 4 taken, the next call
// starts at byte 4 with 6 left. On false, errno tells the reason.
bool write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            // A zero return sets no errno, so one is given here for replace_file to pass on.
            errno = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void sync_parent_dir(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // "/etc/a.conf" gives "/etc/"; a name without a slash gives ".".
    dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

int replace_file(const char *path, const void *data, size_t len, mode_t mode)
{
    if (!path || (len > 0 && !data)) {
        errno = EINVAL;
        return -1;
    }
    std::string tmp = std::string(path) + ".tmp";
    /* A temporary left by a cut write keeps its own mode under O_TRUNC:
     * the new file is always made with the mode asked for. */
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, static_cast<const char *>(data), len) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    sync_parent_dir(path);
    return 0;
}
