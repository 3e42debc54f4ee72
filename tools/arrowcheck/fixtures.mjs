// Test-only: writes column-file fixtures with two independent implementations, each beside the JSON
// of what it must read back as. Usage: node fixtures.mjs <out-dir> [--quick]  (--quick: no compressed streams)
import * as A from 'apache-arrow';
import * as F from '@uwdata/flechette';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// LZ4 frames and zstd frames come from Debian's command-line tools, so those bytes are a third opinion.
const cli = (cmd, args) => ({
  encode: (bytes) => new Uint8Array(execFileSync(cmd, args, { input: bytes, maxBuffer: 1 << 26 })),
  decode: (bytes) => new Uint8Array(execFileSync(cmd, ['-d', '-c'], { input: bytes, maxBuffer: 1 << 26 })),
});
export function registerCodecs() {
  F.setCompressionCodec(F.CompressionType.LZ4_FRAME, cli('lz4', ['-c', '-q', '--content-size']));
  F.setCompressionCodec(F.CompressionType.ZSTD, cli('zstd', ['-c', '-q']));
}

const hex = (s) => Buffer.from(s).toString('hex');

// Expected cells: null, bool, number, text, {"hex": bytes} for binary, {"int": decimal} for integers beyond
// a double, ms integers for times.
const base = {
  i8: { t: new A.Int8(), v: [1, -128, 127, null, 0], e: [1, -128, 127, null, 0], our: 'int8' },
  i16: { t: new A.Int16(), v: [-32768, 32767, null, 5, 6], e: [-32768, 32767, null, 5, 6], our: 'int16' },
  i32: { t: new A.Int32(), v: [-2147483648, 2147483647, 0, null, 9], e: [-2147483648, 2147483647, 0, null, 9], our: 'int32' },
  i64: {
    t: new A.Int64(), v: [-9223372036854775808n, 9223372036854775807n, null, 0n, 42n],
    e: [{ int: '-9223372036854775808' }, { int: '9223372036854775807' }, null, 0, 42], our: 'int64',
  },
  u8: { t: new A.Uint8(), v: [0, 255, null, 1, 2], e: [0, 255, null, 1, 2], our: 'uint8' },
  u16: { t: new A.Uint16(), v: [0, 65535, 3, null, 4], e: [0, 65535, 3, null, 4], our: 'uint16' },
  u32: { t: new A.Uint32(), v: [0, 4294967295, 7, 8, null], e: [0, 4294967295, 7, 8, null], our: 'uint32' },
  u64: {
    t: new A.Uint64(), v: [0n, 18446744073709551615n, 1n, null, 2n], e: [0, { int: '18446744073709551615' }, 1, null, 2],
    our: 'uint64',
  },
  f32: { t: new A.Float32(), v: [1.5, -2.25, null, 0, 1e10], e: [1.5, -2.25, null, 0, 1e10], our: 'float32' },
  f64: { t: new A.Float64(), v: [0.1, -1e300, null, 3.25, 5e-324], e: [0.1, -1e300, null, 3.25, 5e-324], our: 'float64' },
  flag: { t: new A.Bool(), v: [true, false, null, true, true], e: [true, false, null, true, true], our: 'bool' },
  text: {
    t: new A.Utf8(), v: ['平安银行', '', null, 'a"b\\c', '600000.SH'],
    e: ['平安银行', '', null, 'a"b\\c', '600000.SH'], our: 'utf8',
  },
  blob: {
    t: new A.Binary(),
    v: [Uint8Array.of(0, 255, 1), Uint8Array.of(), null, Uint8Array.of(0xc3, 0x28), Uint8Array.of(7)],
    e: [{ hex: '00ff01' }, { hex: '' }, null, { hex: 'c328' }, { hex: '07' }], our: 'binary',
  },
  nothing: { t: new A.Null(), v: [null, null, null, null, null], e: [null, null, null, null, null], our: 'null' },
};

