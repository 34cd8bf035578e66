/*
 * fr_conf: the factory reset flag file.
 */
#include "runtime/fr_conf.h"

#include "runtime/logger.h"

#include <tavel.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

static const char LOG_UNIT[] = "factory_reset";

int read_fr_conf(const char *path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            return -1;
        LOG(MOD_SESSION, 4, "File %s not exist, create it\n", path);
        fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            LOG(MOD_SESSION, 1, "Can't create file %s\n", path);
            return -1;
        }
        close(fd);
        return 0;
    }
    char c;
    ssize_t n = read(fd, &c, 1);
    close(fd);
    if (n == 0) {
        LOG(MOD_SESSION, 4, "%s configure file is empty\n", path);
        return -2;
    }
    if (n != 1) {
        LOG(MOD_SESSION, 1, "Can't read flag from %s configure file\n", path);
        return -1;
    }
    return static_cast<signed char>(c - '0');
}

int write_fr_conf(const char *path, int flag)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG(MOD_SESSION, 1, "Can't open or create %s configure file\n", path);
        return -1;
    }
    int h = open_tavel(0, 0);
    write_tavel(h, FR_FLAG_RECORD, &flag, 4, 0);
    close_tavel(h);
    char bytes[4] = {static_cast<char>('0' + flag), 0, 0, 0};
    bool ok = write(fd, bytes, 4) == 4;
    ok = fsync(fd) == 0 && ok;
    close(fd);
    if (!ok) {
        LOG(MOD_SESSION, 1, "Can't write flag into %s configure file\n", path);
        return -1;
    }
    return 0;
}
