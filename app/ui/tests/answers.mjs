// Answers of the dispatcher, as the development host gives them over the loopback test server
// (devhost-answers.test.mjs asks a real host each of them again), and the fake backend of the page
// tests is held to them (catalogue.test.mjs): for each command and case its arguments, made from
// what both sides set up alike, and either the answer's shape or the exact text of its failure with
// its code.
//
// A case's `args(f)` gets the set-up `f`: `f.chat` (alice's conversation with bob), `f.text` (a text
// of alice's there), `f.received` (a file bob sent there, not fetched yet on alice's device),
// `f.gif()` (a GIF item of the server's search), `f.invoke(command, args)` and `f.offline(on)` (the
// server refusing sends and blob requests with 503 "busy", or serving again).

// Shapes: a plain object is an object with exactly those keys; `has({...})` one with at least
// them; `[p]` a non-empty array whose every element is `p`, `list(p, q)` exactly those elements;
// `t.*` a value of a type; anything else the value itself.
const kind = (test, name) => ({ [SHAPE]: true, test, name });
const SHAPE = Symbol('shape');
export const t = {
  string: kind((v) => typeof v === 'string', 'a string'),
  number: kind((v) => typeof v === 'number' && Number.isInteger(v) && v >= 0, 'an unsigned integer'),
  hex: (n) => kind((v) => typeof v === 'string' && new RegExp('^[0-9a-f]{' + n + '}$').test(v), n + ' hex digits'),
};
export const has = (fields) => ({ [SHAPE]: true, has: fields });
export const list = (...items) => ({ [SHAPE]: true, list: items });

// The ways `value` differs from `shape`, each with its place; none when it matches.
export function differences(shape, value, at = 'answer') {
  if (shape && shape[SHAPE] && shape.test) return shape.test(value) ? [] : [`${at}: ${JSON.stringify(value)} is not ${shape.name}`];
  if (shape && shape[SHAPE] && shape.has) {
    if (!value || typeof value !== 'object' || Array.isArray(value)) return [`${at}: ${JSON.stringify(value)} is not an object`];
    return Object.entries(shape.has).flatMap(([k, s]) => (k in value ? differences(s, value[k], at + '.' + k) : [`${at}: no ${k}`]));
  }
  if (shape && shape[SHAPE] && shape.list) {
    if (!Array.isArray(value)) return [`${at}: ${JSON.stringify(value)} is not an array`];
    if (value.length !== shape.list.length) return [`${at}: ${value.length} elements, not ${shape.list.length}`];
    return value.flatMap((v, i) => differences(shape.list[i], v, `${at}[${i}]`));
  }
  if (Array.isArray(shape)) {
    if (!Array.isArray(value)) return [`${at}: ${JSON.stringify(value)} is not an array`];
    if (!shape.length) return value.length ? [`${at}: ${value.length} elements, none expected`] : [];
    if (!value.length) return [`${at}: empty`];
    return value.flatMap((v, i) => differences(shape[0], v, `${at}[${i}]`));
  }
  if (shape && typeof shape === 'object') {
    if (!value || typeof value !== 'object' || Array.isArray(value)) return [`${at}: ${JSON.stringify(value)} is not an object`];
    const want = Object.keys(shape).sort();
    const got = Object.keys(value).sort();
    const out = [];
    for (const k of want) if (!got.includes(k)) out.push(`${at}: no ${k}`);
    for (const k of got) if (!want.includes(k)) out.push(`${at}: ${k}, a key the dispatcher never writes`);
    for (const k of want) if (got.includes(k)) out.push(...differences(shape[k], value[k], at + '.' + k));
    return out;
  }
  return Object.is(shape, value) ? [] : [`${at}: ${JSON.stringify(value)}, not ${JSON.stringify(shape)}`];
}

const NOT_STAGED = 'that file is no longer ready; attach it again';
const NEVER_STAGED = 'f'.repeat(32);
// A 1 by 1 PNG.
export const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const STAR = '\u2605';  // not a pictograph, and at or above U+00A0: a reaction the backend takes
const stage = async (f, name = 'p.png') => (await f.invoke('attachment_stage_bytes', { name, mime: '', data: PNG })).token;

