// The linter of the page's scripts (tests/lint.test.mjs runs it): every page script is a module,
// and every name it uses is a browser's, its own, one it imports, or one of an outside script's
// below. No module assigns to a name it imports: the shared state changes through the store's
// setters, and only the store declares variables at its top. No module imports from one on its own
// floor or above.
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

// The page's modules from the lowest floor up: a module imports only from the floors beneath its
// own (a name of one above reaches it only as an event it hears or a service it asks for).
export const FLOORS = [
  // the shared state, the helpers, what the modules say to each other, the emoji table
  'store.js', 'app.js', 'events.js', 'emoji.js',
  // the commands, and the open chat's window over them
  'backend.js', 'timeline.js',
  // the chat's frame and what it stands on: the list with its rows' actions, the dialogs
  'rich-base.js', 'swipe.js', 'list.js', 'dialogs.js', 'chat.js',
  // the rich chat: attachments, the drawn list of messages, menus, sending, notes, the rich chat
  'rich-media.js', 'rich-list.js', 'rich-menu.js', 'rich-send.js', 'notes.js', 'rich.js',
  // device linking, the start, backup and restore
  'link.js', 'start.js', 'backup.js',
  // the messenger's later modules: workspace mode, the workspaces, calls, the task console
  'workspace.js', 'workspace-popups.js', 'workspace-tasks.js', 'workspace-dialogs.js',
  'teams.js', 'teams-roles.js', 'teams-people.js', 'teams-find.js', 'calls.js', 'console.js',
];

// The shared state lives in the store behind its setters: no other module declares a variable of
// its own at its top (its state is a const object whose fields it changes).
const topLevelVariable = ['let', 'var'].flatMap((kind) => [
  { selector: 'Program > VariableDeclaration[kind="' + kind + '"]', message: 'a module-level ' + kind + ' outside store.js: keep it in the module\'s state object, or shared in the store' },
  { selector: 'Program > ExportNamedDeclaration > VariableDeclaration[kind="' + kind + '"]', message: 'a module-level ' + kind + ' outside store.js: keep it in the module\'s state object, or shared in the store' },
]);

// Every question is asked in the page's own dialog (`askHere` of backend.js), never in the
// engine's box, which the shell would show as a window of its own.
const ownQuestions = 'ask in the page\'s own dialog: askHere of backend.js';
const questionRules = {
  'no-restricted-globals': ['error', { name: 'confirm', message: ownQuestions }],
  'no-restricted-properties': ['error', { object: 'window', property: 'confirm', message: ownQuestions }],
};

// An import from a module on the same floor or one above fails, as does a module without a floor.
const floorRule = {
  meta: { type: 'problem', schema: [] },
  create(context) {
    const self = context.filename.split(/[\\/]/).pop();
    const mine = FLOORS.indexOf(self);
    return {
      Program(node) {
        if (mine < 0) context.report({ node, message: self + ' has no floor among the page\'s modules (eslint.config.mjs)' });
      },
      ImportDeclaration(node) {
        const from = String(node.source.value);
        if (!from.startsWith('./') || mine < 0) return;
        const theirs = FLOORS.indexOf(from.slice(2));
        if (theirs < 0 || theirs >= mine) context.report({ node: node.source, message: self + ' imports ' + from.slice(2) + ', which is not on a floor beneath its own' });
      },
    };
  },
};

export default [
  { ignores: ['tests/**', 'vendor/**', 'assets/**', '*.mjs'] },
  {
    files: ['*.js'],
    ignores: classic,
    languageOptions: { sourceType: 'module', ecmaVersion: 2024, globals: { ...globals.browser, ...outsideGlobals } },
    linterOptions: { reportUnusedDisableDirectives: 'off' },
    plugins: { page: { rules: { floors: floorRule } } },
    rules: { 'no-undef': 'error', 'no-global-assign': 'error', 'no-import-assign': 'error', 'page/floors': 'error',
      'no-restricted-syntax': ['error', ...topLevelVariable], ...questionRules },
  },
  { files: ['store.js'], rules: { 'no-restricted-syntax': 'off' } },
  {
    files: classic,
    languageOptions: { sourceType: 'script', ecmaVersion: 2024, globals: { ...globals.browser, ...outsideGlobals } },
    rules: { 'no-undef': 'error', 'no-global-assign': 'error', ...questionRules },
  },
];
