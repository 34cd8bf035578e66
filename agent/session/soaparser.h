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

/* Deletes an incoming tree after clearing its texts: a message's values
 * (passwords among them) do not stay in the freed memory. */
void delete_wiped(mxml_node_t *tree);

/* Rewrites text in place: only the part from the first "<" to the last
 * ">" stays, and every text between a ">" and the next "<" that ends in
 * white space is dropped. 0, or -1 when the text has a "<" but no ">"
 * after it (malformed). */
int filter(char *text);

/* Loads the SOAP body of a message into xmltop and fills p[0]: the
 * Envelope, its Header and Body are SOAP 1.1's and the method is the
 * Body's first element, each known by its namespace URI and local name
 * (any prefix, or a default namespace, names them). 0 (also when no
 * envelope or no method is there), -1 when the text holds no "<", is
 * malformed, or memory runs out. */
int get_head_method(const char *text);
/* Sets have_soap_head, header_id_val and hold_req_val from the header's
 * CWMP elements. */
void process_soap_head(mxml_node_t *header);
/* Dispatches the method element by its local name; a method outside the
 * CWMP namespaces (a Fault outside SOAP's) is answered as unknown, with
 * fault 9000. 0 on success, -1 on a handler failure or when the element is
 * missing. */
int process_method(mxml_node_t *method);

/* The local name of an element (its name after the prefix), or nullptr. */
const char *soap_local_name(mxml_node_t *element);
/* The namespace URI of an element, from the declarations on it and its
 * ancestors: "" for an unprefixed element without a default namespace,
 * SOAP_NS_UNDECLARED (compare the pointer) for a prefix nobody declared. */
const char *soap_namespace(mxml_node_t *element);
extern const char SOAP_NS_UNDECLARED[];
/* Whether the element is local in ns; a prefix nobody declared passes
 * (ACSs that leave the declaration out are read as they mean it). */
bool soap_element_is(mxml_node_t *element, const char *ns, const char *local);
/* Whether the element is in a CWMP namespace (urn:dslforum-org:cwmp-...). */
bool soap_is_cwmp(mxml_node_t *element);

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
