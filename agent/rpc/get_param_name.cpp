/*
 * get_param_name: GetParameterNames in its four forms (whole tree or one
 * level, below the root or a partial path) and for a single parameter.
 *
 * Templates ("0", always the first child of a table) are never reported.
 * GenieACS walks a new device with "" and NextLevel false, or level by level
 * with NextLevel true from "", so both forms must list every object exactly
 * as GetParameterValues and the attribute RPCs name it.
 */
#include "rpc/get_param_name.h"

#include "runtime/cwmp_fault.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "session/soapgen.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Answers with a list of names and writable flags, written as text into an envelope that is built
// first. process_getparamname prepares the envelope, get_param_names reads the two arguments, and
// gen_param_list picks the form by the path: empty, ending in a dot, or a full parameter name.
// Every struct goes through add_info, which also counts it in size, so size must be zeroed before
// the list is made and read after it. On a fault the whole envelope is replaced by a fault
// envelope.
static const char LOG_UNIT[] = "get_param_name";

// add_info raises this for every struct, so a caller of get_param_obj_path moves it too and has to
// zero it first to get a count of its own.
int size;

namespace
{

/* One ParameterInfoStruct named path followed by name, written as
 * Mini-XML writes the same nodes; 0. */
int add_info(std::string &list, const char *path, const char *name, bool writable)
{
    list += "<ParameterInfoStruct><Name>";
    xml_append_escaped(list, path);
    xml_append_escaped(list, name);
    list += writable ? "</Name><Writable>1</Writable></ParameterInfoStruct>"
                     : "</Name><Writable>0</Writable></ParameterInfoStruct>";
    size++;
    return 0;
}

int add_info(std::string &list, const std::string &name, bool writable)
{
    return add_info(list, name.c_str(), "", writable);
}

int add_params(std::string &list, TRFObject *object, const std::string &path)
{
    for (TRFParam *p = object->params; p; p = p->next)
        add_info(list, path.c_str(), p->name, p->rw >= 1);
    return 0;
}

/* ParameterPath and NextLevel; 0 or 9005. */
int get_param_names(mxml_node_t *method, char *path, size_t width, int *next_level)
{
    bool have_path = false, have_level = false;
    for (mxml_node_t *c = mxmlGetFirstChild(method); c && !(have_path && have_level);
         c = mxmlGetNextSibling(c)) {
        if (mxmlGetType(c) != MXML_ELEMENT)
            continue;
        const char *tag = mxmlGetElement(c);
        const char *text = mxmlGetOpaque(c);
        if (strstr(tag, "ParameterPath")) {
            if (text && strlen(text) >= width) {
                LOG(MOD_SESSION, 1, "ParameterPath too long\n");
                return CWMP_INVALID_PARAMETER_NAME;
            }
            snprintf(path, width, "%s", text ? text : "");
            have_path = true;
        } else if (strstr(tag, "NextLevel")) {
            if (!text) {
                LOG(MOD_SESSION, 1, "no NextLevel in ACS request\n");
                return CWMP_INVALID_PARAMETER_NAME;
            }
            if (!strcmp(text, "true") || !strcmp(text, "1"))
                *next_level = 1;
            else if (!strcmp(text, "false") || !strcmp(text, "0"))
                *next_level = 0;
            else {
                LOG(MOD_SESSION, 1, "NextLevel %s is no boolean\n", text);
                return CWMP_INVALID_PARAMETER_NAME;
            }
            have_level = true;
        }
    }
    if (!have_path || !have_level) {
        LOG(MOD_SESSION, 1, "there is no correct parameter for GetParameterNames\n");
        return CWMP_INVALID_PARAMETER_NAME;
    }
    return 0;
}

int gen_param_list(std::string &list, const char *path, int next_level)
{
    size_t len = strlen(path);
    if (len == 0) {
        if (next_level)
            return add_info(list, std::string(root.name) + ".", object_writable(&root));
        return get_param_obj_path(&root, "", list);
    }
    if (path[len - 1] == '.') {
        TRFObject *object = search_object(path);
        if (!object) {
            LOG(MOD_SESSION, 1, "partial path search parameter path failure\n");
            return CWMP_INVALID_PARAMETER_NAME;
        }
        std::string prefix(path);
        if (next_level) {
            int rc = add_params(list, object, prefix);
            for (TRFObject *c = object->next_layer; c && rc == 0; c = c->next) {
                if (c == object->next_layer && !strcmp(c->name, "0"))
                    continue;
                rc = add_info(list, prefix + c->name + ".", object_writable(c));
            }
            return rc;
        }
        int rc = add_info(list, prefix, object_writable(object));
        if (rc == 0)
            rc = add_params(list, object, prefix);
        if (rc == 0)
            rc = get_param_obj_path(object->next_layer, path, list);
        return rc;
    }
    TRFParam *param = search_param(path);
    if (!param) {
        LOG(MOD_SESSION, 1, "full path search parameter path failure\n");
        return CWMP_INVALID_PARAMETER_NAME;
    }
    if (next_level)
        return CWMP_INVALID_ARGUMENTS;
    return add_info(list, path, param->rw >= 1);
}

} // namespace

int get_param_obj_path(TRFObject *object, const char *prefix, std::string &list)
{
    auto visit = [&list](TRFObject *o, const std::string &path) {
        add_info(list, path, object_writable(o));
        add_params(list, o, path);
        return 0;
    };
    return walk_objects(object, prefix, visit);
}

int process_getparamname(mxml_node_t *method)
{
    mxml_node_t *env = gen_env(xmlroot);
    mxml_node_t *body = env && gen_soap_header(env) ? gen_soap_body(env) : nullptr;
    mxml_node_t *resp = body ? gen_method_name("GetParameterNamesResponse", body) : nullptr;
    mxml_node_t *list = resp ? mxmlNewElement(resp, "ParameterList") : nullptr;
    /* The structs are written straight into the answer's text. */
    std::string *structs = list ? gen_xml_fragment(list) : nullptr;
    if (!structs) {
        if (env)
            mxmlDelete(env);
        return -1;
    }
    mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
    size = 0;
    char path[PARAM_PATH_LEN] = "";
    int next_level = 0;
    int fault = get_param_names(method, path, sizeof(path), &next_level);
    if (fault == 0) {
        try {
            fault = gen_param_list(*structs, path, next_level);
        } catch (const std::bad_alloc &) {
            LOG(MOD_SESSION, 1, "no memory for the answer\n");
            fault = CWMP_INTERNAL_ERROR;
        }
    }
    if (fault != 0) {
        mxmlDelete(env);
        return gen_method_fault(xmlroot, "GetParameterNames", fault) ? 0 : -1;
    }
    drop_empty_fragment(list);
    char type[64];
    snprintf(type, sizeof(type), "cwmp:ParameterInfoStruct[%d]", size);
    mxmlElementSetAttr(list, "SOAP-ENC:arrayType", type);
    return 0;
}
