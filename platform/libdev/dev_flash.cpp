/*
 * Host device library: the flash, file and system-command functions of the
 * transfer and connection-request paths.
 *
 * The host has no flash: written images land as files in the flash
 * directory ($ORVANE_FLASH_DIR, default $TAVEL_DIR/flash), each replaced
 * atomically (a power cut leaves the old or the new file, never a torn
 * one). An image is recognised by its first four bytes
 * (DEV_IMAGE_MAGIC_*); a firmware image also carries its length and a
 * checksum (dev_image.h) and is refused when either does not match; the
 * first line of its payload becomes the SoftwareVersion. A configuration
 * file is the store itself in text form ("QDCF" line, then "<id in hex>
 * <bytes in hex>" per record, then an end line with the record count and a
 * CRC-32) and replaces the store's contents, so an uploaded configuration
 * can be downloaded again. The transfer state (DEV_REC_TRANSFER_*) is
 * neither exported nor replaced: it describes the transfer in progress,
 * not the configuration. Neither are the stored passwords: a file that
 * leaves the device must not carry them, and one that comes without them
 * keeps the device's own (one that names them still sets them). The
 * records that reach the ACS stay when a file does not name them.
 *
 * Firmware goes to two slots ("bank0.bin", "bank1.bin") with a boot record
 * ("boot.rec") as on a dual-bank gateway: a new image is written to the
 * slot that does not run and starts on trial; the agent commits it after
 * its first session (dev_firmware_commit), and the start-up (init_tavel)
 * falls back to the previous slot when a trial image has had its starts or
 * fails the image check (dev_firmware_trial tells the agent which).
 *
 * ORVANE_FLASH_KILL names an image file ("firmware.bin" for either slot,
 * "boot.rec", ":n" for its n-th write in the process) whose write is cut
 * half-way by SIGKILL, for power-cut tests.
 *
 * System commands are never run by default on a host, where they would
 * change the machine's own firewall: dev_sys_cmd records each command in
 * $ORVANE_SYSCMD_LOG when set, and runs it only with ORVANE_SYSCMD_EXEC=1.
 */
#include "dev_fw_check.h"
#include "dev_image.h"
#include "dev_util.h"
#include "libdev.h"

#include <tavel.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace devutil;

namespace
{

std::string flash_path()
{
    const char *env = getenv("ORVANE_FLASH_DIR");
    return (env && *env) ? env : std::string(tavel_dir()) + "/flash";
}

std::string flash_dir()
{
    std::string dir = flash_path();
    mkdir(dir.c_str(), 0700);
    return dir;
}

const char *const IMAGE_FILES[] = {"bank0.bin", "bank1.bin", "boot.rec", "web.bin", "config.bin"};

/* An image cut by a power cut while it was written stays beside the image
 * it was to replace; the device starts with the old one, and the agent
 * reports the transfer failed. Cleared when the library is loaded, at every
 * start of the agent. */
__attribute__((constructor)) void remove_cut_images()
{
    for (const char *file : IMAGE_FILES) {
        std::string tmp = flash_path() + "/" + file + ".new";
        unlink(tmp.c_str());
    }
}

/* ORVANE_FLASH_KILL=<file>[:n]: the n-th write (1 when not given) of that
 * file in this process is cut; "firmware.bin" names either firmware slot. */
bool kill_this_write(const char *cut, const char *file)
{
    static int writes[8];
    std::string name = cut;
    int nth = 1;
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        nth = atoi(name.c_str() + colon + 1);
        name.erase(colon);
    }
    bool slot = !strncmp(file, "bank", 4);
    if (name != file && !(slot && name == "firmware.bin"))
        return false;
    size_t k = 0;
    const size_t files = sizeof(IMAGE_FILES) / sizeof(IMAGE_FILES[0]);
    while (k < files && strcmp(IMAGE_FILES[k], file) != 0)
        k++;
    return ++writes[k] == nth;
}

