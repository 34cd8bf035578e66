/*
 * inform: builds the Inform on xmlroot and handles the InformResponse.
 *
 * The Inform reads parameter values through the device library with
 * tree_lock held; the event list and the changed-parameter list are each
 * read under their own lock, never both at once.
 */
#include "session/inform.h"

#include "model/CLI.h"
#include "model/TRF_param.h"
#include "model/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/soapgen.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Gathers device identity, pending events and parameter values into plain records, then turns
// those records into XML under the Inform method node. The session thread calls init_inform once
// gen_xml_header has made xmlroot, and sends whatever tree it leaves there. Collecting comes first
// and building second, so tree_lock is released before any XML is made. When the ACS answers,
// process_inform_resp checks the header id that init_inform set, takes the envelope limit and sets
// inform_flag, which the handler tests before sending held requests. Events and value changes are
// settled only at that point, so a session that fails earlier does not acknowledge them.
static const char LOG_UNIT[] = "inform";

int inform_flag;
int ACS_MAX_ENVELOPES = 1;

/* Events are unique by code, so the list can never hold many. */
#define INFORM_MAX_EVENTS 64

static std::atomic<inform_event_source> event_source{nullptr};

void set_inform_event_source(inform_event_source source)
{
    event_source = source;
}

/* The parameters the data model forces into every Inform (marked in the
 * model file), in tree order; templates are never instances. */
static void forced_params(const TRFObject *obj, const std::string &prefix,
                          std::vector<std::string> &out)
{
    for (; obj; obj = obj->next) {
        if (obj->name[0] == '0' && obj->name[1] == '\0')
            continue;
        std::string path = prefix + obj->name + ".";
        for (const TRFParam *p = obj->params; p; p = p->next)
            if (p->forced_inform)
                out.push_back(path + p->name);
        forced_params(obj->next_layer, path, out);
    }
}

// Fills type and value for the name already in entry, and returns -1 if the name is not in the
// tree or its device function fails. The caller holds tree_lock, since param and its parent are
// read from the shared tree. The first argument is not used.
int get_para_val(int, inform_param *entry)
{
    TRFParam *param = search_param(entry->name);
    if (!param) {
        LOG(MOD_SESSION, 1, "Do not find match parameter\n");
        return -1;
    }
    entry->type = param->type;
    // Clears what an earlier use left, so a function that writes only a few bytes leaves zeros
    // after them.
    memset(entry->value, 0, sizeof(entry->value));
    if (call_dev_func(param->dev_func, 0, entry->value, param->parent->locate) != 0) {
        LOG(MOD_SESSION, 1, "Get parameter value from dev_func failed.\n");
        return -1;
    }
    entry->value[sizeof(entry->value) - 1] = '\0';
    return 0;
}

// Null or empty text still gives the element, only without content, so an empty CommandKey is sent
// as an empty element. Null comes back only when the element itself cannot be made.
static mxml_node_t *add_text(mxml_node_t *parent, const char *name, const char *text)
{
    mxml_node_t *e = mxmlNewElement(parent, name);
    if (e && text && *text)
        mxmlNewText(e, 0, text);
    return e;
}

static mxml_node_t *add_int(mxml_node_t *parent, const char *name, int v)
{
    mxml_node_t *e = mxmlNewElement(parent, name);
    if (e)
        mxmlNewInteger(e, v);
    return e;
}

static int gen_deviceid(const inform_info *info, mxml_node_t *method)
{
    mxml_node_t *id = mxmlNewElement(method, "DeviceId");
    if (!id || !add_text(id, "Manufacturer", info->manufacturer) ||
        !add_text(id, "OUI", info->oui) || !add_text(id, "ProductClass", info->product_class) ||
        !add_text(id, "SerialNumber", info->serial_number))
        return -1;
    return 0;
}

// The array type carries the element count: two events give "cwmp:EventStruct[2]". It must equal
// the number of EventStruct children added below.
static int gen_event(const inform_info *info, mxml_node_t *method)
{
    mxml_node_t *ev = mxmlNewElement(method, "Event");
    if (!ev)
        return -1;
    char type[48];
    snprintf(type, sizeof(type), "cwmp:EventStruct[%d]", info->event_count);
    mxmlElementSetAttr(ev, "xsi:type", "SOAP-ENC:Array");
    mxmlElementSetAttr(ev, "SOAP-ENC:arrayType", type);
    for (int i = 0; i < info->event_count; i++) {
        mxml_node_t *s = mxmlNewElement(ev, "EventStruct");
        if (!s || !add_text(s, "EventCode", info->events[i].code) ||
            !add_text(s, "CommandKey", info->events[i].command_key))
            return -1;
    }
    return 0;
}

