// The type check of the page: its scripts read as one program (jsconfig.json, checkJs) with the
// command bindings the development host writes from the catalogue, so a misspelt command, a
// misspelt or missing argument key, or a field the answer does not have fails here.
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
];

test('the type check refuses what the bindings do not declare', () => {
  const dir = mkdtempSync(join(tmpdir(), 'zolt-types-'));
  const head = "import { invoke } from " + JSON.stringify(join(ui, 'backend.js')) + ";\n"
    + "import { errCode, show } from " + JSON.stringify(join(ui, 'app.js')) + ";\n";
  try {
    const files = refused.map(([, line], i) => {
      const file = join(dir, 'case' + i + '.js');
      writeFileSync(file, head + line + '\n');
      return file;
    });
    const found = check(files);
    assert.deepEqual(shown(found.filter((d) => !d.file.startsWith(dir))), '', 'the page itself passes');
    refused.forEach(([what, line, message], i) => {
      const at = found.filter((d) => d.file === files[i]);
      assert.ok(at.some((d) => d.line === 3 && message.test(d.text)), what + ': ' + line + '\n' + shown(at));
    });
    // and what the bindings declare passes
    const fine = join(dir, 'fine.js');
    writeFileSync(fine, head + "invoke('status').then((s) => s.signed_in);\n" +
      "invoke('messages', { conversation: 'c' });\ninvoke('search_messages', { query: 'q', conversation: null });\n");
    assert.deepEqual(shown(check([fine]).filter((d) => d.file === fine)), '');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// The shell's bridge, the modules the main document names (the start and all it imports: the
// store, the backend, the chat, the rich chat, the notes, the link dialogs), backup and the task
// console are read with no implicit `any` (jsconfig.typed.json): a parameter or a field of their
// state left without a type there fails.
test('the chat\'s modules and what they import leave nothing of an unknown type', () => {
  assert.deepEqual(shown(check([], 'jsconfig.typed.json')), '', 'give each place (file:line:column) its type in JSDoc');
  const dir = mkdtempSync(join(tmpdir(), 'zolt-types-'));
  try {
    const file = join(dir, 'untyped.js');
    writeFileSync(file, 'import { el } from ' + JSON.stringify(join(ui, 'app.js')) + ';\nexport function row(c) { return el(\'li\', null, c.title); }\n');
    const found = check([file], 'jsconfig.typed.json').filter((d) => d.file === file);
    assert.ok(found.some((d) => d.line === 2 && /Parameter 'c' implicitly has an 'any' type/.test(d.text)), shown(found));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
