/*
 * get_param_val: GetParameterValues by full name, by partial path (a name
 * ending in ".") and for the whole tree (no name), in the walk order the
 * ACS relies on: an object's parameters, then its later siblings' whole
 * subtrees, then its own sub-objects.
 *
 * Runs under tree_lock (taken by the dispatcher); the response is built on
 * xmlroot, which the session handler owns.
 */
#include "rpc/get_param_val.h"

#include "model/dev_func.h"
#include "runtime/cwmp_fault.h"
#include "runtime/logger.h"
#include "session/soapgen.h"
#include "transport/qbuf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

static const char LOG_UNIT[] = "get_param_val";

int get_param_val(TRFParam *param, char *text, size_t width, const char **soap_type)
{
    int *locate = param->parent ? param->parent->locate : nullptr;
    switch (param->type) {
    case 's':
    case 'd':
    case 'B': {
        char buf[256] = {};
        if (call_dev_func(param->dev_func, 0, buf, locate) != 0)
            return -1;
        buf[sizeof(buf) - 1] = '\0';
        if (param->type != 'd' || datetime_to_cwmp(buf, text, width) != 0)
            snprintf(text, width, "%s", buf);
        *soap_type = param->type == 's'   ? "xsd:string"
                     : param->type == 'd' ? "xsd:dateTime"
                                          : "xsd:base64";
        return 0;
    }
    case 'i':
    case 'u':
    case 'b': {
        int v = 0;
        if (call_dev_func(param->dev_func, 0, &v, locate) != 0)
            return -1;
        if (param->type == 'u')
            snprintf(text, width, "%u", static_cast<unsigned>(v));
        else
            snprintf(text, width, "%d", v);
        *soap_type = param->type == 'i'   ? "xsd:int"
                     : param->type == 'u' ? "xsd:unsignedInt"
                                          : "xsd:boolean";
        return 0;
    }
    default:
        LOG(MOD_SESSION, 1, "Don't support this data type\n");
        return -1;
    }
}

/* One ParameterValueStruct, written as Mini-XML writes the same nodes:
 * the name is path followed by name, and an empty value is an empty
 * Value element. */
int gen_param_struct(std::string &out, TRFParam *param, const char *path, const char *name)
{
    char text[256];
    const char *type = nullptr;
    if (get_param_val(param, text, sizeof(text), &type) != 0) {
        LOG(MOD_SESSION, 1, "get parameter %s%s value failed\n", path, name);
        return CWMP_INTERNAL_ERROR;
    }
    out += "<ParameterValueStruct><Name>";
    xml_append_escaped(out, path);
    xml_append_escaped(out, name);
    out += "</Name><Value xsi:type=\"";
    xml_append_escaped(out, type);
    if (text[0]) {
        out += "\">";
        xml_append_escaped(out, text);
        out += "</Value></ParameterValueStruct>";
    } else {
        out += "\" /></ParameterValueStruct>";
    }
    return 0;
}

/* 9004 once the answer's structs pass limit. */
static int over_limit(const std::string &out, size_t limit)
{
    if (out.size() <= limit)
        return 0;
    LOG(MOD_SESSION, 1, "The answer would pass %zu bytes: refused\n", limit);
    return CWMP_RESOURCES_EXCEEDED;
}

/* The structs of every parameter of one object, in list order. */
static int object_params(std::string &out, TRFObject *object, const std::string &path, int *count,
                         size_t limit)
{
    for (TRFParam *p = object->params; p; p = p->next) {
        if (p->rw == 1) {
            LOG(MOD_SESSION, 1, "Unreadable: %s%s\n", path.c_str(), p->name);
            return CWMP_INTERNAL_ERROR;
        }
        int rc = gen_param_struct(out, p, path.c_str(), p->name);
        if (rc == 0)
            rc = over_limit(out, limit);
        if (rc != 0)
            return rc;
        (*count)++;
    }
    return 0;
}

int get_partialpath_value(std::string &out, TRFObject *object, const char *prefix, int *count,
                          size_t limit)
{
    auto visit = [&out, count, limit](TRFObject *o, const std::string &path) {
        return object_params(out, o, path, count, limit);
    };
    return walk_objects(object, prefix, visit);
}

/* The markup around a name and a value, a type and a short value. */
static const size_t STRUCT_BYTES = 112;

/* About the size of the structs of object's own parameters, path_len being
 * the length of its path. */
static size_t params_estimate(const TRFObject *object, size_t path_len)
{
    size_t bytes = 0;
    for (const TRFParam *p = object->params; p; p = p->next)
        bytes += path_len + strlen(p->name) + STRUCT_BYTES;
    return bytes;
}