static int gen_para_list(const inform_info *info, mxml_node_t *method)
{
    mxml_node_t *list = mxmlNewElement(method, "ParameterList");
    if (!list)
        return -1;
    char type[56];
    snprintf(type, sizeof(type), "cwmp:ParameterValueStruct[%d]", info->param_count);
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
    for (int i = 0; i < info->param_count; i++) {
        const inform_param &p = info->params[i];
        mxml_node_t *s = mxmlNewElement(list, "ParameterValueStruct");
        if (!s || !add_text(s, "Name", p.name))
            return -1;
        mxml_node_t *v = mxmlNewElement(s, "Value");
        if (!v)
            return -1;
        int iv;
        memcpy(&iv, p.value, sizeof(iv));
        switch (p.type) {
        case 'b':
        case 'i':
        case 'u':
            mxmlElementSetAttr(v, "xsi:type",
                               p.type == 'b'   ? "xsd:boolean"
                               : p.type == 'i' ? "xsd:int"
                                               : "xsd:unsignedInt");
            if (p.type == 'u')
                mxmlNewTextf(v, 0, "%u", static_cast<unsigned>(iv));
            else
                mxmlNewInteger(v, iv);
            break;
        case 's':
            mxmlElementSetAttr(v, "xsi:type", "xsd:string");
            if (p.value[0])
                mxmlNewText(v, 0, p.value);
            break;
        case 'd': {
            /* Device functions hand dateTime values over as text. */
            mxmlElementSetAttr(v, "xsi:type", "xsd:dateTime");
            char t[CWMP_TIME_LEN];
            if (datetime_to_cwmp(p.value, t, sizeof(t)) != 0)
                COPY_FIELD(t, p.value);
            if (t[0])
                mxmlNewText(v, 0, t);
            break;
        }
        default:
            LOG(MOD_SESSION, 1, "Don't support this Data type: %c\n", p.type);
            return -1;
        }
    }
    return 0;
}

int gen_inform_argument(const inform_info *info, mxml_node_t *method)
{
    if (gen_deviceid(info, method) != 0) {
        LOG(MOD_SESSION, 1, "generate deviceid failed\n");
        return -1;
    }
    if (gen_event(info, method) != 0) {
        LOG(MOD_SESSION, 1, "generate event failed\n");
        return -1;
    }
    if (!add_int(method, "MaxEnvelopes", info->max_envelopes)) {
        LOG(MOD_SESSION, 1, "generate agent max envelope failed\n");
        return -1;
    }
    char now[CWMP_TIME_LEN];
    if (format_time(static_cast<unsigned>(dev_get_cur_time()), now, sizeof(now)) != 0 ||
        !add_text(method, "CurrentTime", now)) {
        LOG(MOD_SESSION, 1, "generate current time failed\n");
        return -1;
    }
    if (!add_int(method, "RetryCount", info->retry_count)) {
        LOG(MOD_SESSION, 1, "generate retry count failed\n");
        return -1;
    }
    if (gen_para_list(info, method) != 0) {
        LOG(MOD_SESSION, 1, "generate parameter list failed\n");
        return -1;
    }
    return 0;
}

/* Appends the reported value changes after the fixed entries (tree_lock
 * held). A listed name whose parameter has gone from the tree meanwhile (its
 * instance was deleted) is dropped with the others at the acknowledgement:
 * failing the Inform for it would fail every later session too. */
static int collect_changed_params(std::vector<inform_param> &params, const char *const *fixed,
                                  int nfixed)
{
    // The names already chosen for this Inform are passed along with the request for the changed
    // ones.
    for (const std::string &name : take_changed_params_for_inform(fixed, nfixed)) {
        if (!search_param(name.c_str())) {
            LOG(MOD_SESSION, 2, "Changed parameter %s is gone\n", name.c_str());
            continue;
        }
        inform_param entry = {};
        COPY_FIELD(entry.name, name.c_str());
        if (get_para_val(static_cast<int>(params.size()), &entry) != 0) {
            LOG(MOD_SESSION, 1, "Inform goes without %s\n", name.c_str());
            continue;
        }
        params.push_back(entry);
    }
    return 0;
}

