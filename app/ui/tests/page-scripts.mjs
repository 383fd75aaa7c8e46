// The page's modules under Node, for the tests of their plain helpers: each file is run in one
// bare context in the order given, its imports left out (the files before it give those names)
// and its exports kept as its own names (a `var`, which a script that is not a module yet may
// declare again), so the context shares what the page shares through imports.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');

export function asScript(text) {
  return text
    .replace(/^import\s[^;]*?\sfrom\s+'[^']+';[^\n]*\n/gm, '')
    .replace(/^export (?:const|let) /gm, 'var ')
    .replace(/^export (?=(?:async\s+)?function|class\s)/gm, '');
}

export function runScripts(context, files) {
  for (const f of files) vm.runInContext(asScript(readFileSync(join(ui, f), 'utf8')), context, { filename: f });
}
