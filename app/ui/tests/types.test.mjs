// The type check of the page: its scripts read as one program (jsconfig.json, checkJs, strict)
// with the command bindings the development host writes from the catalogue, so a misspelt command,
// a misspelt or missing argument key, a field the answer does not have, a value of an unknown type
// or one that may be missing used as if it were there fails here.
//
//   ZOLT_BINDINGS=build/app/shell/commands.d.ts node --test types.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const built = join(ui, '..', '..', 'build', 'app', 'shell', 'commands.d.ts');
const bindings = process.env.ZOLT_BINDINGS || (existsSync(built) ? built : null);
if (!bindings) throw new Error('ZOLT_BINDINGS names the bindings that zolt_devhost --catalogue FILE BINDINGS writes');

// The page's program as jsconfig.json (or the file `name`) gives it, with these bindings and any
// extra files.
function check(extra = [], name = 'jsconfig.json') {
  const read = ts.readConfigFile(join(ui, name), ts.sys.readFile);
  assert.equal(read.error, undefined, name + ' reads');
  const config = ts.parseJsonConfigFileContent(read.config, ts.sys, ui);
  const files = config.fileNames.filter((f) => !f.endsWith('commands.d.ts')).concat([bindings], extra);
  const program = ts.createProgram(files, config.options);
  return ts.getPreEmitDiagnostics(program).map((d) => {
    const text = ts.flattenDiagnosticMessageText(d.messageText, '\n');
    if (!d.file) return { file: '', line: 0, text };
    const { line, character } = d.file.getLineAndCharacterOfPosition(d.start);
    return { file: d.file.fileName, line: line + 1, text: text, where: relative(ui, d.file.fileName) + ':' + (line + 1) + ':' + (character + 1) };
  });
}

const shown = (ds) => ds.map((d) => (d.where || '') + ' ' + d.text).join('\n');

test('the page scripts pass the type check with the command bindings', () => {
  const found = check();
  assert.deepEqual(shown(found), '', 'fix each place (file:line:column), or declare what the checker cannot see in types/page.d.ts');
});

// Each case's line alone in a module beside the page's, after `head` (the imports it needs): the
// checker refuses it on that line with a part of its message, the page itself still passes, and
// `fine`, after the same head, passes.
function refusesEach(head, cases, fine) {
  const dir = mkdtempSync(join(tmpdir(), 'zolt-types-'));
  const line = head.split('\n').length;
  try {
    const files = cases.map(([, text], i) => {
      const file = join(dir, 'case' + i + '.js');
      writeFileSync(file, head + text + '\n');
      return file;
    });
    const found = check(files);
    assert.deepEqual(shown(found.filter((d) => !d.file.startsWith(dir))), '', 'the page itself passes');
    cases.forEach(([what, text, message], i) => {
      const at = found.filter((d) => d.file === files[i]);
      assert.ok(at.some((d) => d.line === line && message.test(d.text)), what + ': ' + text + '\n' + shown(at));
    });
    const passes = join(dir, 'fine.js');
    writeFileSync(passes, head + fine);
    assert.deepEqual(shown(check([passes]).filter((d) => d.file === passes)), '');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// What the checker must refuse: each line alone in a module beside the page's, importing what the
// page's modules import, with a part of the checker's message.
const refused = [
  ['a misspelt command', "invoke('mesages', { conversation: 'c' });", /'"mesages"' is not assignable/],
  ['a misspelt argument key', "invoke('messages', { conversaton: 'c' });", /'conversaton' does not exist/],
  ['a missing required key', "invoke('send_text', { conversation: 'c' });", /'\{ conversation: string; \}' is not assignable to parameter of type '\{ conversation: string; text: string; \}'/],
  ['a command with a required key called without arguments', "invoke('messages');", /Expected 2-3 arguments/],
  ['an argument of the wrong kind', "invoke('set_verified', { account: 'a@h', verified: 'yes' });", /'string' is not assignable to type 'boolean'/],
  ['a field the answer does not have', "invoke('status').then((s) => s.signed_inn);", /'signed_inn' does not exist/],
  ['a name no script defines', 'refreshLists();', /Cannot find name 'refreshLists'/],
  ['a misspelt failure code', "if (errCode(null) === 'queud') show('chat');", /have no overlap/],
  ['an event no module declares', "on('conversation drawnn', () => {});", /'"conversation drawnn"' is not assignable to parameter of type 'keyof PageEvents'/],
  ['an event announced with the wrong detail', "emit('conversation chosen', 42);", /'number' is not assignable to parameter of type 'string'/],
  ['a service no module declares', "provide('muteds', () => true);", /'"muteds"' is not assignable to parameter of type 'keyof PageServices'/],
  ['a service asked for under a name no module declares', "service('messageLis');", /'"messageLis"' is not assignable to parameter of type 'keyof PageServices'/],
];

test('the type check refuses what the bindings do not declare', () => {
  const head = "import { invoke } from " + JSON.stringify(join(ui, 'backend.js')) + ";\n"
    + "import { errCode, show } from " + JSON.stringify(join(ui, 'app.js')) + ";\n"
    + "import { emit, on, provide, service } from " + JSON.stringify(join(ui, 'events.js')) + ";\n";
  // and what the bindings declare passes
  refusesEach(head, refused, "invoke('status').then((s) => s.signed_in);\n" +
    "invoke('messages', { conversation: 'c' });\ninvoke('search_messages', { query: 'q', conversation: null });\n");
});

// Every module is read strictly (jsconfig.json: no implicit `any`, null and undefined kept apart):
// a parameter left without a type, a value that may be missing used as if it were there, a
// service asked for and called without the guard for a page that does not provide it, each fails.
const loose = [
  ['a parameter without a type', "export function row(c) { return el('li', null, c.title); }", /Parameter 'c' implicitly has an 'any' type/],
  ['an element that may not be there', "document.querySelector('#msgs').remove();", /is possibly 'null'/],
  ['a service called unguarded', "service('messageList').pin();", /is possibly 'undefined'/],
  ['a store value that may be null passed on', "invoke('messages', { conversation: current });", /'string \| null' is not assignable to type 'string'/],
];

test('every module is read strictly: nothing of an unknown type, nothing missing used as if it were there', () => {
  const head = "import { invoke } from " + JSON.stringify(join(ui, 'backend.js')) + ";\n"
    + "import { el } from " + JSON.stringify(join(ui, 'app.js')) + ";\n"
    + "import { service } from " + JSON.stringify(join(ui, 'events.js')) + ";\n"
    + "import { current } from " + JSON.stringify(join(ui, 'store.js')) + ";\n";
  // and the same guarded passes
  refusesEach(head, loose, "const list = service('messageList');\nif (list) list.pin();\n"
    + "if (current) invoke('messages', { conversation: current });\n");
});
