#!/usr/bin/env python3
"""Writes the agent's model file (param.xml) from a Broadband Forum data model.

    gen_model.py PROFILE PARAM_XML FUNCS_INC

PROFILE (see data/model/*.profile) names the BBF full data model, service
models mounted inside it, the hand-kept model whose device functions stand
where the host has a real one, and the objects the product has with the
number of instances of each table at first start. Everything else (types,
access, notification defaults, ranges, enumerations, sizes, defaults) comes
from the XML.

PARAM_XML receives the model in the agent's grammar. FUNCS_INC receives the
table the host device library compiles: one entry per parameter and table
that has no hand-kept function, each with the name of the device function
that serves it and the checks a value must pass.

The output depends only on the inputs: the same profile and XML give the
same bytes, so the shipped files are checked against a fresh generation.
"""
import sys
import os
import xml.etree.ElementTree as ET

# Limits of the agent's records (a longer label cannot be held).
OBJ_NAME_MAX = 27
PARAM_NAME_MAX = 59
PATH_MAX = 255
LOCATE_LEVELS = 4


def fail(msg):
    sys.stderr.write("gen_model: %s\n" % msg)
    sys.exit(1)


def local(tag):
    return tag.split('}', 1)[-1]


def fnv1a(text):
    h = 0x811c9dc5
    for b in text.encode():
        h ^= b
        h = (h * 0x01000193) & 0xffffffff
    return h


class Param:
    def __init__(self, name):
        self.name = name
        self.type = 's'
        self.rw = 0
        self.func = ''
        self.noti = None
        self.noti_rw = None
        self.check = ''
        self.default = ''
        self.hand = False
        self.forced = False       # the XML forces it into every Inform


class Obj:
    def __init__(self, name):
        self.name = name          # own label ("{i}" stands for a table's instances)
        self.params = []
        self.children = []
        self.table = False
        self.writable = False     # the ACS may add and delete instances
        self.instances = 1
        self.max = 0
        self.hand_attrs = None    # rw, max, functions of a hand-kept object
        self.selected = False
        self.count_param = None   # name of the parent's NumberOfEntries parameter
        self.dropped = False      # left out of the product whatever is selected below

    def child(self, name):
        for c in self.children:
            if c.name == name:
                return c
        c = Obj(name)
        self.children.append(c)
        return c

    def param(self, name):
        for p in self.params:
            if p.name == name:
                return p
        return None


# ---- the BBF XML ----

def data_types(root):
    types = {}
    for dt in root:
        if local(dt.tag) == 'dataType' and dt.get('name'):
            types[dt.get('name')] = dt
    return types


def type_chain(name, types):
    """Names of a data type and its bases."""
    chain = []
    while name and name not in chain:
        chain.append(name)
        dt = types.get(name)
        name = dt.get('base') if dt is not None else None
    return chain


def facets(node, out):
    """Collects size, range and enumeration facets of a syntax element. The
    sizes (characters of a string, bytes of hexBinary and base64) of the
    nearest element that gives any hold."""
    sizes = []
    for f in node:
        tag = local(f.tag)
        if tag == 'size' and (f.get('maxLength') or f.get('minLength')):
            sizes.append((f.get('minLength') or '', f.get('maxLength') or ''))
        if tag == 'size' and f.get('maxLength'):
            out.setdefault('max', int(f.get('maxLength')))
        elif tag == 'range':
            out.setdefault('ranges', []).append((f.get('minInclusive'), f.get('maxInclusive')))
        elif tag == 'enumeration' and f.get('status') not in ('deleted', 'obsoleted'):
            out.setdefault('enum', []).append(f.get('value'))
    if sizes:
        out.setdefault('sizes', sizes)


