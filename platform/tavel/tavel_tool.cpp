/*
 * tavel: read, write, list and delete records of the configuration store.
 *
 *   tavel get ID [--text | --int WIDTH | --hex]     (default --hex)
 *   tavel set ID --text VALUE | --text-stdin | --int WIDTH VALUE | --hex HEXBYTES
 *   tavel del ID
 *   tavel list
 *
 * ID is hexadecimal (with or without 0x). Integers are stored in the host's
 * byte order with WIDTH 1, 2 or 4, as the programs that read them expect;
 * text is stored with its terminating zero. --text-stdin takes the text from
 * the first line of standard input (without its line feed), so a password
 * never stands in a command line that other users can read. Exit status: 0 done, 1 record
 * absent or store error, 2 usage.
 */
#include "tavel.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Turns one command line into a store operation and its outcome into the exit status. main opens
// the store and parses the identifier, then do_get or do_set converts between printable arguments
// and raw record bytes. do_set finishes all parsing before it writes, so a usage error leaves the
// record as it was. The two must agree on integer layout: one byte, or the memory image of an
// int16_t or int32_t. Reads take at most 1 << 20 bytes of a record.
constexpr int kMaxRecord = 1 << 20;

int usage()
{
    fprintf(stderr,
            "usage: tavel get ID [--text|--int WIDTH|--hex]\n"
            "       tavel set ID --text VALUE | --text-stdin | --int WIDTH VALUE | --hex HEX\n"
            "       tavel del ID\n"
            "       tavel list\n");
    return 2;
}

bool parse_id(const char *s, unsigned int *id)
{
    char *end = nullptr;
    // Cleared first because strtoul reports overflow through errno; where unsigned long has 32
    // bits, the range test below cannot see it. The empty string needs its own test, since end
    // then also points at a zero.
    errno = 0;
    unsigned long v = strtoul(s, &end, 16);
    if (!*s || *end || errno || v > 0xffffffffUL)
        return false;
    *id = static_cast<unsigned int>(v);
    return true;
}

bool parse_width(const char *s, int *w)
{
    *w = atoi(s);
    return *w == 1 || *w == 2 || *w == 4;
}

// Callback for list_tavel. It receives only the identifier, so arg carries a pointer to main's
// handle and the record is read to learn its size.
void print_entry(unsigned int id, void *arg)
{
    int h = *static_cast<int *>(arg);
    std::vector<unsigned char> buf(kMaxRecord);
    int n = read_tavel(h, id, buf.data(), kMaxRecord, 0);
    printf("%08x %d\n", id, n);
}

int do_get(int h, unsigned int id, int argc, char **argv)
{
    // The extra zero byte terminates a record that fills the whole limit, so --text can print it
    // as a string.
    std::vector<unsigned char> buf(kMaxRecord + 1, 0);
    int n = read_tavel(h, id, buf.data(), kMaxRecord, 0);
    if (n < 0) {
        fprintf(stderr, "tavel: record %08x absent\n", id);
        return 1;
    }
    if (argc == 0 || !strcmp(argv[0], "--hex")) {
        for (int i = 0; i < n; i++)
            printf("%02x", buf[static_cast<size_t>(i)]);
        printf("\n");
    } else if (!strcmp(argv[0], "--text")) {
        printf("%s\n", reinterpret_cast<char *>(buf.data()));
    } else if (!strcmp(argv[0], "--int") && argc == 2) {
        int w;
        if (!parse_width(argv[1], &w))
            return usage();
        long long v = 0;
        // The signed cast restores negative values: a stored byte 0xfb prints as -5, not 251.
        if (w == 1)
            v = static_cast<int8_t>(buf[0]);
        else if (w == 2) {
            int16_t s;
            memcpy(&s, buf.data(), 2);
            v = s;
        } else {
            int32_t s;
            memcpy(&s, buf.data(), 4);
            v = s;
        }
        printf("%lld\n", v);
    } else {
        return usage();
    }
    return 0;
}

int do_set(int h, unsigned int id, int argc, char **argv)
{
    std::vector<unsigned char> buf;
    if (argc == 2 && !strcmp(argv[0], "--text")) {
        buf.assign(argv[1], argv[1] + strlen(argv[1]) + 1);
    } else if (argc == 1 && !strcmp(argv[0], "--text-stdin")) {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
            if (buf.size() >= kMaxRecord - 1)
                return usage();
            buf.push_back(static_cast<unsigned char>(c));
        }
        if (ferror(stdin)) {
            fprintf(stderr, "tavel: cannot read standard input\n");
            return 1;
        }
        buf.push_back(0);
    } else if (argc == 3 && !strcmp(argv[0], "--int")) {
        int w;
        if (!parse_width(argv[1], &w))
            return usage();
        char *end = nullptr;
        long long v = strtoll(argv[2], &end, 10);
        if (!*argv[2] || *end)
            return usage();
        buf.resize(static_cast<size_t>(w));
        if (w == 1) {
            buf[0] = static_cast<unsigned char>(v);
        } else if (w == 2) {
            int16_t s = static_cast<int16_t>(v);
            memcpy(buf.data(), &s, 2);
        } else {
            int32_t s = static_cast<int32_t>(v);
            memcpy(buf.data(), &s, 4);
        }
    } else if (argc == 2 && !strcmp(argv[0], "--hex")) {
        size_t len = strlen(argv[1]);
        if (len % 2)
            return usage();
        for (size_t i = 0; i < len; i += 2) {
            char byte[3] = {argv[1][i], argv[1][i + 1], 0};
            if (strspn(byte, "0123456789abcdefABCDEF") != 2)
                return usage();
            buf.push_back(static_cast<unsigned char>(strtoul(byte, nullptr, 16)));
        }
    } else {
        return usage();
    }
    if (write_tavel(h, id, buf.data(), static_cast<int>(buf.size()), 0) != 0) {
        fprintf(stderr, "tavel: cannot write record %08x\n", id);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    int h = open_tavel(0, 0);
    if (h < 0) {
        fprintf(stderr, "tavel: cannot open store %s\n", tavel_dir());
        return 1;
    }
    // From here each branch sets rc instead of returning, so the handle is closed on every path.
    int rc;
    std::string cmd = argv[1];
    unsigned int id = 0;
    if (cmd == "list" && argc == 2) {
        rc = list_tavel(h, print_entry, &h) < 0 ? 1 : 0;
    } else if (argc >= 3 && (cmd == "get" || cmd == "set" || cmd == "del")) {
        // The handlers get only what follows the ID: "tavel set 300020 --int 2 1" has argc 6, so
        // do_set sees argc 3 with --int first.
        if (!parse_id(argv[2], &id))
            rc = usage();
        else if (cmd == "get")
            rc = do_get(h, id, argc - 3, argv + 3);
        else if (cmd == "set")
            rc = do_set(h, id, argc - 3, argv + 3);
        else
            rc = (argc == 3) ? (delete_tavel(h, id) == 0 ? 0 : 1) : usage();
    } else {
        rc = usage();
    }
    close_tavel(h);
    return rc;
}