/* The same for every object below prefix from object on (its later
 * siblings and everything under them, templates left out): a whole-tree
 * answer is a megabyte or more, and text that grows by doubling copies
 * itself and faults in fresh pages at every step. */
static size_t answer_estimate(const TRFObject *object, size_t prefix_len)
{
    size_t bytes = 0;
    for (; object; object = object->next) {
        if (object->name[0] == '0')
            continue;
        size_t len = prefix_len + strlen(object->name) + 1;
        bytes += params_estimate(object, len) + answer_estimate(object->next_layer, len);
    }
    return bytes;
}

int gen_param_node(std::string &out, const char *name, int *count, size_t limit)
{
    size_t len = name ? strlen(name) : 0;
    if (len > 0 && name[len - 1] != '.') {
        TRFParam *param = search_param(name);
        if (!param) {
            LOG(MOD_SESSION, 1, "Find parameter: %s failed\n", name);
            return CWMP_INVALID_PARAMETER_NAME;
        }
        if (param->rw == 1) {
            LOG(MOD_SESSION, 1, "Unreadable: %s\n", name);
            return CWMP_INTERNAL_ERROR;
        }
        int rc = gen_param_struct(out, param, "", name);
        if (rc == 0)
            rc = over_limit(out, limit);
        if (rc == 0)
            (*count)++;
        return rc;
    }
    TRFObject *object = len > 0 ? search_object(name) : &root;
    if (!object) {
        LOG(MOD_SESSION, 1, "Find Object failed\n");
        return CWMP_INVALID_PARAMETER_NAME;
    }
    std::string prefix = len > 0 ? std::string(name) : std::string(root.name) + ".";
    /* Room for what this name adds, at least double what there is (a
     * request naming the tree many times grows the text in few steps),
     * never beyond the limit: what would pass it is refused anyway. */
    size_t want = out.size() + params_estimate(object, prefix.size()) +
                  answer_estimate(object->next_layer, prefix.size());
    if (want > out.capacity()) {
        want = std::max(want, 2 * out.capacity());
        out.reserve(std::min(want, limit + 1));
    }
    int rc = object_params(out, object, prefix, count, limit);
    if (rc != 0)
        return rc;
    return get_partialpath_value(out, object->next_layer, prefix.c_str(), count, limit);
}

/* Follows first children downwards until an element of exactly that name. */
static mxml_node_t *find_parameter_names(mxml_node_t *method)
{
    for (mxml_node_t *n = mxmlGetFirstChild(method); n; n = mxmlGetFirstChild(n)) {
        while (n && mxmlGetType(n) != MXML_ELEMENT)
            n = mxmlGetNextSibling(n);
        if (!n)
            return nullptr;
        if (strcmp(mxmlGetElement(n), "ParameterNames") == 0)
            return n;
    }
    return nullptr;
}

int process_get_param_val(mxml_node_t *method)
{
    mxml_node_t *env = gen_env(xmlroot);
    mxml_node_t *body = env && gen_soap_header(env) ? gen_soap_body(env) : nullptr;
    mxml_node_t *resp = body ? gen_method_name("GetParameterValuesResponse", body) : nullptr;
    mxml_node_t *list = resp ? mxmlNewElement(resp, "ParameterList") : nullptr;
    /* The structs are written straight into the answer's text. */
    std::string *structs = list ? gen_xml_fragment(list) : nullptr;
    if (!structs)
        return -1;
    int count = 0;
    int fault = 0;
    /* The structs alone may not pass the largest message the agent builds. */
    size_t limit = qbuf_max_message();
    mxml_node_t *names = find_parameter_names(method);
    for (mxml_node_t *c = names ? mxmlGetFirstChild(names) : nullptr; c && fault == 0;
         c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        const char *tag = mxmlGetElement(c);
        if (strcmp(tag, "string") != 0 && strcmp(tag, "xsd:string") != 0)
            continue;
        try {
            fault = gen_param_node(*structs, mxmlGetOpaque(c), &count, limit);
        } catch (const std::bad_alloc &) {
            LOG(MOD_SESSION, 1, "no memory for the answer\n");
            fault = CWMP_INTERNAL_ERROR;
        }
    }
    if (fault != 0) {
        /* The text built so far goes with its envelope before the fault is. */
        mxmlDelete(env);
        return gen_method_fault(xmlroot, "GetParameterValues", fault) ? 0 : -1;
    }
    drop_empty_fragment(list);
    char type[64];
    snprintf(type, sizeof(type), "cwmp:ParameterValueStruct[%d]", count);
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
    return 0;
}
