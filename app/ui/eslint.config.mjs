// The linter of the page's scripts (tests/lint.test.mjs runs it): every name a script uses is a
// browser's, its own, or one of the shared names below, declared once with the script that owns
// it. A name another script assigns to is "writable"; assigning to any other is an error.
import globals from './tests/node_modules/globals/index.js';

export const shared = {
  'app.js': {
    me: 'writable', convs: 'writable', current: 'writable', contacts: 'writable', archivedView: 'writable',
    delConv: 'writable', extensionPoints: 'readonly',
    $: 'readonly', el: 'readonly', show: 'readonly', errText: 'readonly', errCode: 'readonly', feature: 'readonly', fmtTime: 'readonly',
    shortDev: 'readonly', devName: 'readonly', isAndroid: 'readonly', iconTitle: 'readonly', announce: 'readonly',
    isolated: 'readonly', isolatedList: 'readonly', isolatedText: 'readonly', keepTabIn: 'readonly',
    layerHold: 'readonly', layerRelease: 'readonly',
  },
  'bridge.js': { bridge: 'readonly', invoke: 'readonly', listen: 'readonly', alertBox: 'readonly', ask: 'readonly' },
  'list.js': {
    convById: 'readonly', refreshContacts: 'readonly', refreshList: 'readonly', avatarFor: 'readonly',
    keysChanged: 'readonly', otherMembers: 'readonly', rowLabel: 'readonly', ttlLabel: 'readonly',
  },
  'chat.js': {
    openConv: 'readonly', renderChat: 'readonly', autosize: 'readonly', messageRow: 'readonly',
    messageRows: 'readonly', removeMessageRow: 'readonly', scrollToEnd: 'readonly', onEvents: 'readonly',
    onMsgsScroll: 'readonly', sendPlain: 'readonly',
  },
  'dialogs.js': {
    openInfo: 'readonly', openMe: 'readonly', openNew: 'readonly', openSafety: 'readonly', submitNew: 'readonly',
    addPeople: 'readonly', changeTtl: 'readonly', acceptKeys: 'readonly', refuseKeys: 'readonly',
    toggleVerified: 'readonly', sfDigits: 'writable', sfView: 'readonly',
  },
  'emoji.js': { QUICK_REACTIONS: 'readonly' },
  'rich.js': { msgCache: 'readonly' },
  'link.js': { drawQr: 'readonly' },
  'swipe.js': { closeChat: 'readonly' },
  // outside scripts: the QR generator (assets/qrcode.js) and the shell's web channel client
  'assets/qrcode.js': { qrcode: 'readonly' },
  'qwebchannel.js': { QWebChannel: 'readonly' },
};

// Every shared name, for every script: its owner declares it besides.
const sharedGlobals = Object.assign({}, ...Object.values(shared));

export default [
  { ignores: ['tests/**', 'vendor/**', 'assets/**', '*.mjs'] },
  {
    files: ['*.js'],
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
  ...Object.entries(shared).map(([owner, names]) => ({
    files: [owner],
    languageOptions: { globals: Object.fromEntries(Object.keys(names).map((n) => [n, 'writable'])) },
  })),
];
