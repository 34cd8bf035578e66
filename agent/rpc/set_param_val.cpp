/*
 * set_param_val: SetParameterValues, all or nothing. Every entry is
 * checked (name, type, access, value) before any is written; the values
 * and the ParameterKey are then written in one store transaction, so a
 * power cut at any instant leaves all of the old ones or all of the new
 * ones; when the device refuses a value, nothing is stored and what the
 * device did at once for the values already written is put back.
 *
 * Runs under tree_lock (taken by the dispatcher). The entries live in
 * param_struct for one request and are freed on every way out.
 */
#include "rpc/set_param_val.h"

#include "model/dev_func.h"
#include "runtime/agent_conf.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "runtime/settings_hook.h"
#include "session/event.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "session/cpe_task_list.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <semaphore.h>
#include <tavel.h>

static const char LOG_UNIT[] = "set_param_val";

static SetParamEntry *param_struct;
static int param_count;
static int fault_flag;
static int status;
static int store_fault; /* the store could not take the change */
static mxml_node_t *pk;

static void free_param_struct()
{
    free(param_struct);
    param_struct = nullptr;
    param_count = 0;
}

static mxml_node_t *first_element(mxml_node_t *n)
{
    while (n && mxmlGetType(n) != MXML_ELEMENT)
        n = mxmlGetNextSibling(n);
    return n;
}

static mxml_node_t *child_named(mxml_node_t *parent, const char *name)
{
    for (mxml_node_t *c = first_element(mxmlGetFirstChild(parent)); c;
         c = first_element(mxmlGetNextSibling(c)))
        if (strcmp(mxmlGetElement(c), name) == 0)
            return c;
    return nullptr;
}

/* The declared count of "...[N]"; -1 when it cannot be read. */
static int declared_count(const char *type)
{
    const char *open = type ? strchr(type, '[') : nullptr;
    if (!open)
        return -1;
    const char *close = strchr(open + 1, ']');
    if (!close || close == open + 1)
        return -1;
    long n = 0;
    for (const char *c = open + 1; c < close; c++) {
        if (*c < '0' || *c > '9')
            return -1;
        n = n * 10 + (*c - '0');
        if (n > 100000)
            return -1;
    }
    return static_cast<int>(n);
}

/* Fills pk and param_struct; 0, or -1 when the request is malformed. */
static int get_param_value(mxml_node_t *method)
{
    for (mxml_node_t *c = first_element(mxmlGetFirstChild(method)); c;
         c = first_element(mxmlGetNextSibling(c))) {
        const char *name = mxmlGetElement(c);
        if (strcmp(name, "ParameterKey") == 0) {
            pk = c;
            continue;
        }
        if (strcmp(name, "ParameterList") != 0)
            continue;
        int n = declared_count(xml_search_attr(c, ":arrayType"));
        if (n < 0) {
            LOG(MOD_SESSION, 1, "ParameterList without a usable array type\n");
            return -1;
        }
        if (n == 0)
            continue;
        free_param_struct();
        param_struct =
            static_cast<SetParamEntry *>(calloc(static_cast<size_t>(n), sizeof(SetParamEntry)));
        if (!param_struct) {
            LOG(MOD_SESSION, 1, "malloc for %d parameters failed\n", n);
            return -1;
        }
        int filled = 0;
        for (mxml_node_t *s = first_element(mxmlGetFirstChild(c)); s;
             s = first_element(mxmlGetNextSibling(s))) {
            if (filled == n) {
                LOG(MOD_SESSION, 1, "More ParameterValueStructs than declared\n");
                return -1;
            }
            if (strcmp(mxmlGetElement(s), "ParameterValueStruct") != 0)
                continue;
            param_struct[filled].name_node = child_named(s, "Name");
            param_struct[filled].value_node = child_named(s, "Value");
            filled++;
        }
        /* Entries declared but not present are never used. */
        param_count = filled;
    }
    return 0;
}

static void set_fault(SetParamEntry *e, int code)
{
    if (e->fault_code == 0)
        e->fault_code = code;
    fault_flag = 1;
}

static char type_letter(const char *soap_type)
{
    static const struct {
        const char *name;
        char letter;
    } types[] = {{"string", 's'},  {"unsignedInt", 'u'}, {"int", 'i'},
                 {"boolean", 'b'}, {"dateTime", 'd'},    {"base64", 'B'}};
    for (const auto &t : types)
        if (strcmp(t.name, soap_type) == 0)
            return t.letter;
    return 0;
}

