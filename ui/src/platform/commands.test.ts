import { afterEach, describe, expect, it } from 'vitest'
import { Channel, setTransport } from './bridge'
import {
  appCommands,
  autostartCommands,
  BaseDir,
  clipboardCommands,
  fsCommands,
  processCommands,
  shortcutCommands,
  sqlCommands,
  windowCommands,
} from './commands'
import { defaultWindowOptions } from '../services/windowManager'

afterEach(() => setTransport(null))

/** Records what goes on the wire and answers every call with `answer`. */
function recordWire(answer: unknown = null) {
  const sent: { key: string; argsJson: string }[] = []
  setTransport({
    async call(key, argsJson) {
      sent.push({ key, argsJson })
      return answer
    },
  })
  return sent
}

const handler = new Channel()

// The names and argument texts the shell's services expect (docs/ipc.md); a
// typed call must send exactly these.
const wireCases: { name: string; call: () => Promise<unknown>; key: string; args: string }[] = [
  { name: 'all windows', call: () => windowCommands.getAll(), key: 'plugin:window|get_all_windows', args: '{}' },
  { name: 'show', call: () => windowCommands.run('show', 'main'), key: 'plugin:window|show', args: '{"label":"main"}' },
  { name: 'focus', call: () => windowCommands.run('set_focus', 'tags'), key: 'plugin:window|set_focus', args: '{"label":"tags"}' },
  { name: 'close without a label', call: () => windowCommands.run('close', undefined), key: 'plugin:window|close', args: '{}' },
  {
    name: 'create window',
    call: () => windowCommands.create({ ...defaultWindowOptions, label: 'about', url: '/about' }),
    key: 'plugin:webview|create_webview_window',
    args: JSON.stringify({ options: { ...defaultWindowOptions, label: 'about', url: '/about' } }),
  },
  { name: 'exists', call: () => fsCommands.exists('a.json', { baseDir: BaseDir.AppData }), key: 'plugin:fs|exists', args: '{"path":"a.json","options":{"baseDir":14}}' },
  { name: 'read by absolute path', call: () => fsCommands.readFile('/x/1.png'), key: 'plugin:fs|read_file', args: '{"path":"/x/1.png"}' },
  {
    name: 'write text',
    call: () => fsCommands.writeTextFile('a.json', '{}', { baseDir: BaseDir.AppData }),
    key: 'plugin:fs|write_text_file',
    args: '{"path":"a.json","data":"{}","options":{"baseDir":14}}',
  },
  { name: 'create file', call: () => fsCommands.create('l.json', { baseDir: BaseDir.AppData }), key: 'plugin:fs|create', args: '{"path":"l.json","options":{"baseDir":14}}' },
  { name: 'write bytes', call: () => fsCommands.write(3, new Uint8Array([104, 105])), key: 'plugin:fs|write', args: '{"rid":3,"data":{"__bytes__":"aGk="}}' },
  {
    name: 'remove folder',
    call: () => fsCommands.remove('images', { baseDir: BaseDir.AppLocalData, recursive: true }),
    key: 'plugin:fs|remove',
    args: '{"path":"images","options":{"baseDir":15,"recursive":true}}',
  },
  { name: 'close resource', call: () => fsCommands.closeResource(3), key: 'plugin:resources|close', args: '{"rid":3}' },
  { name: 'sql load', call: () => sqlCommands.load('sqlite:data.db'), key: 'plugin:sql|load', args: '{"db":"sqlite:data.db"}' },
  {
    name: 'sql execute',
    call: () => sqlCommands.execute('sqlite:data.db', 'DELETE FROM t WHERE id = $1', [7]),
    key: 'plugin:sql|execute',
    args: '{"db":"sqlite:data.db","query":"DELETE FROM t WHERE id = $1","values":[7]}',
  },
  {
    name: 'sql select',
    call: () => sqlCommands.select('sqlite:data.db', 'SELECT $1', [null]),
    key: 'plugin:sql|select',
    args: '{"db":"sqlite:data.db","query":"SELECT $1","values":[null]}',
  },
  { name: 'write text to the clipboard', call: () => clipboardCommands.writeText('hi'), key: 'plugin:clipboard-manager|write_text', args: '{"text":"hi"}' },
  {
    name: 'write image to the clipboard',
    call: () => clipboardCommands.writeImage(new Uint8Array([1])),
    key: 'plugin:clipboard-manager|write_image',
    args: '{"image":{"__bytes__":"AQ=="}}',
  },
  {
    name: 'register shortcut',
    call: () => shortcutCommands.register(['Super+C'], handler),
    key: 'plugin:global-shortcut|register',
    args: `{"shortcuts":["Super+C"],"handler":"__CHANNEL__:${handler.id}"}`,
  },
  { name: 'unregister shortcuts', call: () => shortcutCommands.unregister(['A', 'B']), key: 'plugin:global-shortcut|unregister', args: '{"shortcuts":["A","B"]}' },
  { name: 'shortcut registered?', call: () => shortcutCommands.isRegistered('Alt+J'), key: 'plugin:global-shortcut|is_registered', args: '{"shortcut":"Alt+J"}' },
  { name: 'autostart state', call: () => autostartCommands.isEnabled(), key: 'plugin:autostart|is_enabled', args: '{}' },
  { name: 'autostart on', call: () => autostartCommands.enable(), key: 'plugin:autostart|enable', args: '{}' },
  { name: 'autostart off', call: () => autostartCommands.disable(), key: 'plugin:autostart|disable', args: '{}' },
  { name: 'exit', call: () => processCommands.exit(0), key: 'plugin:process|exit', args: '{"code":0}' },
  { name: 'restart', call: () => processCommands.restart(), key: 'plugin:process|restart', args: '{}' },
  { name: 'version', call: () => appCommands.version(), key: 'plugin:app|version', args: '{}' },
  { name: 'open address', call: () => appCommands.openAddress('https://example.org'), key: 'plugin:shell|open', args: '{"path":"https://example.org"}' },
  { name: 'tray menu', call: () => appCommands.reloadTrayMenu(), key: 'reload_tray_menu', args: '{}' },
  { name: 'log with location', call: () => appCommands.log(3, 'm', 'f@u:1:2'), key: 'plugin:log|log', args: '{"level":3,"message":"m","location":"f@u:1:2"}' },
  { name: 'log without location', call: () => appCommands.log(5, 'm', undefined), key: 'plugin:log|log', args: '{"level":5,"message":"m"}' },
]

