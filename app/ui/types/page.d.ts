// What the page's scripts meet beside each other: the bridge the shell puts into the page, the
// outside scripts, and the properties the scripts keep on the window and on elements. The
// commands' own declarations are the bindings the development host writes from the catalogue
// (commands.d.ts in the build folder).

// The modules' shared names, as the scripts that are not modules yet reach them through the
// window: the shared state and its setters (store.js), the helpers and the registry (app.js), the
// backend (backend.js), the list (list.js), the chat, its dialogs, the emoji table, the link dialog
// and the swipes.
type ZoltStore = typeof import('../store.js');
declare var me: ZoltStore['me'];
declare var convs: ZoltStore['convs'];
declare var current: ZoltStore['current'];
declare var contacts: ZoltStore['contacts'];
declare var archivedView: ZoltStore['archivedView'];
declare var delConv: ZoltStore['delConv'];
declare var setMe: ZoltStore['setMe'];
declare var setConvs: ZoltStore['setConvs'];
declare var setCurrent: ZoltStore['setCurrent'];
declare var setContacts: ZoltStore['setContacts'];
declare var setArchivedView: ZoltStore['setArchivedView'];
declare var setDelConv: ZoltStore['setDelConv'];
type ZoltBackend = typeof import('../backend.js');
declare var invoke: ZoltBackend['invoke'];
declare var listen: ZoltBackend['listen'];
declare var alertBox: ZoltBackend['alertBox'];
declare var ask: ZoltBackend['ask'];
declare var hasBackend: ZoltBackend['hasBackend'];
type ZoltList = typeof import('../list.js');
declare var ttlLabel: ZoltList['ttlLabel'];
declare var convById: ZoltList['convById'];
declare var otherMembers: ZoltList['otherMembers'];
declare var keysChanged: ZoltList['keysChanged'];
declare var refreshContacts: ZoltList['refreshContacts'];
declare var avatarFor: ZoltList['avatarFor'];
declare var refreshList: ZoltList['refreshList'];
declare var rowLabel: ZoltList['rowLabel'];
type ZoltApp = typeof import('../app.js');
declare var extensionPoints: ZoltApp['extensionPoints'];
declare var $: ZoltApp['$'];
declare var el: ZoltApp['el'];
declare var isolated: ZoltApp['isolated'];
declare var isolatedList: ZoltApp['isolatedList'];
declare var isolatedText: ZoltApp['isolatedText'];
declare var show: ZoltApp['show'];
declare var errText: ZoltApp['errText'];
declare var errCode: ZoltApp['errCode'];
declare var fmtTime: ZoltApp['fmtTime'];
declare var shortDev: ZoltApp['shortDev'];
declare var devName: ZoltApp['devName'];
declare var isAndroid: ZoltApp['isAndroid'];
declare var iconTitle: ZoltApp['iconTitle'];
declare var announce: ZoltApp['announce'];
declare var keepTabIn: ZoltApp['keepTabIn'];
declare var layerHold: ZoltApp['layerHold'];
declare var layerRelease: ZoltApp['layerRelease'];
declare var feature: ZoltApp['feature'];
declare var callFeature: ZoltApp['callFeature'];
type ZoltChat = typeof import('../chat.js');
declare var openConv: ZoltChat['openConv'];
declare var scrollToEnd: ZoltChat['scrollToEnd'];
declare var messageRows: ZoltChat['messageRows'];
declare var messageRow: ZoltChat['messageRow'];
declare var removeMessageRow: ZoltChat['removeMessageRow'];
declare var renderChat: ZoltChat['renderChat'];
declare var autosize: ZoltChat['autosize'];
type ZoltDialogs = typeof import('../dialogs.js');
declare var parseAccounts: ZoltDialogs['parseAccounts'];
declare var openNew: ZoltDialogs['openNew'];
declare var openSafety: ZoltDialogs['openSafety'];
type ZoltEmoji = typeof import('../emoji.js');
declare var QUICK_REACTIONS: ZoltEmoji['QUICK_REACTIONS'];
type ZoltLink = typeof import('../link.js');
declare var drawQr: ZoltLink['drawQr'];
type ZoltSwipe = typeof import('../swipe.js');
declare var closeChat: ZoltSwipe['closeChat'];

interface ZoltBridge {
  invoke(command: string, args?: unknown): Promise<any>;
  invokeRaw(command: string, bytes: ArrayBuffer | Uint8Array, headers: { [name: string]: string }): Promise<any>;
  listen(event: string, handler: (e: { event: string; payload: any }) => void): () => void;
  message(text: string, kind: 'alert' | 'confirm'): Promise<boolean>;
}

interface Window {
  __ZOLT__: ZoltBridge;
  // the one registry of named extension points (app.js)
  extensionPoints?: Map<string, Function>;
  // the web channel's transport, in the shell's page
  qt?: { webChannelTransport: unknown };
  // the LiveKit browser client (vendor/livekit)
  LivekitClient?: any;
  webkitAudioContext?: typeof AudioContext;
  // the Backup and Restore dialogs (backup.js)
  openBackup?: () => Promise<void>;
  openRestore?: () => void;
  // the last update status the device dialog was told (dialogs.js)
  lastUpdate?: any;
  // a phone's question about notifications, reset at sign-out where a platform keeps one
  askShown?: boolean;
  askPending?: boolean;
}

// The web channel's client (qwebchannel.js, put in by the shell).
declare class QWebChannel {
  constructor(transport: unknown, ready: (channel: { objects: { [name: string]: any } }) => void);
}

// The QR generator (assets/qrcode.js).
declare function qrcode(type: number, level: 'L' | 'M' | 'Q' | 'H'): {
  addData(text: string, mode?: string): void;
  make(): void;
  getModuleCount(): number;
  isDark(row: number, col: number): boolean;
};

// What the scripts keep on elements they draw.
interface Element {
  __back?: HTMLElement | null;  // the dialog's way back for the focus (app.js)
  __track?: any;                // the call tile's video track (calls.js)
  waveDraw?: () => void;        // a voice note's wave, drawn once it is seen (notes.js)
  gifEntry?: any;               // a GIF tile's entry, previewed once it is seen (notes.js)
}