static void valid_param(SetParamEntry *e)
{
    const char *name = e->name_node ? mxmlGetOpaque(e->name_node) : nullptr;
    size_t len = name ? strlen(name) : 0;
    if (len == 0 || name[len - 1] == '.' || !(e->param = search_param(name))) {
        LOG(MOD_SESSION, 1, "Invalid parameter name %s\n", name ? name : "");
        set_fault(e, 9005);
        return;
    }
    const char *type = e->value_node ? xml_search_attr(e->value_node, ":type") : nullptr;
    const char *colon = type ? strchr(type, ':') : nullptr;
    char letter = colon ? type_letter(colon + 1) : 0;
    if (!letter) {
        LOG(MOD_SESSION, 1, "Don't support this data type\n");
        set_fault(e, 9006);
        return;
    }
    if (letter != e->param->type) {
        LOG(MOD_SESSION, 1, "Type of %s is not %s\n", name, type);
        set_fault(e, 9006);
        return;
    }
    if (e->param->rw == 0) {
        LOG(MOD_SESSION, 1, "%s is read-only\n", name);
        set_fault(e, 9008);
    }
}

static bool digits(const char *t)
{
    if (!*t)
        return false;
    for (; *t; t++)
        if (*t < '0' || *t > '9')
            return false;
    return true;
}

int convert_param_value(char type, const char *text, int *number)
{
    switch (type) {
    case 's':
    case 'B':
        return 0;
    case 'd':
        return strtimetosec(text) == -1 && strcmp(text, "1969-12-31T23:59:59") != 0 ? 9007 : 0;
    case 'i': {
        const char *d = text[0] == '-' ? text + 1 : text;
        if (!digits(d))
            return 9007;
        errno = 0;
        long long v = strtoll(text, nullptr, 10);
        if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
            return 9007;
        *number = static_cast<int>(v);
        return 0;
    }
    case 'u': {
        uint32_t v = 0;
        if (!xsd_unsigned_int(text, &v))
            return 9007;
        *number = static_cast<int>(v);
        return 0;
    }
    case 'b':
        if (!strcmp(text, "true") || !strcmp(text, "1"))
            *number = 1;
        else if (!strcmp(text, "false") || !strcmp(text, "0"))
            *number = 0;
        else
            return 9007;
        return 0;
    default:
        return 9002;
    }
}

static void queue_task(SetParamEntry *e, const char *task)
{
    if (add_task_list(task, nullptr) != 0) {
        LOG(MOD_SESSION, 1, "add task list error\n");
        if (e->fault_code == 0)
            e->fault_code = 9002;
    }
}

/* The value of an entry as the device takes it: the text, or the number
 * converted into *number. Checked before anything is written, so a bad
 * value among good ones is found before the good ones are applied. */
static void check_value(SetParamEntry *e)
{
    TRFParam *param = e->param;
    const char *text = mxmlGetOpaque(e->value_node);
    if (!text) {
        if (param->type != 's' && param->type != 'B') {
            set_fault(e, param->type == 'd' || param->type == 'i' || param->type == 'u' ||
                                 param->type == 'b'
                             ? 9007
                             : 9002);
            return;
        }
        text = "";
    }
    int rc = convert_param_value(param->type, text, &e->number);
    if (rc != 0) {
        set_fault(e, rc);
        return;
    }
    /* The device keeps dateTimes in its own form (UTC), with the fraction
     * of a second and the zone mark the ACS wrote, so that they read back
     * as the same instant written the same way. */
    if (param->type == 'd' && datetime_as_set(text, e->device_time, sizeof(e->device_time)) == 0)
        text = e->device_time;
    e->text = text;
}

static void *value_of(SetParamEntry *e)
{
    char t = e->param->type;
    return t == 's' || t == 'B' || t == 'd' ? static_cast<void *>(const_cast<char *>(e->text))
                                            : static_cast<void *>(&e->number);
}

static int *locate_of(const SetParamEntry *e)
{
    return e->param->parent ? e->param->parent->locate : nullptr;
}

/* TR-069 secrets read back empty whatever they hold: a value read from one
 * is no value to put back. */
static bool reads_back_empty(const char *name)
{
    static const char *const suffixes[] = {"Password", "Passphrase", "PreSharedKey", "WEPKey"};
    size_t n = strlen(name);
    for (const char *s : suffixes) {
        size_t k = strlen(s);
        if (n >= k && strcmp(name + n - k, s) == 0)
            return true;
    }
    return false;
}

/* Reads the value an entry is about to replace; false when there is none
 * that could be put back. */
static bool save_old_value(SetParamEntry *e)
{
    TRFParam *param = e->param;
    const char *name = mxmlGetOpaque(e->name_node);
    if (param->rw == 1 || reads_back_empty(name))
        return false;
    memset(e->old, 0, sizeof(e->old));
    void *buf = param->type == 's' || param->type == 'B' || param->type == 'd'
                    ? static_cast<void *>(e->old)
                    : static_cast<void *>(&e->old_number);
    if (call_dev_func(param->dev_func, 0, buf, locate_of(e)) != 0) {
        LOG(MOD_SESSION, 2, "Can't read the value of %s before writing it\n", name);
        return false;
    }
    e->old[sizeof(e->old) - 1] = '\0';
    return true;
}

