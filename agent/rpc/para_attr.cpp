/*
 * para_attr: the attribute RPCs. SetParameterAttributes checks every entry
 * (names, notification values, whether the notification of each parameter
 * concerned may be changed at all) before it changes anything, so a refused
 * request leaves every attribute as it was.
 */
#include "rpc/para_attr.h"

#include "runtime/cwmp_fault.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/soaparser.h"
#include "session/soapgen.h"
#include "transport/qbuf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <new>
#include <vector>

// Reads and changes the notification and access list of parameters, named singly or by a partial
// path ending in a dot. The get side looks up each requested name and writes its structs as text
// into a fragment of the response, counting them for the array attribute set at the end. The set
// side works in two passes: it first parses every entry into a SetParamAttr, then applies them
// through handle_conf. On both sides a partial path covers the named object's own parameters first
// and then everything in its next layer, while template objects, whose names begin with 0, are
// left out.
static const char LOG_UNIT[] = "para_attr";

namespace
{

// Stands in for an empty name, which asks for the whole tree; the root object's name depends on
// the data model in use.
const char *root_partial_path()
{
    return tr181 ? "Device." : "InternetGatewayDevice.";
}

// Text nodes, such as the white space between tags, are also children in Mini-XML, so they are
// stepped over here and in next_element.
mxml_node_t *first_child_element(mxml_node_t *n)
{
    for (n = mxmlGetFirstChild(n); n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT)
            return n;
    return nullptr;
}

mxml_node_t *next_element(mxml_node_t *n)
{
    for (n = mxmlGetNextSibling(n); n; n = mxmlGetNextSibling(n))
        if (mxmlGetType(n) == MXML_ELEMENT)
            return n;
    return nullptr;
}

/* One ParameterAttributeStruct named path followed by name, written as
 * Mini-XML writes the same nodes; true. */
bool add_attr_struct(std::string &list, const char *path, const char *name, const TRFParam *p)
{
    // Sixteen bytes hold any 32-bit int: at most 11 characters and the terminator.
    char noti[16];
    snprintf(noti, sizeof(noti), "%d", p->noti);
    list += "<ParameterAttributeStruct><Name>";
    xml_append_escaped(list, path);
    xml_append_escaped(list, name);
    list += "</Name><Notification>";
    list += noti;
    // The size is fixed at 1 because a parameter stores a single access list string; when that is
    // empty, an empty string element keeps the count true.
    list += "</Notification><AccessList SOAP-ENC:arrayType=\"xsd:string[1]\">";
    if (p->access_list[0]) {
        list += "<string>";
        xml_append_escaped(list, p->access_list);
        list += "</string></AccessList></ParameterAttributeStruct>";
    } else {
        list += "<string /></AccessList></ParameterAttributeStruct>";
    }
    return true;
}

/* Number of structs added for the parameters of one object, or -1. */
int add_object_structs(std::string &list, TRFObject *object, const std::string &path)
{
    // Covers this object alone; sub-objects are left to get_partialpath_attri.
    int n = 0;
    for (TRFParam *p = object->params; p; p = p->next, n++)
        if (!add_attr_struct(list, path.c_str(), p->name, p))
            return -1;
    return n;
}

/* Whether every parameter below object (and its later siblings) lets the
 * ACS change its notification. */
bool partial_path_notirw(TRFObject *object)
{
    if (object && object->name[0] == '0')
        object = object->next;
    for (; object; object = object->next) {
        if (object->name[0] == '0')
            continue;
        // One parameter with a fixed notification is enough to refuse the whole partial path.
        for (TRFParam *p = object->params; p; p = p->next)
            if (!p->noti_rw)
                return false;
        // A null next layer gives true, which ends the recursion at the leaves.
        if (!partial_path_notirw(object->next_layer))
            return false;
    }
    return true;
}

bool is_true(const char *t)
{
    return t && (!strcmp(t, "true") || !strcmp(t, "1"));
}
bool is_false(const char *t)
{
    return t && (!strcmp(t, "false") || !strcmp(t, "0"));
}

/* One SetParameterAttributesStruct into entry; 0 or a fault code. */
int parse_set_param_attr_struct(mxml_node_t *element, SetParamAttr *entry)
{
    mxml_node_t *c[5];
    c[0] = first_child_element(element);
    for (int i = 1; i < 5; i++)
        c[i] = c[i - 1] ? next_element(c[i - 1]) : nullptr;
    if (!c[4])
        return CWMP_INVALID_ARGUMENTS;
    memset(entry, 0, sizeof(*entry));
    const char *name = mxmlGetOpaque(c[0]);
    if (!name)
        name = root_partial_path();
    if (strlen(name) >= sizeof(entry->name)) {
        LOG(MOD_SESSION, 1, "Error parameter name.\n");
        return CWMP_INVALID_PARAMETER_NAME;
    }
    COPY_FIELD(entry->name, name);
    size_t len = strlen(name);
    if (len > 0 && name[len - 1] == '.') {
        TRFObject *object = search_object(name);
        if (!object) {
            LOG(MOD_SESSION, 1, "Error parameter name.\n");
            return CWMP_INVALID_PARAMETER_NAME;
        }
        for (TRFParam *p = object->params; p; p = p->next)
            if (!p->noti_rw)
                return CWMP_NOTIFICATION_REJECTED;
        if (!partial_path_notirw(object->next_layer))
            return CWMP_NOTIFICATION_REJECTED;
    } else {
        TRFParam *p = search_param(name);
        if (!p) {
            LOG(MOD_SESSION, 1, "Error parameter name.\n");
            return CWMP_INVALID_PARAMETER_NAME;
        }
        if (!p->noti_rw)
            return CWMP_NOTIFICATION_REJECTED;
    }

    const char *nc = mxmlGetOpaque(c[1]);
    if (is_true(nc)) {
        entry->notification_change = 1;
        const char *text = mxmlGetOpaque(c[2]);
        char *end = nullptr;
        long v = text ? strtol(text, &end, 10) : -1;
        if (!text || end == text || v < 0 || v > 2) {
            LOG(MOD_SESSION, 1, "Error value of Notification: %ld\n", v);
            return CWMP_INVALID_ARGUMENTS;
        }
        entry->notification = static_cast<int>(v);
    } else if (!is_false(nc)) {
        LOG(MOD_SESSION, 1, "Error value of NotificationChange: %s\n", nc ? nc : "");
        return CWMP_INVALID_ARGUMENTS;
    }

    const char *ac = mxmlGetOpaque(c[3]);
    if (is_true(ac)) {
        entry->access_list_change = 1;
        mxml_node_t *item = first_child_element(c[4]);
        const char *text = item ? mxmlGetOpaque(item) : nullptr;
        if (text && strlen(text) > ACCESS_LIST_LEN - 1) {
            LOG(MOD_SESSION, 1, "AccessList entry longer than %d\n", ACCESS_LIST_LEN - 1);
            return CWMP_INVALID_ARGUMENTS;
        }
        COPY_FIELD(entry->access_list, text ? text : "");
    } else if (!is_false(ac)) {
        LOG(MOD_SESSION, 1, "Accelist_change error: %s.\n", ac ? ac : "");
        return CWMP_INVALID_ARGUMENTS;
    }
    return 0;
}

// Looks the name up again, since the entry holds only text. The first result other than 0 goes
// back unchanged, so the caller can tell ATTR_FULL from other errors.
int apply_entry(const SetParamAttr *entry)
{
    size_t len = strlen(entry->name);
    if (len > 0 && entry->name[len - 1] == '.') {
        TRFObject *object = search_object(entry->name);
        if (!object)
            return -1;
        for (TRFParam *p = object->params; p; p = p->next) {
            // handle_conf takes the full path as well as the record. The entry's name already ends
            // in a dot, so the parameter name is simply appended.
            std::string full = std::string(entry->name) + p->name;
            if (int rc = handle_conf(full.c_str(), p, entry); rc != 0)
                return rc;
        }
        // The same split as in the check: own parameters above, everything below from here.
        return set_partial_path_attri(object->next_layer, entry->name, entry);
    }
    TRFParam *p = search_param(entry->name);
    return p ? handle_conf(entry->name, p, entry) : -1;
}

} // namespace

