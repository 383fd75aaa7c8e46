// What the page's scripts meet beside each other: the bridge the shell puts into the page, the
// outside scripts, and the properties the scripts keep on the window and on elements. The
// commands' own declarations are the bindings the development host writes from the catalogue
// (commands.d.ts in the build folder).

interface ZoltBridge {
  invoke(command: string, args?: unknown): Promise<any>;
  invokeRaw(command: string, bytes: ArrayBuffer | Uint8Array, headers: { [name: string]: string }): Promise<any>;
  listen(event: string, handler: (e: { event: string; payload: any }) => void): () => void;
  message(text: string, kind: 'alert' | 'confirm'): Promise<boolean>;
}

// What the real-window tests (app/shell/tests) reach in the page, on `window.zoltTest` (app.js).
interface ZoltTest {
  $: (id: string) => any;
  show: (id: string | Element, on?: boolean) => void;
  feature: (name: string) => Function | undefined;
  invoke: (command: string, args?: unknown) => Promise<any>;
  setCurrent: (id: string | null) => void;
  openConv: (id: string) => Promise<void>;
  ticksEl: (m: any) => HTMLElement;
  closeContext: () => void;
  lkPhase: (phase: string) => void;
  noteStart: (...args: any[]) => Promise<void>;
  noteFinish: (...args: any[]) => any;
  noteStopForReview: () => Promise<void>;
  callSupportNow: () => Promise<any>;
  CALL_WORKER: string;
  callDiag: any;
}

interface Window {
  __ZOLT__: ZoltBridge;
  zoltTest: Partial<ZoltTest>;
  // points a test fills in before the page's scripts run, taken into the registry (app.js)
  extensionPoints?: Map<string, Function>;
  // the web channel's transport, in the shell's page
  qt?: { webChannelTransport: unknown };
  // the LiveKit browser client (vendor/livekit)
  LivekitClient?: any;
  webkitAudioContext?: typeof AudioContext;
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

// The interfaces a lower module declares and a higher one fills in when it loads.
declare namespace Zolt {
  // A composer's text sent to a conversation with the message it replies to (chat.js's `sendPlain`
  // is given the rich chat's `sendComposerText`).
  type TextSend = (conv: string, text: string, reply: { id: string } | null) => Promise<any>;
}
