/*
 * dhcp_acs: TR-069's DHCP sub-options and the lease file.
 */
#include "dhcp_acs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// An empty variable counts as unset, so the path returned is never an empty string. The pointer
// may be getenv's own, valid until the environment changes.
const char *dhcp_acs_file()
{
    const char *env = getenv("ORVANE_DHCP_ACS_FILE");
    return env && *env ? env : DHCP_ACS_FILE_DEFAULT;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A byte is written only after its digits pass, so a refusal can leave earlier bytes in out;
// callers must go by the return value. Empty text is 0 bytes, not an error.
int dhcp_hex_decode(const char *hex, uint8_t *out, size_t size)
{
    size_t n = 0;
    // One colon anywhere puts the whole string under the colon form's rules.
    bool colons = strchr(hex, ':') != nullptr;
    const char *p = hex;
    while (*p) {
        int hi = hex_digit(p[0]);
        if (hi < 0)
            return -1;
        int value = hi;
        size_t used = 1;
        // In "1:1a" the first byte has a colon after one digit and becomes 1; the second is 1 * 16
        // + 10 = 26.
        if (p[1] && p[1] != ':') {
            int lo = hex_digit(p[1]);
            if (lo < 0)
                return -1;
            value = hi * 16 + lo;
            used = 2;
        } else if (!colons) {
            return -1; /* an odd digit count */
        }
        // Text that does not fit is refused, since a cut payload could end in the middle of a
        // sub-option.
        if (n == size)
            return -1;
        out[n++] = static_cast<uint8_t>(value);
        p += used;
        // After each byte comes the end or one colon with more behind it. "123:4" fails here,
        // because '3' follows the byte 0x12.
        if (colons) {
            if (*p == ':') {
                p++;
                if (!*p)
                    return -1;
            } else if (*p) {
                return -1;
            }
        }
    }
    return static_cast<int>(n);
}

/* A sub-option's text: printable, one line, shorter than width. */
static bool take_text(const uint8_t *v, size_t len, char *out, size_t width)
{
    // A width-long value is refused too, as the terminator needs a place. On refusal out keeps
    // what it held, so the caller decides whether to blank it.
    if (len == 0 || len >= width)
        return false;
    for (size_t i = 0; i < len; i++)
        if (v[i] < 0x20 || v[i] > 0x7e)
            return false;
    memcpy(out, v, len);
    out[len] = '\0';
    return true;
}

/* A number as decimal text or a big-endian integer; -1 when neither. */
static long take_number(const uint8_t *v, size_t len)
{
    // Text is tried first: the bytes 0x33 0x30 are "30", giving 30 and not 13104. Nine digits at
    // most keep the sum within a 32-bit long.
    bool digits = len > 0 && len <= 9;
    for (size_t i = 0; digits && i < len; i++)
        digits = v[i] >= '0' && v[i] <= '9';
    if (digits) {
        long n = 0;
        for (size_t i = 0; i < len; i++)
            n = n * 10 + (v[i] - '0');
        return n;
    }
    if (len == 0 || len > 4)
        return -1;
    unsigned long n = 0;
    for (size_t i = 0; i < len; i++)
        n = n << 8 | v[i];
    // Four bytes such as ff ff ff ff exceed a 32-bit long, and the cast would turn them negative.
    return n > LONG_MAX ? -1 : static_cast<long>(n);
}

/* An option (or file) without a usable URL names no ACS: nothing of it
 * counts. */
static int no_acs_unless_url(dhcp_acs_info *info)
{
    if (info->url[0])
        return 0;
    *info = {};
    return -1;
}

// Shared by both DHCP parsers and the lease file reader, so a value read back from disk meets the
// same limits as one from the network.
static void take_suboption(unsigned code, const uint8_t *v, size_t len, dhcp_acs_info *info)
{
    switch (code) {
    case 1:
        // The URL is copied before its scheme is tested, so one that is neither http nor https has
        // to be blanked again.
        if (take_text(v, len, info->url, sizeof(info->url)) &&
            strncmp(info->url, "http://", 7) != 0 && strncmp(info->url, "https://", 8) != 0)
            info->url[0] = '\0';
        break;
    case 2:
        if (!take_text(v, len, info->provisioning_code, sizeof(info->provisioning_code)))
            info->provisioning_code[0] = '\0';
        break;
    case 3: {
        long n = take_number(v, len);
        // Take_number's -1 and values out of range both end as 0, which stands for "not given".
        info->retry_min_wait = n >= 1 && n <= RETRY_MIN_WAIT_MAX ? static_cast<int>(n) : 0;
        break;
    }
    case 4: {
        long n = take_number(v, len);
        info->retry_multiplier =
            n >= RETRY_MULTIPLIER_MIN && n <= RETRY_MULTIPLIER_MAX ? static_cast<int>(n) : 0;
        break;
    }
    default:
        break; /* sub-options of other uses */
    }
}

int dhcp_acs_parse_v4(const uint8_t *data, size_t len, dhcp_acs_info *info)
{
    *info = {};
    size_t i = 0;
    while (i < len) {
        uint8_t code = data[i];
        if (code == 0) { /* pad */
            i++;
            continue;
        }
        if (code == 255) /* end */
            break;
        // The first test keeps the length byte's read inside data; the second keeps the value
        // inside. A sub-option cut short discards what was already taken, even a good URL.
        if (i + 1 >= len || i + 2 + data[i + 1] > len) {
            *info = {};
            return -1;
        }
        size_t sub_len = data[i + 1];
        take_suboption(code, data + i + 2, sub_len, info);
        i += 2 + sub_len;
    }
    return no_acs_unless_url(info);
}

int dhcp_acs_parse_v6(const uint8_t *data, size_t len, dhcp_acs_info *info)
{
    *info = {};
    if (len < 4)
        return -1;
    // The cast matters for a first byte of 0x80 or more, which would otherwise be shifted into the
    // sign bit of an int.
    uint32_t enterprise =
        static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    if (enterprise != DHCP_ENTERPRISE_BBF)
        return -1;
    size_t i = 4;
    while (i < len) {
        // There is no pad or end code here, so one to three leftover bytes are a broken header and
        // refuse the option.
        if (i + 4 > len) {
            *info = {};
            return -1;
        }
        unsigned code = data[i] << 8 | data[i + 1];
        size_t sub_len = static_cast<size_t>(data[i + 2] << 8 | data[i + 3]);
        if (i + 4 + sub_len > len) {
            *info = {};
            return -1;
        }
        take_suboption(code, data + i + 4, sub_len, info);
        i += 4 + sub_len;
    }
    return no_acs_unless_url(info);
}

int dhcp_acs_write(const char *path, const dhcp_acs_info *info)
{
    // A file that is already absent is the wanted result, so ENOENT is success.
    if (!info->url[0])
        return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    char text[512];
    int n =
        snprintf(text, sizeof(text),
                 "url=%s\nprovisioning_code=%s\nretry_min_wait=%d\nretry_multiplier=%d\n",
                 info->url, info->provisioning_code, info->retry_min_wait, info->retry_multiplier);
    // A cut text is refused before any file is touched, so the old lease stays.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text))
        return -1;
    // The temporary file sits beside the target because rename cannot cross file systems.
    std::string tmp = std::string(path) + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // A short write counts as failure. The fsync comes before the rename, so that a crash does not
    // leave the new name on data that never reached the disk.
    bool ok = write(fd, text, static_cast<size_t>(n)) == n && fsync(fd) == 0;
    // Close stands first in the expression so that it runs even when the write failed.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int dhcp_acs_read(const char *path, dhcp_acs_info *info)
{
    *info = {};
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    char line[320];
    while (fgets(line, sizeof(line), f)) {
        size_t len = strcspn(line, "\n");
        // Fgets stops without a newline when the buffer is full, and also when the file ends in an
        // unfinished line; both refuse the whole file.
        if (line[len] != '\n') { /* longer than any field: not ours */
            fclose(f);
            *info = {};
            return -1;
        }
        line[len] = '\0';
        // The split is at the first '=', so a URL with '=' in its query stays whole.
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = '\0';
        const char *v = eq + 1;
        const auto *bytes = reinterpret_cast<const uint8_t *>(v);
        // Keys are mapped to the DHCP sub-option codes; lines with other keys are ignored. The
        // writer puts "0" for a number not given, and skipping it leaves the field at the 0 it was
        // cleared to.
        if (!strcmp(line, "url"))
            take_suboption(1, bytes, strlen(v), info);
        else if (!strcmp(line, "provisioning_code"))
            take_suboption(2, bytes, strlen(v), info);
        else if (!strcmp(line, "retry_min_wait") && strcmp(v, "0") != 0)
            take_suboption(3, bytes, strlen(v), info);
        else if (!strcmp(line, "retry_multiplier") && strcmp(v, "0") != 0)
            take_suboption(4, bytes, strlen(v), info);
    }
    fclose(f);
    return no_acs_unless_url(info);
}
