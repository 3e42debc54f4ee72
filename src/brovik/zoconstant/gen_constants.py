#!/usr/bin/env python3
"""Writes the C++ constant headers of zoconstant and zostocktype from brovik_constants.def."""
import sys

def parse(path):
    modules = {}
    mod = fam = None
    block = None  # ('run', start, prefix, words) or ('dict'|'set', name, rows)
    for no, raw in enumerate(open(path, encoding='utf-8'), 1):
        line = raw.strip()
        if not line or line.startswith('#'):
            continue
        where = f'{path}:{no}'
        if block is not None:
            if line == 'end':
                if block[0] == 'run':
                    _, start, prefix, words = block
                    for i, w in enumerate(words):
                        name = w[1:] if w.startswith('=') else prefix + w
                        add(modules[mod], fam, name, start + i, None, where)
                else:
                    modules[mod]['tables'].append(block)
                block = None
            else:
                block[-1].append(line)
            continue
        head, _, rest = line.partition(' ')
        if head == 'module':
            mod = rest
            modules[mod] = {'consts': [], 'by_name': {}, 'tables': []}
        elif head == 'family':
            fam = rest
        elif head == 'run':
            start, prefix = rest.split()
            block = ['run', int(start), prefix, []]
        elif head in ('dict', 'set'):
            block = [head, rest, []]
        elif head == 'alias':
            name, other = rest.split()
            value, text = modules[mod]['by_name'][other]
            add(modules[mod], fam, name, value, text, where)
        elif rest.startswith('"'):
            add(modules[mod], fam, head, None, rest.strip('"'), where)
        else:
            add(modules[mod], fam, head, int(rest), None, where)
    return modules

def add(m, fam, name, value, text, where):
    if name in m['by_name']:
        sys.exit(f'{where}: {name} defined twice')
    m['consts'].append((fam, name, value, text))
    m['by_name'][name] = (value, text)

def cstr(s):
    return '"' + s.replace('\\', '\\\\').replace('"', '\\"') + '"'

def emit(mod, m, ns, out):
    w = []
    w.append('// Generated from brovik_constants.def by gen_constants.py; edit the data file instead.')
    w.append('#pragma once')
    w.append('#include <array>\n#include <string_view>\n#include <utility>\n')
    w.append(f'namespace {ns} {{\n')
    for fam, name, value, text in m['consts']:
        if text is not None:
            w.append(f'inline constexpr std::string_view {name} = {cstr(text)};')
        else:
            w.append(f'inline constexpr int {name} = {value};')
    w.append('\n// Every constant with its family, in definition order.')
    w.append('struct ConstantInfo {\n  std::string_view family;\n  std::string_view name;\n  int value;  // 0 for texts\n  std::string_view text;  // empty for numbers\n  bool is_text;\n};')
    w.append(f'inline constexpr std::array<ConstantInfo, {len(m["consts"])}> kConstants{{{{')
    for fam, name, value, text in m['consts']:
        if text is not None:
            w.append(f'    {{"{fam}", "{name}", 0, {cstr(text)}, true}},')
        else:
            w.append(f'    {{"{fam}", "{name}", {value}, "", false}},')
    w.append('}};')
    for kind, tname, rows in m['tables']:
        if tname == 'ACCOUNT_TYPE_DICT':
            w.append('\n// Account-type code to its name, in lookup order.')
            w.append(f'inline constexpr std::array<std::pair<int, std::string_view>, {len(rows)}> {tname}{{{{')
            for r in rows:
                const, key = r.split()
                w.append(f'    {{{const}, {cstr(key)}}},')
            w.append('}};')
        elif tname == 'MARKET_STR_TO_ENUM_MAPPING':
            w.append('\n// Market text to market number.')
            w.append(f'inline constexpr std::array<std::pair<std::string_view, int>, {len(rows)}> {tname}{{{{')
            for r in rows:
                a, b = r.split()
                w.append(f'    {{{a}, {b}}},')
            w.append('}};')
        elif kind == 'set':
            values = sorted({m['by_name'][r][0] for r in rows})
            cname = tname if tname != 'BUY_SIDE_OPS' else 'kBuySideOpTypes'
            w.append(f'\n// The distinct values of {len(rows)} constants, ascending.')
            w.append(f'inline constexpr std::array<int, {len(values)}> {cname}{{{{' + ', '.join(map(str, values)) + '}};')
        else:
            sys.exit(f'unknown table {tname}')
    w.append(f'\n}}  // namespace {ns}')
    open(out, 'w', encoding='utf-8').write('\n'.join(w) + '\n')

def main():
    src, out_dir = sys.argv[1], sys.argv[2]
    mods = parse(src)
    zs = mods['zostocktype']
    values = [v for _, _, v, _ in zs['consts']]
    if len(values) != len(set(values)):
        sys.exit('security-type ids must be distinct')
    emit('zoconstant', mods['zoconstant'], 'brovik::zoconstant', f'{out_dir}/zoconstant_table.hpp')
    emit('zostocktype', zs, 'brovik::zostocktype', f'{out_dir}/zostocktype_table.hpp')

main()
