#!/usr/bin/python3
"""The reference: a plain Python reader of the same INF rules (encodings,
sections, quoted fields, comments, continuations, [Strings]) and the same
record choice (NTx86.5.1 models, BusType 5, CopyFiles, first AddService).
Prints the number of records. Usage: reference_reader.py DIR"""
import os
import re
import sys

PCI = re.compile(r'PCI\\VEN_([0-9A-F]{1,4})&DEV_([0-9A-F]{1,4})(?:&SUBSYS_([0-9A-F]{1,8}))?', re.I)


def decode(data):
    if data[:2] == b'\xff\xfe':
        return data[2:].decode('utf-16-le', 'replace')
    if data[:3] == b'\xef\xbb\xbf':
        data = data[3:]
    return data.decode('latin-1')


def fields(line):
    out, cur, quoted, key = [], '', False, None
    i = 0
    while i < len(line):
        c = line[i]
        if quoted:
            if c == '"':
                if line[i + 1:i + 2] == '"':
                    cur += '"'
                    i += 1
                else:
                    quoted = False
            else:
                cur += c
        elif c == '"':
            quoted = True
        elif c == ';':
            break
        elif c == '=' and key is None and not out:
            key = cur.strip()
            cur = ''
        elif c == ',':
            out.append(cur.strip())
            cur = ''
        else:
            cur += c
        i += 1
    out.append(cur.strip())
    return key, out


def parse(text):
    sections, current = {}, None
    text = re.sub(r'\\[ \t]*\r?\n[ \t]*', '', text)
    for raw in text.splitlines():
        s = raw.strip()
        if not s or s.startswith(';'):
            continue
        if s.startswith('['):
            end = s.find(']')
            if end > 0:
                current = sections.setdefault(s[1:end].lower(), [])
            continue
        if current is not None:
            current.append(fields(s))
    strings = {k.lower(): v[0] for k, v in sections.get('strings', []) if k}
    sub = re.compile(r'%([^%]*)%')
    def repl(m):
        return '%' if m.group(1) == '' else strings.get(m.group(1).lower(), m.group(0))
    for name, lines in sections.items():
        if name != 'strings':
            sections[name] = [(sub.sub(repl, k) if k else k, [sub.sub(repl, f) for f in v]) for k, v in lines]
    return sections


def value(sections, section, key):
    for k, v in sections.get(section.lower(), []):
        if k and k.lower() == key.lower():
            return v[0]
    return None


def records(sections):
    out, seen = [], set()
    for _, v in sections.get('manufacturer', []):
        name, decorations = v[0], v[1:]
        chosen = next((d for d in decorations if d.lower() == 'ntx86.5.1'), None)
        models = name + '.' + chosen if chosen and name.lower() + '.' + chosen.lower() in sections else name
        for _, model in sections.get(models.lower(), []):
            if len(model) < 2:
                continue
            m = PCI.match(model[1])
            if not m:
                continue
            install = model[0]
            if value(sections, install, 'BusType') != '5':
                continue
            copy = value(sections, install, 'CopyFiles') or ''
            driver = copy[1:] if copy.startswith('@') else (sections.get(copy.lower()) or [(None, [''])])[0][1][0]
            services = sections.get((install + '.services').lower())
            if not services:
                continue
            pair = (int(m.group(1), 16), int(m.group(2), 16))
            if pair in seen:
                continue
            seen.add(pair)
            out.append((pair, services[0][1][0], driver))
    return out


def main():
    total = 0
    directory = sys.argv[1]
    for name in sorted(os.listdir(directory), key=str.lower):
        if name.lower().endswith('.inf'):
            with open(os.path.join(directory, name), 'rb') as f:
                total += len(records(parse(decode(f.read()))))
    print(total)


if __name__ == '__main__':
    main()
