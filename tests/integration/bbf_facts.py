#!/usr/bin/env python3
"""Prints what the Broadband Forum's XML says of every parameter of a
product profile's models, for the tests to hold the agent's answers against.

    bbf_facts.py PROFILE

One line per parameter: its path ("{i}" for each instance number), then,
separated by tabs, its access (readOnly, readWrite, writeOnceReadOnly),
"secret" when the XML marks it hidden or secured (else "-"), its base type
(string, unsignedInt, hexBinary, ...), its sizes ("min:max,..." of the
nearest syntax element that gives any, or "-"), and "forced" when the XML
forces it into every Inform (else "-"). Only the model and service
lines of the profile are read: this is the XML's word, not the generator's.
"""
import os
import sys
import xml.etree.ElementTree as ET

PRIMITIVES = ('string', 'unsignedInt', 'int', 'unsignedLong', 'long', 'boolean', 'dateTime',
              'base64', 'hexBinary', 'decimal')


def local(tag):
    return tag.split('}', 1)[-1]


def sizes_of(node):
    out = []
    for f in node:
        if local(f.tag) == 'size' and (f.get('minLength') or f.get('maxLength')):
            out.append('%s:%s' % (f.get('minLength') or '', f.get('maxLength') or ''))
    return ','.join(out)


def describe(param, types):
    syn = [c for c in param if local(c.tag) == 'syntax']
    if not syn:
        return None
    syn = syn[0]
    secret = syn.get('hidden') == 'true' or syn.get('secured') == 'true'
    base, sizes = None, ''
    for c in syn:
        tag = local(c.tag)
        if tag in PRIMITIVES:
            base, sizes = tag, sizes_of(c)
        elif tag == 'dataType':
            sizes = sizes_of(c)
            name = c.get('ref') or c.get('base')
            seen = set()
            while name and name not in seen and base is None:
                seen.add(name)
                dt = types.get(name)
                if dt is None:
                    break
                sizes = sizes or sizes_of(dt)
                for inner in dt:
                    if local(inner.tag) in PRIMITIVES:
                        base = local(inner.tag)
                        sizes = sizes or sizes_of(inner)
                name = dt.get('base')
            base = base or 'string'
        elif tag == 'list':
            base = 'list'
    if any(local(c.tag) == 'list' for c in syn):
        base, sizes = 'list', ''
    return secret, base or 'string', sizes


def walk(path, name, mount, out):
    root = ET.parse(path).getroot()
    types = {d.get('name'): d for d in root if local(d.tag) == 'dataType' and d.get('name')}
    model = [m for m in root if local(m.tag) == 'model' and m.get('name') == name][0]
    for obj in model:
        if local(obj.tag) != 'object' or obj.get('status') in ('deleted', 'obsoleted'):
            continue
        prefix = mount + obj.get('name')
        for p in obj:
            if local(p.tag) != 'parameter' or p.get('status') in ('deleted', 'obsoleted'):
                continue
            d = describe(p, types)
            if d is None:
                continue
            secret, base, sizes = d
            out.append('%s%s\t%s\t%s\t%s\t%s\t%s' % (
                prefix, p.get('name'), p.get('access'), 'secret' if secret else '-', base,
                sizes or '-', 'forced' if p.get('forcedInform') == 'true' else '-'))


def main():
    profile = sys.argv[1]
    base = os.path.dirname(os.path.abspath(profile))
    out = []
    for raw in open(profile, encoding='utf-8'):
        line = raw.split('#', 1)[0].split()
        if line and line[0] == 'model':
            walk(os.path.join(base, line[1]), line[2], '', out)
        elif line and line[0] == 'service':
            walk(os.path.join(base, line[1]), line[2], line[3], out)
    print('\n'.join(out))


if __name__ == '__main__':
    main()
