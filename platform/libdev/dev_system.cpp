/*
 * Host device library: identity, installation mark, reboot and factory
 * reset. Every function opens and closes the store itself, as the agent's
 * callers may run on any thread.
 */
#include "dev_util.h"
#include "libdev.h"

#include <tavel.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

/* Reads a text record into value (width bytes), or the default. */
int read_text(unsigned int id, char *value, size_t width, const char *def)
{
    if (!value || width == 0)
        return -1;
    // Zeroing the buffer and reading at most width - 1 bytes keeps the text terminated, whatever
    // length the record has. If the store won't open, the caller gets -1 and an empty text, not
    // the default.
    memset(value, 0, width);
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    int n = read_tavel(h, id, value, static_cast<int>(width - 1), 0);
    close_tavel(h);
    // A missing record and one holding an empty text both give the default.
    if (n <= 0 || value[0] == '\0')
        snprintf(value, width, "%s", def);
    return 0;
}

/* A serial number that is stable on one host and differs between hosts. */
void host_serial(char *out, size_t width)
{
    char id[64] = {};
    FILE *f = fopen("/etc/machine-id", "r");
    if (f) {
        if (!fgets(id, sizeof(id), f))
            id[0] = '\0';
        fclose(f);
    }
    // fgets keeps the newline, which must go before the length is checked.
    id[strcspn(id, "\r\n")] = '\0';
    if (strlen(id) < 12)
        snprintf(id, sizeof(id), "000000000001");
    // Takes the first 12 characters and raises a-f to capitals: an id starting 3f9ac2107bde gives
    // QD3F9AC2107BDE.
    snprintf(out, width, "QD%.12s", id);
    for (char *p = out; *p; p++)
        if (*p >= 'a' && *p <= 'f')
            *p = static_cast<char>(*p - 'a' + 'A');
}

std::vector<std::string> read_cmdline()
{
    // Each argument in /proc/self/cmdline ends in a NUL byte, so one is added when its NUL arrives
    // and empty arguments are kept. An empty result means the file could not be read or held no
    // argument.
    std::vector<std::string> args;
    FILE *f = fopen("/proc/self/cmdline", "r");
    if (!f)
        return args;
    std::string cur;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    fclose(f);
    return args;
}

void mark_cloexec_above_stderr()
{
    // Marks descriptors instead of closing them: they stay usable if execv fails and vanish if it
    // succeeds, so the new image does not inherit open sockets or files. The entries "." and ".."
    // convert to 0 and are skipped with the standard streams.
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return;
    int self = dirfd(d);
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != self)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(d);
}

std::string factory_dir()
{
    const char *env = getenv("ORVANE_FACTORY_DIR");
    if (env && *env)
        return env;
    return std::string(tavel_dir()) + "/factory";
}

void collect(unsigned int id, void *arg)
{
    static_cast<std::vector<unsigned int> *>(arg)->push_back(id);
}

} // namespace

extern "C" int init_tavel(void)
{
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    close_tavel(h);
    devutil::boot_firmware();
    devutil::start_address_watch();
    return 0;
}

extern "C" int dev_first_install(void)
{
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    int mark = 0;
    int rc = 1;
    // Returns 0 on the call that sets the mark, 1 when it was already set and -1 on a store error.
    // dev_ms_url deletes the mark, so the next call after a new ACS URL gives 0 again.
    if (read_tavel(h, DEV_REC_INSTALLED, &mark, 4, 0) != 4 || mark != 1) {
        mark = 1;
        rc = write_tavel(h, DEV_REC_INSTALLED, &mark, 4, 0) == 0 ? 0 : -1;
    }
    close_tavel(h);
    return rc;
}

extern "C" int dev_manufacturer(int, void *value, int *)
{
    return read_text(DEV_REC_MANUFACTURER, static_cast<char *>(value), 64,
                     DEV_DEFAULT_MANUFACTURER);
}

extern "C" int dev_oui(int, void *value, int *)
{
    // Seven bytes hold six characters and the terminator; a longer record is cut.
    return read_text(DEV_REC_OUI, static_cast<char *>(value), 7, DEV_DEFAULT_OUI);
}

extern "C" int dev_product_class(int, void *value, int *)
{
    return read_text(DEV_REC_PRODUCT_CLASS, static_cast<char *>(value), 64,
                     DEV_DEFAULT_PRODUCT_CLASS);
}

extern "C" int dev_serial(int, void *value, int *)
{
    char def[64];
    host_serial(def, sizeof(def));
    return read_text(DEV_REC_SERIAL, static_cast<char *>(value), 64, def);
}

extern "C" int dev_reboot(void)
{
    // Neither _exit nor execv flushes stdio buffers, so pending output would be lost without this.
    fflush(nullptr);
    const char *mode = getenv("ORVANE_REBOOT_MODE");
    if (mode && !strcmp(mode, "exit"))
        _exit(DEV_REBOOT_EXIT_STATUS);
    std::vector<std::string> args = read_cmdline();
    if (args.empty())
        _exit(DEV_REBOOT_EXIT_STATUS);
    std::vector<char *> argv;
    // argv points into the strings of args, which must therefore stay unchanged until execv.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    mark_cloexec_above_stderr();
    execv("/proc/self/exe", argv.data());
    _exit(DEV_REBOOT_EXIT_STATUS); /* could not re-execute: let a supervisor restart us */
}

extern "C" int dev_factory_reset(void)
{
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    /* One transaction: a power cut leaves the old settings or the factory
     * ones, never an emptied store. */
    if (tavel_begin(h) != 0) {
        close_tavel(h);
        return -1;
    }
    std::vector<unsigned int> ids;
    /* A store that cannot be listed is not reset: saying so beats
     * restoring the factory records over settings left behind. */
    int rc = list_tavel(h, collect, &ids) < 0 ? -1 : 0;
    for (unsigned int id : ids)
        if (rc == 0 && delete_tavel(h, id) != 0)
            rc = -1;
    std::string dir = factory_dir();
    if (DIR *d = rc == 0 ? opendir(dir.c_str()) : nullptr) {
        std::vector<unsigned char> buf;
        while (dirent *e = readdir(d)) {
            const char *n = e->d_name;
            if (strlen(n) != 8 || strspn(n, "0123456789abcdef") != 8)
                continue;
            FILE *f = fopen((dir + "/" + n).c_str(), "rb");
            if (!f) {
                rc = -1;
                continue;
            }
            buf.clear();
            int c;
            while ((c = fgetc(f)) != EOF)
                buf.push_back(static_cast<unsigned char>(c));
            if (ferror(f))
                rc = -1;
            fclose(f);
            if (write_tavel(h, static_cast<unsigned int>(strtoul(n, nullptr, 16)), buf.data(),
                            static_cast<int>(buf.size()), 0) != 0)
                rc = -1;
        }
        closedir(d);
    }
    if (rc != 0)
        tavel_abort(h);
    else if (tavel_commit(h) != 0)
        rc = -1;
    close_tavel(h);
    return rc;
}
