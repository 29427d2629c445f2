// Runs WebAssembly modules in Node's own engine the way tests/plugin/reference_test.cpp
// runs them in ours, and prints what happened as JSON: for each module of the
// manifest (argv[2]), each export called in order with zero arguments (after the
// module's hang-limit initialiser, when it has one), with its results or "trap" and
// the values logged through the fuzzing-support imports.
import { readFileSync } from 'node:fs';

const manifest = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const f32 = new Float32Array(1), u32 = new Uint32Array(f32.buffer);
const f64 = new Float64Array(1), u64 = new BigUint64Array(f64.buffer);
const format = (type, v) => {
  switch (type) {
    case 'i32': return String(v >>> 0);
    case 'i64': return BigInt.asUintN(64, v).toString();
    case 'f32': if (Number.isNaN(v)) return 'nan'; f32[0] = v; return String(u32[0]);
    case 'f64': if (Number.isNaN(v)) return 'nan'; f64[0] = v; return u64[0].toString();
    default: return v === null ? 'null' : 'ref';
  }
};
const zero = (type) => (type === 'i64' ? 0n : type === 'funcref' || type === 'externref' ? null : 0);

const out = [];
for (const m of manifest) {
  const logs = [];
  const log = (type) => (v) => { logs.push(`${type}:${format(type, v)}`); };
  const imports = { 'fuzzing-support': { 'log-i32': log('i32'), 'log-i64': log('i64'), 'log-f32': log('f32'), 'log-f64': log('f64') } };
  let instance;
  try {
    instance = new WebAssembly.Instance(new WebAssembly.Module(readFileSync(m.file)), imports);
  } catch (e) {
    out.push({ file: m.file, instantiated: false, calls: [] });
    continue;
  }
  const calls = [];
  for (const e of m.exports) {
    if (m.init) { try { instance.exports[m.init](); } catch (err) { /* as ours: ignored */ } }
    logs.length = 0;
    let result;
    try {
      let r = instance.exports[e.name](...e.params.map(zero));
      r = e.results.length === 0 ? [] : e.results.length === 1 ? [r] : [...r];
      result = r.map((v, i) => format(e.results[i], v));
    } catch (err) {
      result = 'trap';
    }
    calls.push({ name: e.name, result, logs: [...logs] });
  }
  out.push({ file: m.file, instantiated: true, calls });
}
process.stdout.write(JSON.stringify(out));
