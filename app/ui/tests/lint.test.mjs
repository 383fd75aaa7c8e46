// The linter over the page's scripts (eslint.config.mjs): no name used that no one defines, and no
// shared name assigned by a script that does not own it unless it is declared writable.
//
//   node --test lint.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { shared } from '../eslint.config.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const scripts = readdirSync(ui).filter((f) => f.endsWith('.js')).sort();
const linter = () => new ESLint({ cwd: ui, overrideConfigFile: join(ui, 'eslint.config.mjs') });

const shown = (results) => results.flatMap((r) => r.messages.map((m) =>
  relative(ui, r.filePath) + ':' + m.line + ':' + m.column + ' ' + m.message + ' (' + m.ruleId + ')')).join('\n');

test('the page scripts pass the linter', async () => {
  const results = await linter().lintFiles(scripts);
  assert.equal(results.length, scripts.length, 'every page script was linted');
  assert.equal(shown(results), '', 'fix each place, or declare a shared name once with its owner in eslint.config.mjs');
});

// Top-level names a script declares.
function declared(file) {
  const text = readFileSync(join(ui, file), 'utf8');
  return new Set([...text.matchAll(/^(?:export\s+)?(?:async\s+)?(?:function\*?|const|let|var|class)\s+([A-Za-z_$][\w$]*)/gm)].map((m) => m[1]));
}

test('each shared name is declared by the script named as its owner', () => {
  const stale = [];
  for (const [owner, names] of Object.entries(shared)) {
    if (!scripts.includes(owner)) continue;  // an outside script
    const own = declared(owner);
    for (const name of Object.keys(names)) if (!own.has(name)) stale.push(owner + ': ' + name);
  }
  assert.deepEqual(stale, []);
});

// What the linter must refuse in a page script, with its rule.
const refused = [
  ['a misspelt shared function', "refreshLists();", 'no-undef'],
  ['a misspelt shared state', "if (curent) show('chat');", 'no-undef'],
  ['a name from nowhere assigned', "openChat = null;", 'no-undef'],
  ['a shared helper replaced by another script', "errText = (e) => String(e);", 'no-global-assign'],
  ['the shared state assigned outside the store', "current = null;", 'no-global-assign'],
];

test('the linter refuses undefined names and assignments to shared names a script does not own', async () => {
  const eslint = linter();
  for (const [what, line, rule] of refused) {
    const [result] = await eslint.lintText("'use strict';\n" + line + '\n', { filePath: join(ui, 'case.js') });
    assert.ok(result.messages.some((m) => m.ruleId === rule && m.line === 2), what + ': ' + line + '\n' + shown([result]));
  }
  // the shared state changes through the store's setters, and plain use passes
  const [fine] = await eslint.lintText("'use strict';\nsetCurrent(null);\nif (me) refreshList();\n", { filePath: join(ui, 'case.js') });
  assert.equal(shown([fine]), '');
});

test('a module uses only what it declares or imports: a name of another module not imported is refused', async () => {
  const eslint = linter();
  const cases = [
    ["export const f = () => setCurrent(null);", 'no-undef'],
    ["export const f = () => invoke('status');", 'no-undef'],
    ["export const f = () => current;", 'no-undef'],
    ["export const f = () => show('chat');", 'no-undef'],
  ];
  for (const [line, rule] of cases) {
    const [result] = await eslint.lintText(line + '\n', { filePath: join(ui, 'list.js') });
    assert.ok(result.messages.some((m) => m.ruleId === rule && m.line === 1), line + '\n' + shown([result]));
  }
  // imported, or a name of a script that is not a module yet: it passes
  const [fine] = await eslint.lintText("import { setCurrent } from './store.js';\nexport const f = () => { setCurrent(null); msgCache.clear(); };\n",
    { filePath: join(ui, 'list.js') });
  assert.equal(shown([fine]), '');
});
