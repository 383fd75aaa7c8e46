// The linter of the page's scripts (tests/lint.test.mjs runs it): every page script is a module,
// and every name it uses is a browser's, its own, one it imports, or one of an outside script's
// below. No module assigns to a name it imports: the shared state changes through the store's
// setters.
import globals from './tests/node_modules/globals/index.js';

// The names the outside scripts put on the window: the QR generator (assets/qrcode.js) and the
// shell's web channel client.
export const outside = {
  'assets/qrcode.js': { qrcode: 'readonly' },
  'qwebchannel.js': { QWebChannel: 'readonly' },
};
const outsideGlobals = Object.assign({}, ...Object.values(outside));

// What runs before the page's modules, classic scripts: the WebRTC gate (the main document's
// first script, and the shell's too) and the shell's bridge.
export const classic = ['gate.js', 'shell-bridge.js'];

export default [
  { ignores: ['tests/**', 'vendor/**', 'assets/**', '*.mjs'] },
  {
    files: ['*.js'],
    ignores: classic,
    languageOptions: { sourceType: 'module', ecmaVersion: 2024, globals: { ...globals.browser, ...outsideGlobals } },
    linterOptions: { reportUnusedDisableDirectives: 'off' },
    rules: { 'no-undef': 'error', 'no-global-assign': 'error', 'no-import-assign': 'error' },
  },
  {
    files: classic,
    languageOptions: { sourceType: 'script', ecmaVersion: 2024, globals: { ...globals.browser, ...outsideGlobals } },
    rules: { 'no-undef': 'error', 'no-global-assign': 'error' },
  },
];
