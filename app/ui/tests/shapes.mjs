// Answers against the shapes the command catalogue declares (its "result" of each command and its
// "shapes" of records and unions, as `zolt_devhost --catalogue` writes them): the ways a value
// differs from what the dispatcher can write, each with its place.
//
//   "string", "number", "boolean", "null"    a value of that kind; "any" a free JSON value
//   "binary"                                 raw bytes (an ArrayBuffer)
//   {"nullable": S}, {"list": S}, {"map": S}  S or null, an array of S, an object of S
//   {"words": [...]}, {"ref": name}          one of the words, the record or union of that name
// A record's keys are its fields, each there unless the writer may leave it out, and no other; a
// union's tag names the record the other keys are.

const text = (v) => JSON.stringify(v) === undefined ? String(v) : JSON.stringify(v).slice(0, 120);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
// An ArrayBuffer of any realm (the fake backend runs in the page's).
const isBytes = (v) => Object.prototype.toString.call(v) === '[object ArrayBuffer]';

export function misfits(shape, value, shapes, at = 'answer') {
  if (typeof shape === 'string') {
    switch (shape) {
      case 'any': return [];
      case 'null': return value === null ? [] : [`${at}: ${text(value)}, where the command answers null`];
      case 'binary': return isBytes(value) ? [] : [`${at}: ${text(value)} is not raw bytes`];
      case 'number': return typeof value === 'number' && Number.isFinite(value) ? [] : [`${at}: ${text(value)} is not a number`];
      case 'string': case 'boolean': return typeof value === shape ? [] : [`${at}: ${text(value)} is not a ${shape}`];
      default: return [`${at}: the catalogue's shape ${text(shape)} is not known here`];
    }
  }
  if ('nullable' in shape) return value === null ? [] : misfits(shape.nullable, value, shapes, at);
  if ('list' in shape) {
    if (!Array.isArray(value)) return [`${at}: ${text(value)} is not an array`];
    return value.flatMap((v, i) => misfits(shape.list, v, shapes, `${at}[${i}]`));
  }
  if ('map' in shape) {
    if (!isObject(value)) return [`${at}: ${text(value)} is not an object`];
    return Object.entries(value).flatMap(([k, v]) => misfits(shape.map, v, shapes, `${at}[${JSON.stringify(k)}]`));
  }
  if ('words' in shape) return shape.words.includes(value) ? [] : [`${at}: ${text(value)} is none of ${shape.words.join(', ')}`];
  if ('ref' in shape) return named(shape.ref, value, shapes, at, null);
  return [`${at}: the catalogue's shape ${text(shape)} is not known here`];
}

// A record's value, without the key `skip` (a union's tag).
function named(name, value, shapes, at, skip) {
  const def = shapes[name];
  if (!def) return [`${at}: the catalogue names no shape ${name}`];
  if (!isObject(value)) return [`${at}: ${text(value)} is not an object (${name})`];
  if (def.tag !== undefined) {
    const alt = def.of.find((a) => a.word === value[def.tag]);
    if (!alt) return [`${at}.${def.tag}: ${text(value[def.tag])} is none of ${def.of.map((a) => a.word).join(', ')} (${name})`];
    return named(alt.ref, value, shapes, at, def.tag);
  }
  const out = [];
  const keys = new Set(def.fields.map((f) => f.key));
  for (const k of Object.keys(value)) if (k !== skip && !keys.has(k)) out.push(`${at}: ${k}, a key ${name} does not have`);
  for (const f of def.fields) {
    if (!(f.key in value)) {
      if (!f.optional) out.push(`${at}: no ${f.key} (${name})`);
      continue;
    }
    out.push(...misfits(f.shape, value[f.key], shapes, `${at}.${f.key}`));
  }
  return out;
}

// The differences of a command's answer from its declared result.
export function answerMisfits(catalogue, command, value, at = command) {
  const c = catalogue.commands.find((x) => x.name === command);
  if (!c) return [`${at}: not a command of the catalogue`];
  return misfits(c.result, value, catalogue.shapes, at);
}