/* Writes one entry; the device's answer is kept for after the request. */
static void write_entry(SetParamEntry *e)
{
    int rc = call_dev_func(e->param->dev_func, 1, value_of(e), locate_of(e));
    switch (rc) {
    case DEV_OK:
    case DEV_REBOOT:
    case DEV_DIAGNOSTIC:
    case DEV_BOOTSTRAP:
        e->applied = 1;
        e->result = rc;
        break;
    case DEV_INVALID:
        set_fault(e, 9007);
        break;
    default:
        set_fault(e, 9002);
        break;
    }
}

/* Puts back, last first, every value written by a request that failed. */
static void restore_applied()
{
    for (int i = param_count - 1; i >= 0; i--) {
        SetParamEntry *e = &param_struct[i];
        if (!e->applied)
            continue;
        const char *name = mxmlGetOpaque(e->name_node);
        if (!e->saved) {
            LOG(MOD_SESSION, 1, "%s was written and can't be put back\n", name);
            continue;
        }
        char t = e->param->type;
        void *old = t == 's' || t == 'B' || t == 'd' ? static_cast<void *>(e->old)
                                                     : static_cast<void *>(&e->old_number);
        int rc = call_dev_func(e->param->dev_func, 1, old, locate_of(e));
        if (rc < 0 || rc > DEV_BOOTSTRAP)
            LOG(MOD_SESSION, 1, "Putting back %s failed (%d)\n", name, rc);
        e->applied = 0;
    }
}

/* ManagementServer settings the agent itself holds: those of agent.conf
 * (the device library stores them in the records agent.conf is built from)
 * and the STUN client's stun.conf. The agent takes them up from there, so
 * they need no restart. */
enum held_by { HELD_NONE, HELD_AGENT_CONF, HELD_ACS_URL, HELD_STUN };

static held_by holder_of(const char *name)
{
    static const struct {
        const char *leaf;
        held_by by;
    } leaves[] = {
        {"URL", HELD_ACS_URL}, /* in agent.conf; also the STUN server's default */
        {"Username", HELD_AGENT_CONF},
        {"Password", HELD_AGENT_CONF},
        {"ConnectionRequestUsername", HELD_AGENT_CONF},
        {"ConnectionRequestPassword", HELD_AGENT_CONF},
        {"STUNEnable", HELD_STUN},
        {"STUNServerAddress", HELD_STUN},
        {"STUNServerPort", HELD_STUN},
        {"STUNUsername", HELD_STUN},
        {"STUNPassword", HELD_STUN},
        {"STUNMaximumKeepAlivePeriod", HELD_STUN},
        {"STUNMinimumKeepAlivePeriod", HELD_STUN},
    };
    size_t root_len = strlen(root.name);
    static const char ms[] = ".ManagementServer.";
    if (!name || strncmp(name, root.name, root_len) != 0 ||
        strncmp(name + root_len, ms, sizeof(ms) - 1))
        return HELD_NONE;
    const char *leaf = name + root_len + sizeof(ms) - 1;
    for (const auto &l : leaves)
        if (strcmp(leaf, l.leaf) == 0)
            return l.by;
    return HELD_NONE;
}

static held_by entry_holder(const SetParamEntry *e)
{
    return holder_of(e->name_node ? mxmlGetOpaque(e->name_node) : nullptr);
}

/* The held settings of a successful request hold from now on: agent.conf
 * takes them up, the STUN client sets itself up again (also for a new URL:
 * without a server of its own it asks the ACS host), and a restart the
 * device asked for them is not needed. Those that cannot be taken up (an
 * agent.conf that cannot be rewritten, no STUN client to tell) wait for
 * the restart. */
static void take_up_held_settings()
{
    bool conf_any = false, stun_any = false, url = false;
    for (int i = 0; i < param_count; i++) {
        held_by by = entry_holder(&param_struct[i]);
        conf_any = conf_any || by == HELD_AGENT_CONF || by == HELD_ACS_URL;
        stun_any = stun_any || by == HELD_STUN;
        url = url || by == HELD_ACS_URL;
    }
    bool conf_held = false, stun_held = false;
    if (conf_any) {
        conf_held = reload_agent_settings() == 0;
        if (!conf_held)
            LOG(MOD_SESSION, 1, "The new management settings wait for a restart\n");
    }
    if (stun_any || (url && conf_held)) {
        stun_held = take_up_stun_settings() == 0;
        if (stun_any && !stun_held)
            LOG(MOD_SESSION, 1, "The new STUN settings wait for a restart\n");
    }
    for (int i = 0; i < param_count; i++) {
        SetParamEntry *e = &param_struct[i];
        held_by by = entry_holder(e);
        if (by == HELD_NONE)
            continue;
        bool held = by == HELD_STUN ? stun_held : conf_held;
        if (held && e->result == DEV_REBOOT)
            e->result = DEV_OK;
        else if (!held && e->result == DEV_OK)
            e->result = DEV_REBOOT;
    }
}

