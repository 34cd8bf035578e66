/*
 * fr_conf: the factory reset flag file.
 */
#include "runtime/fr_conf.h"

#include "runtime/atomic_file.h"
#include "runtime/logger.h"

#include <tavel.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static const char LOG_UNIT[] = "factory_reset";

/* The flag as the store holds it (written with the file), or 0. */
static int stored_fr_flag()
{
    int flag = 0;
    int h = open_tavel(0, 0);
    if (h < 0 || read_tavel(h, FR_FLAG_RECORD, &flag, 4, 0) != 4 || (flag != 0 && flag != 1))
        flag = 0;
    close_tavel(h);
    return flag;
}

int read_fr_conf(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            LOG(MOD_SESSION, 1, "Can't open %s: the stored flag is used\n", path);
            return stored_fr_flag();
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
    if (n != 1 || (c != '0' && c != '1')) {
        int flag = stored_fr_flag();
        LOG(MOD_SESSION, 1, "%s damaged: the stored flag %d is used\n", path, flag);
        return flag;
    }
    return c - '0';
}

int write_fr_conf(const char *path, int flag)
{
    /* Flushed before the rename: a power cut must not lose the flag. */
    char bytes[4] = {static_cast<char>('0' + flag), 0, 0, 0};
    if (replace_file(path, bytes, sizeof(bytes), 0600) != 0) {
        LOG(MOD_SESSION, 1, "Can't write flag into %s configure file: %s\n", path, strerror(errno));
        return -1;
    }
    int h = open_tavel(0, 0);
    if (h < 0 || write_tavel(h, FR_FLAG_RECORD, &flag, 4, 0) != 0)
        LOG(MOD_SESSION, 1, "Can't store the factory reset flag\n");
    close_tavel(h);
    return 0;
}
