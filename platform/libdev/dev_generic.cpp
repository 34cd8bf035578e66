/*
 * Host device library: the parameters and tables of the generated models
 * that have no function of their own (gen/model_*.inc, written by
 * tools/modelgen/gen_model.py with the models).
 *
 * A value lives in the configuration store under a record derived from the
 * parameter's full name (instance numbers included): 0x10000000 plus the
 * low 28 bits of the name's FNV-1a hash, the next record when that one
 * holds another name. A record holds the name, a zero, and the value as
 * text. An absent record reads as the model's default, so only values the
 * ACS or the device has set take room. A value to write is checked against
 * the model's syntax first (-2 when it does not pass, which the agent
 * answers with 9007). Nothing is acted upon: a parameter without a real
 * function on the host keeps its value, no more.
 *
 * A table's instance list is kept the same way, under the name of the
 * table with "{}" appended: the last number handed out, then the numbers
 * of the instances. Without a record the table holds the instances the
 * product profile gives (1 to N).
 */
#include "dev_util.h"
#include "libdev.h"

#include <tavel.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace devutil;

namespace
{

struct gen_param {
    const char *path;  /* full name, "{i}" for each instance number */
    const char *check; /* type letter, then ";"-separated checks */
    const char *def;   /* default as text */
};

struct gen_table {
    const char *path; /* "....Table.{i}." */
    int writable;     /* the ACS may add and delete instances */
    int instances;    /* instances 1..N at first start */
    int max;
};

#define GEN_TABLE(f, p, w, n, m)
#define GEN_PARAM(f, p, c, d) {p, c, d},
const gen_param PARAMS[] = {
#include "gen/model_tr098.inc"
#include "gen/model_tr181.inc"
};
#undef GEN_PARAM
#define GEN_PARAM(f, p, c, d) P_##f,
enum param_index {
#include "gen/model_tr098.inc"
#include "gen/model_tr181.inc"
};
#undef GEN_PARAM
#undef GEN_TABLE

#define GEN_PARAM(f, p, c, d)
#define GEN_TABLE(f, p, w, n, m) {p, w, n, m},
const gen_table TABLES[] = {
#include "gen/model_tr098.inc"
#include "gen/model_tr181.inc"
};
#undef GEN_TABLE
#define GEN_TABLE(f, p, w, n, m) T_##f,
enum table_index {
#include "gen/model_tr098.inc"
#include "gen/model_tr181.inc"
};
#undef GEN_TABLE
#undef GEN_PARAM

const int OP_READ = 0;
const int OP_WRITE = 1;
const unsigned KEY_BASE = 0x10000000u;
const unsigned KEY_MASK = 0x0fffffffu;
const int PROBES = 64;
/* A record: the name (at most 255 characters), its zero, the value. */
const int RECORD_MAX = 256 + DEV_VALUE_LEN;

unsigned name_hash(const std::string &name)
{
    unsigned h = 0x811c9dc5u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h;
}

unsigned probe_id(const std::string &name, int i)
{
    return KEY_BASE | ((name_hash(name) + static_cast<unsigned>(i)) & KEY_MASK);
}

/* The path with each "{i}" replaced by the next instance number of locate;
 * levels limits how many are replaced (the rest stay "{i}"). */
std::string instance_path(const char *path, const int *locate, int levels)
{
    std::string out;
    int used = 0;
    for (const char *p = path; *p;) {
        if (strncmp(p, "{i}", 3) == 0 && used < levels && used < 4 && locate) {
            out += std::to_string(locate[used++]);
            p += 3;
        } else {
            out += *p++;
        }
    }
    return out;
}

int levels_of(const char *path)
{
    int n = 0;
    for (const char *p = strstr(path, "{i}"); p; p = strstr(p + 3, "{i}"))
        n++;
    return n;
}

/* The value stored for name into out; false when there is none. */
bool stored_value(const std::string &name, std::string *out, unsigned *id_out = nullptr)
{
    char rec[RECORD_MAX + 1];
    for (int i = 0; i < PROBES; i++) {
        unsigned id = probe_id(name, i);
        int n = store_read(id, rec, RECORD_MAX);
        if (n < 0)
            return false;
        rec[n] = '\0';
        size_t len = strnlen(rec, static_cast<size_t>(n));
        if (len == name.size() && name.compare(0, len, rec, len) == 0) {
            if (out)
                out->assign(len < static_cast<size_t>(n) ? rec + len + 1 : "");
            if (id_out)
                *id_out = id;
            return true;
        }
    }
    return false;
}

/* Stores value under name: in its own record, or the first free (or
 * emptied) one of its chain. 0 or -1. */
int store_value(const std::string &name, const std::string &value)
{
    unsigned id;
    if (!stored_value(name, nullptr, &id)) {
        char rec[RECORD_MAX + 1];
        bool found = false;
        for (int i = 0; i < PROBES && !found; i++) {
            id = probe_id(name, i);
            int n = store_read(id, rec, RECORD_MAX);
            found = n < 0 || (n >= 1 && rec[0] == '\0');
        }
        if (!found)
            return -1;
    }
    std::string rec = name;
    rec.push_back('\0');
    rec += value;
    return store_write(id, rec.data(), static_cast<int>(rec.size() + 1));
}

/* Removes every stored record whose name begins with prefix (an instance
 * that is gone, its nested tables' lists included), and the emptied
 * records an earlier version left in their place. Records whose chain
 * passed through a removed one move up into the first free place of their
 * own chain, so every name is still reached and the store does not grow
 * with the instances an ACS adds and deletes. One store transaction: a
 * power cut leaves the records as they were or as they are after. */
struct prefix_ctx {
    std::vector<unsigned> ids;
};
void collect(unsigned id, void *arg)
{
    if ((id & ~KEY_MASK) == KEY_BASE)
        static_cast<prefix_ctx *>(arg)->ids.push_back(id);
}

/* The probe index of a record at id for its name, or PROBES when the name
 * could not have been stored there. */
int probe_index(const std::string &name, unsigned id)
{
    unsigned i = ((id & KEY_MASK) - (name_hash(name) & KEY_MASK)) & KEY_MASK;
    return i < static_cast<unsigned>(PROBES) ? static_cast<int>(i) : PROBES;
}

int forget_prefix(const std::string &prefix)
{
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    prefix_ctx ctx;
    if (list_tavel(h, collect, &ctx) < 0) {
        close_tavel(h);
        return -1;
    }
    std::map<unsigned, std::string> before, after;
    std::set<unsigned> pinned; /* present but unreadable: never moved over */
    char rec[RECORD_MAX + 1];
    for (unsigned id : ctx.ids) {
        int n = read_tavel(h, id, rec, RECORD_MAX, 0);
        if (n < 0) {
            if (errno != ENOENT)
                pinned.insert(id);
            continue;
        }
        before[id].assign(rec, static_cast<size_t>(n));
        bool emptied = n == 0 || rec[0] == '\0';
        if (!emptied && strncmp(rec, prefix.c_str(), prefix.size()) != 0)
            after[id] = before[id];
    }
    auto occupied = [&](unsigned id) { return after.count(id) || pinned.count(id); };
    /* Each move takes a record to an earlier place of its chain, so this
     * ends; the bound only guards against a store changed meanwhile. */
    for (int round = 0, moved = 1; moved && round < 4 * PROBES; round++) {
        moved = 0;
        for (auto it = after.begin(); it != after.end();) {
            std::string name(it->second.c_str());
            int index = probe_index(name, it->first);
            int hole = -1;
            for (int t = 0; t < index && t < PROBES && hole < 0; t++)
                if (!occupied(probe_id(name, t)))
                    hole = t;
            if (hole < 0) {
                ++it;
                continue;
            }
            std::string bytes = it->second;
            it = after.erase(it);
            after[probe_id(name, hole)] = bytes;
            moved = 1;
        }
    }
    if (tavel_begin(h) != 0) {
        close_tavel(h);
        return -1;
    }
    int rc = 0;
    for (const auto &[id, bytes] : before)
        if (!after.count(id) && delete_tavel(h, id) != 0)
            rc = -1;
    for (const auto &[id, bytes] : after) {
        auto was = before.find(id);
        if ((was == before.end() || was->second != bytes) &&
            write_tavel(h, id, bytes.data(), static_cast<int>(bytes.size()), 0) != 0)
            rc = -1;
    }
    if (rc != 0)
        tavel_abort(h);
    else if (tavel_commit(h) != 0)
        rc = -1;
    close_tavel(h);
    return rc;
}

/* ---- tables ---- */

struct instance_list {
    int last = 0;
    std::vector<int> numbers;
};

/* The list record's name: the table's path with the numbers above it. */
std::string list_name(const gen_table &t, const int *locate)
{
    std::string table = instance_path(t.path, locate, levels_of(t.path) - 1);
    return table.substr(0, table.size() - 4) + "{}"; /* without "{i}." */
}

instance_list read_list(const gen_table &t, const int *locate)
{
    instance_list l;
    std::string text;
    if (!stored_value(list_name(t, locate), &text)) {
        for (int i = 1; i <= t.instances; i++)
            l.numbers.push_back(i);
        l.last = t.instances;
        return l;
    }
    const char *p = text.c_str();
    char *end;
    l.last = static_cast<int>(strtol(p, &end, 10));
    for (p = end; *p == ';' || *p == ',';) {
        long v = strtol(p + 1, &end, 10);
        if (end == p + 1)
            break;
        if (v > 0)
            l.numbers.push_back(static_cast<int>(v));
        p = end;
    }
    return l;
}

int write_list(const gen_table &t, const int *locate, const instance_list &l)
{
    std::string text = std::to_string(l.last) + ";";
    for (size_t i = 0; i < l.numbers.size(); i++)
        text += (i ? "," : "") + std::to_string(l.numbers[i]);
    return store_value(list_name(t, locate), text);
}

const gen_table *table_at(const std::string &path)
{
    for (const gen_table &t : TABLES)
        if (path == t.path)
            return &t;
    return nullptr;
}

/* ---- checks ---- */

/* The value of check field key ("max=", "range=", "enum=", "count="), or
 * nullptr; flags ("list", "hidden", "ipv4" ...) give "" when present. */
std::string field(const char *check, const char *key, bool *present)
{
    size_t klen = strlen(key);
    for (const char *p = strchr(check, ';'); p; p = strchr(p + 1, ';')) {
        const char *f = p + 1;
        if (strncmp(f, key, klen) == 0 &&
            (f[klen] == ';' || f[klen] == '\0' || key[klen - 1] == '=')) {
            const char *end = strchr(f, ';');
            *present = true;
            return std::string(f + klen,
                               end ? static_cast<size_t>(end - f) - klen : strlen(f + klen));
        }
    }
    *present = false;
    return "";
}

bool has(const char *check, const char *flag)
{
    bool present;
    field(check, flag, &present);
    return present;
}

bool in_ranges(const std::string &ranges, long long v)
{
    if (ranges.empty())
        return true;
    size_t pos = 0;
    while (pos <= ranges.size()) {
        size_t comma = ranges.find(',', pos);
        std::string r =
            ranges.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t colon = r.find(':');
        std::string lo = r.substr(0, colon),
                    hi = colon == std::string::npos ? "" : r.substr(colon + 1);
        if ((lo.empty() || v >= atoll(lo.c_str())) && (hi.empty() || v <= atoll(hi.c_str())))
            return true;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return false;
}

bool in_enum(const std::string &list, const std::string &item)
{
    size_t pos = 0;
    while (true) {
        size_t bar = list.find('|', pos);
        if (list.compare(pos, bar == std::string::npos ? std::string::npos : bar - pos, item) == 0)
            return true;
        if (bar == std::string::npos)
            return false;
        pos = bar + 1;
    }
}

bool valid_mac(const char *t)
{
    if (strlen(t) != 17)
        return false;
    for (int i = 0; i < 17; i++)
        if (i % 3 == 2 ? t[i] != ':' : !isxdigit(static_cast<unsigned char>(t[i])))
            return false;
    return true;
}

bool valid_ipv6(const char *t)
{
    in6_addr a;
    return inet_pton(AF_INET6, t, &a) == 1 && !strchr(t, '%');
}

/* YYYY-MM-DDThh:mm:ss, optional fraction, optional Z or +hh:mm / -hh:mm;
 * also the device's unknown time. */
bool valid_datetime(const char *t)
{
    if (strcmp(t, "0000-00-00T00:00:00") == 0)
        return true;
    struct tm tm = {};
    const char *end = strptime(t, "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end || strlen(t) < 19 || t[4] != '-' || t[10] != 'T')
        return false;
    if (*end == '.') {
        end++;
        if (!isdigit(static_cast<unsigned char>(*end)))
            return false;
        while (isdigit(static_cast<unsigned char>(*end)))
            end++;
    }
    if (*end == 'Z')
        end++;
    else if ((*end == '+' || *end == '-') && isdigit(static_cast<unsigned char>(end[1])) &&
             isdigit(static_cast<unsigned char>(end[2])) && end[3] == ':' &&
             isdigit(static_cast<unsigned char>(end[4])) &&
             isdigit(static_cast<unsigned char>(end[5])))
        end += 6;
    return *end == '\0';
}

bool valid_base64(const char *t)
{
    size_t n = 0;
    for (; *t; t++, n++)
        if (!isalnum(static_cast<unsigned char>(*t)) && *t != '+' && *t != '/' && *t != '=')
            return false;
    return n % 4 == 0;
}

bool valid_hex(const char *t)
{
    size_t n = 0;
    for (; *t; t++, n++)
        if (!isxdigit(static_cast<unsigned char>(*t)))
            return false;
    return n % 2 == 0;
}

/* The length a size facet counts: bytes of a hexBinary or base64 value
 * (the text is valid in its form), characters of any other. */
long long value_units(const char *check, const char *text)
{
    size_t n = strlen(text);
    if (check[0] == 'B') {
        size_t pad = n >= 1 && text[n - 1] == '=' ? (n >= 2 && text[n - 2] == '=' ? 2 : 1) : 0;
        return static_cast<long long>(n / 4 * 3 - pad);
    }
    if (has(check, "hex"))
        return static_cast<long long>(n / 2);
    return static_cast<long long>(n);
}

/* One text item (a whole value, or one item of a list) against the forms
 * and the enumeration of check. */
bool valid_item(const char *check, const std::string &item)
{
    const char *t = item.c_str();
    bool present;
    std::string values = field(check, "enum=", &present);
    if (present && !in_enum(values, item))
        return false;
    if (item.empty())
        return true; /* no address yet */
    if (has(check, "ipv4"))
        return valid_ipv4(t);
    if (has(check, "ipv6"))
        return valid_ipv6(t);
    if (has(check, "ip"))
        return valid_ipv4(t) || valid_ipv6(t);
    if (has(check, "mac"))
        return valid_mac(t);
    if (has(check, "hex"))
        return valid_hex(t);
    return true;
}

/* The text form of a value written by the agent; false when it does not
 * pass the checks. */
bool checked_text(const char *check, const void *value, std::string *out)
{
    char type = check[0];
    bool present;
    if (type == 'u' || type == 'i' || type == 'b') {
        int v = *static_cast<const int *>(value);
        long long n = type == 'u' ? static_cast<long long>(static_cast<unsigned>(v)) : v;
        if (type == 'b' && v != 0 && v != 1)
            return false;
        if (!in_ranges(field(check, "range=", &present), n))
            return false;
        *out = std::to_string(n);
        return true;
    }
    const char *text = static_cast<const char *>(value);
    size_t len = strnlen(text, DEV_VALUE_LEN);
    if (len >= DEV_VALUE_LEN)
        return false;
    std::string max = field(check, "max=", &present);
    if (present && len > static_cast<size_t>(atoi(max.c_str())))
        return false;
    *out = text;
    if (type == 'd')
        return valid_datetime(text);
    if (type == 'B' && !valid_base64(text))
        return false;
    /* The sizes the model allows (WEP keys: 5 or 13 bytes); an empty value
     * clears a setting. */
    std::string sizes = field(check, "size=", &present);
    if (present && len > 0 && !in_ranges(sizes, value_units(check, text)))
        return false;
    if (type == 'B')
        return true;
    if (!has(check, "list"))
        return valid_item(check, *out);
    /* A comma-separated list: each item on its own. */
    size_t pos = 0;
    while (!out->empty()) {
        size_t comma = out->find(',', pos);
        std::string item =
            out->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        while (!item.empty() && item[0] == ' ')
            item.erase(0, 1);
        if (!valid_item(check, item))
            return false;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

int value_out(const char *check, const std::string &text, void *value)
{
    if (!value)
        return -1;
    char type = check[0];
    if (type == 'u' || type == 'i' || type == 'b') {
        long long n = text == "true" ? 1 : atoll(text.c_str());
        *static_cast<int *>(value) = static_cast<int>(static_cast<unsigned>(n));
        return 0;
    }
    return text_out(value, text.c_str());
}

int generic_param(const gen_param &p, int op, void *value, int *locate)
{
    bool present;
    std::string count = field(p.check, "count=", &present);
    if (present) {
        if (op != OP_READ || !value)
            return -1;
        const gen_table *t = table_at(count);
        int n = t ? static_cast<int>(read_list(*t, locate).numbers.size()) : 0;
        *static_cast<int *>(value) = n;
        return 0;
    }
    std::string name = instance_path(p.path, locate, 4);
    if (op == DEV_OP_READ_SECRET)
        op = OP_READ;
    else if (op == OP_READ && has(p.check, "hidden"))
        return value_out(p.check, "", value);
    if (op == OP_READ) {
        std::string text;
        if (!stored_value(name, &text))
            text = p.def;
        return value_out(p.check, text, value);
    }
    if (op != OP_WRITE || !value)
        return -1;
    std::string text;
    if (!checked_text(p.check, value, &text))
        return -2;
    return store_value(name, text) == 0 ? 0 : -1;
}

/* Nested tables of a new instance start empty: the product's instances at
 * first start are those of the instances it was made with. */
void empty_nested(const gen_table &t, const int *instance_locate)
{
    int levels = levels_of(t.path);
    size_t len = strlen(t.path);
    for (const gen_table &n : TABLES)
        if (levels_of(n.path) == levels + 1 && strncmp(n.path, t.path, len) == 0)
            write_list(n, instance_locate, instance_list{});
}

int generic_table(const gen_table &t, int op, void *value, int *locate)
{
    if (!value || !t.writable)
        return -1;
    int *number = static_cast<int *>(value);
    int levels = levels_of(t.path);
    if (op == OP_READ) { /* add: locate is the table's */
        instance_list l = read_list(t, locate);
        if (static_cast<int>(l.numbers.size()) >= t.max)
            return -1;
        int n = l.last + 1;
        l.last = n;
        l.numbers.push_back(n);
        int loc[4] = {};
        for (int i = 0; i < 4 && locate; i++)
            loc[i] = locate[i];
        if (levels - 1 < 4)
            loc[levels - 1] = n;
        empty_nested(t, loc);
        if (write_list(t, locate, l) != 0)
            return -1;
        *number = n;
        return 0;
    }
    if (op != OP_WRITE)
        return -1;
    /* delete: locate is the instance's own, its number last */
    instance_list l = read_list(t, locate);
    bool found = false;
    for (size_t i = 0; i < l.numbers.size(); i++)
        if (l.numbers[i] == *number) {
            l.numbers.erase(l.numbers.begin() + static_cast<long>(i));
            found = true;
            break;
        }
    if (!found)
        return -1;
    if (write_list(t, locate, l) != 0)
        return -1;
    forget_prefix(instance_path(t.path, locate, levels));
    return 0;
}

int generic_list(const gen_table &t, int *buf, int *locate, int max)
{
    if (!buf)
        return -1;
    instance_list l = read_list(t, locate);
    for (int i = 0; i < max && i < static_cast<int>(l.numbers.size()); i++)
        buf[i] = l.numbers[static_cast<size_t>(i)];
    return 0;
}

} // namespace

#define GEN_PARAM(f, p, c, d)                                                                      \
    extern "C" int f(int op, void *value, int *locate)                                             \
    {                                                                                              \
        return generic_param(PARAMS[P_##f], op, value, locate);                                    \
    }
#define GEN_TABLE(f, p, w, n, m)                                                                   \
    extern "C" int f(int op, void *value, int *locate)                                             \
    {                                                                                              \
        return generic_table(TABLES[T_##f], op, value, locate);                                    \
    }                                                                                              \
    extern "C" int f##_list(int *buf, int *locate, int max)                                        \
    {                                                                                              \
        return generic_list(TABLES[T_##f], buf, locate, max);                                      \
    }
#include "gen/model_tr098.inc"
#include "gen/model_tr181.inc"
#undef GEN_PARAM
#undef GEN_TABLE
