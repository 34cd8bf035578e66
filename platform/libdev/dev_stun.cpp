/*
 * Host device library: the ManagementServer STUN and UDP connection request
 * parameters (TR-111), for both object models.
 *
 * Their values live in the agent's stun.conf, read and edited through the
 * agent's exported get_stun_conf/update_stun_conf, found at call time with
 * dlsym(RTLD_DEFAULT) (a program without them fails the calls). A written
 * STUN setting answers 1, as for a setting read only at start: the agent,
 * which runs the STUN client, knows that it takes them up at once and
 * answers the ACS 0 when it did. The password reads back empty.
 */
#include "dev_util.h"
#include "libdev.h"

#include <cstring>
#include <dlfcn.h>

using namespace devutil;

namespace
{

const int OP_READ = 0;
const int OP_WRITE = 1;

bool read_conf(stun_info *rec)
{
    auto get = reinterpret_cast<int (*)(stun_info *)>(dlsym(RTLD_DEFAULT, "get_stun_conf"));
    return get && get(rec) == 0;
}

/* What to change: one text field or one number field. */
struct stun_edit {
    char *(*text_field)(stun_info *);
    size_t width;
    int *(*int_field)(stun_info *);
    const char *text;
    int number;
};

int apply_edit(stun_info *rec, void *arg)
{
    auto *e = static_cast<stun_edit *>(arg);
    if (e->text_field) {
        char *f = e->text_field(rec);
        size_t n = strnlen(e->text, e->width - 1);
        memcpy(f, e->text, n);
        f[n] = '\0';
    } else {
        *e->int_field(rec) = e->number;
    }
    return 0;
}

int write_conf(stun_edit *e)
{
    using update_fn = int (*)(int (*)(stun_info *, void *), void *);
    auto update = reinterpret_cast<update_fn>(dlsym(RTLD_DEFAULT, "update_stun_conf"));
    return update && update(apply_edit, e) == 0 ? 0 : -1;
}

int int_param(int op, void *value, int *(*field)(stun_info *), int min, int max, int applied)
{
    if (!value)
        return -1;
    if (op == OP_READ) {
        stun_info rec;
        if (!read_conf(&rec))
            return -1;
        *static_cast<int *>(value) = *field(&rec);
        return 0;
    }
    if (op != OP_WRITE)
        return -1;
    int v = *static_cast<int *>(value);
    if (v < min || v > max)
        return -2;
    stun_edit e = {nullptr, 0, field, nullptr, v};
    return write_conf(&e) == 0 ? applied : -1;
}

int text_param(int op, void *value, char *(*field)(stun_info *), size_t width, bool secret)
{
    if (op == OP_READ) {
        stun_info rec;
        if (!read_conf(&rec))
            return -1;
        int rc = text_out(value, secret ? "" : field(&rec));
        memset(&rec, 0, sizeof(rec));
        return rc;
    }
    if (op != OP_WRITE || !value)
        return -1;
    const char *text = static_cast<const char *>(value);
    if (!valid_text(text, width - 1))
        return -2;
    stun_edit e = {field, width, nullptr, text, 0};
    return write_conf(&e) == 0 ? 1 : -1;
}

} // namespace

extern "C" int dev_ms_udp_cr_address(int op, void *value, int *)
{
    if (op != OP_READ)
        return -1;
    stun_info rec;
    if (!read_conf(&rec))
        return -1;
    return text_out(value, rec.udp_conn_req_addr);
}

extern "C" int dev_ms_nat_detected(int op, void *value, int *)
{
    if (op != OP_READ || !value)
        return -1;
    stun_info rec;
    if (!read_conf(&rec))
        return -1;
    *static_cast<int *>(value) = rec.nat_detected == 1 ? 1 : 0;
    return 0;
}

extern "C" int dev_ms_udp_cr_notify_limit(int op, void *value, int *)
{
    return int_param(
        op, value, [](stun_info *r) { return &r->notify_limit; }, 0, 0x7fffffff, 0);
}

extern "C" int dev_ms_stun_enable(int op, void *value, int *)
{
    if (!value)
        return -1;
    if (op == OP_READ) {
        stun_info rec;
        if (!read_conf(&rec))
            return -1;
        *static_cast<int *>(value) = rec.stun_enable == 1 ? 1 : 0;
        return 0;
    }
    int v = *static_cast<int *>(value);
    if (op != OP_WRITE)
        return -1;
    if (v != 0 && v != 1)
        return -2;
    using update_fn = int (*)(int (*)(stun_info *, void *), void *);
    auto update = reinterpret_cast<update_fn>(dlsym(RTLD_DEFAULT, "update_stun_conf"));
    auto set = [](stun_info *r, void *arg) {
        r->stun_enable = static_cast<unsigned short>(*static_cast<int *>(arg));
        return 0;
    };
    return update && update(set, &v) == 0 ? 1 : -1;
}

extern "C" int dev_ms_stun_server_address(int op, void *value, int *)
{
    return text_param(
        op, value, [](stun_info *r) { return r->server_addr; }, sizeof(stun_info::server_addr),
        false);
}

extern "C" int dev_ms_stun_server_port(int op, void *value, int *)
{
    return int_param(
        op, value, [](stun_info *r) { return &r->server_port; }, 0, 65535, 1);
}

extern "C" int dev_ms_stun_username(int op, void *value, int *)
{
    return text_param(
        op, value, [](stun_info *r) { return r->username; }, sizeof(stun_info::username), false);
}

extern "C" int dev_ms_stun_password(int op, void *value, int *)
{
    return text_param(
        op, value, [](stun_info *r) { return r->password; }, sizeof(stun_info::password), true);
}

extern "C" int dev_ms_stun_max_keepalive(int op, void *value, int *)
{
    return int_param(
        op, value, [](stun_info *r) { return &r->max_keepalive; }, -1, 0x7fffffff, 1);
}

extern "C" int dev_ms_stun_min_keepalive(int op, void *value, int *)
{
    return int_param(
        op, value, [](stun_info *r) { return &r->keepalive; }, 1, 0x7fffffff, 1);
}