def syntax_of(param, types):
    """The agent's type letter, the check text and the default of a parameter."""
    syn = None
    for c in param:
        if local(c.tag) == 'syntax':
            syn = c
    if syn is None:
        return None
    info = {}
    base = None
    is_list = False
    default = None
    for c in syn:
        tag = local(c.tag)
        if tag == 'default' and c.get('type') in ('object', 'factory'):
            if default is None or c.get('type') == 'object':
                default = c.get('value')
        elif tag == 'list':
            is_list = True
            for f in c:
                if local(f.tag) == 'size' and f.get('maxLength'):
                    info['listmax'] = int(f.get('maxLength'))
        elif tag == 'dataType':
            ref = c.get('ref') or c.get('base')
            facets(c, info)
            for name in type_chain(ref, types):
                dt = types.get(name)
                if dt is None:
                    continue
                facets(dt, info)
                for inner in dt:
                    if local(inner.tag) in ('string', 'unsignedInt', 'int', 'unsignedLong',
                                            'long', 'boolean', 'dateTime', 'base64',
                                            'hexBinary', 'decimal'):
                        base = base or local(inner.tag)
                        facets(inner, info)
                for form in ('IPv4Address', 'IPv6Address', 'IPAddress', 'MACAddress'):
                    if name == form:
                        info.setdefault('form', form)
            base = base or 'string'
        elif tag in ('string', 'unsignedInt', 'int', 'unsignedLong', 'long', 'boolean',
                     'dateTime', 'base64', 'hexBinary', 'decimal'):
            base = tag
            facets(c, info)
    if base is None:
        return None
    # TR-098 and TR-104 mark a secret hidden, TR-181 2.12 on secured.
    hidden = syn.get('hidden') == 'true' or syn.get('secured') == 'true'
    letter = {'unsignedInt': 'u', 'unsignedLong': 'u', 'int': 'i', 'long': 'i',
              'boolean': 'b', 'dateTime': 'd', 'base64': 'B'}.get(base, 's')
    if is_list:
        letter = 's'
    # The check text the device library reads: fields joined by ";".
    check = [letter]
    if is_list:
        check.append('list')
        info['max'] = info.get('listmax') or 1024
    if hidden:
        check.append('hidden')
    if base == 'hexBinary' and not is_list:
        check.append('hex')
    if 'form' in info:
        check.append({'IPv4Address': 'ipv4', 'IPv6Address': 'ipv6', 'IPAddress': 'ip',
                      'MACAddress': 'mac'}[info['form']])
    if letter in ('s', 'B'):
        # The agent's value buffer holds 255 characters; hexBinary takes two
        # per byte and base64 four per three bytes.
        most = info.get('max', 255)
        if info.get('sizes') and not is_list and all(hi for _, hi in info['sizes']):
            most = max(int(hi) for _, hi in info['sizes'])
        per = {'hexBinary': 2.0, 'base64': 4.0 / 3}.get(base, 1.0) if not is_list else 1.0
        chars = most * per
        if base == 'base64' and not is_list:
            chars = 4 * ((most + 2) // 3)
        check.append('max=%d' % min(int(chars), 255))
        if info.get('sizes') and not is_list:
            check.append('size=' + ','.join('%s:%s' % lh for lh in info['sizes']))
    if letter in ('u', 'i') and info.get('ranges'):
        parts = []
        for lo, hi in info['ranges']:
            parts.append('%s:%s' % (lo or '', hi or ''))
        check.append('range=' + ','.join(parts))
    if info.get('enum') and letter == 's':
        check.append('enum=' + '|'.join(info['enum']))
    if default is None:
        default = {'u': '0', 'i': '0', 'b': 'false', 'd': '0001-01-01T00:00:00Z'}.get(letter, '')
    if letter == 'b':
        default = '1' if default in ('true', '1') else '0'
    return letter, ';'.join(check), default


def read_model(path, name):
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        fail('%s: %s' % (path, e))
    for m in root:
        if local(m.tag) == 'model' and m.get('name') == name:
            return m, data_types(root)
    fail('%s has no model %s' % (path, name))


def labels(path):
    return [x for x in path.split('.') if x]


def load_bbf(tree, model, types, mount):
    """Adds every object and parameter of model to tree, below the labels of
    mount (for a service model). Objects are marked unselected."""
    top = tree
    for lab in mount[1:]:
        top = top.child(lab)
    for obj in model:
        if local(obj.tag) == 'parameter':
            add_param(top, obj, types, mount)
        if local(obj.tag) != 'object':
            continue
        if obj.get('status') in ('deleted', 'obsoleted'):
            continue
        path = mount + labels(obj.get('name'))
        node = tree
        for lab in path[1:]:
            node = node.child(lab)
        # A table is the object above the "{i}".
        if path[-1] == '{i}':
            owner = tree
            for lab in path[1:-1]:
                owner = owner.child(lab)
            owner.table = True
            owner.writable = obj.get('access') == 'readWrite'
            owner.count_param = obj.get('numEntriesParameter')
            me = obj.get('maxEntries')
            owner.max = int(me) if me and me.isdigit() else 0
        for p in obj:
            if local(p.tag) == 'parameter':
                add_param(node, p, types, path)


def add_param(node, p, types, path):
    if p.get('status') in ('deleted', 'obsoleted'):
        return
    s = syntax_of(p, types)
    if s is None:
        return
    if node.param(p.get('name')):
        return
    x = Param(p.get('name'))
    x.type, x.check, x.default = s
    x.rw = 2 if p.get('access') in ('readWrite', 'writeOnceReadOnly') else 0
    x.forced = p.get('forcedInform') == 'true'
    notify = p.get('activeNotify', 'normal')
    if notify == 'forceEnabled':
        x.noti, x.noti_rw = 2, 0
    elif notify == 'forceDefaultEnabled':
        x.noti, x.noti_rw = 2, 1
    elif notify == 'canDeny':
        x.noti_rw = 1
    node.params.append(x)


# ---- the hand-kept model ----

def load_hand(tree, path):
    try:
        text = open(path, encoding='utf-8').read()
    except OSError as e:
        fail('%s: %s' % (path, e))
    start = text.find('<TR069>')
    if start < 0:
        fail('%s: no TR069 element' % path)
    root = ET.fromstring(text[start:])
    model = root.find('model')
    top = model.find('obj')
    if top.get('name') != tree.name:
        fail('%s: top object %s, not %s' % (path, top.get('name'), tree.name))
    merge_hand(tree, top)
    return root.find('functions')


def merge_hand(node, el):
    node.selected = True
    node.hand_attrs = dict(el.attrib)
    for c in el:
        if c.tag == 'param':
            p = node.param(c.get('name'))
            standard = p is not None
            if p is None:
                p = Param(c.get('name'))
                node.params.append(p)
            p.hand = True
            p.type = c.get('type')
            # What the XML declares read-only stays read-only whatever the
            # device function could do.
            p.rw = 0 if standard and p.rw == 0 else int(c.get('rw'))
            p.func = c.get('dev_func')
            if c.get('noti') is not None:
                p.noti = int(c.get('noti'))
            if c.get('noti_rw') is not None:
                p.noti_rw = int(c.get('noti_rw'))
        elif c.tag == 'obj':
            name = '{i}' if c.get('name') == '0' else c.get('name')
            if name == '{i}':
                node.table = True
            merge_hand(node.child(name), c)


# ---- the profile ----

def select(tree, path, count, where):
    labs = labels(path)
    if labs[0] != tree.name:
        fail('%s: %s is not below %s' % (where, path, tree.name))
    node = tree
    node.selected = True
    for lab in labs[1:]:
        found = None
        for c in node.children:
            if c.name == lab:
                found = c
        if found is None:
            fail('%s: %s is not in the model' % (where, path))
        node = found
        node.selected = True
    if count is not None:
        parent = tree
        for lab in labs[1:-1]:
            parent = parent.child(lab)
        if labs[-1] != '{i}':
            fail('%s: an instance count needs a table path ending in {i}.' % where)
        parent.instances = count


def read_profile(path):
    base = os.path.dirname(os.path.abspath(path))
    prof = {'services': [], 'objects': [], 'drops': [], 'hand': None, 'model': None}
    for n, raw in enumerate(open(path, encoding='utf-8'), 1):
        line = raw.split('#', 1)[0].split()
        if not line:
            continue
        where = '%s:%d' % (path, n)
        if line[0] == 'model' and len(line) == 3:
            prof['model'] = (os.path.join(base, line[1]), line[2])
        elif line[0] == 'service' and len(line) == 4:
            prof['services'].append((os.path.join(base, line[1]), line[2], line[3]))
        elif line[0] == 'hand' and len(line) == 2:
            prof['hand'] = os.path.join(base, line[1])
        elif line[0] == 'drop' and len(line) == 2:
            prof['drops'].append((line[1], where))
        elif line[0] == 'object' and len(line) in (2, 3):
            count = None
            if len(line) == 3:
                if not line[2].isdigit():
                    fail('%s: instance count %s' % (where, line[2]))
                count = int(line[2])
            prof['objects'].append((line[1], count, where))
        else:
            fail('%s: cannot read "%s"' % (where, raw.strip()))
    if not prof['model'] or not prof['hand']:
        fail('%s: model and hand lines are needed' % path)
    return prof


def drop(tree, path, where):
    """Leaves a parameter (or an object, path ending in ".") of a feature the
    product does not have out of the model: it is absent, never stored."""
    labs = labels(path)
    if labs[0] != tree.name:
        fail('%s: %s is not below %s' % (where, path, tree.name))
    node = tree
    last = len(labs) if path.endswith('.') else len(labs) - 1
    for lab in labs[1:last]:
        found = [c for c in node.children if c.name == lab]
        if not found:
            fail('%s: %s is not in the model' % (where, path))
        node = found[0]
    if path.endswith('.'):
        if node.hand_attrs:
            fail('%s: %s has device functions of its own' % (where, path))
        node.selected = False
        node.dropped = True
        return
    p = node.param(labs[-1])
    if p is None or not node.selected:
        fail('%s: %s is not in the model' % (where, path))
    if p.hand:
        fail('%s: %s has a device function of its own' % (where, path))
    node.params.remove(p)


def node_at(tree, labs):
    node = tree
    for lab in labs[1:]:
        found = [c for c in node.children if c.name == lab]
        if not found:
            return None
        node = found[0]
    return node


def profiles_met(model, tree, mount):
    """The profiles of model (highest version of each) that the product's
    tree meets: every object they name is in it, every parameter they name
    too, writable where they require it."""
    profiles = [p for p in model if local(p.tag) == 'profile' and p.get('name')]
    by_name = {p.get('name'): p for p in profiles}
    memo = {}

    def met(name):
        if name in memo:
            return memo[name]
        memo[name] = False
        prof = by_name.get(name)
        if prof is None:
            return False
        for key in ('base', 'extends'):
            for other in (prof.get(key) or '').split():
                if not met(other):
                    return False
        for o in prof:
            if local(o.tag) != 'object':
                continue
            node = node_at(tree, mount + labels(o.get('ref')))
            if node is None or not node.selected or node.dropped:
                return False
            for q in o:
                if local(q.tag) != 'parameter':
                    continue
                p = node.param(q.get('ref'))
                if p is None or (q.get('requirement') == 'readWrite' and p.rw == 0):
                    return False
        memo[name] = True
        return True

    best = {}
    order = []
    for p in profiles:
        name = p.get('name')
        base, _, version = name.partition(':')
        if not met(name):
            continue
        if base not in best:
            order.append(base)
        if base not in best or int(version or 0) > int(best[base].partition(':')[2] or 0):
            best[base] = name
    return [best[b] for b in order]


def device_summary(prof, tree):
    """TR-106's DeviceSummary: the root model and its version with the
    profiles met, then each mounted service with its instance."""
    model, _ = read_model(*prof['model'])
    parts = ['%s[](%s)' % (prof['model'][1], ', '.join(profiles_met(model, tree, [tree.name])))]
    for path, name, mount in prof['services']:
        smodel, _ = read_model(path, name)
        parts.append('%s[1](%s)' % (name, ', '.join(profiles_met(smodel, tree, labels(mount)))))
    return ', '.join(parts)


# ---- output ----

def xml_attr(v):
    return (str(v).replace('&', '&amp;').replace('"', '&quot;').replace('<', '&lt;')
            .replace('>', '&gt;'))


def c_str(v):
    return '"' + str(v).replace('\\', '\\\\').replace('"', '\\"') + '"'


class Out:
    def __init__(self):
        self.lines = []
        self.params = []   # (func, path, check, default)
        self.tables = []   # (func, path, writable, instances, max, count params)
        self.names = set()
        self.count = 0

    def func_name(self, prefix, path):
        name = '%s%08x' % (prefix, fnv1a(path))
        if name in self.names:
            fail('two names hash alike: %s' % path)
        self.names.add(name)
        return name


def emit(out, node, path, depth, levels):
    """Writes node (its path's labels in path) as agent XML."""
    pad = '  ' * depth
    attrs = node.hand_attrs or {}
    gen_path = '.'.join(path) + '.'
    if len(node.name) > OBJ_NAME_MAX:
        fail('object label %s longer than %d' % (node.name, OBJ_NAME_MAX))
    head = '%s<obj name="%s"' % (pad, xml_attr(node.name))
    if node.table and node.hand_attrs and node.hand_attrs.get('obj_dev_func'):
        head += ' rw="%s"' % attrs.get('rw', '2')
        for k in ('max', 'obj_dev_func', 'obj_instance_func'):
            if k in attrs:
                head += ' %s="%s"' % (k, xml_attr(attrs[k]))
    elif node.table:
        if levels >= LOCATE_LEVELS:
            fail('%s: more than %d instance levels' % (gen_path, LOCATE_LEVELS))
        func = out.func_name('dt_', gen_path)
        mx = node.max if node.max else 16
        mx = max(mx, node.instances)
        # 2: the ACS may add and delete, 3: only the device does (its hosts,
        # its interfaces); both are read from the device library at start.
        head += ' rw="%d" max="%d" obj_dev_func="%s" obj_instance_func="%s_list"' % (
            2 if node.writable else 3, mx, func, func)
        out.tables.append((func, gen_path + '{i}.', node.writable, node.instances, mx))
    else:
        head += ' rw="%s"' % attrs.get('rw', '0')
    out.lines.append(head + '>')
    params = [p for p in node.params if node.selected or p.hand]
    for p in params:
        if len(p.name) > PARAM_NAME_MAX:
            fail('parameter %s%s longer than %d' % (gen_path, p.name, PARAM_NAME_MAX))
        full = gen_path + p.name
        if len(full.replace('{i}', '99')) > PATH_MAX:
            fail('path %s too long' % full)
        func = p.func
        if not p.hand:
            func = out.func_name('gp_', full)
            check = p.check
            counted = [c for c in node.children if c.table and c.count_param == p.name]
            if counted:
                check = p.type + ';count=' + c_str(gen_path + counted[0].name + '.{i}.')[1:-1]
            out.params.append((func, full, check, p.default))
        line = '%s  <param name="%s" type="%s" rw="%d" dev_func="%s"' % (
            pad, xml_attr(p.name), p.type, p.rw, func)
        if p.noti is not None:
            line += ' noti="%d"' % p.noti
        if p.noti_rw is not None:
            line += ' noti_rw="%d"' % p.noti_rw
        # An instance's parameter (TR-098's ExternalIPAddress of every
        # connection) is forced for the default connection alone, which the
        # device library names.
        if p.forced and '{i}' not in path:
            line += ' inform="1"'
        out.lines.append(line + '/>')
        out.count += 1
    for c in node.children:
        if not c.selected or c.dropped:
            continue
        if c.name == '{i}':
            continue
        if c.table:
            tmpl = c.child('{i}')
            emit_table(out, c, tmpl, path + [c.name], depth + 1, levels)
        else:
            emit(out, c, path + [c.name], depth + 1, levels)
    out.lines.append(pad + '</obj>')


def emit_table(out, table, tmpl, path, depth, levels):
    # The table element, then its template "0" holding one instance.
    saved = out.lines
    out.lines = []
    emit(out, table, path, depth, levels)
    table_lines = out.lines
    out.lines = saved
    out.lines.extend(table_lines[:-1])
    pad = '  ' * (depth + 1)
    # A template of a table the ACS adds to describes deletable instances.
    hand_rw = tmpl.hand_attrs.get('rw') if tmpl.hand_attrs else None
    rw = hand_rw if hand_rw is not None else ('1' if table.writable else '0')
    tmpl_copy = Obj('0')
    tmpl_copy.__dict__.update(tmpl.__dict__)
    tmpl_copy.name = '0'
    tmpl_copy.hand_attrs = {'rw': rw}
    tmpl_copy.table = False
    emit(out, tmpl_copy, path + ['{i}'], depth + 1, levels + 1)
    out.lines.append(table_lines[-1])


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    profile, param_out, funcs_out = sys.argv[1:]
    prof = read_profile(profile)
    model, types = read_model(*prof['model'])
    top_name = labels([o for o in model if local(o.tag) == 'object'][0].get('name'))[0]
    tree = Obj(top_name)
    load_bbf(tree, model, types, [])
    for path, name, mount in prof['services']:
        smodel, stypes = read_model(path, name)
        load_bbf(tree, smodel, stypes, labels(mount))
    for path, count, where in prof['objects']:
        select(tree, path, count, where)
    functions = load_hand(tree, prof['hand'])
    for path, where in prof['drops']:
        drop(tree, path, where)

    # What the device says it is: the root's DeviceSummary (TR-098) and
    # RootDataModelVersion (TR-181) follow from the models and the profile.
    for leaf, value in (('DeviceSummary', device_summary(prof, tree)),
                        ('RootDataModelVersion', prof['model'][1].partition(':')[2])):
        p = tree.param(leaf)
        if p is not None and not p.hand:
            if len(value) > 255:
                fail('%s of %d characters does not fit a value' % (leaf, len(value)))
            p.default = value
    out = Out()
    emit(out, tree, [tree.name], 2, 0)
    sources = [os.path.basename(prof['model'][0])] + [os.path.basename(s[0]) for s in prof['services']]
    header = ['<?xml version="1.0" encoding="UTF-8"?>',
              '<!--Param.xml: %s data model of the QD4410 gateway.' % top_name,
              '    Generated by tools/modelgen/gen_model.py from %s' % os.path.basename(profile),
              '    and the Broadband Forum models %s (copyright the' % ', '.join(sources),
              '    Broadband Forum, BSD-3-Clause; the notices are in data/bbf/).',
              '    Do not edit: change the profile or the hand-kept file and generate again. -->',
              '<TR069>', '  <model>']
    for word in ('obj', 'lib'):
        if any(word in h for h in header[1:6]):
            fail('the leading comment may not hold "%s"' % word)
    body = header + out.lines + ['  </model>', '  <functions>']
    for f in functions:
        body.append('    <%s name="%s"/>' % (f.tag, xml_attr(f.get('name'))))
    body += ['  </functions>', '</TR069>', '']
    with open(param_out, 'w', encoding='utf-8') as f:
        f.write('\n'.join(body))

    inc = ['// Generated by tools/modelgen/gen_model.py from %s: do not edit.' %
           os.path.basename(profile),
           '// GEN_PARAM(function, path, check, default)',
           '// GEN_TABLE(function, instance path, ACS may add and delete, instances, max)']
    for func, path, check, default in out.params:
        inc.append('GEN_PARAM(%s, %s, %s, %s)' % (func, c_str(path), c_str(check), c_str(default)))
    for func, path, writable, instances, mx in out.tables:
        inc.append('GEN_TABLE(%s, %s, %d, %d, %d)' % (func, c_str(path), 1 if writable else 0,
                                                      instances, mx))
    with open(funcs_out, 'w', encoding='utf-8') as f:
        f.write('\n'.join(inc) + '\n')
    sys.stderr.write('%s: %d parameters, %d generic, %d generic tables\n' %
                     (param_out, out.count, len(out.params), len(out.tables)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
