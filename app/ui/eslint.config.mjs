// The linter of the page's scripts (tests/lint.test.mjs runs it): every name a script uses is a
// browser's, its own, or one of the shared names below, declared once with the script that owns
// it. No script assigns to a name of another: the shared state changes through the store's setters.
import globals from './tests/node_modules/globals/index.js';

export const shared = {
  'store.js': {
    me: 'readonly', convs: 'readonly', current: 'readonly', contacts: 'readonly', archivedView: 'readonly', delConv: 'readonly',
    setMe: 'readonly', setConvs: 'readonly', setCurrent: 'readonly', setContacts: 'readonly', setArchivedView: 'readonly',
    setDelConv: 'readonly',
  },
  'app.js': {
    extensionPoints: 'readonly',
    $: 'readonly', el: 'readonly', show: 'readonly', errText: 'readonly', errCode: 'readonly', feature: 'readonly', callFeature: 'readonly', fmtTime: 'readonly',
    shortDev: 'readonly', devName: 'readonly', isAndroid: 'readonly', iconTitle: 'readonly', announce: 'readonly',
    isolated: 'readonly', isolatedList: 'readonly', isolatedText: 'readonly', keepTabIn: 'readonly',
    layerHold: 'readonly', layerRelease: 'readonly',
  },
  'backend.js': { invoke: 'readonly', listen: 'readonly', alertBox: 'readonly', ask: 'readonly', hasBackend: 'readonly' },
  'list.js': {
    convById: 'readonly', refreshContacts: 'readonly', refreshList: 'readonly', avatarFor: 'readonly',
    keysChanged: 'readonly', otherMembers: 'readonly', rowLabel: 'readonly', ttlLabel: 'readonly',
  },
  'chat.js': {
    openConv: 'readonly', renderChat: 'readonly', autosize: 'readonly', messageRow: 'readonly',
    messageRows: 'readonly', removeMessageRow: 'readonly', scrollToEnd: 'readonly',
  },
  'dialogs.js': { openNew: 'readonly', openSafety: 'readonly', parseAccounts: 'readonly' },
  'emoji.js': { QUICK_REACTIONS: 'readonly' },
  'rich.js': { msgCache: 'readonly' },
  'link.js': { drawQr: 'readonly' },
  'swipe.js': { closeChat: 'readonly' },
  // outside scripts: the QR generator (assets/qrcode.js) and the shell's web channel client
  'assets/qrcode.js': { qrcode: 'readonly' },
  'qwebchannel.js': { QWebChannel: 'readonly' },
};

// The page's modules: the scripts that are not modules yet reach their shared names through the
// window.
export const modules = ['store.js', 'app.js', 'backend.js', 'list.js', 'chat.js', 'dialogs.js', 'emoji.js', 'link.js', 'start.js', 'swipe.js'];

// Every shared name, for every script: its owner declares it besides. A module imports the names
// of the other modules and sees only those of the scripts that are not modules yet.
const sharedGlobals = Object.assign({}, ...Object.values(shared));
const classicGlobals = Object.assign({}, ...Object.entries(shared).filter(([owner]) => !modules.includes(owner)).map(([, names]) => names));

export default [
  { ignores: ['tests/**', 'vendor/**', 'assets/**', '*.mjs'] },
  {
    files: ['*.js'],
    ignores: modules,
    languageOptions: {
      sourceType: 'script',
      ecmaVersion: 2024,
      globals: { ...globals.browser, ...sharedGlobals },
    },
    linterOptions: { reportUnusedDisableDirectives: 'off' },
    rules: {
      'no-undef': 'error',
      'no-global-assign': 'error',
    },
  },
  // its owner may assign to each of its own
  ...Object.entries(shared).filter(([owner]) => !modules.includes(owner)).map(([owner, names]) => ({
    files: [owner],
    languageOptions: { globals: Object.fromEntries(Object.keys(names).map((n) => [n, 'writable'])) },
  })),
  // the modules: their names are their own, not the window's
  ...modules.map((file) => ({
    files: [file],
    languageOptions: { sourceType: 'module', ecmaVersion: 2024, globals: { ...globals.browser, ...classicGlobals } },
    rules: { 'no-undef': 'error', 'no-global-assign': 'error' },
  })),
];