const MS = 1734300000123; // 2024-12-15T22:00:00.123Z
const times = {
  ts_s: { t: new A.TimestampSecond(), v: [1734300000, -1, null, 0, 1], e: [1734300000000, -1000, null, 0, 1000], our: 'timestamp[ms]' },
  ts_ms: { t: new A.TimestampMillisecond('Asia/Shanghai'), v: [MS, -1, null, 0, 1], e: [MS, -1, null, 0, 1], our: 'timestamp[ms]', tz: 'Asia/Shanghai' },
  ts_us: {
    t: new A.TimestampMicrosecond('UTC'), v: [MS * 1000 + 999, -1, null, 0, 1500],
    e: [MS, -1, null, 0, 1], our: 'timestamp[ms]', tz: 'UTC',
  },
  ts_ns: {
    t: new A.TimestampNanosecond(), v: [BigInt(MS) * 1000000n + 5n, -1n, null, 0n, 2000000n],
    e: [MS, -1, null, 0, 2], our: 'timestamp[ms]',
  },
  day: { t: new A.DateDay(), v: [20072, -1, null, 0, 1], e: [20072 * 86400000, -86400000, null, 0, 86400000], our: 'timestamp[ms]' },
  date_ms: { t: new A.DateMillisecond(), v: [MS, 0, null, -5, 1], e: [MS, 0, null, -5, 1], our: 'timestamp[ms]' },
};

// Timestamp vectors want numbers in the column's own unit; bigint for 64-bit nanoseconds.
function vector(col) {
  const t = col.t;
  if (t instanceof A.Timestamp || t instanceof A.Date_) {
    const unitValues = col.v.map((x) => (x === null ? null : typeof x === 'bigint' ? x : BigInt(x)));
    const data = new BigInt64Array(unitValues.map((x) => (x === null ? 0n : x)));
    const nullBitmap = new Uint8Array(Math.ceil(col.v.length / 8));
    let nulls = 0;
    col.v.forEach((x, i) => (x === null ? nulls++ : (nullBitmap[i >> 3] |= 1 << (i & 7))));
    if (t instanceof A.DateDay) {
      const d = new Int32Array(col.v.map((x) => (x === null ? 0 : x)));
      return A.makeVector(A.makeData({ type: t, length: col.v.length, nullCount: nulls, nullBitmap, data: d }));
    }
    return A.makeVector(A.makeData({ type: t, length: col.v.length, nullCount: nulls, nullBitmap, data }));
  }
  return A.vectorFromArray(col.v, t);
}

function expected(specs, extra = {}) {
  const names = Object.keys(specs);
  const n = names.length ? specs[names[0]].e.length : 0;
  const data = [];
  for (let r = 0; r < n; r++) data.push(names.map((k) => specs[k].e[r]));
  return {
    columns: names, types: names.map((k) => specs[k].our), zones: names.map((k) => specs[k].tz ?? ''),
    data, metadata: {}, field_metadata: {}, ...extra,
  };
}

function arrowTable(specs) {
  const cols = {};
  for (const [k, s] of Object.entries(specs)) cols[k] = vector(s);
  return new A.Table(cols);
}

// Replaces the bytes of a placeholder text everywhere (schema message and footer) by binary bytes of the
// same length: the flatbuffer's string keeps its length and terminator, so it stays valid.
function patchBytes(buf, placeholder, bytes) {
  const needle = Buffer.from(placeholder);
  if (needle.length !== bytes.length) throw new Error('patch must keep the length');
  const out = Buffer.from(buf);
  let at = 0, hits = 0;
  while ((at = out.indexOf(needle, at)) >= 0) {
    Buffer.from(bytes).copy(out, at);
    at += needle.length;
    hits++;
  }
  if (hits === 0) throw new Error('placeholder not found');
  return new Uint8Array(out);
}

// Root table of the flatbuffer at `at` (after an 8-byte message prefix); returns where field `slot` is stored.
function fieldPos(buf, at, slot) {
  const dv = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  const table = at + dv.getUint32(at, true);
  const vtable = table - dv.getInt32(table, true);
  const vlen = dv.getUint16(vtable, true);
  if (4 + 2 * slot >= vlen) return -1;
  const off = dv.getUint16(vtable + 4 + 2 * slot, true);
  return off ? table + off : -1;
}

