/*
 * soaparser: turns the SOAP body of an ACS message into a tree, locates
 * its header and its one CWMP method element, takes over the header values
 * and dispatches the method to its RPC handler.
 *
 * Runs only on the session handler thread, which owns `xmltop` (deleted by
 * the handler after dispatch), `p`, `hold_req_val` and `cpe_env_num`. A
 * handler marked so in the dispatch table runs with `tree_lock` held.
 *
 * The XML search rule used here and by the RPC handlers: below a node, in
 * document order, the first element whose name contains the searched text
 * is found; attributes likewise by containment of their name.
 */
#ifndef ORVANE_SOAPARSER_H
#define ORVANE_SOAPARSER_H

#include <mxml.h>

#include <cstdint>

/* Located parts of the incoming message; only p[0] is ever filled. */
struct head_method {
    mxml_node_t *header;
    mxml_node_t *method;
};

extern mxml_node_t *xmltop;
extern struct head_method p[2];
extern short hold_req_val;
extern int cpe_env_num;

/* An RPC handler: gets the method element (its children are the
 * arguments), builds its response or fault on xmlroot; 0 when it built
 * one, -1 when it built nothing. */
typedef int (*method_handler)(mxml_node_t *method);

/* Rewrites text in place: only the part from the first "<" to the last
 * ">" stays, and every text between a ">" and the next "<" that ends in
 * white space is dropped. 0, or -1 when the text has a "<" but no ">"
 * after it (malformed). */
int filter(char *text);

/* Loads the SOAP body of a message into xmltop and fills p[0]. 0 (also
 * when no envelope or no method is there), -1 when the text holds no "<",
 * is malformed, or memory runs out. */
int get_head_method(const char *text);
/* Sets have_soap_head, header_id_val and hold_req_val from the header. */
void process_soap_head(mxml_node_t *header);
/* Dispatches the method element; 0 on success, -1 on a handler failure or
 * when the element is missing or its name has no ":". */
int process_method(mxml_node_t *method);

/* Wires the handler of a method of the dispatch table (nullptr unwires it:
 * the method is then answered as unknown, with fault 9000). 0, or -1 for
 * a name that is not in the table. */
int set_method_handler(const char *name, method_handler fn);
/* The handler wired for a method of the table, or nullptr. */
method_handler get_method_handler(const char *name);

/* The search rule: first element below top (document order) whose name
 * contains text; nullptr when none. */
mxml_node_t *xml_search_element(mxml_node_t *top, const char *text);
/* Value of the element's first attribute whose name contains text. */
const char *xml_search_attr(mxml_node_t *node, const char *text);

/* The value of an xsd:unsignedInt argument: decimal digits only, at most
 * 4294967295. True with *out set; false for anything else (a sign, hex,
 * blanks, more than 32 bits), *out unchanged. */
bool xsd_unsigned_int(const char *text, uint32_t *out);

#endif
