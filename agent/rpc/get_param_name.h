/*
 * get_param_name: GetParameterNames, the names of the objects and
 * parameters below a path with their writability, in the tree's walk order.
 *
 * Runs on the session handler thread with tree_lock held by the
 * dispatcher; the response is built on xmlroot. `size` is the running count
 * of ParameterInfoStructs of the response being built.
 */
#ifndef ORVANE_GET_PARAM_NAME_H
#define ORVANE_GET_PARAM_NAME_H

#include "model/TRF_param.h"

#include <mxml.h>

#include <string>

extern int size;

/* 0 when a response or fault envelope was built, -1 otherwise. */
int process_getparamname(mxml_node_t *method);

/* Appends to list the structs of object (a template is skipped), its
 * parameters, its later siblings' subtrees and then its own sub-objects,
 * each path under prefix. 0, or 9002 when a struct cannot be built. */
int get_param_obj_path(TRFObject *object, const char *prefix, std::string &list);

#endif