/* Collects everything the Inform carries; 0, or -1 on any failure. */
static int collect_inform(inform_info *info, std::vector<event_record> &events,
                          std::vector<inform_param> &params)
{
    char scratch[256];
    struct {
        const char *func;
        char *field;
        size_t width;
    } ids[] = {
        {manu_dev_func, info->manufacturer, sizeof(info->manufacturer)},
        {oui_dev_func, info->oui, sizeof(info->oui)},
        {class_dev_func, info->product_class, sizeof(info->product_class)},
        {serial_dev_func, info->serial_number, sizeof(info->serial_number)},
    };
    for (auto &id : ids) {
        /* The device writes into a buffer of its own width; the record's
         * field takes what fits. */
        char value[256] = {};
        if (call_dev_func(id.func, 0, value, reinterpret_cast<int *>(scratch)) != 0) {
            LOG(MOD_SESSION, 1, "Call dll device func failed.\n");
            return -1;
        }
        copy_field(id.field, id.width, value);
    }
    info->retry_count = inform_retry;
    info->max_envelopes = 1;

    events.resize(INFORM_MAX_EVENTS);
    int n = take_events_for_inform(events.data(), INFORM_MAX_EVENTS);
    if (n < 0)
        return -1;
    events.resize(static_cast<size_t>(n));
    if (inform_event_source source = event_source.load())
        source(events, INFORM_MAX_EVENTS);

    /* A value that can't be read is left out (and logged) rather than
     * failing the Inform: an Inform that never goes out leaves the device
     * unmanageable. */
    char wan[100] = {};
    auto wan_fn = reinterpret_cast<dev_wandev_fn>(dev_lookup(wan_dev_func));
    if (!wan_fn || wan_fn(wan) != 0) {
        LOG(MOD_SESSION, 1, "Call dll device func failed.\n");
        wan[0] = '\0';
    }
    wan[sizeof(wan) - 1] = '\0';

    /* The model's forced parameters, then (TR-098) the address of the
     * default WAN connection, which TR-069 forces of that one only. */
    std::vector<std::string> forced;
    params.clear();
    pthread_mutex_lock(&tree_lock);
    forced_params(&root, "", forced);
    if (wan[0] && !tr181)
        forced.push_back(wan);
    std::vector<const char *> names;
    for (auto &n : forced)
        names.push_back(n.c_str());
    int count = static_cast<int>(names.size());
    for (int i = 0; i < count; i++) {
        inform_param entry = {};
        COPY_FIELD(entry.name, names[i]);
        if (get_para_val(i, &entry) != 0) {
            LOG(MOD_SESSION, 1, "Inform goes without %s\n", names[i]);
            continue;
        }
        params.push_back(entry);
    }
    collect_changed_params(params, names.data(), count);
    pthread_mutex_unlock(&tree_lock);
    return 0;
}

int init_inform()
{
    inform_info info = {};
    std::vector<event_record> events;
    std::vector<inform_param> params;
    int rc = collect_inform(&info, events, params);
    if (rc == 0) {
        // info only borrows the vectors' storage. That is enough because Mini-XML copies the
        // strings it is given, and the tree is complete before the vectors go.
        info.events = events.data();
        info.event_count = static_cast<int>(events.size());
        info.params = params.data();
        info.param_count = static_cast<int>(params.size());
        // process_inform_resp compares against this same text, so the two must change together.
        COPY_FIELD(header_id_val, "inform");
        have_soap_head = 1;
        mxml_node_t *method = gen_soap_frame("Inform");
        if (!method || gen_inform_argument(&info, method) != 0)
            return -1;
        return 0;
    }
    /* The ACS is told something went wrong instead of getting nothing. */
    if (!gen_method_fault(xmlroot, "Inform", 9002))
        return -1;
    return 0;
}

int process_inform_resp(mxml_node_t *response)
{
    ACS_MAX_ENVELOPES = 0;
    /* An ACS that does not use cwmp:ID may leave it out; one that names
     * another request does not answer this Inform. */
    if (header_id_val[0] && strcmp(header_id_val, "inform") != 0) {
        LOG(MOD_SESSION, 1, "ID value is error in inform response\n");
        return -1;
    }
    have_soap_head = 0;
    header_id_val[0] = '\0';
    for (mxml_node_t *n = mxmlGetFirstChild(response); n && mxmlGetType(n) == MXML_ELEMENT;
         n = mxmlGetFirstChild(n)) {
        if (strcmp(mxmlGetElement(n), "MaxEnvelopes") == 0) {
            const char *text = mxmlGetOpaque(n);
            if (!text) {
                LOG(MOD_SESSION, 1, "No maxenvelopes in informresponse.\n");
                return -1;
            }
            ACS_MAX_ENVELOPES = atoi(text);
            break;
        }
    }
    /* Held requests go out ACS_MAX_ENVELOPES at a time: below 1 nothing
     * would ever go out and the sender would spin. */
    if (ACS_MAX_ENVELOPES < 1)
        ACS_MAX_ENVELOPES = 1;
    inform_retry = 0;
    inform_flag = 1;
    modify_event_list();
    flush_changed_param_list();
    return 0;
}