int get_partialpath_attri(std::string &list, TRFObject *object, const char *prefix, int count,
                          size_t limit)
{
    auto visit = [&list, &count, limit](TRFObject *o, const std::string &path) {
        int n = add_object_structs(list, o, path);
        if (n < 0)
            return -1;
        count += n;
        return list.size() > limit ? ATTR_OVER_LIMIT : 0;
    };
    int rc = walk_objects(object, prefix, visit);
    return rc != 0 ? rc : count;
}

int set_partial_path_attri(TRFObject *object, const char *prefix, const SetParamAttr *request)
{
    // The template of a table comes first in its layer, so this step skips it along with its
    // subtree.
    if (object && object->name[0] == '0')
        object = object->next;
    if (!object)
        return 0;
    // For object "3" under prefix "A.B." the path becomes "A.B.3.", which is also the prefix for
    // its own next layer.
    std::string path = std::string(prefix) + object->name + ".";
    for (TRFParam *p = object->params; p; p = p->next) {
        std::string full = path + p->name;
        if (int rc = handle_conf(full.c_str(), p, request); rc != 0)
            return rc;
    }
    // Siblings share this object's prefix and are handled before its children, which get the
    // longer path. An error in either branch ends the whole walk.
    if (int rc = set_partial_path_attri(object->next, prefix, request); rc != 0)
        return rc;
    return set_partial_path_attri(object->next_layer, path.c_str(), request);
}

/* The structs the request names, into list; the count. A name that is
 * not in the tree sets *fault, and so does an answer that would pass limit
 * bytes (9004, before it is built); *built is false when one cannot be
 * built. */