describe('typed commands', () => {
  it.each(wireCases)('$name sends $key with the documented arguments', async ({ call, key, args }) => {
    const sent = recordWire()
    await call()
    expect(sent).toEqual([{ key, argsJson: args }])
  })

  it('answers what the back end answered, bytes decoded', async () => {
    recordWire({ __bytes__: 'aGk=' })
    expect(await fsCommands.readFile('/x')).toEqual(new Uint8Array([104, 105]))
  })

  it('rejects with the back end\'s refusal text', async () => {
    setTransport({ call: () => Promise.reject('forbidden path: /etc/passwd') })
    await expect(fsCommands.readFile('/etc/passwd')).rejects.toBe('forbidden path: /etc/passwd')
  })
})

// Every source file of the pages but the bridge, the commands and test support.
const pageSources = import.meta.glob(
  [
    '../**/*.ts',
    '../**/*.vue',
    '!../**/*.test.ts',
    '!../platform/bridge.ts',
    '!../platform/commands.ts',
    '!../platform/testing/**',
    '!../**/testing.ts',
  ],
  {
    query: '?raw',
    import: 'default',
    eager: true,
  },
) as Record<string, string>

describe('page sources', () => {
  it('are found', () => {
    expect(Object.keys(pageSources)).toContain('../views/Settings.vue')
  })

  it('reach the back end only through the typed commands, never by a command name', () => {
    const spelling = /invoke\s*[(<]|['"`](?:plugin:[a-z-]+\||reload_tray_menu)/
    const offenders = Object.entries(pageSources)
      .filter(([, text]) => spelling.test(text))
      .map(([path]) => path)
    expect(offenders).toEqual([])
  })
})
