// The page's modules under Node, for the tests of their plain helpers: each file is run in one
// bare context, after those it imports, its imports left out (the files before it give those names)
// and its exports kept as its own names (a `var`, so a name the test's context already holds may
// be declared again), so the context shares what the page shares through imports.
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

// The files in the order the browser runs them: each after the ones it imports (of those given),
// an import back to a file still being run skipped, as in a cycle of modules.
export function runOrder(files) {
  const texts = new Map(files.map((f) => [f, readFileSync(join(ui, f), 'utf8')]));
  const order = [];
  const seen = new Set();
  const visit = (f) => {
    if (seen.has(f)) return;
    seen.add(f);
    for (const m of texts.get(f).matchAll(/^import\s[^;]*?\sfrom\s+'\.\/([^']+)';/gm)) if (texts.has(m[1])) visit(m[1]);
    order.push(f);
  };
  files.forEach(visit);
  return order.map((f) => [f, texts.get(f)]);
}

export function runScripts(context, files) {
  for (const [f, text] of runOrder(files)) vm.runInContext(asScript(text), context, { filename: f });
}