int save_image(const char *file, const char *image, int length)
{
    if (!image || length < 0)
        return -1;
    std::string path = flash_dir() + "/" + file;
    std::string tmp = path + ".new";
    /* An image may be a configuration with the device's settings in it:
     * never readable by other users, from the first byte on. */
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    size_t n = fwrite(image, 1, static_cast<size_t>(length), f);
    /* Test hook: ORVANE_FLASH_KILL=<file> cuts the power (SIGKILL) half-way
     * through writing that image. */
    const char *cut = getenv("ORVANE_FLASH_KILL");
    if (cut && kill_this_write(cut, file)) {
        fflush(f);
        if (ftruncate(fileno(f), length / 2) == 0)
            fsync(fileno(f));
        raise(SIGKILL);
    }
    bool ok = n == static_cast<size_t>(length) && fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

bool transfer_state(unsigned id)
{
    return id >= DEV_REC_TRANSFER_FIRST && id <= DEV_REC_TRANSFER_LAST;
}

/* Passwords never leave the device in a configuration file, and a file
 * without them keeps the device's own. (The STUN password lives in the
 * agent's stun.conf, not in the store.) */
bool secret_record(unsigned id)
{
    return id == DEV_REC_ACS_PASSWORD || id == DEV_REC_CR_PASSWORD;
}

bool has_magic(const char *image, int length, const char *magic)
{
    return image && length >= 4 && !memcmp(image, magic, 4);
}

void collect(unsigned id, void *arg)
{
    static_cast<std::vector<unsigned> *>(arg)->push_back(id);
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

extern "C" int dev_flash_size(void)
{
    return store_int(DEV_REC_FLASH_SIZE, DEV_DEFAULT_FLASH_SIZE);
}

/* Nothing runs beside the agent on a host that would need stopping. */
extern "C" int dev_kill_apps(void)
{
    return 0;
}

namespace
{

/* Dual-bank flash: two firmware slots and the boot record that says which
 * one starts, as a dual-bank gateway's boot loader keeps them. A new image
 * goes into the slot that is not running and starts on trial: the boot
 * loader counts its starts, and one that was not committed (the agent's
 * first session with it succeeded) within DEV_FW_TRIAL_STARTS starts, or
 * that the start-up image check refuses, gives way to the previous slot.
 * Every file is replaced atomically, so a power cut at any instant leaves
 * the boot record before or after its change and one whole image in the
 * slot it names. A slot never written holds the image the device left the
 * factory with. */
const int DEV_FW_TRIAL_STARTS = 3;

struct boot_record {
    int active = 0, previous = 0, trial = 0, starts = 0, fell_back = 0;
};

std::string bank_file(int slot)
{
    return slot == 1 ? "bank1.bin" : "bank0.bin";
}

boot_record read_boot_record()
{
    boot_record b;
    std::string text;
    if (FILE *f = fopen((flash_path() + "/boot.rec").c_str(), "rb")) {
        char buf[128] = {};
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        text.assign(buf, n);
    }
    boot_record r;
    if (sscanf(text.c_str(), "active=%d previous=%d trial=%d starts=%d fellback=%d", &r.active,
               &r.previous, &r.trial, &r.starts, &r.fell_back) == 5 &&
        (r.active == 0 || r.active == 1) && (r.previous == 0 || r.previous == 1))
        b = r;
    return b;
}

int write_boot_record(const boot_record &b)
{
    char text[128];
    int n = snprintf(text, sizeof(text), "active=%d previous=%d trial=%d starts=%d fellback=%d\n",
                     b.active, b.previous, b.trial, b.starts, b.fell_back);
    return save_image("boot.rec", text, n);
}

/* The image in a slot: true with it, false when the slot was never
 * written (the factory image). */
bool read_bank(int slot, std::string *image)
{
    FILE *f = fopen((flash_path() + "/" + bank_file(slot)).c_str(), "rb");
    if (!f)
        return false;
    image->clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        image->append(buf, n);
    fclose(f);
    return true;
}

/* The start-up image check of a slot: the factory image, or a whole one. */
bool bank_ok(int slot)
{
    std::string image;
    if (!read_bank(slot, &image))
        return true;
    return dev_check_firmware(image.data(), static_cast<long>(image.size())) == DEV_FW_OK;
}

/* The slot this start runs (the boot record's at the start; -1 until it is
 * known): the boot record may already name another for the next start. */
int running_slot = -1;

int running()
{
    if (running_slot < 0)
        running_slot = read_boot_record().active;
    return running_slot;
}

std::string image_version(const std::string &image)
{
    dev_fw_parts parts;
    if (!dev_firmware_image_parts(image.data(), static_cast<long>(image.size()), &parts))
        return "";
    std::string version = image.substr(DEV_FW_HEADER_LEN, parts.signed_len - DEV_FW_HEADER_LEN);
    version = version.substr(0, version.find('\n'));
    while (!version.empty() && (version[0] == ' ' || version[0] == '\t'))
        version.erase(0, 1);
    return valid_text(version.c_str(), 63) ? version : "";
}

} // namespace

namespace devutil
{

/* The boot loader's part, at every start of the agent (init_tavel): a
 * trial image that has had its starts, or one the image check refuses,
 * gives way to the previous slot; else a trial start is counted. */
void boot_firmware()
{
    boot_record b = read_boot_record();
    boot_record was = b;
    bool refused = !bank_ok(b.active);
    if (b.trial && (refused || b.starts >= DEV_FW_TRIAL_STARTS)) {
        b.active = b.previous;
        b.trial = 0;
        b.starts = 0;
        b.fell_back = 1;
    } else if (refused && bank_ok(1 - b.active)) {
        /* A damaged slot that was committed: the other one still starts. */
        b.active = 1 - b.active;
        b.previous = b.active;
    } else if (b.trial) {
        b.starts++;
    }
    if (memcmp(&b, &was, sizeof(b)) != 0)
        write_boot_record(b);
    running_slot = b.active;
}

bool running_firmware_version(std::string *version)
{
    std::string image;
    if (!read_bank(running(), &image))
        return false;
    *version = image_version(image);
    return !version->empty();
}

} // namespace devutil

extern "C" int dev_flash_image(const char *image, int length)
{
    /* The image check (whole, signed) before anything is written. */
    if (dev_check_firmware(image, length) != DEV_FW_OK)
        return -1;
    boot_record b = read_boot_record();
    /* A slot on trial (or written for the next start) is not known good:
     * the new image replaces it, the good one stays. */
    int target = b.trial ? b.active : 1 - b.active;
    if (save_image(bank_file(target).c_str(), image, length) != 0)
        return -1;
    boot_record next;
    next.active = target;
    next.previous = b.trial ? b.previous : b.active;
    next.trial = 1;
    return write_boot_record(next) == 0 ? 0 : -1;
}

extern "C" int dev_firmware_trial(void)
{
    boot_record b = read_boot_record();
    return b.fell_back ? 2 : b.trial ? 1 : 0;
}

extern "C" int dev_firmware_commit(void)
{
    boot_record b = read_boot_record();
    if (!b.trial && !b.fell_back)
        return 0;
    b.trial = 0;
    b.starts = 0;
    b.fell_back = 0;
    b.previous = b.active;
    return write_boot_record(b);
}

extern "C" int dev_write_web(const char *image, int length)
{
    return has_magic(image, length, DEV_IMAGE_MAGIC_WEB) ? save_image("web.bin", image, length)
                                                         : -1;
}

namespace
{

/* The records a configuration file never removes: what the agent needs
 * to reach its ACS and to be reached by it. A file that lacks them (cut,
 * or exported without its secrets) must not leave a device no ACS can
 * manage again. */
bool kept_without_mention(unsigned id)
{
    return transfer_state(id) || id == DEV_REC_ACS_URL || id == DEV_REC_ACS_USERNAME ||
           id == DEV_REC_ACS_PASSWORD || id == DEV_REC_CR_PORT || id == DEV_REC_CR_USERNAME ||
           id == DEV_REC_CR_PASSWORD;
}

/* The end line of a configuration file: the record count and the CRC-32
 * of everything before the line, so a file cut anywhere is refused. */
std::string config_end_line(const std::string &before, size_t records)
{
    char line[48];
    snprintf(line, sizeof(line), "%s %zu %08x\n", DEV_CONFIG_END_MARK, records,
             static_cast<unsigned>(
                 dev_crc32(reinterpret_cast<const unsigned char *>(before.data()), before.size())));
    return line;
}

using config_records = std::vector<std::pair<unsigned, std::vector<unsigned char>>>;

/* The records of a whole configuration file (the transfer state left
 * out); false when the file is not one, is cut short or was changed. */
bool parse_config(const char *image, int length, config_records *records)
{
    if (!has_magic(image, length, DEV_IMAGE_MAGIC_CONFIG))
        return false;
    std::string text(image, static_cast<size_t>(length));
    /* Line feeds after the end line are padding. */
    size_t body_end = text.find_last_not_of('\n');
    if (body_end == std::string::npos)
        return false;
    size_t end_at = text.rfind('\n', body_end);
    if (end_at == std::string::npos)
        return false;
    std::string before = text.substr(0, end_at + 1);
    std::string end_line = text.substr(end_at + 1, body_end - end_at) + "\n";
    size_t named = 0;
    size_t pos = before.find('\n');
    while (pos != std::string::npos && pos + 1 < before.size()) {
        size_t eol = before.find('\n', pos + 1);
        std::string line =
            before.substr(pos + 1, eol == std::string::npos ? std::string::npos : eol - pos - 1);
        pos = eol;
        if (line.empty())
            continue;
        size_t sp = line.find(' ');
        std::string id_text = line.substr(0, sp);
        std::string hex = sp == std::string::npos ? "" : line.substr(sp + 1);
        char *end = nullptr;
        unsigned long id = strtoul(id_text.c_str(), &end, 16);
        if (id_text.empty() || *end || hex.size() % 2)
            return false;
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i < hex.size(); i += 2) {
            int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            bytes.push_back(static_cast<unsigned char>(hi << 4 | lo));
        }
        named++;
        if (!transfer_state(static_cast<unsigned>(id)))
            records->emplace_back(static_cast<unsigned>(id), bytes);
    }
    /* Cut short, changed, or without its end line. */
    return end_line == config_end_line(before, named);
}

} // namespace

extern "C" int dev_write_config(const char *image, int length)
{
    /* Check the whole file before any record is replaced. */
    config_records records;
    if (!parse_config(image, length, &records))
        return -1;
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    /* One transaction: the store holds the whole old configuration or the
     * whole new one, whatever fills up or fails and wherever the power is
     * cut (a caller's open transaction is joined: it commits both). */
    if (tavel_begin(h) != 0) {
        close_tavel(h);
        return -1;
    }
    int rc = 0;
    for (auto &r : records) {
        if (write_tavel(h, r.first, r.second.data(), static_cast<int>(r.second.size()), 0) != 0) {
            rc = -1;
            break;
        }
    }
    /* Records the file does not name go: the device comes back with the
     * configuration as it was saved, not a mix of both. */
    std::vector<unsigned> present;
    if (rc == 0 && list_tavel(h, collect, &present) < 0)
        rc = -1;
    for (unsigned id : present) {
        bool keep = kept_without_mention(id) || secret_record(id);
        for (auto &r : records)
            keep = keep || r.first == id;
        if (rc == 0 && !keep && delete_tavel(h, id) != 0)
            rc = -1;
    }
    if (rc != 0)
        tavel_abort(h);
    else if (tavel_commit(h) != 0)
        rc = -1;
    close_tavel(h);
    /* The partition's copy of the file once the store holds it. */
    if (rc == 0 && save_image("config.bin", image, length) != 0)
        rc = -1;
    return rc;
}

extern "C" int dev_get_config_file(char *buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    std::vector<unsigned> ids;
    list_tavel(h, collect, &ids);
    std::string out = std::string(DEV_IMAGE_MAGIC_CONFIG) + "\n";
    std::vector<unsigned char> rec(65536);
    size_t count = 0;
    int rc = 0;
    for (unsigned id : ids) {
        if (transfer_state(id) || secret_record(id))
            continue;
        int n = read_tavel(h, id, rec.data(), static_cast<int>(rec.size()), 0);
        if (n < 0)
            continue;
        char head[16];
        snprintf(head, sizeof(head), "%08x ", id);
        out += head;
        for (int i = 0; i < n; i++) {
            char hx[3];
            snprintf(hx, sizeof(hx), "%02x", rec[static_cast<size_t>(i)]);
            out += hx;
        }
        out += "\n";
        count++;
    }
    close_tavel(h);
    out += config_end_line(out, count);
    if (out.size() >= static_cast<size_t>(size))
        rc = -1; /* a cut configuration would not restore */
    else
        memcpy(buf, out.c_str(), out.size() + 1);
    return rc;
}

extern "C" int dev_parse_image(const char *image, int length, int kind)
{
    if (kind == 0)
        return dev_check_firmware(image, length) == DEV_FW_OK ? 1 : 0;
    if (kind == 1 && has_magic(image, length, DEV_IMAGE_MAGIC_WEB))
        return 2;
    config_records records;
    if (kind == 2 && parse_config(image, length, &records))
        return 3;
    return 0;
}

/* The newest part of the log that fits, as bytes: the count is returned,
 * so a log with any bytes in it goes out whole. The log is the agent's
 * own (when the library runs inside the agent), or the file
 * ORVANE_LOG_FILE names. */
extern "C" int dev_get_log_file(char *buf, int size)
{
    const char *env = getenv("ORVANE_LOG_FILE");
    const char *path =
        env && *env ? env : static_cast<const char *>(dlsym(RTLD_DEFAULT, "log_file_path"));
    if (!buf || size <= 1 || !path || !*path)
        return -1;
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    long len = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
    long keep = len < size - 1 ? len : size - 1;
    if (len < 0 || fseek(f, len - keep, SEEK_SET) != 0) {
        fclose(f);
        return -1;
    }
    size_t n = fread(buf, 1, static_cast<size_t>(keep), f);
    fclose(f);
    buf[n] = '\0';
    return static_cast<int>(n);
}

extern "C" int dev_sys_cmd(const char *command)
{
    if (!command)
        return -1;
    const char *log = getenv("ORVANE_SYSCMD_LOG");
    if (log && *log) {
        FILE *f = fopen(log, "a");
        if (!f)
            return -1;
        fprintf(f, "%s\n", command);
        fclose(f);
    }
    const char *exec = getenv("ORVANE_SYSCMD_EXEC");
    if (exec && !strcmp(exec, "1"))
        return system(command) == 0 ? 0 : -1;
    return 0;
}