// Every message of a stream says metadata version V4 instead of V5 (the field is present: V5 is not its default).
function toV4(stream) {
  const out = new Uint8Array(stream);
  const dv = new DataView(out.buffer);
  let pos = 0;
  while (pos + 8 <= out.length) {
    const len = dv.getUint32(pos + 4, true);
    if (len === 0) break;
    const p = fieldPos(out, pos + 8, 0);
    if (p < 0 || dv.getInt16(p, true) !== 4) throw new Error('no version field to patch');
    dv.setInt16(p, 3, true);
    const bodyPos = fieldPos(out, pos + 8, 3);
    const body = bodyPos < 0 ? 0 : Number(dv.getBigInt64(bodyPos, true));
    pos += 8 + len + body;
  }
  return out;
}

// The older framing: each message starts with its length alone, without the continuation marker.
function toLegacyPrefix(stream) {
  const dv = new DataView(stream.buffer, stream.byteOffset, stream.byteLength);
  const parts = [];
  let pos = 0;
  while (pos + 8 <= stream.length) {
    const len = dv.getUint32(pos + 4, true);
    if (len === 0) {
      parts.push(new Uint8Array(4));
      break;
    }
    const p = fieldPos(stream, pos + 8, 3);
    const body = p < 0 ? 0 : Number(dv.getBigInt64(p, true));
    parts.push(stream.subarray(pos + 4, pos + 8 + len + body));
    pos += 8 + len + body;
  }
  return Buffer.concat(parts);
}

function flechetteTable(specs, batchRows) {
  const cols = {};
  const types = {};
  for (const [k, s] of Object.entries(specs)) {
    cols[k] = s.fv ?? s.v;
    types[k] = s.ft;
  }
  return F.tableFromArrays(cols, { types, maxBatchRows: batchRows });
}

