/*
 * exampledev: a device function library for the Orvane agent, written the
 * way a product's is, against the installed SDK only (dev_iface.h, the
 * store's tavel.h and libtavel).
 *
 * It serves the small model of param.xml beside it: the device's identity,
 * the parameters every Inform carries, and two vendor parameters,
 *
 *   InternetGatewayDevice.DeviceInfo.X_00D0F1_ProcessCount  live: the
 *       number of processes, read from the system at every call;
 *   InternetGatewayDevice.DeviceInfo.X_00D0F1_LedMode       writable: "On",
 *       "Off" or "Blink", kept in the configuration store; anything else is
 *       refused (DEV_INVALID, the ACS sees 9007).
 *
 * Every function is declared through the calling convention types of
 * dev_iface.h, so a definition of another signature does not compile. The
 * agent calls parameter functions with its tree lock held, one at a time:
 * each returns at once (a file read, a store record), never waits on the
 * network.
 */
#include <dev_iface.h>
#include <tavel.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <initializer_list>
#include <type_traits>

#if EXAMPLE_ABI != ORVANE_DEV_ABI_VERSION
#error "built against a device interface of another version"
#endif

extern "C" {
std::remove_pointer_t<dev_void_fn> init_tavel, ex_first_install, ex_reboot, ex_factory_reset;
std::remove_pointer_t<dev_param_fn> ex_manufacturer, ex_oui, ex_product_class, ex_serial,
    ex_spec_version, ex_hw_version, ex_sw_version, ex_provisioning_code, ex_uptime,
    ex_process_count, ex_led_mode, ex_parameter_key, ex_connreq_url, ex_wan_address;
std::remove_pointer_t<dev_wandev_fn> ex_wan_param_path;
}

namespace
{

enum { OP_READ = 0, OP_WRITE = 1 };
/* Text values: the agent hands a zeroed buffer of this size for reading. */
constexpr size_t TEXT_MAX = 256;

/* The library's own store records (vendor range). */
constexpr unsigned REC_LED_MODE = 0x7d0001u;
constexpr unsigned REC_PROVISIONING_CODE = 0x7d0002u;
constexpr unsigned REC_PARAMETER_KEY = 0x7d0003u;
constexpr unsigned REC_INSTALLED = 0x7d0004u;
/* The agent's: the connection request port. */
constexpr unsigned REC_CR_PORT = 0x300011u;

int put_text(void *value, const char *text)
{
    snprintf(static_cast<char *>(value), TEXT_MAX, "%s", text);
    return DEV_OK;
}

/* A text record into value; absent, the default. */
int read_text(unsigned id, void *value, const char *dflt)
{
    char buf[TEXT_MAX] = {};
    int h = open_tavel(0, 0);
    int n = read_tavel(h, id, buf, sizeof(buf) - 1, 0);
    close_tavel(h);
    return put_text(value, n > 0 ? buf : dflt);
}

int write_text(unsigned id, const void *value)
{
    const char *text = static_cast<const char *>(value);
    size_t len = strnlen(text, TEXT_MAX - 1);
    int h = open_tavel(0, 0);
    int rc = write_tavel(h, id, text, static_cast<int>(len + 1), 0);
    close_tavel(h);
    return rc == 0 ? DEV_OK : -1;
}

/* A read-only text parameter. */
int constant(int op, void *value, const char *text)
{
    return op == OP_READ ? put_text(value, text) : -1;
}

} // namespace

/* Called once when the agent has loaded the library; non-zero stops it. */
int init_tavel()
{
    int h = open_tavel(0, 0);
    if (h < 0)
        return -1;
    close_tavel(h);
    return 0;
}

/* 0 on the very first start (the Inform carries "0 BOOTSTRAP"), 1 after. */
int ex_first_install()
{
    int h = open_tavel(0, 0);
    int mark = 0;
    int first = read_tavel(h, REC_INSTALLED, &mark, sizeof(mark), 0) != sizeof(mark);
    if (first) {
        mark = 1;
        write_tavel(h, REC_INSTALLED, &mark, sizeof(mark), 0);
    }
    close_tavel(h);
    return first ? 0 : 1;
}

