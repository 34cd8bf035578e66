/*
 * fr_conf: the factory reset flag file.
 */
#include "runtime/fr_conf.h"

#include "runtime/atomic_file.h"
#include "runtime/logger.h"

#include <tavel.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static const char LOG_UNIT[] = "factory_reset";

static bool valid_flag(int flag)
{
    return flag == FR_NONE || flag == FR_DONE || flag == FR_UNDER_WAY;
}

/* The flag as the store holds it (written with the file, and with the
 * store's own reset), or -1 when it holds none. */
static int stored_fr_flag()
{
    int flag = 0;
    int h = open_tavel(0, 0);
    if (h < 0 || read_tavel(h, FR_FLAG_RECORD, &flag, 4, 0) != 4 || !valid_flag(flag))
        flag = -1;
    close_tavel(h);
    return flag;
}

/* The store's flag is the one to trust: the reset of the store records it
 * in the same transaction, and it is kept when the configuration
 * directory is full. The file speaks only when the store holds no flag. */
int read_fr_conf(const char *path)
{
    int flag = read_fr_file(path); /* also creates a missing file */
    int stored = stored_fr_flag();
    return stored >= 0 ? stored : flag;
}

int read_fr_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            LOG(MOD_SESSION, 1, "Can't open %s: the stored flag is used\n", path);
            return std::max(stored_fr_flag(), 0);
        }
        LOG(MOD_SESSION, 4, "File %s not exist, create it\n", path);
        /* Without room for the file the start goes on: no reset is pending. */
        if (replace_file(path, nullptr, 0, 0600) != 0)
            LOG(MOD_SESSION, 1, "Can't create file %s\n", path);
        return 0;
    }
    char c;
    ssize_t n = read(fd, &c, 1);
    close(fd);
    if (n == 0) {
        LOG(MOD_SESSION, 4, "%s configure file is empty\n", path);
        return -2;
    }
    if (n != 1 || !valid_flag(c - '0')) {
        int flag = std::max(stored_fr_flag(), 0);
        LOG(MOD_SESSION, 1, "%s damaged: the stored flag %d is used\n", path, flag);
        return flag;
    }
    return c - '0';
}

int write_fr_conf(const char *path, int flag)
{
    /* Either copy carries the flag: a full configuration directory must not
     * lose a factory reset, nor a full store. Flushed before the rename: a
     * power cut must not lose it either. */
    int h = open_tavel(0, 0);
    bool stored = h >= 0 && write_tavel(h, FR_FLAG_RECORD, &flag, 4, 0) == 0;
    close_tavel(h);
    if (!stored)
        LOG(MOD_SESSION, 1, "Can't store the factory reset flag\n");
    char bytes[4] = {static_cast<char>('0' + flag), 0, 0, 0};
    bool filed = replace_file(path, bytes, sizeof(bytes), 0644) == 0;
    if (!filed)
        LOG(MOD_SESSION, 1, "Can't write flag into %s configure file: %s\n", path, strerror(errno));
    return stored || filed ? 0 : -1;
}
