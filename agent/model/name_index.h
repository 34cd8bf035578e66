/*
 * name_index: finding a child object or a parameter of an object by its
 * label with a hash look-up instead of a walk of the sibling list, so that
 * resolving a full name costs a hash and a compare or two per level however
 * wide the tree is.
 *
 * The index is built lazily, one object at a time, the first time that
 * object is searched, and forgotten whole whenever the shape of the tree
 * changes (an instance added or removed, a parameter inserted, the tree
 * built or released): it never holds a pointer to a record that is gone.
 * Like the tree itself it is used only with tree_lock held.
 */
#ifndef ORVANE_NAME_INDEX_H
#define ORVANE_NAME_INDEX_H

struct TRFObject;
struct TRFParam;

/* The tree's shape changed: everything indexed so far is forgotten. */
void name_index_reset();
/* The first child object of parent named label, or nullptr. */
TRFObject *name_index_child(TRFObject *parent, const char *label);
/* The first parameter of object named label, or nullptr. */
TRFParam *name_index_param(TRFObject *object, const char *label);

#endif
