// transfer_bench: throughput and peak memory of the Download fetch
// (dev_download_file, the code the agent runs) of an 8 MiB firmware image
// served by lighttpd on loopback, with the announced FileSize exact, at the
// flash size, and beyond what the flash holds. Prints figures; asserts
// nothing.
//
//   build/bin/transfer_bench [runs] [MiB]
#include "file_server.h"

#include "model/TRF_param.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "transfer/download.h"

#include <dev_image.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Returns the number after a field of /proc/self/status, or -1 when the field is missing. The name
// is passed with its colon; the + 1 steps over the tab after it and atol skips the padding, so
// "VmRSS:", a tab and "  5120 kB" give 5120.
long status_kib(const char *field)
{
    std::string s = read_file("/proc/self/status");
    size_t p = s.find(field);
    return p == std::string::npos ? -1 : atol(s.c_str() + p + strlen(field) + 1);
}

void reset_peak()
{
    // On Linux, writing 5 here sets VmHWM back to the current resident size, so a later reading
    // shows the peak since this point and not that of the setup before it.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Travels from the child to the parent as raw bytes through a pipe, so it must stay plain data: a
// string or pointer member would mean nothing in the other process.
struct result {
    int code;
    int bytes;
    double ms;
    long hwm_kib, rss_before_kib;
};

result fetch(const std::string &url, uint32_t announced)
{
    TR_download rec = {};
    COPY_FIELD(rec.command_key, "bench");
    COPY_FIELD(rec.file_type, "1");
    COPY_FIELD(rec.url, url.c_str());
    rec.file_size = announced;
    // Drops any held image before the baseline is read, so that the growth is measured from a
    // process without one.
    release_image();
    result r;
    r.rss_before_kib = status_kib("VmRSS:");
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    r.code = dev_download_file(&rec);
    // The end time is taken before /proc is read, which keeps that reading out of the measured
    // time. dl_len and the peak are picked up before release_image ends the fetch.
    auto t1 = std::chrono::steady_clock::now();
    r.hwm_kib = status_kib("VmHWM:");
    r.bytes = dl_len;
    r.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    release_image();
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 5;
    int mib = argc > 2 ? atoi(argv[2]) : 8;
    TempDir dir;
    setenv("TAVEL_DIR", dir.sub("store").c_str(), 1);
    setenv("ORVANE_FLASH_DIR", dir.sub("flash").c_str(), 1);
    // The image is unsigned: its check is length and CRC-32 (the signature
    // adds one ECDSA verification, a fixed cost per image).
    setenv("ORVANE_FIRMWARE_UNSIGNED", "1", 1);
    snprintf(log_file_path, PATH_BUF, "%scpe.log", dir.path().c_str());
    snprintf(log_file_bak, PATH_BUF, "%scpe.log.bak", dir.path().c_str());
    def_level = 1;
    log_out_mode = 1;
    log_size = 4096;
    init_logger();
    FileServer files(dir);
    if (!files.up()) {
        fprintf(stderr, "lighttpd did not start: %s\n", files.error_log().c_str());
        return 1;
    }
    std::string payload(static_cast<size_t>(mib) * 1024 * 1024 - DEV_FW_HEADER_LEN, '\0');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<char>((i * 2654435761u) >> 24);
    std::string image = dev_make_firmware_image(payload);
    payload.clear();
    payload.shrink_to_fit();
    files.put("pub/fw.bin", image);
    std::string url = files.url("pub/fw.bin");
    const uint32_t size = static_cast<uint32_t>(image.size());
    image.clear();
    image.shrink_to_fit();

    handle = dlopen(ORVANE_LIBDEV_PATH, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    COPY_FIELD(dev_sysflashsizeget_func, "dev_flash_size");
    COPY_FIELD(dev_killallapps_func, "dev_kill_apps");
    COPY_FIELD(dev_parseimagedata_func, "dev_parse_image");
    COPY_FIELD(dev_sys_cmd, "dev_sys_cmd");
    const uint32_t flash = 16 * 1024 * 1024; /* the host device's default flash size */

    printf("%d MiB firmware image (%u bytes), %d runs per case, median\n", mib, size, runs);
    printf("| announced FileSize | result | bytes | ms | MB/s | VmRSS before KiB | VmHWM KiB | "
           "peak growth KiB |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    struct announced_case {
        const char *label;
        uint32_t announced;
    };
    for (announced_case c :
         {announced_case{"exact", size}, announced_case{"flash size + 256", flash + 256},
          announced_case{"flash size + 257", flash + 257}}) {
        std::vector<result> rs;
        for (int i = 0; i < runs; i++) {
            // Each fetch in a fresh process, so the allocator holds nothing
            // from an earlier one and the peak is the fetch's own.
            int fd[2];
            if (pipe(fd) != 0)
                return 1;
            pid_t pid = fork();
            if (pid == 0) {
                result r = fetch(url, c.announced);
                ssize_t w = write(fd[1], &r, sizeof(r));
                _exit(w == static_cast<ssize_t>(sizeof(r)) ? 0 : 1);
            }
            close(fd[1]);
            result r = {};
            if (read(fd[0], &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r)))
                rs.push_back(r);
            close(fd[0]);
            waitpid(pid, nullptr, 0);
        }
        if (rs.empty())
            return 1;
        std::sort(rs.begin(), rs.end(),
                  [](const result &a, const result &b) { return a.ms < b.ms; });
        const result &m = rs[rs.size() / 2];
        long hwm = 0;
        for (auto &r : rs)
            hwm = std::max(hwm, r.hwm_kib);
        printf("| %s (%u) | %d | %d | %.1f | %.1f | %ld | %ld | %ld |\n", c.label, c.announced,
               m.code, m.bytes, m.ms, m.ms > 0 ? m.bytes / 1e3 / m.ms : 0.0, m.rss_before_kib, hwm,
               hwm - m.rss_before_kib);
    }
    // The same file fetched by curl from the same server, for scale on a
    // machine whose load varies.
    std::vector<double> curl_ms;
    std::string cmd = "curl -s -o /dev/null '" + url + "'";
    for (int i = 0; i < runs; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (system(cmd.c_str()) != 0)
            break;
        curl_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    if (!curl_ms.empty()) {
        std::sort(curl_ms.begin(), curl_ms.end());
        double ms = curl_ms[curl_ms.size() / 2];
        printf("curl, same file and server: %.1f ms, %.1f MB/s (median of %zu)\n", ms,
               size / 1e3 / ms, curl_ms.size());
    }
    return 0;
}
