// Shared by the fuzz harnesses: a scratch directory for the files a harness
// feeds to the code under test (removed when the fuzzer exits), and the
// input as a terminated string, as the agent's readers get their text.
#ifndef ORVANE_FUZZ_UTIL_H
#define ORVANE_FUZZ_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

inline const std::string &fuzz_dir()
{
    static const std::string dir = [] {
        /* in memory where there is such a file system: the stores sync
         * every write, which on a disk would bound the executions */
        char tmpl[] = "/dev/shm/orvane_fuzz.XXXXXX";
        char fallback[] = "/tmp/orvane_fuzz.XXXXXX";
        char *made = access("/dev/shm", W_OK) == 0 ? mkdtemp(tmpl) : nullptr;
        if (!made && !(made = mkdtemp(fallback)))
            abort();
        std::string d = std::string(made) + "/";
        static std::string remove_at_exit = d;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(remove_at_exit, ec);
        });
        return d;
    }();
    return dir;
}

inline void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

inline std::string fuzz_text(const uint8_t *data, size_t size)
{
    return std::string(reinterpret_cast<const char *>(data), size);
}

#endif