// In order: the account is new at the first, and the cases that change what later ones see come last.
export const answers = [
  { command: 'receipts_get', case: 'a new account', args: () => ({}),
    value: { delivered: true, read: false, conversations: {}, updated: 0 } },
  { command: 'share_ui_available', case: 'this system', args: () => ({}), value: false },
  // A chat's system lines alone, and the messages starting with a text with the replies in their threads.
  { command: 'messages', case: 'what starts with a text no message starts with', args: (f) => ({ conversation: f.chat, starts_with: '/re nothing ' }), value: [] },
  { command: 'messages', case: 'the system lines with ids', args: (f) => ({ conversation: f.chat, system: true, ids: ['x'] }),
    error: 'system cannot be asked with ids or around', code: 'invalid' },
  { command: 'messages', case: 'a newer page asked with before', args: (f) => ({ conversation: f.chat, after: f.text.id, before: f.text.id }),
    error: 'after cannot be asked with ids, before, around or system', code: 'invalid' },
  { command: 'messages', case: 'an empty start', args: (f) => ({ conversation: f.chat, starts_with: '' }), error: 'starts_with must not be empty', code: 'invalid' },
  { command: 'messages', case: 'a start with a limit', args: (f) => ({ conversation: f.chat, starts_with: '/re x ', limit: 5 }),
    error: 'starts_with cannot be asked with anything else', code: 'invalid' },
  { command: 'attachment_share', case: 'a received file, on this system without a Share UI',
    args: (f) => ({ conversation: f.chat, id: f.received.id, saved: false, name: 'report.bin', mime: '' }), error: 'the share UI did not open', code: 'invalid' },
  { command: 'attachment_staged_read', case: 'a token never staged', args: () => ({ token: NEVER_STAGED, offset: 0, len: 10 }), error: NOT_STAGED, code: 'invalid' },
  { command: 'attachment_send', case: 'a token never staged', args: (f) => ({ conversation: f.chat, token: NEVER_STAGED, tag: 'up-1' }), error: NOT_STAGED, code: 'invalid' },
  { command: 'attachment_send', case: 'a thumbnail that is no canonical base64',
    args: async (f) => ({ conversation: f.chat, token: await stage(f), tag: 'up-2', thumb: 'aGk' }), error: 'bad data', code: 'invalid' },
  { command: 'attachment_read', case: 'a received file before attachment_fetch',
    args: (f) => ({ conversation: f.chat, id: f.received.id, offset: 0, len: 10 }), error: 'this attachment has not been downloaded', code: 'not_downloaded' },
  { command: 'attachment_read', case: 'no such message', args: (f) => ({ conversation: f.chat, id: '0'.repeat(16), offset: 0, len: 10 }), error: 'not found', code: 'not_found' },
  { command: 'saved_attachment_read', case: 'no such saved message', args: () => ({ id: '0'.repeat(16), offset: 0, len: 10 }), error: 'not found', code: 'not_found' },
  { command: 'send_message', case: 'white space only', args: (f) => ({ conversation: f.chat, text: ' \n\t ', replyTo: null }), error: 'messages are 1..16384 bytes', code: 'invalid' },
  { command: 'send_message', case: '16385 bytes', args: (f) => ({ conversation: f.chat, text: 'x'.repeat(16385), replyTo: null }), error: 'messages are 1..16384 bytes', code: 'invalid' },
  { command: 'react', case: 'a star on a text', args: (f) => ({ conversation: f.chat, id: f.text.id, emoji: STAR }), value: null },
  { command: 'react', case: 'twelve stars', args: (f) => ({ conversation: f.chat, id: f.text.id, emoji: STAR.repeat(12) }), value: null },
  { command: 'react', case: 'thirteen stars', args: (f) => ({ conversation: f.chat, id: f.text.id, emoji: STAR.repeat(13) }), error: 'not an emoji', code: 'invalid' },
  { command: 'react', case: 'a letter', args: (f) => ({ conversation: f.chat, id: f.text.id, emoji: 'A' }), error: 'not an emoji', code: 'invalid' },
  { command: 'react', case: 'no such message', args: (f) => ({ conversation: f.chat, id: '0'.repeat(16), emoji: STAR }), error: 'not found', code: 'not_found' },
  { command: 'attachment_stage_bytes', case: 'a name with a folder and a control character, no media type',
    args: () => ({ name: 'dir/re\u0007port .txt ', mime: '', data: 'aGk=' }),
    // the type is guessed from the name as given, whose extension ends in a space
    value: { token: t.hex(32), name: 'dirreport .txt', mime: 'application/octet-stream', size: 2 } },
  { command: 'attachment_stage_bytes', case: 'a media type in capitals with a parameter',
    args: () => ({ name: 'a', mime: ' Image/PNG; q=1', data: PNG }), value: { token: t.hex(32), name: 'a', mime: 'image/png', size: 70 } },
  { command: 'attachment_stage_bytes', case: 'octet-stream given for a picture\'s name',
    args: () => ({ name: 'photo.png', mime: 'application/octet-stream', data: PNG }), value: { token: t.hex(32), name: 'photo.png', mime: 'application/octet-stream', size: 70 } },
  { command: 'attachment_stage_bytes', case: 'a name made only of dots', args: () => ({ name: '...', mime: 'text/plain', data: 'aGk=' }),
    value: { token: t.hex(32), name: 'file', mime: 'text/plain', size: 2 } },
  { command: 'attachment_stage_bytes', case: 'base64 without its padding', args: () => ({ name: 'a.txt', mime: '', data: 'aGk' }), error: 'bad data', code: 'invalid' },
  { command: 'attachment_stage_bytes', case: 'no bytes', args: () => ({ name: 'a.txt', mime: '', data: '' }), error: 'that file is empty', code: 'invalid' },
  { command: 'attachment_stage_bytes', case: 'one byte past 30 MiB',
    args: () => ({ name: 'big.bin', mime: '', data: 'A'.repeat(41943040) + 'AA==' }), error: 'paste a smaller file, or attach it with the file picker', code: 'invalid' },
  { command: 'attachment_send', case: 'a staged picture',
    args: async (f) => ({ conversation: f.chat, token: await stage(f), tag: 'up-3' }),
    value: has({ mine: true, body: '[photo]', att: has({ key: '', name: 'p.png', mime: 'image/png', size: 70, owner: true }) }) },
  { command: 'gif_send', case: 'an item with neither file',
    args: async (f) => ({ conversation: f.chat, item: { ...(await f.gif()), mp4: null, gif: null }, tag: 'up-gif-1', replyTo: null }),
    error: 'this GIF has no file to send', code: 'invalid' },
  { command: 'gif_send', case: 'a path outside the media folder',
    args: async (f) => ({ conversation: f.chat, item: { ...(await f.gif()), mp4: '/v1/blobs/x.00', gif: null }, tag: 'up-gif-2', replyTo: null }),
    error: 'not a GIF media path', code: 'invalid' },
  { command: 'gif_send', case: 'a media path the server does not have',
    args: async (f) => ({ conversation: f.chat, item: { ...(await f.gif()), mp4: '/v1/gifs/media/gone.00', gif: null }, tag: 'up-gif-3', replyTo: null }),
    error: 'not found', code: 'not_found' },
  { command: 'gif_send', case: 'an item of the search',
    args: async (f) => ({ conversation: f.chat, item: await f.gif(), tag: 'up-gif-4', replyTo: null }),
    value: has({ mine: true, body: '[GIF]', att: has({ key: '', note: 'gif', owner: true }) }) },
  { command: 'outbox_retry', case: 'an id not in the outbox', args: () => ({ id: '0'.repeat(16) }), error: 'not found', code: 'not_found' },
  { command: 'send_message', case: 'while the server refuses sends', offline: true,
    args: (f) => ({ conversation: f.chat, text: 'while refused', replyTo: null }), error: 'queued: server error 503: busy', code: 'queued' },
  { command: 'outbox_list', case: 'the text kept by a refused send', offline: true, args: () => ({}),
    value: [{ id: t.hex(16), conversation: t.hex(32), created: t.number, tries: t.number, error: 'server error 503: busy',
      text: 'while refused', name: null, mime: null, size: null, code: 'server', failed: false, sending: false }] },
  { command: 'outbox_retry', case: 'the kept text while the server still refuses', offline: true,
    args: async (f) => ({ id: (await f.invoke('outbox_list', {}))[0].id }), value: false },
  { command: 'attachment_send', case: 'while the server refuses blob requests', offline: true,
    args: async (f) => ({ conversation: f.chat, token: await stage(f, 'kept.png'), tag: 'up-4' }), error: 'queued: server error 503: busy', code: 'queued' },
  { command: 'outbox_list', case: 'a text and an upload kept', offline: true, args: () => ({}),
    value: list(
      { id: t.hex(16), conversation: t.hex(32), created: t.number, tries: t.number, error: 'server error 503: busy',
        text: 'while refused', name: null, mime: null, size: null, code: 'server', failed: false, sending: false },
      { id: t.hex(16), conversation: t.hex(32), created: t.number, tries: t.number, error: 'server error 503: busy',
        text: null, name: 'kept.png', mime: 'image/png', size: 70, code: 'server', failed: false, sending: false }) },
];