export function makeFixtures(dir, quick = false) {
  mkdirSync(dir, { recursive: true });
  const put = (name, bytes, exp) => {
    writeFileSync(join(dir, name), bytes);
    writeFileSync(join(dir, name + '.json'), JSON.stringify(exp, null, 1) + '\n');
  };

  // 1. every plain type, file and stream, one batch
  const plain = arrowTable(base);
  put('plain.arrow', A.tableToIPC(plain, 'file'), expected(base));
  put('plain.arrows', A.tableToIPC(plain, 'stream'), expected(base));

  // 2. several batches, a different length each
  const small = { i32: base.i32, text: base.text, f64: base.f64 };
  const t1 = arrowTable(small);
  const t2 = arrowTable({
    i32: { ...base.i32, v: [10, 11] },
    text: { ...base.text, v: ['x', null] },
    f64: { ...base.f64, v: [null, 2.5] },
  });
  const t3 = arrowTable({ i32: { ...base.i32, v: [12] }, text: { ...base.text, v: ['末'] }, f64: { ...base.f64, v: [7] } });
  const multi = t1.concat(t2, t3);
  const multiExp = expected(small);
  multiExp.data.push([10, 'x', null], [11, null, 2.5], [12, '末', 7]);
  put('batches.arrow', A.tableToIPC(multi, 'file'), multiExp);
  put('batches.arrows', A.tableToIPC(multi, 'stream'), multiExp);

  // 3. timestamps of every unit, with and without zones, and dates
  // (the expected cells are our millisecond view of them, so check.mjs leaves this file out)
  put('times.arrow', A.tableToIPC(arrowTable(times), 'file'), expected(times, { ours_only: true }));

  // 4. large offsets
  const large = {
    big_text: { ...base.text, t: new A.LargeUtf8() },
    big_blob: { ...base.blob, t: new A.LargeBinary() },
  };
  put('large.arrow', A.tableToIPC(arrowTable(large), 'file'), expected(large, { types: ['utf8', 'binary'] }));

  // 5. dictionaries: int8 and uint16 indices; then a stream whose second batch extends the dictionary
  const dictSpecs = {
    code: { t: new A.Dictionary(new A.Utf8(), new A.Int8()), v: ['600000.SH', '000001.SZ', null, '600000.SH', '平安'], our: 'utf8' },
    sector: { t: new A.Dictionary(new A.Utf8(), new A.Uint16()), v: ['bank', 'bank', 'tech', null, 'bank'], our: 'utf8' },
  };
  for (const s of Object.values(dictSpecs)) s.e = s.v;
  put('dict.arrow', A.tableToIPC(arrowTable(dictSpecs), 'file'), expected(dictSpecs));
  {
    // separate dictionaries per batch: the second replaces the first
    const d1 = arrowTable({ code: { ...dictSpecs.code, v: ['a', 'b', 'a'] } });
    const d2 = arrowTable({ code: { ...dictSpecs.code, v: ['c', 'a', null] } });
    const w = new A.RecordBatchStreamWriter();
    w.write(d1.batches[0]);
    w.write(d2.batches[0]);
    w.finish();
    const exp = expected({ code: { e: ['a', 'b', 'a', 'c', 'a', null], our: 'utf8' } });
    put('dict_replace.arrows', w.toUint8Array(true), exp);
  }
  {
    // one dictionary that grows: the second batch brings only the new entries, as a delta
    const type = new A.Dictionary(new A.Utf8(), new A.Int32(), 0);
    const chunk0 = A.vectorFromArray(['a', 'b'], new A.Utf8());
    const grown = chunk0.concat(A.vectorFromArray(['c'], new A.Utf8()));
    const batch = (dictionary, idx) => {
      const schema = new A.Schema([new A.Field('code', type, true)]);
      const col = A.makeData({ type, length: idx.length, nullCount: 0, data: Int32Array.from(idx), dictionary });
      const data = A.makeData({ type: new A.Struct(schema.fields), length: idx.length, nullCount: 0, children: [col] });
      return new A.RecordBatch(schema, data);
    };
    const w = new A.RecordBatchStreamWriter();
    w.write(batch(chunk0, [0, 1, 0]));
    w.write(batch(grown, [2, 1, 2]));
    w.finish();
    const exp = expected({ code: { e: ['a', 'b', 'a', 'c', 'b', 'c'], our: 'utf8' } });
    put('dict_delta.arrows', w.toUint8Array(true), exp);
  }

  // 6. schema and field metadata, one schema value patched to binary bytes (NUL, 0xFF, invalid UTF-8)
  {
    const binary = Uint8Array.of(0x16, 0x00, 0x00, 0x00, 0x02, 0x78, 0x00, 0xff, 0xfe, 0x00, 0xc3, 0x28);
    const placeholder = '@@binary@@@@';
    const field = new A.Field('price', new A.Float64(), true, new Map([['unit', '元']]));
    const schema = new A.Schema([field, new A.Field('code', new A.Utf8(), true)],
      new Map([['param_bin', placeholder], ['param_str', '{"a": 1}'], ['original_name', '沪深300']]));
    const data = A.makeData({
      type: new A.Struct(schema.fields), length: 2, nullCount: 0,
      children: [A.vectorFromArray([1.25, 2.5], new A.Float64()).data[0], A.vectorFromArray(['x', 'y'], new A.Utf8()).data[0]],
    });
    const table = new A.Table(schema, new A.RecordBatch(schema, data));
    const exp = expected(
      { price: { e: [1.25, 2.5], our: 'float64' }, code: { e: ['x', 'y'], our: 'utf8' } },
      {
        metadata: { param_bin: Buffer.from(binary).toString('hex'), param_str: hex('{"a": 1}'), original_name: hex('沪深300') },
        field_metadata: { price: { unit: hex('元') } },
        binary_keys: ['param_bin'],
      });
    put('metadata.arrow', patchBytes(A.tableToIPC(table, 'file'), placeholder, binary), exp);
  }

  // 7. empty tables: no rows (file and stream), and no columns at all
  {
    const none = { i64: { ...base.i64, v: [], e: [] }, text: { ...base.text, v: [], e: [] } };
    put('empty.arrow', A.tableToIPC(arrowTable(none), 'file'), expected(none));
    put('empty.arrows', A.tableToIPC(arrowTable(none), 'stream'), expected(none));
  }

  // 8. the older stream forms: metadata version V4, and the 4-byte length prefix without marker
  {
    const s = A.tableToIPC(arrowTable(small), 'stream');
    put('v4.arrows', toV4(s), expected(small));
    put('legacy_prefix.arrows', toLegacyPrefix(toV4(s)), expected(small));
  }

  // 9. types we refuse; no expected contents, the test names the error
  {
    const dec = new A.Decimal(2, 10, 128);
    const decimal = A.makeVector(A.makeData({ type: dec, length: 2, nullCount: 0, data: new Uint32Array(8) }));
    writeFileSync(join(dir, 'refused_decimal.arrow'), A.tableToIPC(new A.Table({ price: decimal }), 'file'));
    const list = A.vectorFromArray([[1, 2], [3]], new A.List(new A.Field('item', new A.Int32(), true)));
    writeFileSync(join(dir, 'refused_list.arrow'), A.tableToIPC(new A.Table({ bids: list }), 'file'));
    const pair = A.vectorFromArray([{ a: 1 }, { a: 2 }], new A.Struct([new A.Field('a', new A.Int32(), true)]));
    writeFileSync(join(dir, 'refused_struct.arrow'), A.tableToIPC(new A.Table({ pair }), 'file'));
  }

  // 10. the second implementation: plain, LZ4 and zstd bodies, several batches, a dictionary
  registerCodecs();
  const fspecs = {
    time: { ft: F.int64(), fv: [MS, MS + 1, MS + 2, null, MS + 4], e: [MS, MS + 1, MS + 2, null, MS + 4], our: 'int64' },
    code: { ft: F.dictionary(F.utf8(), F.int32()), fv: ['600000.SH', '000001.SZ', '600000.SH', null, '000001.SZ'], our: 'utf8' },
    open: { ft: F.float64(), fv: [10.5, 10.25, null, 9.75, 0], e: [10.5, 10.25, null, 9.75, 0], our: 'float64' },
    volume: { ft: F.int32(), fv: [100, 0, -5, 2147483647, null], e: [100, 0, -5, 2147483647, null], our: 'int32' },
    name: { ft: F.utf8(), fv: ['浦发银行', 'x'.repeat(300), '', null, 'b'], our: 'utf8' },
    stamp: { ft: F.timestamp(F.TimeUnit.MILLISECOND), fv: [MS, 0, null, -1, 1], e: [MS, 0, null, -1, 1], our: 'timestamp[ms]' },
  };
  fspecs.code.e = fspecs.code.fv;
  fspecs.name.e = fspecs.name.fv;
  const ft = flechetteTable(fspecs, 2);
  put('fl_plain.arrow', F.tableToIPC(ft, { format: 'file' }), expected(fspecs));
  const packed = expected(fspecs, { compressed: true });
  put('fl_lz4.arrow', F.tableToIPC(ft, { format: 'file', codec: F.CompressionType.LZ4_FRAME }), packed);
  put('fl_zstd.arrow', F.tableToIPC(ft, { format: 'file', codec: F.CompressionType.ZSTD }), packed);
  if (quick) return; // each compressed buffer costs a run of a command-line tool
  put('fl_lz4.arrows', F.tableToIPC(ft, { format: 'stream', codec: F.CompressionType.LZ4_FRAME }), packed);
  put('fl_zstd.arrows', F.tableToIPC(ft, { format: 'stream', codec: F.CompressionType.ZSTD }), packed);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  if (process.argv.length < 3) {
    console.error('usage: node fixtures.mjs <out-dir> [--quick]');
    process.exit(2);
  }
  makeFixtures(process.argv[2], process.argv[3] === '--quick');
}
