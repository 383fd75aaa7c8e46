// The page's own files for Chromium over the fake backend, as the shell serves them: index.html
// with the page's content-security policy as a meta element, every other file from app/ui, and
// nothing from any other origin.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
export const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
  + "media-src 'self' blob: mediastream:; font-src 'self'; connect-src 'none'; worker-src 'self' blob:; "
  + "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
export const indexHtml = readFileSync(join(ui, 'index.html'), 'utf8')
  .replace('<head>', '<head>\n<meta http-equiv="Content-Security-Policy" content="' + POLICY + '">');

function contentType(path) {
  return path.endsWith('.js') ? 'text/javascript' : path.endsWith('.css') ? 'text/css'
    : path.endsWith('.svg') ? 'image/svg+xml' : path.endsWith('.woff2') ? 'font/woff2' : 'text/html';
}

// Routes http://page.test to the page's files. `mounts` maps a path prefix to another folder (a
// package's files); a path for which `missing` answers true is not there (404), one for which
// `empty` does is an empty file, and one `files` names is served with the text it gives.
export async function servePage(page, { mounts = {}, missing = () => false, empty = () => false, files = {} } = {}) {
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== 'http://page.test') return route.abort();
    if (missing(url.pathname)) return route.fulfill({ status: 404, body: '' });
    const prefix = Object.keys(mounts).find((p) => url.pathname.startsWith(p));
    const root = prefix ? mounts[prefix] : ui;
    const rest = prefix ? url.pathname.slice(prefix.length) : url.pathname === '/' ? 'index.html' : url.pathname;
    const path = normalize(join(root, rest));
    if (!path.startsWith(root)) return route.abort();
    let body;
    if (Object.hasOwn(files, url.pathname)) body = files[url.pathname];
    else if (!prefix && (url.pathname === '/index.html' || url.pathname === '/')) body = indexHtml;
    else if (empty(url.pathname)) body = '';
    else {
      try { body = readFileSync(path); } catch { return route.fulfill({ status: 404, body: '' }); }
    }
    return route.fulfill({ status: 200, contentType: contentType(path), body });
  });
}

// A screenshot that shows something: taken (of `locator` when given), kept in ZOLT_SCREENSHOTS
// when that names a folder, and not one flat colour.
export async function checkedShot(page, name, locator) {
  const png = await (locator || page).screenshot();
  const shots = process.env.ZOLT_SCREENSHOTS;
  if (shots) {
    mkdirSync(shots, { recursive: true });
    writeFileSync(join(shots, name + '.png'), png);
  }
  const colours = await page.evaluate(async (data) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + data;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < px.length; i += 4 * 97) seen.add((px[i] >> 4) + ',' + (px[i + 1] >> 4) + ',' + (px[i + 2] >> 4));
    return seen.size;
  }, png.toString('base64'));
  assert.ok(colours > 3, name + ': ' + colours + ' colours');
}
