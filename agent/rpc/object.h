/*
 * object: AddObject and DeleteObject. The device library creates and
 * removes the instance (the table's obj_dev_func) and chooses its number;
 * the agent then updates the tree, drops the removed instance's attribute
 * records and stores the request's ParameterKey.
 *
 * Both run on the session handler thread with tree_lock held by the
 * dispatcher and build their answer on xmlroot.
 */
#ifndef ORVANE_OBJECT_H
#define ORVANE_OBJECT_H

#include <mxml.h>

#define OBJECT_KEY_LEN 36 /* ParameterKey: at most 35 characters kept */

/* 0 when a response or fault envelope was built, -1 otherwise. */
int process_addobj(mxml_node_t *method);
int process_delobj(mxml_node_t *method);

/* ObjectName (at most 255 characters) and ParameterKey of the request;
 * 0 or -1. object_name holds PARAM_PATH_LEN bytes, parameter_key
 * OBJECT_KEY_LEN. */
int get_argument_val(mxml_node_t *method, char *object_name, char *parameter_key);

/* Stores the ParameterKey through the device library's paramkey function:
 * 0 stored, 1 a fault response was built, -1 a fault was needed and could
 * not be built. */
int set_param_key_device(int status, const char *parameter_key, const char *method_name);

#endif
