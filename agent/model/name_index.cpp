/*
 * name_index: per-object hash maps from a label to the child object or the
 * parameter of that name, keyed on the names held in the records themselves.
 */
#include "model/name_index.h"

#include "model/TRF_param.h"

#include <string_view>
#include <unordered_map>

namespace
{

struct object_entry {
    std::unordered_map<std::string_view, TRFObject *> children;
    std::unordered_map<std::string_view, TRFParam *> params;
    bool children_built = false;
    bool params_built = false;
};

/* Owned here; emptied (and its memory given back) at every change. */
std::unordered_map<const TRFObject *, object_entry> *index_map;

object_entry &entry_of(const TRFObject *object)
{
    if (!index_map)
        index_map = new std::unordered_map<const TRFObject *, object_entry>();
    return (*index_map)[object];
}

} // namespace

void name_index_reset()
{
    delete index_map;
    index_map = nullptr;
}

TRFObject *name_index_child(TRFObject *parent, const char *label)
{
    object_entry &e = entry_of(parent);
    if (!e.children_built) {
        /* The first of equal names wins, as in a walk of the list. */
        for (TRFObject *c = parent->next_layer; c; c = c->next)
            e.children.emplace(std::string_view(c->name), c);
        e.children_built = true;
    }
    auto it = e.children.find(label);
    return it == e.children.end() ? nullptr : it->second;
}

TRFParam *name_index_param(TRFObject *object, const char *label)
{
    object_entry &e = entry_of(object);
    if (!e.params_built) {
        for (TRFParam *p = object->params; p; p = p->next)
            e.params.emplace(std::string_view(p->name), p);
        e.params_built = true;
    }
    auto it = e.params.find(label);
    return it == e.params.end() ? nullptr : it->second;
}