/* All or nothing: every value is written only after every entry passed its
 * checks. Values that can be put back go first; when the device refuses
 * one of them, every one is still tried (so the fault names each value the
 * device refuses), then all that were written are put back, and the
 * secrets, which cannot be put back, are never written. What a write asked
 * for (restart, diagnostic, new bootstrap Inform) happens only once the
 * whole request has succeeded. */
static void apply_all()
{
    int store = open_tavel(0, 0);
    bool txn = store >= 0 && tavel_begin(store) == 0;
    if (!txn)
        LOG(MOD_SESSION, 1, "No store transaction: the values are written one by one\n");
    for (int i = 0; i < param_count; i++)
        param_struct[i].saved = save_old_value(&param_struct[i]);
    for (int pass = 0; pass < 2 && !fault_flag; pass++)
        for (int i = 0; i < param_count; i++)
            if (param_struct[i].saved == (pass == 0))
                write_entry(&param_struct[i]);
    if (!fault_flag && pk) {
        /* Stored with the values: TR-069 wants the new key only with them. */
        const char *key = mxmlGetOpaque(pk);
        char empty[1] = "";
        call_dev_func(pk_dev_func, 1, key ? const_cast<char *>(key) : empty, nullptr);
    }
    if (!fault_flag && txn && tavel_commit(store) != 0) {
        LOG(MOD_SESSION, 1, "The store can't take the new values: %s\n", strerror(errno));
        txn = false;
        store_fault = 1;
        fault_flag = 1;
        /* What the device did at once is put back; its store writes are
         * dropped with the rest. */
        if (tavel_begin(store) == 0) {
            restore_applied();
            tavel_abort(store);
        }
    }
    if (fault_flag) {
        restore_applied();
        if (txn)
            tavel_abort(store);
        close_tavel(store);
        return;
    }
    close_tavel(store);
    take_up_held_settings();
    for (int i = 0; i < param_count; i++) {
        SetParamEntry *e = &param_struct[i];
        switch (e->result) {
        case DEV_REBOOT:
            status = 1;
            queue_task(e, "dev_reboot");
            break;
        case DEV_DIAGNOSTIC:
            queue_task(e, "dev_diagnostic");
            break;
        case DEV_BOOTSTRAP:
            if (add_event("0 BOOTSTRAP", "") == 0)
                sem_post(&SEM_INFORM);
            break;
        default:
            break;
        }
    }
}

static int build_answer()
{
    if (store_fault)
        return gen_method_fault(xmlroot, "SetParameterValues", 9002) ? 0 : -1;
    if (!fault_flag) {
        mxml_node_t *m = gen_soap_frame("SetParameterValuesResponse");
        mxml_node_t *s = m ? mxmlNewElement(m, "Status") : nullptr;
        return s && mxmlNewInteger(s, status) ? 0 : -1;
    }
    mxml_node_t *fault = gen_method_fault(xmlroot, "SetParameterValues", 9003);
    if (!fault)
        return -1;
    for (int i = 0; i < param_count; i++) {
        SetParamEntry *e = &param_struct[i];
        if (e->fault_code == 0)
            continue;
        const char *name = e->name_node ? mxmlGetOpaque(e->name_node) : nullptr;
        if (!gen_para_fault(fault, "SetParameterValues", name ? name : "", e->fault_code))
            return -1;
    }
    return 0;
}

int process_set_param_val(mxml_node_t *method)
{
    free_param_struct();
    fault_flag = 0;
    status = 0;
    store_fault = 0;
    pk = nullptr;
    if (!first_element(mxmlGetFirstChild(method))) {
        LOG(MOD_SESSION, 1, "SetParameterValues without arguments\n");
        return -1;
    }
    if (get_param_value(method) != 0) {
        free_param_struct();
        return -1;
    }
    for (int i = 0; i < param_count; i++) {
        valid_param(&param_struct[i]);
        if (param_struct[i].fault_code == 0)
            check_value(&param_struct[i]);
    }
    if (!fault_flag)
        apply_all();
    int rc = build_answer();
    free_param_struct();
    pk = nullptr;
    return rc;
}
