// The linter over the page's scripts (eslint.config.mjs): no name used that the module neither
// declares nor imports, and no imported name assigned.
//
//   node --test lint.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const scripts = readdirSync(ui).filter((f) => f.endsWith('.js')).sort();
const linter = () => new ESLint({ cwd: ui, overrideConfigFile: join(ui, 'eslint.config.mjs') });

const shown = (results) => results.flatMap((r) => r.messages.map((m) =>
  relative(ui, r.filePath) + ':' + m.line + ':' + m.column + ' ' + m.message + ' (' + m.ruleId + ')')).join('\n');

test('the page scripts pass the linter', async () => {
  const results = await linter().lintFiles(scripts);
  assert.equal(results.length, scripts.length, 'every page script was linted');
  assert.equal(shown(results), '', 'fix each place: import the name from its module, or change it through its setter');
});

// The names a module exports, and what each module imports from which module.
const exportsOf = (file) => new Set([...readFileSync(join(ui, file), 'utf8')
  .matchAll(/^export\s+(?:async\s+)?(?:function\*?|const|let|var|class)\s+([A-Za-z_$][\w$]*)/gm)].map((m) => m[1]));
const importsOf = (file) => [...readFileSync(join(ui, file), 'utf8').matchAll(/^import\s*\{([^}]*)\}\s*from\s*'\.\/([^']+)';/gm)]
  .map((m) => ({ from: m[2], names: m[1].split(',').map((n) => n.trim()).filter(Boolean) }));

test('each name a module imports is one its module exports', () => {
  const wrong = [];
  let seen = 0;
  for (const file of scripts) {
    for (const { from, names } of importsOf(file)) {
      const exported = exportsOf(from);
      for (const name of names) {
        seen++;
        if (!exported.has(name)) wrong.push(file + ': ' + name + ' from ' + from);
      }
    }
  }
  assert.ok(seen > 100, 'the imports were found: ' + seen);
  assert.deepEqual(wrong, []);
});

// What the linter must refuse in a page module, with its rule.
const refused = [
  ['a misspelt shared function', "refreshLists();", 'no-undef'],
  ['a misspelt shared state', "if (curent) show('chat');", 'no-undef'],
  ['a name from nowhere assigned', "openChat = null;", 'no-undef'],
  ['a shared helper replaced by another module', "import { errText } from './app.js';\nerrText = (e) => String(e);", 'no-import-assign'],
  ['the shared state assigned outside the store', "import { current } from './store.js';\ncurrent = null;", 'no-import-assign'],
  ['a question in the engine\'s box', "if (confirm('Sure?')) show('chat');", 'no-restricted-globals'],
  ['a question in the engine\'s box, through the window', "if (window['confirm']('Sure?')) show('chat');", 'no-restricted-properties'],
];

test('the linter refuses undefined names and assignments to names a module imports', async () => {
  const eslint = linter();
  for (const [what, code, rule] of refused) {
    const [result] = await eslint.lintText(code + '\n', { filePath: join(ui, 'case.js') });
    const line = code.split('\n').length;
    assert.ok(result.messages.some((m) => m.ruleId === rule && m.line === line), what + ': ' + code + '\n' + shown([result]));
  }
  // the shared state changes through the store's setters, and plain use passes
  const [fine] = await eslint.lintText("import { me, setCurrent } from './store.js';\nimport { refreshList } from './list.js';\nsetCurrent(null);\nif (me) refreshList();\n",
    { filePath: join(ui, 'chat.js') });
  assert.equal(shown([fine]), '');
});

test('a module imports only from the floors beneath its own', async () => {
  const eslint = linter();
  const cases = [
    // [the module, its import, refused]
    ['chat.js', "import { renderMessage } from './rich.js';", true],
    ['timeline.js', "import { current } from './store.js';", false],
    ['timeline.js', "import { timeline } from './chat.js';", true],
    ['rich-base.js', "import { service } from './events.js';", false],
    ['teams.js', "import { teamById } from './teams-roles.js';", true],
    ['teams-roles.js', "import { teamById } from './teams.js';", false],
    ['list.js', "import { refreshList } from './list.js';", true],
    ['case.js', "import { me } from './store.js';", true],
  ];
  for (const [file, line, refused] of cases) {
    const [result] = await eslint.lintText(line + '\nexport const f = 1;\n', { filePath: join(ui, file) });
    const floors = result.messages.filter((m) => m.ruleId === 'page/floors');
    assert.equal(floors.length > 0, refused, file + ': ' + line + '\n' + shown([result]));
  }
});

test('only the store declares variables at a module\'s top', async () => {
  const eslint = linter();
  const cases = [
    // [the module, its code, refused]
    ['list.js', 'let shown = null;\nexport const f = () => { shown = 1; return shown; };', true],
    ['chat.js', 'export let open = false;', true],
    ['teams.js', 'var seen = 0;\nexport const f = () => seen;', true],
    ['list.js', 'const listState = { shown: null };\nexport function f() { let n = 0; for (let i = 0; i < 3; i++) n += i; listState.shown = n; }', false],
    ['store.js', 'export let me = null;\nexport function setMe(v) { me = v; }', false],
  ];
  for (const [file, code, refused] of cases) {
    const [result] = await eslint.lintText(code + '\n', { filePath: join(ui, file) });
    const found = result.messages.filter((m) => m.ruleId === 'no-restricted-syntax');
    assert.equal(found.length > 0, refused, file + ': ' + code + '\n' + shown([result]));
  }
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
  // imported, or a name of an outside script: it passes
  const [fine] = await eslint.lintText("import { setCurrent } from './store.js';\nexport const f = () => { setCurrent(null); return qrcode(0, 'L'); };\n",
    { filePath: join(ui, 'list.js') });
  assert.equal(shown([fine]), '');
});
