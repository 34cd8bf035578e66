/*
 * get_param_val: the GetParameterValues RPC. The tree gives names and
 * instance numbers; every value is read from the device library.
 *
 * Runs on the session handler thread with tree_lock held by the
 * dispatcher; nothing here takes a lock or keeps state between requests.
 */
#ifndef ORVANE_GET_PARAM_VAL_H
#define ORVANE_GET_PARAM_VAL_H

#include "model/TRF_param.h"

#include <mxml.h>

#include <string>

int process_get_param_val(mxml_node_t *method);

/* Each appends ParameterValueStructs to out, counted in *count, and
 * returns 0, or the CWMP fault code that ends the request: 9004 as soon as
 * out would pass limit bytes (an answer that large is never sent, so it is
 * never built). */
int gen_param_node(std::string &out, const char *name, int *count, size_t limit);
int get_partialpath_value(std::string &out, TRFObject *object, const char *prefix, int *count,
                          size_t limit);
int gen_param_struct(std::string &out, TRFParam *param, const char *path, const char *name);

/* Reads a parameter's value as the SOAP text and type ("xsd:..."); 0, or
 * -1 when the device cannot read it or the type is unknown. */
int get_param_val(TRFParam *param, char *text, size_t width, const char **soap_type);

#endif
