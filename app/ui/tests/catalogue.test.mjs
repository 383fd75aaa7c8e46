// The contract between the page and the command catalogue: every command a page script invokes
// is in the catalogue or in its one list of names not built yet, and the fake backend of the page
// tests answers only what the real dispatcher answers.
//
//   ZOLT_CATALOGUE=build/app/shell/catalogue.json node --test catalogue.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { catalogue, fakeBackend } from './catalogue.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const commands = new Set(catalogue.commands.map((c) => c.name));
const notYet = new Set(catalogue.not_yet);

// name -> the page scripts that invoke it by a literal name
function invokedByPage() {
  const out = new Map();
  for (const file of readdirSync(ui).filter((f) => f.endsWith('.js')).sort()) {
    const text = readFileSync(join(ui, file), 'utf8');
    for (const m of text.matchAll(/\binvoke\(\s*(['"`])([^'"`]*)\1/g)) {
      if (!out.has(m[2])) out.set(m[2], []);
      if (!out.get(m[2]).includes(file)) out.get(m[2]).push(file);
    }
  }
  return out;
}

// The fake backend run in a bare context: its window, with `__fake` and the bridge.
function fakeWindow() {
  const context = vm.createContext({ window: {} });
  vm.runInContext(fakeBackend({ signedIn: false, account: '', passwords: {}, convs: [], messages: {}, contacts: [] }), context);
  return context.window;
}

test('the catalogue names each command once and no name is both built and not built yet', () => {
  assert.equal(commands.size, catalogue.commands.length);
  assert.equal(notYet.size, catalogue.not_yet.length);
  assert.deepEqual(catalogue.not_yet.filter((n) => commands.has(n)), []);
  for (const c of catalogue.commands) {
    assert.match(c.name, /^[a-z][a-z0-9_]*$/);
    assert.ok(['alone', 'session', 'locked'].includes(c.runs), c.name + ': ' + c.runs);
  }
});

test('every command a page script invokes is in the catalogue or listed as not built yet', () => {
  const invoked = invokedByPage();
  assert.ok(invoked.has('status') && invoked.has('conversations'), 'the page scripts were read');
  const lacking = [...invoked].filter(([name]) => !commands.has(name) && !notYet.has(name))
    .map(([name, files]) => name + ' (' + files.join(', ') + ')');
  assert.deepEqual(lacking, []);
});

test('the not-yet list holds only names a page script still invokes', () => {
  const invoked = invokedByPage();
  assert.deepEqual(catalogue.not_yet.filter((n) => !invoked.has(n)), []);
});

test('the fake backend handles only commands of the catalogue and answers other names as the dispatcher does', async () => {
  const window = fakeWindow();
  const handled = [...window.__fake.handled];  // an array of the page's realm
  assert.ok(handled.includes('status'), 'the fake\'s handlers were read');
  assert.deepEqual(handled.filter((n) => !commands.has(n)), []);
  // Every built command a page script invokes has its handler, so no page path meets a gap the
  // real dispatcher does not have.
  const invoked = invokedByPage();
  assert.deepEqual([...invoked.keys()].filter((n) => commands.has(n) && !handled.includes(n)), []);
  // Its stand-ins of commands not built yet are for names of the not-yet list only.
  const later = [...window.__fake.later];
  assert.ok(Array.isArray(later), 'the fake\'s stand-ins were read');
  assert.deepEqual(later.filter((n) => !notYet.has(n)), []);
  assert.deepEqual(later.filter((n) => handled.includes(n)), []);
  const answer = (name) => window.__ZOLT__.invoke(name, {}).then(() => 'resolved', (e) => String(e));
  for (const name of catalogue.not_yet) assert.equal(await answer(name), name + ' is not available in this version yet');
  assert.equal(await answer('Status'), 'Command Status not found');
  assert.equal(await answer('status '), 'Command status  not found');
  assert.equal(await answer('status'), 'resolved');
});
