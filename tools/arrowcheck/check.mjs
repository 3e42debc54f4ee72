// Test-only: reads every <name>.arrow / <name>.arrows of a folder that has a <name>.json beside it with both
// independent implementations and compares what they see with the JSON. Exit status 1 on any difference.
// Usage: node check.mjs <dir>
import * as A from 'apache-arrow';
import * as F from '@uwdata/flechette';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { registerCodecs } from './fixtures.mjs';

registerCodecs();

const SAFE = BigInt(Number.MAX_SAFE_INTEGER);
const hex = (u8) => Buffer.from(u8).toString('hex');

// A cell in the JSON's words: null, bool, number, text, {"hex"} for bytes, {"int"} beyond a double.
function canon(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v > SAFE || v < -SAFE ? { int: v.toString() } : Number(v);
  if (v instanceof Uint8Array) return { hex: hex(v) };
  return v;
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

function ourType(t) {
  switch (t.typeId) {
    case A.Type.Null: return 'null';
    case A.Type.Bool: return 'bool';
    case A.Type.Int: return `${t.isSigned ? 'int' : 'uint'}${t.bitWidth}`;
    case A.Type.Float: return t.precision === A.Precision.SINGLE ? 'float32' : 'float64';
    case A.Type.Utf8: case A.Type.LargeUtf8: return 'utf8';
    case A.Type.Binary: case A.Type.LargeBinary: return 'binary';
    case A.Type.Timestamp: return t.unit === A.TimeUnit.MILLISECOND ? 'timestamp[ms]' : `timestamp unit ${t.unit}`;
    case A.Type.Dictionary: return ourType(t.dictionary);
    default: return `type ${t.typeId}`;
  }
}

// Neither library keeps binary metadata values (they decode them as text): keys listed in binary_keys are
// left out on both sides.
let skipKeys = [];
const metaHex = (m) =>
  Object.fromEntries([...(m ?? new Map()).entries()].filter(([k]) => !skipKeys.includes(k)).map(([k, v]) => [k, hex(Buffer.from(v))]));
const dropKeys = (o) => Object.fromEntries(Object.entries(o).filter(([k]) => !skipKeys.includes(k)));

function checkArrow(bytes, exp, problems, name) {
  const t = A.tableFromIPC(bytes);
  const fields = t.schema.fields;
  if (!same(fields.map((f) => f.name), exp.columns)) problems.push(`${name}: arrow columns ${fields.map((f) => f.name)}`);
  fields.forEach((f, i) => {
    if (ourType(f.type) !== exp.types[i]) problems.push(`${name}: arrow type of ${f.name} is ${ourType(f.type)}`);
    const zone = f.type.typeId === A.Type.Timestamp ? (f.type.timezone ?? '') : '';
    if (zone !== exp.zones[i]) problems.push(`${name}: arrow zone of ${f.name} is ${zone}`);
  });
  if (t.numRows !== exp.data.length) problems.push(`${name}: arrow has ${t.numRows} rows`);
  fields.forEach((f, c) => {
    const col = t.getChildAt(c);
    for (let r = 0; r < t.numRows; r++) {
      const got = canon(col.get(r));
      if (!same(got, exp.data[r][c])) problems.push(`${name}: arrow row ${r} ${f.name}: ${JSON.stringify(got)}`);
    }
  });
  if (!same(metaHex(t.schema.metadata), dropKeys(exp.metadata))) problems.push(`${name}: arrow schema metadata differs`);
  for (const f of fields) {
    const want = exp.field_metadata[f.name] ?? {};
    if (!same(metaHex(f.metadata), want)) problems.push(`${name}: arrow metadata of ${f.name} differs`);
  }
}

function checkFlechette(bytes, exp, problems, name) {
  const t = F.tableFromIPC(bytes, { useBigInt: true, useBigIntTimestamp: true });
  const names = t.schema.fields.map((f) => f.name);
  if (!same(names, exp.columns)) problems.push(`${name}: flechette columns ${names}`);
  if (t.numRows !== exp.data.length) problems.push(`${name}: flechette has ${t.numRows} rows`);
  names.forEach((n, c) => {
    const col = t.getChildAt(c);
    for (let r = 0; r < t.numRows; r++) {
      const got = canon(col.at(r));
      if (!same(got, exp.data[r][c])) problems.push(`${name}: flechette row ${r} ${n}: ${JSON.stringify(got)}`);
    }
  });
  if (!same(metaHex(t.schema.metadata), dropKeys(exp.metadata))) problems.push(`${name}: flechette schema metadata differs`);
}

const dir = process.argv[2];
const problems = [];
let files = 0;
for (const f of readdirSync(dir).sort()) {
  if (!/\.arrows?$/.test(f)) continue;
  let exp;
  try {
    exp = JSON.parse(readFileSync(join(dir, f + '.json'), 'utf8'));
  } catch {
    continue;
  }
  if (exp.ours_only) continue;
  const bytes = readFileSync(join(dir, f));
  skipKeys = exp.binary_keys ?? [];
  files++;
  // apache-arrow reads no compressed bodies; those go to flechette alone.
  if (!exp.compressed) {
    try { checkArrow(bytes, exp, problems, f); } catch (e) { problems.push(`${f}: apache-arrow failed: ${e.message}`); }
  }
  try { checkFlechette(bytes, exp, problems, f); } catch (e) { problems.push(`${f}: flechette failed: ${e.message}`); }
}
if (files === 0) problems.push(`no files with expectations in ${dir}`);
for (const p of problems) console.error(p);
console.log(`${files} files checked, ${problems.length} differences`);
process.exit(problems.length ? 1 : 0);