static int attribute_structs(std::string &list, mxml_node_t *names, size_t limit, int *fault,
                             bool *built)
{
    int count = 0;
    for (mxml_node_t *c = first_child_element(names); c && !*fault && *built; c = next_element(c)) {
        const char *name = mxmlGetOpaque(c);
        if (!name || !*name)
            name = root_partial_path();
        size_t len = strlen(name);
        if (name[len - 1] == '.') {
            TRFObject *object = search_object(name);
            if (!object) {
                *fault = CWMP_INVALID_PARAMETER_NAME;
                break;
            }
            int n = add_object_structs(list, object, name);
            if (n < 0) {
                *built = false;
                break;
            }
            int total = list.size() > limit ? ATTR_OVER_LIMIT
                                            : get_partialpath_attri(list, object->next_layer, name,
                                                                    count + n, limit);
            if (total == ATTR_OVER_LIMIT)
                *fault = CWMP_RESOURCES_EXCEEDED;
            else if (total < 0)
                *fault = CWMP_INTERNAL_ERROR;
            else
                count = total;
        } else {
            TRFParam *p = search_param(name);
            if (!p)
                *fault = CWMP_INVALID_PARAMETER_NAME;
            else if (!add_attr_struct(list, "", name, p))
                *built = false;
            else if (list.size() > limit)
                *fault = CWMP_RESOURCES_EXCEEDED;
            else
                count++;
        }
    }
    if (*fault == CWMP_RESOURCES_EXCEEDED)
        LOG(MOD_SESSION, 1, "The answer would pass %zu bytes: refused\n", limit);
    return count;
}

int process_get_para_attr(mxml_node_t *method)
{
    mxml_node_t *env = gen_env(xmlroot);
    mxml_node_t *body = env && gen_soap_header(env) ? gen_soap_body(env) : nullptr;
    mxml_node_t *resp = body ? gen_method_name("GetParameterAttributesResponse", body) : nullptr;
    if (!resp) {
        if (env)
            mxmlDelete(env);
        return -1;
    }
    mxml_node_t *names =
        first_child_element(method) ? xml_search_element(method, "ParameterNames") : nullptr;
    if (!names)
        return 0;
    mxml_node_t *list = mxmlNewElement(resp, "ParameterList");
    /* The structs are written straight into the answer's text. */
    std::string *structs = list ? gen_xml_fragment(list) : nullptr;
    if (!structs) {
        mxmlDelete(env);
        return -1;
    }
    int count = 0;
    int fault = 0;
    bool built = true;
    try {
        /* The structs alone may not pass the largest message the agent builds. */
        count = attribute_structs(*structs, names, qbuf_max_message(), &fault, &built);
    } catch (const std::bad_alloc &) {
        built = false;
    }
    if (!built) {
        LOG(MOD_SESSION, 1, "GetParameterAttributesResponse cannot be built\n");
        mxmlDelete(env);
        return -1;
    }
    if (fault) {
        mxmlDelete(env);
        return gen_method_fault(xmlroot, "GetParameterAttributes", fault) ? 0 : -1;
    }
    drop_empty_fragment(list);
    char type[64];
    snprintf(type, sizeof(type), "cwmp:ParameterAttributeStruct[%d]", count);
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
    return 0;
}

int process_set_para_attr(mxml_node_t *method)
{
    mxml_node_t *list = xml_search_element(method, "ParameterList");
    mxml_node_t *first = list && first_child_element(list)
                             ? xml_search_element(method, "SetParameterAttributesStruct")
                             : nullptr;
    if (first) {
        std::vector<mxml_node_t *> elements;
        for (mxml_node_t *e = first; e; e = next_element(e))
            elements.push_back(e);
        std::vector<SetParamAttr> entries(elements.size());
        std::vector<bool> used(elements.size(), false);
        for (size_t i = 0; i < elements.size(); i++) {
            if (!first_child_element(elements[i]))
                continue;
            int code = parse_set_param_attr_struct(elements[i], &entries[i]);
            if (code != 0) {
                LOG(MOD_SESSION, 1, "Parse set parameter attributes struct failed.\n");
                return gen_method_fault(xmlroot, "SetParameterAttributes", code) ? 0 : -1;
            }
            used[i] = true;
        }
        for (size_t i = 0; i < elements.size(); i++) {
            int rc = used[i] ? apply_entry(&entries[i]) : 0;
            /* attri.conf is full: the attribute is refused as a resource
             * the device lacks, and the log says which. */
            if (rc != 0)
                return gen_method_fault(xmlroot, "SetParameterAttributes",
                                        rc == ATTR_FULL ? CWMP_RESOURCES_EXCEEDED
                                                        : CWMP_INTERNAL_ERROR)
                           ? 0
                           : -1;
        }
    }
    if (!gen_soap_frame("SetParameterAttributesResponse")) {
        LOG(MOD_SESSION, 1, "Generate SetParameterAttributesResponse error\n");
        return -1;
    }
    return 0;
}
