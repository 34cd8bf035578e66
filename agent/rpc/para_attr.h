/*
 * para_attr: GetParameterAttributes and SetParameterAttributes, the
 * notification and access list of parameters as the ACS sees and changes
 * them. The values live in the tree's TRFParam records; the attribute store
 * (param_attri) keeps the changed ones across restarts.
 *
 * Both run on the session handler thread with tree_lock held by the
 * dispatcher and build their answer on xmlroot.
 */
#ifndef ORVANE_PARA_ATTR_H
#define ORVANE_PARA_ATTR_H

#include "model/TRF_param.h"
#include "model/param_attri.h"

#include <mxml.h>

#include <string>

/* 0 when a response or fault envelope was built, -1 otherwise. */
int process_get_para_attr(mxml_node_t *method);
int process_set_para_attr(mxml_node_t *method);

/* Structs of every parameter of object (templates skipped), of its later
 * siblings' subtrees and of its own sub-objects; the updated count, or -1,
 * or ATTR_OVER_LIMIT as soon as list would pass limit bytes. */
#define ATTR_OVER_LIMIT (-2)
int get_partialpath_attri(std::string &list, TRFObject *object, const char *prefix, int count,
                          size_t limit);

/* Applies request (handle_conf) to every parameter below object in the same
 * walk order. 0 or -1. */
int set_partial_path_attri(TRFObject *object, const char *prefix, const SetParamAttr *request);

#endif