/* A product restarts the device here; the example has nothing to restart. */
int ex_reboot()
{
    return 0;
}

int ex_factory_reset()
{
    int h = open_tavel(0, 0);
    for (unsigned id : {REC_LED_MODE, REC_PROVISIONING_CODE, REC_PARAMETER_KEY, REC_INSTALLED})
        delete_tavel(h, id);
    close_tavel(h);
    return 0;
}

int ex_manufacturer(int op, void *value, int *)
{
    return constant(op, value, "Example Networks");
}

int ex_oui(int op, void *value, int *)
{
    return constant(op, value, "00D0F1");
}

int ex_product_class(int op, void *value, int *)
{
    return constant(op, value, "EX-100");
}

int ex_serial(int op, void *value, int *)
{
    return constant(op, value, "EX100-0001");
}

int ex_spec_version(int op, void *value, int *)
{
    return constant(op, value, "1.0");
}

int ex_hw_version(int op, void *value, int *)
{
    return constant(op, value, "EX-100 rev. A");
}

int ex_sw_version(int op, void *value, int *)
{
    return constant(op, value, "example-1.0");
}

int ex_provisioning_code(int op, void *value, int *)
{
    return op == OP_READ ? read_text(REC_PROVISIONING_CODE, value, "")
                         : write_text(REC_PROVISIONING_CODE, value);
}

int ex_uptime(int op, void *value, int *)
{
    if (op != OP_READ)
        return -1;
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    *static_cast<int *>(value) = static_cast<int>(ts.tv_sec);
    return DEV_OK;
}

/* Live: the fourth field of /proc/loadavg is "running/total". */
int ex_process_count(int op, void *value, int *)
{
    if (op != OP_READ)
        return -1;
    FILE *f = fopen("/proc/loadavg", "r");
    if (!f)
        return -1;
    double l1, l5, l15;
    int running = 0, total = 0;
    int n = fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total);
    fclose(f);
    if (n != 5 || total <= 0)
        return -1;
    *static_cast<int *>(value) = total;
    return DEV_OK;
}

/* Writable, checked here: the agent passes the ACS's text as it came. */
int ex_led_mode(int op, void *value, int *)
{
    if (op == OP_READ)
        return read_text(REC_LED_MODE, value, "On");
    const char *mode = static_cast<const char *>(value);
    if (strcmp(mode, "On") != 0 && strcmp(mode, "Off") != 0 && strcmp(mode, "Blink") != 0)
        return DEV_INVALID;
    return write_text(REC_LED_MODE, value);
}

/* Read by the Inform; written by the agent after each successful
 * SetParameterValues, AddObject or DeleteObject. */
int ex_parameter_key(int op, void *value, int *)
{
    return op == OP_READ ? read_text(REC_PARAMETER_KEY, value, "")
                         : write_text(REC_PARAMETER_KEY, value);
}

/* The address the agent reaches its ACS from (a function the agent
 * exports, looked up at call time) and the connection request port. */
int ex_connreq_url(int op, void *value, int *)
{
    if (op != OP_READ)
        return -1;
    using local_address_fn = int (*)(char *, size_t);
    auto local = reinterpret_cast<local_address_fn>(dlsym(RTLD_DEFAULT, "cwmp_local_address"));
    char addr[64] = {};
    if (!local || local(addr, sizeof(addr)) != 0)
        return put_text(value, "");
    int port = 0;
    int h = open_tavel(0, 0);
    read_tavel(h, REC_CR_PORT, &port, sizeof(port), 0);
    close_tavel(h);
    char url[TEXT_MAX];
    if (strchr(addr, ':'))
        snprintf(url, sizeof(url), "http://[%s]:%d/0", addr, port);
    else
        snprintf(url, sizeof(url), "http://%s:%d/0", addr, port);
    return put_text(value, url);
}

int ex_wan_address(int op, void *value, int *)
{
    return constant(op, value, "192.0.2.10");
}

/* The WAN address parameter every Inform carries (100 bytes). */
int ex_wan_param_path(char *name)
{
    snprintf(name, 100, "%s",
             "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1."
             "ExternalIPAddress");
    return 0;
}
